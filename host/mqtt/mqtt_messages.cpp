// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_messages.h"

#include "areas.h"
#include "bit_runs.h"
#include "input/typed_values.h"
#include "input/values.h"
#include "output/json_writer.h"
#include "output/typed_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStringList>
#include <QUrl>

namespace os350host {
namespace mqtt {

namespace {

// Builds and parses the text that passes between the host and an MQTT broker: the broker address,
// the topics below a prefix and the JSON payloads. Startup input goes through parseBrokerUrl,
// checkPrefix and checkVariableNames, which refuse what could not work as an address or a topic
// later. An incoming topic is split by parseRequestTopic, and its payload is turned into raw bits
// or registers by parseRequestPayload, which hands raw lists to parseSetPayload. The payload
// builders share helpers that take an optional variable, null meaning without typed fields. The
// functions keep no state between calls; refusals come back as text.
QString latin(const char *text) {
    return QString::fromLatin1(text);
}

} // namespace

bool parseBrokerUrl(const QString &url, BrokerAddress *out, QString *error) {
    // StrictMode makes QUrl report malformed input as invalid, where its default mode would try to
    // repair it.
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != latin("mqtt") && scheme != latin("mqtts")) ||
        u.host().isEmpty() || !(u.path().isEmpty() || u.path() == latin("/")) ||
        !u.userInfo().isEmpty() || u.hasQuery() || u.hasFragment()) {
        *error = QStringLiteral("--mqtt %1: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT] "
                                "(user names and passwords go in --mqtt-user and "
                                "--mqtt-password-file)")
                     .arg(url);
        return false;
    }
    BrokerAddress a;
    a.tls = scheme == latin("mqtts");
    a.host = u.host();
    a.port = u.port(a.tls ? 8883 : 1883);
    if (a.port < 1 || a.port > 65535) {
        *error = QStringLiteral("--mqtt %1: port out of range").arg(url);
        return false;
    }
    *out = a;
    return true;
}

namespace {

// What keeps `text` out of an MQTT topic, which brokers check as UTF-8
// without control characters or Unicode non-characters (a broker drops the
// connection of a client that publishes one); empty when it is fine.
QString topicTextProblem(const QString &text) {
    // Works on code points, not on QString's 16-bit units, so a character outside the first plane
    // is judged as one value and not as two surrogate halves.
    for (const uint c : text.toUcs4()) {
        // Padded to at least four hex digits: 0x1f becomes U+001F.
        const QString code = QStringLiteral("U+%1").arg(c, 4, 16, QLatin1Char('0')).toUpper();
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return QStringLiteral("holds the control character %1").arg(code);
        // The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE,
        // and so is 0xFFFE & 0xFFFE.
        if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
            return QStringLiteral("holds the Unicode non-character %1").arg(code);
        if (c >= 0xD800 && c <= 0xDFFF)
            return QStringLiteral("holds a lone surrogate %1").arg(code);
    }
    return QString();
}

} // namespace

bool checkPrefix(const QString &prefix, QString *error, const QString &option) {
    // The limit of 1024 counts UTF-8 bytes, not characters: 600 two-byte letters make 1200 bytes
    // and are refused.
    if (prefix.isEmpty() || prefix.startsWith(QLatin1Char('/')) ||
        prefix.endsWith(QLatin1Char('/')) || prefix.contains(QLatin1Char('+')) ||
        prefix.contains(QLatin1Char('#')) || prefix.contains(latin("//")) ||
        prefix.contains(QChar(0)) || prefix.toUtf8().size() > 1024) {
        *error = QStringLiteral("%1 '%2': expected topic levels separated by '/', "
                                "without '+', '#', empty levels or a leading or trailing '/'")
                     .arg(option, prefix);
        return false;
    }
    const QString problem = topicTextProblem(prefix);
    if (!problem.isEmpty()) {
        *error = QStringLiteral("%1 '%2' %3, which MQTT topics cannot carry")
                     .arg(option, prefix, problem);
        return false;
    }
    // Topics that start with '$' are the broker's own ($SYS): brokers do not
    // let a client publish there, and '#' subscribers never see them.
    if (prefix.startsWith(QLatin1Char('$'))) {
        *error = QStringLiteral("%1 '%2': a prefix starting with '$' names the broker's own "
                                "topics, which clients cannot publish to")
                     .arg(option, prefix);
        return false;
    }
    return true;
}

