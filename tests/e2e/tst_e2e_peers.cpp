// SPDX-License-Identifier: MIT
// The os350-host program against peers started here and stopped by PID: the
// project's own misbehaving station (tests/peers/bad_station.py) and
// independent Modbus RTU servers (libmodbus, pymodbus), on socat
// pseudo-terminal pairs and over TCP on 127.0.0.1. Each scenario is judged
// from the host's JSON lines and, where the peer keeps one, from the peer's
// log of the writes it carried out.
//
// Every peer station holds a pattern, station s at Modbus address a: coil on
// when a + s is a multiple of 3, discrete input on when (a + s) mod 4 is 1,
// holding register (s * 4096 + a) mod 65536. A value the host shows as fresh
// must be the pattern's (or, for a variable written in the run, the value
// written): a value that belongs to another variable or station is caught.
//
// Timing-bound: run once, in the plain build (label "peers").
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "support/test_process.h"

#include <memory>

namespace {

const QString python = QStringLiteral("/usr/bin/python3");

QString peersDir() {
    return QStringLiteral(OS350_PEERS_DIR);
}

// A child process, stopped by its PID (terminate, then kill) when it goes.
struct Child {
    std::unique_ptr<TestProcess> process = std::make_unique<TestProcess>();
    QByteArray output;

    bool start(const QString &program, const QStringList &arguments, const QByteArray &readyLine,
               QString *error) {
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start();
        if (!process->waitForStarted(5000)) {
            *error = program + QStringLiteral(": ") + process->errorString();
            return false;
        }
        if (readyLine.isEmpty())
            return true;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            process->waitForReadyRead(100);
            output += process->readAllStandardOutput();
            if (output.contains(readyLine))
                return true;
            if (process->state() != QProcess::Running) {
                *error = program + QStringLiteral(" ended: ") +
                         QString::fromLocal8Bit(process->readAllStandardError());
                return false;
            }
        }
        *error = program + QStringLiteral(" did not get ready");
        return false;
    }
    void stop() { process->stop(3000); }
    void reset() {
        stop();
        process = std::make_unique<TestProcess>();
        output.clear();
    }
    ~Child() { stop(); }
};

// A socat pseudo-terminal pair: the peer opens one end, the host the other.
struct PtyPair {
    Child socat;
    QString station, host;

    bool start(const QString &dir, QString *error) {
        station = dir + QStringLiteral("/station");
        host = dir + QStringLiteral("/host");
        const QStringList args = {
            QStringLiteral("pty,raw,echo=0,link=") + station,
            QStringLiteral("pty,raw,echo=0,link=") + host,
        };
        if (!socat.start(QStringLiteral("socat"), args, QByteArray(), error))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            if (QFileInfo::exists(station) && QFileInfo::exists(host))
                return true;
            QThread::msleep(20);
        }
        *error = QStringLiteral("socat made no pseudo-terminals");
        return false;
    }
};

struct HostRun {
    int exitCode = -1;
    qint64 ms = 0;
    QList<QJsonObject> events;
    QByteArray output; // the lines as written
    QString errors;

    QList<QJsonObject> of(const QString &kind) const {
        QList<QJsonObject> list;
        for (const QJsonObject &o : events)
            if (o.value(QStringLiteral("event")).toString() == kind)
                list.append(o);
        return list;
    }
    // The cycles the host ran: a cycle line that gave way to a newer one
    // because the output fell behind is counted in the summary instead.
    int cycleCount() const {
        return int(of(QStringLiteral("cycle")).size()) +
               summary().value(QStringLiteral("droppedCycles")).toInt();
    }
    QJsonObject summary() const {
        const QList<QJsonObject> s = of(QStringLiteral("summary"));
        return s.isEmpty() ? QJsonObject() : s.last();
    }
    // A station's counters from the summary.
    QJsonObject station(int id) const {
        for (const QJsonValue &v : summary().value(QStringLiteral("stations")).toArray())
            if (v.toObject().value(QStringLiteral("station")).toInt() == id)
                return v.toObject();
        return QJsonObject();
    }
    int total(const QString &counter) const {
        int n = 0;
        for (const QJsonValue &v : summary().value(QStringLiteral("stations")).toArray())
            n += v.toObject().value(counter).toInt();
        return n;
    }
    QString writeState(const QString &name) const {
        QString state;
        for (const QJsonObject &o : of(QStringLiteral("write")))
            if (o.value(QStringLiteral("name")).toString() == name)
                state = o.value(QStringLiteral("state")).toString();
        return state;
    }
};

// OS350_HOST_UNDER_TEST runs the table against another os350-host build.
HostRun runHost(const QStringList &arguments, int limitMs = 120000) {
    HostRun r;
    TestProcess p;
    p.setProgram(qEnvironmentVariable("OS350_HOST_UNDER_TEST", QStringLiteral(OS350_HOST_PATH)));
    p.setArguments(arguments);
    QElapsedTimer t;
    t.start();
    p.start();
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished(3000);
        r.errors = QStringLiteral("the host did not finish in %1 ms").arg(limitMs);
    }
    r.ms = t.elapsed();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.errors += QString::fromLocal8Bit(p.readAllStandardError());
    r.output = p.readAllStandardOutput();
    for (const QByteArray &line : r.output.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            r.events.append(o);
    }
    return r;
}

