// SPDX-License-Identifier: MIT
// A run recorded with --capture and played back with --replay gives the
// same JSON lines: values, result codes, failures, write outcomes and the
// callbacks of the one-off reads, timestamps and durations aside. Recorded
// against the libmodbus RTU server and against the project's misbehaving
// station (an echoing line, garbage after the replies, late replies and a
// station that never answers), each on a socat pseudo-terminal pair; every
// child is started here and stopped by its PID. Then the same capture
// replayed with another --block-size, and with another variable file.
//
// Timing-bound: run once, in the plain build (label "peers").
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "support/test_process.h"

#include <memory>

namespace {

const QString python = QStringLiteral("/usr/bin/python3");

struct Child {
    std::unique_ptr<TestProcess> process = std::make_unique<TestProcess>();

    bool start(const QString &program, const QStringList &arguments, bool waitReady,
               QString *error) {
        process->setProgram(program);
        process->setArguments(arguments);
        process->start();
        if (!process->waitForStarted(5000)) {
            *error = program + QStringLiteral(": ") + process->errorString();
            return false;
        }
        QByteArray output;
        QElapsedTimer t;
        t.start();
        while (waitReady && t.elapsed() < 15000) {
            process->waitForReadyRead(100);
            output += process->readAllStandardOutput();
            if (output.contains("ready"))
                return true;
            if (process->state() != QProcess::Running) {
                *error = program + QStringLiteral(" ended: ") +
                         QString::fromLocal8Bit(process->readAllStandardError());
                return false;
            }
        }
        if (waitReady)
            *error = program + QStringLiteral(" did not get ready");
        return !waitReady;
    }
    ~Child() { process->stop(3000); }
};

struct HostRun {
    int exitCode = -1;
    QList<QJsonObject> events;
    QString errors;
};

HostRun runHost(const QStringList &arguments) {
    HostRun r;
    TestProcess p;
    p.setProgram(QStringLiteral(OS350_HOST_PATH));
    p.setArguments(arguments);
    p.start();
    if (!p.waitForFinished(60000)) {
        p.stop();
        r.errors = QStringLiteral("the host did not finish");
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.errors += QString::fromLocal8Bit(p.readAllStandardError());
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            r.events.append(o);
    }
    return r;
}

// A JSON line without what depends on the clock: times and durations
// ("ms" and every key ending in "Ms"), and the capture's own counts.
QJsonValue withoutTimes(const QJsonValue &value) {
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &v : value.toArray())
            out.append(withoutTimes(v));
        return out;
    }
    if (!value.isObject())
        return value;
    QJsonObject out;
    const QJsonObject in = value.toObject();
    for (auto it = in.begin(); it != in.end(); ++it) {
        const QString &key = it.key();
        if (key == QLatin1String("ms") || key.endsWith(QLatin1String("Ms")) ||
            key == QLatin1String("capture"))
            continue;
        out.insert(key, withoutTimes(it.value()));
    }
    return out;
}

QStringList comparable(const HostRun &run) {
    QStringList lines;
    for (const QJsonObject &o : run.events)
        lines << QString::fromUtf8(
            QJsonDocument(withoutTimes(o).toObject()).toJson(QJsonDocument::Compact));
    return lines;
}

int count(const HostRun &run, const QString &event, const QString &key = QString(),
          const QJsonValue &value = QJsonValue()) {
    int n = 0;
    for (const QJsonObject &o : run.events)
        n += o.value(QStringLiteral("event")).toString() == event &&
             (key.isEmpty() || o.value(key) == value);
    return n;
}

// The first request (the coils) is the same whatever --block-size; the
// registers are read in one request at the default of 32, not at 4.
const char *const oneStation = "name, area, address, count\n"
                               "first, 6, 1, 2\n"
                               "long, 6, 20, 6\n"
                               "coils, 1, 1, 8\n";
const char *const twoStations = "name, area, address, count, station\n"
                                "first, 6, 1, 2, 1\n"
                                "long, 6, 20, 6, 1\n"
                                "coils, 1, 1, 8, 1\n"
                                "dead, 6, 1, 2, 2\n";

} // namespace

