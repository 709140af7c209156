// SPDX-License-Identifier: MIT
// Fuzz target: the host's JSON writer against QJsonDocument. Arbitrary bytes
// become texts (as UTF-8, and as raw UTF-16 with lone surrogates), integers
// and doubles (every bit pattern, NaN and infinities included); the cycle
// line, the notice line and the MQTT payloads made of them must be byte for
// byte what QJsonDocument makes of the same objects.
#include "input/typed_values.h"
#include "mqtt/mqtt_messages.h"
#include "output/json_reporter.h"
#include "output/json_writer.h"
#include "support/json_reference.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace os350host;

namespace {

using json_reference::compact;
using json_reference::toArray;

// Uses abort() rather than assert(), so the checks also hold in builds that define NDEBUG.
void require(bool condition) {
    if (!condition)
        std::abort();
}

// Takes bytes off the front of the input.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    // Gives 0 past the end, so the readers built on it need no length checks and a short input
    // still makes a complete case.
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    // Copies raw bytes into T, so every bit pattern can occur, NaN and infinities for a double
    // included. The bytes are taken in the machine's own order.
    template <class T> T number() {
        T v{};
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char &b : raw)
            b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    // Makes 0 to 23 units. The UTF-16 branch appends code units unchecked, which is how lone
    // surrogates arise; in the other branch fromUtf8 turns invalid sequences into replacement
    // characters.
    QString text() {
        const int n = byte() % 24;
        const bool utf16 = byte() & 1;
        QString s;
        if (utf16) {
            for (int i = 0; i < n; ++i)
                s.append(QChar(number<char16_t>()));
        } else {
            QByteArray bytes;
            for (int i = 0; i < n; ++i)
                bytes.append(char(byte()));
            s = QString::fromUtf8(bytes);
        }
        return s;
    }

  private:
    const std::uint8_t *p_;
    const std::uint8_t *end_;
};

// Keeps variables and rows as parallel lists: the same index must belong to the same variable, so
// both are appended to together.
class Rows : public VariableSource {
  public:
    QList<HostVariable> variables;
    QList<VariableRow> rows;
    int size() const override { return int(variables.size()); }
    const HostVariable &variable(int index) const override { return variables.at(index); }
    VariableRow row(int index) const override {
        VariableRow r = rows.at(index);
        // The pointer is set when the row is asked for, not when it is stored, because appending
        // to `variables` can move its elements. It holds only while that list is left unchanged.
        r.variable = &variables.at(index);
        return r;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);

    // Loose values, in an array and as the keys and values of an object.
    {
        const QString key = in.text();
        const QString text = in.text();
        const double d = in.number<double>();
        const qint64 n = in.number<qint64>();
        const int i = in.number<int>();
        QByteArray mine;
        JsonWriter w(&mine);
        // Chains every value overload and a nested object, so the commas and the closing brackets
        // are compared too.
        w.beginArray().value(text).value(d).value(n).value(i).value(bool(i & 1));
        w.beginObject().key(key).value(text).endObject().endArray();
        QJsonObject o;
        o[key] = text;
        // The bool() cast matters on both sides: without it i & 1 is an int and would be written
        // as 1 or 0 instead of true or false.
        require(mine == QJsonDocument(QJsonArray{text, d, n, i, bool(i & 1), o})
                            .toJson(QJsonDocument::Compact));
    }

