// rillhost at scale, beside the C epoll sink (bench/sink.c) in the same run, on loopback:
//   idle [seconds [rounds]]     a flood over one connection with 10,000 idle connections open and
//                               with none, into rillhost --headless --raw and into the C sink
//   window [seconds [rounds]]   the same into the window's list (the idle clients held by a child)
//   accept [count [rounds]]     count connections (10,000) opened as fast as a plain client can:
//                               the time until the receiver has taken them all (its listening
//                               queue empty), and its resident memory per connection held
//   many [count]                count connections (15,000) held at once from two child processes,
//                               each sending 1 KiB: all taken, all bytes counted
//   udp [seconds [rounds]]      64-byte datagrams at full speed: rate and processor time per
//                               datagram, rillhost (--raw and text) beside the C recvmmsg sink
//   burst [seconds]             30 clients that never read (4 KiB receive buffers) during a Hello
//                               burst: rillhost's resident memory, and after they leave
// Rounds take turns between the receivers; medians and ranges are printed. SCALEBENCH_RILLHOST
// names another rillhost to measure (an earlier build, say) in place of the one beside this.
#include "benchsupport.h"
#include "frmmain1.h"
#include "loopbackpeers.h"
#include "benchdialogs.h"
#include "serversession.h"
#include "utimerctl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so that each child, receiver or holder, inherits this process's
// environment as it stands at that moment, including SCALEBENCH_RILLHOST.
extern char **environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The path this program was started by (argv[0]). Holder runs it again in hold mode through
// posix_spawn, which does no PATH search, so it must name this executable as a path.
std::string self;
// The directory holding rillhost and sink. main derives it from self.
std::string binDir;

// Gives SCALEBENCH_RILLHOST when it is set and not empty, else rillhost beside this bench. An
// empty variable therefore counts as unset.
std::string rillhostPath()
{
    const char *other = getenv("SCALEBENCH_RILLHOST");
    return other && *other ? other : binDir + "/rillhost";
}

// Seconds since start, as a double, from the monotonic clock so that changes to the wall clock
// cannot skew the rates.
double since(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Takes the vector by value so that sorting leaves the caller's order alone. An odd count gives
// the middle value and an even count the mean of the two middle ones: {3, 1, 2, 4} sorts to {1, 2,
// 3, 4} and gives (2 + 3) / 2 = 2.5. An empty vector gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The target clause is added only when target is not empty, so passing "" prints the figures with
// no target.
void printRange(const char *what, const std::vector<double> &values, const char *target)
{
    std::printf("  %-58s median %.3f, range %.3f-%.3f over %zu rounds%s%s\n", what, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size(), *target ? "; target " : "", target);
    std::fflush(stdout);
}

// Keeps the number after the last line that starts with key; atof skips the spaces that follow the
// key. Gives -1 when the file cannot be opened, for example because the process is gone, or when
// no line matches.
double procFigure(pid_t pid, const char *file, const char *key)
{
    FILE *status = fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
    if (!status)
        return -1;
    char line[512];
    double value = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, key, strlen(key)) == 0)
            value = atof(line + strlen(key));
    }
    fclose(status);
    return value;
}

// VmRSS in KiB as /proc writes it: "VmRSS:   10240 kB" gives 10240. Gives -1 if unreadable.
double rssKiB(pid_t pid)
{
    return procFigure(pid, "status", "VmRSS:");
}

