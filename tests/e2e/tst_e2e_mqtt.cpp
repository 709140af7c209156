// SPDX-License-Identifier: MIT
// os350-host as an MQTT gateway, run as a user runs it, against a real
// mosquitto broker started by the test: with the simulated PLC, and with the
// project's misbehaving station over TCP, whose log shows the writes it
// carried out. Values on their topics, set and get round trips, refusals,
// the will when the host is killed or hangs (--mqtt-keepalive), a write's
// result across a broker restart, re-publishing after a broker restart,
// writes while the line is down, bad names at start, the --config file,
// Home Assistant discovery as Home Assistant reads it (an independent
// client, ha_discovery_check.py) and the removal of an entity.
// The waits are generous upper bounds; still, the scenarios run once, in the
// plain build (label "peers").
#include "support/mqtt_probe.h"
#include "support/test_broker.h"
#include "support/test_process.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const QString host = QStringLiteral(OS350_HOST_PATH);
const QString examples = QStringLiteral(OS350_EXAMPLE_VARIABLES);
const QString peersDir = QStringLiteral(OS350_PEERS_DIR);
const QString e2eDir = QStringLiteral(OS350_E2E_DIR);
const QString python = QStringLiteral("/usr/bin/python3");

QJsonObject json(const QByteArray &payload) {
    return QJsonDocument::fromJson(payload).object();
}

// The variables of the Home Assistant scenario: every component, typed and
// untyped, scaled, with limits, a float and a string.
const char *const HA_VARIABLES =
    "name, area, address, count, type, scale, decimals, unit, min, max, device_class, "
    "state_class\n"
    "temp, 8, 1, 1, int16, 0.1, 1, \xc2\xb0"
    "C, , , temperature, measurement\n"
    "alarm, 0, 1, 1\n"
    "valve, 1, 5, 1\n"
    "setpoint, 7, 3, 1, int16, 0.5, 1, \xc2\xb0"
    "C, 5, 30, temperature,\n"
    "label, 7, 20, 8, string\n"
    "flow, 9, 10, 1, float32, , 2, m3/h, 0, 100, ,\n"
    "raw, 6, 1, 1\n";
constexpr int HA_ENTITIES = 7;
constexpr int HA_WRITABLE = 5;

QString result(const MqttProbe::Message &m) {
    return json(m.payload).value(QStringLiteral("result")).toString();
}

// A long-running child process, stopped by its PID.
struct Child {
    TestProcess p;
    bool start(const QString &program, const QStringList &args) {
        p.setProgram(program);
        p.setArguments(args);
        p.start();
        return p.waitForStarted(10000);
    }
    void signal(int sig) {
        if (p.state() != QProcess::NotRunning)
            ::kill(pid_t(p.processId()), sig);
    }
    void stop() { p.stop(10000); }
};

} // namespace

class MqttProgramTest : public QObject {
    Q_OBJECT

    TestBroker broker_;
    QTemporaryDir dir_;

