// SPDX-License-Identifier: MIT
// What the host's JSON lines and MQTT payloads must be, built the slow way
// with QJsonDocument: the reference that the host's own JSON writer is
// compared with, byte for byte, by tests/e2e/tst_json_output.cpp and the
// fuzz target fuzz/fuzz_json.cpp.
#pragma once

#include "mqtt/mqtt_messages.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace json_reference {

inline QByteArray compact(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline QByteArray compact(const QJsonArray &a) {
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

inline QJsonArray toArray(const QList<int> &values) {
    QJsonArray a;
    for (int v : values)
        a.append(v);
    return a;
}

// A variable's payload: its values, and for a bit area the bits packed as
// Modbus packs them, first bit in the lowest bit of the first byte.
inline QByteArray variablePayload(const QList<int> &values, bool bits, bool fresh, qint64 ts) {
    QJsonObject o;
    o.insert(QStringLiteral("fresh"), fresh);
    if (bits) {
        QByteArray packed((values.size() + 7) / 8, '\0');
        for (int i = 0; i < values.size(); ++i)
            if (values.at(i))
                packed[i / 8] = char(quint8(packed.at(i / 8)) | (1u << (i % 8)));
        o.insert(QStringLiteral("hex"), QString::fromLatin1(packed.toHex()));
    }
    o.insert(QStringLiteral("ts"), ts);
    o.insert(QStringLiteral("values"), toArray(values));
    return compact(o);
}

inline QByteArray setResultPayload(os350host::mqtt::WriteState state, const QString &reason,
                                   const QList<int> &values, qint64 ts) {
    QJsonObject o;
    o[QStringLiteral("result")] = os350host::mqtt::writeStateName(state);
    if (!reason.isEmpty())
        o[QStringLiteral("reason")] = reason;
    if (!values.isEmpty())
        o[QStringLiteral("values")] = toArray(values);
    o[QStringLiteral("ts")] = ts;
    return compact(o);
}

inline QByteArray getResultPayload(const QString &result, const QString &reason,
                                   const QList<int> &values, qint64 ts) {
    QJsonObject o;
    o[QStringLiteral("result")] = result;
    if (!reason.isEmpty())
        o[QStringLiteral("reason")] = reason;
    if (result == QLatin1String("success"))
        o[QStringLiteral("values")] = toArray(values);
    o[QStringLiteral("ts")] = ts;
    return compact(o);
}

} // namespace json_reference
