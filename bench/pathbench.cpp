// rillsend's measuring of the path beside sockperf and iperf3, in the same run, on loopback:
//   pingpong [seconds]  one 64-byte message in flight, over UDP and TCP: the round trip's p50
//                       and p99 of rillsend --stamp (its 24-byte stamp and 40 bytes of payload)
//                       against bench/echopeer.c, beside sockperf ping-pong (-m 64) against
//                       sockperf's own server. sockperf prints half the round trip: its figures
//                       are doubled here, so both columns are round trips. (sockperf's server
//                       answers only sockperf's own messages, so rillsend gets the plain C echo.)
//   rate [seconds]      100,000 stamped 64-byte UDP messages a second to the C echo: the rate of
//                       each interval and of the run, the sends skipped, the echoes lost; beside
//                       iperf3 -u -l 64 -b 51.2M (the same packets a second) and what it sent.
// Three rounds of each; medians with the range of the three. Figures taken while other work
// runs on the machine are indicative; compare the ratios to the peer of the same run.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// RILLSEND_PATH and ECHO_PATH must be defined at build time as string literals naming the two
// programs.
const QString Rillsend = QStringLiteral(RILLSEND_PATH);
const QString Echo = QStringLiteral(ECHO_PATH);
// Each measurement is repeated this many times, and spread() reports the middle value with the
// range.
const int Rounds = 3;

// The OS picks the port, and it is freed again when probe is destroyed on return. Nothing reserves
// it afterwards, so the peer that is handed it binds it a moment later.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A peer that runs until this goes: started, then given a moment to listen.
class Peer
{
public:
    // With a ready marker, output is gathered until the marker appears or no output arrives for 5
    // s. Without one, a fixed 300 ms sleep stands in for it.
    Peer(const QString &program, const QStringList &arguments, const QByteArray &ready = QByteArray())
    {
        // Channels are merged so the marker is found whichever stream the peer prints it on.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
        m_process.waitForStarted();
        if (!ready.isEmpty()) {
            while (!m_output.contains(ready) && m_process.waitForReadyRead(5000))
                m_output += m_process.readAll();
        } else {
            QThread::msleep(300); // a server of another's that says nothing when it listens
        }
    }
    // The peer is terminated first, killed if it is still running after 2 s, and then waited for
    // so it is reaped.
    ~Peer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// status is -1 whenever the program did not exit normally, including when run() killed it at the
// timeout.
struct Ran
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Output is read only once the process has ended, so everything it printed is still buffered then.
Ran run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(timeoutMs);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Lines that are not JSON objects parse to empty objects and never match. The last matching line
// wins, so the final summary is taken over any earlier ones.
QJsonObject lastJsonLine(const QByteArray &lines, const char *type)
{
    QJsonObject found;
    for (const QByteArray &line : lines.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("type").toString() == QLatin1String(type))
            found = object;
    }
    return found;
}

struct Spread
{
    double median = 0, low = 0, high = 0;
};

// For an even count this takes the upper middle: {3,1,2,4} sorts to 1,2,3,4 and gives 3. No values
// gives all zeros, which print as "0.0 [0.0-0.0]".
Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// Spread{12.3, 11.9, 13.0} prints as "12.3 [11.9-13.0]".
QByteArray shown(const Spread &s, int decimals = 1)
{
    return QByteArray::number(s.median, 'f', decimals) + " [" + QByteArray::number(s.low, 'f', decimals) + "-"
            + QByteArray::number(s.high, 'f', decimals) + "]";
}

// sockperf's percentile lines: "---> percentile 99.000 =   12.345" (half round trips, usec).
double sockperfPercentile(const QByteArray &output, const QString &percent)
{
    // The percent is escaped because the dot in "99.000" would otherwise match any character. The
    // first match is used, and -1 means no such line was found.
    const QRegularExpression line(QStringLiteral("percentile\\s+%1\\s*=\\s*([0-9.]+)").arg(QRegularExpression::escape(percent)));
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(output));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