// User plus system processor time of the process, in seconds, read from /proc/<pid>/stat. Gives 0,
// not -1, when the file cannot be read, so a vanished process reads as no time at all.
double cpuSeconds(pid_t pid)
{
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return 0;
    char text[1024] = {};
    const size_t got = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[got] = 0;
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'. after + 2 skips the ')' and the space before the state field.
    const char *after = strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    // After the name come the state, five signed fields (ppid, pgrp, session, tty_nr, tpgid) and
    // five unsigned ones (flags and four fault counts). Then utime and stime follow in clock
    // ticks, and only those two are kept.
    if (!after || sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    // Converts ticks to seconds: at 100 ticks a second, 250 user and 50 system ticks give 3.0 s.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// The connections waiting in a listening socket's queue on this port (sock_diag), -1 if unknown.
int listenQueue(uint16_t port)
{
    // NETLINK_SOCK_DIAG lets the kernel report a listening socket's accept queue without any help
    // from the receiving process.
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    // Stays -1 until a listener on the port is found. So -1 (nothing seen, or netlink failed)
    // stays distinct from 0, an empty queue.
    int total = -1;
    // Both families are asked, since the receiver may listen through an IPv4 or an IPv6 socket.
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        struct
        {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        // Only sockets in the LISTEN state are dumped. For those, idiag_rqueue is the number of
        // connections waiting to be accepted.
        message.request.idiag_states = 1 << TCP_LISTEN;
        // A request that fails for one family is skipped, and total is left as the other family
        // makes it.
        if (send(fd, &message, sizeof message, 0) < 0)
            continue;
        char buffer[16384];
        // A dump can span several datagrams. Reading goes on until NLMSG_DONE or NLMSG_ERROR
        // arrives, or recv fails or returns nothing.
        for (bool done = false; !done;) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, size_t(got)); h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                // Each listener on the port adds its queue. std::max turns the first find from -1
                // into 0 before adding, so listeners with 3 and 2 waiting give 5.
                if (ntohs(diag->id.idiag_sport) == port)
                    total = std::max(total, 0) + int(diag->idiag_rqueue);
            }
        }
    }
    close(fd);
    return total;
}

// A receiver under measurement: a child process, standard output on /dev/null, standard error
// read here (the port it names, its closing count).
struct Receiver
{
    // Waits up to 5 s for each read of standard error until a "listening on ... port N" line shows
    // up. If the child falls silent first, port stays 0. The pipe is O_CLOEXEC, but dup2 clears
    // that flag on the child's descriptor 2, so standard error survives exec while the other pipe
    // ends do not.
    explicit Receiver(const std::vector<std::string> &arguments)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        // The first argument is used as the executable's path, so argument lists must start with a
        // path, as sinkArguments and hostArguments build them.
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so that reads see end of file once the child exits.
        // Otherwise stop's loop would end only on its 20 s timeout.
        close(pipeFds[1]);
        err = pipeFds[0];
        // The optional protocol word lets one pattern match lines with or without it. The search
        // runs over all the text read so far, so a line split across two reads still matches once
        // it is complete.
        static const std::regex listening("listening on (?:TCP |UDP )?port (\\d+)");
        std::smatch match;
        while (readSome(5000)) {
            if (std::regex_search(text, match, listening)) {
                port = uint16_t(std::stoi(match[1]));
                return;
            }
        }
    }
    // Kills and reaps only if stop has not done so already; stop sets pid to -1.
    ~Receiver()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0)
            close(err);
    }
    // Waits up to timeoutMs, then appends one read of at most 8 KiB to text. Gives false on
    // timeout, poll error or end of file, which is what ends the loops that call it.
    bool readSome(int timeoutMs)
    {
        pollfd entry{err, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0)
            return false;
        char buffer[8192];
        const ssize_t got = read(err, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        text.append(buffer, size_t(got));
        return true;
    }
    // Takes in what is already waiting, with no wait (timeout 0). This keeps text current before a
    // figure is parsed from it.
    void drain()
    {
        while (readSome(0)) {
        }
    }
    // SIGINT, then what it counted ("in N B M items": rillhost's summary, the sink's last line).
    double stop(double *items = nullptr)
    {
        // SIGINT gives the receiver the chance to print its totals. The loop then reads until the
        // pipe closes at exit, or until 20 s pass with nothing, and only then reaps the child.
        kill(pid, SIGINT);
        while (readSome(20000)) {
        }
        waitpid(pid, nullptr, 0);
        pid = -1;
        static const std::regex in("in (\\d+) B (\\d+) items");
        std::smatch match;
        // Searching starts at the last "summary", so rillhost's final totals are used rather than
        // earlier lines. Without that word the whole text is searched, and regex_search takes the
        // first match in what it searches.
        const size_t summary = text.rfind("summary");
        const std::string tail = text.substr(summary == std::string::npos ? 0 : summary);
        // Gives 0 bytes when no count was found, for example when the receiver died first; items
        // is then left untouched.
        if (!std::regex_search(tail, match, in))
            return 0;
        if (items)
            *items = std::stod(match[2]);
        return std::stod(match[1]);
    }
    // -1 once stop has reaped the child, which the destructor checks.
    pid_t pid = -1;
    int err = -1;
    uint16_t port = 0;
    std::string text;
};