// ---- the stations' pattern

int modbusOffset(int area) {
    static const int offsets[10] = {0, 0, 2000, 2000, 7000, 0, 8000, 0, 2000, 5000};
    return area >= 0 && area < 10 ? offsets[area] : 0;
}

int patternValue(int station, int area, int address1, int i) {
    const int a = address1 - 1 + modbusOffset(area) + i;
    if (area == 0 || area == 3)
        return (a + station) % 4 == 1 ? 1 : 0;
    if (area <= 4)
        return (a + station) % 3 == 0 ? 1 : 0;
    return (station * 4096 + a) & 0xFFFF;
}

// Every fresh value of every cycle is the pattern's, or for a variable in
// `written` one of the values written to it; returns the first that is not.
QString wrongValue(const HostRun &run, const QMap<QString, QList<int>> &written = {}) {
    for (const QJsonObject &c : run.of(QStringLiteral("cycle"))) {
        for (const QJsonValue &jv : c.value(QStringLiteral("variables")).toArray()) {
            const QJsonObject v = jv.toObject();
            if (!v.value(QStringLiteral("fresh")).toBool())
                continue;
            const QString name = v.value(QStringLiteral("name")).toString();
            const int area = v.value(QStringLiteral("area")).toInt();
            const int address = v.value(QStringLiteral("address")).toString().toInt();
            const int station = v.value(QStringLiteral("station")).toInt();
            const QJsonArray values = v.value(QStringLiteral("values")).toArray();
            for (int i = 0; i < values.size(); ++i) {
                const int got = values.at(i).toInt();
                if (got == patternValue(station, area, address, i))
                    continue;
                if (written.contains(name) && i < written[name].size() && got == written[name][i])
                    continue;
                return QStringLiteral("cycle %1, %2[%3] = %4, station %5 holds %6")
                    .arg(c.value(QStringLiteral("cycle")).toInt())
                    .arg(name)
                    .arg(i)
                    .arg(got)
                    .arg(station)
                    .arg(patternValue(station, area, address, i));
            }
        }
    }
    return QString();
}

// Cycles in which every variable was fresh.
int freshCycles(const HostRun &run) {
    int n = 0;
    for (const QJsonObject &c : run.of(QStringLiteral("cycle"))) {
        bool all = true;
        for (const QJsonValue &jv : c.value(QStringLiteral("variables")).toArray())
            all = all && jv.toObject().value(QStringLiteral("fresh")).toBool();
        n += all ? 1 : 0;
    }
    return n;
}

int freshValues(const HostRun &run) {
    int n = 0;
    for (const QJsonObject &c : run.of(QStringLiteral("cycle")))
        for (const QJsonValue &jv : c.value(QStringLiteral("variables")).toArray())
            n += jv.toObject().value(QStringLiteral("fresh")).toBool() ? 1 : 0;
    return n;
}

QList<QJsonObject> readLog(const QString &path) {
    QList<QJsonObject> list;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            list.append(o);
    }
    return list;
}

bool writeFile(const QString &path, const QString &text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(text.toUtf8());
    return true;
}

QString tcpPort(const QString &portFile) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            return QString::fromLatin1(f.readAll()).trimmed();
        QThread::msleep(20);
    }
    return QString();
}

const QString twoBlocks = QStringLiteral("name, area, address, count\n"
                                         "low, 7, 1, 10\n"
                                         "high, 7, 101, 10\n");
const QString withWrite = QStringLiteral("name, area, address, count\n"
                                         "low, 7, 1, 10\n"
                                         "high, 7, 101, 10\n"
                                         "w, 7, 201, 1\n");
const QString threeStations = QStringLiteral("name, area, address, count, station\n"
                                             "r1, 7, 1, 10, 1\n"
                                             "r2, 7, 1, 10, 2\n"
                                             "r3, 7, 1, 10, 3\n"
                                             "w1, 7, 201, 1, 1\n"
                                             "w3, 7, 201, 1, 3\n");
// One variable of every area; the writable ones are written.
const QString everyArea = QStringLiteral("name, area, address, count\n"
                                         "di, 0, 1, 16\n"
                                         "co, 1, 9, 8\n"
                                         "m2, 2, 17, 8\n"
                                         "i3, 3, 1, 8\n"
                                         "m4, 4, 1, 8\n"
                                         "h5, 5, 1, 4\n"
                                         "h6, 6, 1, 4\n"
                                         "h7, 7, 11, 4\n"
                                         "h8, 8, 1, 4\n"
                                         "h9, 9, 1, 4\n");

} // namespace