    // A cycle line of a few variables, some of them typed (every type and
    // order, any scale, offset and decimals), their registers any bits.
    Rows rows;
    const int count = in.byte() % 6;
    // Set when some decoded value cannot be represented by the reference; the cycle comparison is
    // then passed over for this input.
    bool beyondQJsonValue = false;
    for (int v = 0; v < count; ++v) {
        HostVariable var;
        var.name = in.text();
        var.addressText = in.text();
        var.areaType = in.number<int>();
        var.station = in.number<int>();
        VariableRow row;
        const std::uint8_t kind = in.byte();
        // The top bit selects a typed variable, and the same byte gives its type and word order.
        // For 0x95, which is 149, the type is 149 % 10 = 9 and the order (0x95 >> 4) & 3 = 1.
        if (kind & 0x80) {
            ValueFormat &f = var.format;
            f.typed = true;
            f.type = ValueType(kind % 10);
            f.order = WordOrder((kind >> 4) & 3);
            // Half of the byte values leave scale and offset at their defaults; the others take
            // any double, NaN included.
            if (in.byte() & 1) {
                f.scale = in.number<double>();
                f.offset = in.number<double>();
            }
            // Ranges from -1 to 15.
            f.decimals = int(in.byte() % 17) - 1;
            var.areaType = f.type == ValueType::Bool ? 1 : 7;
            var.valueCount = 1 + in.byte() % 3;
            const int per = registersPerValue(f.type);
            if (f.type == ValueType::String) {
                // A string is one value of 3, 6 or 9 bytes, packed two to a register and rounded
                // up: 9 bytes need (9 + 1) / 2 = 5 registers.
                var.stringLength = var.valueCount * 3;
                var.valueCount = 1;
                var.count = (var.stringLength + 1) / 2;
            } else {
                // Three values of two registers each need 6 entries. Where registersPerValue gives
                // 0, there is one entry for each value.
                var.count = per ? var.valueCount * per : var.valueCount;
            }
            // Fills exactly var.count entries, so the decoder gets as many registers as the format
            // calls for: single bits for Bool, any 16 bits otherwise.
            for (int k = 0; k < var.count; ++k)
                row.values.append(f.type == ValueType::Bool ? in.byte() & 1
                                                            : in.number<std::uint16_t>());
            // A uint64 above 2^63-1 is the one value QJsonValue cannot hold.
            std::vector<TypedValue> decoded;
            // Decoded here only to look for unsigned values above INT64_MAX, such as
            // 0x8000000000000000; the reporter is still given the raw registers.
            decodeTyped(var, row.values, &decoded);
            for (const TypedValue &t : decoded)
                beyondQJsonValue = beyondQJsonValue ||
                                   (t.kind == TypedValue::Unsigned && t.u > quint64(INT64_MAX));
        } else {
            // Untyped variables carry 0 to 3 arbitrary ints, not limited to 16 bits, and keep the
            // random area type and station drawn above.
            const int values = in.byte() % 4;
            for (int k = 0; k < values; ++k)
                row.values.append(in.number<int>());
            var.count = values;
        }
        row.fresh = in.byte() & 1;
        row.note = in.text();
        rows.variables.append(var);
        rows.rows.append(row);
    }
    CycleReport report;
    report.cycle = in.number<int>();
    report.ms = in.number<double>();
    report.notFresh = in.number<int>();
    {
        QString out;
        QTextStream stream(&out);
        JsonReporter json(stream);
        json.cycle(report, rows);
        json.notice(rows.variables.isEmpty() ? QString() : rows.variables.first().name);
        // `out` is compared only after the flush, since text may still sit in the stream's buffer
        // until then.
        json.flush();
        // QJsonObject keeps its keys sorted, so the order of these assignments does not matter,
        // but the reporter must write its keys sorted: cycle, event, ms, notFresh, variables.
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("cycle");
        o[QStringLiteral("cycle")] = report.cycle;
        o[QStringLiteral("ms")] = report.ms;
        o[QStringLiteral("notFresh")] = report.notFresh;
        // The expected rows come from the reporter's own variableObject(), so this compares its
        // streamed text with its object form; a mistake shared by both would not show.
        QJsonArray array;
        for (int v = 0; v < rows.size(); ++v)
            array.append(JsonReporter::variableObject(rows.row(v)));
        o[QStringLiteral("variables")] = array;
        QJsonObject notice;
        notice[QStringLiteral("event")] = QStringLiteral("notice");
        notice[QStringLiteral("text")] =
            rows.variables.isEmpty() ? QString() : rows.variables.first().name;
        // Both lines are compared as one text, so separators and the final newline count. Skipping
        // it also skips the notice line, but the payload checks below still run.
        require(beyondQJsonValue || out.toUtf8() == compact(o) + '\n' + compact(notice) + '\n');
    }

    // The MQTT payloads.
    QList<int> values;
    const int n = in.byte() % 20;
    // An odd byte gives any int, an even one takes 0 or 1 from the next byte, so lists mix plain
    // bit values with numbers that are no bit, whichever way `bits` falls.
    for (int k = 0; k < n; ++k)
        values.append(in.byte() & 1 ? in.number<int>() : in.byte() & 1);
    const bool bits = in.byte() & 1;
    const bool fresh = in.byte() & 1;
    const qint64 ts = in.number<qint64>();
    const QString reason = in.text();
    require(mqtt::variablePayload(values, bits, fresh, ts) ==
            json_reference::variablePayload(values, bits, fresh, ts));
    // Covers the enumerator values 0 to 5; a state added beyond them needs a larger modulus to be
    // reached.
    const auto state = mqtt::WriteState(in.byte() % 6);
    require(mqtt::setResultPayload(state, reason, values, ts) ==
            json_reference::setResultPayload(state, reason, values, ts));
    // Half of the byte values give the fixed word; otherwise the result is the same arbitrary text
    // as the reason, so escaping is tried in both fields.
    const QString result = in.byte() & 1 ? QStringLiteral("success") : reason;
    require(mqtt::getResultPayload(result, reason, values, ts) ==
            json_reference::getResultPayload(result, reason, values, ts));
    return 0;
}
