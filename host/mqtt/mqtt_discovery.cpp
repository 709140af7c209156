// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_discovery.h"

#include "areas.h"
#include "input/typed_values.h"
#include "mqtt/mqtt_messages.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace os350host {
namespace mqtt {

namespace {

QString latin(const char *text) {
    return QString::fromLatin1(text);
}

// The type counts only when the format is typed. An untyped variable is never a string and is
// offered as plain numbers.
bool isStringVariable(const HostVariable &v) {
    return v.format.typed && v.format.type == ValueType::String;
}

// The lowest and highest raw number of a word of `type`.
void rawRange(ValueType type, double *low, double *high) {
    switch (type) {
    case ValueType::Int16:
        *low = -32768;
        *high = 32767;
        return;
    case ValueType::Int32:
        *low = double(std::numeric_limits<qint32>::min());
        *high = double(std::numeric_limits<qint32>::max());
        return;
    case ValueType::UInt32:
        *low = 0;
        *high = double(std::numeric_limits<quint32>::max());
        return;
    case ValueType::Int64:
        *low = double(std::numeric_limits<qint64>::min());
        *high = double(std::numeric_limits<qint64>::max());
        return;
    case ValueType::UInt64:
        *low = 0;
        *high = double(std::numeric_limits<quint64>::max());
        return;
    // numeric_limits::min() of a floating type is its smallest positive value, so the lowest
    // number has to be the negated maximum.
    case ValueType::Float32:
        *low = -double(std::numeric_limits<float>::max());
        *high = double(std::numeric_limits<float>::max());
        return;
    case ValueType::Float64:
        *low = -std::numeric_limits<double>::max();
        *high = std::numeric_limits<double>::max();
        return;
    // These leave the switch for the unsigned 16-bit range below it. Strings don't reach this from
    // discoveryEntities, which asks for limits only for a "number".
    case ValueType::Bool:
    case ValueType::UInt16:
    case ValueType::String:
        break;
    }
    *low = 0;
    *high = 65535;
}

// A number entity's min, max and step: the file's limits where given, else
// what the type holds after scale and offset. The step is the value's
// resolution: the scale for an integer type (one raw step), else a unit of
// the last decimal (0.001 without decimals); never below the 0.001 Home
// Assistant takes.
void numberLimits(const HostVariable &v, double *min, double *max, double *step) {
    const ValueFormat &f = v.format;
    // An untyped word counts as unsigned 16 bits.
    double low = 0, high = 65535;
    if (f.typed)
        rawRange(f.type, &low, &high);
    // A negative scale turns the range round, hence the swap. With scale -0.1 and offset 0, the
    // raw range 0 to 65535 gives 0 and -6553.5, which become min -6553.5 and max 0.
    double a = low * f.scale + f.offset, b = high * f.scale + f.offset;
    if (a > b)
        std::swap(a, b);
    *min = v.hasMinimum ? v.minimum : a;
    *max = v.hasMaximum ? v.maximum : b;
    const bool real = f.typed && (f.type == ValueType::Float32 || f.type == ValueType::Float64);
    // fabs, because a step must be positive whatever the sign of the scale: -0.1 gives 0.1. For a
    // float with 2 decimals the step is 0.01.
    if (!real)
        *step = std::fabs(f.scale);
    else
        *step = f.decimals >= 0 ? std::pow(10.0, -f.decimals) : 0.001;
    // Written as a negation so that a NaN step is replaced too. A scale of 0 or a float with 4
    // decimals (0.0001) also ends up at 0.001.
    if (!(*step >= 0.001))
        *step = 0.001;
}

// `count` is the number of values in the variable, not of entities. A writable variable with three
// values has one entity but still needs value[0], as its state holds an array.
QString valueTemplate(int index, int count) {
    return count > 1 ? QStringLiteral("{{ value_json.value[%1] }}").arg(index)
                     : latin("{{ value_json.value }}");
}

// Renders exactly the ON and OFF that discoveryEntities announces as payloads and states; change
// them together.
QString onOffTemplate(int index, int count) {
    const QString value =
        count > 1 ? QStringLiteral("value_json.value[%1]").arg(index) : latin("value_json.value");
    return QStringLiteral("{{ 'ON' if %1 else 'OFF' }}").arg(value);
}

} // namespace

// Every byte of the UTF-8 text other than an ASCII letter, digit or hyphen becomes an underscore
// and two hex digits: "a b" gives "a_20b". The underscore is escaped as well ("a_b" gives
// "a_5fb"), so different texts never share an id. As a hex digit follows each underscore, "__"
// cannot occur in an id and is free to serve as a separator.
QString discoveryId(const QString &text) {
    static const char digits[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QString id;
    id.reserve(int(utf8.size()));
    for (const char c : utf8) {
        // Where char is signed, bytes from 0x80 up are negative, and u >> 4 would index before the
        // table without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '-') {
            id.append(QLatin1Char(c));
        } else {
            id.append(QLatin1Char('_'));
            id.append(QLatin1Char(digits[u >> 4]));
            id.append(QLatin1Char(digits[u & 0xF]));
        }
    }
    return id;
}

QString discoveryNodeId(const QString &prefix) {
    return discoveryId(prefix);
}

// With "homeassistant" and "os350" this is "homeassistant/+/os350/+/config". The escaped node id
// contains no slash or wildcard, so even a prefix of several levels fills just one level here.
QString discoveryFilter(const QString &discoveryPrefix, const QString &prefix) {
    return discoveryPrefix + latin("/+/") + discoveryNodeId(prefix) + latin("/+/config");
}

// Ends in "marker", so neither discoveryFilter nor isDiscoveryTopic takes it for a config.
QString discoveryMarkerTopic(const QString &prefix) {
    return prefix + latin("/discovery/marker");
}

// Accepts the topics discoveryEntities builds. It is a little stricter than discoveryFilter, whose
// "+" also matches an empty level.
bool isDiscoveryTopic(const QString &discoveryPrefix, const QString &prefix, const QString &topic) {
    const QString head = discoveryPrefix + QLatin1Char('/');
    if (!topic.startsWith(head) || !topic.endsWith(latin("/config")))
        return false;
    // <component>/<node>/<object>/config
    const QStringList levels = topic.mid(head.size()).split(QLatin1Char('/'));
    // "homeassistant/sensor/os350/Temp/config" leaves sensor, os350, Temp and config. Home
    // Assistant's shorter form without a node has three levels and is refused, as is another
    // prefix's node.
    return levels.size() == 4 && !levels.at(0).isEmpty() &&
           levels.at(1) == discoveryNodeId(prefix) && !levels.at(2).isEmpty();
}

// Only builds topics and configs, in the order of `variables`; sending them is up to the caller.
std::vector<DiscoveryEntity> discoveryEntities(const QString &discoveryPrefix,
                                               const QString &prefix,
                                               const QList<HostVariable> &variables,
                                               const QString &version, int qos) {
    const QString node = discoveryNodeId(prefix);
    QJsonObject origin;
    origin[latin("name")] = latin("os350-host");
    origin[latin("sw_version")] = version;
    QJsonObject hostAvailable;
    hostAvailable[latin("topic")] = statusTopic(prefix);
    hostAvailable[latin("payload_available")] = latin("online");
    hostAvailable[latin("payload_not_available")] = latin("offline");

    std::vector<DiscoveryEntity> out;
    for (const HostVariable &v : variables) {
        const bool writable = os350::isWritableArea(v.areaType);
        const bool bits = os350::isBitArea(v.areaType);
        const bool polled = isPolled(v);
        if (!writable && !polled)
            continue; // nothing to show: a broadcast is never read
        QString component;
        if (bits)
            component = writable ? latin("switch") : latin("binary_sensor");
        else if (!writable)
            component = latin("sensor");
        else
            component = isStringVariable(v) ? latin("text") : latin("number");

        // Read-only: an entity per value. Writable: one, for the first value,
        // as a set request with fewer values writes the first ones.
        const int count = qMax(1, typedValueCount(v));
        const int entities = writable ? 1 : count;

        // Entities with the same identifiers are grouped as one device, so all variables of a
        // station appear together. The node keeps equal station numbers under different prefixes
        // apart.
        QJsonObject device;
        device[latin("identifiers")] =
            QJsonArray{QStringLiteral("os350__%1__station_%2").arg(node).arg(v.station)};
        device[latin("name")] = QStringLiteral("%1 station %2").arg(prefix).arg(v.station);
        device[latin("model")] = latin("Modbus station");

        QJsonArray availability{hostAvailable};
        if (polled) {
            // The station's topic also says "demoted": not available either.
            QJsonObject station;
            station[latin("topic")] = stationTopic(prefix, v.station);
            station[latin("payload_available")] = latin("online");
            station[latin("payload_not_available")] = latin("offline");
            station[latin("value_template")] =
                latin("{{ 'online' if value == 'online' else 'offline' }}");
            availability.append(station);
        }

        for (int k = 0; k < entities; ++k) {
            DiscoveryEntity e;
            e.component = component;
            e.objectId = discoveryId(v.name);
            QString name = v.name;
            // Three values of "Temp" give the ids Temp__0 to Temp__2 and the names Temp[0] to
            // Temp[2]. A single entity keeps the bare id.
            if (entities > 1) {
                e.objectId += QStringLiteral("__%1").arg(k);
                name += QStringLiteral("[%1]").arg(k);
            }
            e.topic = QStringLiteral("%1/%2/%3/%4/config")
                          .arg(discoveryPrefix, component, node, e.objectId);
            QJsonObject &c = e.config;
            c[latin("name")] = name;
            c[latin("unique_id")] = QStringLiteral("os350__%1__%2").arg(node, e.objectId);
            c[latin("device")] = device;
            c[latin("origin")] = origin;
            c[latin("availability")] = availability;
            // Each topic listed must say online. Home Assistant's default, "latest", would let
            // whichever topic spoke last decide alone.
            c[latin("availability_mode")] = latin("all");
            if (qos > 0)
                c[latin("qos")] = qos;
            // A writable variable that is not polled gets no state topic, and Home Assistant then
            // assumes the state it last commanded.
            if (polled) {
                c[latin("state_topic")] = variableTopic(prefix, v.name);
                c[latin("value_template")] =
                    bits ? onOffTemplate(k, count) : valueTemplate(k, count);
            }
            if (writable)
                c[latin("command_topic")] = variableTopic(prefix, v.name) + latin("/set");
            if (bits) {
                c[latin("payload_on")] = latin("ON");
                c[latin("payload_off")] = latin("OFF");
                // For a switch, payload_on is the command sent and state_on is what the template's
                // result is compared with. A binary sensor compares payload_on itself.
                if (writable) {
                    c[latin("state_on")] = latin("ON");
                    c[latin("state_off")] = latin("OFF");
                }
            }
            const bool numeric = !bits && !isStringVariable(v);
            if (numeric && !v.unit.isEmpty())
                c[latin("unit_of_measurement")] = v.unit;
            if (!v.deviceClass.isEmpty() && component != latin("text"))
                c[latin("device_class")] = v.deviceClass;
            if (component == latin("sensor")) {
                if (!v.stateClass.isEmpty())
                    c[latin("state_class")] = v.stateClass;
                if (numeric && v.format.decimals >= 0)
                    c[latin("suggested_display_precision")] = v.format.decimals;
            } else if (component == latin("number")) {
                double min = 0, max = 0, step = 1;
                numberLimits(v, &min, &max, &step);
                c[latin("min")] = min;
                c[latin("max")] = max;
                c[latin("step")] = step;
            } else if (component == latin("text")) {
                // The string's length in bytes; Home Assistant takes up to 255.
                c[latin("min")] = 0;
                // Without a given length, each 16-bit register holds two bytes: 10 registers allow
                // 20, while 200 would allow 400 and are cut to 255.
                c[latin("max")] = qMin(255, v.stringLength > 0 ? v.stringLength : 2 * v.count);
                // Always a JSON string, whatever the text looks like.
                c[latin("command_template")] = latin("{{ value | tojson }}");
            }
            // `c` refers into `e`, so the config must be complete before this move.
            out.push_back(std::move(e));
        }
    }
    return out;
}

QByteArray discoveryPayload(const QJsonObject &config) {
    return compact(config);
}

} // namespace mqtt
} // namespace os350host