class PeerScenarios : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    PtyPair line_;
    Child peer_;
    QString log_;
    QString portFile_;

    bool tools(QString *missing) {
        for (const QString &tool : {QStringLiteral("socat"), python})
            if (QStandardPaths::findExecutable(tool).isEmpty() && !QFileInfo::exists(tool)) {
                *missing = tool;
                return false;
            }
        return true;
    }

    // Starts the bad station on a pseudo-terminal pair, or on TCP when its
    // arguments hold --tcp; returns the host's link arguments.
    QStringList startBadStation(const QStringList &arguments) {
        log_ = dir_.filePath(QStringLiteral("writes.jsonl"));
        QStringList args = {peersDir() + QStringLiteral("/bad_station.py"), QStringLiteral("--log"),
                            log_};
        QString error;
        if (arguments.contains(QStringLiteral("--tcp"))) {
            portFile_ = dir_.filePath(QStringLiteral("port"));
            args << arguments << QStringLiteral("--port-file") << portFile_;
            if (!peer_.start(python, args, "ready", &error))
                qFatal("%s", qPrintable(error));
            return {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:") + tcpPort(portFile_)};
        }
        if (!line_.start(dir_.path(), &error))
            qFatal("%s", qPrintable(error));
        args << QStringLiteral("--device") << line_.station << arguments;
        if (!peer_.start(python, args, "ready", &error))
            qFatal("%s", qPrintable(error));
        return {QStringLiteral("--serial"), line_.host, QStringLiteral("--parity"),
                QStringLiteral("none")};
    }

    QString variables(const QString &text) {
        const QString path = dir_.filePath(QStringLiteral("variables.csv"));
        if (!writeFile(path, text))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

  private slots:
    void init() {
        QString missing;
        if (!tools(&missing)) {
            const QString what =
                missing + QStringLiteral(" is not installed (scripts/test.sh installs it)");
            // In CI a scenario that cannot run is a failure, not a pass.
            if (qgetenv("CI") == "true")
                QFAIL(qPrintable(what));
            QSKIP(qPrintable(what));
        }
        QVERIFY(dir_.isValid());
    }
    void cleanup() {
        peer_.reset();
        line_.socat.reset();
        log_.clear();
        QFile::remove(dir_.filePath(QStringLiteral("writes.jsonl")));
        QFile::remove(dir_.filePath(QStringLiteral("port")));
    }

    // A station that answers after the reply timeout: the late reply is
    // thrown away in the guard interval, never taken for the next request,
    // though both variables' replies have the same length and form.
    void lateReplies_data() {
        QTest::addColumn<QStringList>("station");
        QTest::addColumn<int>("cycles");
        QTest::addColumn<bool>("someFresh");
        QTest::newRow("every reply late")
            << QStringList{QStringLiteral("--delay"), QStringLiteral("600")} << 2 << false;
        QTest::newRow("every other reply late")
            << QStringList{QStringLiteral("--delay"), QStringLiteral("600"),
                           QStringLiteral("--delay-every"), QStringLiteral("2")}
            << 4 << true;
    }
    void lateReplies() {
        QFETCH(QStringList, station);
        QFETCH(int, cycles);
        QFETCH(bool, someFresh);
        const QStringList link = startBadStation(station);
        const HostRun run = runHost(QStringList{variables(twoBlocks), QStringLiteral("--json"),
                                                QStringLiteral("--timeout"), QStringLiteral("500"),
                                                QStringLiteral("--retries"), QStringLiteral("1"),
                                                QStringLiteral("--cycles"), QString::number(cycles)}
                                    << link);
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.cycleCount(), cycles);
        const QString wrong = wrongValue(run);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QVERIFY(run.total(QStringLiteral("lateBytes")) > 0);
        if (someFresh) {
            QCOMPARE(freshCycles(run), cycles);
            QCOMPARE(run.exitCode, 0);
        } else {
            QCOMPARE(freshValues(run), 0);
            QCOMPARE(run.total(QStringLiteral("good")), 0);
            QCOMPARE(run.exitCode, 1); // every exchange failed
        }
    }

    // Three bytes of garbage 0.2 ms after every reply: flushed right before
    // the next request, never at the front of its reply.
    void strayBytesAfterReplies() {
        const QStringList link =
            startBadStation({QStringLiteral("--garbage"), QStringLiteral("AA BB CC")});
        const HostRun run = runHost(QStringList{variables(twoBlocks), QStringLiteral("--json"),
                                                QStringLiteral("--timeout"), QStringLiteral("300"),
                                                QStringLiteral("--cycles"), QStringLiteral("10")}
                                    << link);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.total(QStringLiteral("good")), 20);
        // On a loaded machine the stray bytes may come late enough to land in
        // the next request's reply window; that reply is then discarded and
        // the request repeated, which costs a retry but never a value: every
        // request past the twenty is a counted retry, and no request gave up.
        // How many retries that takes depends on the machine's load, so no
        // bound is set on it.
        QCOMPARE(run.total(QStringLiteral("requests")), 20 + run.total(QStringLiteral("retries")));
        QCOMPARE(run.total(QStringLiteral("giveUps")), 0);
        QVERIFY(run.total(QStringLiteral("staleBytes")) > 0);
        QCOMPARE(freshCycles(run), 10);
        const QString wrong = wrongValue(run);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // Replies cut after 20 of 25 bytes end on the line's silence: three
    // tries cost far less than one reply timeout of 3 s.
    void truncatedReplies() {
        const QStringList link =
            startBadStation({QStringLiteral("--truncate"), QStringLiteral("20")});
        const HostRun run = runHost(
            QStringList{variables(QStringLiteral("name, area, address, count\nlow, 7, 1, 10\n")),
                        QStringLiteral("--json"), QStringLiteral("--timeout"),
                        QStringLiteral("3000"), QStringLiteral("--retries"), QStringLiteral("2"),
                        QStringLiteral("--cycles"), QStringLiteral("1")}
            << link);
        QCOMPARE(run.total(QStringLiteral("requests")), 3);
        QCOMPARE(run.total(QStringLiteral("wrongLength")), 3);
        QCOMPARE(freshValues(run), 0);
        QVERIFY2(run.ms < 3000, qPrintable(QStringLiteral("%1 ms").arg(run.ms)));
        QCOMPARE(run.exitCode, 1);
    }

    // The local echo of a half-duplex adapter, and its absence, under each
    // --echo mode: the write is confirmed once and carried out once.
    void localEcho_data() {
        QTest::addColumn<bool>("lineEchoes");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("notice");
        QTest::newRow("echo, auto") << true << QStringLiteral("auto") << false;
        QTest::newRow("echo, on") << true << QStringLiteral("on") << false;
        QTest::newRow("echo, off") << true << QStringLiteral("off") << true;
        QTest::newRow("no echo, auto") << false << QStringLiteral("auto") << false;
        QTest::newRow("no echo, on") << false << QStringLiteral("on") << true;
        QTest::newRow("no echo, off") << false << QStringLiteral("off") << false;
    }
    void localEcho() {
        QFETCH(bool, lineEchoes);
        QFETCH(QString, mode);
        QFETCH(bool, notice);
        const QStringList link =
            startBadStation(lineEchoes ? QStringList{QStringLiteral("--echo")} : QStringList());
        const HostRun run = runHost(QStringList{variables(withWrite), QStringLiteral("--json"),
                                                QStringLiteral("--timeout"), QStringLiteral("300"),
                                                QStringLiteral("--cycles"), QStringLiteral("3"),
                                                QStringLiteral("--echo"), mode,
                                                QStringLiteral("--write"), QStringLiteral("w=77")}
                                    << link);
        QCOMPARE(run.writeState(QStringLiteral("w")), QStringLiteral("confirmed"));
        const QList<QJsonObject> writes = readLog(log_);
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes.first().value(QStringLiteral("address")).toInt(), 200);
        QCOMPARE(writes.first().value(QStringLiteral("values")).toArray().first().toInt(), 77);
        const QString wrong = wrongValue(run, {{QStringLiteral("w"), {77}}});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QVERIFY(freshCycles(run) >= 2);
        QCOMPARE(!run.of(QStringLiteral("notice")).isEmpty(), notice);
        QCOMPARE(run.exitCode, 0);
    }

    // On an echoing line a function 6 write to a station that never answers
    // gets its echo back, which equals the reply it would give: it must not
    // be taken for a confirmation.
    void echoNeverConfirmsAWrite_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("auto") << QStringLiteral("auto");
        QTest::newRow("on") << QStringLiteral("on");
        QTest::newRow("off") << QStringLiteral("off");
    }
    void echoNeverConfirmsAWrite() {
        QFETCH(QString, mode);
        const QStringList link =
            startBadStation({QStringLiteral("--echo"), QStringLiteral("--stations"),
                             QStringLiteral("1,3"), QStringLiteral("--dead"), QStringLiteral("3")});
        const HostRun run = runHost(
            QStringList{variables(threeStations.split(QLatin1Char('\n'))
                                      .filter(QRegularExpression(QStringLiteral("^(name|r1|w3)")))
                                      .join(QLatin1Char('\n'))),
                        QStringLiteral("--json"), QStringLiteral("--multi-station"),
                        QStringLiteral("--timeout"), QStringLiteral("200"),
                        QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--echo"),
                        mode, QStringLiteral("--write"), QStringLiteral("w3=33")}
            << link);
        QCOMPARE(run.writeState(QStringLiteral("w3")), QStringLiteral("failed"));
        QCOMPARE(readLog(log_).size(), 0);
        QCOMPARE(run.exitCode, 3);
    }

    // A write to station 0 goes out once, waits the turnaround only and is
    // reported sent, not confirmed; every station carries it out.
    void broadcast() {
        const QStringList link =
            startBadStation({QStringLiteral("--stations"), QStringLiteral("1,2")});
        const HostRun run = runHost(
            QStringList{variables(QStringLiteral("name, area, address, count\nb, 7, 301, 2\n")),
                        QStringLiteral("--json"), QStringLiteral("--station"), QStringLiteral("0"),
                        QStringLiteral("--timeout"), QStringLiteral("5000"),
                        QStringLiteral("--write"), QStringLiteral("b=5,6")}
            << link);
        QCOMPARE(run.writeState(QStringLiteral("b")), QStringLiteral("sent"));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.ms < 5000, qPrintable(QStringLiteral("%1 ms").arg(run.ms)));
        const QList<QJsonObject> writes = readLog(log_);
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes.first().value(QStringLiteral("broadcast")).toBool(), true);
        QCOMPARE(writes.first().value(QStringLiteral("address")).toInt(), 300);
        QCOMPARE(writes.first().value(QStringLiteral("values")).toArray(), QJsonArray({5, 6}));
    }

    // An RTU-over-TCP gateway that drops the connection and is gone for
    // 1.5 s: the host says why, reconnects and polls on.
    void linkLossAndReturn() {
        const QStringList link = startBadStation(
            {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--drop-after"),
             QStringLiteral("10"), QStringLiteral("--down-ms"), QStringLiteral("1500")});
        const HostRun run = runHost(QStringList{variables(twoBlocks), QStringLiteral("--json"),
                                                QStringLiteral("--timeout"), QStringLiteral("300"),
                                                QStringLiteral("--cycles"), QStringLiteral("20")}
                                    << link);
        QCOMPARE(run.exitCode, 0);
        QStringList states;
        for (const QJsonObject &o : run.of(QStringLiteral("link")))
            states << o.value(QStringLiteral("state")).toString();
        QVERIFY2(states.contains(QStringLiteral("lost")) &&
                     states.contains(QStringLiteral("restored")),
                 qPrintable(states.join(QLatin1Char(' '))));
        const QJsonObject lost = run.of(QStringLiteral("link")).first();
        QVERIFY2(lost.value(QStringLiteral("reason")).toString().contains(QStringLiteral("closed")),
                 qPrintable(lost.value(QStringLiteral("reason")).toString()));
        QCOMPARE(run.cycleCount(), 20);
        QVERIFY(freshCycles(run) >= 15);
        const QString wrong = wrongValue(run);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // The serial device goes away in the middle of a run (the socat pair and
    // the station end) and comes back under the same name: the host says it
    // vanished, reopens it and polls on.
    void serialDeviceVanishesAndReturns() {
        const QStringList link = startBadStation({});
        TestProcess host;
        host.setProgram(
            qEnvironmentVariable("OS350_HOST_UNDER_TEST", QStringLiteral(OS350_HOST_PATH)));
        host.setArguments(QStringList{variables(twoBlocks), QStringLiteral("--json"),
                                      QStringLiteral("--timeout"), QStringLiteral("300"),
                                      QStringLiteral("--interval"), QStringLiteral("50"),
                                      QStringLiteral("--cycles"), QStringLiteral("40")}
                          << link);
        host.start();
        QVERIFY(host.waitForStarted(5000));
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (out.count("\"event\":\"cycle\"") < 5 && t.elapsed() < 20000) {
            host.waitForReadyRead(100);
            out += host.readAllStandardOutput();
        }
        QVERIFY(out.count("\"event\":\"cycle\"") >= 5);
        peer_.reset();
        line_.socat.reset();
        QThread::msleep(800);
        QStringList again = startBadStation({});
        QCOMPARE(again, link); // the same device name
        QVERIFY(host.waitForFinished(60000));
        out += host.readAllStandardOutput();
        HostRun run;
        run.exitCode = host.exitCode();
        for (const QByteArray &line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                run.events.append(o);
        }
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.cycleCount(), 40);
        const QList<QJsonObject> events = run.of(QStringLiteral("link"));
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.first().value(QStringLiteral("state")).toString(), QStringLiteral("lost"));
        const QString reason = events.first().value(QStringLiteral("reason")).toString();
        QVERIFY2(reason.contains(line_.host), qPrintable(reason));
        QCOMPARE(events.last().value(QStringLiteral("state")).toString(),
                 QStringLiteral("restored"));
        QVERIFY(freshCycles(run) >= 30);
        const QString wrong = wrongValue(run);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // A port another program holds, and a setting the device refuses: the
    // message names the holder, and the setting with its value.
    void linkMessages() {
        const QStringList link = startBadStation({});
        TestProcess first;
        first.setProgram(QStringLiteral(OS350_HOST_PATH));
        first.setArguments(QStringList{variables(twoBlocks), QStringLiteral("--json"),
                                       QStringLiteral("--interval"), QStringLiteral("20"),
                                       QStringLiteral("--cycles"), QStringLiteral("100")}
                           << link);
        first.start();
        QVERIFY(first.waitForStarted(5000));
        QVERIFY(first.waitForReadyRead(10000)); // it has the port
        const qint64 holder = first.processId();
        const HostRun busy = runHost(
            QStringList{variables(twoBlocks), QStringLiteral("--cycles"), QStringLiteral("1")}
            << link);
        first.terminate(); // it stops cleanly, with its summary
        if (!first.waitForFinished(5000))
            first.kill();
        QCOMPARE(busy.exitCode, 1);
        QVERIFY2(busy.errors.contains(QStringLiteral("is busy")) &&
                     busy.errors.contains(QStringLiteral("process %1").arg(holder)),
                 qPrintable(busy.errors));

        QStringList even = link;
        even.replace(even.indexOf(QStringLiteral("none")), QStringLiteral("even"));
        const HostRun refused = runHost(
            QStringList{variables(twoBlocks), QStringLiteral("--cycles"), QStringLiteral("1")}
            << even);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.errors.contains(QStringLiteral("refused parity even")),
                 qPrintable(refused.errors));
    }

    // One station that never answers among live ones is demoted: the live
    // stations' cycles do not keep paying its timeouts.
    void deadStationAmongLiveOnes() {
        const QStringList link =
            startBadStation({QStringLiteral("--stations"), QStringLiteral("1,2,3"),
                             QStringLiteral("--dead"), QStringLiteral("3")});
        const HostRun run = runHost(
            QStringList{variables(threeStations.split(QLatin1Char('\n'))
                                      .filter(QRegularExpression(QStringLiteral("^(name|r)")))
                                      .join(QLatin1Char('\n'))),
                        QStringLiteral("--json"), QStringLiteral("--multi-station"),
                        QStringLiteral("--timeout"), QStringLiteral("200"),
                        QStringLiteral("--cycles"), QStringLiteral("30")}
            << link);
        QCOMPARE(run.cycleCount(), 30);
        // Without demotion every cycle asks station 3 three times.
        const int asked = run.station(3).value(QStringLiteral("requests")).toInt();
        QVERIFY2(asked > 0 && asked < 30, qPrintable(QString::number(asked)));
        QVERIFY(run.station(3).value(QStringLiteral("demotions")).toInt() >= 1);
        QCOMPARE(run.station(1).value(QStringLiteral("good")).toInt(), 30);
        QCOMPARE(run.station(2).value(QStringLiteral("good")).toInt(), 30);
        const QString wrong = wrongValue(run);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // Writes queued while a station gives up: the live station's write is
    // confirmed and carried out once, the dead station's fails; exit 3.
    void writesWhenAStationGivesUp() {
        const QStringList link =
            startBadStation({QStringLiteral("--stations"), QStringLiteral("1,2,3"),
                             QStringLiteral("--dead"), QStringLiteral("3")});
        const HostRun run = runHost(QStringList{variables(threeStations), QStringLiteral("--json"),
                                                QStringLiteral("--multi-station"),
                                                QStringLiteral("--timeout"), QStringLiteral("200"),
                                                QStringLiteral("--cycles"), QStringLiteral("3"),
                                                QStringLiteral("--write"), QStringLiteral("w1=11"),
                                                QStringLiteral("--write"), QStringLiteral("w3=33")}
                                    << link);
        QCOMPARE(run.writeState(QStringLiteral("w1")), QStringLiteral("confirmed"));
        QCOMPARE(run.writeState(QStringLiteral("w3")), QStringLiteral("failed"));
        const QList<QJsonObject> writes = readLog(log_);
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes.first().value(QStringLiteral("station")).toInt(), 1);
        QCOMPARE(writes.first().value(QStringLiteral("values")).toArray().first().toInt(), 11);
        QCOMPARE(run.exitCode, 3);
    }

    // Two writes queued for one station, the first refused with exception
    // 2 (its registers lie past the station's memory): the driver drops the
    // second with it, the host hands it back, and the station carries it
    // out. The first fails with the exception by name, the second is
    // confirmed; nothing is reported dropped.
    void goodWriteAfterAnException() {
        const QStringList link =
            startBadStation({QStringLiteral("--memory"), QStringLiteral("1000")});
        const HostRun run = runHost(
            QStringList{variables(QStringLiteral("name, area, address, count\n"
                                                 "low, 7, 1, 10\n"
                                                 "bad, 7, 999, 4\n"
                                                 "good, 7, 201, 1\n")),
                        QStringLiteral("--json"), QStringLiteral("--timeout"),
                        QStringLiteral("300"), QStringLiteral("--cycles"), QStringLiteral("3"),
                        QStringLiteral("--write"), QStringLiteral("bad=1,2,3,4"),
                        QStringLiteral("--write"), QStringLiteral("good=77")}
            << link);
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.writeState(QStringLiteral("good")), QStringLiteral("confirmed"));
        QCOMPARE(run.writeState(QStringLiteral("bad")), QStringLiteral("failed"));
        QString badReason;
        for (const QJsonObject &o : run.of(QStringLiteral("write")))
            if (o.value(QStringLiteral("name")).toString() == QLatin1String("bad"))
                badReason = o.value(QStringLiteral("reason")).toString();
        QVERIFY2(badReason.endsWith(QLatin1String(": illegal data address (exception 2)")),
                 qPrintable(badReason));
        for (const QByteArray &line : run.output.split('\n'))
            QVERIFY2(!line.contains("dropped by the driver"), line.constData());
        const QList<QJsonObject> writes = readLog(log_);
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes.first().value(QStringLiteral("address")).toInt(), 200);
        QCOMPARE(writes.first().value(QStringLiteral("values")).toArray(), QJsonArray({77}));
    }

    // Healthy lines to servers nobody in the project wrote: every area read,
    // every writable area written and read back.
    void independentPeers_data() {
        QTest::addColumn<QString>("peer");
        QTest::newRow("libmodbus RTU server, pseudo-terminal") << QStringLiteral("libmodbus");
        QTest::newRow("pymodbus RTU server, pseudo-terminal") << QStringLiteral("pymodbus");
        QTest::newRow("pymodbus over TCP, RTU framer") << QStringLiteral("pymodbus-tcp");
    }
    void independentPeers() {
        QFETCH(QString, peer);
        QString error;
        QStringList link;
        if (peer == QLatin1String("pymodbus-tcp")) {
            portFile_ = dir_.filePath(QStringLiteral("port"));
            QVERIFY2(peer_.start(python,
                                 {peersDir() + QStringLiteral("/pymodbus_server.py"),
                                  QStringLiteral("--tcp"), QStringLiteral("0"),
                                  QStringLiteral("--port-file"), portFile_},
                                 "ready", &error),
                     qPrintable(error));
            link = QStringList{QStringLiteral("--tcp"),
                               QStringLiteral("127.0.0.1:") + tcpPort(portFile_)};
        } else {
            QVERIFY2(line_.start(dir_.path(), &error), qPrintable(error));
            if (peer == QLatin1String("libmodbus")) {
                log_ = dir_.filePath(QStringLiteral("writes.jsonl"));
                QVERIFY2(peer_.start(QStringLiteral(OS350_PEER_LIBMODBUS_SERVER),
                                     {line_.station, QStringLiteral("--parity"),
                                      QStringLiteral("N"), QStringLiteral("--log"), log_},
                                     "ready", &error),
                         qPrintable(error));
            } else {
                QVERIFY2(peer_.start(python,
                                     {peersDir() + QStringLiteral("/pymodbus_server.py"),
                                      QStringLiteral("--device"), line_.station},
                                     "ready", &error),
                         qPrintable(error));
            }
            link = QStringList{QStringLiteral("--serial"), line_.host, QStringLiteral("--parity"),
                               QStringLiteral("none")};
        }
        const QMap<QString, QList<int>> written = {
            {QStringLiteral("co"), {0}},  {QStringLiteral("m2"), {1}},
            {QStringLiteral("m4"), {1}},  {QStringLiteral("h6"), {61, 62}},
            {QStringLiteral("h7"), {71}}, {QStringLiteral("h9"), {91, 92, 93, 94}},
        };
        QStringList args = {variables(everyArea),        QStringLiteral("--json"),
                            QStringLiteral("--timeout"), QStringLiteral("1000"),
                            QStringLiteral("--cycles"),  QStringLiteral("3")};
        for (auto it = written.begin(); it != written.end(); ++it) {
            QStringList values;
            for (int v : it.value())
                values << QString::number(v);
            args << QStringLiteral("--write")
                 << it.key() + QLatin1Char('=') + values.join(QLatin1Char(','));
        }
        const HostRun run = runHost(args << link);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(run.total(QStringLiteral("good")), run.total(QStringLiteral("requests")));
        for (auto it = written.begin(); it != written.end(); ++it)
            QCOMPARE(run.writeState(it.key()), QStringLiteral("confirmed"));
        QCOMPARE(freshCycles(run), 3);
        const QString wrong = wrongValue(run, written);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // The last cycle shows every write.
        const QJsonObject last = run.of(QStringLiteral("cycle")).last();
        for (const QJsonValue &jv : last.value(QStringLiteral("variables")).toArray()) {
            const QJsonObject v = jv.toObject();
            const QString name = v.value(QStringLiteral("name")).toString();
            if (!written.contains(name))
                continue;
            const QJsonArray values = v.value(QStringLiteral("values")).toArray();
            for (int i = 0; i < written[name].size(); ++i)
                QCOMPARE(values.at(i).toInt(), written[name][i]);
        }
        if (!log_.isEmpty() && peer == QLatin1String("libmodbus"))
            QCOMPARE(readLog(log_).size(), 6); // h9's four words go as one write
    }

    // Typed variables against pymodbus: registers set from the bytes of
    // Python's struct.pack in the peer, each variable's "value" checked; typed
    // writes (and a raw one) checked in the peer's log of the registers it
    // was given, golden values from struct.pack pasted below, and in the
    // last cycle's values.
    void typedVariables() {
        const bool qt6 = QT_VERSION >= QT_VERSION_CHECK(6, 0, 0);
        struct Read {
            const char *line;  // the variable file's line
            const char *pack;  // the peer's --pack: Modbus address, struct format, value
            const char *value; // "value" as the host's line writes it
        };
        const Read reads[] = {
            {"f_be,7,101,1,float32,big-endian", "100,>f,21.5", "21.5"},
            {"f_ws,7,111,1,float32,word-swapped", "110,>f,21.5,swap", "21.5"},
            {"f_bs,7,121,1,float32,byte-swapped", "120,<f,21.5,swap", "21.5"},
            {"f_le,7,131,1,float32,little-endian", "130,<f,21.5", "21.5"},
            {"i32,7,141,1,int32", "140,>i,-2", "-2"},
            {"u64,7,151,1,uint64,word-swapped", "150,>Q,9223372036854775809,swap",
             // Qt 5 has only doubles for JSON numbers beyond 2^53, written in
             // their shortest digits.
             qt6 ? "9223372036854775809" : "9223372036854776000"},
            {"f64,7,161,1,float64,little-endian", "160,<d,1e300", "1e+300"},
            {"str,7,171,4,string", "170,>4s,b'AB\\x00C'", "\"AB\""},
            {"tenths,7,181,1,int16,,0.1,,1,K", "180,>h,215", "21.5"},
            {"i16,7,191,1,int16,byte-swapped", "190,<h,-2", "-2"},
            // Coils of the pattern: Modbus address a of station 1 is on when
            // a + 1 is a multiple of 3.
            {"coils,1,3,3,bool", nullptr, "[true,false,false]"},
        };
        struct Write {
            const char *line;
            const char *option; // --write or --write-raw
            const char *text;
            const char *kind; // the peer's block: hr or co
            int address;      // Modbus address
            QList<int> registers;
            const char *value; // the last cycle's "value"; null: not checked
        };
        // struct.pack('>f', 21.5) = 41 AC 00 00; '<i' -2 = FE FF FF FF;
        // b'Hello' = 48 65 6C 6C 6F; 215 = 0x00D7.
        const Write writes[] = {
            {"wf,7,201,1,float32,word-swapped",
             "--write",
             "21.5",
             "hr",
             200,
             {0x0000, 0x41AC},
             "21.5"},
            {"wi,7,211,1,int32,little-endian", "--write", "-2", "hr", 210, {0xFEFF, 0xFFFF}, "-2"},
            {"ws,7,221,5,string",
             "--write",
             "Hello",
             "hr",
             220,
             {0x4865, 0x6C6C, 0x6F00},
             "\"Hello\""},
            {"wt,7,231,1,int16,,0.1", "--write", "21.5", "hr", 230, {215}, "21.5"},
            {"wu,7,241,1,uint64",
             "--write",
             "18446744073709551615",
             "hr",
             240,
             {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
             qt6 ? "18446744073709551615" : "18446744073709552000"},
            {"wr,7,251,1,float32", "--write-raw", "1,2", "hr", 250, {1, 2}, nullptr},
            {"wc,1,11,2,bool", "--write", "on,off", "co", 10, {1, 0}, "[true,false]"},
        };
        QString file = QStringLiteral("name,area,address,count,type,order,scale,offset,decimals,"
                                      "unit\n");
        QStringList peerArgs = {peersDir() + QStringLiteral("/pymodbus_server.py"),
                                QStringLiteral("--tcp"), QStringLiteral("0")};
        for (const Read &r : reads) {
            file += QLatin1String(r.line) + QLatin1Char('\n');
            if (r.pack)
                peerArgs << QStringLiteral("--pack") << QLatin1String(r.pack);
        }
        QStringList args;
        for (const Write &w : writes) {
            file += QLatin1String(w.line) + QLatin1Char('\n');
            args << QLatin1String(w.option)
                 << QLatin1String(w.line).left(QLatin1String(w.line).indexOf(QLatin1Char(','))) +
                        QLatin1Char('=') + QLatin1String(w.text);
        }
        portFile_ = dir_.filePath(QStringLiteral("port"));
        log_ = dir_.filePath(QStringLiteral("writes.jsonl"));
        peerArgs << QStringLiteral("--port-file") << portFile_ << QStringLiteral("--log") << log_;
        QString error;
        QVERIFY2(peer_.start(python, peerArgs, "ready", &error), qPrintable(error));
        const HostRun run = runHost(
            QStringList{variables(file), QStringLiteral("--json"), QStringLiteral("--timeout"),
                        QStringLiteral("1000"), QStringLiteral("--cycles"), QStringLiteral("3"),
                        QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:") + tcpPort(portFile_)}
            << args);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(freshCycles(run), 3);
        // The value as the line writes it: the text between the variable's
        // station and its values (exact, also beyond 2^53).
        const QByteArray lastLine = [&] {
            QByteArray last;
            for (const QByteArray &line : run.output.split('\n'))
                if (line.contains("\"event\":\"cycle\""))
                    last = line;
            return last;
        }();
        const QByteArray firstLine = run.output.left(run.output.indexOf('\n'));
        QVERIFY(firstLine.contains("\"event\":\"cycle\""));
        const auto valueOf = [](const QByteArray &line, const char *name) {
            const QByteArray start =
                QByteArray("\"name\":\"") + name + "\",\"station\":1,\"value\":";
            const int at = int(line.indexOf(start));
            if (at < 0)
                return QByteArray("(none)");
            const int from = at + int(start.size());
            return line.mid(from, line.indexOf(",\"values\":", from) - from);
        };
        for (const Read &r : reads) {
            const QByteArray name = QByteArray(r.line).left(QByteArray(r.line).indexOf(','));
            QCOMPARE(valueOf(firstLine, name.constData()), QByteArray(r.value));
            QCOMPARE(valueOf(lastLine, name.constData()), QByteArray(r.value));
        }
        // What the peer was given, register by register (the driver writes
        // bits one by one, registers in one request).
        QMap<QString, int> given;
        QMap<QString, int> times;
        for (const QJsonObject &o : readLog(log_)) {
            const QJsonArray values = o.value(QStringLiteral("values")).toArray();
            for (int i = 0; i < values.size(); ++i) {
                const QString at = QStringLiteral("%1 %2")
                                       .arg(o.value(QStringLiteral("kind")).toString())
                                       .arg(o.value(QStringLiteral("address")).toInt() + i);
                given[at] = values.at(i).toInt();
                ++times[at];
            }
        }
        int registers = 0;
        for (const Write &w : writes) {
            const QByteArray name = QByteArray(w.line).left(QByteArray(w.line).indexOf(','));
            QCOMPARE(run.writeState(QString::fromLatin1(name)), QStringLiteral("confirmed"));
            for (int i = 0; i < w.registers.size(); ++i) {
                const QString at =
                    QStringLiteral("%1 %2").arg(QLatin1String(w.kind)).arg(w.address + i);
                QVERIFY2(times.value(at) == 1, qPrintable(at));
                QCOMPARE(given.value(at), w.registers.at(i));
            }
            registers += int(w.registers.size());
            if (w.value)
                QCOMPARE(valueOf(lastLine, name.constData()), QByteArray(w.value));
        }
        // Nothing else was written.
        QCOMPARE(int(given.size()), registers);
    }
};

QTEST_GUILESS_MAIN(PeerScenarios)
#include "tst_e2e_peers.moc"