class ReplayScenarios : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString file(const QString &name, const QByteArray &text) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // A socat pair and a peer on its station end; the host's link options.
    QStringList startPeer(const QString &peer, Child &socat, Child &station) {
        const QString stationEnd = dir_.filePath(QStringLiteral("station"));
        const QString hostEnd = dir_.filePath(QStringLiteral("host"));
        QFile::remove(stationEnd);
        QFile::remove(hostEnd);
        QString error;
        if (!socat.start(QStringLiteral("socat"),
                         {QStringLiteral("pty,raw,echo=0,link=") + stationEnd,
                          QStringLiteral("pty,raw,echo=0,link=") + hostEnd},
                         false, &error))
            qFatal("%s", qPrintable(error));
        QElapsedTimer t;
        t.start();
        while (!(QFileInfo::exists(stationEnd) && QFileInfo::exists(hostEnd)) && t.elapsed() < 5000)
            QThread::msleep(20);
        const bool ok =
            peer == QLatin1String("libmodbus")
                ? station.start(QStringLiteral(OS350_PEER_LIBMODBUS_SERVER),
                                {stationEnd, QStringLiteral("--parity"), QStringLiteral("N")}, true,
                                &error)
                : station.start(
                      python,
                      {QStringLiteral(OS350_PEERS_DIR "/bad_station.py"),
                       QStringLiteral("--device"), stationEnd, QStringLiteral("--stations"),
                       QStringLiteral("1,2"), QStringLiteral("--dead"), QStringLiteral("2"),
                       QStringLiteral("--echo"), QStringLiteral("--garbage"),
                       QStringLiteral("a5a5a5"), QStringLiteral("--delay"), QStringLiteral("500"),
                       QStringLiteral("--delay-every"), QStringLiteral("4")},
                      true, &error);
        if (!ok)
            qFatal("%s", qPrintable(error));
        return {QStringLiteral("--serial"), hostEnd, QStringLiteral("--parity"),
                QStringLiteral("none")};
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QSKIP("socat is not installed (scripts/test.sh installs it)");
    }

    void replayGivesTheSameLines_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QByteArray>("variables");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("libmodbus RTU server")
            << QStringLiteral("libmodbus") << QByteArray(oneStation) << QStringList();
        QTest::newRow("misbehaving station")
            << QStringLiteral("bad") << QByteArray(twoStations)
            << QStringList{QStringLiteral("--multi-station"), QStringLiteral("--timeout"),
                           QStringLiteral("400"), QStringLiteral("--retries"), QStringLiteral("1")};
    }
    void replayGivesTheSameLines() {
        QFETCH(QString, peer);
        QFETCH(QByteArray, variables);
        QFETCH(QStringList, options);
        const QString vars = file(QStringLiteral("variables.csv"), variables);
        const QString capture = dir_.filePath(QStringLiteral("line.pcap"));
        QFile::remove(capture);
        const QStringList common = QStringList{vars,
                                               QStringLiteral("--json"),
                                               QStringLiteral("--write"),
                                               QStringLiteral("long=1,2,3,4,5,6"),
                                               QStringLiteral("--write"),
                                               QStringLiteral("first=7,8"),
                                               QStringLiteral("--once"),
                                               QStringLiteral("coils"),
                                               QStringLiteral("--once"),
                                               QStringLiteral("long")}
                                   << options;
        HostRun original;
        {
            Child socat, station;
            const QStringList link = startPeer(peer, socat, station);
            original =
                runHost(QStringList(common) << QStringLiteral("--cycles") << QStringLiteral("3")
                                            << QStringLiteral("--capture") << capture << link);
        }
        QVERIFY2(original.exitCode == 0, qPrintable(original.errors));
        QCOMPARE(count(original, QStringLiteral("cycle")), 3);
        QCOMPARE(count(original, QStringLiteral("write"), QStringLiteral("state"),
                       QStringLiteral("confirmed")),
                 2);
        QCOMPARE(count(original, QStringLiteral("once"), QStringLiteral("outcome"),
                       QStringLiteral("success")),
                 2);
        if (peer == QLatin1String("bad"))
            QVERIFY(count(original, QStringLiteral("failure")) > 0);

        // Without --cycles: the end of the capture ends the run.
        const HostRun replay =
            runHost(QStringList(common) << QStringLiteral("--replay") << capture);
        QVERIFY2(replay.exitCode == 0, qPrintable(replay.errors));
        QVERIFY2(replay.errors.contains(QStringLiteral(", 0 differed; 0 captured request(s) "
                                                       "skipped, 0 not sent")),
                 qPrintable(replay.errors));
        QCOMPARE(comparable(replay), comparable(original));

        // Another block size: the second request (after the coils') differs,
        // said with both frames; stop ends the run with status 1. The frames'
        // CRCs were computed with Python (Modbus CRC-16): 25 registers from
        // address 8000 of station 1 (area 6 starts there), "first" and "long"
        // in one read, and the 2 of "first" alone.
        const HostRun changed =
            runHost(QStringList(common) << QStringLiteral("--replay") << capture
                                        << QStringLiteral("--block-size") << QStringLiteral("4"));
        QCOMPARE(changed.exitCode, 1);
        const QString where =
            peer == QLatin1String("libmodbus")
                ? QStringLiteral("request 2 (captured exchange 2, ")
                : QStringLiteral("request 3 (captured exchange 3, "); // the planned reads differ
        QVERIFY2(changed.errors.contains(where), qPrintable(changed.errors));
        if (peer == QLatin1String("libmodbus"))
            QVERIFY2(
                changed.errors.contains(QStringLiteral("differs: captured 01 03 1f 40 00 19 "
                                                       "82 00, built 01 03 1f 40 00 02 c2 0b")),
                qPrintable(changed.errors));
        QCOMPARE(count(changed, QStringLiteral("cycle")), 0);
        QCOMPARE(changed.events.last().value(QStringLiteral("exit")).toInt(), 1);

        // Another variable file: its first request is not the capture's.
        const QString other =
            file(QStringLiteral("other.csv"), QByteArray("name, area, address, count\n"
                                                         "else, 6, 10, 3\n"));
        QStringList otherArgs = common;
        otherArgs[0] = other;
        otherArgs = otherArgs.mid(0, 1) << QStringLiteral("--json") << options;
        const HostRun wrong = runHost(otherArgs << QStringLiteral("--replay") << capture);
        QCOMPARE(wrong.exitCode, 2);
        QVERIFY2(wrong.errors.contains(QStringLiteral("another variable file")),
                 qPrintable(wrong.errors));
        QCOMPARE(count(wrong, QStringLiteral("cycle")), 0);
        QCOMPARE(count(wrong, QStringLiteral("summary")), 0);
    }
};

QTEST_GUILESS_MAIN(ReplayScenarios)
#include "tst_replay.moc"