void pingPong(int seconds)
{
    // The sockperf columns are filled only when sockperf is on PATH. rillsend is measured either
    // way.
    const bool haveSockperf = !QStandardPaths::findExecutable(QStringLiteral("sockperf")).isEmpty();
    std::printf("Loopback ping-pong, one 64-byte message in flight, %d s a run, %d rounds: round trip in us, "
                "median [range]\n", seconds, Rounds);
    std::printf("%-5s %-26s %-26s %-26s %-26s %s\n", "", "sockperf p50 (x2)", "sockperf p99 (x2)", "rillsend p50",
                "rillsend p99", "ratios p50, p99");
    for (const bool tcp : {false, true}) {
        std::vector<double> s50, s99, r50, r99;
        for (int round = 0; round < Rounds; ++round) {
            if (haveSockperf) {
                const QString port = QString::number(freePort());
                QStringList server{"sr", "-i", "127.0.0.1", "-p", port};
                QStringList client{"pp", "-i", "127.0.0.1", "-p", port, "-m", "64", "-t", QString::number(seconds)};
                if (tcp) {
                    server << "--tcp";
                    client << "--tcp";
                }
                // sockperf's server prints no marker, so Peer sleeps 300 ms. The server is stopped
                // when this block ends, before the rillsend run.
                Peer peer(QStringLiteral("sockperf"), server);
                const Ran ran = run(QStringLiteral("sockperf"), client, (seconds + 20) * 1000);
                const QByteArray output = ran.out + ran.err;
                const double p50 = sockperfPercentile(output, QStringLiteral("50.000"));
                const double p99 = sockperfPercentile(output, QStringLiteral("99.000"));
                // A round missing either percentile is left out, so the sockperf spread may cover
                // fewer than three rounds.
                if (p50 > 0 && p99 > 0) {
                    s50.push_back(2 * p50);
                    s99.push_back(2 * p99);
                }
            }
            const QString port = QString::number(freePort());
            // rillsend starts only after the echo prints "ready", or after 5 s without output.
            Peer echo(Echo, {tcp ? "tcp" : "udp", port}, "ready");
            const Ran ran = run(Rillsend, {"--headless", tcp ? "--connect" : "--udp", "127.0.0.1:" + port, "--stamp",
                                           "--text", QString(40, 'p'), "--duration", QString::number(seconds), "--json"},
                                (seconds + 20) * 1000);
            // rillsend's JSON lines are read from stderr. A run with no matched round trips (count
            // 0) counts as failed and adds no figure.
            const QJsonObject times = lastJsonLine(ran.err, "summary").value("roundTripUs").toObject();
            if (ran.status == 0 && times.value("count").toInteger() > 0) {
                r50.push_back(times.value("p50").toDouble());
                r99.push_back(times.value("p99").toDouble());
            } else {
                std::printf("  rillsend failed (%d): %s\n", ran.status, ran.err.left(300).constData());
            }
        }
        // Ratios are rillsend over sockperf, shown as 0 when there is no sockperf median.
        const Spread a = spread(s50), b = spread(s99), c = spread(r50), d = spread(r99);
        std::printf("%-5s %-26s %-26s %-26s %-26s %.2f, %.2f\n", tcp ? "TCP" : "UDP",
                    haveSockperf ? shown(a).constData() : "(no sockperf)", haveSockperf ? shown(b).constData() : "",
                    shown(c).constData(), shown(d).constData(), a.median > 0 ? c.median / a.median : 0,
                    b.median > 0 ? d.median / b.median : 0);
    }
}

