// The pieces the programs share without a window: host and port parsing, the record lines,
// the statistics lines, standard output that never blocks, and the termination signals.
#include "commandline.h"
#include "escaping.h"
#include "exitstatus.h"
#include "headlessshell.h"
#include "escapingforms.h"
#include "hostport.h"
#include "processprobe.h"
#include "stalledpipe.h"
#include "itemsource.h"
#include "outputstream.h"
#include "recordformat.h"
#include "statisticsreporter.h"
#include "terminationsignals.h"
#include "virtualclock.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace rill;

namespace {

// Reads the pipe's end fd (made non-blocking) until `size` bytes came or timeoutMs passed,
// letting the event loop run meanwhile; returns what came.
QByteArray readPipe(int fd, qsizetype size, int timeoutMs = 10000)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    QByteArray received;
    char buffer[65536];
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, n);
        if (received.size() >= size || deadline.hasExpired())
            return received;
        QTest::qWait(5);
    }
}

// Lets the events of program time run: the clock advances in steps, and the writer threads'
// queued events are delivered between them.
void runFor(VirtualClock &clock, qint64 ms, const std::function<bool()> &until = nullptr)
{
    for (qint64 step = 0; step < ms; step += 10) {
        QCoreApplication::processEvents();
        if (until && until())
            return;
        clock.advance(10);
    }
    QCoreApplication::processEvents();
}

// The escapes written out plainly, a byte at a time, as the lists have always shown bytes and the
// JSON lines have always written them: what every form of the escaping loop must give.
QByteArray referenceEscaped(QByteArrayView bytes, escaping::Style style)
{
    const bool json = style == escaping::Style::Json;
    QByteArray out;
    for (const char c : bytes) {
        const uchar b = uchar(c);
        if (b == '\\')
            out += "\\\\";
        else if (json && b == '"')
            out += "\\\"";
        else if (b == '\n')
            out += "\\n";
        else if (b == '\r')
            out += "\\r";
        else if (b == '\t')
            out += "\\t";
        else if (!json && b == 0)
            out += "\\0";
        else if (b < 0x20 || (b >= 0x7f && b < 0xa0))
            out += (json ? "\\u00" : "\\x") + QByteArray::number(b, 16).rightJustified(2, '0');
        else if (b >= 0x80)
            out += QString(QChar(b)).toUtf8();
        else
            out += char(b);
    }
    return out;
}

const char *nameOf(escaping::Style style)
{
    return style == escaping::Style::Text ? "text" : "JSON";
}

// Where two byte strings first differ, for a failure's message.
QByteArray firstDifference(const QByteArray &got, const QByteArray &wanted)
{
    qsizetype at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
        ++at;
    return "at byte " + QByteArray::number(at) + " of " + QByteArray::number(wanted.size()) + ": got \""
            + got.mid(at, 24).toHex(' ') + "\", wanted \"" + wanted.mid(at, 24).toHex(' ') + "\"";
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

} // namespace

class HeadlessKitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostPortParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("reason"); // part of the reason for a refusal
        QTest::newRow("name") << "example.test:8088" << "example.test" << 8088 << "";
        QTest::newRow("IPv4") << "192.0.2.1:1" << "192.0.2.1" << 1 << "";
        QTest::newRow("IPv6 in brackets") << "[::1]:65535" << "::1" << 65535 << "";
        QTest::newRow("scoped IPv6") << "[fe80::1%eth0]:88" << "fe80::1%eth0" << 88 << "";
        QTest::newRow("blanks around") << "  host:88 " << "host" << 88 << "";
        QTest::newRow("no port") << "example.test" << "" << 0 << "no port";
        QTest::newRow("empty port") << "example.test:" << "" << 0 << "no port";
        QTest::newRow("port 0") << "host:0" << "" << 0 << "'0' as its port";
        QTest::newRow("port too large") << "host:65536" << "" << 0 << "'65536' as its port";
        QTest::newRow("port not a number") << "host:8o" << "" << 0 << "'8o' as its port";
        QTest::newRow("signed port") << "host:+88" << "" << 0 << "'+88' as its port";
        QTest::newRow("bare IPv6 with port") << "::1:8088" << "" << 0 << "in brackets";
        QTest::newRow("unclosed bracket") << "[::1:8088" << "" << 0 << "no ']'";
        QTest::newRow("no colon after bracket") << "[::1]8088" << "" << 0 << "'8088' after ']'";
        QTest::newRow("IPv4 in brackets") << "[192.0.2.1]:88" << "" << 0 << "not an IPv6 address";
        QTest::newRow("no host") << ":88" << "" << 0 << "no host";
    }
    void hostPortParsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, reason);
        QString why;
        const std::optional<HostPort> parsed = parseHostPort(text, &why);
        if (host.isEmpty()) {
            QVERIFY2(!parsed, qPrintable(text));
            QVERIFY2(why.contains(reason), qPrintable(why));
            return;
        }
        QVERIFY2(parsed, qPrintable(why));
        QCOMPARE(parsed->host, host);
        QCOMPARE(int(parsed->port), port);
    }

    void peerTexts()
    {
        QCOMPARE(ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234).text(),
                 QStringLiteral("client 3 127.0.0.1:51234"));
        // An IPv4 peer of a dual-stack socket is written as IPv4.
        QCOMPARE(ItemSource::fromClient(1, QHostAddress("::ffff:127.0.0.1"), 5).peerText(),
                 QStringLiteral("127.0.0.1:5"));
        QCOMPARE(ItemSource::fromPeer(ItemSource::Kind::Datagram, QHostAddress("::1"), 5000).text(),
                 QStringLiteral("datagram [::1]:5000"));
        ItemSource sent;
        sent.kind = ItemSource::Kind::Sent;
        QCOMPARE(sent.text(), QStringLiteral("sent"));
    }

    // Every byte value: the escaped forms agree, and the UTF-8 form reads back as the text form.
    void escapingOfEveryByte()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        const QString text = escapedText(all);
        QByteArray utf8;
        appendEscapedUtf8(utf8, all);
        QCOMPARE(QString::fromUtf8(utf8), text);
        QVERIFY(text.startsWith(QStringLiteral("\\0\\x01\\x02")));
        QVERIFY(text.contains(QStringLiteral("\\t\\n\\x0b\\x0c\\r")));
        QVERIFY(text.contains(QStringLiteral("[\\\\]"))); // a backslash is doubled
        QVERIFY(text.contains(QStringLiteral("~\\x7f\\x80")));
        QString high = QStringLiteral("\\x9f");
        for (int b = 0xa0; b < 256; ++b)
            high += QChar(b);
        QVERIFY(text.endsWith(high));
        for (const QChar c : text)
            QVERIFY(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() >= 0xa0));
    }

    // The terminal form copies plain text in blocks as it scans it, writing past the run and then
    // over it: every byte that needs an escape or two bytes of UTF-8, and the plain bytes at the
    // edges of the plain range, at every place in and around two rounds, come out as the list
    // shows them, and nothing before the appended part is touched.
    void escapingOfWordsAgreesWithTheLists()
    {
        const QByteArray specials("\0\x01\t\n\r\x1f\\\x7f\x80\x9f\xa0\xff ~[]", 16);
        for (const char special : specials) {
            for (int length = 1; length <= 140; ++length) {
                for (int at = 0; at < length; ++at) {
                    QByteArray bytes(length, 'a');
                    for (int i = 0; i < length; ++i)
                        bytes[i] = char(0x20 + (i * 7) % 0x5f); // printable ASCII, the backslash too
                    bytes[at] = special;
                    QByteArray utf8("prefix");
                    appendEscapedUtf8(utf8, bytes);
                    QCOMPARE(QString::fromUtf8(utf8), QStringLiteral("prefix") + escapedText(bytes));
                }
            }
        }
    }

    // Every form of the escaping loop this processor runs, in both styles, gives the plain
    // reference's bytes after what out held, and the public escapers give the same. The JSON form
    // read by a JSON reader gives the bytes back; the text form reads as the lists show them.
    void escapingFormsGiveTheReference_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        QByteArray backwards = all;
        std::reverse(backwards.begin(), backwards.end());
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("every byte value") << all;
        QTest::newRow("every byte value, backwards, three times") << backwards.repeated(3);
        QTest::newRow("run of C0 controls") << QByteArray(300, '\x01');
        QTest::newRow("run of NUL") << QByteArray(300, '\0');
        QTest::newRow("run of C1 controls") << QByteArray(300, '\x9b');
        QTest::newRow("run of high characters") << QByteArray(300, '\xe9');
        QTest::newRow("run of backslashes") << QByteArray(300, '\\');
        QTest::newRow("run of quotes") << QByteArray(300, '"');
        QTest::newRow("run of line ends") << QByteArray("\r\n").repeated(150);
        QTest::newRow("escapes and plain bytes by turns") << QByteArray("\x01" "a\xff" "b\\c\"d\x7f").repeated(40);
        QTest::newRow("plain, one escape at the end") << QByteArray(255, 'p') + '\x1b';
        QTest::newRow("plain") << QByteArray("printable ASCII ~ [] {} 0123456789 ").repeated(4000);
        QByteArray lines;
        for (int line = 0; lines.size() < 300000; ++line)
            lines += "GET /item/" + QByteArray::number(line) + " HTTP/1.1 \"x\"" + QByteArray(line % 80, 'h') + "\r\n"
                    + (line % 17 ? "" : "\xc3\xa9\x00");
        QTest::newRow("long lines with sparse escapes") << lines;
        QTest::newRow("long random bytes") << randomBytes((1 << 20) + 17, 7);
    }
    void escapingFormsGiveTheReference()
    {
        QFETCH(QByteArray, bytes);
        const QByteArray prefix("prefix");
        for (const escaping::Style style : {escaping::Style::Text, escaping::Style::Json}) {
            const QByteArray wanted = prefix + referenceEscaped(bytes, style);
            for (const escaping::Form form : escaping::formsHere()) {
                QByteArray out = prefix;
                escaping::append(out, bytes, style, form);
                QVERIFY2(out == wanted, qPrintable(QStringLiteral("%1, %2 form: %3").arg(
                        nameOf(style), nameOf(form), QString::fromLatin1(firstDifference(out, wanted)))));
            }
            QByteArray out = prefix;
            if (style == escaping::Style::Text)
                appendEscapedUtf8(out, bytes);
            else
                appendJsonEscapedLatin1(out, bytes);
            QVERIFY2(out == wanted, nameOf(style));
        }

        QByteArray text;
        appendEscapedUtf8(text, bytes);
        QCOMPARE(QString::fromUtf8(text), escapedText(bytes));

        QByteArray json("{\"data\":");
        appendJsonString(json, QByteArrayView(bytes));
        json += '}';
        QJsonParseError error;
        const QString data = QJsonDocument::fromJson(json, &error).object().value("data").toString();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(std::all_of(data.cbegin(), data.cend(), [](QChar c) { return c.unicode() < 0x100; }));
        QVERIFY(data.toLatin1() == bytes);
    }

    // Every byte value at every place of items that end inside or just past each kind of block
    // the forms read (8, 16 and 64 bytes, the groups of 8 and 16 inside a 64-byte block, rounds
    // of 64), in plain text and among random bytes (every block then has escapes): each form
    // gives the reference's bytes.
    void everyByteAtEveryPlace()
    {
        for (const escaping::Form form : escaping::formsHere())
            qInfo("form run here: %s", nameOf(form));
        QList<qsizetype> lengths;
        for (qsizetype length = 1; length <= 17; ++length)
            lengths += length;
        lengths += {63, 65, 136, 200};
        QByteArray plainBytes; // printable ASCII but the backslash and the quote
        for (char c = ' '; c <= '~'; ++c) {
            if (c != '\\' && c != '"')
                plainBytes += c;
        }
        QByteArray plain(256, Qt::Uninitialized);
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = plainBytes[i * 7 % plainBytes.size()];
        const QByteArray busy = randomBytes(256, 11);
        QByteArray out;
        for (const escaping::Style style : {escaping::Style::Text, escaping::Style::Json}) {
            QList<QByteArray> escapeOf;
            for (int b = 0; b < 256; ++b)
                escapeOf += referenceEscaped(QByteArray(1, char(b)), style);
            for (const auto &[backgroundName, background] : {std::pair{"plain", plain}, std::pair{"random", busy}}) {
                for (const qsizetype length : lengths) {
                    const QByteArray item = background.left(length);
                    // Where the reference form of each byte of the item starts.
                    QList<qsizetype> at{0};
                    for (const char c : item)
                        at += at.constLast() + escapeOf[uchar(c)].size();
                    const QByteArray itemEscaped = referenceEscaped(item, style);
                    for (qsizetype place = 0; place < length; ++place) {
                        for (int b = 0; b < 256; ++b) {
                            QByteArray bytes = item;
                            bytes[place] = char(b);
                            const QByteArray wanted = itemEscaped.left(at[place]) + escapeOf[b]
                                    + itemEscaped.mid(at[place + 1]);
                            for (const escaping::Form form : escaping::formsHere()) {
                                out.truncate(0);
                                escaping::append(out, bytes, style, form);
                                if (out != wanted)
                                    QFAIL(qPrintable(QStringLiteral("%1, %2 form, byte %3 at %4 of %5 (%6): %7")
                                                             .arg(nameOf(style), nameOf(form))
                                                             .arg(b).arg(place).arg(length)
                                                             .arg(backgroundName)
                                                             .arg(QString::fromLatin1(firstDifference(out, wanted)))));
                            }
                        }
                    }
                }
            }
        }
    }

    // Text (sources, events, notices) as a JSON string: its characters up to U+00FF as the
    // bytes are, the others in UTF-8, an unpaired surrogate as U+FFFD; a JSON reader gives the
    // text back.
    void jsonStringsOfText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("readBack");
        const QString controls = QStringLiteral("a\"b\\c\nd\re\tf") + QChar(0) + QChar(0x1f) + QChar(0x7f)
                + QChar(0x80) + QChar(0x9f) + QChar(0xa0) + QChar(0xff);
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("plain") << QStringLiteral("client 3 127.0.0.1:51234") << QStringLiteral("client 3 127.0.0.1:51234");
        QTest::newRow("escapes and Latin-1") << controls << controls;
        const QString wide = QStringLiteral("\u00e9\u0100\u07ff\u0800\u20ac\u4e2d\uffef") + QStringLiteral("\U0001F600");
        QTest::newRow("two, three and four bytes") << wide << wide;
        QTest::newRow("lone high surrogate") << QString(QChar(0xd83d)) + u'x' << QStringLiteral("\ufffdx");
        QTest::newRow("lone low surrogate") << QStringLiteral("x") + QChar(0xde00) << QStringLiteral("x\ufffd");
        QTest::newRow("high surrogate at the end") << QStringLiteral("ab") + QChar(0xd83d) << QStringLiteral("ab\ufffd");
    }
    void jsonStringsOfText()
    {
        QFETCH(QString, text);
        QFETCH(QString, readBack);
        // The plain form: the characters one by one, as the code points the text reads as.
        QByteArray wanted = "\"";
        for (const char32_t c : text.toUcs4())
            wanted += c < 0x100 ? referenceEscaped(QByteArray(1, char(c)), escaping::Style::Json)
                                : QString::fromUcs4(&c, 1).toUtf8();
        wanted += '"';
        QByteArray out;
        appendJsonString(out, text);
        QCOMPARE(out, wanted);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson("[" + out + "]", &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.array().at(0).toString(), readBack);
    }

    void arrivalLines()
    {
        VirtualClock clock;
        const qint64 wallUs = clock.wallMicroseconds() + 123456;
        const ItemSource source = ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234);
        const QByteArray bytes("hi\r\n\t\\\xe9", 7);

        RecordFormat text(OutputFormat::Text);
        QByteArray line;
        text.appendArrival(line, wallUs, source, bytes);
        const QList<QByteArray> fields = line.split('\t');
        QCOMPARE(fields.size(), 4);
        QVERIFY2(QRegularExpression(QStringLiteral(
                         "^2026-12-13T10:00:00\\.123456[+-]\\d\\d:\\d\\d$"))
                         .match(QString::fromLatin1(fields[0])).hasMatch(),
                 fields[0].constData());
        QCOMPARE(fields[1], QByteArray("client 3 127.0.0.1:51234"));
        QCOMPARE(fields[2], QByteArray("7"));
        QCOMPARE(QString::fromUtf8(fields[3]), QStringLiteral("hi\\r\\n\\t\\\\\u00e9\n"));

        RecordFormat raw(OutputFormat::Raw);
        QByteArray rawOut;
        raw.appendArrival(rawOut, wallUs, source, bytes);
        QCOMPARE(rawOut, bytes);
        QVERIFY(!raw.appendEvent(rawOut, wallUs, source, QStringLiteral("closed")));
        QCOMPARE(rawOut, bytes);
    }

    // JSON lines give every byte back exactly, with the source's parts as fields of their own.
    void jsonLinesGiveTheBytesBack()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        RecordFormat json(OutputFormat::Json);
        QByteArray line;
        json.appendArrival(line, 0, ItemSource::fromClient(2, QHostAddress("::1"), 7), all);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object.value("size").toInt(), 256);
        QCOMPARE(object.value("client").toInt(), 2);
        QCOMPARE(object.value("peer").toString(), QStringLiteral("[::1]:7"));
        QCOMPARE(object.value("source").toString(), QStringLiteral("client 2 [::1]:7"));
        QCOMPARE(object.value("data").toString().toLatin1(), all);

        QByteArray event;
        QVERIFY(json.appendEvent(event, 0, ItemSource::fromClient(2, QHostAddress("::1"), 7),
                                 QStringLiteral("reset"), QStringLiteral("Connection reset \"by\" peer")));
        const QJsonObject eventObject = QJsonDocument::fromJson(event).object();
        QCOMPARE(eventObject.value("event").toString(), QStringLiteral("reset"));
        QCOMPARE(eventObject.value("detail").toString(), QStringLiteral("Connection reset \"by\" peer"));
    }

    void eventLines()
    {
        RecordFormat text(OutputFormat::Text);
        QByteArray line;
        QVERIFY(text.appendEvent(line, 0, ItemSource::fromClient(1, QHostAddress("10.0.0.1"), 9),
                                 QStringLiteral("reset"), QStringLiteral("Connection reset by peer")));
        const QList<QByteArray> fields = line.split('\t');
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields[2], QByteArray("reset: Connection reset by peer\n"));
    }

    // The time stamp changes its second part only when the second changes, and is right on
    // both sides of the change.
    void timeStampsAcrossSeconds()
    {
        RecordFormat format(OutputFormat::Text);
        const qint64 base = QDateTime(QDate(2026, 12, 13), QTime(23, 59, 59)).toMSecsSinceEpoch() * 1000;
        QVERIFY(format.timeText(base + 999999).startsWith("2026-12-13T23:59:59.999999"));
        QVERIFY(format.timeText(base + 1000000).startsWith("2026-12-14T00:00:00.000000"));
        QVERIFY(format.timeText(base + 1).startsWith("2026-12-13T23:59:59.000001"));
    }

    void statisticsLines()
    {
        TrafficFigures earlier;
        earlier.bytesIn = 1000;
        earlier.itemsIn = 10;
        TrafficFigures later = earlier;
        later.bytesIn += 125000000; // 1000 Mbit in the interval
        later.itemsIn += 500;
        later.bytesOut = 40;
        later.itemsOut = 2;
        later.clientsConnected = 3;
        later.kernelDrops = 7;
        later.sendsSkipped = 1;
        later.sendQueueBytes = 12;
        const QByteArray text = StatisticsReporter::intervalLine(OutputFormat::Text, 1, 2, earlier, later);
        QCOMPARE(text, QByteArray("[   1.00-   2.00 s] in 1000.00 Mbit/s 500 items/s, out 0.00 Mbit/s "
                                  "2 items/s; total in 125001000 B 510 items, out 40 B 2 items; "
                                  "clients 3; skipped 1; drops 7; queue 12 B\n"));
        const QJsonObject json = QJsonDocument::fromJson(
                StatisticsReporter::intervalLine(OutputFormat::Json, 1, 2, earlier, later)).object();
        QCOMPARE(json.value("in").toObject().value("bitsPerSecond").toDouble(), 1e9);
        QCOMPARE(json.value("totalIn").toObject().value("items").toInt(), 510);
        QCOMPARE(json.value("clients").toInt(), 3);
        QCOMPARE(json.value("kernelDrops").toInt(), 7);

        TrafficFigures client; // no clients, no datagram socket: left out
        client.bytesOut = 1000000;
        const QByteArray summary = StatisticsReporter::summaryLine(OutputFormat::Text, 8, client);
        QCOMPARE(summary, QByteArray("summary [   0.00-   8.00 s] in 0 B 0 items 0.00 Mbit/s, out "
                                     "1000000 B 0 items 1.00 Mbit/s; skipped 0\n"));
        QVERIFY(!StatisticsReporter::intervalLine(OutputFormat::Json, 0, 1, client, client).contains("clients"));
    }

    // A line every interval in program time, with the interval's own rates, and one summary.
    void reporterRunsOnTheClock()
    {
        VirtualClock clock;
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        TrafficFigures figures;
        {
            OutputStream out(fds[1]);
            StatisticsReporter reporter([&] { return figures; }, OutputFormat::Text, out);
            reporter.start(1000);
            figures.bytesIn = 250000; // 2 Mbit/s in the first second
            clock.advance(1000);
            figures.bytesIn = 500000;
            clock.advance(1000);
            reporter.writeSummary();
            reporter.writeSummary();
            clock.advance(5000); // no lines after the summary
            QVERIFY(out.finish(5000));
        }
        close(fds[1]);
        QByteArray written;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            written.append(buffer, n);
        close(fds[0]);
        const QList<QByteArray> lines = written.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("[   0.00-   1.00 s] in 2.00 Mbit/s"), lines[0].constData());
        QVERIFY2(lines[1].startsWith("[   1.00-   2.00 s] in 2.00 Mbit/s"), lines[1].constData());
        QVERIFY2(lines[2].startsWith("summary [   0.00-   2.00 s] in 500000 B 0 items 2.00 Mbit/s"),
                 lines[2].constData());
    }

    // While its output holds more than its bound, the reporter writes no interval lines; the next
    // one spans all the time since the last one written, with that time's rates.
    void reporterWaitsWhileItsOutputIsFull()
    {
        VirtualClock clock;
        StalledPipe pipe;
        TrafficFigures figures;
        OutputStream out(pipe.writeEnd(), 100);
        StatisticsReporter reporter([&] { return figures; }, OutputFormat::Text, out);
        reporter.start(1000);
        figures.bytesIn = 125000;
        clock.advance(1000); // one line: the output is full now
        QVERIFY(out.isFull());
        figures.bytesIn = 500000;
        clock.advance(2000); // two intervals with no line
        QTRY_VERIFY(pipe.readAvailable().count('\n') == 1 && !out.isFull());
        clock.advance(1000);
        QTRY_COMPARE(pipe.readAvailable().count('\n'), 2);
        const QList<QByteArray> lines = pipe.readAvailable().trimmed().split('\n');
        QVERIFY2(lines[0].startsWith("[   0.00-   1.00 s] in 1.00 Mbit/s"), lines[0].constData());
        QVERIFY2(lines[1].startsWith("[   1.00-   4.00 s] in 1.00 Mbit/s"), lines[1].constData());
    }

    // A reader that stops: writes never block, the stream says when it is full and when there is
    // room again, and nothing is lost.
    void stalledReaderHoldsNothingUp()
    {
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        const qint64 bound = 256 * 1024;
        OutputStream out(fds[1], bound);
        QSignalSpy room(&out, &OutputStream::roomAgain);
        QByteArray sent;
        QElapsedTimer writing;
        writing.start();
        for (int i = 0; !out.isFull(); ++i) {
            const QByteArray chunk = QByteArray::number(i).rightJustified(16, '.') + '\n';
            out.write(chunk);
            sent += chunk;
        }
        QVERIFY(writing.elapsed() < 5000); // the pipe's 64 KiB did not hold the writer up
        QVERIFY(out.pending() > bound);
        const QByteArray received = readPipe(fds[0], sent.size());
        QTRY_COMPARE(room.count(), 1);
        QCOMPARE(received, sent);
        QVERIFY(out.finish(0));
        close(fds[0]);
    }

    // Arrays queued shared (a socket's read buffer handed on as it came) count with their whole
    // room, which they hold until written: a reader that stops cannot make the queue hold many
    // times its bound in large buffers with a few bytes each. What was counted is let go again.
    void sharedArraysCountTheirRoom()
    {
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        const qint64 bound = 1024 * 1024;
        OutputStream out(fds[1], bound);
        // Gone before the stream, so a check that fails early does not leave its writer blocked.
        const auto closeReader = qScopeGuard([&] { close(fds[0]); });
        QSignalSpy room(&out, &OutputStream::roomAgain);
        QByteArray sent;
        int arrays = 0;
        while (!out.isFull()) {
            QByteArray buffer;
            buffer.reserve(256 * 1024);
            buffer.fill(char('a' + arrays % 26), 32 * 1024);
            out.write(buffer); // shared: no copy
            sent += buffer;
            ++arrays;
        }
        // The fifth array of 256 KiB passes a bound of 1 MiB (by their bytes alone it would be the
        // 33rd); the pipe may have taken two of them meanwhile.
        QVERIFY2(arrays >= 5 && arrays <= 7, qPrintable(QString::number(arrays)));
        QVERIFY(out.pending() > bound);
        QCOMPARE(readPipe(fds[0], sent.size()), sent);
        QVERIFY(out.finish(1000));
        QCOMPARE(out.pending(), 0);
        QTRY_COMPARE(room.count(), 1);
    }

    // Buffers handed over go out exactly, in order with the other writes, and their room comes
    // back for the next batch; a buffer someone else still holds keeps its bytes.
    void handedOverBuffersGoRound()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        const auto pattern = [](char first, int size) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                bytes[i] = char(first + i % 23);
            return bytes;
        };
        QByteArray expected;
        const QByteArray kept = pattern('A', 80 * 1024);
        {
            OutputStream out(file.handle());
            QByteArray buffer = pattern('a', 100 * 1024);
            expected += buffer;
            out.handOver(buffer);
            QVERIFY(buffer.isEmpty());
            out.write("between\n");
            expected += "between\n";
            buffer = kept; // shared with kept
            expected += kept;
            out.handOver(buffer);
            QVERIFY(out.finish(5000));
            for (int round = 0; round < 4; ++round) {
                buffer.append(pattern(char('0' + round), 100 * 1024));
                expected += buffer;
                out.handOver(buffer);
                // From the second round on: the room of the buffer of the round before.
                QVERIFY(buffer.isEmpty());
                if (round > 0)
                    QVERIFY2(buffer.capacity() >= 100 * 1024, qPrintable(QString::number(round)));
                QVERIFY(out.finish(5000));
            }
            QByteArray small("short");
            small.reserve(1000);
            expected += small;
            out.handOver(small); // copied: keeps its own room
            QVERIFY(small.isEmpty() && small.capacity() >= 1000);
            QVERIFY(out.finish(5000));
        }
        QCOMPARE(kept, pattern('A', 80 * 1024));
        QFile written(file.fileName());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), expected);
    }

    // A producer that floods the stream as the programs do (it stops while the stream is full and
    // goes on at roomAgain) while a reader takes the other end as it can: every byte arrives, in
    // order, and what waits never grows past the bound by more than the piece that crossed it.
    void floodArrivesWhole_data()
    {
        QTest::addColumn<QList<int>>("pieces"); // sizes in turn; negative: handed over
        QTest::addColumn<int>("readSize");
        QTest::addColumn<qint64>("bound");
        QTest::newRow("short lines") << QList<int>{37} << 65536 << qint64(256 * 1024);
        QTest::newRow("handed-over batches") << QList<int>{-300 * 1024} << 65536 << OutputStream::DefaultBound;
        QTest::newRow("shared chunks") << QList<int>{256 * 1024} << 65536 << OutputStream::DefaultBound;
        QTest::newRow("mixed, small reads") << QList<int>{-270 * 1024, 100, 64 * 1024, 5, -20 * 1024, 256 * 1024}
                                            << 4096 << qint64(512 * 1024);
    }
    void floodArrivesWhole()
    {
        QFETCH(QList<int>, pieces);
        QFETCH(int, readSize);
        QFETCH(qint64, bound);
        constexpr qint64 Total = 24 << 20;
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        QByteArray received;
        std::thread reader([&] {
            QByteArray buffer(readSize, Qt::Uninitialized);
            ssize_t n;
            while ((n = read(fds[0], buffer.data(), size_t(readSize))) > 0)
                received.append(buffer.constData(), n);
        });
        QByteArray sent;
        qint64 mostWaiting = 0;
        int largest = 0;
        {
            OutputStream out(fds[1], bound);
            QSignalSpy room(&out, &OutputStream::roomAgain);
            qsizetype roomSeen = 0;
            QByteArray batch;
            for (qint64 i = 0; sent.size() < Total; ++i) {
                if (out.isFull()) {
                    if (room.count() == roomSeen)
                        QVERIFY(room.wait(10000));
                    roomSeen = room.count();
                    continue;
                }
                const int piece = pieces[i % pieces.size()];
                const int size = qAbs(piece);
                largest = qMax(largest, size);
                QByteArray bytes(size, Qt::Uninitialized);
                for (int j = 0; j < size; ++j)
                    bytes[j] = char('a' + (i + j / 7) % 26);
                bytes[size - 1] = '\n';
                sent += bytes;
                if (piece < 0) {
                    batch = bytes;
                    bytes = QByteArray(); // the batch alone holds them
                    out.handOver(batch);
                    QVERIFY(batch.isEmpty());
                } else if (i % 2) {
                    out.write(bytes);
                } else {
                    out.write(QByteArrayView(bytes));
                }
                mostWaiting = qMax(mostWaiting, out.pending());
            }
            QVERIFY(out.finish(20000));
            QCOMPARE(out.pending(), 0);
        }
        close(fds[1]);
        reader.join();
        close(fds[0]);
        QVERIFY2(mostWaiting <= bound + largest, qPrintable(QString::number(mostWaiting)));
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }

    // A record written alone, with nothing after it, goes out without finish(): at the start, and
    // after a flood or a few short lines (the writer then gathers for a moment, or sleeps).
    void loneRecordGoesOut_data()
    {
        QTest::addColumn<int>("before"); // bytes written and finished first
        QTest::addColumn<int>("pieceSize");
        QTest::newRow("at the start") << 0 << 1;
        QTest::newRow("after short lines") << 400 << 40;
        QTest::newRow("after a flood") << (8 << 20) << 128 * 1024;
    }
    void loneRecordGoesOut()
    {
        QFETCH(int, before);
        QFETCH(int, pieceSize);
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        QByteArray received;
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
                received.append(buffer, n);
        });
        OutputStream out(fds[1]);
        for (int written = 0; written < before; written += pieceSize)
            out.write(QByteArray(pieceSize, 'f'));
        QVERIFY(out.finish(10000));
        for (int round = 0; round < 3; ++round) {
            const QByteArray line = "lone " + QByteArray::number(round) + '\n';
            out.write(line);
            QTRY_VERIFY_WITH_TIMEOUT(out.pending() == 0, 5000);
        }
        close(fds[1]); // the writer has written all: the reader sees the end
        reader.join();
        close(fds[0]);
        QCOMPARE(received, QByteArray(before, 'f') + "lone 0\nlone 1\nlone 2\n");
    }

    // The null device cannot hold a write up: it is written on the caller's thread, at once, and
    // no thread is started for it (a pipe gets one); every kind of write is through when it
    // returns, and a handed-over buffer keeps its room.
    void nullDeviceIsWrittenAtOnce()
    {
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        QVERIFY(null >= 0);
        const qsizetype before = threads();
        {
            OutputStream out(null);
            QCOMPARE(threads(), before);
            QSignalSpy failed(&out, &OutputStream::failed);
            out.write("a short line\n");
            QCOMPARE(out.pending(), 0);
            const QByteArray large(1 << 20, 'x');
            out.write(large); // the shared form
            QCOMPARE(out.pending(), 0);
            QByteArray buffer(300 * 1024, 'b');
            out.handOver(buffer);
            QCOMPARE(out.pending(), 0);
            QVERIFY(buffer.isEmpty() && buffer.capacity() >= 300 * 1024);
            QVERIFY(!out.isFull());
            QVERIFY(out.finish(0));
            QCOMPARE(out.error(), 0);
            QCoreApplication::processEvents();
            QCOMPARE(failed.count(), 0);
        }
        ::close(null);
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        {
            OutputStream out(fds[1]);
            QCOMPARE(threads(), before + 1);
        }
        close(fds[0]);
        close(fds[1]);
    }

    // A reader that goes away is an error to report, not the end of the process.
    void readerGoneIsReported()
    {
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        close(fds[0]);
        OutputStream out(fds[1]);
        QSignalSpy failed(&out, &OutputStream::failed);
        out.write("lost\n");
        QVERIFY(!out.finish(5000));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toInt(), EPIPE);
        QCOMPARE(out.error(), EPIPE);
        out.write("more\n"); // dropped, without a second report
        QTest::qWait(50);
        QCOMPARE(failed.count(), 1);
        close(fds[1]);
    }

    // A second signal ends the process at once, inside the signal, whatever holds it (here a
    // handler that never returns to the event loop), with the status of a run ended by signals;
    // its line goes out when standard error has nothing of its own waiting.
    void secondSignalEndsAtOnce()
    {
        int err[2];
        QVERIFY(pipe2(err, O_CLOEXEC) == 0);
        const pid_t child = fork();
        if (child == 0) {
            ::dup2(err[1], STDERR_FILENO);
            std::atomic<qint64> nothingPending{0};
            QObject context;
            setSecondSignalNote(STDERR_FILENO, "test: ended at once\n", &nothingPending);
            onTerminationSignals(&context, [](int) {});
            raise(SIGINT); // the first: only a wake-up for an event loop that never runs
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, "still here\n", 11);
            raise(SIGTERM);
            _exit(99); // not reached
        }
        close(err[1]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), int(EndedBySignal));
        QCOMPARE(readPipe(err[0], 31, 2000), QByteArray("still here\ntest: ended at once\n"));
        close(err[0]);
    }

    void terminationSignalsArriveAsEvents()
    {
        QObject context;
        QList<int> received;
        onTerminationSignals(&context, [&](int signal) { received << signal; }, SecondSignal::Delivered);
        const int before = terminationSignalsSeen();
        raise(SIGTERM);
        raise(SIGINT);
        QTRY_COMPARE(received, (QList<int>{SIGTERM, SIGINT}));
        QCOMPARE(terminationSignalsSeen(), before + 2);
    }

    // Destroyed while its writer waits inside a write that nobody will take, a stream does not
    // wait for it; what it could not write is counted.
    void streamLetsGoOfAStalledWriter()
    {
        StalledPipe pipe;
        QElapsedTimer took;
        {
            OutputStream out(pipe.writeEnd());
            out.write(QByteArray(100000, 'x'));
            QTRY_VERIFY(threadWaitsInWrite(QCoreApplication::applicationPid(), pipe.writeEnd()));
            QCOMPARE(out.written(), 0);
            QCOMPARE(out.queued(), 100000);
            QCOMPARE(out.unwritten(), 100000);
            QVERIFY(!out.isDrained());
            took.start();
        }
        QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
        // The writer goes on once the reader takes something, with its own state.
        QTRY_COMPARE(pipe.readAvailable(), QByteArray(100000, 'x'));
    }

    void stalledOutputsAtTheEnd_data()
    {
        QTest::addColumn<bool>("stdoutStalled");
        QTest::addColumn<bool>("signalFirst"); // the signal before end(), else after
        QTest::addColumn<bool>("json");
        QTest::newRow("stdout, signal, then the end") << true << true << false;
        QTest::newRow("stdout, the end, then a signal") << true << false << false;
        QTest::newRow("stdout, JSON") << true << true << true;
        QTest::newRow("stderr, signal, then the end") << false << true << false;
        QTest::newRow("stderr, the end, then a signal") << false << false << false;
    }
    // With an output that nobody reads, the end waits for the reader however long, until a
    // signal: from then on the bound, then what was not written is said (on standard error when
    // it can take it), and the status is Failure.
    void stalledOutputsAtTheEnd()
    {
        QFETCH(bool, stdoutStalled);
        QFETCH(bool, signalFirst);
        QFETCH(bool, json);
        VirtualClock clock;
        StalledPipe stalled;
        int other[2];
        QVERIFY(pipe2(other, O_CLOEXEC) == 0);
        const int outFd = stdoutStalled ? stalled.writeEnd() : other[1];
        const int errFd = stdoutStalled ? other[1] : stalled.writeEnd();
        std::optional<int> status;
        {
            HeadlessShell shell(QStringLiteral("prog"), json ? OutputFormat::Json : OutputFormat::Text, outFd, errFd);
            QSignalSpy interrupts(&shell, &HeadlessShell::interruptRequested);
            connect(&shell, &HeadlessShell::finished, this, [&](int code) { status = code; });
            shell.setUnwrittenSources([](qint64) { return HeadlessShell::Sources{3, QStringLiteral("clients")}; });
            const QByteArray record(5000, 'r');
            shell.out().write(record + '\n');
            shell.notice(QStringLiteral("a notice"));
            if (!stdoutStalled)
                QTRY_VERIFY(shell.out().isDrained()); // (its writer runs in real time)
            if (signalFirst) {
                shell.interrupt(SIGINT);
                QCOMPARE(interrupts.count(), 1);
            }
            shell.end(Done);
            if (!signalFirst) {
                runFor(clock, 60000); // a slow reader is waited for, however long
                QVERIFY(!status);
                shell.interrupt(SIGTERM);
                QCOMPARE(interrupts.count(), 0); // the run was over: only the bound starts
            }
            runFor(clock, HeadlessShell::OutputBoundMs - 20);
            QVERIFY(!status);
            runFor(clock, 40 + HeadlessShell::ReportMs, [&] { return status.has_value(); });
            QVERIFY(status);
            QCOMPARE(*status, int(Failure));
            if (stdoutStalled)
                QVERIFY(shell.err().finish(5000)); // (its writer runs in real time)
        }
        close(other[1]);
        const QByteArray otherSide = readPipe(other[0], 1, 2000);
        close(other[0]);
        if (!stdoutStalled) {
            QCOMPARE(otherSide, QByteArray(5000, 'r') + '\n');
            return;
        }
        const QList<QByteArray> lines = otherSide.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        if (json) {
            for (const QByteArray &line : lines) {
                QJsonParseError error;
                const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
                QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
                QVERIFY2(line.startsWith("{\"type\":"), line.constData());
            }
            const QJsonObject report = QJsonDocument::fromJson(lines[1]).object();
            QCOMPARE(report.value("type").toString(), QStringLiteral("error"));
            QCOMPARE(report.value("unwrittenBytes").toInteger(), 5001);
            QCOMPARE(report.value("clients").toInteger(), 3);
            return;
        }
        QCOMPARE(lines[0], QByteArray("prog: a notice"));
        QCOMPARE(lines[1], QByteArray("prog: standard output: 5001 bytes not written (from 3 clients): its reader "
                                      "took no more within 1.8 s"));
    }

    // An end with outputs that take everything comes as soon as they have, with the status asked.
    void endWithOutputsThatTakeEverything()
    {
        VirtualClock clock;
        int out[2], err[2];
        QVERIFY(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0);
        std::optional<int> status;
        {
            HeadlessShell shell(QStringLiteral("prog"), OutputFormat::Text, out[1], err[1]);
            connect(&shell, &HeadlessShell::finished, this, [&](int code) { status = code; });
            shell.out().write("data\n");
            shell.error(QStringLiteral("went wrong"));
            shell.end(Failure);
            shell.end(Done); // a later, better status changes nothing
            QTRY_VERIFY(status);
            QCOMPARE(*status, int(Failure));
            QCOMPARE(clock.elapsedMs(), 0);
        }
        QCOMPARE(readPipe(out[0], 5, 2000), QByteArray("data\n"));
        QCOMPARE(readPipe(err[0], 17, 2000), QByteArray("prog: went wrong\n"));
        for (const int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
    }

    // Arguments are bytes: each one reads as UTF-8 where it is, and comes back exactly, bytes
    // that are not UTF-8 included.
    void argumentsComeBackAsGiven_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text"); // as read; null: not checked
        QTest::newRow("ASCII") << QByteArray("--text=hello") << QStringLiteral("--text=hello");
        QTest::newRow("UTF-8") << QByteArray("b\xc3\xbc cher") << QString::fromUtf8("b\xc3\xbc cher");
        QTest::newRow("four-byte UTF-8") << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80");
        QTest::newRow("Latin-1 bytes") << QByteArray("A\xff\xe9" "B") << QString();
        QTest::newRow("a cut sequence") << QByteArray("\xe2\x82") << QString();
        QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << QString();
        QTest::newRow("an encoded surrogate") << QByteArray("\xed\xb2\x80") << QString();
        QByteArray every;
        for (int b = 1; b < 256; ++b)
            every += char(b);
        QTest::newRow("every byte but NUL") << every << QString();
    }
    void argumentsComeBackAsGiven()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const QString read = CommandLine::fromArgument(bytes);
        if (!text.isNull())
            QCOMPARE(read, text);
        QCOMPARE(CommandLine::toArgument(read), bytes);
    }
};

QTEST_GUILESS_MAIN(HeadlessKitTest)
#include "tst_headlesskit.moc"
