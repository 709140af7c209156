// SPDX-License-Identifier: MIT
// The MQTT gateway's pure part: broker addresses, prefixes, variable names
// as topic levels, request topics, payloads with the typed value, the
// parsing of set requests (raw, typed, the raw form) and the Home Assistant
// discovery configs.
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_discovery.h"
#include "mqtt/mqtt_messages.h"

#include "areas.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace os350host;

// Runs the gateway's pure functions on plain strings, bytes and register values and compares what
// comes back, mostly from tables. A slot ending in `_data` fills the rows, and the slot with the
// same name without that ending runs once per row and fetches the columns by name, so the two must
// be renamed together. The helpers variable() and typed() build the HostVariable inputs, and no
// state passes from one test to the next. Rows store their columns by metatype, hence the two
// declarations here: without them the lists and variables could not be table columns.
Q_DECLARE_METATYPE(QList<int>)
Q_DECLARE_METATYPE(os350host::HostVariable)

namespace {

// Untyped variable with a fixed address, station and line; the format is left as HostVariable sets
// it up. The station is not 0, so discovery treats the variable as readable unless a test changes
// that.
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

// A typed variable of `registers` words (or bits) holding `values` values.
HostVariable typed(int area, ValueType type, int registers, int values, double scale = 1) {
    // The count is in registers or bits, valueCount in decoded values: two Float32 values are 4
    // registers and 2 values. Nothing here checks that the two agree, so the caller has to pass a
    // matching pair.
    HostVariable v = variable(QStringLiteral("t"), area, registers);
    v.format.typed = true;
    v.format.type = type;
    v.format.scale = scale;
    v.valueCount = values;
    // A string is measured in bytes, two to a register: 2 registers hold 4 bytes, which is why
    // "ABCDE" is too long in the set request table.
    if (type == ValueType::String)
        v.stringLength = 2 * registers;
    return v;
}

} // namespace

// Qt Test finds the private slots through the meta object and runs them in the order of
// declaration; a `_data` slot is not run as a test of its own.
class MqttMessagesTest : public QObject {
    Q_OBJECT

