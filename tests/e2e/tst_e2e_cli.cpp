// SPDX-License-Identifier: MIT
// os350-host run as its users run it: the main command against the
// simulated PLC, bad input, bad links and a clean stop on Ctrl-C.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "support/test_process.h"

#include <csignal>

namespace {

// Both paths come from build macros, which must expand to string literals because QStringLiteral
// accepts nothing else. The tests run the built program itself and link none of its code.
const QString host = QStringLiteral(OS350_HOST_PATH);
const QString examples = QStringLiteral(OS350_EXAMPLE_VARIABLES);

// The result of one finished run. The initial exitCode of -1 also stands for a run that crashed or
// hit the time limit, so a test that must tell a reported error from a crash has to ask for a
// status above 0.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts the host and blocks until it ends, for at most 60 seconds. It suits only runs that stop
// by themselves; the Ctrl-C tests drive a TestProcess directly because they must act while the
// host is still running.
Run runHost(const QStringList &arguments) {
    TestProcess p;
    p.start(host, arguments);
    Run r;
    if (!p.waitForFinished(60000)) {
        // After the kill a second wait lets the process really end before p is destroyed. Whatever
        // the host printed is dropped, and err carries the reason instead, so that the caller's
        // failure message shows it.
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // here.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Picks the events of one kind out of --json output, in the order they were printed. A run without
// a match gives an empty list, so first() or last() on the result needs at least one such event.
QList<QJsonObject> events(const QString &out, const QString &kind) {
    QList<QJsonObject> list;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A line that does not parse gives a null document and from it an empty object, whose kind
        // matches nothing. Such a line is passed over without a word, which is why
        // jsonLinesEscapeNames parses the lines itself.
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value(QStringLiteral("event")).toString() == kind)
            list.append(o);
    }
    return list;
}

// Looks a variable up by name in one cycle event and returns the values of the first match. For an
// unknown name the array is empty, and at(0).toInt() on it gives 0 instead of crashing, so a
// comparison with a non-zero expected value fails cleanly.
QJsonArray valuesOf(const QJsonObject &cycle, const QString &name) {
    for (const QJsonValue &v : cycle.value(QStringLiteral("variables")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject().value(QStringLiteral("values")).toArray();
    return {};
}

} // namespace

// Every test starts its own host process and shares nothing with the others, so they can run alone
// or in any order. Slots ending in _data supply the rows for the slot of the same name without
// that ending, which Qt Test calls once per row.
class HostProgramTest : public QObject {
    Q_OBJECT

  private slots:
    // The README's main command: the example variables for a few cycles,
    // one write and its read-back, and a one-off read with its callback.
    void mainCommandWritesAndReadsBack() {
        const Run r =
            runHost({examples, QStringLiteral("--cycles"), QStringLiteral("3"),
                     QStringLiteral("--write"), QStringLiteral("setpoints=1234,-1"),
                     QStringLiteral("--once"), QStringLiteral("data"), QStringLiteral("--json")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QList<QJsonObject> cycles = events(r.out, QStringLiteral("cycle"));
        // More cycles than the three asked for are accepted, fewer are not. The checks below
        // therefore use the first and the last cycle and no fixed index.
        QVERIFY(cycles.size() >= 3);
        // Station 1, Modbus address 8009: the initial pattern, then the write.
        QCOMPARE(valuesOf(cycles.first(), QStringLiteral("setpoints")).at(0).toInt(), 4096 + 8009);
        // The first cycle still shows the pattern, 4096 + 8009 = 12105, and the last one shows the
        // written value, so the change is seen through polling and not just reported by the write.
        QCOMPARE(valuesOf(cycles.last(), QStringLiteral("setpoints")).at(0).toInt(), 1234);
        // The -1 from the command line is stored as the 16-bit word 0xFFFF and comes back
        // unsigned, as 65535.
        QCOMPARE(valuesOf(cycles.last(), QStringLiteral("setpoints")).at(1).toInt(), 65535);
        const QList<QJsonObject> writes = events(r.out, QStringLiteral("write"));
        // A write is reported first as queued and later with its outcome. With a single write
        // planned, the last write event is that outcome.
        QCOMPARE(writes.last().value(QStringLiteral("state")).toString(),
                 QStringLiteral("confirmed"));
        const QList<QJsonObject> onces = events(r.out, QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("success"));
        // By the same pattern, 4096 + address, the value 4096 belongs to Modbus address 0, where
        // this variable begins.
        QCOMPARE(onces.first().value(QStringLiteral("values")).toArray().at(0).toInt(), 4096);
        QCOMPARE(events(r.out, QStringLiteral("summary")).size(), 1);

        // The same in tables for people, with the hex trace.
        const Run t = runHost(
            {examples, QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("--trace")});
        QVERIFY2(t.exitCode == 0, qPrintable(t.err));
        QVERIFY(t.out.contains(QStringLiteral("cycle 1")));
        // The start of a Modbus RTU request: station 1, function 2 (read discrete inputs), start
        // address 0, 8 inputs. The checksum bytes that follow are left out of the comparison.
        QVERIFY(t.out.contains(QStringLiteral("tx       01 02 00 00 00 08")));
        QVERIFY(t.out.contains(QStringLiteral("summary: 1 cycle(s)")));
    }

    // Typed variables against the simulated PLC (holding register at Modbus
    // address a of station 1: 4096 + a): the table's value column with the
    // unit, a typed and a raw write, the once line's value.
    void typedVariablesInTablesAndLines() {
        // The folder and the file in it are deleted when dir goes out of scope, so it has to live
        // until the last host run that reads the file has ended.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("typed.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Rows may stop early and fields may be empty: t leaves its order empty, u ends after the
        // type, and w has no type at all, which is why its table row further down has no "= value"
        // part.
        f.write("name,area,address,count,type,order,scale,decimals,unit\n"
                "t,7,1,1,int16,,0.5,1,K\n"
                "u,7,3,1,uint32\n"
                "w,7,20,1\n");
        // Closing writes out the buffered text. Without it the host, being another process, could
        // find the file empty or cut short.
        f.close();
        // Two cycles are the least that can show both states, the first with the initial pattern
        // and the second with the written values. The --write value goes through the scale of t,
        // while --write-raw gives the two words of u as they are.
        const QStringList args = {path,
                                  QStringLiteral("--cycles"),
                                  QStringLiteral("2"),
                                  QStringLiteral("--write"),
                                  QStringLiteral("t=10.5"),
                                  QStringLiteral("--write-raw"),
                                  QStringLiteral("u=0,7"),
                                  QStringLiteral("--once"),
                                  QStringLiteral("t")};
        const Run table = runHost(args);
        QVERIFY2(table.exitCode == 0, qPrintable(table.err));
        const QStringList lines = table.out.split(QLatin1Char('\n'));
        // Finds the table line number `which`, counted from 0, among those with the given start.
        // The counter moves only on a matching line, because && skips seen++ otherwise, so 0 is
        // the first cycle's row and 1 the second's. simplified() squeezes the column padding,
        // which keeps the expected texts independent of column widths. No match gives an empty
        // string, and the comparison then fails.
        const auto row = [&](const QString &start, int which) {
            int seen = 0;
            for (const QString &line : lines)
                if (line.startsWith(start) && seen++ == which)
                    return line.simplified();
            return QString();
        };
        QCOMPARE(row(QStringLiteral("  name"), 0),
                 QStringLiteral("name area address station values = value"));
        // 4096 * 0.5; registers 0x1002 0x1003 as one uint32.
        QCOMPARE(row(QStringLiteral("  t "), 0), QStringLiteral("t 7 1 1 4096 = 2048.0 K"));
        // The first register is the high word: 4098 * 65536 + 4099 = 268570627. With the words
        // swapped the number would differ, so this row also pins the default word order.
        QCOMPARE(row(QStringLiteral("  u "), 0), QStringLiteral("u 7 3 1 4098 4099 = 268570627"));
        // Addresses in the file count from 1, so address 20 is Modbus address 19 and holds 4096 +
        // 19 = 4115.
        QCOMPARE(row(QStringLiteral("  w "), 0), QStringLiteral("w 7 20 1 4115"));
        // After the writes: 10.5 is raw 21; the raw words 0 and 7 are 7.
        QCOMPARE(row(QStringLiteral("  t "), 1), QStringLiteral("t 7 1 1 21 = 10.5 K"));
        // The raw words keep the register order: 0 goes to the first register as the high word and
        // 7 to the second, so the typed value is 0 * 65536 + 7.
        QCOMPARE(row(QStringLiteral("  u "), 1), QStringLiteral("u 7 3 1 0 7 = 7"));
        QVERIFY2(
            table.out.contains(QStringLiteral("once t: callback outcome 1 (success): 21 = 10.5 K")),
            qPrintable(table.out));

        // The same arguments again, so that tables and JSON lines are held to the same results.
        // The JSON value is a plain number, without the unit or the fixed decimals of the table.
        const Run json = runHost(args + QStringList{QStringLiteral("--json")});
        QVERIFY2(json.exitCode == 0, qPrintable(json.err));
        const QList<QJsonObject> onces = events(json.out, QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("value")).toDouble(), 10.5);
        const QJsonObject last = events(json.out, QStringLiteral("cycle")).last();
        for (const QJsonValue &v : last.value(QStringLiteral("variables")).toArray()) {
            const QJsonObject o = v.toObject();
            const QString name = o.value(QStringLiteral("name")).toString();
            const QJsonValue value = o.value(QStringLiteral("value"));
            // Here w has a value as well, equal to its single raw word, although the table prints
            // none for a variable without a type.
            QCOMPARE(value.toDouble(), name == QLatin1String("t")   ? 10.5
                                       : name == QLatin1String("u") ? 7.0
                                                                    : 4115.0);
        }
    }

    // A bad variable file is reported with file, line and reason before any
    // link is opened (the serial device given does not exist).
    void badVariableFile_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("arguments");
        // The expected line counts from 1 and includes blank lines and comment lines, since it has
        // to lead the user to the right place in an editor.
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("reason");
        const QStringList none;
        // With several stations the limits are those of the Modbus request. Address 57530 of area
        // 6 is position 57529, plus the offset 8000 gives 65529, and 20 registers end at 65548.
        // For bits, address 65530 is position 65529, rounded down to the byte boundary 65528; the
        // 7 bits end at 65535, and the extra byte moves the end to 65543.
        const QStringList multi{QStringLiteral("--multi-station")};
        QTest::newRow("area") << QByteArray("a,0,1,8\n\nb,10,1,1\n") << none << 3
                              << "area type '10'";
        QTest::newRow("address 0") << QByteArray("a,5,0,1\n") << none << 1 << "address '0'";
        QTest::newRow("address text")
            << QByteArray("# c\na,5,x1,1\n") << none << 2 << "address 'x1'";
        QTest::newRow("count") << QByteArray("a,5,1,0\n") << none << 1 << "count '0'";
        // The last address would be 65530 + 10 - 1 = 65539. The start alone is valid, so this row
        // fails only if the count is taken into the check.
        QTest::newRow("past 65536") << QByteArray("a,7,65530,10\n") << none << 1 << "runs past";
        QTest::newRow("fields") << QByteArray("a,5,1\n") << none << 1 << "expected 4 or 5 fields";
        QTest::newRow("name twice")
            << QByteArray("a,5,1,1\na,6,1,1\n") << none << 2 << "used twice";
        QTest::newRow("station") << QByteArray("a,5,1,1,300\n") << none << 1 << "station '300'";
        // Station 2 is refused with a reason that names the option this row does not pass, so the
        // user learns how to allow it.
        QTest::newRow("other station")
            << QByteArray("a,5,1,1,2\n") << none << 1 << "--multi-station";
        // Addresses 30 to 34 are far below 65536; here the end of the driver's cache is the limit,
        // and the run without --multi-station is held to it.
        QTest::newRow("past the cache") << QByteArray("a,5,30,5\n") << none << 1 << "past its end";
        // The count no longer overflows a signed sum past the range check.
        QTest::newRow("a, 5, 65536, 2147483647")
            << QByteArray("a, 5, 65536, 2147483647\n") << multi << 1
            << "count '2147483647' is not a number from 1 to 65536";
        // With several stations the request must have Modbus addresses after
        // the area offset, else the PLC refuses it on every cycle.
        QTest::newRow("a, 6, 57530, 20, 1")
            << QByteArray("a, 6, 57530, 20, 1\n") << multi << 1
            << "Modbus registers 65529 to 65548 (area offset 8000), past the last Modbus "
               "address 65535";
        // Bits are polled in whole bytes and one byte more.
        QTest::newRow("a, 1, 65530, 7, 1") << QByteArray("a, 1, 65530, 7, 1\n") << multi << 1
                                           << "Modbus coils 65528 to 65543 (bits are read in "
                                              "whole bytes from a byte boundary, and one byte "
                                              "more)";
        QTest::newRow("station 0, read-only area")
            << QByteArray("w,7,1,1,0\nr,5,1,1,0\n") << multi << 2
            << "station 0 is a broadcast, which is written and never polled";
        // Lines end in CR alone: the third line is the bad one.
        QTest::newRow("CR line ends")
            << QByteArray("a,5,1,1\rb,5,2,1\rc,5,3,x\r") << none << 3 << "count 'x'";
        QTest::newRow("binary garbage") << QByteArray("a,5,1,1\n\x7f\x45\x4c\x46\x02\x01\x01\x00\n")
                                        << none << 2 << "not a line of text: byte 0x7f at byte 1";
        // The typed columns: a bad type, and an interval below --interval.
        QTest::newRow("unknown type") << QByteArray("name,area,address,count,type\na,7,1,1,flaot\n")
                                      << none << 2 << ":2:5: unknown type 'flaot'";
        QTest::newRow("interval below --interval")
            << QByteArray("name,area,address,count,interval\na,5,1,1,500\n")
            << QStringList{QStringLiteral("--interval"), QStringLiteral("1000")} << 2
            << ":2:5: interval 500 ms is below the base cycle of 1000 ms";
    }
    void badVariableFile() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, arguments);
        QFETCH(int, line);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vars.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        // The serial path lies in the fresh temporary folder, so it cannot exist. If the host took
        // the file as good, it would go on to the link and report that instead, and the check for
        // the file name and line below would fail.
        const Run r = runHost(QStringList{path, QStringLiteral("--serial"),
                                          dir.filePath(QStringLiteral("no-such-tty"))} +
                              arguments);
        QVERIFY(r.exitCode != 0);
        QVERIFY2(r.err.startsWith(QStringLiteral("os350-host: %1:%2:").arg(path).arg(line)),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
        // One line break means one message and no follow-up errors, and the empty standard output
        // shows that no cycle was started.
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY(r.out.isEmpty());
    }

    // LF, CR LF and CR alone all end a line: the same variables are polled.
    void lineEndings_data() {
        QTest::addColumn<QByteArray>("ending");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CR LF") << QByteArray("\r\n");
        QTest::newRow("CR") << QByteArray("\r");
    }
    void lineEndings() {
        QFETCH(QByteArray, ending);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vars.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The empty entry makes a blank line, so each ending is also tried twice in a row. join()
        // puts the ending only between entries, hence the extra one after the last.
        const QByteArrayList lines = {"name, area, address, count", "# words", "data, 7, 1, 2", "",
                                      "coils, 1, 9, 4"};
        f.write(lines.join(ending) + ending);
        f.close();
        const Run r = runHost(
            {path, QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("--json")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QList<QJsonObject> cycles = events(r.out, QStringLiteral("cycle"));
        QCOMPARE(cycles.size(), 1);
        const QJsonArray vars = cycles.first().value(QStringLiteral("variables")).toArray();
        // The header, the comment and the blank line give no variables. If CR LF were taken as two
        // line ends, or a CR stayed in the last field, the count of variables or of their values
        // would not hold.
        QCOMPARE(vars.size(), 2);
        QCOMPARE(valuesOf(cycles.first(), QStringLiteral("data")).size(), 2);
        QCOMPARE(valuesOf(cycles.first(), QStringLiteral("coils")).size(), 4);
    }

    // Wrong options and links that cannot be opened: one clear line and a
    // non-zero exit.
    void badCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTcpServer server;
        // With no port given the system picks a free one. Its number is kept and the server
        // closed, so a connection to it is refused at once and the test need not wait for a
        // timeout.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString closedPort = QString::number(server.serverPort());
        server.close(); // nothing listens there now
        QTest::newRow("unknown option")
            << QStringList{examples, QStringLiteral("--bogus")} << "Unknown option 'bogus'";
        // A fixed number of cycles is needed in the rows about links: without --cycles the host
        // keeps trying a link that cannot be opened and would not end by itself.
        QTest::newRow("missing device")
            << QStringList{examples, QStringLiteral("--serial"), QStringLiteral("/dev/os350-none"),
                           QStringLiteral("--cycles"), QStringLiteral("1")}
            << "cannot open serial port /dev/os350-none";
        QTest::newRow("refused connection")
            << QStringList{examples, QStringLiteral("--tcp"),
                           QStringLiteral("127.0.0.1:") + closedPort, QStringLiteral("--cycles"),
                           QStringLiteral("1")}
            << "cannot connect to 127.0.0.1:" + closedPort;
        QTest::newRow("bad number")
            << QStringList{examples, QStringLiteral("--block-size"), QStringLiteral("0")}
            << "--block-size 0";
        QTest::newRow("no variable file") << QStringList{} << "expected one variable file";
        QTest::newRow("unknown write target")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("nothing=1")}
            << "no variable named 'nothing'";
        // The sign stands after the 0x prefix. A number parser given just the rest, "-5", could
        // accept it, so this row makes sure that the text as a whole is refused.
        QTest::newRow("hex value with a sign")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("setpoints=0x-5")}
            << "--write setpoints=0x-5: '0x-5' is not a 16-bit number";
        QTest::newRow("more values than words")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("setpoints=1,2,3")}
            << "3 values for a variable of 2 word(s)";
        // Devices are read only up to the size limit.
        QTest::newRow("/dev/zero as the variable file")
            << QStringList{QStringLiteral("/dev/zero")}
            << "/dev/zero: the variable file is larger than the limit of 64 MiB";
        // Neither device ever reaches an end, and neither has a length to ask for beforehand, so
        // the limit has to be applied to the bytes as they are read. Random bytes, unlike zeros,
        // also bring in line ends and text characters.
        QTest::newRow("/dev/urandom as the variable file")
            << QStringList{QStringLiteral("/dev/urandom")}
            << "/dev/urandom: the variable file is larger than the limit of 64 MiB";
        QTest::newRow("read-only area")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("inputs=1")}
            << "area 0 cannot be written";
    }
    void badCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run r = runHost(arguments);
        // Above 0, not merely different from 0: runHost gives -1 for a crash or a timeout, and
        // those must not pass as a refusal.
        QVERIFY(r.exitCode > 0);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    }

    // Without --cycles the host runs until Ctrl-C, then stops cleanly and
    // prints the summary.
    void ctrlCStopsCleanly() {
        TestProcess p;
        p.start(host, {examples, QStringLiteral("--json")});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        QDeadlineTimer deadline(30000);
        // Output arrives in pieces that may end in the middle of a line, so it is collected and
        // the whole of it searched each time. The loop also ends when the time is up or the host
        // has stopped; the check after it tells these cases apart.
        while (!out.contains("\"event\":\"cycle\"") && !deadline.hasExpired() &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.contains("\"event\":\"cycle\""), p.readAllStandardError().constData());
        ::kill(pid_t(p.processId()), SIGINT);
        // The signal is sent only after a cycle was seen, so the host is stopped in the middle of
        // normal polling and not while it is starting.
        QVERIFY(p.waitForFinished(30000));
        // The summary is printed after the signal, so the rest of the output has to be read once
        // the process has ended.
        out += p.readAllStandardOutput();
        // A process ended by the signal itself would count as a crash exit. A normal exit with
        // status 0 shows that the host caught SIGINT and left in its own way.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QList<QJsonObject> summary =
            events(QString::fromUtf8(out), QStringLiteral("summary"));
        QCOMPARE(summary.size(), 1);
        QVERIFY(summary.first().value(QStringLiteral("cycles")).toInt() >= 1);
    }

    // --help names every option the host takes.
    void helpNamesEveryOption() {
        const Run r = runHost({QStringLiteral("--help")});
        QCOMPARE(r.exitCode, 0);
        // The list is kept by hand. An option added to the host has to be added here too, or
        // nothing checks that the help names it.
        const char *const options[] = {
            "--library",    "--serial",       "--baud",      "--parity",        "--data-bits",
            "--stop-bits",  "--tcp",          "--simulate",  "--sim-stations",  "--sim-silent",
            "--sim-drop",   "--sim-corrupt",  "--sim-delay", "--sim-draws",     "--sim-memory",
            "--block-size", "--retries",      "--station",   "--multi-station", "--encapsulated",
            "--write-mode", "--link-id",      "--timeout",   "--turnaround",    "--echo",
            "--cycles",     "--write",        "--once",      "--json",          "--trace",
            "--guard",      "--char-timeout", "--interval",  "--version"};
        for (const char *o : options)
            QVERIFY2(r.out.contains(QLatin1String(o)), o);
        QVERIFY(r.out.contains(QLatin1String("Exit status:")));
        const Run v = runHost({QStringLiteral("--version")});
        QCOMPARE(v.exitCode, 0);
        QVERIFY2(v.out.startsWith(QLatin1String("os350-host ")), qPrintable(v.out));
    }

    // The exit status says whether the run did what was asked: 0 done, 1
    // when every exchange failed, 3 when a planned write or one-off read did
    // not succeed (and only then), with the outcome printed once.
    void exitStatus_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        const QString cycles = QStringLiteral("--cycles");
        QTest::newRow("all good") << QStringList{examples,
                                                 cycles,
                                                 QStringLiteral("2"),
                                                 QStringLiteral("--write"),
                                                 QStringLiteral("setpoints=1,2"),
                                                 QStringLiteral("--once"),
                                                 QStringLiteral("data")}
                                  << 0;
        // Memory of 5000 registers: setpoints (8009) and parameters (5019)
        // lie beyond it; the other variables still read.
        const QStringList small = {examples,
                                   cycles,
                                   QStringLiteral("2"),
                                   QStringLiteral("--sim-memory"),
                                   QStringLiteral("5000"),
                                   QStringLiteral("--retries"),
                                   QStringLiteral("0")};
        // These two rows and the next share their arguments, so only the planned item makes the
        // difference. Polls of the variables beyond the memory fail in all three, yet the status
        // is 3 only when a write or one-off read was asked for and refused.
        QTest::newRow("write refused by the PLC")
            << small + QStringList{QStringLiteral("--write"), QStringLiteral("setpoints=1")} << 3;
        QTest::newRow("once refused by the PLC")
            << small + QStringList{QStringLiteral("--once"), QStringLiteral("parameters")} << 3;
        QTest::newRow("give-ups but no planned item") << small << 0;
        // The simulated station does not answer. The short timeout and zero retries only keep the
        // run brief; what leads to status 1 is that no exchange succeeds.
        QTest::newRow("every exchange failed") << QStringList{examples,
                                                              cycles,
                                                              QStringLiteral("1"),
                                                              QStringLiteral("--sim-silent"),
                                                              QStringLiteral("1"),
                                                              QStringLiteral("--timeout"),
                                                              QStringLiteral("20"),
                                                              QStringLiteral("--retries"),
                                                              QStringLiteral("0")}
                                               << 1;
    }
    void exitStatus() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        const Run r = runHost(arguments + QStringList{QStringLiteral("--json")});
        // On a mismatch the end of the output is shown along with the errors, since the last
        // events and the summary stand there.
        QVERIFY2(r.exitCode == status, qPrintable(r.err + r.out.right(600)));
        const QList<QJsonObject> summary = events(r.out, QStringLiteral("summary"));
        QCOMPARE(summary.size(), 1);
        // The summary repeats the exit status, and the two must agree for users who read only the
        // JSON lines.
        QCOMPARE(summary.first().value(QStringLiteral("exit")).toInt(), status);
        // Each write has one final outcome, after it was queued.
        QMap<int, QStringList> writes;
        // Events are gathered by id in the order printed, so each list must be exactly "queued"
        // and then one outcome. A third entry would mean that an outcome was reported twice. Rows
        // without a write leave the map empty.
        for (const QJsonObject &w : events(r.out, QStringLiteral("write")))
            writes[w.value(QStringLiteral("id")).toInt()].append(
                w.value(QStringLiteral("state")).toString());
        for (const QStringList &states : writes) {
            QCOMPARE(states.size(), 2);
            QCOMPARE(states.first(), QStringLiteral("queued"));
        }
        // A one-off read has no queued event, so one event per id is the whole story. A missing id
        // starts at 0 in the map, which makes the increment a plain count.
        QMap<int, int> onces;
        for (const QJsonObject &o : events(r.out, QStringLiteral("once")))
            ++onces[o.value(QStringLiteral("id")).toInt()];
        for (int n : onces)
            QCOMPARE(n, 1);
    }

    // A variable name with a quote, a backslash or other scripts: every
    // line of --json output still parses and gives the name back.
    void jsonLinesEscapeNames() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vars.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The quote stands inside the name and not at its start, and the host has to take it as an
        // ordinary character. The last name has a letter of two bytes in UTF-8.
        f.write(QString::fromUtf8("se\"t,7,1,2\nback\\slash,1,1,8\nDrück,6,1,1\n").toUtf8());
        f.close();
        const Run r = runHost({path, QStringLiteral("--cycles"), QStringLiteral("1"),
                               QStringLiteral("--once"), QStringLiteral("se\"t"),
                               QStringLiteral("--write"), QString::fromUtf8("Drück=7"),
                               QStringLiteral("--json"), QStringLiteral("--trace")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        int lines = 0;
        for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // The parse error is looked at for each line, trace lines included, because events()
            // would quietly drop a line with a wrongly escaped name.
            QJsonParseError error{};
            QJsonDocument::fromJson(line.toUtf8(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
            ++lines;
        }
        // Without this the loop would also pass on output with no lines at all.
        QVERIFY(lines > 3);
        const QList<QJsonObject> onces = events(r.out, QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("name")).toString(), QStringLiteral("se\"t"));
        QCOMPARE(
            events(r.out, QStringLiteral("write")).last().value(QStringLiteral("name")).toString(),
            QString::fromUtf8("Drück"));
        const QJsonArray vars = events(r.out, QStringLiteral("cycle"))
                                    .first()
                                    .value(QStringLiteral("variables"))
                                    .toArray();
        // Index 1 works because the cycle lists its variables in the order of the file, where this
        // name is the second.
        QCOMPARE(vars.at(1).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("back\\slash"));
    }

    // A run until stopped keeps trying a link that cannot be opened, says
    // why each time, and on Ctrl-C stops at once with the summary and
    // status 1 (the link was down at the end).
    void endlessRunRetriesTheLink() {
        // No --cycles here: that is what makes the host retry, where the same missing device ends
        // a counted run with an error.
        TestProcess p;
        p.start(host, {examples, QStringLiteral("--serial"), QStringLiteral("/dev/os350-none"),
                       QStringLiteral("--json")});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        QDeadlineTimer deadline(30000);
        // Waiting for the retry event makes sure that the first attempt has already failed and the
        // host is in its retry phase when the signal arrives.
        while (!out.contains("\"state\":\"retry\"") && !deadline.hasExpired() &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.contains("\"state\":\"retry\""), p.readAllStandardError().constData());
        ::kill(pid_t(p.processId()), SIGINT);
        // A much shorter limit than for the normal stop, because a host that is waiting to try the
        // link again must not sit out a long pause first.
        QVERIFY(p.waitForFinished(5000));
        out += p.readAllStandardOutput();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        const QString text = QString::fromUtf8(out);
        const QList<QJsonObject> link = events(text, QStringLiteral("link"));
        // At least two link events: the loss with its reason, then the retry waited for above.
        // Further attempts may add more, so the number is not fixed.
        QVERIFY(link.size() >= 2);
        QCOMPARE(link.first().value(QStringLiteral("state")).toString(), QStringLiteral("lost"));
        QVERIFY2(link.first()
                     .value(QStringLiteral("reason"))
                     .toString()
                     .contains(QLatin1String("/dev/os350-none")),
                 qPrintable(link.first().value(QStringLiteral("reason")).toString()));
        const QList<QJsonObject> summary = events(text, QStringLiteral("summary"));
        QCOMPARE(summary.size(), 1);
        // The summary says that the link was down at the end, which is the reason for status 1
        // where ctrlCStopsCleanly gets 0.
        QVERIFY(summary.first()
                    .value(QStringLiteral("link"))
                    .toObject()
                    .value(QStringLiteral("down"))
                    .toBool());
    }
};

// Runs the tests with a core application and no display. The generated moc file has to be included
// after the class, because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(HostProgramTest)
#include "tst_e2e_cli.moc"
