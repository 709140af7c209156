// SPDX-License-Identifier: MIT
// Fuzz target: the host's JSON writer against QJsonDocument. Arbitrary bytes
// become texts (as UTF-8, and as raw UTF-16 with lone surrogates), integers
// and doubles (every bit pattern, NaN and infinities included); the cycle
// line, the notice line and the MQTT payloads made of them must be byte for
// byte what QJsonDocument makes of the same objects.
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

using namespace os350host;

namespace {

using json_reference::compact;
using json_reference::toArray;

void require(bool condition) {
    if (!condition)
        std::abort();
}

// Takes bytes off the front of the input.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    template <class T> T number() {
        T v{};
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char &b : raw)
            b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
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

class Rows : public VariableSource {
  public:
    QList<HostVariable> variables;
    QList<VariableRow> rows;
    int size() const override { return int(variables.size()); }
    const HostVariable &variable(int index) const override { return variables.at(index); }
    VariableRow row(int index) const override {
        VariableRow r = rows.at(index);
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
        w.beginArray().value(text).value(d).value(n).value(i).value(bool(i & 1));
        w.beginObject().key(key).value(text).endObject().endArray();
        QJsonObject o;
        o[key] = text;
        require(mine == QJsonDocument(QJsonArray{text, d, n, i, bool(i & 1), o})
                            .toJson(QJsonDocument::Compact));
    }

    // A cycle line of a few variables.
    Rows rows;
    const int count = in.byte() % 6;
    for (int v = 0; v < count; ++v) {
        HostVariable var;
        var.name = in.text();
        var.addressText = in.text();
        var.areaType = in.number<int>();
        var.station = in.number<int>();
        VariableRow row;
        const int values = in.byte() % 4;
        for (int k = 0; k < values; ++k)
            row.values.append(in.number<int>());
        row.fresh = in.byte() & 1;
        row.note = in.text();
        var.count = values;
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
        json.flush();
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("cycle");
        o[QStringLiteral("cycle")] = report.cycle;
        o[QStringLiteral("ms")] = report.ms;
        o[QStringLiteral("notFresh")] = report.notFresh;
        QJsonArray array;
        for (int v = 0; v < rows.size(); ++v)
            array.append(JsonReporter::variableObject(rows.row(v)));
        o[QStringLiteral("variables")] = array;
        QJsonObject notice;
        notice[QStringLiteral("event")] = QStringLiteral("notice");
        notice[QStringLiteral("text")] =
            rows.variables.isEmpty() ? QString() : rows.variables.first().name;
        require(out.toUtf8() == compact(o) + '\n' + compact(notice) + '\n');
    }

    // The MQTT payloads.
    QList<int> values;
    const int n = in.byte() % 20;
    for (int k = 0; k < n; ++k)
        values.append(in.byte() & 1 ? in.number<int>() : in.byte() & 1);
    const bool bits = in.byte() & 1;
    const bool fresh = in.byte() & 1;
    const qint64 ts = in.number<qint64>();
    const QString reason = in.text();
    require(mqtt::variablePayload(values, bits, fresh, ts) ==
            json_reference::variablePayload(values, bits, fresh, ts));
    const auto state = mqtt::WriteState(in.byte() % 6);
    require(mqtt::setResultPayload(state, reason, values, ts) ==
            json_reference::setResultPayload(state, reason, values, ts));
    const QString result = in.byte() & 1 ? QStringLiteral("success") : reason;
    require(mqtt::getResultPayload(result, reason, values, ts) ==
            json_reference::getResultPayload(result, reason, values, ts));
    return 0;
}
