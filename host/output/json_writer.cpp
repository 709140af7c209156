// SPDX-License-Identifier: MIT
#include "output/json_writer.h"

#include <QLocale>

#include <cmath>
#include <cstring>
#include <limits>

namespace os350host {

namespace {

// Doubles up to this size are exact integers: QJsonValue keeps a whole
// double within it as an integer and writes its digits.
constexpr double exactIntegerLimit = 9007199254740992.0; // 2^53

// Expects a value from 0 to 15 and gives lower-case hex: 11 becomes 'b'.
char hexDigit(unsigned u) {
    return char(u < 10 ? '0' + u : 'a' + (u - 10));
}

void appendEscape(QByteArray *out, unsigned u) {
    const char text[6] = {'\\',
                          'u',
                          hexDigit((u >> 12) & 0xF),
                          hexDigit((u >> 8) & 0xF),
                          hexDigit((u >> 4) & 0xF),
                          hexDigit(u & 0xF)};
    out->append(text, 6);
}

} // namespace

// Digits come out lowest first, so they are stored from the end of the buffer backwards and the
// sign goes in last: -120 stores 0, 2, 1, then '-'. The longest result, 19 digits and a sign, fits
// in the 24 bytes.
void JsonWriter::appendInteger(QByteArray *out, qint64 n) {
    char text[24];
    char *end = text + sizeof text;
    char *p = end;
    // The magnitude as unsigned, so that the smallest qint64 has one too.
    quint64 u = n < 0 ? 0 - quint64(n) : quint64(n);
    // The test comes after the first digit, so that zero still writes "0".
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0)
        *--p = '-';
    out->append(p, int(end - p));
}

// Works like appendInteger without a sign; the largest quint64 has 20 digits, so the buffer is
// large enough.
void JsonWriter::appendUnsigned(QByteArray *out, quint64 u) {
    char text[24];
    char *end = text + sizeof text;
    char *p = end;
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    out->append(p, int(end - p));
}

// Alternates between copying a run of plain characters and handling the single code unit that
// ended it. The result goes straight into `out`, without a temporary UTF-8 copy of the text.
void JsonWriter::appendString(QByteArray *out, const QString &text) {
    const char16_t *s = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = s + text.size();
    out->append('"');
    while (s != end) {
        // A run of printable ASCII goes in one append.
        const char16_t *run = s;
        while (s != end && *s < 0x80 && *s >= 0x20 && *s != '"' && *s != '\\')
            ++s;
        if (s != run) {
            const int n = int(s - run);
            const int at = int(out->size());
            // Grow first, then take the pointer: resize may move the array's data, which would
            // leave an earlier pointer dangling.
            out->resize(at + n);
            char *d = out->data() + at;
            for (int i = 0; i < n; ++i)
                d[i] = char(run[i]);
        }
        if (s == end)
            break;
        // From here `s` points past `u`, which lets the surrogate branch look at the next unit and
        // consume it.
        const unsigned u = *s++;
        if (u < 0x80) {
            switch (u) {
            case '"':
                out->append("\\\"", 2);
                break;
            case '\\':
                out->append("\\\\", 2);
                break;
            case '\b':
                out->append("\\b", 2);
                break;
            case '\f':
                out->append("\\f", 2);
                break;
            case '\n':
                out->append("\\n", 2);
                break;
            case '\r':
                out->append("\\r", 2);
                break;
            case '\t':
                out->append("\\t", 2);
                break;
            default:
                appendEscape(out, u);
                break;
            }
        } else if (u < 0x800) {
            // Two bytes, with the upper five bits in the first: U+00E9 becomes C3 A9.
            const char b[2] = {char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F))};
            out->append(b, 2);
        } else if (u < 0xD800 || u > 0xDFFF) {
            // Three bytes for the rest of the 16-bit range apart from surrogates: U+20AC becomes
            // E2 82 AC.
            const char b[3] = {char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3F)),
                               char(0x80 | (u & 0x3F))};
            // A high surrogate counts as a pair only if a low one follows; `s != end` must be
            // tested before `*s` is read. A high surrogate at the end of the text, or a low one on
            // its own, falls through to the escape.
            out->append(b, 3);
        } else if (u < 0xDC00 && s != end && *s >= 0xDC00 && *s <= 0xDFFF) {
            // A surrogate pair: one code point above U+FFFF.
            const unsigned c = 0x10000 + ((u - 0xD800) << 10) + (unsigned(*s++) - 0xDC00);
            // Four bytes: the pair D83D DE00 gives c = 0x1F600, written as F0 9F 98 80.
            const char b[4] = {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)),
                               char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
            out->append(b, 4);
        } else {
            // A surrogate without its other half has no UTF-8 form.
            appendEscape(out, u);
        }
    }
    out->append('"');
}