// Collects the complaints instead of stopping at the first, so that one run shows them all. The
// chain of else-ifs gives each variable one complaint at most, the first that applies.
QString checkVariableNames(const QList<HostVariable> &variables, const QString &prefix) {
    QStringList bad;
    QSet<QString> seen;
    // The longest topic a name is in: <prefix>/var/<name>/set/result.
    const int around = int(resultTopic(setFilter(prefix)).toUtf8().size()) - 1;
    // `around` is the topic's length without the name; the 1 taken off is the '+' that stands for
    // the name in setFilter. With the prefix "os", os/var/+/set/result has 19 bytes, so `around`
    // is 18 and a name may take up to 65517 bytes.
    for (const HostVariable &v : variables) {
        const QString where = QStringLiteral("line %1").arg(v.line);
        QString problem;
        if (v.name.isEmpty())
            bad.append(QStringLiteral("%1: empty name").arg(where));
        else if (v.name.contains(QLatin1Char('/')) || v.name.contains(QLatin1Char('+')) ||
                 v.name.contains(QLatin1Char('#')))
            bad.append(QStringLiteral("%1: '%2' holds '/', '+' or '#'").arg(where, v.name));
        else if (!(problem = topicTextProblem(v.name)).isEmpty())
            bad.append(QStringLiteral("%1: '%2' %3").arg(where, v.name, problem));
        else if (v.name.toUtf8().size() + around > maxTopicBytes)
            bad.append(QStringLiteral("%1: the name is %2 bytes in UTF-8; its topic %3/var/NAME/"
                                      "set/result would be longer than MQTT's %4 bytes")
                           .arg(where)
                           .arg(v.name.toUtf8().size())
                           .arg(prefix)
                           .arg(maxTopicBytes));
        else if (seen.contains(v.name))
            bad.append(QStringLiteral("%1: '%2' is used twice").arg(where, v.name));
        // Refused names are recorded too. The comparison is case-sensitive, as MQTT topics are, so
        // "Pump" and "pump" count as two names.
        seen.insert(v.name);
    }
    if (bad.isEmpty())
        return QString();
    return QStringLiteral("with --mqtt every variable name becomes one topic level: %1")
        .arg(bad.join(latin("; ")));
}

QString statusTopic(const QString &prefix) {
    return prefix + latin("/status");
}
QString statsTopic(const QString &prefix) {
    return prefix + latin("/stats");
}
QString stationTopic(const QString &prefix, int station) {
    return prefix + latin("/station/") + QString::number(station);
}
QString variableTopic(const QString &prefix, const QString &name) {
    return prefix + latin("/var/") + name;
}
// '+' matches exactly one topic level, so a name with a '/' in it would not be covered by this
// filter; checkVariableNames refuses such names.
QString setFilter(const QString &prefix) {
    return prefix + latin("/var/+/set");
}
QString getFilter(const QString &prefix) {
    return prefix + latin("/var/+/get");
}

// With the prefix "os", os/var/Pump/set leaves "Pump/set" as the rest; the slash at index 4 splits
// it into the name "Pump" and the verb "set". Whether a variable of that name exists is left to
// the caller.
Request parseRequestTopic(const QString &prefix, const QString &topic, QString *name) {
    const QString head = prefix + latin("/var/");
    if (!topic.startsWith(head))
        return Request::None;
    const QString rest = topic.mid(head.size());
    const int slash = int(rest.indexOf(QLatin1Char('/')));
    // -1 means no further level, as in the topic that variableTopic builds, and 0 means an empty
    // name.
    if (slash <= 0)
        return Request::None;
    // The verb is all that follows the first slash, so os/var/Pump/set/result yields "set/result"
    // and None: a result topic is not taken for a new request.
    const QString verb = rest.mid(slash + 1);
    Request r = verb == latin("set")   ? Request::Set
                : verb == latin("get") ? Request::Get
                                       : Request::None;
    // `name` is written only for a set or a get; for None it keeps what the caller had in it.
    if (r != Request::None)
        *name = rest.left(slash);
    return r;
}

QString resultTopic(const QString &requestTopic) {
    return requestTopic + latin("/result");
}

QString resultTopic(const QString &requestTopic, const QString &responseTopic) {
    // An unusable response topic does not fail the request. The outcome goes to the default topic
    // instead, without a message.
    if (responseTopic.isEmpty() || responseTopic.contains(QLatin1Char('+')) ||
        responseTopic.contains(QLatin1Char('#')) || !topicTextProblem(responseTopic).isEmpty() ||
        responseTopic.toUtf8().size() > maxTopicBytes)
        return resultTopic(requestTopic);
    return responseTopic;
}

QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

