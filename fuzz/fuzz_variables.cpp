// SPDX-License-Identifier: MIT
// Fuzz target: the host's input. Arbitrary bytes as a variable file, checked
// against the settings of both modes, and as the values of a write to each
// variable. Whatever is taken must satisfy the file's rules.
#include "areas.h"
#include "input/values.h"
#include "input/variable_file.h"

#include <QSet>

#include <cstdint>
#include <cstdlib>

using os350host::HostVariable;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const int defaultStation = data[0] % 3; // 0 (broadcast), 1 or 2
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QList<HostVariable> variables;
    QString error;
    if (!os350host::parseVariableBytes(bytes, QStringLiteral("f"), defaultStation, &variables,
                                       &error)) {
        require(!error.isEmpty() && variables.isEmpty());
    } else {
        QSet<QString> names;
        for (const HostVariable &v : variables) {
            require(!v.name.isEmpty() && !names.contains(v.name));
            names.insert(v.name);
            require(v.areaType >= 0 && v.areaType <= 9);
            require(v.address >= 0 && v.count >= 1 && qint64(v.address) + v.count <= 65536);
            require(v.addressText == QString::number(v.address + 1));
            require(v.station >= 0 && v.station <= 247);
            require(v.station != 0 || os350::isWritableArea(v.areaType));
        }
        for (bool multi : {false, true}) {
            if (!os350host::checkVariables(variables, QStringLiteral("f"), multi, defaultStation,
                                           &error))
                continue;
            for (const HostVariable &v : variables) {
                const os350host::ModbusSpan span = os350host::isPolled(v) && multi
                                                       ? os350host::multiStationReadSpan(v)
                                                       : os350host::writeSpan(v);
                require(!multi || span.end <= 65536);
                // The single-station cache keeps bytes of 8 bits in a bit area.
                const os350::AreaInfo &area = os350::areaTable[v.areaType];
                const int positions = area.bits ? 8 * area.cacheSize : area.cacheSize;
                require(multi ||
                        (v.station == defaultStation && qint64(v.address) + v.count <= positions));
            }
        }
        require(os350host::toHostVarDescs(variables).size() == variables.size());
    }

    // The same bytes as the values of a write to a bit and to a word variable.
    const QString text = QString::fromUtf8(bytes);
    for (int area : {1, 7}) {
        HostVariable v;
        v.areaType = area;
        v.count = 1 + data[0];
        QList<int> values;
        if (!os350host::parseWriteValues(text, v, &values, &error))
            continue;
        require(!values.isEmpty() && values.size() <= v.count);
        for (int x : values)
            require(area == 1 ? (x == 0 || x == 1) : (x >= 0 && x <= 65535));
        require(os350host::hostWriteData(values, v).size() == values.size() * (area == 1 ? 1 : 2));
    }
    return 0;
}