// Sets afterKey_ after its own separate(), so that the separate() of the value that follows puts
// no comma after the colon. Exactly one value, object or array has to follow each key.
JsonWriter &JsonWriter::key(const char *name) {
    separate();
    out_->append('"');
    out_->append(name, int(std::strlen(name)));
    out_->append("\":", 2);
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::key(const QString &name) {
    separate();
    appendString(out_, name);
    out_->append(':');
    afterKey_ = true;
    return *this;
}

// A plain `const char *` passed to value() converts to bool and lands here, writing true instead
// of the text. Character literals have to go through valueAscii or a QString.
JsonWriter &JsonWriter::value(bool b) {
    separate();
    if (b)
        out_->append("true", 4);
    else
        out_->append("false", 5);
    return *this;
}

// With Qt 5, a number beyond 2^53 takes the double overload, which may round it: 9007199254740993
// is written as 9007199254740992. That overload calls separate() itself, so this one must not do
// so before handing over.
JsonWriter &JsonWriter::value(qint64 n) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 keeps every JSON number as a double.
    if (n > qint64(exactIntegerLimit) || n < -qint64(exactIntegerLimit))
        return value(double(n));
#endif
    separate();
    appendInteger(out_, n);
    return *this;
}

JsonWriter &JsonWriter::valueUnsigned(quint64 n) {
    // Whatever fits in a qint64 shares the signed path, so both give the same text for the same
    // number.
    if (n <= quint64(std::numeric_limits<qint64>::max()))
        return value(qint64(n));
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return value(double(n));
#else
    separate();
    appendUnsigned(out_, n);
    return *this;
#endif
}

JsonWriter &JsonWriter::value(double d) {
    // Has to return before separate() is called: null() calls it too, and a second call would put
    // a comma between a key's colon and its null.
    if (!std::isfinite(d))
        return null();
    separate();
    // The size test also keeps the cast to qint64 in range. 3.0 is written as 3, while 2.5 goes on
    // to the shortest form.
    if (std::abs(d) <= exactIntegerLimit && d == std::floor(d)) {
        appendInteger(out_, qint64(d));
        return *this;
    }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 writes any whole double that fits in 64 bits unsigned in full.
    const double a = std::abs(d);
    // The bound is 2^64: 1e18 is written out with all its digits, 1e20 as 1e+20.
    const bool whole = a == std::floor(a) && a < 18446744073709551616.0;
    out_->append(QByteArray::number(d, whole ? 'f' : 'g', QLocale::FloatingPointShortest));
#else
    out_->append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
#endif
    return *this;
}

JsonWriter &JsonWriter::value(const QString &text) {
    separate();
    appendString(out_, text);
    return *this;
}

JsonWriter &JsonWriter::valueAscii(const char *text) {
    return valueAscii(text, int(std::strlen(text)));
}

// The bytes are copied unchecked: a quote, backslash or control character in them would make the
// JSON invalid. `text` needs no terminating zero here, as `size` sets the length.
JsonWriter &JsonWriter::valueAscii(const char *text, int size) {
    separate();
    out_->append('"');
    out_->append(text, size);
    out_->append('"');
    return *this;
}

JsonWriter &JsonWriter::null() {
    separate();
    out_->append("null", 4);
    return *this;
}

} // namespace os350host