namespace {

// "value" (and "valueNote") of `variable`, when given, then "values": the
// keys in sorted order.
void writeValues(JsonWriter &w, const HostVariable *variable, const QList<int> &values) {
    // A null `variable` leaves out the typed fields. In the sorted order "valueNote" comes before
    // "values" because an upper-case 'N' sorts before a lower-case 's'.
    if (variable)
        writeTypedFields(w, *variable, values);
    w.key("values");
    w.intArray(values);
}

// The calls below must stay in the order fresh, hex, ts, value, values to keep the keys sorted,
// since they are written out as they come.
QByteArray variablePayload(const HostVariable *variable, const QList<int> &values, bool bitArea,
                           bool fresh, qint64 tsMs) {
    QByteArray text;
    // Room for "values" and, in about as much again, "value": one
    // allocation per payload.
    text.reserve(56 + 16 * int(values.size()));
    JsonWriter w(&text);
    w.beginObject();
    w.field("fresh", fresh);
    if (bitArea) {
        // Eight bits to a byte, the first in the lowest bit, as hex digits.
        static const char digits[] = "0123456789abcdef";
        const int bytes = int(os350::bytesForBits(values.size()));
        QByteArray hex(2 * bytes, '0');
        // The values 1,0,1,1,0,0,0,0 set bits 0, 2 and 3: 1 + 4 + 8 = 13, written as "0d".
        for (int b = 0; b < bytes; ++b) {
            unsigned byte = 0;
            // qMin ends the last byte at the last value when the count is not a multiple of eight;
            // the bits left over stay 0.
            for (int i = 8 * b; i < qMin(8 * b + 8, int(values.size())); ++i)
                if (values.at(i))
                    byte |= 1u << (i % 8);
            // The high half of the byte comes first, as hex is usually read, although the bits
            // fill the byte from the low end.
            hex[2 * b] = digits[byte >> 4];
            hex[2 * b + 1] = digits[byte & 0xF];
        }
        w.key("hex").valueAscii(hex.constData(), int(hex.size()));
    }
    w.field("ts", tsMs);
    writeValues(w, variable, values);
    w.endObject();
    return text;
}

// Both public overloads end here. "reason" and the values are left out when empty, so a reader
// must expect either to be absent.
QByteArray setResultPayload(WriteState state, const QString &reason, const HostVariable *variable,
                            const QList<int> &values, qint64 tsMs) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    if (!reason.isEmpty())
        w.field("reason", reason);
    w.key("result").valueAscii(writeStateAscii(state));
    w.field("ts", tsMs);
    if (!values.isEmpty())
        writeValues(w, variable, values);
    w.endObject();
    return text;
}

QByteArray getResultPayload(const QString &result, const QString &reason,
                            const HostVariable *variable, const QList<int> &values, qint64 tsMs) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    if (!reason.isEmpty())
        w.field("reason", reason);
    w.field("result", result);
    w.field("ts", tsMs);
    // Here the result decides, not the list: a success carries "values" even when the list is
    // empty, and any other result drops the values passed in.
    if (result == latin("success"))
        writeValues(w, variable, values);
    w.endObject();
    return text;
}

} // namespace

// Built for every variable of every cycle that changed: the fields are
// written in the sorted order QJsonObject keeps, without building one.
QByteArray variablePayload(const QList<int> &values, bool bitArea, bool fresh, qint64 tsMs) {
    return variablePayload(nullptr, values, bitArea, fresh, tsMs);
}

QByteArray variablePayload(const HostVariable &variable, const QList<int> &values, bool fresh,
                           qint64 tsMs) {
    return variablePayload(&variable, values, os350::isBitArea(variable.areaType), fresh, tsMs);
}

QString writeStateName(WriteState state) {
    return writeStateText(state);
}

QByteArray setResultPayload(WriteState state, const QString &reason, const QList<int> &values,
                            qint64 tsMs) {
    return setResultPayload(state, reason, nullptr, values, tsMs);
}

QByteArray setResultPayload(WriteState state, const QString &reason, const HostVariable &variable,
                            const QList<int> &values, qint64 tsMs) {
    // The '&' selects the helper that takes a pointer. Passing `variable` itself would match this
    // very function again and recurse without end; the same holds for getResultPayload below.
    return setResultPayload(state, reason, &variable, values, tsMs);
}

QByteArray getResultPayload(const QString &result, const QString &reason, const QList<int> &values,
                            qint64 tsMs) {
    return getResultPayload(result, reason, nullptr, values, tsMs);
}

QByteArray getResultPayload(const QString &result, const QString &reason,
                            const HostVariable &variable, const QList<int> &values, qint64 tsMs) {
    return getResultPayload(result, reason, &variable, values, tsMs);
}