  private slots:
    void brokerUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        // Without a port in the address the scheme decides: 1883 for mqtt, 8883 for mqtts.
        QTest::newRow("default port") << "mqtt://localhost" << true << "localhost" << 1883 << false;
        QTest::newRow("port") << "mqtt://broker.plant:1884" << true << "broker.plant" << 1884
                              << false;
        QTest::newRow("tls default port") << "mqtts://b" << true << "b" << 8883 << true;
        // The brackets belong to the URL syntax and only keep the colons of the address apart from
        // the port, so the host comes back without them.
        QTest::newRow("ipv6") << "mqtt://[::1]:1900" << true << "::1" << 1900 << false;
        // Schemes are compared without regard to case, and 1 is the lowest usable port.
        QTest::newRow("upper-case scheme") << "MQTT://h:1" << true << "h" << 1 << false;
        // General URL syntax reads "localhost:1883" as scheme "localhost" with path "1883", so a
        // forgotten scheme has to end in a refusal and not in a strange address.
        QTest::newRow("no scheme") << "localhost:1883" << false << "" << 0 << false;
        QTest::newRow("other scheme") << "http://h:1883" << false << "" << 0 << false;
        QTest::newRow("password in the url") << "mqtt://u:secret@h" << false << "" << 0 << false;
        // The address names a broker and nothing more; a path would have no meaning, so it is
        // refused instead of dropped silently.
        QTest::newRow("path") << "mqtt://h/x" << false << "" << 0 << false;
        // Ports are 16-bit, so 99999 lies above the highest one, 65535.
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
            // The message has to name the command line option, so that the user knows which
            // argument to correct.
            QVERIFY(error.contains(QStringLiteral("--mqtt")));
            QVERIFY(!error.contains(QStringLiteral("secret")) || url.contains(QLatin1Char('@')));
            // In refused rows the host, port and tls columns are mere fillers; the address is not
            // looked at after a refusal.
            return;
        }
        // QTEST compares with the column of the given name in the current row, so these columns
        // need no QFETCH.
        QTEST(a.host, "host");
        QTEST(a.port, "port");
        QTEST(a.tls, "tls");
    }

    void prefix_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("ok");
        QTest::newRow("default") << "os350" << true;
        // A prefix may span several levels, but none of them may be empty: a slash at the start,
        // at the end or next to another slash would make an empty one.
        QTest::newRow("levels") << "plant/line-3/os350" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading slash") << "/os350" << false;
        QTest::newRow("trailing slash") << "os350/" << false;
        QTest::newRow("empty level") << "a//b" << false;
        // '+' and '#' are wildcards for subscriptions; a topic that is published to must not
        // contain them.
        QTest::newRow("plus") << "a/+/b" << false;
        QTest::newRow("hash") << "a/#" << false;
        // What a broker refuses in a topic (it drops the client), or keeps
        // to itself ($SYS: no subscriber sees it).
        QTest::newRow("broker's own") << "$SYS" << false;
        // Only the first character of the whole prefix counts: "$share/x" is refused, while the
        // next row has dollars inside and at the end of levels and passes.
        QTest::newRow("dollar level") << "$share/x" << false;
        QTest::newRow("dollar inside") << "a$b/c$" << true;
        // The bytes c2 85 are U+0085, one of the control characters from U+0080 to U+009F. A check
        // that stops at the ASCII controls and DEL would let it through.
        QTest::newRow("U+0085") << QString::fromUtf8("plant\xc2\x85") << false;
        QTest::newRow("tab") << "a\tb" << false;
        QTest::newRow("DEL") << "a\x7f" << false;
        QTest::newRow("U+FFFE") << QString::fromUtf8("a\xef\xbf\xbe") << false;
        QTest::newRow("U+FDD0") << QString::fromUtf8("a\xef\xb7\x90") << false;
        // U+1FFFF lies beyond the 16-bit range, so QString stores it as the surrogates D83F DFFF.
        // Looking at single QChars would miss it; the check has to work on whole code points.
        QTest::newRow("U+1FFFF") << QString::fromUtf8("a\xf0\x9f\xbf\xbf") << false;
        // The nearest accepted neighbours: U+00A0 follows directly after the control characters
        // that end at U+009F, and U+FFFD comes right before the non-character U+FFFE.
        QTest::newRow("U+00A0 and U+FFFD") << QString::fromUtf8("a\xc2\xa0\xef\xbf\xbd") << true;
        // Also a surrogate pair, but an ordinary character: the halves of a valid pair must not
        // cause a refusal.
        QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x8c\xa1") << true;
    }
    void prefix() {
        QFETCH(QString, prefix);
        QFETCH(bool, ok);
        // Starts empty and has to stay empty when the prefix is accepted, so a caller may go by
        // the text as well as by the result.
        QString error;
        QCOMPARE(mqtt::checkPrefix(prefix, &error), ok);
        QCOMPARE(error.isEmpty(), ok); // a refusal says why
    }

    void variableNames_data() {
        QTest::addColumn<QStringList>("names");
        // Holds only the telling part of the message, since the check below looks for it anywhere
        // in the text.
        QTest::addColumn<QString>("complaint"); // empty: accepted
        // Spaces, quotes and underscores are allowed in a topic level. What discovery ids cannot
        // carry is escaped there and is no reason to refuse a name here.
        QTest::newRow("fine") << QStringList{"a", "b_c", "se\"t", "Druck 1"} << "";
        // A name has to remain one topic level; "tank/level" would turn into two, and the request
        // topic could no longer be taken apart.
        QTest::newRow("slash") << QStringList{"a", "tank/level"} << "'tank/level'";
        QTest::newRow("plus") << QStringList{"a+b"} << "'a+b'";
        QTest::newRow("hash") << QStringList{"#"} << "'#'";
        QTest::newRow("empty") << QStringList{""} << "empty name";
        // The name is what tells the topics of two variables apart, so a second "a" would share
        // the topics of the first.
        QTest::newRow("twice") << QStringList{"a", "b", "a"} << "'a' is used twice";
        QTest::newRow("U+0085") << QStringList{QString::fromUtf8("a\xc2\x85")}
                                << "the control character U+0085";
        // Built from a QChar, because a NUL inside a string literal would end the text and leave
        // an empty name.
        QTest::newRow("NUL") << QStringList{QString(QChar(0))} << "the control character U+0000";
        QTest::newRow("U+FFFE") << QStringList{QString::fromUtf8("\xef\xbf\xbe")}
                                << "non-character U+FFFE";
        QTest::newRow("U+FDEF") << QStringList{QString::fromUtf8("x\xef\xb7\xaf")}
                                << "non-character U+FDEF";
        // The last two code points of each Unicode plane are non-characters. This is the very last
        // one, stored as the surrogates DBFF DFFF.
        QTest::newRow("U+10FFFF") << QStringList{QString::fromUtf8("\xf4\x8f\xbf\xbf")}
                                  << "non-character U+10FFFF";
        // The block of non-characters runs from U+FDD0 to U+FDEF; these two sit just outside it on
        // either side.
        QTest::newRow("U+FDCF and U+FDF0 are characters")
            << QStringList{QString::fromUtf8("\xef\xb7\x8f\xef\xb7\xb0")} << "";
        // "os350/var/" + name + "/set/result" is 21 bytes besides the name.
        QTest::newRow("longest topic") << QStringList{QString(65535 - 21, QLatin1Char('n'))} << "";
        // 65515 bytes of name and the 21 others make 65536, one more than the 16-bit length field
        // of an MQTT string can express.
        QTest::newRow("one byte too long") << QStringList{QString(65535 - 20, QLatin1Char('n'))}
                                           << "longer than MQTT's 65535 bytes";
        // The limit counts bytes, not characters: U+00E9 takes two, so 32758 characters are 65516
        // bytes and the topic comes to 65537. Counted as characters it would be only 32779 and
        // pass.
        QTest::newRow("multibyte too long")
            << QStringList{QString(32758, QChar(0xE9))} << "65516 bytes in UTF-8";
    }
    void variableNames() {
        QFETCH(QStringList, names);
        QFETCH(QString, complaint);
        QList<HostVariable> vars;
        for (const QString &n : names)
            vars.append(variable(n, 7, 1));
        // The whole list goes in at once because duplicates show only across names, and the prefix
        // because its length counts towards the topic limit. An empty message means accepted.
        const QString message = mqtt::checkVariableNames(vars, QStringLiteral("os350"));
        if (complaint.isEmpty())
            QVERIFY2(message.isEmpty(), qPrintable(message));
        else
            QVERIFY2(message.contains(complaint), qPrintable(message));
    }

    // The wait before the next broker connection attempt: random over the
    // whole range from the shortest to the doubling cap (full jitter), never
    // past the longest, the cap never overflowing however many failures.
    void retryDelay_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<int>("capMs");
        // The cap is the shortest wait doubled once per failure: 1000 ms becomes 2000 after one,
        // 4000 after two and 16000 after four.
        QTest::newRow("first") << 1 << 1000 << 30000 << 2000;
        QTest::newRow("second") << 2 << 1000 << 30000 << 4000;
        QTest::newRow("fourth") << 4 << 1000 << 30000 << 16000;
        // Five doublings would give 32000 ms, so the longest wait takes over.
        QTest::newRow("fifth, capped") << 5 << 1000 << 30000 << 30000;
        // Doubling a thousand times would overflow an integer long before the end; the cap must
        // still come out as the longest wait.
        QTest::newRow("many") << 1000 << 1000 << 30000 << 30000;
        // The range shrinks to a single value, so the draw has to cope with equal bounds.
        QTest::newRow("shortest is longest") << 3 << 1000 << 1000 << 1000;
    }
    void retryDelay() {
        QFETCH(int, failures);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        QFETCH(int, capMs);
        // The fixed seed gives the same numbers in each run, so a failure can be repeated.
        std::mt19937 random(7);
        // Both start at the opposite end of the range, so that the first draw replaces them and
        // they then follow the smallest and largest wait seen.
        int low = capMs, high = minMs;
        QSet<int> seen;
        for (int i = 0; i < 2000; ++i) {
            const int ms = MqttClient::retryDelayMs(failures, minMs, maxMs, random);
            QVERIFY2(ms >= minMs && ms <= capMs, qPrintable(QString::number(ms)));
            low = qMin(low, ms);
            high = qMax(high, ms);
            seen.insert(ms);
        }
        // The draws must reach the lowest and the highest tenth of the range. In the first row
        // that is 100 ms, so some wait is at most 1100 and some at least 1900; 2000 even draws
        // practically cannot miss either.
        const int tenth = (capMs - minMs) / 10;
        QVERIFY(low <= minMs + tenth);
        QVERIFY(high >= capMs - tenth);
        // The narrowest real range has 1001 values, of which 2000 even draws hit about 865, so 500
        // leaves ample room. With equal bounds only one value is possible and the check is
        // skipped.
        if (capMs > minMs)
            QVERIFY(seen.size() > 500); // not a few fixed steps
    }

    void requestTopics_data() {
        QTest::addColumn<QString>("topic");
        // The enum travels as an int, which QTest can store and print without a metatype
        // declaration for it.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("set") << "os350/var/data/set" << int(mqtt::Request::Set) << "data";
        QTest::newRow("get") << "os350/var/data/get" << int(mqtt::Request::Get) << "data";
        QTest::newRow("value topic") << "os350/var/data" << int(mqtt::Request::None) << "";
        // Begins like a set request but goes one level further. It must not count as a request, or
        // an answer could be taken for a new order to write.
        QTest::newRow("result") << "os350/var/data/set/result" << int(mqtt::Request::None) << "";
        QTest::newRow("other prefix") << "other/var/data/set" << int(mqtt::Request::None) << "";
        // An empty level between the slashes gives no request at all, rather than a request for a
        // variable with an empty name.
        QTest::newRow("no name") << "os350/var//set" << int(mqtt::Request::None) << "";
    }
    // The requester may name the topic for the answer. It is used only if a message can be
    // published there; otherwise the answer goes to the request topic with "/result" added.
    void responseTopics_data() {
        QTest::addColumn<QString>("response");
        QTest::addColumn<QString>("result");
        const QString own = QStringLiteral("os350/var/data/set/result");
        // An empty string stands for a request that named no response topic.
        QTest::newRow("none") << "" << own;
        QTest::newRow("given") << "replies/7"
                               << "replies/7";
        // An answer cannot be published to a wildcard, so the requester's wish is set aside
        // instead of losing the answer.
        QTest::newRow("wildcard") << "replies/+" << own;
        QTest::newRow("hash") << "replies/#" << own;
        QTest::newRow("control character") << "replies\x01" << own;
        // The limit from both sides: 65535 bytes fit into an MQTT string and are used as given,
        // 65536 do not and fall back to the default topic.
        QTest::newRow("longest") << QString(65535, QLatin1Char('r'))
                                 << QString(65535, QLatin1Char('r'));
        QTest::newRow("too long") << QString(65536, QLatin1Char('r')) << own;
    }
    void responseTopics() {
        QFETCH(QString, response);
        QTEST(mqtt::resultTopic(QStringLiteral("os350/var/data/set"), response), "result");
    }

    void requestTopics() {
        QFETCH(QString, topic);
        // Checked for refused topics too: when the kind is None the name has to be empty, so no
        // half-parsed name gets out.
        QString name;
        QTEST(int(mqtt::parseRequestTopic(QStringLiteral("os350"), topic, &name)), "kind");
        QTEST(name, "name");
    }

    void variablePayload() {
        // This overload takes the bare numbers: the first flag says whether they are bits, the
        // second whether they are fresh.
        const QJsonObject words =
            QJsonDocument::fromJson(mqtt::variablePayload({1, 65535}, false, true, 1700000000123))
                .object();
        QCOMPARE(words.value(QStringLiteral("values")).toArray(), QJsonArray({1, 65535}));
        QCOMPARE(words.value(QStringLiteral("fresh")).toBool(), true);
        // JSON numbers arrive as doubles. A time in milliseconds is far below 2^53, so it survives
        // the way there and back without rounding.
        QCOMPARE(qint64(words.value(QStringLiteral("ts")).toDouble()), qint64(1700000000123));
        // Only bits get the packed form; for words the key is missing altogether rather than
        // empty.
        QVERIFY(!words.contains(QStringLiteral("hex")));
        // Nine bits: 1,0,1,1,0,0,0,0 | 1 -> 0x0d 0x01.
        const QJsonObject bits =
            QJsonDocument::fromJson(
                mqtt::variablePayload({1, 0, 1, 1, 0, 0, 0, 0, 1}, true, false, 5))
                .object();
        // The first bit goes into the lowest place: bits 0, 2 and 3 make 1 + 4 + 8 = 13, or 0d.
        // The ninth bit opens a second byte as its lowest bit, 01.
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
        // Negative numbers are taken as 16-bit two's complement, -1 as 65535. The accepted range
        // is therefore -32768 to 65535, and the refusal rows below lie one step beyond each end.
        QTest::newRow("negative") << 7 << 4 << QByteArray("-1") << QList<int>{65535} << "";
        // White space around the number is ignored, so a payload sent with a line break at the end
        // still works.
        QTest::newRow("hex") << 7 << 4 << QByteArray(" 0xBEEF\n") << QList<int>{0xBEEF} << "";
        // Strings inside a list follow the rules for text, which is the way to put hex into JSON.
        QTest::newRow("list") << 7 << 4 << QByteArray("[1, \"0x10\", 65535]")
                              << QList<int>{1, 16, 65535} << "";
        // Bits may be mixed freely as JSON booleans, numbers and words; for a register, true is
        // refused further down.
        QTest::newRow("bits") << 1 << 4 << QByteArray("[true, 0, \"on\", 1]")
                              << QList<int>{1, 0, 1, 1} << "";
        QTest::newRow("one bit") << 1 << 4 << QByteArray("1") << QList<int>{1} << "";
        // The variable's count is an upper limit. Fewer values are fine, as the rows with one
        // value for four registers show.
        QTest::newRow("too many") << 7 << 2 << QByteArray("[1,2,3]") << QList<int>{}
                                  << "3 value(s) for a variable of 2";
        // Well-formed JSON, but a write of nothing: refused with the count, not with a complaint
        // about syntax.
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
        // A sign is allowed only in front of decimal digits; after "0x" nothing but hex digits may
        // follow.
        QTest::newRow("negative hex")
            << 7 << 2 << QByteArray("0x-5") << QList<int>{} << "not a 16-bit number";
        QTest::newRow("hex without digits")
            << 7 << 2 << QByteArray("0x") << QList<int>{} << "not a 16-bit number";
        // Inside a list the value is a JSON number, so the reason can be more exact than the one
        // for plain text.
        QTest::newRow("fraction") << 7 << 2 << QByteArray("[1.5]") << QList<int>{}
                                  << "not a whole number";
        QTest::newRow("object in list")
            << 7 << 2 << QByteArray("[{}]") << QList<int>{} << "not a number";
        QTest::newRow("bool for a word")
            << 7 << 2 << QByteArray("[true]") << QList<int>{} << "not a number";
        // A payload that opens with a bracket is held to be a list, so the message speaks of JSON
        // and not of a bad number.
        QTest::newRow("broken json")
            << 7 << 2 << QByteArray("[1,") << QList<int>{} << "not a JSON list";
        // This parser knows no objects and reads them as failed text. The raw form with "values"
        // is handled by parseRequestPayload, tested below.
        QTest::newRow("json object")
            << 7 << 2 << QByteArray("{\"v\":1}") << QList<int>{} << "not a 16-bit number";
        // Blanks that would trim down to a valid "1". The size has to be judged on the payload as
        // received, not on what remains after trimming.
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
        // No accepted row has an empty list, so emptiness can stand for a refusal without a column
        // of its own.
        QCOMPARE(ok, !values.isEmpty());
        if (ok)
            QCOMPARE(got, values);
        else
            QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // The typed value beside the raw values, compared byte for byte with
    // what QJsonDocument makes of the expected object. The registers of
    // floats and 32-bit numbers are Python's struct.pack('>f', 21.5) and the
    // like, split into big-endian words.
    void typedPayload_data() {
        QTest::addColumn<HostVariable>("v");
        QTest::addColumn<QList<int>>("raw");
        // Kept as text so that a row can say null, a list or a string alike.
        QTest::addColumn<QByteArray>("value"); // JSON text of the expected value
        QTest::addColumn<QString>("note");     // empty: none
        const auto f32 = typed(8, ValueType::Float32, 2, 1);
        // 21.5 is 41ac0000 as a float, and the words 41ac and 0000 are 16812 and 0 in decimal.
        QTest::newRow("float32") << f32 << QList<int>{16812, 0} << QByteArray("21.5") << "";
        // 32704 is 7fc0, a NaN. JSON has no way to write one, so the value becomes null and the
        // note tells what it was. The infinities below are 7f80 and, with the sign bit set, ff80.
        QTest::newRow("float32 NaN")
            << f32 << QList<int>{32704, 0} << QByteArray("null") << "value is NaN";
        QTest::newRow("float32 +inf")
            << f32 << QList<int>{32640, 0} << QByteArray("null") << "value is +infinity";
        QTest::newRow("float32 -inf")
            << f32 << QList<int>{65408, 0} << QByteArray("null") << "value is -infinity";
        // With several values the note says which one is meant, counted from 1, and the others
        // keep their numbers.
        QTest::newRow("two floats, one NaN")
            << typed(8, ValueType::Float32, 4, 2) << QList<int>{16812, 0, 32704, 0}
            << QByteArray("[21.5,null]") << "value 2 is NaN";
        QTest::newRow("float64") << typed(7, ValueType::Float64, 4, 1) << QList<int>{16376, 0, 0, 0}
                                 << QByteArray("1.5") << "";
        // ffff fffe is -2 with the high word first. The swapped variant below gets the same two
        // words in the other order and must decode to the same number.
        QTest::newRow("int32") << typed(7, ValueType::Int32, 2, 1) << QList<int>{65535, 65534}
                               << QByteArray("-2") << "";
        auto swapped = typed(7, ValueType::Int32, 2, 1);
        swapped.format.order = WordOrder::WordSwapped;
        QTest::newRow("int32 word-swapped")
            << swapped << QList<int>{65534, 65535} << QByteArray("-2") << "";
        // The high word counts 65536 times: 1 * 65536 + 34464 = 100000.
        QTest::newRow("uint32") << typed(7, ValueType::UInt32, 2, 1) << QList<int>{1, 34464}
                                << QByteArray("100000") << "";
        // The raw 215 times the scale of 0.1 has to appear as 21.5 without a tail of rounding
        // digits.
        QTest::newRow("int16 tenths")
            << typed(7, ValueType::Int16, 1, 1, 0.1) << QList<int>{215} << QByteArray("21.5") << "";
        // 16706 is 4142, the letters "AB". The zero bytes of the second register are padding and
        // do not show up in the text.
        QTest::newRow("string") << typed(7, ValueType::String, 2, 1) << QList<int>{16706, 0}
                                << QByteArray("\"AB\"") << "";
        QTest::newRow("bool") << typed(1, ValueType::Bool, 2, 2) << QList<int>{1, 0}
                              << QByteArray("[true,false]") << "";
        // A single value stands alone, two or more form a list. Readers such as the discovery
        // templates rely on this: they use `value` or `value[0]` depending on the number of
        // values.
        QTest::newRow("untyped word")
            << variable(QStringLiteral("w"), 7, 1) << QList<int>{7} << QByteArray("7") << "";
        QTest::newRow("untyped words") << variable(QStringLiteral("w"), 7, 2)
                                       << QList<int>{1, 65535} << QByteArray("[1,65535]") << "";
        // Without a type, bits remain the numbers 0 and 1; only the Bool type turns them into true
        // and false.
        QTest::newRow("untyped bits") << variable(QStringLiteral("b"), 0, 3) << QList<int>{1, 0, 1}
                                      << QByteArray("[1,0,1]") << "";
    }
    void typedPayload() {
        QFETCH(HostVariable, v);
        QFETCH(QList<int>, raw);
        QFETCH(QByteArray, value);
        QFETCH(QString, note);
        // A JSON document has an array or an object at its top, so the bare value is wrapped in
        // brackets and taken out again.
        const QJsonValue expected = QJsonDocument::fromJson("[" + value + "]").array().at(0);
        // QJsonObject keeps its keys sorted, so the order of the inserts below has no effect on
        // the reference text.
        QJsonObject o;
        o.insert(QStringLiteral("fresh"), true);
        // Packed here independently of the tested code. Adding 7 before dividing rounds up, so 3
        // bits still get one byte.
        if (os350::isBitArea(v.areaType)) {
            // Eight bits to a byte, the first in the lowest bit.
            QByteArray packed((raw.size() + 7) / 8, '\0');
            // The bits 1,0,1 set the places 0 and 2, which gives 1 + 4 = 5 and the text "05". The
            // cast to quint8 keeps a byte with its top bit set from being extended as a negative
            // char.
            for (int k = 0; k < raw.size(); ++k)
                if (raw.at(k))
                    packed[k / 8] = char(quint8(packed.at(k / 8)) | (1u << (k % 8)));
            o.insert(QStringLiteral("hex"), QString::fromLatin1(packed.toHex()));
        }
        o.insert(QStringLiteral("ts"), qint64(1700000000123));
        o.insert(QStringLiteral("value"), expected);
        // The note appears only when there is something to explain; an empty one would break the
        // comparison of bytes.
        if (!note.isEmpty())
            o.insert(QStringLiteral("valueNote"), note);
        QJsonArray a;
        for (int r : raw)
            a.append(r);
        o.insert(QStringLiteral("values"), a);
        const QByteArray reference = QJsonDocument(o).toJson(QJsonDocument::Compact);
        QCOMPARE(mqtt::variablePayload(v, raw, true, 1700000000123), reference);

        // The results of a write and of a read carry the same fields.
        o.remove(QStringLiteral("fresh"));
        // Word areas have no such key, and removing a missing one does nothing, so no branch is
        // needed.
        o.remove(QStringLiteral("hex"));
        o.insert(QStringLiteral("result"), QStringLiteral("confirmed"));
        QCOMPARE(
            mqtt::setResultPayload(mqtt::WriteState::Confirmed, QString(), v, raw, 1700000000123),
            QJsonDocument(o).toJson(QJsonDocument::Compact));
        // Inserting under an existing key replaces the value, so the object from the write result
        // serves for the read result too.
        o.insert(QStringLiteral("result"), QStringLiteral("success"));
        QCOMPARE(
            mqtt::getResultPayload(QStringLiteral("success"), QString(), v, raw, 1700000000123),
            QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // Results without values have no value either.
    void typedResultsWithoutValues() {
        const HostVariable v = typed(8, ValueType::Float32, 2, 1);
        const QJsonObject refused =
            QJsonDocument::fromJson(
                mqtt::setResultPayload(mqtt::WriteState::Refused, QStringLiteral("no"), v, {}, 1))
                .object();
        // keys() returns them sorted. The exact list also proves that neither "value" nor "values"
        // is sent when there are no registers.
        QCOMPARE(refused.keys(), (QStringList{QStringLiteral("reason"), QStringLiteral("result"),
                                              QStringLiteral("ts")}));
        const QJsonObject failed =
            QJsonDocument::fromJson(mqtt::getResultPayload(QStringLiteral("failure"),
                                                           QStringLiteral("timeout"), v, {}, 1))
                .object();
        QVERIFY(!failed.contains(QStringLiteral("value")));
    }

    // A set request for a typed variable, and the raw form for any: the
    // registers that go to the PLC (Python's struct as above), or the
    // refusal with its reason.
    void typedSetPayload_data() {
        QTest::addColumn<HostVariable>("v");
        QTest::addColumn<QByteArray>("payload");
        // In registers, not values: a list as long as the write itself.
        QTest::addColumn<QList<int>>("raw"); // empty: refused
        QTest::addColumn<QString>("reason");
        // Area 7 can be written, whereas the payload table above uses area 8, which discovery
        // treats as read-only.
        const auto f32 = typed(7, ValueType::Float32, 2, 1);
        QTest::newRow("float, JSON number")
            << f32 << QByteArray("21.5") << QList<int>{16812, 0} << "";
        QTest::newRow("float, in a list")
            << f32 << QByteArray(" [21.5] ") << QList<int>{16812, 0} << "";
        QTest::newRow("float, JSON string")
            << f32 << QByteArray("\"21.5\"") << QList<int>{16812, 0} << "";
        // JSON cannot express NaN, so plain text is the way to write one; it becomes the same 7fc0
        // 0000 that decodes to NaN above.
        QTest::newRow("float, text nan") << f32 << QByteArray("nan") << QList<int>{32704, 0} << "";
        QTest::newRow("float, not a number") << f32 << QByteArray("open") << QList<int>{} << "open";
        QTest::newRow("float, too many")
            << f32 << QByteArray("[1, 2]") << QList<int>{} << "2 value";
        // Writing divides by the scale: 21.5 / 0.1 = 215. For -0.5 that is -5, sent as 65536 - 5 =
        // 65531.
        auto tenths = typed(7, ValueType::Int16, 1, 1, 0.1);
        QTest::newRow("tenths") << tenths << QByteArray("21.5") << QList<int>{215} << "";
        QTest::newRow("tenths, negative")
            << tenths << QByteArray("-0.5") << QList<int>{65531} << "";
        // 4000 / 0.1 = 40000 is more than the 32767 of an Int16. It has to be refused, since
        // wrapping round would write a quite different number.
        QTest::newRow("tenths, beyond int16")
            << tenths << QByteArray("4000") << QList<int>{} << "4000";
        // The limit applies to the value as the user sees it, not to the register: 30.5 would be
        // 305 and fit easily, so here only the maximum can refuse it.
        tenths.hasMaximum = true;
        tenths.maximum = 30;
        QTest::newRow("tenths, above max")
            << tenths << QByteArray("30.5") << QList<int>{} << "30.5";
        QTest::newRow("int32 pair") << typed(7, ValueType::Int32, 4, 2) << QByteArray("[-2, 3]")
                                    << QList<int>{65535, 65534, 0, 3} << "";
        // One value for a variable of two gives two registers, not four: the second value is left
        // alone instead of being filled with zeros.
        QTest::newRow("int32, fewer values write the first")
            << typed(7, ValueType::Int32, 4, 2) << QByteArray("-2") << QList<int>{65535, 65534}
            << "";
        const auto text = typed(7, ValueType::String, 2, 1);
        QTest::newRow("string, JSON") << text << QByteArray("\"AB\"") << QList<int>{16706, 0} << "";
        QTest::newRow("string, text") << text << QByteArray("AB") << QList<int>{16706, 0} << "";
        // Spaces are part of a text, so the trimming done for numbers must not happen here: 20 41
        // 42 and a zero byte as padding give 0x2041 and 0x4200.
        QTest::newRow("string, text keeps its spaces")
            << text << QByteArray(" AB") << QList<int>{0x2041, 0x4200} << "";
        // Five bytes for a string of four: refused rather than cut short.
        QTest::newRow("string, too long") << text << QByteArray("ABCDE") << QList<int>{} << "long";
        // The byte ff occurs nowhere in UTF-8. Decoding it leniently would write a replacement
        // character in its place.
        QTest::newRow("string, not UTF-8")
            << text << QByteArray("A\xff") << QList<int>{} << "not valid UTF-8";
        const auto flags = typed(1, ValueType::Bool, 2, 2);
        // The words are read without regard to case. One word gives one bit, so the second flag of
        // the variable is not written.
        QTest::newRow("bool, ON") << flags << QByteArray("ON") << QList<int>{1} << "";
        QTest::newRow("bool, off") << flags << QByteArray("off") << QList<int>{0} << "";
        QTest::newRow("bool, JSON list")
            << flags << QByteArray("[true, false]") << QList<int>{1, 0} << "";
        // The raw form skips type, scale and text rules: the numbers are the registers themselves.
        QTest::newRow("raw form, typed")
            << f32 << QByteArray("{\"values\": [16812, 0]}") << QList<int>{16812, 0} << "";
        QTest::newRow("raw form, untyped")
            << variable(QStringLiteral("w"), 7, 2) << QByteArray("{\"values\":[1,\"0x10\"]}")
            << QList<int>{1, 16} << "";
        // The raw form counts registers, so the limit is 2 although the variable holds a single
        // float.
        QTest::newRow("raw form, too many") << f32 << QByteArray("{\"values\":[1,2,3]}")
                                            << QList<int>{} << "3 value(s) for a variable of 2";
        // A near miss of the key must be refused, or a client that meant the value 1 would believe
        // it had written it.
        QTest::newRow("raw form, other key")
            << f32 << QByteArray("{\"value\":1}") << QList<int>{} << "expected {\"values\":[...]}";
        QTest::newRow("raw form, not a list")
            << f32 << QByteArray("{\"values\":5}") << QList<int>{} << "expected {\"values\":[...]}";
        // Without a type the older rules for text and hex apply: 0x4D2 = 1234. Fractions stay
        // refused, as there is no scale to turn them into a whole register.
        QTest::newRow("untyped as before")
            << variable(QStringLiteral("w"), 7, 2) << QByteArray("0x4D2") << QList<int>{1234} << "";
        QTest::newRow("untyped, no fractions")
            << variable(QStringLiteral("w"), 7, 2) << QByteArray("1.5") << QList<int>{}
            << "16-bit number";
        // Blanks alone count as empty for a number, because they are trimmed first.
        QTest::newRow("typed, empty") << f32 << QByteArray("  ") << QList<int>{} << "empty payload";
    }
    void typedSetPayload() {
        QFETCH(HostVariable, v);
        QFETCH(QByteArray, payload);
        QFETCH(QList<int>, raw);
        QFETCH(QString, reason);
        QList<int> got;
        QString error;
        const bool ok = mqtt::parseRequestPayload(payload, v, &got, &error);
        // The error text is printed if the outcome differs, so an unexpected refusal shows its
        // reason at once.
        QVERIFY2(ok == !raw.isEmpty(), qPrintable(error));
        if (ok)
            QCOMPARE(got, raw);
        else
            QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // Object ids: letters, digits and '-' as they are, every other byte as
    // '_' and its hex digits (the bytes of "ü" are c3 bc in UTF-8).
    void discoveryIds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("id");
        QTest::newRow("plain") << "Level-2"
                               << "Level-2";
        // The underscore introduces the escapes, so it has to be escaped itself, by its code 5f;
        // otherwise "a_5f" could mean two texts.
        QTest::newRow("underscore") << "a_b"
                                    << "a_5fb";
        QTest::newRow("space and dot") << "Druck 1.5"
                                       << "Druck_201_2e5";
        QTest::newRow("umlaut") << QString::fromUtf8("T\xc3\xbcr") << "T_c3_bcr";
        // The slashes of the prefix become 2f, so the whole prefix fits into one level of the
        // discovery topic.
        QTest::newRow("prefix levels") << "plant/line3"
                                       << "plant_2fline3";
        QTest::newRow("quote") << "se\"t"
                               << "se_22t";
    }
    void discoveryIds() {
        QFETCH(QString, text);
        QFETCH(QString, id);
        QCOMPARE(mqtt::discoveryId(text), id);
        // An underscore in an id is followed by two hex digits, so "__" cannot occur within one.
        // That leaves it free as a separator, as in "v__0" and the unique ids.
        QVERIFY(!id.contains(QStringLiteral("__")));
    }
    // Texts that an escaping without the rule for '_' would mix up.
    void discoveryIdsStayApart() {
        // "a\x5f" is just another spelling of "a_" in C++, so the eight entries hold seven
        // different texts.
        const QStringList texts = {"a_5f", "a_", "a", "a 5f", "a\x5f", "a__", "_", "__"};
        QSet<QString> ids;
        for (const QString &t : texts)
            ids.insert(mqtt::discoveryId(t));
        // Compares with the number of different texts, not of entries, so the duplicate does no
        // harm and any two ids that coincide show up.
        QCOMPARE(ids.size(), QSet<QString>(texts.begin(), texts.end()).size());
    }

    // Which component each variable becomes, its object ids and templates.
    void discoveryComponents_data() {
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("count");
        // A ValueType as int, with -1 outside the enum for untyped variables.
        QTest::addColumn<int>("type"); // -1: untyped
        QTest::addColumn<int>("valueCount");
        QTest::addColumn<int>("station");
        QTest::addColumn<QString>("component");
        QTest::addColumn<QStringList>("objects");
        QTest::addColumn<QString>("firstTemplate");
        const QString scalar = QStringLiteral("{{ value_json.value }}");
        // The template turns numbers and booleans alike into the ON and OFF that Home Assistant
        // expects of a two-state entity.
        QTest::newRow("input bit") << 0 << 1 << -1 << 0 << 1 << "binary_sensor" << QStringList{"v"}
                                   << "{{ 'ON' if value_json.value else 'OFF' }}";
        // Read-only variables get one entity per value, with the index behind "__"; a single value
        // goes without an index.
        QTest::newRow("input bits")
            << 3 << 2 << -1 << 0 << 1 << "binary_sensor" << QStringList{"v__0", "v__1"}
            << "{{ 'ON' if value_json.value[0] else 'OFF' }}";
        QTest::newRow("coil") << 1 << 1 << -1 << 0 << 1 << "switch" << QStringList{"v"}
                              << "{{ 'ON' if value_json.value else 'OFF' }}";
        // A command carries one value, and a short write starts at the first, so only the first of
        // several writable values can be offered as an entity.
        QTest::newRow("coils: the first only")
            << 2 << 8 << -1 << 0 << 1 << "switch" << QStringList{"v"}
            << "{{ 'ON' if value_json.value[0] else 'OFF' }}";
        QTest::newRow("input register")
            << 5 << 1 << -1 << 0 << 1 << "sensor" << QStringList{"v"} << scalar;
        // Six registers hold three floats, so three entities and not six: the typed value count
        // decides.
        QTest::newRow("floats, read-only")
            << 8 << 6 << int(ValueType::Float32) << 3 << 1 << "sensor"
            << QStringList{"v__0", "v__1", "v__2"} << "{{ value_json.value[0] }}";
        QTest::newRow("string, read-only")
            << 8 << 4 << int(ValueType::String) << 1 << 1 << "sensor" << QStringList{"v"} << scalar;
        QTest::newRow("holding register")
            << 7 << 1 << -1 << 0 << 1 << "number" << QStringList{"v"} << scalar;
        QTest::newRow("int32 pair: the first only")
            << 9 << 4 << int(ValueType::Int32) << 2 << 1 << "number" << QStringList{"v"}
            << "{{ value_json.value[0] }}";
        QTest::newRow("string") << 6 << 8 << int(ValueType::String) << 1 << 1 << "text"
                                << QStringList{"v"} << scalar;
        // Station 0 is the broadcast address, which no station answers. With no state to read
        // there is no template either, and the missing key reads as an empty string.
        QTest::newRow("broadcast write")
            << 7 << 1 << -1 << 0 << 0 << "number" << QStringList{"v"} << "";
    }
    void discoveryComponents() {
        QFETCH(int, area);
        QFETCH(int, count);
        QFETCH(int, type);
        QFETCH(int, valueCount);
        QFETCH(int, station);
        QFETCH(QString, component);
        QFETCH(QStringList, objects);
        QFETCH(QString, firstTemplate);
        HostVariable v = variable(QStringLiteral("v"), area, count);
        v.station = station;
        // Untyped rows leave the format and the value count as variable() set them up.
        if (type >= 0) {
            v.format.typed = true;
            v.format.type = ValueType(type);
            v.valueCount = valueCount;
        }
        const auto entities =
            mqtt::discoveryEntities(QStringLiteral("homeassistant"), QStringLiteral("plant/line3"),
                                    {v}, QStringLiteral("1.2.3"), 0);
        QStringList got;
        for (const auto &e : entities) {
            got.append(e.objectId);
            QCOMPARE(e.component, component);
            QCOMPARE(e.topic, QStringLiteral("homeassistant/%1/plant_2fline3/%2/config")
                                  .arg(component, e.objectId));
            // The gateway must recognise the topics it makes as its own, whatever component and id
            // they carry.
            QVERIFY(mqtt::isDiscoveryTopic(QStringLiteral("homeassistant"),
                                           QStringLiteral("plant/line3"), e.topic));
            QCOMPARE(e.config.value(QStringLiteral("unique_id")).toString(),
                     QStringLiteral("os350__plant_2fline3__") + e.objectId);
            // The payload is what QJsonDocument makes of the config.
            QCOMPARE(mqtt::discoveryPayload(e.config),
                     QJsonDocument(e.config).toJson(QJsonDocument::Compact));
            const QJsonArray availability =
                e.config.value(QStringLiteral("availability")).toArray();
            // The first entry follows the gateway itself, the second the station. For a broadcast
            // there is no station to be online, so that entry is left out, and index 1 below may
            // only be touched when it exists.
            QCOMPARE(availability.size(), station == 0 ? 1 : 2);
            QCOMPARE(availability.at(0).toObject().value(QStringLiteral("topic")).toString(),
                     QStringLiteral("plant/line3/status"));
            if (station != 0)
                QCOMPARE(availability.at(1).toObject().value(QStringLiteral("topic")).toString(),
                         QStringLiteral("plant/line3/station/%1").arg(station));
            const bool writable = component == QLatin1String("switch") ||
                                  component == QLatin1String("number") ||
                                  component == QLatin1String("text");
            // A missing key reads as an empty string, so for the read-only components this line
            // checks that there is no command topic.
            QCOMPARE(e.config.value(QStringLiteral("command_topic")).toString(),
                     writable ? QStringLiteral("plant/line3/var/v/set") : QString());
            // A broadcast is never read back: no state, Home Assistant keeps
            // what it sent.
            QCOMPARE(e.config.value(QStringLiteral("state_topic")).toString(),
                     station == 0 ? QString() : QStringLiteral("plant/line3/var/v"));
        }
        // Compared after the loop to cover number and order as well. It also makes sure that the
        // list is not empty before front() is used.
        QCOMPARE(got, objects);
        QCOMPARE(entities.front().config.value(QStringLiteral("value_template")).toString(),
                 firstTemplate);
    }

    // A whole config: a number with unit, classes, limits from the file and
    // its step from the scale; without limits, the type's range after scale.
    void discoveryNumberConfig() {
        HostVariable v = variable(QStringLiteral("setpoint"), 7, 1);
        v.station = 4;
        v.format.typed = true;
        v.format.type = ValueType::Int16;
        // An integer type with a scale: one step of the register is 0.1 in the unit shown.
        v.format.scale = 0.1;
        v.format.decimals = 1;
        v.valueCount = 1;
        // The literal is split because a hex escape takes in all hex digits that follow, and "C"
        // is one: unsplit, it would read \xb0C.
        v.unit = QString::fromUtf8("\xc2\xb0"
                                   "C"); // degree sign, C
        v.deviceClass = QStringLiteral("temperature");
        v.stateClass = QStringLiteral("measurement");
        v.hasMinimum = true;
        v.minimum = 5;
        v.hasMaximum = true;
        v.maximum = 30;
        const auto entities = mqtt::discoveryEntities(QStringLiteral("ha"), QStringLiteral("os350"),
                                                      {v}, QStringLiteral("1.2.3"), 1);
        QCOMPARE(int(entities.size()), 1);
        // The keys are in the sorted order that QJsonObject writes. The state class set above is
        // missing on purpose, as a number has none, and the degree sign is compared as the UTF-8
        // bytes of this source file.
        const QByteArray expected =
            R"({"availability":[)"
            R"({"payload_available":"online","payload_not_available":"offline","topic":"os350/status"},)"
            R"({"payload_available":"online","payload_not_available":"offline","topic":"os350/station/4",)"
            R"("value_template":"{{ 'online' if value == 'online' else 'offline' }}"}],)"
            R"("availability_mode":"all","command_topic":"os350/var/setpoint/set",)"
            R"("device":{"identifiers":["os350__os350__station_4"],"model":"Modbus station",)"
            R"("name":"os350 station 4"},"device_class":"temperature","max":30,"min":5,)"
            R"("name":"setpoint","origin":{"name":"os350-host","sw_version":"1.2.3"},"qos":1,)"
            R"("state_topic":"os350/var/setpoint","step":0.1,)"
            R"("unique_id":"os350__os350__setpoint","unit_of_measurement":"°C",)"
            R"("value_template":"{{ value_json.value }}"})";
        QCOMPARE(mqtt::discoveryPayload(entities.front().config), expected);

        // Without limits in the file: the type's range after scale and
        // offset (Python: -32768 * 0.1 and 32767 * 0.1), the step the scale.
        v.hasMinimum = v.hasMaximum = false;
        // Takes the decimals back, so the step below can only come from the scale.
        v.format.decimals = -1;
        const QJsonObject c = mqtt::discoveryEntities(QStringLiteral("ha"), QStringLiteral("os350"),
                                                      {v}, QStringLiteral("1"), 0)
                                  .front()
                                  .config;
        QCOMPARE(c.value(QStringLiteral("min")).toDouble(), -3276.8);
        // 32767 * 0.1 in double arithmetic, tail included. QCOMPARE allows doubles a tiny relative
        // difference, so this does not hang on the last digit.
        QCOMPARE(c.value(QStringLiteral("max")).toDouble(), 3276.7000000000003);
        QCOMPARE(c.value(QStringLiteral("step")).toDouble(), 0.1);
        // A QoS of 0 is left out of the config rather than written as 0.
        QVERIFY(!c.contains(QStringLiteral("qos")));
        // The step of an integer type is one raw step, whatever the decimals.
        v.format.scale = 0.5;
        // One decimal alone would suggest steps of 0.1, but with a scale of 0.5 the register
        // cannot hold values such as 20.1.
        v.format.decimals = 1;
        QCOMPARE(mqtt::discoveryEntities(QStringLiteral("ha"), QStringLiteral("os350"), {v},
                                         QStringLiteral("1"), 0)
                     .front()
                     .config.value(QStringLiteral("step"))
                     .toDouble(),
                 0.5);
        // Untyped: the raw word, whole steps.
        const QJsonObject raw =
            mqtt::discoveryEntities(QStringLiteral("ha"), QStringLiteral("os350"),
                                    {variable(QStringLiteral("w"), 7, 1)}, QStringLiteral("1"), 0)
                .front()
                .config;
        // Without a type the word is unsigned, 0 to 65535, where the Int16 above started at
        // -32768.
        QCOMPARE(raw.value(QStringLiteral("min")).toDouble(), 0.0);
        QCOMPARE(raw.value(QStringLiteral("max")).toDouble(), 65535.0);
        QCOMPARE(raw.value(QStringLiteral("step")).toDouble(), 1.0);
    }

    // Only a sensor has a state class and a display precision; a text takes
    // the string's length, at most Home Assistant's 255, and sends JSON text.
    void discoveryFieldsPerComponent() {
        HostVariable sensor = variable(QStringLiteral("temp"), 8, 2);
        sensor.format.typed = true;
        sensor.format.type = ValueType::Float32;
        sensor.format.decimals = 2;
        sensor.valueCount = 1;
        sensor.unit = QStringLiteral("bar");
        sensor.stateClass = QStringLiteral("measurement");
        // The copy keeps the state class and the decimals; only the writable area 9 makes it a
        // number. If those fields vanish from its config, the component is the reason and not
        // missing input.
        HostVariable number = sensor;
        number.name = QStringLiteral("limit");
        number.areaType = 9;
        // 200 registers have room for 400 bytes, more than the 255 characters allowed, so the
        // upper bound has to take effect.
        HostVariable text = variable(QStringLiteral("label"), 6, 200);
        text.format.typed = true;
        text.format.type = ValueType::String;
        text.valueCount = 1;
        HostVariable shortText = text;
        shortText.name = QStringLiteral("tag");
        // Five registers could hold 10 bytes, but the declared length of 9 is the one that must
        // reach the config.
        shortText.count = 5;
        shortText.stringLength = 9;
        const auto e =
            mqtt::discoveryEntities(QStringLiteral("ha"), QStringLiteral("os350"),
                                    {sensor, number, text, shortText}, QStringLiteral("1"), 0);
        // Checked before the indexing below, which relies on one entity per variable in the order
        // given.
        QCOMPARE(int(e.size()), 4);
        QCOMPARE(e[0].config.value(QStringLiteral("state_class")).toString(),
                 QStringLiteral("measurement"));
        QCOMPARE(e[0].config.value(QStringLiteral("suggested_display_precision")).toInt(), 2);
        QCOMPARE(e[0].config.value(QStringLiteral("unit_of_measurement")).toString(),
                 QStringLiteral("bar"));
        QVERIFY(!e[1].config.contains(QStringLiteral("state_class")));
        QVERIFY(!e[1].config.contains(QStringLiteral("suggested_display_precision")));
        // A float has no smallest raw step, so here the decimals decide: two of them give 0.01.
        // For integer types they are ignored, as the test before shows.
        QCOMPARE(e[1].config.value(QStringLiteral("step")).toDouble(), 0.01);
        QCOMPARE(e[2].config.value(QStringLiteral("max")).toInt(), 255);
        QCOMPARE(e[3].config.value(QStringLiteral("max")).toInt(), 9);
        // As a quoted JSON string, any input stays text. Sent bare, something typed like
        // {"values":[1]} would be read as the raw form, and quotes at the ends could be lost.
        QCOMPARE(e[2].config.value(QStringLiteral("command_template")).toString(),
                 QStringLiteral("{{ value | tojson }}"));
        QVERIFY(!e[2].config.contains(QStringLiteral("unit_of_measurement")));
    }
};

// Starts the tests without an application object, so a test that needs an event loop would need
// another main macro. The moc output is included below because the class is declared in this
// source file and not in a header.
QTEST_APPLESS_MAIN(MqttMessagesTest)
#include "tst_mqtt_messages.moc"