    bool startHost(Child &child, const QStringList &extra) {
        return child.start(host, QStringList{QStringLiteral("--mqtt"), broker_.url(),
                                             QStringLiteral("--mqtt-qos"), QStringLiteral("1")} +
                                     extra);
    }
    QString file(const QString &name, const QByteArray &text) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        f.write(text);
        return path;
    }

  private slots:
    void init() {
        QString error;
        QVERIFY2(broker_.start(&error), qPrintable(error));
    }
    void cleanup() { broker_.stop(); }

    // The README's walk-through: values appear, a write lands and is read
    // back, a one-off read answers, a bad request is refused.
    void simulatedPlcWalkThrough() {
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--interval"), QStringLiteral("100"), examples}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/#")));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data"), 1, 20000));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/station/1")));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/stats"), 1, 20000));
        // The stats count the cyclic read requests: a cycle without repeats
        // sends what the read list makes.
        const QJsonObject reads = json(probe.lastPayload(QStringLiteral("os350/stats")))
                                      .value(QStringLiteral("readRequests"))
                                      .toObject();
        QVERIFY(reads.value(QStringLiteral("planned")).toInt() >= 1);
        QCOMPARE(reads.value(QStringLiteral("last")).toInt(),
                 reads.value(QStringLiteral("planned")).toInt());
        QCOMPARE(reads.value(QStringLiteral("splits")).toInt(), 0);
        const auto status = probe.waitLast(QStringLiteral("os350/status"));
        QVERIFY(status);
        QCOMPARE(status->payload, QByteArray("online"));
        const auto station = probe.waitLast(QStringLiteral("os350/station/1"));
        QVERIFY(station);
        QCOMPARE(station->payload, QByteArray("online"));
        // Holding registers 0..3 of station 1 start as 4096 + address.
        const auto data = probe.waitFirst(QStringLiteral("os350/var/data"));
        QVERIFY(data);
        const QJsonObject first = json(data->payload);
        QCOMPARE(first.value(QStringLiteral("values")).toArray(),
                 QJsonArray({4096, 4097, 4098, 4099}));
        QCOMPARE(first.value(QStringLiteral("fresh")).toBool(), true);
        QVERIFY(first.value(QStringLiteral("ts")).toDouble() > 1.6e12);
        // Every variable of the file has its topic.
        for (const char *name : {"inputs", "coils", "markers", "flags_in", "outputs",
                                 "status_words", "setpoints", "counters", "parameters"})
            QVERIFY2(probe.waitForTopic(QStringLiteral("os350/var/") + QLatin1String(name)), name);
        const auto coils = probe.waitFirst(QStringLiteral("os350/var/coils"));
        QVERIFY(coils);
        QVERIFY(json(coils->payload).contains(QStringLiteral("hex")));

        QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), "[1, 2, \"0x30\", 4]", false,
                              "corr-42"));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data/set/result"), 2, 20000));
        const auto results = probe.on(QStringLiteral("os350/var/data/set/result"));
        QCOMPARE(result(results.at(0)), QStringLiteral("queued"));
        QCOMPARE(result(results.at(1)), QStringLiteral("confirmed"));
        QCOMPARE(results.at(1).correlation, QByteArray("corr-42"));
        // The write landed in the PLC: the next cycles read it back.
        QVERIFY(probe.waitFor(
            [&] {
                return json(probe.lastPayload(QStringLiteral("os350/var/data")))
                           .value(QStringLiteral("values"))
                           .toArray() == QJsonArray({1, 2, 48, 4});
            },
            20000));

        QVERIFY(probe.publish(QStringLiteral("os350/var/setpoints/get"), ""));
        const auto answer =
            probe.waitFirst(QStringLiteral("os350/var/setpoints/get/result"), 20000);
        QVERIFY(answer);
        const QJsonObject got = json(answer->payload);
        QCOMPARE(got.value(QStringLiteral("result")).toString(), QStringLiteral("success"));
        // Registers 9 and 10 of area 6, which lies 8000 registers up.
        QCOMPARE(got.value(QStringLiteral("values")).toArray(), QJsonArray({12105, 12106}));

        // One of the refusals end to end (the in-process gateway test has
        // them all).
        QVERIFY(probe.publish(QStringLiteral("os350/var/status_words/set"), "1"));
        const auto refusal =
            probe.waitFirst(QStringLiteral("os350/var/status_words/set/result"), 20000);
        QVERIFY(refusal);
        const QJsonObject refused = json(refusal->payload);
        QCOMPARE(refused.value(QStringLiteral("result")).toString(), QStringLiteral("refused"));
        QVERIFY(refused.value(QStringLiteral("reason"))
                    .toString()
                    .contains(QStringLiteral("read-only")));

        // A clean stop says `offline`.
        h.stop();
        QCOMPARE(h.p.exitCode(), 0);
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/status")) == "offline"; }));
    }

    void willWhenKilled() {
        Child h;
        QVERIFY(startHost(h, {examples}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/status")));
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/status")) == "online"; }, 20000));
        h.signal(SIGKILL);
        h.p.waitForFinished(5000);
        // The broker publishes the will as soon as it sees the socket close.
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/status")) == "offline"; }, 20000));
        // And keeps it: a later subscriber sees the host is gone.
        MqttProbe later;
        QVERIFY(later.connect(broker_.port(), QStringLiteral("os350/status")));
        const auto will = later.waitFirst(QStringLiteral("os350/status"));
        QVERIFY(will);
        QCOMPARE(will->payload, QByteArray("offline"));
        QVERIFY(will->retained);
    }

    // A host that hangs (stopped, its socket still open) is declared gone
    // by the broker within 1.5 times --mqtt-keepalive: its will.
    void willWhenHung() {
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--mqtt-keepalive"), QStringLiteral("5"), examples}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/status")));
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/status")) == "online"; }, 20000));
        h.signal(SIGSTOP);
        QElapsedTimer t;
        t.start();
        const bool gone = probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/status")) == "offline"; }, 20000);
        const qint64 ms = t.elapsed();
        h.signal(SIGCONT);
        QVERIFY(gone);
        // 1.5 times 5 s after the host's last packet, plus the steps in
        // which mosquitto checks its keepalive deadlines (up to 5 s). With
        // the default of 30 s the will would come 45 s after the last packet.
        QVERIFY2(ms <= 12500, qPrintable(QString::number(ms)));
    }

    // A write in progress against a slow PLC when the broker restarts: the
    // write is carried out, and its result reaches MQTT after the broker is
    // back: exactly one, after its "queued". The subscriber's session is one
    // the broker keeps over the restart (persistence), so it is sent what
    // the host published before the subscriber was connected again.
    void resultAcrossBrokerRestart() {
        broker_.stop();
        QTemporaryDir store;
        const QString persistence =
            QStringLiteral("persistence true\npersistence_location %1/\n").arg(store.path());
        QString error;
        QVERIFY2(broker_.start(&error, persistence), qPrintable(error));
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--sim-delay"), QStringLiteral("1500"),
                              QStringLiteral("--timeout"), QStringLiteral("5000"),
                              QStringLiteral("--interval"), QStringLiteral("60000"), examples}));
        const QString topic = QStringLiteral("os350/var/data/set/result");
        MqttProbe probe(MQTT_PROTOCOL_V311, "e2e-result-watcher");
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/var/+/+/result")));
        MqttProbe status;
        QVERIFY(status.connect(broker_.port(), QStringLiteral("os350/status")));
        QVERIFY(status.waitFor(
            [&] { return status.lastPayload(QStringLiteral("os350/status")) == "online"; }, 20000));
        QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), "[11, 12, 13, 14]"));
        QVERIFY(probe.waitForTopic(topic, 1, 20000));
        QCOMPARE(result(probe.on(topic).first()), QStringLiteral("queued"));
        // The PLC answers only after 1.5 s a request: the broker goes away
        // meanwhile, and comes back after the write was confirmed.
        broker_.stop();
        QTest::qWait(4000);
        QVERIFY2(broker_.start(&error, persistence, broker_.port()), qPrintable(error));
        QVERIFY(probe.waitForTopic(topic, 2, 30000));
        QTest::qWait(1000); // a second final result would be here by now
        const auto results = probe.on(topic);
        QCOMPARE(results.size(), 2);
        QCOMPARE(result(results.at(1)), QStringLiteral("confirmed"));
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({11, 12, 13, 14}));
        h.stop();
    }

    void brokerRestartRepublishes() {
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--interval"), QStringLiteral("100"),
                              QStringLiteral("--mqtt-refresh"), QStringLiteral("3600"), examples}));
        {
            MqttProbe probe;
            QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/var/data")));
            QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data"), 1, 20000));
        }
        QString error;
        // No persistence: after the restart the broker knows nothing until
        // the host has connected again and published its retained state.
        QVERIFY2(broker_.restart(&error), qPrintable(error));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/#")));
        const auto status = probe.waitLast(QStringLiteral("os350/status"), 30000);
        QVERIFY(status);
        const auto data = probe.waitFirst(QStringLiteral("os350/var/data"), 30000);
        QVERIFY(data);
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/station/1"), 1, 30000));
        QCOMPARE(status->payload, QByteArray("online"));
        // The values did not change: what came is the re-published state.
        QCOMPARE(json(data->payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({4096, 4097, 4098, 4099}));
        // Requests work again on the new connection.
        QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), "7"));
        QVERIFY(probe.waitFor(
            [&] {
                const auto r = probe.on(QStringLiteral("os350/var/data/set/result"));
                return !r.isEmpty() && result(r.last()) == QLatin1String("confirmed");
            },
            20000));
    }

    // Against the project's misbehaving station over TCP: the write is in
    // the station's own log; while the station is gone, a write waits the
    // bounded time and fails with the reason, and the station shows offline.
    void badStationOverTcp() {
        const QString log = dir_.filePath(QStringLiteral("writes.jsonl"));
        const QString portFile = dir_.filePath(QStringLiteral("port"));
        Child station;
        QVERIFY(station.start(
            python, {peersDir + QStringLiteral("/bad_station.py"), QStringLiteral("--tcp"),
                     QStringLiteral("0"), QStringLiteral("--port-file"), portFile,
                     QStringLiteral("--log"), log, QStringLiteral("--drop-after"),
                     QStringLiteral("400"), QStringLiteral("--down-ms"), QStringLiteral("6000")}));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(portFile).size() > 0; }, 15000));
        QFile pf(portFile);
        QVERIFY(pf.open(QIODevice::ReadOnly));
        const QString port = QString::fromLatin1(pf.readAll()).trimmed();
        const QString vars = file(QStringLiteral("vars.csv"), "name, area, address, count\n"
                                                              "level, 7, 1, 2\n"
                                                              "valve, 1, 5, 1\n");
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:") + port,
                              QStringLiteral("--timeout"), QStringLiteral("200"),
                              QStringLiteral("--interval"), QStringLiteral("20"),
                              QStringLiteral("--link-wait"), QStringLiteral("1000"), vars}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/#")));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/level"), 1, 20000));
        QVERIFY(probe.publish(QStringLiteral("os350/var/level/set"), "[513, \"0x2\"]"));
        QVERIFY(probe.waitFor(
            [&] {
                const auto r = probe.on(QStringLiteral("os350/var/level/set/result"));
                return !r.isEmpty() && result(r.last()) == QLatin1String("confirmed");
            },
            20000));
        QVERIFY(probe.publish(QStringLiteral("os350/var/valve/set"), "true"));
        QVERIFY(probe.waitFor(
            [&] {
                const auto r = probe.on(QStringLiteral("os350/var/valve/set/result"));
                return !r.isEmpty() && result(r.last()) == QLatin1String("confirmed");
            },
            20000));
        // The station's own log of what it carried out.
        QFile lf(log);
        QVERIFY(lf.open(QIODevice::ReadOnly));
        bool registers = false, coil = false;
        for (const QByteArray &line : lf.readAll().split('\n')) {
            const QJsonObject w = json(line);
            if (w.isEmpty())
                continue;
            registers =
                registers || (w.value(QStringLiteral("address")).toInt() == 0 &&
                              w.value(QStringLiteral("values")).toArray() == QJsonArray({513, 2}));
            const QJsonArray values = w.value(QStringLiteral("values")).toArray();
            coil = coil || (w.value(QStringLiteral("address")).toInt() == 4 && !values.isEmpty() &&
                            values.at(0).toInt() != 0);
        }
        QVERIFY2(registers && coil, qPrintable(log));

        // The station drops the connection after 400 requests and is gone
        // for 6 s: the station goes offline, a write in that time fails
        // after the --link-wait with the link's reason.
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/station/1")) == "offline"; },
            30000));
        QVERIFY(probe.publish(QStringLiteral("os350/var/level/set"), "9"));
        QVERIFY(probe.waitFor(
            [&] {
                const auto r = probe.on(QStringLiteral("os350/var/level/set/result"));
                return r.size() >= 4;
            },
            20000));
        const auto down = probe.on(QStringLiteral("os350/var/level/set/result"));
        QCOMPARE(result(down.at(2)), QStringLiteral("queued"));
        QCOMPARE(result(down.at(3)), QStringLiteral("failed"));
        QVERIFY2(json(down.at(3).payload)
                     .value(QStringLiteral("reason"))
                     .toString()
                     .contains(QStringLiteral("link down")),
                 down.at(3).payload.constData());
        // The station comes back and so does the host.
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/station/1")) == "online"; },
            40000));
    }

    // Several stations, one of which never answers: it goes offline, then
    // demoted; the live one stays online and its values fresh.
    void deadStationDemoted() {
        const QString vars =
            file(QStringLiteral("stations.csv"), "name, area, address, count, station\n"
                                                 "live, 7, 1, 2, 1\n"
                                                 "dead, 7, 1, 2, 2\n");
        Child h;
        QVERIFY(
            startHost(h, {QStringLiteral("--multi-station"), QStringLiteral("--sim-silent"),
                          QStringLiteral("2"), QStringLiteral("--timeout"), QStringLiteral("50"),
                          QStringLiteral("--retries"), QStringLiteral("0"),
                          QStringLiteral("--interval"), QStringLiteral("50"), vars}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/#")));
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/station/2")) == "demoted"; },
            30000));
        // The host says "demoted" at once, "online" and the values at the end
        // of the cycle: each is waited for, none assumed to be there.
        QVERIFY(probe.waitFor(
            [&] { return probe.lastPayload(QStringLiteral("os350/station/1")) == "online"; },
            30000));
        const auto fresh = [&](const char *name) {
            const QByteArray payload =
                probe.lastPayload(QStringLiteral("os350/var/") + QLatin1String(name));
            return payload.isEmpty() ? -1
                                     : int(json(payload).value(QStringLiteral("fresh")).toBool());
        };
        QVERIFY(probe.waitFor([&] { return fresh("live") == 1; }, 30000));
        QVERIFY(probe.waitFor([&] { return fresh("dead") == 0; }, 30000));
        // A write to the dead station fails with a reason, never confirmed.
        QVERIFY(probe.publish(QStringLiteral("os350/var/dead/set"), "1"));
        QVERIFY(probe.waitFor(
            [&] {
                const auto r = probe.on(QStringLiteral("os350/var/dead/set/result"));
                return r.size() >= 2;
            },
            30000));
        const auto r = probe.on(QStringLiteral("os350/var/dead/set/result"));
        QCOMPARE(result(r.at(0)), QStringLiteral("queued"));
        QCOMPARE(result(r.at(1)), QStringLiteral("failed"));
        QVERIFY(!json(r.at(1).payload).value(QStringLiteral("reason")).toString().isEmpty());
    }

    // Home Assistant's view, from an independent client (paho-mqtt, the
    // templates rendered by Jinja2): every config has its component's fields,
    // is available while the host and the station are, shows a state, and
    // each command topic takes what Home Assistant sends: the register or
    // coil changes in the simulated PLC, as a one-off read then shows.
    void homeAssistantDiscovery() {
        const QString vars = file(QStringLiteral("ha.csv"), HA_VARIABLES);
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--mqtt-discovery"), QStringLiteral("--interval"),
                              QStringLiteral("100"), QStringLiteral("--quiet"), vars}));
        TestProcess check;
        check.start(python,
                    {e2eDir + QStringLiteral("/ha_discovery_check.py"), QStringLiteral("--port"),
                     QString::number(broker_.port()), QStringLiteral("--expect"),
                     QString::number(HA_ENTITIES), QStringLiteral("--write")});
        QVERIFY(check.waitForFinished(90000));
        const QByteArray out = check.readAllStandardOutput();
        const QJsonObject report = json(out);
        QVERIFY2(!report.isEmpty(), check.readAllStandardError().constData());
        QVERIFY2(report.value(QStringLiteral("problems")).toArray().isEmpty(), out.constData());
        QCOMPARE(check.exitCode(), 0);
        // Every writable entity was written and read back.
        const QJsonObject writes = report.value(QStringLiteral("writes")).toObject();
        QCOMPARE(writes.size(), HA_WRITABLE);
        for (auto it = writes.begin(); it != writes.end(); ++it)
            QVERIFY2(it.value().toObject().value(QStringLiteral("done")).toBool(),
                     qPrintable(it.key()));
        // The register itself, read once through the host.
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("os350/var/+/get/result")));
        QVERIFY(probe.publish(QStringLiteral("os350/var/setpoint/get"), ""));
        const auto got = probe.waitFirst(QStringLiteral("os350/var/setpoint/get/result"), 20000);
        QVERIFY(got);
        const QString sent =
            writes.value(QStringLiteral("homeassistant/number/os350/setpoint/config"))
                .toObject()
                .value(QStringLiteral("sent"))
                .toString();
        // The typed value sent, and the register it is at scale 0.5.
        const QJsonObject read = json(got->payload);
        QCOMPARE(read.value(QStringLiteral("value")).toDouble(), sent.toDouble());
        QCOMPARE(read.value(QStringLiteral("values")).toArray(),
                 QJsonArray({qRound(sent.toDouble() / 0.5)}));
        h.stop();
        QCOMPARE(h.p.exitCode(), 0);
    }

    // Removal: a start with three variables, a stop, a start with two of
    // them: the third's config is emptied, and a new subscriber finds only
    // the two.
    void homeAssistantRemoval() {
        const QByteArray head = "name, area, address, count\n";
        const QString three =
            file(QStringLiteral("three.csv"), head + "temp, 8, 1, 1\nvalve, 1, 5, 1\n"
                                                     "setpoint, 7, 3, 1\n");
        const QString two =
            file(QStringLiteral("two.csv"), head + "temp, 8, 1, 1\nsetpoint, 7, 3, 1\n");
        const QString valve = QStringLiteral("homeassistant/switch/os350/valve/config");
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("homeassistant/#")));
        {
            Child h;
            QVERIFY(startHost(h, {QStringLiteral("--mqtt-discovery"), three}));
            QVERIFY(probe.waitFor([&] { return probe.messages().size() >= 3; }, 20000));
            QVERIFY(!probe.lastPayload(valve).isEmpty());
            h.stop();
        }
        probe.clear();
        Child h;
        QVERIFY(startHost(h, {QStringLiteral("--mqtt-discovery"), two}));
        QVERIFY(probe.waitForTopic(valve, 1, 20000));
        QCOMPARE(probe.on(valve).last().payload, QByteArray());
        MqttProbe later;
        QVERIFY(later.connect(broker_.port(), QStringLiteral("homeassistant/#")));
        QVERIFY(later.waitFor([&] { return later.messages().size() >= 2; }, 20000));
        QTest::qWait(300);
        QStringList retained;
        for (const auto &m : later.messages())
            retained.append(m.topic);
        retained.sort();
        QCOMPARE(retained,
                 (QStringList{QStringLiteral("homeassistant/number/os350/setpoint/config"),
                              QStringLiteral("homeassistant/sensor/os350/temp/config")}));
        h.stop();
    }

    void badNamesRefusedAtStart_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("slash") << QByteArray("tank/level, 7, 1, 1") << "'tank/level'";
        QTest::newRow("plus") << QByteArray("a+b, 7, 1, 1") << "'a+b'";
        QTest::newRow("hash") << QByteArray("x#, 7, 1, 1") << "'x#'";
        QTest::newRow("twice") << QByteArray("data, 7, 5, 1") << "'data' is used twice";
        QTest::newRow("U+0085") << QByteArray("ne\xc2\x85l, 7, 1, 1") << "control character U+0085";
        QTest::newRow("U+FFFE") << QByteArray("x\xef\xbf\xbe, 7, 1, 1") << "non-character U+FFFE";
        QTest::newRow("too long") << QByteArray(65530, 'n') + ", 7, 1, 1"
                                  << "longer than MQTT's 65535 bytes";
    }
    void badNamesRefusedAtStart() {
        QFETCH(QByteArray, line);
        QFETCH(QString, complaint);
        const QString vars =
            file(QStringLiteral("bad.csv"), "name, area, address, count\ndata, 7, 1, 1\n" + line);
        TestProcess p;
        p.start(host, {QStringLiteral("--mqtt"), broker_.url(), vars});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(complaint), qPrintable(err));
        // Without --mqtt the same file is fine for names with '/', '+', '#'.
        if (complaint.startsWith(QLatin1Char('\'')) &&
            !complaint.contains(QStringLiteral("twice"))) {
            TestProcess q;
            q.start(host, {QStringLiteral("--cycles"), QStringLiteral("1"), vars});
            QVERIFY(q.waitForFinished(20000));
            QCOMPARE(q.exitCode(), 0);
        }
    }

    void configFile() {
        const QString conf =
            file(QStringLiteral("gateway.conf"), QStringLiteral("# the gateway of line 3\n"
                                                                "mqtt = %1\n"
                                                                "mqtt-prefix = plant/line3\n"
                                                                "mqtt-qos = 1\n"
                                                                "interval = 100\n"
                                                                "json = true\n"
                                                                "variables = %2\n")
                                                     .arg(broker_.url(), examples)
                                                     .toUtf8());
        Child h;
        // The command line wins: this prefix, not the file's.
        QVERIFY(h.start(host, {QStringLiteral("--config"), conf, QStringLiteral("--mqtt-prefix"),
                               QStringLiteral("plant/line3b")}));
        MqttProbe probe;
        QVERIFY(probe.connect(broker_.port(), QStringLiteral("plant/#")));
        QVERIFY(probe.waitForTopic(QStringLiteral("plant/line3b/var/data"), 1, 20000));
        QVERIFY(probe.on(QStringLiteral("plant/line3/var/data")).isEmpty());
        h.stop();
        // The file's json = true took effect.
        const QByteArray out = h.p.readAllStandardOutput();
        QVERIFY(out.startsWith("{"));
    }
};

QTEST_GUILESS_MAIN(MqttProgramTest)
#include "tst_e2e_mqtt.moc"