// Turns either form of payload into a list of item texts, checks their number, then joins them
// with commas for parseWriteValues: [1,"0x10"] becomes "1,0x10".
bool parseSetPayload(const QByteArray &payload, const HostVariable &variable, QList<int> *values,
                     QString *error) {
    values->clear();
    // Measured before trimming and before any JSON is parsed, so surrounding white space counts
    // towards the limit.
    if (payload.size() > maxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes is larger than the limit of %2")
                     .arg(payload.size())
                     .arg(maxRequestBytes);
        return false;
    }
    const bool bit = os350::isBitArea(variable.areaType);
    const QByteArray text = payload.trimmed();
    QStringList items;
    if (text.startsWith('[')) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isArray()) {
            *error = QStringLiteral("not a JSON list: %1").arg(pe.errorString());
            return false;
        }
        const QJsonArray a = doc.array();
        for (int i = 0; i < a.size(); ++i) {
            const QJsonValue v = a.at(i);
            if (v.isDouble()) {
                // JSON numbers come as doubles. 2.5 turns into 2 in the cast, no longer compares
                // equal and is refused, while 3.0 passes and is written as "3".
                const double d = v.toDouble();
                if (d != double(qint64(d)) || d < -1e12 || d > 1e12) {
                    *error = QStringLiteral("element %1 is not a whole number").arg(i + 1);
                    return false;
                }
                items.append(QString::number(qint64(d)));
            } else if (v.isString()) {
                // The string is taken as it is; the comma check below and parseWriteValues judge
                // its content.
                items.append(v.toString());
            } else if (v.isBool() && bit) {
                // true and false count only for bit areas. For a register they fall through to the
                // error below.
                items.append(v.toBool() ? latin("1") : latin("0"));
            } else {
                *error = QStringLiteral("element %1 is not a number").arg(i + 1);
                return false;
            }
        }
    } else if (text.isEmpty()) {
        *error = QStringLiteral("empty payload: expected a number or a JSON list");
        return false;
    } else {
        items.append(QString::fromUtf8(text));
    }
    // Fewer values than the variable holds are accepted: a count of 4 takes one to four. An empty
    // list [] is refused here.
    if (items.isEmpty() || items.size() > variable.count) {
        *error = QStringLiteral("%1 value(s) for a variable of %2")
                     .arg(items.size())
                     .arg(variable.count);
        return false;
    }
    // The items are about to be joined with commas. Without this check ["1,2"] would pass the
    // count as one item and then be read as two values.
    for (const QString &item : items) {
        if (item.contains(QLatin1Char(','))) {
            *error = QStringLiteral("'%1' is not one value").arg(item);
            return false;
        }
    }
    // The same rules as for --write: one place says what a value is.
    return parseWriteValues(items.join(QLatin1Char(',')), variable, values, error);
}

// The order of the cases matters: the size limit first, then the raw object form, which works for
// typed and untyped variables alike, then the untyped fallback, and last the typed forms.
bool parseRequestPayload(const QByteArray &payload, const HostVariable &variable, QList<int> *raw,
                         QString *error) {
    raw->clear();
    if (payload.size() > maxRequestBytes)
        return parseSetPayload(payload, variable, raw, error); // its message
    const QByteArray text = payload.trimmed();
    if (text.startsWith('{')) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
        const QJsonObject o = doc.object();
        // Exactly one key is allowed, so an object with "values" and anything else beside it is
        // refused rather than partly used.
        if (pe.error != QJsonParseError::NoError || !doc.isObject() || o.size() != 1 ||
            !o.value(latin("values")).isArray()) {
            *error = QStringLiteral("expected {\"values\":[...]} with the raw bits or registers");
            return false;
        }
        // The inner list is written back as JSON text so that it passes the same checks of count
        // and values as a bare list.
        return parseSetPayload(
            QJsonDocument(o.value(latin("values")).toArray()).toJson(QJsonDocument::Compact),
            variable, raw, error);
    }
    if (!variable.format.typed)
        return parseSetPayload(payload, variable, raw, error);
    // Without this check an empty text would become "[]" below, hold no element and be handled as
    // text.
    if (text.isEmpty()) {
        *error = QStringLiteral("empty payload: expected a value or a JSON list");
        return false;
    }
    // One JSON value, a scalar too (QJsonDocument reads only lists and
    // objects, hence the brackets); anything else, "1, 2" included, is text.
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &pe);
    // 12.5 becomes [12.5], one element. [1,2] becomes [[1,2]], one element that is itself a list.
    // "1, 2" gives two elements, and a bare on fails to parse, so both go on as text.
    if (pe.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1)
        return encodeTypedJson(doc.array().at(0), variable, raw, error);
    // A string is the payload as it came, spaces and all.
    const bool string = variable.format.type == ValueType::String;
    const QByteArray given = string ? payload : text;
    const QString decoded = QString::fromUtf8(given);
    // Encoding back exposes bad bytes: a lone 0xFF decodes to U+FFFD, which encodes as EF BF BD
    // and no longer equals the input.
    if (decoded.toUtf8() != given) {
        // fromUtf8 would have put U+FFFD for the bad bytes and written that.
        *error = QStringLiteral("the payload is not valid UTF-8");
        return false;
    }
    return encodeTypedText(decoded, variable, raw, error);
}

} // namespace mqtt
} // namespace os350host
