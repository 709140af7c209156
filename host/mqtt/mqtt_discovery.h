// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery for the host's variables, as pure
// functions: one retained config per entity at
//
//     <discovery prefix>/<component>/<node id>/<object id>/config
//
// The node id stands for the host (its MQTT prefix), the object id for the
// variable (and the value in it, for read-only variables of several
// values); both are escaped into the letters, digits, '_' and '-' that Home
// Assistant takes in these levels. A variable of a read-only area is a
// binary_sensor (bits) or a sensor (words); a writable one a switch (bits),
// a text (strings) or a number (other words). Every entity belongs to the
// device of its station on this host, and is available while the host's
// status and its station's topic both say online. The topics and fields are
// documented in docs/mqtt.md.
#pragma once

#include "input/variable_file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <vector>

namespace os350host {
namespace mqtt {

inline QString defaultDiscoveryPrefix() {
    return QStringLiteral("homeassistant");
}

// `text` as one topic level of discovery: ASCII letters, digits and '-' as
// they are, every other byte of its UTF-8 form (also '_') as '_' and two
// lower-case hex digits. Different texts never give the same id, and "__"
// never occurs in one, so ids joined with "__" stay apart.
QString discoveryId(const QString &text);

// The node id of the host with MQTT prefix `prefix`.
QString discoveryNodeId(const QString &prefix);
// What the host subscribes to at a start to find its own earlier configs.
QString discoveryFilter(const QString &discoveryPrefix, const QString &prefix);
// A topic of the host's own that marks the end of the retained configs: see
// MqttGateway.
QString discoveryMarkerTopic(const QString &prefix);
// Whether `topic` is one of this host's config topics (under the filter).
bool isDiscoveryTopic(const QString &discoveryPrefix, const QString &prefix, const QString &topic);

struct DiscoveryEntity {
    QString component; // binary_sensor, sensor, switch, number or text
    QString objectId;
    QString topic;
    QJsonObject config;
};

// The entities of `variables` (none for a broadcast variable of a read-only
// area, which has no state). `version` is the program's, for `origin`;
// `qos` the one the host subscribes to its requests with.
std::vector<DiscoveryEntity> discoveryEntities(const QString &discoveryPrefix,
                                               const QString &prefix,
                                               const QList<HostVariable> &variables,
                                               const QString &version, int qos);

// A config as its retained payload: the object in sorted key order, compact,
// byte for byte what QJsonDocument makes of it.
QByteArray discoveryPayload(const QJsonObject &config);

} // namespace mqtt
} // namespace os350host
