// SPDX-License-Identifier: MIT
// A small JSON writer that appends compact JSON text to a byte array, for
// the lines and payloads the host writes many times a second. Its output is
// byte for byte what QJsonDocument::toJson(QJsonDocument::Compact) makes of
// the same values with the Qt the host is built against:
// - strings: '"', '\\' and the control characters below 0x20 escaped (\b \f
//   \n \r \t, the others as \u00xx in lower-case hex); everything else as
//   UTF-8, U+007F and U+2028 included; a lone UTF-16 surrogate becomes
//   \udxxx;
// - numbers: integers in full; doubles that are whole and within 2^53 as
//   integers; other finite doubles in the shortest form that reads back
//   exactly; infinities and NaN as null.
// The writer does not sort keys: the caller writes them in the order that
// QJsonObject would (sorted by their UTF-16 code units), as every builder in
// the host does and the tests check.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace os350host {

class JsonWriter {
  public:
    explicit JsonWriter(QByteArray *out) : out_(out) {}

    JsonWriter &beginObject() {
        separate();
        out_->append('{');
        first_ = true;
        return *this;
    }
    JsonWriter &endObject() {
        out_->append('}');
        first_ = false;
        return *this;
    }
    JsonWriter &beginArray() {
        separate();
        out_->append('[');
        first_ = true;
        return *this;
    }
    JsonWriter &endArray() {
        out_->append(']');
        first_ = false;
        return *this;
    }
    // An array of the integers from `begin` to `end`.
    JsonWriter &intArray(const int *begin, const int *end) {
        beginArray();
        for (const int *p = begin; p != end; ++p)
            value(*p);
        return endArray();
    }
    JsonWriter &intArray(const QList<int> &values) {
        beginArray();
        for (int v : values)
            value(v);
        return endArray();
    }
    // A key that needs no escaping (the host's own field names), as is.
    JsonWriter &key(const char *name);
    // Any key, escaped.
    JsonWriter &key(const QString &name);

    JsonWriter &value(bool b);
    JsonWriter &value(int n) { return value(qint64(n)); }
    JsonWriter &value(qint64 n);
    // An unsigned 64-bit integer: as value(qint64) up to INT64_MAX. Above it
    // QJsonValue has no integer to hold it; with Qt 6 the digits are written
    // exactly all the same (QJsonDocument would write the nearest double),
    // with Qt 5 the nearest double, as for every integer beyond 2^53 there.
    JsonWriter &valueUnsigned(quint64 n);
    JsonWriter &value(double d);
    JsonWriter &value(const QString &text);
    // A text of plain ASCII that needs no escaping, as is.
    JsonWriter &valueAscii(const char *text);
    JsonWriter &valueAscii(const char *text, int size);
    JsonWriter &null();

    template <class T> JsonWriter &field(const char *name, const T &v) {
        key(name);
        return value(v);
    }

    // Appends `text` as a JSON string to `out`, quotes included.
    static void appendString(QByteArray *out, const QString &text);
    // Appends the decimal digits of `n`.
    static void appendInteger(QByteArray *out, qint64 n);
    static void appendUnsigned(QByteArray *out, quint64 n);

  private:
    void separate() {
        if (afterKey_)
            afterKey_ = false;
        else if (!first_)
            out_->append(',');
        first_ = false;
    }

    QByteArray *out_;
    bool first_ = true;     // nothing written yet at this level
    bool afterKey_ = false; // a key was written; its value follows
};

} // namespace os350host