// The C sink next to rillhost, given "tcp" or "udp".
std::vector<std::string> sinkArguments(const char *protocol)
{
    return {binDir + "/sink", protocol};
}

// Port "0" lets the system choose a free port, which Receiver then reads from the child's standard
// error. An empty mode adds nothing: ("--tcp", "") runs rillhost --headless --tcp 0.
std::vector<std::string> hostArguments(const char *protocol, const char *mode)
{
    std::vector<std::string> arguments{rillhostPath(), "--headless", protocol, "0"};
    if (*mode)
        arguments.push_back(mode);
    return arguments;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Opens count connections, one after another, as fast as connect() returns; each may send
// `bytes` first. Descriptors are the caller's.
std::vector<int> openConnections(uint16_t port, int count, int bytes = 0, int receiveBuffer = 0)
{
    std::vector<int> fds;
    const sockaddr_in to = loopback(port);
    const std::string payload(size_t(bytes), 'p');
    // Stops at the first connect that fails and returns what is open so far. The caller may
    // therefore get fewer than count descriptors, for example when the descriptor limit is
    // reached.
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer is set before connect so that it applies from the handshake on. burst mode
        // passes 4096 so that a client that never reads fills up quickly.
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            std::printf("  connect %d failed: %s\n", i, strerror(errno));
            close(fd);
            break;
        }
        // The payload is sent once and how much was taken is not checked. MSG_NOSIGNAL keeps a
        // reset peer from raising SIGPIPE.
        if (bytes > 0)
            send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    return fds;
}

// Closes every descriptor and empties the vector, so a second call does nothing.
void closeAll(std::vector<int> &fds)
{
    for (const int fd : fds)
        close(fd);
    fds.clear();
}

