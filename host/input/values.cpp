// SPDX-License-Identifier: MIT
#include "input/values.h"

#include "areas.h"

#include <QStringList>

namespace os350host {

namespace {

// Gives -1 for a character that is no hex digit, so the caller has to test the sign before it adds
// the result to a number.
inline int hexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// A decimal number with an optional sign, or 0x and hex digits (no sign).
// The value saturates far beyond any range checked, so that a long run of
// digits never overflows.
bool parseNumber(const QString &t, qint64 *value) {
    // A digit is added only while v is below 2^40, so v stays below about 2^44 in hex and 1.1e13
    // in decimal, well inside qint64. Digits past the cap no longer count but must still be
    // digits.
    constexpr qint64 cap = qint64(1) << 40;
    qint64 v = 0;
    // A bare 0x is too short for this branch and fails below at the x. So does -0x10, because a
    // sign leads to the decimal loop.
    if (t.size() > 2 && t.at(0) == QLatin1Char('0') &&
        (t.at(1) == QLatin1Char('x') || t.at(1) == QLatin1Char('X'))) {
        for (qsizetype i = 2; i < t.size(); ++i) {
            const int d = hexDigit(t.at(i));
            if (d < 0)
                return false;
            if (v < cap)
                v = v * 16 + d;
        }
        *value = v;
        return true;
    }
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t.at(i) == QLatin1Char('-') || t.at(i) == QLatin1Char('+'))) {
        negative = t.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == t.size())
        return false;
    for (; i < t.size(); ++i) {
        const ushort u = t.at(i).unicode();
        if (u < '0' || u > '9')
            return false;
        if (v < cap)
            v = v * 10 + (u - '0');
    }
    *value = negative ? -v : v;
    return true;
}

bool parseBit(const QString &t, int *value) {
    static const char *const on[] = {"on", "true"};
    static const char *const off[] = {"off", "false"};
    for (const char *word : on)
        if (t.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) {
            *value = 1;
            return true;
        }
    for (const char *word : off)
        if (t.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) {
            *value = 0;
            return true;
        }
    // Anything but the four words must be a number of value 0 or 1, so 0x1, +1 and 01 also mean
    // on, while 2 and -1 are refused.
    qint64 v = 0;
    if (!parseNumber(t, &v) || v < 0 || v > 1)
        return false;
    *value = int(v);
    return true;
}

bool parseWord(const QString &t, int *value) {
    qint64 v = 0;
    // The range is checked before the mask: masked first, 65536 would become 0 and pass. After the
    // check, -1 becomes 65535 and -32768 becomes 0x8000.
    if (!parseNumber(t, &v) || v < -32768 || v > 65535)
        return false;
    *value = int(v & 0xFFFF);
    return true;
}

// A value as it appears in a message: quoted, shortened if long.
QString quoted(const QString &t) {
    constexpr qsizetype longest = 40;
    return QLatin1Char('\'') + (t.size() > longest ? t.left(longest) + QStringLiteral("...") : t) +
           QLatin1Char('\'');
}

QString notValueText(bool bits, const QString &t) {
    return bits ? QStringLiteral("%1 is not a bit: 0 or 1 (or off/on, false/true)").arg(quoted(t))
                : QStringLiteral("%1 is not a 16-bit number: decimal -32768 to 65535, "
                                 "or 0x and hex digits up to 0xFFFF")
                      .arg(quoted(t));
}

QString tooManyText(qsizetype count, const HostVariable &v, bool bits) {
    const QString unit = bits ? QStringLiteral("bit(s)") : QStringLiteral("word(s)");
    return QStringLiteral("%1 values for a variable of %2 %3").arg(count).arg(v.count).arg(unit);
}

} // namespace

bool parseWriteValues(const QString &text, const HostVariable &v, QList<int> *values,
                      QString *error) {
    const bool bits = os350::isBitArea(v.areaType);
    // Split, an empty text would give one empty part and be reported as value 1 of 1, so it gets
    // its own message here.
    if (text.trimmed().isEmpty()) {
        *error = QStringLiteral("no value given");
        return false;
    }
    // Count the values before splitting: a long list is refused unsplit.
    const qsizetype count = text.count(QLatin1Char(',')) + 1;
    // 1,2,3 has two commas and so three values. A trailing comma counts as one more value, which
    // the loop below then reports as empty.
    if (count > v.count) {
        *error = tooManyText(count, v, bits);
        return false;
    }
    const QStringList parts = text.split(QLatin1Char(','));
    // Collected apart from `values`, which is assigned after the last part has parsed, so a bad
    // third value leaves the caller's list unchanged.
    QList<int> parsed;
    parsed.reserve(parts.size());
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString t = parts.at(i).trimmed();
        if (t.isEmpty()) {
            *error = QStringLiteral("value %1 of %2 is empty").arg(i + 1).arg(parts.size());
            return false;
        }
        int value = 0;
        if (bits ? !parseBit(t, &value) : !parseWord(t, &value)) {
            *error = notValueText(bits, t);
            return false;
        }
        parsed.append(value);
    }
    *values = parsed;
    return true;
}

bool checkWriteValues(const QList<int> &given, const HostVariable &v, QList<int> *values,
                      QString *error) {
    const bool bits = os350::isBitArea(v.areaType);
    if (given.isEmpty()) {
        *error = QStringLiteral("no value given");
        return false;
    }
    if (given.size() > v.count) {
        *error = tooManyText(given.size(), v, bits);
        return false;
    }
    QList<int> checked;
    checked.reserve(given.size());
    for (int value : given) {
        // For words the range covers both the signed and the unsigned reading of 16 bits; -1 and
        // 65535 end up as the same word below.
        const bool ok = bits ? value == 0 || value == 1 : value >= -32768 && value <= 65535;
        if (!ok) {
            *error = notValueText(bits, QString::number(value));
            return false;
        }
        checked.append(bits ? value : value & 0xFFFF);
    }
    *values = checked;
    return true;
}

// Expects values as parseWriteValues or checkWriteValues leave them. It reports no errors: a bit
// other than 1 is stored as 0, and a word loses what lies above its low 16 bits.
QByteArray hostWriteData(const QList<int> &values, const HostVariable &v) {
    QByteArray data;
    const bool bits = os350::isBitArea(v.areaType);
    data.reserve(values.size() * (bits ? 1 : 2));
    for (int value : values) {
        if (bits) {
            data.append(char(value == 1 ? 1 : 0));
        } else {
            // 0x1234 is stored as the bytes 34 12.
            data.append(char(value & 0xFF));
            data.append(char((value >> 8) & 0xFF));
        }
    }
    return data;
}

} // namespace os350host
