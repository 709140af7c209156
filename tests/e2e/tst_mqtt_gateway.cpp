// SPDX-License-Identifier: MIT
// The MQTT gateway in-process against a real mosquitto broker started by the
// test: what it publishes, the round trip of set and get requests through a
// stand-in for the run's request queue, every refusal, the bound on requests
// in progress, user and password, the re-publishing after a broker
// restart, a result kept over a broker restart, the MQTT 5 response topic
// (paho-mqtt as the requester), the reasons of failed connection attempts
// (refused, TLS, a silent listener), the deadband, and the discovery sweep
// over two runs. Nothing
// here is timed: the waits are generous upper bounds, so
// the test also runs under the thread sanitizer, which checks the MQTT
// network thread against the reporting thread.
#include "mqtt/mqtt_gateway.h"
#include "support/alloc_counter.h"
#include "support/mqtt_probe.h"
#include "support/test_broker.h"
#include "support/test_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace os350host;

namespace {

HostVariable variable(const QString &name, int area, int count, int line) {
    HostVariable v;
    v.name = name;
    v.areaType = area;
    v.count = count;
    v.addressText = QStringLiteral("1");
    v.station = 1;
    v.line = line;
    return v;
}

// A float32 in two registers, up to 30.
HostVariable limited() {
    HostVariable v = variable(QStringLiteral("limit"), 7, 2, 5);
    v.format.typed = true;
    v.format.type = ValueType::Float32;
    v.valueCount = 1;
    v.hasMaximum = true;
    v.maximum = 30;
    return v;
}

const QList<HostVariable> variables = {
    variable(QStringLiteral("data"), 7, 4, 2),
    variable(QStringLiteral("coils"), 1, 4, 3),
    variable(QStringLiteral("inputs"), 0, 8, 4),
    limited(),
};

QJsonObject json(const QByteArray &payload) {
    return QJsonDocument::fromJson(payload).object();
}

// The run's side: records what it is asked; answers as told.
class Requests : public GatewayRequests {
  public:
    enum class Mode { Take, Refuse, AnswerInline };
    struct Taken {
        quint64 id;
        int index;
        QList<int> values;
        bool write;
    };
    Mode mode = Mode::Take;
    MqttGateway *gateway = nullptr;

    bool requestWrite(quint64 id, int index, const QList<int> &values, QString *reason) override {
        return take({id, index, values, true}, reason);
    }
    bool requestRead(quint64 id, int index, QString *reason) override {
        return take({id, index, {}, false}, reason);
    }
    QList<Taken> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }

  private:
    bool take(const Taken &t, QString *reason) {
        if (mode == Mode::Refuse) {
            *reason = QStringLiteral("request queue full");
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.append(t);
        }
        if (mode == Mode::AnswerInline)
            gateway->reportWrite(t.id, mqtt::WriteState::Confirmed, QString());
        return true;
    }
    std::mutex mutex;
    QList<Taken> list;
};

struct Rig {
    TestBroker broker;
    std::unique_ptr<MqttGateway> gateway;
    Requests requests;
    QStringList notices;
    std::mutex noticeMutex;
    QString host = QStringLiteral("127.0.0.1"); // of the broker, for the gateway

