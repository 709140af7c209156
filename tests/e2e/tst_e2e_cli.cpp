// SPDX-License-Identifier: MIT
// os350-host run as its users run it: the main command against the
// simulated PLC, bad input, bad links and a clean stop on Ctrl-C.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QString host = QStringLiteral(OS350_HOST_PATH);
const QString examples = QStringLiteral(OS350_EXAMPLE_VARIABLES);

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run runHost(const QStringList &arguments) {
    QProcess p;
    p.start(host, arguments);
    Run r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QList<QJsonObject> events(const QString &out, const QString &kind) {
    QList<QJsonObject> list;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value(QStringLiteral("event")).toString() == kind)
            list.append(o);
    }
    return list;
}

QJsonArray valuesOf(const QJsonObject &cycle, const QString &name) {
    for (const QJsonValue &v : cycle.value(QStringLiteral("variables")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject().value(QStringLiteral("values")).toArray();
    return {};
}

} // namespace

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
        QVERIFY(cycles.size() >= 3);
        // Station 1, Modbus address 8009: the initial pattern, then the write.
        QCOMPARE(valuesOf(cycles.first(), QStringLiteral("setpoints")).at(0).toInt(), 4096 + 8009);
        QCOMPARE(valuesOf(cycles.last(), QStringLiteral("setpoints")).at(0).toInt(), 1234);
        QCOMPARE(valuesOf(cycles.last(), QStringLiteral("setpoints")).at(1).toInt(), 65535);
        const QList<QJsonObject> writes = events(r.out, QStringLiteral("write"));
        QCOMPARE(writes.last().value(QStringLiteral("state")).toString(),
                 QStringLiteral("confirmed"));
        const QList<QJsonObject> onces = events(r.out, QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("success"));
        QCOMPARE(onces.first().value(QStringLiteral("values")).toArray().at(0).toInt(), 4096);
        QCOMPARE(events(r.out, QStringLiteral("summary")).size(), 1);

        // The same in tables for people, with the hex trace.
        const Run t = runHost(
            {examples, QStringLiteral("--cycles"), QStringLiteral("1"), QStringLiteral("--trace")});
        QVERIFY2(t.exitCode == 0, qPrintable(t.err));
        QVERIFY(t.out.contains(QStringLiteral("cycle 1")));
        QVERIFY(t.out.contains(QStringLiteral("tx       01 02 00 00 00 08")));
        QVERIFY(t.out.contains(QStringLiteral("summary: 1 cycle(s)")));
    }

    // A bad variable file is reported with file, line and reason before any
    // link is opened (the serial device given does not exist).
    void badVariableFile_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("reason");
        QTest::newRow("area") << "a,0,1,8\n\nb,10,1,1\n" << 3 << "area type '10'";
        QTest::newRow("address 0") << "a,5,0,1\n" << 1 << "address '0'";
        QTest::newRow("address text") << "# c\na,5,x1,1\n" << 2 << "address 'x1'";
        QTest::newRow("count") << "a,5,1,0\n" << 1 << "count '0'";
        QTest::newRow("past 65536") << "a,7,65530,10\n" << 1 << "runs past";
        QTest::newRow("fields") << "a,5,1\n" << 1 << "expected 4 or 5 fields";
        QTest::newRow("name twice") << "a,5,1,1\na,6,1,1\n" << 2 << "used twice";
        QTest::newRow("station") << "a,5,1,1,300\n" << 1 << "station '300'";
        QTest::newRow("other station") << "a,5,1,1,2\n" << 1 << "--multi-station";
        QTest::newRow("past the cache") << "a,5,30,5\n" << 1 << "past its end";
    }
    void badVariableFile() {
        QFETCH(QString, text);
        QFETCH(int, line);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vars.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        f.close();
        const Run r = runHost(
            {path, QStringLiteral("--serial"), dir.filePath(QStringLiteral("no-such-tty"))});
        QVERIFY(r.exitCode != 0);
        QVERIFY2(r.err.startsWith(QStringLiteral("os350-host: %1:%2: ").arg(path).arg(line)),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY(r.out.isEmpty());
    }

    // Wrong options and links that cannot be opened: one clear line and a
    // non-zero exit.
    void badCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString closedPort = QString::number(server.serverPort());
        server.close(); // nothing listens there now
        QTest::newRow("unknown option")
            << QStringList{examples, QStringLiteral("--bogus")} << "Unknown option 'bogus'";
        QTest::newRow("missing device")
            << QStringList{examples, QStringLiteral("--serial"), QStringLiteral("/dev/os350-none")}
            << "cannot open serial port /dev/os350-none";
        QTest::newRow("refused connection")
            << QStringList{examples, QStringLiteral("--tcp"),
                           QStringLiteral("127.0.0.1:") + closedPort}
            << "cannot connect to 127.0.0.1:" + closedPort;
        QTest::newRow("bad number")
            << QStringList{examples, QStringLiteral("--block-size"), QStringLiteral("0")}
            << "--block-size 0";
        QTest::newRow("no variable file") << QStringList{} << "expected one variable file";
        QTest::newRow("unknown write target")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("nothing=1")}
            << "no variable named 'nothing'";
        QTest::newRow("read-only area")
            << QStringList{examples, QStringLiteral("--write"), QStringLiteral("inputs=1")}
            << "area 0 cannot be written";
    }
    void badCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run r = runHost(arguments);
        QVERIFY(r.exitCode > 0);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    }

    // Without --cycles the host runs until Ctrl-C, then stops cleanly and
    // prints the summary.
    void ctrlCStopsCleanly() {
        QProcess p;
        p.start(host, {examples, QStringLiteral("--json")});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        QDeadlineTimer deadline(30000);
        while (!out.contains("\"event\":\"cycle\"") && !deadline.hasExpired() &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.contains("\"event\":\"cycle\""), p.readAllStandardError().constData());
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(30000));
        out += p.readAllStandardOutput();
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
        const char *const options[] = {
            "--library",    "--serial",      "--baud",      "--parity",        "--data-bits",
            "--stop-bits",  "--tcp",         "--simulate",  "--sim-stations",  "--sim-silent",
            "--sim-drop",   "--sim-corrupt", "--sim-delay", "--sim-draws",      "--sim-memory",
            "--block-size", "--retries",     "--station",   "--multi-station", "--encapsulated",
            "--write-mode", "--link-id",     "--timeout",   "--turnaround",    "--echo",
            "--cycles",     "--write",       "--once",      "--json",          "--trace"};
        for (const char *o : options)
            QVERIFY2(r.out.contains(QLatin1String(o)), o);
    }
};

QTEST_GUILESS_MAIN(HostProgramTest)
#include "tst_e2e_cli.moc"