void rate(int seconds)
{
    const double asked = 100000;
    const bool haveIperf = !QStandardPaths::findExecutable(QStringLiteral("iperf3")).isEmpty();
    std::printf("100,000 stamped 64-byte UDP messages a second for %d s to a C echo, %d rounds: median [range]\n",
                seconds, Rounds);
    std::vector<double> runRate, worstInterval, skipped, lost, answered, iperfRate, iperfLoss;
    for (int round = 0; round < Rounds; ++round) {
        const QString port = QString::number(freePort());
        {
            Peer echo(Echo, {"udp", port}, "ready");
            const Ran ran = run(Rillsend, {"--headless", "--udp", "127.0.0.1:" + port, "--stamp", "--text",
                                           QString(40, 'r'), "--rate", "100000", "--duration", QString::number(seconds),
                                           "--interval", "1", "--json"},
                                (seconds + 30) * 1000);
            const QJsonObject summary = lastJsonLine(ran.err, "summary");
            const QJsonObject echoes = summary.value("echoes").toObject();
            // The rate divides by the requested seconds, not the time the run actually took.
            const double sent = summary.value("totalOut").toObject().value("items").toDouble();
            runRate.push_back(sent / seconds);
            skipped.push_back(summary.value("sendsSkipped").toDouble());
            lost.push_back(echoes.value("lost").toDouble());
            answered.push_back(echoes.value("answered").toDouble());
            // The value 1e18 is a sentinel: if no interval qualifies, 0 is recorded instead.
            double worst = 1e18;
            for (const QByteArray &line : ran.err.split('\n')) {
                const QJsonObject interval = QJsonDocument::fromJson(line).object();
                if (interval.value("type").toString() != QLatin1String("interval"))
                    continue;
                const double span = interval.value("end").toDouble() - interval.value("start").toDouble();
                // Intervals ending after the requested duration are draining after the last send,
                // and intervals under half a second are partial; both are left out.
                if (interval.value("end").toDouble() > seconds || span < 0.5)
                    continue; // the draining after the last send, or a short line
                worst = std::min(worst, interval.value("out").toObject().value("itemsPerSecond").toDouble());
            }
            worstInterval.push_back(worst < 1e18 ? worst : 0);
        }
        if (haveIperf) {
            const QString iperfPort = QString::number(freePort());
            // -1 makes the iperf3 server exit after one test, and -B keeps it on loopback.
            Peer server(QStringLiteral("iperf3"), {"-s", "-1", "-p", iperfPort, "-B", "127.0.0.1"});
            // 51.2 Mbit/s in 64-byte packets is 51,200,000 / (64 × 8) = 100,000 packets a second,
            // the same as asked.
            const Ran ran = run(QStringLiteral("iperf3"), {"-c", "127.0.0.1", "-p", iperfPort, "-u", "-l", "64", "-b",
                                                           "51.2M", "-t", QString::number(seconds), "--json"},
                                (seconds + 30) * 1000);
            const QJsonObject end = QJsonDocument::fromJson(ran.out).object().value("end").toObject();
            const QJsonObject sum = end.value("sum").toObject();
            // A round whose iperf3 JSON has no end.sum.packets, as when it failed, is left out.
            if (sum.contains("packets")) {
                iperfRate.push_back(sum.value("packets").toDouble() / sum.value("seconds").toDouble());
                iperfLoss.push_back(sum.value("lost_percent").toDouble());
            }
        }
    }
    std::printf("  rillsend: %s messages/s over the run (%.2f %% of asked), worst full interval %s/s, "
                "skipped %s, echoes answered %s, lost %s\n",
                shown(spread(runRate), 0).constData(), spread(runRate).median / asked * 100,
                shown(spread(worstInterval), 0).constData(), shown(spread(skipped), 0).constData(),
                shown(spread(answered), 0).constData(), shown(spread(lost), 0).constData());
    if (haveIperf)
        std::printf("  iperf3 -u -l 64 -b 51.2M: %s packets/s (%.2f %% of asked), lost %s %%\n",
                    shown(spread(iperfRate), 0).constData(), spread(iperfRate).median / asked * 100,
                    shown(spread(iperfLoss), 2).constData());
    else
        std::printf("  (no iperf3)\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Duration defaults to 5 s and is at least 1. No name runs both benchmarks; an unknown name
    // runs neither and still returns 0.
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (what.isEmpty() || what == QLatin1String("pingpong"))
        pingPong(seconds);
    if (what.isEmpty() || what == QLatin1String("rate"))
        rate(seconds);
    return 0;
}
