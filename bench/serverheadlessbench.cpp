// Measures rillhost --headless beside plain C sinks in the same run, on loopback:
//   TCP ingest: one connection sending 64 KiB writes as fast as loopback takes them, into the C
//     sink (read() of 256 KiB), the C sink that also looks at every byte once, and rillhost with
//     its standard output on /dev/null and on a file, in the default text form and with --raw,
//     and into the C sink writing to a file, in rounds taking turns;
//   UDP ingest: 64-byte datagrams at full speed into the C sink (recvmmsg, 32 at a time) and into
//     rillhost, text and raw: datagrams taken per second, and those the system dropped;
//   a TCP flood of `flood` seconds into rillhost (text): its resident memory every few seconds;
//   start to listening: from the spawn to the "listening on" notice, and the memory then.
// Each figure is the receiver's own count (rillhost's summary, the sink's last line).
//
//   serverheadlessbench [seconds [flood-seconds [rounds]]]   (default 10 s per run, 60 s
//                                         flood, 2 rounds of the TCP runs)
//   serverheadlessbench escaping [seconds [rounds]]   (default 10 s per run, 3 rounds)
//     text and JSON alone, in rounds taking turns: ASCII into rillhost's text and JSON forms
//     (and --raw) beside the plain C sink (and the one looking at every byte), and random bytes
//     into both forms beside the C sinks that escape them with a plain table loop
//     (bench/tableescaper.c); each ratio is to the peer of the same round, and --json's
//     processor time per byte to the text form's of the same round and bytes.
#include "loopbackpeers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string binDir;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time (user + system, all threads) that a process has used so far, in seconds.
double cpuSeconds(pid_t pid)
{
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return 0;
    char text[1024] = {};
    const size_t got = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[got] = 0;
    const char *after = strrchr(text, ')'); // the command may hold blanks
    unsigned long long user = 0, system = 0;
    if (!after || sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// A receiver under measurement: a child process, stdout on /dev/null, stderr read here.
struct Receiver
{
    pid_t pid = -1;
    int err = -1;
    std::string errText;
    int port = 0;
    Clock::time_point spawned;
    double listeningAfter = 0;

    // Standard output goes to output: /dev/null, or a file made anew (and removed once the
    // receiver has it open, so its room is the system's again when it ends).
    explicit Receiver(const std::vector<std::string> &arguments, const std::string &output = "/dev/null")
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        spawned = Clock::now();
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (output != "/dev/null")
            unlink(output.c_str());
        err = pipeFds[0];
        static const std::regex listening("listening on (?:TCP |UDP )?port (\\d+)");
        std::smatch match;
        while (readSome(5000)) {
            if (std::regex_search(errText, match, listening)) {
                listeningAfter = secondsSince(spawned);
                port = std::stoi(match[1]);
                return;
            }
        }
    }
    bool readSome(int timeoutMs)
    {
        pollfd entry{err, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(err, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        errText.append(buffer, size_t(got));
        return true;
    }
    // SIGINT, then what it counted: "in N B M items" (rillhost's summary, the sink's last line),
    // or "in":{"bytes":N,"items":M (rillhost's summary with --json).
    void stop(double *bytes, double *items, double *drops, double *cpu = nullptr)
    {
        if (cpu)
            *cpu = cpuSeconds(pid);
        kill(pid, SIGINT);
        while (readSome(10000)) {
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(err);
        static const std::regex in("in (\\d+) B (\\d+) items|\"in\":\\{\"bytes\":(\\d+),\"items\":(\\d+)");
        static const std::regex dropped("drops (\\d+)");
        std::smatch match;
        const size_t summary = errText.rfind("summary");
        const std::string tail = errText.substr(summary == std::string::npos ? 0 : summary);
        *bytes = *items = 0;
        if (std::regex_search(tail, match, in)) {
            const int first = match[1].matched ? 1 : 3;
            *bytes = std::stod(match[first]);
            *items = std::stod(match[first + 1]);
        }
        if (drops)
            *drops = std::regex_search(tail, match, dropped) ? std::stod(match[1]) : 0;
    }
};

double rssMiB(pid_t pid)
{
    FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return -1;
    char line[256];
    double kib = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = atof(line + 6);
    }
    fclose(status);
    return kib / 1024;
}

std::vector<std::string> hostArguments(const char *protocol, const char *mode)
{
    std::vector<std::string> arguments{binDir + "/rillhost", "--headless", protocol, "0"};
    if (*mode)
        arguments.push_back(mode);
    return arguments;
}

struct Kind
{
    const char *name;
    std::vector<std::string> tcp, udp;
};

// One TCP run: one connection sending as fast as loopback takes it for `seconds`; the receiver's
// own count, per second, and its processor time per gigabyte.
struct TcpRun
{
    double megabytesPerSecond = 0;
    double cpuPerGigabyte = 0;
};

TcpRun tcpRun(const std::vector<std::string> &arguments, const std::string &output, int seconds,
              bench::Payload payload = bench::Payload::Ascii)
{
    Receiver receiver(arguments, output);
    const double cpuBefore = cpuSeconds(receiver.pid);
    const auto start = Clock::now();
    double bytes = 0, items = 0, cpu = 0;
    {
        bench::TcpSenders senders(uint16_t(receiver.port), 1, 0, payload);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        senders.stop();
    }
    const double elapsed = secondsSince(start);
    receiver.stop(&bytes, &items, nullptr, &cpu);
    return {bytes / elapsed / 1e6, bytes > 0 ? (cpu - cpuBefore) / (bytes / 1e9) : 0};
}

double median(std::vector<double> values)
{
    // Of an even count, the mean of the middle two (not the higher one).
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ingest(int seconds, int rounds)
{
    const std::vector<Kind> kinds{
            {"C sink (read / recvmmsg)", {binDir + "/sink", "tcp"}, {binDir + "/sink", "udp"}},
            {"rillhost --headless (text)", hostArguments("--tcp", ""), hostArguments("--udp", "")},
            {"rillhost --headless --raw", hostArguments("--tcp", "--raw"), hostArguments("--udp", "--raw")},
    };
    // TCP: every receiver in turn within a round, so the machine's load falls on all alike; each
    // against the C sink of its round. To a file: rillhost's standard output on a file on disk,
    // beside the C sink writing every byte it reads to a file there too.
    const std::string fileFolder = "/var/tmp";
    const std::string file = fileFolder + "/serverheadlessbench-" + std::to_string(getpid());
    struct TcpKind
    {
        std::string name;
        std::vector<std::string> arguments;
        bool toFile;
    };
    // The text form has to look at every byte to escape it, and a byte looked at after read()
    // costs memory traffic: beside the plain C sink, the C sink that looks at every byte once is
    // the least such a program does.
    constexpr size_t LookingSink = 1, WritingSink = 4; // in the list below
    std::vector<TcpKind> tcpKinds{
            {"C sink (read)", {binDir + "/sink", "tcp"}, false},
            {"C sink looking at every byte", {binDir + "/sink", "tcp-look"}, false},
            {"rillhost (text) > /dev/null", hostArguments("--tcp", ""), false},
            {"rillhost --raw > /dev/null", hostArguments("--tcp", "--raw"), false},
            {"C sink writing to a file", {binDir + "/sink", "tcp", file}, false},
            {"rillhost (text) > file", hostArguments("--tcp", ""), true},
            {"rillhost --raw > file", hostArguments("--tcp", "--raw"), true},
    };
    std::printf("TCP ingest, one connection, %d s each, %d rounds in turns; files in %s\n", seconds, rounds,
                fileFolder.c_str());
    std::vector<std::vector<double>> ratios(tcpKinds.size()), writingRatios(tcpKinds.size()),
            lookingRatios(tcpKinds.size());
    std::vector<std::vector<double>> costs(tcpKinds.size());
    for (int round = 1; round <= rounds; ++round) {
        std::vector<TcpRun> runs;
        for (const TcpKind &kind : tcpKinds)
            runs.push_back(tcpRun(kind.arguments, kind.toFile ? file : "/dev/null", seconds));
        for (size_t i = 0; i < tcpKinds.size(); ++i) {
            ratios[i].push_back(runs[i].megabytesPerSecond / runs[0].megabytesPerSecond);
            writingRatios[i].push_back(runs[i].megabytesPerSecond / runs[WritingSink].megabytesPerSecond);
            lookingRatios[i].push_back(runs[i].megabytesPerSecond / runs[LookingSink].megabytesPerSecond);
            costs[i].push_back(runs[i].cpuPerGigabyte);
            std::printf("  round %d  %-30s %7.1f MB/s %.3f x the C sink", round, tcpKinds[i].name.c_str(),
                        runs[i].megabytesPerSecond, ratios[i].back());
            if (tcpKinds[i].toFile)
                std::printf(" (%.3f x the C sink writing)", writingRatios[i].back());
            std::printf(";  %.3f CPU s/GB\n", runs[i].cpuPerGigabyte);
        }
        std::fflush(stdout);
    }
    std::printf("  medians over %d rounds:\n", rounds);
    for (size_t i = 1; i < tcpKinds.size(); ++i) {
        std::printf("  %-30s %.3f x the C sink (range %.3f-%.3f)", tcpKinds[i].name.c_str(), median(ratios[i]),
                    *std::min_element(ratios[i].begin(), ratios[i].end()),
                    *std::max_element(ratios[i].begin(), ratios[i].end()));
        if (tcpKinds[i].toFile)
            std::printf(", %.3f x the C sink writing to a file", median(writingRatios[i]));
        else if (i > LookingSink && i != WritingSink)
            std::printf(", %.3f x the C sink looking at every byte", median(lookingRatios[i]));
        std::printf(";  %.3f CPU s/GB (the C sink %.3f)\n", median(costs[i]), median(costs[0]));
    }
    std::fflush(stdout);
    double sinkRate = 0, sinkCost = 0;
    std::printf("UDP ingest, 64-byte datagrams at full speed, %d s each\n", seconds);
    for (const Kind &kind : kinds) {
        Receiver receiver(kind.udp);
        const double cpuBefore = cpuSeconds(receiver.pid);
        double bytes = 0, items = 0, drops = 0, cpu = 0;
        uint64_t sent = 0;
        const auto start = Clock::now();
        {
            bench::UdpSender sender(uint16_t(receiver.port), 64);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            sender.stop();
            sent = sender.datagramsSent();
        }
        const double elapsed = secondsSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // what the system holds is taken
        receiver.stop(&bytes, &items, &drops, &cpu);
        const double rate = items / elapsed;
        const double cost = (cpu - cpuBefore) / (items / 1e6);
        if (sinkRate == 0) {
            sinkRate = rate;
            sinkCost = cost;
        }
        std::printf("  %-30s %8.0f/s taken of %8.0f/s sent, %.3f x the C sink;  %.2f CPU s per "
                    "million, %.3f x as efficient", kind.name, rate, double(sent) / elapsed,
                    rate / sinkRate, cost, sinkCost / cost);
        if (kind.udp[0].find("rillhost") != std::string::npos)
            std::printf("  (system drops counted: %.0f, not taken: %.0f)", drops, double(sent) - items);
        std::printf("\n");
    }
}

double lowest(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

double highest(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

void escaping(int seconds, int rounds)
{
    using bench::Payload;
    struct EscapingKind
    {
        std::string name;
        std::vector<std::string> arguments;
        Payload payload;
        int peer = -1; // the run whose rate this one is measured against
        int text = -1; // for a JSON run: the text run of the same bytes
    };
    const std::vector<EscapingKind> kinds{
            {"C sink (read), ASCII", {binDir + "/sink", "tcp"}, Payload::Ascii},
            {"C sink looking, ASCII", {binDir + "/sink", "tcp-look"}, Payload::Ascii, 0},
            {"rillhost --raw, ASCII", hostArguments("--tcp", "--raw"), Payload::Ascii, 0},
            {"rillhost text, ASCII", hostArguments("--tcp", ""), Payload::Ascii, 0},
            {"rillhost --json, ASCII", hostArguments("--tcp", "--json"), Payload::Ascii, 0, 3},
            {"C text escaper, random", {binDir + "/sink", "tcp-text"}, Payload::RandomBytes},
            {"rillhost text, random", hostArguments("--tcp", ""), Payload::RandomBytes, 5},
            {"C JSON escaper, random", {binDir + "/sink", "tcp-json"}, Payload::RandomBytes},
            {"rillhost --json, random", hostArguments("--tcp", "--json"), Payload::RandomBytes, 7, 6},
    };
    std::printf("Text and JSON, one TCP connection into each, %d s each, %d rounds in turns; output on "
                "/dev/null\n", seconds, rounds);
    std::vector<std::vector<double>> rates(kinds.size()), costs(kinds.size()), toPeer(kinds.size()),
            toText(kinds.size());
    for (int round = 1; round <= rounds; ++round) {
        std::vector<TcpRun> runs;
        for (const EscapingKind &kind : kinds)
            runs.push_back(tcpRun(kind.arguments, "/dev/null", seconds, kind.payload));
        for (size_t i = 0; i < kinds.size(); ++i) {
            const EscapingKind &kind = kinds[i];
            rates[i].push_back(runs[i].megabytesPerSecond);
            costs[i].push_back(runs[i].cpuPerGigabyte);
            std::printf("  round %d  %-26s %7.1f MB/s  %.3f CPU s/GB", round, kind.name.c_str(),
                        runs[i].megabytesPerSecond, runs[i].cpuPerGigabyte);
            if (kind.peer >= 0) {
                toPeer[i].push_back(runs[i].megabytesPerSecond / runs[size_t(kind.peer)].megabytesPerSecond);
                std::printf("  %.3f x %s", toPeer[i].back(), kinds[size_t(kind.peer)].name.c_str());
            }
            if (kind.text >= 0) {
                toText[i].push_back(runs[i].cpuPerGigabyte / runs[size_t(kind.text)].cpuPerGigabyte);
                std::printf("; CPU per byte %.3f x the text form's", toText[i].back());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    std::printf("  medians (ranges) over %d rounds:\n", rounds);
    for (size_t i = 0; i < kinds.size(); ++i) {
        const EscapingKind &kind = kinds[i];
        std::printf("  %-26s %7.1f MB/s  %.3f CPU s/GB (%.3f-%.3f)", kind.name.c_str(), median(rates[i]),
                    median(costs[i]), lowest(costs[i]), highest(costs[i]));
        if (kind.peer >= 0)
            std::printf("  %.3f x %s (%.3f-%.3f)", median(toPeer[i]), kinds[size_t(kind.peer)].name.c_str(),
                        lowest(toPeer[i]), highest(toPeer[i]));
        if (kind.text >= 0)
            std::printf("; CPU per byte %.3f x the text form's (%.3f-%.3f)", median(toText[i]),
                        lowest(toText[i]), highest(toText[i]));
        std::printf("\n");
    }
    std::fflush(stdout);
}

void flood(int seconds)
{
    std::printf("TCP flood into rillhost --headless (text, /dev/null), %d s: resident memory\n", seconds);
    Receiver receiver(hostArguments("--tcp", ""));
    bench::TcpSenders senders(uint16_t(receiver.port), 4);
    double first = 0, peak = 0, last = 0;
    const auto start = Clock::now();
    for (int second = 1; second <= seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        last = rssMiB(receiver.pid);
        if (second == 1)
            first = last;
        peak = std::max(peak, last);
        if (second % 10 == 0)
            std::printf("  %3d s  %6.1f MiB\n", second, last);
    }
    senders.stop();
    double bytes = 0, items = 0;
    receiver.stop(&bytes, &items, nullptr);
    std::printf("  after 1 s %.1f MiB, peak %.1f MiB, at the end %.1f MiB; %.1f GB taken (%.0f MB/s)\n",
                first, peak, last, bytes / 1e9, bytes / seconds / 1e6);
}

void startUp()
{
    std::printf("Start to listening (20 starts each): median and worst, and resident memory then\n");
    const std::vector<std::pair<const char *, std::vector<std::string>>> kinds{
            {"C sink", {binDir + "/sink", "tcp"}},
            {"rillhost --headless --tcp 0", hostArguments("--tcp", "")},
            {"rillhost --headless --udp 0", hostArguments("--udp", "")},
    };
    for (const auto &[name, arguments] : kinds) {
        std::vector<double> times;
        double rss = 0;
        for (int i = 0; i < 20; ++i) {
            Receiver receiver(arguments);
            times.push_back(receiver.listeningAfter * 1000);
            rss = std::max(rss, rssMiB(receiver.pid));
            double bytes, items;
            receiver.stop(&bytes, &items, nullptr);
        }
        std::sort(times.begin(), times.end());
        std::printf("  %-30s %6.1f ms median  %6.1f ms worst  %5.1f MiB resident at most\n", name,
                    times[times.size() / 2], times.back(), rss);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string self = argv[0];
    binDir = self.substr(0, self.rfind('/'));
    if (access((binDir + "/rillhost").c_str(), X_OK) != 0)
        binDir += "/../bin"; // the bench folder of a build: the programs are in bin/
    if (argc > 1 && std::strcmp(argv[1], "escaping") == 0) {
        escaping(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
        return 0;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int floodSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    startUp();
    ingest(seconds, rounds);
    if (floodSeconds > 0)
        flood(floodSeconds);
    return 0;
}
