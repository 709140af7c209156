// SPDX-License-Identifier: MIT
#include "input/typed_values.h"

#include "areas.h"
#include "input/values.h"

#include <QJsonArray>
#include <QLocale>
#include <QStringList>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace os350host {

namespace {

constexpr double two52 = 4503599627370496.0;     // 2^52
constexpr double two63 = 9223372036854775808.0;  // 2^63
constexpr double two64 = 18446744073709551616.0; // 2^64
constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();

// Indexed by the number of decimals, 0 to 15. Each of these powers is exact in a double, so
// roundTo() adds no error through the factor itself.
constexpr double powersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The two predicates split an order into independent swaps, and LittleEndian is both. The value
// 0x11223344 lies in the registers as 1122 3344 without swaps, 3344 1122 with words swapped, 2211
// 4433 with bytes swapped and 4433 2211 with both.
inline bool swapsWords(WordOrder order) {
    return order == WordOrder::WordSwapped || order == WordOrder::LittleEndian;
}
inline bool swapsBytes(WordOrder order) {
    return order == WordOrder::ByteSwapped || order == WordOrder::LittleEndian;
}
inline unsigned swapBytes(unsigned word) {
    return ((word >> 8) | (word << 8)) & 0xFFFF;
}

// The bits of one value of `n` registers, most significant word first.
inline quint64 gather(const int *regs, int n, WordOrder order) {
    const bool words = swapsWords(order), bytes = swapsBytes(order);
    quint64 bits = 0;
    for (int k = 0; k < n; ++k) {
        // Registers travel as int, so the mask drops whatever lies above 16 bits. Without it a
        // negative int would spill ones over the words gathered before it.
        unsigned w = unsigned(regs[words ? n - 1 - k : k]) & 0xFFFF;
        if (bytes)
            w = swapBytes(w);
        bits = bits << 16 | w;
    }
    return bits;
}

// The inverse of gather: the value's bits into `n` registers.
inline void scatter(quint64 bits, int n, WordOrder order, int *regs) {
    const bool words = swapsWords(order), bytes = swapsBytes(order);
    for (int k = 0; k < n; ++k) {
        // Takes the most significant word first, as gather() builds it: with n = 2, k = 0 shifts
        // by 16 and k = 1 by 0. The index and byte swaps must stay the same as in gather(), or
        // written values would read back differently.
        unsigned w = unsigned(bits >> (16 * (n - 1 - k))) & 0xFFFF;
        if (bytes)
            w = swapBytes(w);
        regs[words ? n - 1 - k : k] = int(w);
    }
}

// Decimals outside 0 to 15 leave the value as it is, which is how a negative count means no
// rounding. Halves go away from zero: 0.25 with one decimal is scaled to 2.5, rounded to 3 and
// returned as 0.3.
double roundTo(double d, int decimals) {
    if (decimals < 0 || decimals > 15 || !std::isfinite(d))
        return d;
    const double p = powersOfTen[decimals];
    const double scaled = d * p;
    // From 2^52 on a double has no fraction left to round.
    if (std::abs(scaled) >= two52)
        return d;
    return std::round(scaled) / p;
}

// The double nearest to the shortest decimal that reads back as `f`.
double shortestFloat(float f) {
    // Whole floats are already exact as doubles and skip the detour through text, as do NaN and
    // the infinities.
    if (!std::isfinite(f) || f == std::floor(f))
        return double(f);
    char text[32];
    // to_chars() writes the fewest digits that still identify the float. The float nearest to 0.1
    // would widen to 0.10000000149011612; by way of the text "0.1" it becomes the double 0.1,
    // which is what a reader expects to see.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, f);
    double d = double(f);
    std::from_chars(text, r.ptr, d);
    return d;
}

float floatOf(quint64 bits) {
    const quint32 b = quint32(bits);
    float f;
    // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer cast
    // would. Only the low 32 bits of the argument are used.
    std::memcpy(&f, &b, sizeof f);
    return f;
}

double doubleOf(quint64 bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

// One numeric view of every kind, for callers that don't need exactness: integers beyond 2^53 may
// be rounded. Text gives NaN, which compares unequal to everything, itself included.
double TypedValue::number() const {
    switch (kind) {
    case Bool:
        return b ? 1 : 0;
    case Integer:
        return double(i);
    case Unsigned:
        return double(u);
    case Real:
        return d;
    case Text:
        break;
    }
    return quietNaN;
}

int typedValueCount(const HostVariable &v) {
    return v.format.typed ? v.valueCount : v.count;
}

// Appends to *out and does not clear it. Values that rawCount does not cover completely are left
// out, so fewer than typedValueCount() may be added, and none when rawCount is zero or negative.
void decodeTyped(const HostVariable &v, const int *raw, int rawCount,
                 std::vector<TypedValue> *out) {
    const ValueFormat &f = v.format;
    if (rawCount <= 0)
        return;
    if (!f.typed || f.type == ValueType::Bool) {
        // An untyped variable has no declared type, so its area decides: bit areas give Bool, the
        // others Unsigned words of 16 bits. A typed Bool takes one raw entry per value in any
        // area.
        const bool bits = !f.typed ? os350::isBitArea(v.areaType) : true;
        const int n = f.typed ? qMin(rawCount, v.valueCount) : rawCount;
        for (int k = 0; k < n; ++k) {
            TypedValue &t = out->emplace_back();
            if (bits) {
                t.kind = TypedValue::Bool;
                t.b = raw[k] != 0;
            } else {
                t.kind = TypedValue::Unsigned;
                t.u = unsigned(raw[k]) & 0xFFFF;
            }
        }
        return;
    }
    if (f.type == ValueType::String) {
        // Each register carries two bytes, and the string's length may be odd, so the smaller of
        // the two bounds applies. The result is one Text value however many registers there are,
        // possibly an empty one.
        const int bytes = qMin(v.stringLength, 2 * rawCount);
        TypedValue &t = out->emplace_back();
        t.kind = TypedValue::Text;
        t.text.reserve(bytes);
        const bool swapped = swapsBytes(f.order);
        for (int k = 0; k < bytes; ++k) {
            const unsigned w = unsigned(raw[k / 2]);
            // Even positions come from the high byte unless the order swaps bytes. The word 0x4142
            // reads as "AB" in the plain order and as "BA" with bytes swapped.
            const bool high = (k % 2 == 0) != swapped;
            const char c = char(high ? (w >> 8) & 0xFF : w & 0xFF);
            // The first NUL ends the text, matching the padding that encodeString() writes after a
            // shorter string.
            if (c == 0)
                break;
            t.text.append(c);
        }
        return;
    }
    const int n = registersPerValue(f.type);
    // Guards the division below against a type without a register count.
    if (n == 0)
        return;
    // Only complete values are decoded: five registers of an Int32 variable give two values and
    // the fifth register is dropped.
    const int values = qMin(v.valueCount, rawCount / n);
    // Unscaled integers keep their 64-bit form and never pass through roundTo(). A double would
    // lose the last digits of values beyond 2^53.
    const bool exact = f.unscaled() && isIntegerType(f.type);
    for (int k = 0; k < values; ++k) {
        const quint64 bits = gather(raw + k * n, n, f.order);
        TypedValue &t = out->emplace_back();
        double x = 0;
        switch (f.type) {
        case ValueType::Int16:
            // The narrowing to the type's own width restores the sign: the bits 0xFFFE become -2.
            // Converting the 64 gathered bits directly would give 65534.
            t.i = qint16(quint16(bits));
            x = double(t.i);
            t.kind = TypedValue::Integer;
            break;
        case ValueType::Int32:
            t.i = qint32(quint32(bits));
            x = double(t.i);
            t.kind = TypedValue::Integer;
            break;
        case ValueType::Int64:
            t.i = qint64(bits);
            x = double(t.i);
            t.kind = TypedValue::Integer;
            break;
        case ValueType::UInt16:
        case ValueType::UInt32:
        case ValueType::UInt64:
            t.u = bits;
            x = double(t.u);
            t.kind = TypedValue::Unsigned;
            break;
        case ValueType::Float32:
            // With decimals the rounding below makes the digits.
            x = f.decimals < 0 ? shortestFloat(floatOf(bits)) : double(floatOf(bits));
            break;
        case ValueType::Float64:
            x = doubleOf(bits);
            break;
        default:
            break;
        }
        if (exact)
            continue;
        // The switch above has already stored the raw integer and its kind. They are cleared so
        // that a scaled value doesn't carry a raw number next to its result: raw 215 with scale
        // 0.1, offset 0 and one decimal leaves only d = 21.5.
        t.i = 0;
        t.u = 0;
        t.kind = TypedValue::Real;
        if (!f.unscaled())
            x = x * f.scale + f.offset;
        t.d = roundTo(x, f.decimals);
    }
}

// Gives the decoder a plain array for either Qt. In Qt 5 a QList need not store ints side by side,
// so they are copied into *scratch. The pointer is valid only while the list, or in Qt 5 the
// scratch vector, lives unchanged.
const int *contiguousValues(const QList<int> &values, std::vector<int> *scratch) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    Q_UNUSED(scratch);
    return values.constData();
#else
    scratch->assign(values.begin(), values.end());
    return scratch->data();
#endif
}

void decodeTyped(const HostVariable &v, const QList<int> &raw, std::vector<TypedValue> *out) {
    std::vector<int> scratch;
    decodeTyped(v, contiguousValues(raw, &scratch), int(raw.size()), out);
}

// ---- writes

namespace {

QString quoted(QStringView t) {
    // Message text is cut after 40 characters, so that a very long input doesn't flood the error.
    constexpr qsizetype longest = 40;
    const QString s =
        t.size() > longest ? t.left(longest).toString() + QStringLiteral("...") : t.toString();
    return QLatin1Char('\'') + s + QLatin1Char('\'');
}

QString numberText(double d) {
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// ASCII case-insensitive comparison with a lower-case word.
bool isWord(QStringView t, const char *word) {
    return t.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// One number as given: exact (a sign and a magnitude), hex (the bits of the
// value) or a double.
struct Given {
    enum Kind { Exact, Hex, Real } kind = Exact;
    bool negative = false;
    quint64 magnitude = 0;
    double d = 0;
    bool whole = false; // written as a whole number, one too large for 64 bits too
    QString text;       // for messages

    // For Hex this is the plain magnitude without regard to a sign bit, since the width is not
    // known here; numberBits() works out the signed value itself. Magnitudes beyond 2^53 may be
    // rounded.
    double value() const {
        if (kind == Real)
            return d;
        return negative ? -double(magnitude) : double(magnitude);
    }
};

inline int hexDigit(char16_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number in decimal (with a fraction or an exponent, or nan/inf), or 0x
// and up to 16 significant hex digits.
bool parseNumberText(QStringView t, Given *g) {
    g->text = t.toString();
    // A bare "0x" is too short for this branch and fails below, where the "x" is left over after
    // the digit 0. A sign before the prefix fails in the same way, so hex always states bits,
    // never a negative number.
    if (t.size() > 2 && t[0] == QLatin1Char('0') &&
        (t[1] == QLatin1Char('x') || t[1] == QLatin1Char('X'))) {
        quint64 m = 0;
        for (qsizetype i = 2; i < t.size(); ++i) {
            const int d = hexDigit(t[i].unicode());
            // Once the top four bits are in use another digit would push them out. Testing the
            // value instead of the length lets any number of leading zeros pass.
            if (d < 0 || (m >> 60) != 0)
                return false;
            m = m << 4 | unsigned(d);
        }
        g->kind = Given::Hex;
        g->magnitude = m;
        return true;
    }
    qsizetype i = 0;
    const bool sign = !t.isEmpty() && (t[0] == QLatin1Char('-') || t[0] == QLatin1Char('+'));
    const bool negative = sign && t[0] == QLatin1Char('-');
    if (sign)
        ++i;
    const QStringView body = t.mid(i);
    if (isWord(body, "nan") || isWord(body, "inf") || isWord(body, "infinity")) {
        g->kind = Given::Real;
        g->d = isWord(body, "nan") ? quietNaN
               : negative          ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
        return true;
    }
    // Digits, an optional fraction, an optional exponent.
    qsizetype digits = 0;
    // The integer flag falls with a "." or an exponent, so "1e3" is parsed as a double even though
    // its value is whole.
    bool integer = true, overflow = false;
    quint64 m = 0;
    for (; i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'); ++i, ++digits) {
        const unsigned d = t[i].unicode() - '0';
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With m at
        // 1844674407370955161 a final 5 still fits and gives 2^64 - 1, while a 6 sets overflow.
        // The flag stays set and m is then not used.
        if (m > (std::numeric_limits<quint64>::max() - d) / 10)
            overflow = true;
        else
            m = m * 10 + d;
    }
    if (i < t.size() && t[i] == QLatin1Char('.')) {
        integer = false;
        for (++i; i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'); ++i)
            ++digits;
    }
    // Digits on either side of the point count, so ".5" and "5." are numbers while "." and a lone
    // sign are not.
    if (digits == 0)
        return false;
    if (i < t.size() && (t[i] == QLatin1Char('e') || t[i] == QLatin1Char('E'))) {
        integer = false;
        ++i;
        if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+')))
            ++i;
        const qsizetype start = i;
        while (i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'))
            ++i;
        if (i == start)
            return false;
    }
    if (i != t.size())
        return false;
    if (integer && !overflow) {
        g->kind = Given::Exact;
        g->negative = negative;
        g->magnitude = m;
        return true;
    }
    // Remembers a whole number too large for 64 bits, so that numberBits() can report it as out of
    // range and not as a fraction.
    g->whole = integer;
    bool ok = false;
    // The C locale keeps "." the decimal point whatever locale the host runs in.
    const double d = QLocale::c().toDouble(t, &ok);
    // A decimal beyond the doubles is refused as out of range later.
    g->kind = Given::Real;
    g->d = ok ? d
              : (negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity());
    return true;
}

bool parseNumberJson(const QJsonValue &j, Given *g) {
    if (!j.isDouble())
        return false;
    const double d = j.toDouble();
    g->text = numberText(d);
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < two64) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 keeps a JSON integer exactly, also beyond 2^53.
        if (d >= -two63 && d < two63) {
            const qint64 n = j.toInteger();
            g->kind = Given::Exact;
            g->negative = n < 0;
            // Subtracting in unsigned arithmetic also works for -2^63, whose magnitude
            // 9223372036854775808 does not fit a qint64; negating n itself would overflow.
            g->magnitude = n < 0 ? 0 - quint64(n) : quint64(n);
            g->text = QString::number(n);
            return true;
        }
#endif
        // Whole numbers reach this point from 2^63 up to below 2^64, and with Qt 5 all whole ones
        // below 2^64 in size. They come from the double, so digits beyond its precision are
        // already gone.
        g->kind = Given::Exact;
        g->negative = d < 0;
        g->magnitude = quint64(std::abs(d));
        return true;
    }
    g->kind = Given::Real;
    g->d = d;
    g->whole = std::isfinite(d) && d == std::floor(d);
    return true;
}

struct IntRange {
    int bits;
    bool isSigned;
};

IntRange intRange(ValueType type) {
    switch (type) {
    case ValueType::Int16:
        return {16, true};
    case ValueType::UInt16:
        return {16, false};
    case ValueType::Int32:
        return {32, true};
    case ValueType::UInt32:
        return {32, false};
    case ValueType::Int64:
        return {64, true};
    // Stands for UInt64. numberBits() handles the float types before it asks for a range, so they
    // don't get here.
    default:
        return {64, false};
    }
}

QString rangeText(ValueType type) {
    switch (type) {
    case ValueType::Int16:
        return QStringLiteral("-32768 to 32767");
    case ValueType::UInt16:
        return QStringLiteral("0 to 65535");
    case ValueType::Int32:
        return QStringLiteral("-2147483648 to 2147483647");
    case ValueType::UInt32:
        return QStringLiteral("0 to 4294967295");
    case ValueType::Int64:
        return QStringLiteral("-9223372036854775808 to 9223372036854775807");
    case ValueType::UInt64:
        return QStringLiteral("0 to 18446744073709551615");
    case ValueType::Float32:
        return QStringLiteral("-3.4028235e+38 to 3.4028235e+38");
    default:
        return QStringLiteral("the finite doubles");
    }
}

// The limits a variable's values must keep.
bool checkLimits(double x, const HostVariable &v, const Given &g, QString *why) {
    // Written as a negated comparison so that NaN fails it: "x < minimum" would be false for NaN
    // and let it through. The limits apply to the value as given, before scale and offset are
    // taken off.
    if (v.hasMinimum && !(x >= v.minimum)) {
        *why = QStringLiteral("%1 is below the variable's minimum %2")
                   .arg(quoted(g.text), numberText(v.minimum));
        return false;
    }
    if (v.hasMaximum && !(x <= v.maximum)) {
        *why = QStringLiteral("%1 is above the variable's maximum %2")
                   .arg(quoted(g.text), numberText(v.maximum));
        return false;
    }
    return true;
}

// The bits of one number for a numeric variable (integer or float type).
bool numberBits(const Given &g, const HostVariable &v, quint64 *bits, QString *why) {
    const ValueFormat &f = v.format;
    const char *type = valueTypeName(f.type);
    const auto outside = [&] {
        *why = QStringLiteral("%1 is outside %2 (%3)")
                   .arg(quoted(g.text), QLatin1String(type), rangeText(f.type));
        return false;
    };
    // Hex states the register bits themselves, which has no clear meaning for a scaled value or a
    // float, so it is refused instead of being converted.
    if (g.kind == Given::Hex && (!isIntegerType(f.type) || !f.unscaled())) {
        *why = QStringLiteral("%1: hex is for integer variables without scale and offset")
                   .arg(quoted(g.text));
        return false;
    }
    // Writing divides by the scale, so a scale of 0, which can still be decoded, has no inverse.
    if (!f.unscaled() && f.scale == 0) {
        *why = QStringLiteral("the variable's scale is 0: no value can be written");
        return false;
    }
    if (isFloatType(f.type)) {
        const double x = g.value();
        if (!checkLimits(x, v, g, why))
            return false;
        // The inverse of the decoding x = raw * scale + offset: with scale 0.1 and offset 0, 21.5
        // is stored as about 215.
        const double y = f.unscaled() ? x : (x - f.offset) / f.scale;
        if (f.type == ValueType::Float32) {
            // Tested before the conversion, because converting a finite double beyond the float
            // range is undefined.
            if (std::isfinite(y) && std::abs(y) > double(FLT_MAX))
                return outside();
            const float fy = float(y);
            quint32 b;
            std::memcpy(&b, &fy, sizeof b);
            *bits = b;
        } else {
            // The input was finite, so an infinite result means that taking off the scale
            // overflowed.
            if (std::isfinite(x) && !std::isfinite(y))
                return outside();
            std::memcpy(bits, &y, sizeof y);
        }
        return true;
    }
    const IntRange r = intRange(f.type);
    // 64 bits need a case of their own, since shifting a 64-bit value by 64 is undefined. For 16
    // bits the mask is 0xFFFF.
    const quint64 mask = r.bits == 64 ? ~quint64(0) : (quint64(1) << r.bits) - 1;
    if (f.unscaled()) {
        if (g.kind == Given::Real && g.whole)
            return outside();
        if (g.kind == Given::Real) {
            *why = std::isfinite(g.d)
                       ? QStringLiteral("%1 is not a whole number for %2: decimal digits, or 0x "
                                        "and hex digits")
                             .arg(quoted(g.text), QLatin1String(type))
                       : QStringLiteral("%1 cannot be written to an integer (%2)")
                             .arg(quoted(g.text), QLatin1String(type));
            return false;
        }
        quint64 b = 0;
        double x = 0;
        if (g.kind == Given::Hex) {
            // Hex digits may fill the type's whole width, sign bit included: for Int16, 0xFFFE is
            // accepted and stands for -2, while 0x1FFFF is refused.
            if (g.magnitude > mask)
                return outside();
            b = g.magnitude;
            // The value the bits stand for, for the limits.
            if (r.isSigned) {
                const quint64 signBit = quint64(1) << (r.bits - 1);
                // Undoes the two's complement by hand: for 0xFFFE in 16 bits the inverted bits are
                // 1, plus 1 is 2, so the limits see -2.
                x = (b & signBit) ? -double((~b & mask) + 1) : double(b);
            } else {
                x = double(b);
            }
        } else {
            const quint64 highest = r.isSigned ? (quint64(1) << (r.bits - 1)) - 1 : mask;
            // A negative zero is handled as plain 0, so "-0" can be written to an unsigned
            // variable too.
            if (g.negative && g.magnitude != 0) {
                // The negative side reaches one further than the positive: for Int16 highest is
                // 32767 and -32768 is still allowed. For 64 bits highest + 1 is 2^63, which fits
                // the unsigned type.
                if (!r.isSigned || g.magnitude > highest + 1)
                    return outside();
                // Unsigned wrap-around gives the two's complement, and the mask cuts it to the
                // type's width: -2 becomes 0xFFFE for Int16.
                b = (0 - g.magnitude) & mask;
            } else {
                if (g.magnitude > highest)
                    return outside();
                b = g.magnitude;
            }
            x = g.value();
        }
        if (!checkLimits(x, v, g, why))
            return false;
        *bits = b;
        return true;
    }
    const double x = g.value();
    if (!std::isfinite(x)) {
        *why = QStringLiteral("%1 cannot be written to an integer (%2)")
                   .arg(quoted(g.text), QLatin1String(type));
        return false;
    }
    if (!checkLimits(x, v, g, why))
        return false;
    // The division is seldom exact, so it is rounded and not truncated: 0.3 with scale 0.1 comes
    // out as 2.9999999999999996 and must be stored as 3.
    const double raw = std::round((x - f.offset) / f.scale);
    const double low = r.isSigned ? -std::ldexp(1.0, r.bits - 1) : 0.0;
    // An exclusive bound, because the highest 64-bit integers are not exact as doubles, while the
    // powers of two are. It also makes the conversion below well defined; the negated test refuses
    // NaN as well.
    const double high = r.isSigned ? std::ldexp(1.0, r.bits - 1) : std::ldexp(1.0, r.bits);
    if (!(raw >= low && raw < high)) {
        *why = QStringLiteral("%1 is raw %2, outside %3 (%4)")
                   .arg(quoted(g.text), numberText(raw), QLatin1String(type), rangeText(f.type));
        return false;
    }
    *bits = r.isSigned ? quint64(qint64(raw)) & mask : quint64(raw);
    return true;
}

bool parseBool(QStringView t, bool *b) {
    if (isWord(t, "1") || isWord(t, "on") || isWord(t, "true")) {
        *b = true;
        return true;
    }
    if (isWord(t, "0") || isWord(t, "off") || isWord(t, "false")) {
        *b = false;
        return true;
    }
    return false;
}

QString notBoolText(QStringView t) {
    return QStringLiteral("%1 is not a bool: true/false, on/off or 1/0").arg(quoted(t));
}

QString notNumberText(QStringView t, const HostVariable &v) {
    return QStringLiteral("%1 is not a number for %2")
        .arg(quoted(t), QLatin1String(valueTypeName(v.format.type)));
}

QString tooManyValues(qsizetype given, const HostVariable &v) {
    return QStringLiteral("%1 values for a variable of %2 %3 value(s)")
        .arg(given)
        .arg(typedValueCount(v))
        .arg(QLatin1String(valueTypeName(v.format.type)));
}

// A string's bytes, padded with NUL to its registers.
bool encodeString(const QString &s, const HostVariable &v, QList<int> *raw, QString *error) {
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    if (!s.isValidUtf16()) {
        *error = QStringLiteral("the text is not valid Unicode (a lone surrogate): it has no "
                                "UTF-8 form");
        return false;
    }
#endif
    const QByteArray bytes = s.toUtf8();
    // The length is counted in UTF-8 bytes and not in characters, so one accented letter may take
    // two or more of them.
    if (bytes.size() > v.stringLength) {
        *error = QStringLiteral("the text is %1 bytes in UTF-8, longer than the variable's %2")
                     .arg(bytes.size())
                     .arg(v.stringLength);
        return false;
    }
    QList<int> regs;
    regs.reserve(v.count);
    const bool swapped = swapsBytes(v.format.order);
    // Runs over all the variable's registers and not just those the text needs, so that the rest
    // of a longer text from before is overwritten with NUL.
    for (int k = 0; k < v.count; ++k) {
        const unsigned first = 2 * k < bytes.size() ? quint8(bytes[2 * k]) : 0;
        const unsigned second = 2 * k + 1 < bytes.size() ? quint8(bytes[2 * k + 1]) : 0;
        regs.append(int(swapped ? second << 8 | first : first << 8 | second));
    }
    *raw = std::move(regs);
    return true;
}

// Collects the registers of a typed write value by value.
class Registers {
  public:
    // Keeps a reference, so the variable must outlive this object. Both encoders create it as a
    // local for the length of one call.
    explicit Registers(const HostVariable &v) : v_(v), n_(registersPerValue(v.format.type)) {}
    void addBits(quint64 bits) {
        // Four registers hold the widest value, 64 bits; only the first n_ of them are appended.
        int regs[4] = {};
        scatter(bits, n_, v_.format.order, regs);
        for (int k = 0; k < n_; ++k)
            raw_.append(regs[k]);
    }
    void addBool(bool b) { raw_.append(b ? 1 : 0); }
    // A number in the variable's type, scale and limits; false, with the
    // reason, for one it cannot hold.
    bool addNumber(const Given &g, QString *error) {
        quint64 bits = 0;
        if (!numberBits(g, v_, &bits, error))
            return false;
        addBits(bits);
        return true;
    }
    // Not const, so that the encoders can move the finished list out. They do this only after the
    // last value has been accepted.
    QList<int> &raw() { return raw_; }

  private:
    const HostVariable &v_;
    const int n_;
    QList<int> raw_;
};

// How a message names the value at `index` of a JSON write: "the value" for
// a lone one, "element N" (from 1) in an array.
QString elementName(int index) {
    return index < 0 ? QStringLiteral("the value") : QStringLiteral("element %1").arg(index + 1);
}

// One value given as text, for a typed variable other than a string.
bool addText(QStringView t, const HostVariable &v, Registers *regs, QString *error) {
    // A Bool variable takes just the words of parseBool(), so "2" or "0x1" is refused here though
    // it would parse as a number.
    if (v.format.type == ValueType::Bool) {
        bool b = false;
        if (!parseBool(t, &b)) {
            *error = notBoolText(t);
            return false;
        }
        regs->addBool(b);
        return true;
    }
    Given g;
    if (!parseNumberText(t, &g)) {
        *error = notNumberText(t, v);
        return false;
    }
    return regs->addNumber(g, error);
}

// One JSON value, for a typed variable other than a string.
bool addJson(const QJsonValue &j, int index, const HostVariable &v, Registers *regs,
             QString *error) {
    // A JSON string is read like typed text, so "0x1F", "1e3" or "on" work there under the same
    // rules. It also lets a client send 64-bit integers as digits that a JSON number might round.
    if (j.isString()) {
        const QString s = j.toString().trimmed();
        if (s.contains(QLatin1Char(','))) {
            *error = QStringLiteral("%1 is not one value").arg(quoted(s));
            return false;
        }
        return addText(s, v, regs, error);
    }
    if (v.format.type == ValueType::Bool) {
        if (j.isBool()) {
            regs->addBool(j.toBool());
            return true;
        }
        // Only exactly 0 and 1 are taken for a bool; other numbers are refused and not counted as
        // true.
        if (j.isDouble() && (j.toDouble() == 0 || j.toDouble() == 1)) {
            regs->addBool(j.toDouble() == 1);
            return true;
        }
        *error =
            QStringLiteral("%1 is not a bool: true/false, on/off or 1/0").arg(elementName(index));
        return false;
    }
    Given g;
    if (!parseNumberJson(j, &g)) {
        *error = QStringLiteral("%1 is not a number for %2")
                     .arg(elementName(index), QLatin1String(valueTypeName(v.format.type)));
        return false;
    }
    return regs->addNumber(g, error);
}

// An untyped variable's JSON value as the text parseWriteValues reads.
bool rawJsonText(const QJsonValue &j, int index, bool bits, QString *text, QString *error) {
    if (j.isDouble()) {
        const double d = j.toDouble();
        // The bounds keep the conversion to qint64 below well defined. They are far wider than a
        // register, so they do not check the variable's range.
        if (d != std::floor(d) || d < -1e12 || d > 1e12) {
            *error = QStringLiteral("%1 is not a whole number").arg(elementName(index));
            return false;
        }
        *text = QString::number(qint64(d));
        return true;
    }
    if (j.isString()) {
        *text = j.toString();
        // The caller joins the items with commas, so an item holding one would be split into two
        // values and shift those after it.
        if (text->contains(QLatin1Char(','))) {
            *error = QStringLiteral("%1 is not one value").arg(quoted(*text));
            return false;
        }
        return true;
    }
    // JSON true and false are taken only for bit areas; for a word variable they end in the error
    // below.
    if (j.isBool() && bits) {
        *text = j.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    }
    *error = QStringLiteral("%1 is not a number").arg(elementName(index));
    return false;
}

} // namespace

bool encodeTypedText(const QString &text, const HostVariable &v, QList<int> *raw, QString *error) {
    if (!v.format.typed)
        return parseWriteValues(text, v, raw, error);
    if (v.format.type == ValueType::String)
        return encodeString(text, v, raw, error);
    if (text.trimmed().isEmpty()) {
        *error = QStringLiteral("no value given");
        return false;
    }
    // Counted before splitting: a long list is refused unsplit.
    const qsizetype count = text.count(QLatin1Char(',')) + 1;
    // Fewer values than the variable holds are accepted, and the result then covers only the
    // registers of those given.
    if (count > typedValueCount(v)) {
        *error = tooManyValues(count, v);
        return false;
    }
    // Values are collected here and handed to *raw after the last one succeeds, so a bad value in
    // the middle leaves the caller's list untouched.
    Registers regs(v);
    QStringView rest(text);
    for (qsizetype k = 0; k < count; ++k) {
        const qsizetype comma = rest.indexOf(QLatin1Char(','));
        const QStringView part = (comma < 0 ? rest : rest.left(comma)).trimmed();
        rest = comma < 0 ? QStringView() : rest.mid(comma + 1);
        // An empty place is an error and does not mean "leave this value alone": "1,,2" is refused
        // with value 2 of 3 named.
        if (part.isEmpty()) {
            *error = QStringLiteral("value %1 of %2 is empty").arg(k + 1).arg(count);
            return false;
        }
        if (!addText(part, v, &regs, error))
            return false;
    }
    *raw = std::move(regs.raw());
    return true;
}

bool encodeTypedJson(const QJsonValue &given, const HostVariable &v, QList<int> *raw,
                     QString *error) {
    // Untyped variables are turned into the comma-separated text form, so that JSON and text
    // writes go through the same parser.
    if (!v.format.typed) {
        const bool bits = os350::isBitArea(v.areaType);
        QStringList items;
        if (given.isArray()) {
            const QJsonArray a = given.toArray();
            if (a.size() > v.count) {
                *error = QStringLiteral("%1 values for a variable of %2 %3")
                             .arg(a.size())
                             .arg(v.count)
                             .arg(bits ? QStringLiteral("bit(s)") : QStringLiteral("word(s)"));
                return false;
            }
            for (int k = 0; k < a.size(); ++k) {
                QString item;
                if (!rawJsonText(a.at(k), k, bits, &item, error))
                    return false;
                items.append(item);
            }
        } else {
            QString item;
            if (!rawJsonText(given, -1, bits, &item, error))
                return false;
            items.append(item);
        }
        return parseWriteValues(items.join(QLatin1Char(',')), v, raw, error);
    }
    if (v.format.type == ValueType::String) {
        // An array of exactly one element is unwrapped, so ["abc"] is written like "abc"; longer
        // or empty arrays fail the string test below.
        const QJsonValue s =
            given.isArray() && given.toArray().size() == 1 ? given.toArray().at(0) : given;
        if (!s.isString()) {
            *error = QStringLiteral("a string variable takes a JSON string");
            return false;
        }
        return encodeString(s.toString(), v, raw, error);
    }
    Registers regs(v);
    if (given.isArray()) {
        const QJsonArray a = given.toArray();
        // Refused here because the loop below would accept an empty array and return success with
        // no registers.
        if (a.isEmpty()) {
            *error = QStringLiteral("no value given");
            return false;
        }
        if (a.size() > typedValueCount(v)) {
            *error = tooManyValues(a.size(), v);
            return false;
        }
        for (int k = 0; k < a.size(); ++k)
            if (!addJson(a.at(k), k, v, &regs, error))
                return false;
    } else if (!addJson(given, -1, v, &regs, error)) {
        return false;
    }
    *raw = std::move(regs.raw());
    return true;
}

} // namespace os350host
