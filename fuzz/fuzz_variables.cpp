// SPDX-License-Identifier: MIT
// Fuzz target: the host's input. Arbitrary bytes as a variable file (the
// typed columns of a header too), checked against the settings of both
// modes, and as the values of a write to each variable, raw and typed.
// Whatever is taken must satisfy the file's rules; a typed write that is
// taken reads back as what was written.
#include "areas.h"
#include "input/typed_values.h"
#include "input/values.h"
#include "input/variable_file.h"

#include <QSet>
#include <QStringList>

#include <cmath>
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
            // The registers follow from the type and its count.
            const os350host::ValueFormat &f = v.format;
            require(os350::isBitArea(v.areaType) == (f.type == os350host::ValueType::Bool));
            if (!f.typed || f.type == os350host::ValueType::Bool)
                require(v.valueCount == v.count);
            else if (f.type == os350host::ValueType::String)
                require(v.valueCount == 1 && v.count == (v.stringLength + 1) / 2);
            else
                require(v.count == v.valueCount * os350host::registersPerValue(f.type));
            require(!v.hasMinimum || !v.hasMaximum || v.minimum <= v.maximum);
            require(f.decimals >= -1 && f.decimals <= 15 && v.deadband >= 0);
            require(f.scale != 0 || !os350::isWritableArea(v.areaType));
            require((v.intervalMs == 0) == (v.intervalColumn == 0));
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

        // Each of the first variables decoded from registers the input
        // gives, and written with the text of the file's last line (a
        // comment, its '#' taken off): a write that is taken has raw values
        // in range, and read back and written again gives the same registers.
        QByteArray last = bytes.mid(bytes.lastIndexOf('\n') + 1);
        if (last.startsWith('#'))
            last.remove(0, 1);
        const QString text = QString::fromUtf8(last);
        for (qsizetype n = 0; n < variables.size() && n < 4; ++n) {
            const HostVariable &v = variables.at(n);
            if (v.count > 64)
                continue;
            QList<int> raw;
            for (int k = 0; k < v.count; ++k) {
                const int b = quint8(bytes.at((k * 7 + int(n)) % bytes.size()));
                raw.append(os350::isBitArea(v.areaType) ? b & 1 : b * 257);
            }
            std::vector<os350host::TypedValue> values;
            os350host::decodeTyped(v, raw, &values);
            require(int(values.size()) == os350host::typedValueCount(v));
            QList<int> written;
            if (!os350host::encodeTypedText(text, v, &written, &error))
                continue;
            require(!written.isEmpty() && written.size() <= v.count);
            for (int x : written)
                require(x >= 0 && x <= (os350::isBitArea(v.areaType) ? 1 : 65535));
            if (!v.format.typed || !v.format.unscaled() || v.format.decimals >= 0)
                continue;
            // Read back as they are (no scale, no rounding to decimals),
            // written again as text, the values give the same registers
            // (NaN aside: its payload is not kept).
            std::vector<os350host::TypedValue> again;
            os350host::decodeTyped(v, written, &again);
            QStringList parts;
            bool exact = true;
            for (const os350host::TypedValue &t : again) {
                switch (t.kind) {
                case os350host::TypedValue::Bool:
                    parts.append(t.b ? QStringLiteral("1") : QStringLiteral("0"));
                    break;
                case os350host::TypedValue::Integer:
                    parts.append(QString::number(t.i));
                    break;
                case os350host::TypedValue::Unsigned:
                    parts.append(QString::number(t.u));
                    break;
                case os350host::TypedValue::Real:
                    exact = exact && !std::isnan(t.d);
                    // QString::number drops the sign of a negative zero.
                    parts.append(t.d == 0 && std::signbit(t.d) ? QStringLiteral("-0")
                                                               : QString::number(t.d, 'g', 17));
                    break;
                case os350host::TypedValue::Text:
                    exact = exact && !text.contains(QChar(0));
                    parts.append(QString::fromUtf8(t.text));
                    break;
                }
            }
            QList<int> back;
            if (!exact)
                continue;
            require(os350host::encodeTypedText(parts.join(QLatin1Char(',')), v, &back, &error));
            require(back == written);
        }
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
