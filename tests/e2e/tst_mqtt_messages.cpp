// SPDX-License-Identifier: MIT
// The MQTT gateway's pure part: broker addresses, prefixes, variable names
// as topic levels, request topics, payloads and the parsing of set requests.
#include "mqtt/mqtt_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace os350host;

Q_DECLARE_METATYPE(QList<int>)

namespace {

HostVariable variable(const QString &name, int area, int count) {
    HostVariable v;
    v.name = name;
    v.areaType = area;
    v.count = count;
    v.addressText = QStringLiteral("1");
    v.station = 1;
    v.line = 2;
    return v;
}

} // namespace

class MqttMessagesTest : public QObject {
    Q_OBJECT

  private slots:
    void brokerUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::newRow("default port") << "mqtt://localhost" << true << "localhost" << 1883 << false;
        QTest::newRow("port") << "mqtt://broker.plant:1884" << true << "broker.plant" << 1884
                              << false;
        QTest::newRow("tls default port") << "mqtts://b" << true << "b" << 8883 << true;
        QTest::newRow("ipv6") << "mqtt://[::1]:1900" << true << "::1" << 1900 << false;
        QTest::newRow("upper-case scheme") << "MQTT://h:1" << true << "h" << 1 << false;
        QTest::newRow("no scheme") << "localhost:1883" << false << "" << 0 << false;
        QTest::newRow("other scheme") << "http://h:1883" << false << "" << 0 << false;
        QTest::newRow("password in the url") << "mqtt://u:secret@h" << false << "" << 0 << false;
        QTest::newRow("path") << "mqtt://h/x" << false << "" << 0 << false;
        QTest::newRow("bad port") << "mqtt://h:99999" << false << "" << 0 << false;
        QTest::newRow("no host") << "mqtt://:1883" << false << "" << 0 << false;
        QTest::newRow("empty") << "" << false << "" << 0 << false;
    }
    void brokerUrl() {
        QFETCH(QString, url);
        QFETCH(bool, ok);
        mqtt::BrokerAddress a;
        QString error;
        QCOMPARE(mqtt::parseBrokerUrl(url, &a, &error), ok);
        if (!ok) {
            QVERIFY(error.contains(QStringLiteral("--mqtt")));
            QVERIFY(!error.contains(QStringLiteral("secret")) || url.contains(QLatin1Char('@')));
            return;
        }
        QTEST(a.host, "host");
        QTEST(a.port, "port");
        QTEST(a.tls, "tls");
    }

    void prefix_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("ok");
        QTest::newRow("default") << "os350" << true;
        QTest::newRow("levels") << "plant/line-3/os350" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading slash") << "/os350" << false;
        QTest::newRow("trailing slash") << "os350/" << false;
        QTest::newRow("empty level") << "a//b" << false;
        QTest::newRow("plus") << "a/+/b" << false;
        QTest::newRow("hash") << "a/#" << false;
    }
    void prefix() {
        QFETCH(QString, prefix);
        QString error;
        QTEST(mqtt::checkPrefix(prefix, &error), "ok");
    }

    void variableNames_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("complaint"); // empty: accepted
        QTest::newRow("fine") << QStringList{"a", "b_c", "se\"t", "Druck 1"} << "";
        QTest::newRow("slash") << QStringList{"a", "tank/level"} << "'tank/level'";
        QTest::newRow("plus") << QStringList{"a+b"} << "'a+b'";
        QTest::newRow("hash") << QStringList{"#"} << "'#'";
        QTest::newRow("empty") << QStringList{""} << "empty name";
        QTest::newRow("twice") << QStringList{"a", "b", "a"} << "'a' is used twice";
    }
    void variableNames() {
        QFETCH(QStringList, names);
        QFETCH(QString, complaint);
        QList<HostVariable> vars;
        for (const QString &n : names)
            vars.append(variable(n, 7, 1));
        const QString message = mqtt::checkVariableNames(vars);
        if (complaint.isEmpty())
            QVERIFY2(message.isEmpty(), qPrintable(message));
        else
            QVERIFY2(message.contains(complaint), qPrintable(message));
    }

    void requestTopics_data() {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("set") << "os350/var/data/set" << int(mqtt::Request::Set) << "data";
        QTest::newRow("get") << "os350/var/data/get" << int(mqtt::Request::Get) << "data";
        QTest::newRow("value topic") << "os350/var/data" << int(mqtt::Request::None) << "";
        QTest::newRow("result") << "os350/var/data/set/result" << int(mqtt::Request::None) << "";
        QTest::newRow("other prefix") << "other/var/data/set" << int(mqtt::Request::None) << "";
        QTest::newRow("no name") << "os350/var//set" << int(mqtt::Request::None) << "";
    }
    void requestTopics() {
        QFETCH(QString, topic);
        QString name;
        QTEST(int(mqtt::parseRequestTopic(QStringLiteral("os350"), topic, &name)), "kind");
        QTEST(name, "name");
    }

    void variablePayload() {
        const QJsonObject words =
            QJsonDocument::fromJson(mqtt::variablePayload({1, 65535}, false, true, 1700000000123))
                .object();
        QCOMPARE(words.value(QStringLiteral("values")).toArray(), QJsonArray({1, 65535}));
        QCOMPARE(words.value(QStringLiteral("fresh")).toBool(), true);
        QCOMPARE(qint64(words.value(QStringLiteral("ts")).toDouble()), qint64(1700000000123));
        QVERIFY(!words.contains(QStringLiteral("hex")));
        // Nine bits: 1,0,1,1,0,0,0,0 | 1 -> 0x0d 0x01.
        const QJsonObject bits =
            QJsonDocument::fromJson(
                mqtt::variablePayload({1, 0, 1, 1, 0, 0, 0, 0, 1}, true, false, 5))
                .object();
        QCOMPARE(bits.value(QStringLiteral("hex")).toString(), QStringLiteral("0d01"));
        QCOMPARE(bits.value(QStringLiteral("fresh")).toBool(), false);
    }

    void setPayload_data() {
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QList<int>>("values"); // empty: refused
        QTest::addColumn<QString>("reason");
        QTest::newRow("number") << 7 << 4 << QByteArray("1234") << QList<int>{1234} << "";
        QTest::newRow("negative") << 7 << 4 << QByteArray("-1") << QList<int>{65535} << "";
        QTest::newRow("hex") << 7 << 4 << QByteArray(" 0xBEEF\n") << QList<int>{0xBEEF} << "";
        QTest::newRow("list") << 7 << 4 << QByteArray("[1, \"0x10\", 65535]")
                              << QList<int>{1, 16, 65535} << "";
        QTest::newRow("bits") << 1 << 4 << QByteArray("[true, 0, \"on\", 1]")
                              << QList<int>{1, 0, 1, 1} << "";
        QTest::newRow("one bit") << 1 << 4 << QByteArray("1") << QList<int>{1} << "";
        QTest::newRow("too many") << 7 << 2 << QByteArray("[1,2,3]") << QList<int>{}
                                  << "3 value(s) for a variable of 2";
        QTest::newRow("empty list") << 7 << 2 << QByteArray("[]") << QList<int>{} << "0 value(s)";
        QTest::newRow("empty payload")
            << 7 << 2 << QByteArray("") << QList<int>{} << "empty payload";
        QTest::newRow("out of range")
            << 7 << 2 << QByteArray("65536") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("below range")
            << 7 << 2 << QByteArray("[-32769]") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("bit out of range")
            << 1 << 2 << QByteArray("2") << QList<int>{} << "is not a bit";
        QTest::newRow("word") << 7 << 2 << QByteArray("hello") << QList<int>{}
                              << "'hello' is not a 16-bit number";
        QTest::newRow("negative hex")
            << 7 << 2 << QByteArray("0x-5") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("hex without digits")
            << 7 << 2 << QByteArray("0x") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("fraction") << 7 << 2 << QByteArray("[1.5]") << QList<int>{}
                                  << "not a whole number";
        QTest::newRow("object in list")
            << 7 << 2 << QByteArray("[{}]") << QList<int>{} << "not a number";
        QTest::newRow("bool for a word")
            << 7 << 2 << QByteArray("[true]") << QList<int>{} << "not a number";
        QTest::newRow("broken json")
            << 7 << 2 << QByteArray("[1,") << QList<int>{} << "not a JSON list";
        QTest::newRow("json object")
            << 7 << 2 << QByteArray("{\"v\":1}") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("oversized") << 7 << 2 << QByteArray(mqtt::maxRequestBytes + 1, ' ') + "1"
                                   << QList<int>{} << "larger than the limit";
    }
    void setPayload() {
        QFETCH(int, area);
        QFETCH(int, count);
        QFETCH(QByteArray, payload);
        QFETCH(QList<int>, values);
        QFETCH(QString, reason);
        QList<int> got;
        QString error;
        const bool ok = mqtt::parseSetPayload(payload, variable(QStringLiteral("v"), area, count),
                                              &got, &error);
        QCOMPARE(ok, !values.isEmpty());
        if (ok)
            QCOMPARE(got, values);
        else
            QVERIFY2(error.contains(reason), qPrintable(error));
    }
};

QTEST_APPLESS_MAIN(MqttMessagesTest)
#include "tst_mqtt_messages.moc"