// Polls every 2 ms until the queue reads 0. A result of -1 (no listener seen) keeps it waiting, so
// a receiver that stopped listening runs to the timeout and gives false.
bool waitForQueueEmpty(uint16_t port, double timeoutSeconds)
{
    const auto start = SteadyClock::now();
    while (since(start) < timeoutSeconds) {
        if (listenQueue(port) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// This bench run again as a child that holds connections (hold mode), with a pipe to end it.
struct Holder
{
    // Runs this same executable as "hold port count bytes". The child's standard input is the read
    // end of one pipe and its standard output the write end of another. Closing toChild is what
    // ends the child, because holdMode reads standard input until end of file.
    Holder(uint16_t port, int count, int bytes)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string portText = std::to_string(port), countText = std::to_string(count),
                          bytesText = std::to_string(bytes);
        char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("hold"),
                        const_cast<char *>(portText.c_str()), const_cast<char *>(countText.c_str()),
                        const_cast<char *>(bytesText.c_str()), nullptr};
        posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends. The child then sees end of file once toChild is
        // closed, and reads on fromChild end when the child exits.
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    // Waits for "connected N"; returns N.
    int waitConnected(int timeoutMs = 120000)
    {
        // Expects the whole "connected N" line in one read; holdMode writes it with one printf and
        // a flush. Gives -1 on timeout, on end of file or on any other text.
        pollfd entry{fromChild, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0)
            return -1;
        char line[128] = {};
        if (read(fromChild, line, sizeof line - 1) <= 0)
            return -1;
        return strncmp(line, "connected ", 10) == 0 ? atoi(line + 10) : -1;
    }
    // Closing toChild first lets the child close its connections and exit, so waitpid returns.
    ~Holder()
    {
        close(toChild);
        close(fromChild);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int toChild = -1, fromChild = -1;
};

// Runs in the child. It raises its soft descriptor limit to the hard one, opens the connections
// and reports how many. It then blocks until the parent closes the pipe, so the connections stay
// open exactly as long as the Holder object exists.
int holdMode(uint16_t port, int count, int bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Each connection may send bytes once and then stays idle; nothing is ever read from them.
    std::vector<int> fds = openConnections(port, count, bytes);
    std::printf("connected %zu\n", fds.size());
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    closeAll(fds);
    return 0;
}

// One flood over one connection for `seconds` into a receiver holding `idle` idle connections:
// the receiver's own count per second.
double floodWithIdle(const std::vector<std::string> &receiverArguments, int idle, int seconds)
{
    // A new receiver process for each call, so nothing carries over from the previous flood.
    Receiver receiver(receiverArguments);
    std::vector<int> idleFds = openConnections(receiver.port, idle);
    // Waits until the accept queue is empty, meaning the receiver has taken every idle connection.
    // The result is not checked: the flood runs either way.
    waitForQueueEmpty(receiver.port, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // their connects are handled
    // Takes in what the receiver has written to standard error during setup, before the timed
    // part.
    receiver.drain();
    const auto start = SteadyClock::now();
    {
        bench::TcpSenders senders(receiver.port, 1);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        senders.stop();
    }
    const double elapsed = since(start);
    const double bytes = receiver.stop();
    closeAll(idleFds);
    // The receiver's own byte count over wall time: 20e9 bytes in 10.0 s gives 2e9 B/s, printed as
    // 2000.0 MB/s.
    return bytes / elapsed;
}

void idleMode(int seconds, int rounds)
{
    constexpr int Idle = 10000;
    std::printf("A flood over one connection, %d s, with %d idle connections open and with none; "
                "%d rounds in turns\n", seconds, Idle, rounds);
    std::vector<double> versusNone, versusSink;
    for (int round = 1; round <= rounds; ++round) {
        // Each round runs the sink with idle connections, then rillhost without and with them, so
        // all three see much the same machine state.
        const double sinkIdle = floodWithIdle(sinkArguments("tcp"), Idle, seconds);
        const double hostNone = floodWithIdle(hostArguments("--tcp", "--raw"), 0, seconds);
        const double hostIdle = floodWithIdle(hostArguments("--tcp", "--raw"), Idle, seconds);
        // A ratio per round: 1.8 GB/s with idle connections over 2.0 GB/s with none gives 0.9,
        // exactly the target.
        versusNone.push_back(hostIdle / hostNone);
        versusSink.push_back(hostIdle / sinkIdle);
        std::printf("  round %d: C epoll sink with %d idle %7.1f MB/s; rillhost --raw with none %7.1f MB/s, "
                    "with %d idle %7.1f MB/s\n", round, Idle, sinkIdle / 1e6, hostNone / 1e6, Idle, hostIdle / 1e6);
        std::fflush(stdout);
    }
    printRange("rillhost --raw, 10,000 idle / none", versusNone, "at least 0.9");
    printRange("rillhost --raw, 10,000 idle / C epoll sink, 10,000 idle", versusSink, "at least 0.9");
}

// The window listening on TCP on a port of its own.
struct ListeningWindow
{
    // Members are built in declaration order, so dialogs exists before window takes it. The
    // controls are found by object name. findChild gives null for a name that does not exist, so
    // these names must match the window's.
    ListeningWindow() : window(dialogs)
    {
        window.show();
        window.utimerCTL1().setEnabled(false);
        bench::runFor(50);
        window.findChild<QAbstractButton *>("cmdListenClose")->click();
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any = loopback(0);
        bind(probe, reinterpret_cast<sockaddr *>(&any), sizeof any);
        socklen_t length = sizeof any;
        getsockname(probe, reinterpret_cast<sockaddr *>(&any), &length);
        close(probe);
        port = ntohs(any.sin_port);
        window.findChild<QAbstractButton *>("optTCP")->click();
        window.findChild<QLineEdit *>("txtListenPort")->setText(QString::number(port));
        window.findChild<QAbstractButton *>("cmdListen")->click();
    }
    // Declared before window, so it is built before window and destroyed after it.
    BenchDialogs dialogs;
    rill::frmMain1 window;
    uint16_t port = 0;
};

// What earlier floods left in the page cache is written back, and (as root) the cache let go,
// so that every flood into the list's file starts from the same state.
void settlePageCache()
{
    // sync writes dirty pages back. Writing "1" to drop_caches frees the page cache, but the file
    // opens only for root; otherwise only the sync takes place.
    sync();
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "1", 1) != 1)
            std::perror("drop_caches");
        close(fd);
    }
}

// Processor time of the calling thread only. That is the thread that owns the window and runs
// bench::runFor, so work on other threads is left out.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The flood's rate into the window; *stallMs its worst stall, *cpuPerGB the processor time of the
// window's thread per GB taken (a figure that other work on the machine disturbs less).
double windowFlood(int idle, int seconds, qint64 *stallMs, double *cpuPerGB)
{
    // A new window and a new listener for each flood.
    ListeningWindow listening;
    std::unique_ptr<Holder> holder;
    if (idle > 0) {
        // The idle connections come from a child process, so their client side adds nothing to
        // this thread's processor time.
        holder = std::make_unique<Holder>(listening.port, idle, 0);
        const auto start = SteadyClock::now();
        // Events must run for the window to accept connections. This waits up to 120 s until the
        // session counts idle clients, and then takes the child's report.
        while (listening.window.session().clients().clientsConnected() < idle && since(start) < 120)
            bench::runFor(20);
        holder->waitConnected(1000);
    }
    settlePageCache();
    bench::runFor(500);
    bench::StallMeter stalls;
    // Byte counts are taken as differences from here, so anything that arrived before is left out.
    const double before = double(listening.window.session().figures().bytesIn);
    const double cpuBefore = threadCpuSeconds();
    const auto start = SteadyClock::now();
    bench::TcpSenders senders(listening.port, 1);
    bench::runFor(seconds * 1000);
    // The bytes and the time are read before senders.stop, so the rate covers only the flooded
    // interval.
    const double taken = double(listening.window.session().figures().bytesIn) - before;
    const double elapsed = since(start);
    *cpuPerGB = (threadCpuSeconds() - cpuBefore) / (taken / 1e9);
    senders.stop();
    *stallMs = stalls.worstMs();
    return taken / elapsed;
}

void windowMode(int seconds, int rounds)
{
    constexpr int Idle = 10000;
    std::printf("The window's list: a flood over one connection, %d s, with %d idle connections (held by "
                "a child process) and with none, beside the C epoll sink with as many; %d rounds\n",
                seconds, Idle, rounds);
    std::vector<double> versusNone, versusSink, cpuVersusNone;
    for (int round = 1; round <= rounds; ++round) {
        const double sinkIdle = floodWithIdle(sinkArguments("tcp"), Idle, seconds);
        qint64 stallNone = 0, stallIdle = 0;
        double cpuNone = 0, cpuIdle = 0;
        // The list keeps what arrives in a file: a flood leaves gigabytes for the system to write
        // back, which slows the flood after it. Each flood starts with that done, and the two
        // take turns at going first.
        double none = 0, idle = 0;
        // Odd rounds start without idle clients and even rounds with them, so whatever one flood
        // leaves in the cache falls on each case in turn.
        if (round % 2) {
            none = windowFlood(0, seconds, &stallNone, &cpuNone);
            idle = windowFlood(Idle, seconds, &stallIdle, &cpuIdle);
        } else {
            idle = windowFlood(Idle, seconds, &stallIdle, &cpuIdle);
            none = windowFlood(0, seconds, &stallNone, &cpuNone);
        }
        versusNone.push_back(idle / none);
        versusSink.push_back(idle / sinkIdle);
        // A value above 1 means the idle connections cost the window's thread more time per GB.
        cpuVersusNone.push_back(cpuIdle / cpuNone);
        std::printf("  round %d: C epoll sink with %d idle %7.1f MB/s; window with none %7.1f MB/s (worst stall "
                    "%lld ms, its thread %.3f CPU s/GB), with %d idle %7.1f MB/s (worst stall %lld ms, %.3f CPU "
                    "s/GB)\n", round, Idle, sinkIdle / 1e6, none / 1e6, (long long)stallNone, cpuNone, Idle,
                    idle / 1e6, (long long)stallIdle, cpuIdle);
        std::fflush(stdout);
    }
    printRange("window, 10,000 idle / none", versusNone, "at least 0.9");
    printRange("window, 10,000 idle / C epoll sink, 10,000 idle", versusSink, "");
    printRange("window's thread, CPU per GB, 10,000 idle / none", cpuVersusNone, "");
}

void acceptMode(int count, int rounds)
{
    std::printf("Accepting %d connections opened one after another by a plain client; %d rounds in turns\n",
                count, rounds);
    std::vector<double> ratios, perConnection;
    for (int round = 1; round <= rounds; ++round) {
        // Index 0 is the C sink and index 1 is rillhost, in the same order as receivers.
        double times[2] = {0, 0};
        double bytesEach[2] = {0, 0};
        const std::vector<std::string> receivers[2] = {sinkArguments("tcp"), hostArguments("--tcp", "")};
        for (int which = 0; which < 2; ++which) {
            Receiver receiver(receivers[which]);
            // Lets the receiver settle before its resident baseline is read.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double before = rssKiB(receiver.pid);
            const auto start = SteadyClock::now();
            std::vector<int> fds = openConnections(receiver.port, count);
            // The clock stops when the listen queue is empty, that is, when the receiver has
            // accepted every connection that connect completed.
            const bool all = waitForQueueEmpty(receiver.port, 120);
            times[which] = since(start);
            // Gives the memory of the accepted connections time to show in VmRSS before it is read
            // again.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // 40,000 KiB of growth over 10,000 connections gives 40,000 × 1024 / 10,000 = 4096 B,
            // right at the target.
            bytesEach[which] = (rssKiB(receiver.pid) - before) * 1024 / double(fds.size());
            if (!all || int(fds.size()) != count)
                std::printf("  (%zu connected, queue %s)\n", fds.size(), all ? "empty" : "not empty");
            closeAll(fds);
            receiver.stop();
        }
        // 1.0 s for rillhost against 0.8 s for the sink gives 1.25, the limit.
        ratios.push_back(times[1] / times[0]);
        perConnection.push_back(bytesEach[1]);
        std::printf("  round %d: C epoll sink %.3f s (%.0f B resident a connection), rillhost --headless %.3f s "
                    "(%.0f B resident a connection)\n", round, times[0], bytesEach[0], times[1], bytesEach[1]);
        std::fflush(stdout);
    }
    printRange("rillhost's time / the C epoll sink's", ratios, "at most 1.25");
    printRange("rillhost's resident growth per connection, bytes", perConnection, "at most 4096");
}

void manyMode(int count)
{
    std::printf("%d connections held at once, from two child processes, 1 KiB each, into rillhost "
                "--headless --raw --interval 1\n", count);
    std::vector<std::string> arguments = hostArguments("--tcp", "--raw");
    arguments.push_back("--interval");
    arguments.push_back("1");
    Receiver receiver(arguments);
    const auto start = SteadyClock::now();
    // Two children share the count. 15,000 splits into 7,500 and 7,500, and an odd count gives the
    // second child one more.
    Holder first(receiver.port, count / 2, 1024);
    Holder second(receiver.port, count - count / 2, 1024);
    // A child that fails to report gives -1, which lowers the sum.
    const int connected = first.waitConnected() + second.waitConnected();
    waitForQueueEmpty(receiver.port, 60);
    const double openedAfter = since(start);
    // Waits 2.5 s after all connections are in, then takes in rillhost's standard error. The last
    // "clients N" in it is taken as the number held.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    receiver.drain();
    static const std::regex clients("clients (\\d+)");
    int held = -1;
    for (std::sregex_iterator it(receiver.text.begin(), receiver.text.end(), clients), end; it != end; ++it)
        held = std::stoi((*it)[1]);
    const double rss = rssKiB(receiver.pid) / 1024;
    // Each connection sent 1 KiB, so count × 1024 is the total a receiver that took everything
    // reports.
    const double bytes = receiver.stop();
    std::printf("  %d connected in %.2f s; rillhost held %d at once (its last statistics line), %.1f MiB "
                "resident; took %.0f of %.0f bytes\n", connected, openedAfter, held, rss, bytes,
                double(count) * 1024);
}

void udpMode(int seconds, int rounds)
{
    std::printf("UDP, 64-byte datagrams at full speed, %d s each, %d rounds in turns\n", seconds, rounds);
    // The C sink must be at index 0, because every ratio below divides by it.
    const std::vector<std::pair<const char *, std::vector<std::string>>> kinds{
            {"C recvmmsg sink", sinkArguments("udp")},
            {"rillhost --headless --raw", hostArguments("--udp", "--raw")},
            {"rillhost --headless (text)", hostArguments("--udp", "")},
    };
    std::vector<std::vector<double>> rates(kinds.size()), costs(kinds.size());
    for (int round = 1; round <= rounds; ++round) {
        std::vector<double> rate(kinds.size()), cost(kinds.size());
        for (size_t k = 0; k < kinds.size(); ++k) {
            Receiver receiver(kinds[k].second);
            // Processor time is read before the send and again 300 ms after it ends, so the
            // receiver's handling of queued datagrams is counted.
            const double cpuBefore = cpuSeconds(receiver.pid);
            const auto start = SteadyClock::now();
            {
                bench::UdpSender sender(receiver.port, 64);
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                sender.stop();
            }
            const double elapsed = since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double cpu = cpuSeconds(receiver.pid) - cpuBefore;
            double items = 0;
            receiver.stop(&items);
            // Uses the datagrams the receiver counted, not those sent. 3e7 items in 10 s give
            // 3e6/s, and 6 CPU s over 30 million give 0.2 CPU s per million.
            rate[k] = items / elapsed;
            cost[k] = cpu / (items / 1e6);
        }
        // Starts at 1, since the sink is the reference and gets no ratio of its own.
        for (size_t k = 1; k < kinds.size(); ++k) {
            rates[k].push_back(rate[k] / rate[0]);
            costs[k].push_back(cost[k] / cost[0]);
        }
        std::printf("  round %d:", round);
        for (size_t k = 0; k < kinds.size(); ++k)
            std::printf("  %s %.0f/s, %.2f CPU s per million;", kinds[k].first, rate[k], cost[k]);
        std::printf("\n");
        std::fflush(stdout);
    }
    for (size_t k = 1; k < kinds.size(); ++k) {
        printRange((std::string(kinds[k].first) + ": rate / the C sink's").c_str(), rates[k], "at least 0.95");
        printRange((std::string(kinds[k].first) + ": CPU per datagram / the C sink's").c_str(), costs[k],
                   "at most 1.25");
    }
}

void burstMode(int seconds)
{
    constexpr int Clients = 30;
    std::printf("%d clients that never read (4 KiB receive buffers) while rillhost --headless sends a Hello "
                "burst to all, %d s; resident memory\n", Clients, seconds);
    std::vector<std::string> arguments = hostArguments("--tcp", "");
    arguments.push_back("--hello-burst");
    arguments.push_back("1000000000");
    Receiver receiver(arguments);
    // Lets rillhost settle before the baseline is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double start = rssKiB(receiver.pid) / 1024;
    // 4 KiB receive buffers, so whatever rillhost sends these clients soon stops fitting into
    // them.
    std::vector<int> fds = openConnections(receiver.port, Clients, 0, 4096);
    double peak = 0;
    const auto began = SteadyClock::now();
    for (int tick = 1; since(began) < seconds; ++tick) {
        // Samples lie on a fixed 500 ms grid from began, so they do not drift with the time each
        // read takes. Every tenth sample, that is every 5 s, is printed.
        std::this_thread::sleep_until(began + std::chrono::milliseconds(500 * tick));
        const double now = rssKiB(receiver.pid) / 1024;
        peak = std::max(peak, now);
        if (tick % 10 == 0)
            std::printf("  %5.1f s  %7.1f MiB\n", since(began), now);
    }
    for (const int fd : fds) { // they leave: unread data makes each close a reset
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    closeAll(fds);
    // Gives rillhost 3 s after the resets before memory is read again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = rssKiB(receiver.pid) / 1024;
    receiver.stop();
    std::printf("  resident at start %.1f MiB, peak %.1f MiB (%+.1f), 3 s after they left %.1f MiB (%+.1f); "
                "targets: peak within the budget (48 MiB) + 50 MiB of the start, back within 10 MiB\n",
                start, peak, peak - start, after, after - start);
}

} // namespace

int main(int argc, char **argv)
{
    // Without this, a write to a closed socket or pipe would end the bench with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    self = argv[0];
    // Keeps everything up to the last '/'. When argv[0] has no '/', rfind gives npos and substr
    // keeps the whole name.
    binDir = self.substr(0, self.rfind('/'));
    if (access((binDir + "/rillhost").c_str(), X_OK) != 0)
        binDir += "/../bin"; // the bench folder of a build: the programs are in bin/
    const std::string mode = argc > 1 ? argv[1] : "";
    auto number = [&](int index, int fallback) { return argc > index ? atoi(argv[index]) : fallback; };
    // Holder's child mode. It returns before anything else is printed, so the parent reads only
    // "connected N".
    if (mode == "hold")
        return holdMode(uint16_t(number(2, 0)), number(3, 0), number(4, 0));
    // Raises the soft descriptor limit to the hard one. Ten thousand idle connections and more
    // need many more descriptors than the soft limit often allows.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("rillhost: %s\n", rillhostPath().c_str());
    // With no mode, every mode runs in turn with its defaults. An unknown mode runs none of them.
    if (mode == "idle" || mode.empty())
        idleMode(number(2, 10), number(3, 3));
    if (mode == "window" || mode.empty()) {
        // The offscreen platform needs no display. The QApplication exists only inside this block,
        // and qtArgc 1 keeps Qt from reading the bench's own arguments.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        windowMode(number(2, 10), number(3, 3));
    }
    if (mode == "accept" || mode.empty())
        acceptMode(number(2, 10000), number(3, 3));
    if (mode == "many" || mode.empty())
        manyMode(number(2, 15000));
    if (mode == "udp" || mode.empty())
        udpMode(number(2, 10), number(3, 3));
    if (mode == "burst" || mode.empty())
        burstMode(number(2, 20));
    return 0;
}