    ~Rig() {
        if (gateway)
            gateway->stop();
    }
    bool start(MqttSettings s = MqttSettings(), const QString &brokerExtra = QString()) {
        return startBroker(brokerExtra) && startGateway(s);
    }
    bool startBroker(const QString &extra = QString()) {
        QString error;
        if (!broker.start(&error, extra)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }
    bool startGateway(MqttSettings s, const QList<HostVariable> &vars = variables) {
        QString error;
        s.broker.host = host;
        s.broker.port = broker.port();
        s.reconnectMinSeconds = 1;
        s.reconnectMaxSeconds = 1;
        gateway = std::make_unique<MqttGateway>(s, vars);
        requests.gateway = gateway.get();
        gateway->setRequests(&requests);
        gateway->onNotice = [this](const QString &n) {
            std::lock_guard<std::mutex> lock(noticeMutex);
            notices.append(n);
        };
        if (!gateway->start(&error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }
    QString noticeText() {
        std::lock_guard<std::mutex> lock(noticeMutex);
        return notices.join(QLatin1Char('\n'));
    }
    bool waitConnected() {
        QElapsedTimer t;
        t.start();
        while (!gateway->connected() && t.elapsed() < 15000)
            QThread::msleep(10);
        return gateway->connected();
    }
};

} // namespace

class MqttGatewayTest : public QObject {
    Q_OBJECT

  private slots:
    void valuesStationsAndStatus() {
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 3600;
        QVERIFY(rig.start(s));
        QVERIFY(rig.waitConnected());
        rig.gateway->reportValues(0, {1, 2, 3, 4}, true, 1000);
        rig.gateway->reportValues(2, {1, 0, 0, 0, 0, 0, 0, 1}, false, 1000);
        rig.gateway->reportStation(1, QStringLiteral("online"));
        rig.gateway->reportStation(1, QStringLiteral("online")); // no change, not sent again

        // Once they have reached the broker, a subscriber that comes later
        // sees the retained state.
        MqttProbe early;
        QVERIFY(early.connect(rig.broker.port(), QStringLiteral("os350/#")));
        QVERIFY(early.waitFor([&] {
            return !early.on(QStringLiteral("os350/var/inputs")).isEmpty() &&
                   !early.on(QStringLiteral("os350/station/1")).isEmpty();
        }));
        MqttProbe late;
        QVERIFY(late.connect(rig.broker.port(), QStringLiteral("os350/#")));
        QVERIFY(late.waitForTopic(QStringLiteral("os350/var/inputs")));
        QVERIFY(late.waitForTopic(QStringLiteral("os350/station/1")));
        QVERIFY(late.waitForTopic(QStringLiteral("os350/status")));
        const auto data = late.on(QStringLiteral("os350/var/data"));
        QCOMPARE(data.size(), 1);
        QVERIFY(data.first().retained);
        QCOMPARE(json(data.first().payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({1, 2, 3, 4}));
        const auto inputsMessage = late.waitFirst(QStringLiteral("os350/var/inputs"));
        QVERIFY(inputsMessage);
        const QJsonObject inputs = json(inputsMessage->payload);
        QCOMPARE(inputs.value(QStringLiteral("fresh")).toBool(), false);
        QCOMPARE(inputs.value(QStringLiteral("hex")).toString(), QStringLiteral("81"));
        const auto station = late.waitFirst(QStringLiteral("os350/station/1"));
        QVERIFY(station);
        QCOMPARE(station->payload, QByteArray("online"));
        const auto status = late.waitFirst(QStringLiteral("os350/status"));
        QVERIFY(status);
        QCOMPARE(status->payload, QByteArray("online"));

        // Unchanged values within the refresh period are not sent again;
        // a change is, and so is a change of freshness.
        rig.gateway->reportValues(0, {1, 2, 3, 4}, true, 2000);
        rig.gateway->reportValues(0, {1, 2, 3, 5}, true, 3000);
        QVERIFY(late.waitForTopic(QStringLiteral("os350/var/data"), 2));
        rig.gateway->reportValues(0, {1, 2, 3, 5}, false, 4000);
        rig.gateway->reportStation(1, QStringLiteral("demoted"));
        QVERIFY(late.waitForTopic(QStringLiteral("os350/station/1"), 2));
        QVERIFY(late.waitForTopic(QStringLiteral("os350/var/data"), 3));
        QTest::qWait(300);
        const auto after = late.on(QStringLiteral("os350/var/data"));
        QCOMPARE(after.size(), 3);
        QCOMPARE(qint64(json(after.at(1).payload).value(QStringLiteral("ts")).toDouble()), 3000);
        QCOMPARE(json(after.at(2).payload).value(QStringLiteral("fresh")).toBool(), false);
        QCOMPARE(late.lastPayload(QStringLiteral("os350/station/1")), QByteArray("demoted"));

        // Reports faster than they can go out are merged: the last one is
        // always sent, never lost behind an earlier one.
        for (int i = 0; i < 1000; ++i)
            rig.gateway->reportValues(0, {i, i, i, i}, true, 5000 + i);
        QVERIFY(late.waitFor([&] {
            return json(late.lastPayload(QStringLiteral("os350/var/data")))
                       .value(QStringLiteral("values"))
                       .toArray() == QJsonArray({999, 999, 999, 999});
        }));
        QVERIFY(late.on(QStringLiteral("os350/var/data")).size() <= 1003);

        // A clean stop leaves `offline`.
        rig.gateway->stop();
        QVERIFY(late.waitFor(
            [&] { return late.lastPayload(QStringLiteral("os350/status")) == "offline"; }));
    }

    void refreshRepublishesAsNotFresh() {
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 1;
        QVERIFY(rig.start(s));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/data")));
        rig.gateway->reportValues(0, {7, 7, 7, 7}, true, 1000);
        // No further reports (the line is down): within a few refresh
        // periods the value is published again, not fresh, same values.
        QVERIFY(probe.waitFor(
            [&] {
                const QByteArray m = probe.lastPayload(QStringLiteral("os350/var/data"));
                return !m.isEmpty() && !json(m).value(QStringLiteral("fresh")).toBool();
            },
            15000));
        const QJsonObject last = json(probe.lastPayload(QStringLiteral("os350/var/data")));
        QCOMPARE(last.value(QStringLiteral("values")).toArray(), QJsonArray({7, 7, 7, 7}));
        QCOMPARE(qint64(last.value(QStringLiteral("ts")).toDouble()), 1000);
    }

    // A variable with an interval is reported in the cycles between its
    // reads without a time: republished by the refresh, it keeps the time of
    // the read that gave its values.
    void refreshKeepsTheTimeOfTheLastRead() {
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 1;
        QVERIFY(rig.start(s));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/data")));
        rig.gateway->reportValues(0, {7, 7, 7, 7}, true, 1000);
        QElapsedTimer t;
        t.start();
        // Reported fresh, unread, every 100 ms until the refresh republishes.
        while (probe.on(QStringLiteral("os350/var/data")).size() < 2 && t.elapsed() < 15000) {
            rig.gateway->reportValues(0, {7, 7, 7, 7}, true, -1);
            QTest::qWait(100);
        }
        const auto got = probe.on(QStringLiteral("os350/var/data"));
        QVERIFY2(got.size() >= 2, "the refresh republished nothing");
        const QJsonObject last = json(got.last().payload);
        QVERIFY(last.value(QStringLiteral("fresh")).toBool());
        QCOMPARE(qint64(last.value(QStringLiteral("ts")).toDouble()), 1000);
    }

    void setAndGetRoundTrip_data() {
        QTest::addColumn<int>("protocol");
        QTest::newRow("MQTT 5") << 5;
        QTest::newRow("MQTT 3.1.1") << 4;
    }
    void setAndGetRoundTrip() {
        QFETCH(int, protocol);
        Rig rig;
        MqttSettings s;
        s.protocolVersion = protocol;
        s.qos = 1;
        QVERIFY(rig.start(s));
        QVERIFY(rig.waitConnected());
        MqttProbe probe(protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/+/+/result")));
        QTest::qWait(200); // the gateway's own subscriptions are made on connecting
        QVERIFY(
            probe.publish(QStringLiteral("os350/var/data/set"), "[10, \"0x20\"]", false, "req-1"));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data/set/result")));
        const auto taken = rig.requests.taken();
        QCOMPARE(taken.size(), 1);
        QCOMPARE(taken.first().index, 0);
        QCOMPARE(taken.first().values, (QList<int>{10, 32}));
        // The run reports the outcome later, from its own thread.
        std::thread([&] {
            rig.gateway->reportWrite(taken.first().id, mqtt::WriteState::Confirmed, QString());
        }).join();
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data/set/result"), 2));
        const auto results = probe.on(QStringLiteral("os350/var/data/set/result"));
        QCOMPARE(json(results.at(0).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("queued"));
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("confirmed"));
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({10, 32}));
        // Untyped words: the typed value is the same numbers.
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("value")).toArray(),
                 QJsonArray({10, 32}));
        const QByteArray echoed = protocol == 5 ? QByteArray("req-1") : QByteArray();
        QCOMPARE(results.at(0).correlation, echoed);
        QCOMPARE(results.at(1).correlation, echoed);

        QVERIFY(probe.publish(QStringLiteral("os350/var/inputs/get"), "", false, "g"));
        QVERIFY(probe.waitFor([&] { return rig.requests.taken().size() == 2; }));
        const auto read = rig.requests.taken().at(1);
        QVERIFY(!read.write);
        QCOMPARE(read.index, 2);
        rig.gateway->reportRead(read.id, QStringLiteral("success"), {1, 1, 0, 0, 0, 0, 0, 0},
                                QString());
        const auto answer = probe.waitFirst(QStringLiteral("os350/var/inputs/get/result"));
        QVERIFY(answer);
        const QJsonObject got = json(answer->payload);
        QCOMPARE(got.value(QStringLiteral("result")).toString(), QStringLiteral("success"));
        QCOMPARE(got.value(QStringLiteral("values")).toArray(),
                 QJsonArray({1, 1, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(got.value(QStringLiteral("value")).toArray(),
                 QJsonArray({1, 1, 0, 0, 0, 0, 0, 0}));

        // An outcome reported while the request is being handed over comes
        // after its "queued", never before.
        rig.requests.mode = Requests::Mode::AnswerInline;
        QVERIFY(probe.publish(QStringLiteral("os350/var/coils/set"), "[1,0]"));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/coils/set/result"), 2));
        const auto inline_ = probe.on(QStringLiteral("os350/var/coils/set/result"));
        QCOMPARE(json(inline_.at(0).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("queued"));
        QCOMPARE(json(inline_.at(1).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("confirmed"));
    }

    // A typed write through the gateway: the number goes to the run as the
    // float's two registers (Python's struct.pack('>f', 21.5)), and the
    // result says both; the raw form writes the same registers.
    void typedSetRoundTrip() {
        Rig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/limit/set/result")));
        QTest::qWait(200);
        QVERIFY(probe.publish(QStringLiteral("os350/var/limit/set"), "21.5"));
        QVERIFY(probe.publish(QStringLiteral("os350/var/limit/set"), "{\"values\":[16812,0]}"));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/limit/set/result"), 2));
        const auto taken = rig.requests.taken();
        QCOMPARE(taken.size(), 2);
        for (const auto &t : taken) {
            QCOMPARE(t.index, 3);
            QCOMPARE(t.values, (QList<int>{16812, 0}));
        }
        for (const auto &m : probe.on(QStringLiteral("os350/var/limit/set/result"))) {
            const QJsonObject o = json(m.payload);
            QCOMPARE(o.value(QStringLiteral("result")).toString(), QStringLiteral("queued"));
            QCOMPARE(o.value(QStringLiteral("value")).toDouble(), 21.5);
            QCOMPARE(o.value(QStringLiteral("values")).toArray(), QJsonArray({16812, 0}));
        }
    }

    void badRequestsAreRefused_data() {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("retain");
        QTest::addColumn<bool>("queueFull");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown variable") << "os350/var/nothing/set" << QByteArray("1") << false
                                          << false << "unknown variable 'nothing'";
        QTest::newRow("unknown variable, get") << "os350/var/nothing/get" << QByteArray() << false
                                               << false << "unknown variable 'nothing'";
        QTest::newRow("read-only area")
            << "os350/var/inputs/set" << QByteArray("1") << false << false << "read-only";
        QTest::newRow("out of range") << "os350/var/data/set" << QByteArray("70000") << false
                                      << false << "not a 16-bit number";
        QTest::newRow("bit out of range")
            << "os350/var/coils/set" << QByteArray("[0,2]") << false << false << "is not a bit";
        QTest::newRow("too many values") << "os350/var/data/set" << QByteArray("[1,2,3,4,5]")
                                         << false << false << "5 value(s) for a variable of 4";
        QTest::newRow("not a number") << "os350/var/data/set" << QByteArray("open") << false
                                      << false << "not a 16-bit number";
        QTest::newRow("not a list")
            << "os350/var/data/set" << QByteArray("[1,") << false << false << "not a JSON list";
        QTest::newRow("oversized")
            << "os350/var/data/set" << QByteArray(mqtt::maxRequestBytes + 10, '1') << false << false
            << "larger than the limit";
        QTest::newRow("typed, above the maximum")
            << "os350/var/limit/set" << QByteArray("30.5") << false << false
            << "above the variable's maximum";
        QTest::newRow("typed, not a number") << "os350/var/limit/set" << QByteArray("open") << false
                                             << false << "not a number for float32";
        QTest::newRow("raw form, other key") << "os350/var/limit/set" << QByteArray("{\"v\":1}")
                                             << false << false << "expected {\"values\":[...]}";
        QTest::newRow("retained") << "os350/var/data/set" << QByteArray("1") << true << false
                                  << "retained request";
        QTest::newRow("queue full")
            << "os350/var/data/set" << QByteArray("1") << false << true << "request queue full";
        QTest::newRow("queue full, get")
            << "os350/var/data/get" << QByteArray() << false << true << "request queue full";
    }
    void badRequestsAreRefused() {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(bool, retain);
        QFETCH(bool, queueFull);
        QFETCH(QString, reason);
        Rig rig;
        MqttSettings s;
        // 3.1.1 delivers retained requests on subscribing; MQTT 5 is asked
        // not to, so the retained case is the older protocol's.
        s.protocolVersion = retain ? 4 : 5;
        if (queueFull)
            rig.requests.mode = Requests::Mode::Refuse;
        QVERIFY(rig.startBroker());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/+/+/result")));
        if (retain) {
            // Left on the broker before the host connects.
            QVERIFY(probe.publish(topic, payload, true));
            QTest::qWait(200);
        }
        QVERIFY(rig.startGateway(s));
        QVERIFY(rig.waitConnected());
        QTest::qWait(200);
        if (!retain)
            QVERIFY(probe.publish(topic, payload, false, "c-7"));
        QVERIFY(probe.waitForTopic(topic + QStringLiteral("/result")));
        const auto r = probe.on(topic + QStringLiteral("/result"));
        QCOMPARE(r.size(), 1);
        const QJsonObject o = json(r.first().payload);
        QCOMPARE(o.value(QStringLiteral("result")).toString(), QStringLiteral("refused"));
        QVERIFY2(o.value(QStringLiteral("reason")).toString().contains(reason),
                 r.first().payload.constData());
        if (!retain)
            QCOMPARE(r.first().correlation, QByteArray("c-7"));
        if (!queueFull)
            QVERIFY(rig.requests.taken().isEmpty());
        QCOMPARE(rig.gateway->counters().refused, quint64(1));
    }

    // Discovery over two runs: the first publishes three configs; the second,
    // with one variable fewer, empties that one's config after its status,
    // and leaves the two others retained. With the marker lost (the broker's
    // ACL refuses it) the sweep ends at its timeout with the same outcome.
    void discoveryRemovesEarlierEntities_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("markerRefused");
        QTest::newRow("MQTT 5") << 5 << false;
        QTest::newRow("MQTT 3.1.1") << 4 << false;
        QTest::newRow("marker refused") << 5 << true;
    }
    void discoveryRemovesEarlierEntities() {
        QFETCH(int, protocol);
        QFETCH(bool, markerRefused);
        QTemporaryDir dir;
        QString brokerExtra;
        if (markerRefused) {
            const QString acl = dir.filePath(QStringLiteral("acl"));
            QFile f(acl);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("topic readwrite homeassistant/#\ntopic readwrite os350/var/#\n"
                    "topic readwrite os350/status\ntopic readwrite os350/station/#\n"
                    "topic readwrite os350/stats\n");
            f.close();
            QFile::setPermissions(acl, QFile::ReadOwner | QFile::WriteOwner);
            brokerExtra = QStringLiteral("acl_file %1\n").arg(acl);
        }
        Rig rig;
        QVERIFY(rig.startBroker(brokerExtra));
        MqttSettings s;
        s.protocolVersion = protocol;
        s.discoveryPrefix = QStringLiteral("homeassistant");
        s.discoveryWaitMs = 1000;
        const QList<HostVariable> three = {variable(QStringLiteral("level"), 8, 1, 2),
                                           variable(QStringLiteral("valve"), 1, 1, 3),
                                           variable(QStringLiteral("setpoint"), 7, 1, 4)};
        const QString level = QStringLiteral("homeassistant/sensor/os350/level/config");
        const QString valve = QStringLiteral("homeassistant/switch/os350/valve/config");
        const QString setpoint = QStringLiteral("homeassistant/number/os350/setpoint/config");
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("#")));
        QVERIFY(rig.startGateway(s, three));
        QVERIFY(probe.waitFor([&] {
            return !probe.on(level).isEmpty() && !probe.on(valve).isEmpty() &&
                   !probe.on(setpoint).isEmpty();
        }));
        QCOMPARE(rig.gateway->counters().removed, quint64(0));
        rig.gateway->stop();
        probe.clear();

        QVERIFY(rig.startGateway(s, {three.at(0), three.at(2)}));
        QVERIFY(probe.waitFor([&] { return !probe.on(valve).isEmpty(); }));
        QCOMPARE(probe.on(valve).last().payload, QByteArray());
        QCOMPARE(rig.gateway->counters().removed, quint64(1));
        // The marker went through the broker, or (refused) the timeout ended
        // the sweep.
        QCOMPARE(probe.on(QStringLiteral("os350/discovery/marker")).isEmpty(), markerRefused);
        // Status first, then the configs.
        const auto all = probe.messages();
        int online = -1, firstConfig = -1;
        for (int i = 0; i < all.size(); ++i) {
            if (all.at(i).topic == QLatin1String("os350/status") && all.at(i).payload == "online" &&
                online < 0)
                online = i;
            if (all.at(i).topic.endsWith(QLatin1String("/config")) && firstConfig < 0)
                firstConfig = i;
        }
        QVERIFY(online >= 0);
        QVERIFY2(online < firstConfig, "the configs came before the status");
        // What a new subscriber sees: the two current configs only.
        MqttProbe later;
        QVERIFY(later.connect(rig.broker.port(), QStringLiteral("homeassistant/#")));
        QVERIFY(later.waitFor([&] { return later.messages().size() >= 2; }));
        QTest::qWait(300);
        QStringList retained;
        for (const auto &m : later.messages())
            retained.append(m.topic);
        retained.sort();
        QCOMPARE(retained, (QStringList{setpoint, level}));
    }

    // The deadband of a number, here tenths of an int16 with a band of 0.5:
    // a report is published when a value moved by 0.5 or more from what was
    // last published, or its freshness changed. After each report another
    // variable is reported and waited for: the gateway publishes in the
    // order of the reports, so the report before it has gone out by then,
    // and no two reports are merged into one message.
    void deadband_data() {
        QTest::addColumn<QList<int>>("reports"); // raw values; negative: the same, not fresh
        QTest::addColumn<QList<int>>("published");
        QTest::newRow("below") << QList<int>{215, 219, 211} << QList<int>{215};
        QTest::newRow("at") << QList<int>{215, 220, 215} << QList<int>{215, 220, 215};
        QTest::newRow("above") << QList<int>{215, 300, -300} << QList<int>{215, 300, 300};
        // From what was published, not from the last report: 0.4 and then
        // 0.8 away from 21.5.
        QTest::newRow("drift") << QList<int>{215, 219, 223, 226} << QList<int>{215, 223};
        QTest::newRow("not fresh within the band")
            << QList<int>{215, -216, 216} << QList<int>{215, 216, 216};
    }
    void deadband() {
        QFETCH(QList<int>, reports);
        QFETCH(QList<int>, published);
        HostVariable level = variable(QStringLiteral("level"), 8, 1, 2);
        level.format.typed = true;
        level.format.type = ValueType::Int16;
        level.format.scale = 0.1;
        level.valueCount = 1;
        level.deadband = 0.5;
        const HostVariable end = variable(QStringLiteral("end"), 8, 1, 3);
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 3600;
        QVERIFY(rig.startBroker());
        QVERIFY(rig.startGateway(s, {level, end}));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/+")));
        for (int i = 0; i < reports.size(); ++i) {
            rig.gateway->reportValues(0, {qAbs(reports.at(i))}, reports.at(i) >= 0, 1000 + i);
            rig.gateway->reportValues(1, {i}, true, 1000 + i);
            QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/end"), i + 1));
        }
        QList<int> got;
        for (const auto &m : probe.on(QStringLiteral("os350/var/level")))
            got.append(json(m.payload).value(QStringLiteral("values")).toArray().at(0).toInt());
        QCOMPARE(got, published);
    }

    // Floats: NaN after a number is a change, NaN after NaN (other bits) is
    // not, and neither is +inf after +inf; a number after NaN is again.
    // Registers from Python's struct.pack('>f', ...).
    void deadbandNotFinite() {
        HostVariable flow = variable(QStringLiteral("flow"), 8, 2, 2);
        flow.format.typed = true;
        flow.format.type = ValueType::Float32;
        flow.valueCount = 1;
        flow.deadband = 1;
        const HostVariable end = variable(QStringLiteral("end"), 8, 1, 3);
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 3600;
        QVERIFY(rig.startBroker());
        QVERIFY(rig.startGateway(s, {flow, end}));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/+")));
        const QList<QList<int>> reports = {
            {16812, 0}, // 21.5
            {32704, 0}, // NaN: published
            {32704, 1}, // another NaN
            {32640, 0}, // +inf: published
            {32640, 0}, // the same
            {16812, 0}, // 21.5: published
            {16812, 1}, // 21.500002
        };
        for (int i = 0; i < reports.size(); ++i) {
            rig.gateway->reportValues(0, reports.at(i), true, 1000 + i);
            rig.gateway->reportValues(1, {i}, true, 1000 + i);
            QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/end"), i + 1));
        }
        QList<qint64> ts;
        QStringList notes;
        for (const auto &m : probe.on(QStringLiteral("os350/var/flow"))) {
            const QJsonObject o = json(m.payload);
            ts.append(qint64(o.value(QStringLiteral("ts")).toDouble()));
            notes.append(o.value(QStringLiteral("valueNote")).toString());
            QVERIFY(o.contains(QStringLiteral("value")));
        }
        QCOMPARE(ts, (QList<qint64>{1000, 1001, 1003, 1005}));
        QCOMPARE(notes, (QStringList{QString(), QStringLiteral("value is NaN"),
                                     QStringLiteral("value is +infinity"), QString()}));
    }

    // Within the band, the refresh still republishes: with the newest values.
    void deadbandRefresh() {
        HostVariable level = variable(QStringLiteral("level"), 8, 1, 2);
        level.format.typed = true;
        level.format.type = ValueType::Int16;
        level.format.scale = 0.1;
        level.valueCount = 1;
        level.deadband = 5;
        Rig rig;
        MqttSettings s;
        s.refreshSeconds = 1;
        QVERIFY(rig.startBroker());
        QVERIFY(rig.startGateway(s, {level}));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/level")));
        rig.gateway->reportValues(0, {100}, true, 1);
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/level")));
        // Reported all along (so never stale), always within the band.
        QElapsedTimer t;
        t.start();
        int raw = 100;
        while (probe.on(QStringLiteral("os350/var/level")).size() < 2 && t.elapsed() < 15000) {
            rig.gateway->reportValues(0, {++raw % 2 ? 101 : 102}, true, raw);
            QThread::msleep(20);
        }
        const auto all = probe.on(QStringLiteral("os350/var/level"));
        QVERIFY(all.size() >= 2);
        const QJsonObject again = json(all.at(1).payload);
        QVERIFY(again.value(QStringLiteral("fresh")).toBool());
        const int value = again.value(QStringLiteral("values")).toArray().at(0).toInt();
        QVERIFY2(value == 101 || value == 102, all.at(1).payload.constData());
    }

    // The deadband's test runs on the exchange thread and allocates nothing
    // once a variable has been seen: reports within the band, of typed
    // floats and of untyped words, counted by the replaced malloc (not in
    // the sanitizer builds). The gateway is not started, so no other thread
    // allocates meanwhile.
    void deadbandAllocatesNothing() {
        if (!benchalloc::available())
            QSKIP("allocations are not counted in this build");
        HostVariable flow = variable(QStringLiteral("flow"), 8, 4, 2);
        flow.format.typed = true;
        flow.format.type = ValueType::Float32;
        flow.valueCount = 2;
        flow.deadband = 1000;
        HostVariable words = variable(QStringLiteral("words"), 8, 4, 3);
        words.deadband = 1000;
        MqttSettings s;
        s.refreshSeconds = 3600;
        MqttGateway gateway(s, {flow, words});
        // 21.5 and a little more; 100 and a little more.
        std::vector<QList<int>> floats, raw;
        for (int k = 0; k < 100; ++k) {
            floats.push_back({16812, k, 16812, 99 - k});
            raw.push_back({100 + k % 7, 100, 101, 102 + k % 3});
        }
        gateway.reportValues(0, floats.front(), true, 1);
        gateway.reportValues(1, raw.front(), true, 1);
        benchalloc::start();
        for (int round = 0; round < 10; ++round)
            for (std::size_t k = 1; k < floats.size(); ++k) {
                gateway.reportValues(0, floats[k], true, qint64(k));
                gateway.reportValues(1, raw[k], true, qint64(k));
            }
        QCOMPARE(benchalloc::stop(), std::size_t(0));
        QCOMPARE(gateway.counters().coalesced, quint64(0)); // nothing marked again
    }

    void floodIsBounded() {
        Rig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/data/set/result")));
        QTest::qWait(200);
        // The run takes everything and answers nothing: past the bound on
        // requests in progress, every request is refused, none is lost.
        const int sent = MqttGateway::maxPendingRequests + 40;
        for (int i = 0; i < sent; ++i)
            QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), QByteArray::number(i)));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data/set/result"), sent, 30000));
        int queued = 0, refused = 0;
        for (const auto &m : probe.on(QStringLiteral("os350/var/data/set/result"))) {
            const QString r = json(m.payload).value(QStringLiteral("result")).toString();
            queued += r == QLatin1String("queued");
            refused += r == QLatin1String("refused");
        }
        QCOMPARE(queued, MqttGateway::maxPendingRequests);
        QCOMPARE(refused, 40);
        QCOMPARE(rig.requests.taken().size(), MqttGateway::maxPendingRequests);
        // Answering frees the places again.
        for (const auto &t : rig.requests.taken())
            rig.gateway->reportWrite(t.id, mqtt::WriteState::Failed, QStringLiteral("line down"));
        QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), "1"));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data/set/result"),
                                   sent + MqttGateway::maxPendingRequests + 1, 30000));
        QCOMPARE(json(probe.lastPayload(QStringLiteral("os350/var/data/set/result")))
                     .value(QStringLiteral("result"))
                     .toString(),
                 QStringLiteral("queued"));
    }

    void brokerRestartRepublishes() {
        Rig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.waitConnected());
        rig.gateway->reportValues(0, {4, 3, 2, 1}, true, 1000);
        rig.gateway->reportStation(1, QStringLiteral("online"));
        QString error;
        // The broker keeps nothing over a restart (no persistence): what a
        // new subscriber sees afterwards was published again by the gateway.
        QVERIFY2(rig.broker.restart(&error), qPrintable(error));
        QVERIFY(rig.gateway->counters().connects >= 1);
        QElapsedTimer t;
        t.start();
        while (rig.gateway->counters().connects < 2 && t.elapsed() < 20000)
            QThread::msleep(20);
        QCOMPARE(rig.gateway->counters().connects, quint64(2));
        MqttProbe probe;
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/#")));
        const auto data = probe.waitFirst(QStringLiteral("os350/var/data"));
        QVERIFY(data);
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/station/1")));
        const auto status = probe.waitFirst(QStringLiteral("os350/status"));
        QVERIFY(status);
        QCOMPARE(json(data->payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({4, 3, 2, 1}));
        QCOMPARE(status->payload, QByteArray("online"));
        std::lock_guard<std::mutex> lock(rig.noticeMutex);
        QVERIFY(rig.notices.join(QLatin1Char('\n')).contains(QStringLiteral("trying again")));
    }

    // A write whose outcome comes while the broker is away (restarted): the
    // result is kept and published after the reconnection, once, after its
    // "queued". The subscriber's session is one the broker keeps over its
    // restart (persistence), so it receives what was published while it was
    // not connected yet.
    void resultSurvivesBrokerRestart() {
        Rig rig;
        const QString persistence =
            QStringLiteral("persistence true\npersistence_location %1/\n").arg(rig.broker.folder());
        QVERIFY(rig.start(MqttSettings(), persistence)); // QoS 0: results go at QoS 1 all the same
        QVERIFY(rig.waitConnected());
        const QString topic = QStringLiteral("os350/var/data/set/result");
        MqttProbe probe(MQTT_PROTOCOL_V311, "result-watcher");
        QVERIFY(probe.connect(rig.broker.port(), QStringLiteral("os350/var/+/+/result")));
        QTest::qWait(200); // the gateway's own subscriptions are made on connecting
        QVERIFY(probe.publish(QStringLiteral("os350/var/data/set"), "[7, 8]"));
        QVERIFY(probe.waitForTopic(topic));
        QVERIFY(probe.waitFor([&] { return rig.requests.taken().size() == 1; }));

        rig.broker.stop();
        QVERIFY(probe.waitFor([&] { return !rig.gateway->connected(); }, 20000));
        // The PLC confirms the write while the broker is down.
        rig.gateway->reportWrite(rig.requests.taken().first().id, mqtt::WriteState::Confirmed,
                                 QString());
        QCOMPARE(rig.gateway->keptResults(), 1);
        QString error;
        QVERIFY2(rig.broker.start(&error, persistence, rig.broker.port()), qPrintable(error));

        QVERIFY(probe.waitForTopic(topic, 2, 20000));
        QVERIFY(probe.waitFor([&] { return rig.gateway->keptResults() == 0; }));
        QTest::qWait(500); // a second copy would be here by now
        const auto results = probe.on(topic);
        QCOMPARE(results.size(), 2);
        QCOMPARE(json(results.at(0).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("queued"));
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("result")).toString(),
                 QStringLiteral("confirmed"));
        QCOMPARE(json(results.at(1).payload).value(QStringLiteral("values")).toArray(),
                 QJsonArray({7, 8}));
        QCOMPARE(rig.gateway->counters().resultsDropped, quint64(0));
    }

    // MQTT 5: a request's response topic takes its results, with its
    // correlation data; nothing goes to <topic>/result then. The requester
    // is paho-mqtt, an independent client.
    void responseTopic() {
        Rig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.waitConnected());
        TestProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(OS350_E2E_DIR "/mqtt_response_topic.py"),
                      QString::number(rig.broker.port()), QStringLiteral("os350/var/data/set"),
                      QStringLiteral("[5, 6]"), QStringLiteral("replies/for/me"),
                      QStringLiteral("2")});
        QVERIFY(python.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return rig.requests.taken().size() == 1; }, 20000));
        rig.gateway->reportWrite(rig.requests.taken().first().id, mqtt::WriteState::Confirmed,
                                 QString());
        QVERIFY(python.waitForFinished(30000));
        const QByteArray out = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, out.constData());
        QList<QJsonObject> got;
        for (const QByteArray &line : out.split('\n'))
            if (!line.isEmpty())
                got.append(json(line));
        QCOMPARE(got.size(), 2); // none on os350/var/data/set/result
        QStringList results;
        for (const QJsonObject &m : got) {
            QCOMPARE(m.value(QStringLiteral("topic")).toString(), QStringLiteral("replies/for/me"));
            QCOMPARE(m.value(QStringLiteral("correlation")).toString(), QStringLiteral("corr-7"));
            results.append(json(m.value(QStringLiteral("payload")).toString().toUtf8())
                               .value(QStringLiteral("result"))
                               .toString());
        }
        QCOMPARE(results, (QStringList{QStringLiteral("queued"), QStringLiteral("confirmed")}));
    }

    // TLS: the broker's certificate checked against --mqtt-ca, with and
    // without a client certificate that the broker requires; a broker
    // signed by another CA is not connected to.
    void tls_data() {
        QTest::addColumn<bool>("clientCertificate");
        QTest::addColumn<bool>("rightCa");
        QTest::addColumn<QString>("host");
        QTest::newRow("server certificate") << false << true << "127.0.0.1";
        QTest::newRow("client certificate required") << true << true << "127.0.0.1";
        QTest::newRow("unknown CA") << false << false << "127.0.0.1";
        // The broker listens on 127.0.0.1 only; localhost is ::1 first.
        QTest::newRow("localhost, IPv4 only") << false << true << "localhost";
        // No --mqtt-ca: the system's CAs, which do not know the test's.
        QTest::newRow("system CAs") << false << false << "";
    }
    void tls() {
        QFETCH(bool, clientCertificate);
        QFETCH(bool, rightCa);
        QFETCH(QString, host);
        QTemporaryDir dir;
        auto path = [&](const char *name) { return dir.filePath(QLatin1String(name)); };
        auto openssl = [&](const QStringList &args) {
            TestProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("openssl"), args);
            if (!p.waitForFinished(30000) || p.exitCode() != 0) {
                qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))),
                         p.readAll().constData());
                return false;
            }
            return true;
        };
        // A CA, a second CA, and certificates for the broker (127.0.0.1)
        // and the gateway, signed by the first.
        for (const char *ca : {"ca", "other"})
            QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             QStringLiteral("/CN=test %1").arg(QLatin1String(ca)), "-keyout",
                             path(ca) + ".key", "-out", path(ca) + ".pem"}));
        for (const char *who : {"broker", "gateway"}) {
            QVERIFY(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj",
                             QStringLiteral("/CN=%1").arg(QLatin1String(who)), "-keyout",
                             path(who) + ".key", "-out", path(who) + ".csr"}));
            QFile ext(path(who) + ".ext");
            QVERIFY(ext.open(QIODevice::WriteOnly));
            ext.write(QByteArray(who) == "broker" ? "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                  : "extendedKeyUsage=clientAuth\n");
            ext.close();
            QVERIFY(openssl({"x509", "-req", "-in", path(who) + ".csr", "-CA", path("ca.pem"),
                             "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                             path(who) + ".ext", "-out", path(who) + ".pem"}));
        }
        for (const char *f : {"ca.pem", "broker.pem", "broker.key"})
            QFile::setPermissions(path(f), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther);
        Rig rig;
        QString extra = QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                            .arg(path("ca.pem"), path("broker.pem"), path("broker.key"));
        if (clientCertificate)
            extra += QStringLiteral("require_certificate true\n");
        QVERIFY(rig.startBroker(extra));
        MqttSettings s;
        s.broker.tls = true;
        s.caFile = rightCa ? path("ca.pem") : host.isEmpty() ? QString() : path("other.pem");
        if (host.isEmpty())
            host = QStringLiteral("127.0.0.1");
        if (clientCertificate) {
            s.certFile = path("gateway.pem");
            s.keyFile = path("gateway.key");
        }
        rig.host = host;
        QVERIFY(rig.startGateway(s));
        if (!rightCa) {
            // Said at once, with the reason, not after a timeout.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return rig.noticeText().contains(
                                 QStringLiteral("certificate verify failed"));
                         },
                         5000),
                     qPrintable(rig.noticeText()));
            QVERIFY(!rig.gateway->connected());
            // And so is every later attempt (with the system's CAs the
            // library once refused every attempt after the first).
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             std::lock_guard<std::mutex> lock(rig.noticeMutex);
                             return rig.notices.size() >= 3;
                         },
                         15000),
                     qPrintable(rig.noticeText()));
            std::lock_guard<std::mutex> lock(rig.noticeMutex);
            for (const QString &n : rig.notices)
                QVERIFY2(n.contains(QStringLiteral("certificate verify failed")), qPrintable(n));
            return;
        }
        QVERIFY(rig.waitConnected());
        rig.gateway->reportValues(0, {9, 8, 7, 6}, true, 1000);
        QVERIFY(QTest::qWaitFor([&] { return rig.gateway->unsent() == 0; }, 10000));
        QCOMPARE(rig.gateway->counters().published >= 2, true);
    }

    // No broker at the start: the gateway keeps trying and connects once
    // one is there.
    void brokerDownAtStart() {
        Rig rig;
        const int port = TestBroker::freePort();
        MqttSettings s;
        s.broker.host = QStringLiteral("127.0.0.1");
        s.broker.port = port;
        s.reconnectMinSeconds = 1;
        s.reconnectMaxSeconds = 1;
        rig.gateway = std::make_unique<MqttGateway>(s, variables);
        rig.gateway->setRequests(&rig.requests);
        QString error;
        QVERIFY(rig.gateway->start(&error));
        rig.gateway->reportValues(0, {5, 5, 5, 5}, true, 1000);
        QTest::qWait(1500);
        QVERIFY(!rig.gateway->connected());
        QVERIFY2(rig.broker.start(&error, QString(), port), qPrintable(error));
        QVERIFY(rig.waitConnected());
        MqttProbe probe;
        QVERIFY(probe.connect(port, QStringLiteral("os350/var/data")));
        QVERIFY(probe.waitForTopic(QStringLiteral("os350/var/data")));
    }

    // A broker that refuses the connection: each attempt is reported once,
    // with its reason and the wait before the next one (at least that wait
    // apart, however slow the build).
    void eachFailedAttemptReportedOnce() {
        MqttSettings s;
        s.broker.host = QStringLiteral("127.0.0.1");
        s.broker.port = TestBroker::freePort(); // nobody listens there
        s.reconnectMinSeconds = 1;
        s.reconnectMaxSeconds = 1;
        MqttGateway gateway(s, variables);
        std::mutex mutex;
        QList<std::pair<std::chrono::steady_clock::time_point, QString>> notices;
        gateway.onNotice = [&](const QString &n) {
            std::lock_guard<std::mutex> lock(mutex);
            notices.append({std::chrono::steady_clock::now(), n});
        };
        QString error;
        QVERIFY(gateway.start(&error));
        auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return notices.size();
        };
        QVERIFY(QTest::qWaitFor([&] { return count() >= 3; }, 20000));
        gateway.stop();
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < notices.size(); ++i) {
            QVERIFY2(notices.at(i).second.contains(QStringLiteral("(Connection refused); trying "
                                                                  "again in 1.0 s")),
                     qPrintable(notices.at(i).second));
            if (i > 0)
                QVERIFY(notices.at(i).first - notices.at(i - 1).first >=
                        std::chrono::milliseconds(900));
        }
    }

    // Something listens but never answers (plain: no CONNACK; TLS: no
    // handshake): the attempt ends as a timeout, said with the reason.
    void silentBrokerTimesOut_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("mqtt") << false;
        QTest::newRow("mqtts") << true;
    }
    void silentBrokerTimesOut() {
        QFETCH(bool, tls);
        QTcpServer silent; // the kernel takes the connections; nobody reads them
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        Rig rig;
        MqttSettings s;
        s.broker.tls = tls;
        s.connectTimeoutMs = 1000;
        s.broker.host = QStringLiteral("127.0.0.1");
        s.broker.port = silent.serverPort();
        s.reconnectMinSeconds = 1;
        s.reconnectMaxSeconds = 1;
        rig.gateway = std::make_unique<MqttGateway>(s, variables);
        rig.gateway->onNotice = [&rig](const QString &n) {
            std::lock_guard<std::mutex> lock(rig.noticeMutex);
            rig.notices.append(n);
        };
        QString error;
        QVERIFY(rig.gateway->start(&error));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return rig.noticeText().contains(
                             QStringLiteral("(no answer within 1 s (timeout)); trying again"));
                     },
                     15000),
                 qPrintable(rig.noticeText()));
        QVERIFY(!rig.gateway->connected());
    }

    void userAndPassword_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("file") << "s3cret" << true << true;
        QTest::newRow("environment") << "s3cret" << false << true;
        QTest::newRow("wrong") << "guess" << true << false;
    }
    void userAndPassword() {
        QFETCH(QString, password);
        QFETCH(bool, fromFile);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString passwd = dir.filePath(QStringLiteral("passwd"));
        QCOMPARE(TestProcess::run(QStringLiteral("mosquitto_passwd"),
                                  {QStringLiteral("-c"), QStringLiteral("-b"), passwd,
                                   QStringLiteral("gateway"), QStringLiteral("s3cret")}),
                 0);
        QFile::setPermissions(passwd, QFile::ReadOwner | QFile::WriteOwner);
        MqttSettings s;
        s.user = QStringLiteral("gateway");
        if (fromFile) {
            s.passwordFile = dir.filePath(QStringLiteral("pw"));
            QFile f(s.passwordFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(password.toUtf8() + "\n");
        } else {
            qputenv(mqttPasswordVariable(), password.toUtf8());
        }
        Rig rig;
        const bool started =
            rig.start(s, QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwd));
        qunsetenv(mqttPasswordVariable());
        QVERIFY(started);
        if (accepted) {
            QVERIFY(rig.waitConnected());
            return;
        }
        QTest::qWait(1500);
        QVERIFY(!rig.gateway->connected());
        std::lock_guard<std::mutex> lock(rig.noticeMutex);
        QVERIFY2(rig.notices.join(QLatin1Char('\n')).contains(QStringLiteral("refused")),
                 qPrintable(rig.notices.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(MqttGatewayTest)
#include "tst_mqtt_gateway.moc"
