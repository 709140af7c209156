// SPDX-License-Identifier: MIT
// The MQTT side of the host as pure functions: the broker address, the
// topics under the prefix, the JSON payloads it publishes and the parsing of
// the requests it receives. Nothing here touches a socket or a thread, so
// all of it is tested in-process. The topics and payloads are documented in
// docs/mqtt.md.
#pragma once

#include "input/variable_file.h"
#include "output/outcomes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace os350host {
namespace mqtt {

// Requests larger than this are refused unread (a write of the largest
// variable the driver takes fits with room to spare).
constexpr int maxRequestBytes = 16384;
// The longest topic MQTT carries (a two-byte length), in UTF-8 bytes.
constexpr int maxTopicBytes = 65535;

struct BrokerAddress {
    QString host;
    int port = 1883;
    bool tls = false;
};

// mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS,
// default 8883); an IPv6 address goes in brackets.
bool parseBrokerUrl(const QString &url, BrokerAddress *out, QString *error);
// A prefix is one or more topic levels without wildcards and without a
// leading or trailing '/', without control characters (U+0000 to U+001F,
// U+007F to U+009F) or Unicode non-characters, and not starting with '$'
// (the broker's own topics).
// `option` starts the message.
bool checkPrefix(const QString &prefix, QString *error,
                 const QString &option = QStringLiteral("--mqtt-prefix"));
// Variable names become topic levels under `prefix`: empty names, names
// holding '/', '+' or '#', control characters or non-characters, names
// whose longest topic (<prefix>/var/<name>/set/result) is longer than
// maxTopicBytes and names used twice are refused. Empty when all are fine,
// else one message naming every bad variable.
QString checkVariableNames(const QList<HostVariable> &variables, const QString &prefix);

QString statusTopic(const QString &prefix);
QString statsTopic(const QString &prefix);
QString stationTopic(const QString &prefix, int station);
QString variableTopic(const QString &prefix, const QString &name);
// The filters the host subscribes to.
QString setFilter(const QString &prefix);
QString getFilter(const QString &prefix);

enum class Request { None, Set, Get };
// Splits `<prefix>/var/<name>/set` or `.../get`; None for any other topic.
Request parseRequestTopic(const QString &prefix, const QString &topic, QString *name);
// Where the outcome of a request on `topic` goes: `<topic>/result`.
QString resultTopic(const QString &requestTopic);
// The same for a request with an MQTT 5 response topic: that topic, when it
// is one a client may publish to (no wildcards, no characters that topics
// cannot carry, at most maxTopicBytes); else `<topic>/result`.
QString resultTopic(const QString &requestTopic, const QString &responseTopic);

// `{"values":[...],"fresh":...,"ts":...}`, plus "hex" for bit areas: the
// bits packed eight to a byte, the first in the lowest bit, as Modbus
// packs them.
QByteArray variablePayload(const QList<int> &values, bool bitArea, bool fresh, qint64 tsMs);
// The same with the typed "value" of `variable` beside the raw "values"
// (and "valueNote" for a value that is not a finite number, which is null).
QByteArray variablePayload(const HostVariable &variable, const QList<int> &values, bool fresh,
                           qint64 tsMs);

// Outcomes of a set request: queued, then one of the others (sent: to
// station 0, a broadcast, which nobody confirms; cached: with a write mode
// that stores into the driver's cache only).
using WriteState = os350host::WriteState;
QString writeStateName(WriteState state);
QByteArray setResultPayload(WriteState state, const QString &reason, const QList<int> &values,
                            qint64 tsMs);
// With the typed "value" of `variable` for `values` (when there are any).
QByteArray setResultPayload(WriteState state, const QString &reason, const HostVariable &variable,
                            const QList<int> &values, qint64 tsMs);
// The outcome of a get request: "success" with the values read, or
// "failure"/"refused" with the reason.
QByteArray getResultPayload(const QString &result, const QString &reason, const QList<int> &values,
                            qint64 tsMs);
QByteArray getResultPayload(const QString &result, const QString &reason,
                            const HostVariable &variable, const QList<int> &values, qint64 tsMs);
QByteArray compact(const QJsonObject &object);

// A set request's payload: one number (decimal or 0x hex), or a JSON list
// of numbers, hex strings and, for bit areas, true/false. Checks the syntax,
// the number of values against the variable and every value against its
// area; the values come out as the driver takes them (0/1 for bits, 16-bit
// words). False with the reason when anything is wrong.
bool parseSetPayload(const QByteArray &payload, const HostVariable &variable, QList<int> *values,
                     QString *error);

// A set request's payload as the gateway takes it, for any variable:
// - `{"values":[...]}`: the raw bits or registers, the list parseSetPayload
//   takes;
// - for a typed variable (a type column in the file): one JSON value, a
//   number, true/false or a string, or a JSON list of them, converted by
//   the variable's type, scale and offset; a payload that is not JSON is
//   text: a number, on/off, or for a string variable the string itself;
// - for an untyped variable: what parseSetPayload takes.
// The raw bits or registers come out in `raw`; false with the reason.
bool parseRequestPayload(const QByteArray &payload, const HostVariable &variable, QList<int> *raw,
                         QString *error);

} // namespace mqtt
} // namespace os350host
