// SPDX-License-Identifier: MIT
#include "output/typed_json.h"

#include "input/typed_values.h"
#include "input/utf8.h"

#include <QJsonArray>
#include <QLocale>
#include <QStringList>

#include <cmath>
#include <limits>
#include <vector>

namespace os350host {

namespace {

// A byte as the four characters \xNN, upper-case hex.
void appendHexEscape(QString &text, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    // High half first: 0x1F becomes \x1F. The array has no closing zero, hence the length of 4
    // given below.
    const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
    text += QLatin1String(escaped, 4);
}

// The values of one call, reused: no allocation per cycle once it has
// grown to the longest variable.
std::vector<TypedValue> &scratch() {
    // One buffer per thread, so threads do not share it. The reference stays good only until the
    // next scratch() on the same thread, which clears the values but keeps the memory; nothing
    // that a caller does while it holds the reference may call scratch() again.
    thread_local std::vector<TypedValue> values;
    values.clear();
    return values;
}

void writeValue(JsonWriter &w, const TypedValue &t) {
    switch (t.kind) {
    case TypedValue::Bool:
        w.value(t.b);
        break;
    case TypedValue::Integer:
        w.value(t.i);
        break;
    case TypedValue::Unsigned:
        w.valueUnsigned(t.u);
        break;
    case TypedValue::Real:
        w.value(t.d); // NaN and infinities as null
        break;
    case TypedValue::Text:
        w.value(textOfBytes(t.text));
        break;
    }
}

// Null stands for a value with nothing to note: a finite number or any kind other than Real.
const char *notFinite(const TypedValue &t) {
    if (t.kind != TypedValue::Real || std::isfinite(t.d))
        return nullptr;
    return std::isnan(t.d) ? "NaN" : t.d > 0 ? "+infinity" : "-infinity";
}

QString realText(double d, int decimals) {
    if (std::isnan(d))
        return QStringLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // With decimals 2, 3.14159 shows as 3.14; a negative number chooses one of the two automatic
    // forms below.
    if (decimals >= 0)
        return QString::number(d, 'f', decimals);
    // Whole numbers are written as integers, 250.0 as 250, where the 'g' form could turn to an
    // exponent. Below 1e15 the conversion to qint64 cannot overflow.
    if (d == std::floor(d) && std::abs(d) < 1e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

QString valueText(const TypedValue &t, int decimals) {
    switch (t.kind) {
    case TypedValue::Bool:
        return t.b ? QStringLiteral("true") : QStringLiteral("false");
    case TypedValue::Integer:
        return QString::number(t.i);
    case TypedValue::Unsigned:
        return QString::number(t.u);
    case TypedValue::Real:
        return realText(t.d, decimals);
    case TypedValue::Text:
        break;
    }
    // Control characters and bytes that are not UTF-8 shown as \xNN, so
    // that a row stays one line; a quote and a backslash escaped, so that
    // the escapes are never mistaken for the text's own.
    QString text = QStringLiteral("\"");
    const auto *p = reinterpret_cast<const unsigned char *>(t.text.constData());
    const auto *const end = p + t.text.size();
    while (p < end) {
        // utf8Length gives the bytes of the character at p, or 0 if they are not well-formed. A
        // bad byte is escaped alone and the next one tried afresh, so one damaged byte does not
        // take the rest with it. A line feed between A and B comes out as A\x0AB.
        const int n = utf8Length(p, end);
        if (n == 0 || *p < 0x20 || *p == 0x7F) {
            appendHexEscape(text, *p);
            ++p;
            continue;
        }
        if (*p == '"' || *p == '\\')
            text += QLatin1Char('\\');
        text += QString::fromUtf8(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return text + QLatin1Char('"');
}

} // namespace

// Unlike valueText, this leaves control characters, quotes and backslashes as they are; only bytes
// that are not UTF-8 are escaped. The bytes 41 FF 42 (hex) become A\xFFB.
QString textOfBytes(const QByteArray &bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *const end = p + bytes.size();
    // Plain ASCII and well-formed UTF-8 (the usual case) in one conversion.
    const unsigned char *q = p;
    while (q < end) {
        const int n = utf8Length(q, end);
        if (n == 0)
            break;
        q += n;
    }
    if (q == end)
        return QString::fromUtf8(bytes);
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(p), int(q - p));
    while (q < end) {
        const int n = utf8Length(q, end);
        if (n == 0) {
            // Shown escaped, so that the byte can still be told.
            appendHexEscape(text, *q);
            ++q;
        } else {
            text += QString::fromUtf8(reinterpret_cast<const char *>(q), n);
            q += n;
        }
    }
    return text;
}

namespace {

// The note on the values that are not numbers; empty when all are.
QString notFiniteNote(const std::vector<TypedValue> &values, bool scalar) {
    // Positions count from 1: 1.5, NaN and infinity give "value 2 is NaN; value 3 is +infinity". A
    // single value needs no number.
    QString note;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const char *what = notFinite(values[k]);
        if (!what)
            continue;
        if (!note.isEmpty())
            note += QStringLiteral("; ");
        note += scalar ? QStringLiteral("value is %1").arg(QLatin1String(what))
                       : QStringLiteral("value %1 is %2").arg(k + 1).arg(QLatin1String(what));
    }
    return note;
}

QJsonValue jsonValue(const TypedValue &t) {
    switch (t.kind) {
    case TypedValue::Bool:
        return t.b;
    case TypedValue::Integer:
        return t.i;
    case TypedValue::Unsigned:
        // QJsonValue has no unsigned 64-bit form. Above 2^63-1 the value goes in as a double,
        // which may round the last digits: 18446744073709551615 becomes 18446744073709551616.
        return t.u <= quint64(std::numeric_limits<qint64>::max()) ? QJsonValue(qint64(t.u))
                                                                  : QJsonValue(double(t.u));
    case TypedValue::Real:
        return t.d;
    case TypedValue::Text:
        break;
    }
    return textOfBytes(t.text);
}

} // namespace

// The note must not be null; it is cleared first, so an earlier text never remains. The shape
// follows the variable, not the values that arrived: a single value is a plain value or null,
// several are an array.
QJsonValue typedJsonValue(const HostVariable &v, const int *raw, int rawCount, QString *note) {
    note->clear();
    if (!v.format.typed) {
        if (v.count == 1)
            return rawCount >= 1 ? QJsonValue(raw[0]) : QJsonValue(QJsonValue::Null);
        QJsonArray a;
        for (int k = 0; k < rawCount; ++k)
            a.append(raw[k]);
        return a;
    }
    std::vector<TypedValue> &values = scratch();
    decodeTyped(v, raw, rawCount, &values);
    const bool scalar = typedValueCount(v) == 1;
    if (!isFloatType(v.format.type) && v.format.unscaled())
        note->clear();
    else
        *note = notFiniteNote(values, scalar);
    if (scalar)
        return values.empty() ? QJsonValue(QJsonValue::Null) : jsonValue(values.front());
    QJsonArray a;
    for (const TypedValue &t : values)
        a.append(jsonValue(t));
    return a;
}

// Adds to an object that is already open in w. The key is written first, so each path must write
// exactly one value after it; valueNote can follow only once that value is complete.
void writeTypedFields(JsonWriter &w, const HostVariable &v, const int *raw, int rawCount) {
    w.key("value");
    if (!v.format.typed) {
        // The same numbers as "values", without a decode.
        if (v.count == 1) {
            if (rawCount >= 1)
                w.value(raw[0]);
            else
                w.null();
        } else {
            w.intArray(raw, raw + qMax(0, rawCount));
        }
        return;
    }
    std::vector<TypedValue> &values = scratch();
    decodeTyped(v, raw, rawCount, &values);
    const bool scalar = typedValueCount(v) == 1;
    if (scalar) {
        if (values.empty())
            w.null();
        else
            writeValue(w, values.front());
    } else {
        w.beginArray();
        for (const TypedValue &t : values)
            writeValue(w, t);
        w.endArray();
    }
    // Only a float, or a scale that overflows, makes a value that is not a number.
    if (!isFloatType(v.format.type) && v.format.unscaled())
        return;
    const QString note = notFiniteNote(values, scalar);
    if (!note.isEmpty())
        w.key("valueNote").value(note);
}

QString typedText(const HostVariable &v, const int *raw, int rawCount) {
    QStringList parts;
    if (!v.format.typed) {
        for (int k = 0; k < rawCount; ++k)
            parts.append(QString::number(raw[k]));
    } else {
        std::vector<TypedValue> &values = scratch();
        decodeTyped(v, raw, rawCount, &values);
        parts.reserve(int(values.size()));
        for (const TypedValue &t : values)
            parts.append(valueText(t, v.format.decimals));
    }
    QString text = parts.join(QLatin1Char(' '));
    if (!v.unit.isEmpty())
        text += QLatin1Char(' ') + v.unit;
    return text;
}

// The local vector hides the function of the same name and serves contiguousValues as working
// space. It has to live until the inner call returns, since the pointer may lead into it.
void writeTypedFields(JsonWriter &w, const HostVariable &v, const QList<int> &raw) {
    std::vector<int> scratch;
    writeTypedFields(w, v, contiguousValues(raw, &scratch), int(raw.size()));
}

// The result holds its own data, so it may outlive the local vector.
QJsonValue typedJsonValue(const HostVariable &v, const QList<int> &raw, QString *note) {
    std::vector<int> scratch;
    return typedJsonValue(v, contiguousValues(raw, &scratch), int(raw.size()), note);
}

QString typedText(const HostVariable &v, const QList<int> &raw) {
    std::vector<int> scratch;
    return typedText(v, contiguousValues(raw, &scratch), int(raw.size()));
}

} // namespace os350host
