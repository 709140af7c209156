// SPDX-License-Identifier: MIT
#include "input/variable_file.h"

#include "bit_runs.h"
#include "input/utf8.h"

#include <QFile>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace os350host {

namespace {

// The area's Modbus address offset; 0 for a value that is no area type.
qint64 addressOffset(int areaType) {
    const os350::AreaInfo *area = os350::areaInfo(areaType);
    return area ? area->addressOffset : 0;
}

} // namespace

QString writableAreasText() {
    QStringList areas;
    for (int areaType = 0; areaType < os350::areaTypeCount; ++areaType)
        if (os350::isWritableArea(areaType))
            areas.append(QString::number(areaType));
    // takeLast needs a list with an entry, so this relies on the area table having a writable
    // area. The last number is taken off so that it can follow the word "and" instead of a comma.
    const QString last = areas.takeLast();
    return areas.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// The span is half-open and in zero-based Modbus addresses with the area's offset added: `end` is
// the first address after the request. Registers are read exactly as asked; bits are widened to
// whole bytes, so address 10 with count 3 starts at bit 8.
ModbusSpan multiStationReadSpan(const HostVariable &v) {
    const qint64 offset = addressOffset(v.areaType);
    if (!os350::isBitArea(v.areaType))
        return {offset + v.address, offset + v.address + qint64(v.count)};
    // The driver reads from the byte boundary below the address, and counts
    // the bytes as its several-station rebuild does: the bytes the bits
    // touch, and one byte more when the run ends on a byte boundary (8 bits
    // from bit 16 are read as 2 bytes).
    const qint64 start = v.address / 8 * 8;
    const qint64 bytes = os350::bytesForBitRunWithExtraByte(v.address, v.count);
    return {offset + start, offset + start + 8 * bytes};
}

// Unlike a read, a write of bits is not widened to bytes: the span covers just the variable's own
// addresses, for bits and registers alike.
ModbusSpan writeSpan(const HostVariable &v) {
    const qint64 offset = addressOffset(v.areaType);
    return {offset + v.address, offset + v.address + qint64(v.count)};
}

namespace {

// CR and LF are left out because they end a line and so cannot occur in one. firstNonText uses the
// same set to decide which control characters a line may hold.
inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A field of a line: [begin, end) with the spaces around it trimmed.
struct Field {
    // Both pointers point into the bytes being parsed and own nothing, so a Field is good only as
    // long as that buffer lives and stays unchanged. Text is copied out by text() when it has to
    // last.
    const char *begin;
    const char *end;
    bool isEmpty() const { return begin == end; }
    QString text() const { return QString::fromUtf8(begin, int(end - begin)); }
};

// A stretch of spaces alone comes back as an empty field: the first loop moves begin up to end,
// and the second then has nothing to do.
Field trimmed(const char *begin, const char *end) {
    while (begin < end && isSpace(*begin))
        ++begin;
    while (end > begin && isSpace(end[-1]))
        --end;
    return {begin, end};
}

// The field as it appears in a message: quoted, shortened if long.
QString quoted(const Field &f) {
    constexpr qsizetype longest = 40;
    // The bytes are decoded before the text is shortened, so the cut cannot leave half of a UTF-8
    // sequence in the message.
    QString t = f.text();
    if (t.size() > longest)
        t = t.left(longest) + QStringLiteral("...");
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}

// Decimal digits with an optional sign. The value saturates far beyond any
// range the caller checks, so a long run of digits never overflows.
bool parseNumber(const Field &f, qint64 *value) {
    // Unlike the number parser for write values, this one takes no hex. An empty field and a lone
    // sign both fail, at the test for p == f.end.
    const char *p = f.begin;
    bool negative = false;
    if (p < f.end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == f.end)
        return false;
    constexpr qint64 cap = qint64(1) << 40;
    qint64 v = 0;
    for (; p < f.end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Past 2^40 further digits are checked but no longer added. The result is then wrong as a
        // number but still above any int, so parseInRange refuses it.
        if (v < cap)
            v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// Both bounds must fit in an int, since the cast relies on the check before it. On failure `value`
// keeps what it had, so a default set earlier survives.
bool parseInRange(const Field &f, qint64 low, qint64 high, int *value) {
    qint64 v = 0;
    if (!parseNumber(f, &v) || v < low || v > high)
        return false;
    *value = int(v);
    return true;
}

// A decimal number (a fraction and an exponent allowed), finite.
bool parseReal(const Field &f, double *value) {
    // std::from_chars takes a leading minus but no plus, so a plus is stepped over here to let
    // +1.5 through.
    const char *p = f.begin;
    if (p < f.end && *p == '+')
        ++p;
    if (p == f.end || *p == '+' || (*p == '-' && p + 1 < f.end && p[1] == '+'))
        return false;
    // No "inf", "nan" or hex: digits, a point, an exponent and signs only.
    for (const char *q = p; q < f.end; ++q) {
        const char c = *q;
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return false;
    }
    double d = 0;
    // from_chars ignores the locale, so the decimal sign is a point on every system. It also stops
    // quietly at the first character it cannot use, which is why r.ptr must have reached the end:
    // 1.5.2 stops after 1.5 and is refused. 1e999 fails with a range error.
    const std::from_chars_result r = std::from_chars(p, f.end, d);
    if (r.ec != std::errc() || r.ptr != f.end || !std::isfinite(d))
        return false;
    *value = d;
    return true;
}

// The columns a header can name after the first four.
enum class Column {
    // The enumerators serve as indexes into `seen` in parseVariableBytes, so they have to run from
    // 0 without gaps and stay below mostFields. Station is 0, which is also what a
    // zero-initialized `columns` entry means.
    Station,
    Type,
    Order,
    Scale,
    Offset,
    Decimals,
    Unit,
    Interval,
    Deadband,
    Min,
    Max,
    DeviceClass,
    StateClass,
};
struct ColumnName {
    Column column;
    const char *name;
};
// The names must be in lower case, because sameAscii folds only the file's side of the comparison.
// The length of this table also sets mostFields, and with it the size of the arrays a row is split
// into. An enumerator missing here could not be named in a header.
constexpr ColumnName columnNames[] = {
    {Column::Station, "station"},
    {Column::Type, "type"},
    {Column::Order, "order"},
    {Column::Scale, "scale"},
    {Column::Offset, "offset"},
    {Column::Decimals, "decimals"},
    {Column::Unit, "unit"},
    {Column::Interval, "interval"},
    {Column::Deadband, "deadband"},
    {Column::Min, "min"},
    {Column::Max, "max"},
    {Column::DeviceClass, "device_class"},
    {Column::StateClass, "state_class"},
};
constexpr int fixedFields = 4;
// 4 fixed columns and the 13 named ones make 17.
constexpr int mostFields = fixedFields + int(sizeof columnNames / sizeof columnNames[0]);

bool sameAscii(const Field &f, const char *name) {
    const std::size_t n = std::strlen(name);
    // The length is compared first, so the loop can index both texts up to n, and a mere prefix
    // such as "stat" does not match "station".
    if (std::size_t(f.end - f.begin) != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = f.begin[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    return true;
}

// On failure `column` is left alone; the name is matched in any ASCII case.
bool findColumn(const Field &f, Column *column) {
    for (const ColumnName &c : columnNames)
        if (sameAscii(f, c.name)) {
            *column = c.column;
            return true;
        }
    return false;
}

const char *columnName(Column column) {
    for (const ColumnName &c : columnNames)
        if (c.column == column)
            return c.name;
    return "?";
}

bool hasControl(const Field &f) {
    // Lines have already passed firstNonText, so what can still turn up here is a tab, vertical
    // tab or form feed inside a field. The cast to quint8 matters where char is signed: bytes of a
    // UTF-8 sequence would otherwise be negative and count as below 0x20.
    for (const char *p = f.begin; p < f.end; ++p)
        if (quint8(*p) < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// The text of a field, one string shared while the same text repeats.
struct SharedText {
    // A cache of one entry: `bytes` is the field that `text` was decoded from. The reference that
    // of() returns changes with the next different field, so the caller copies it, and copies of a
    // QString share their data.
    QByteArray bytes;
    QString text;
    const QString &of(const Field &f) {
        const int n = int(f.end - f.begin);
        // The null test covers the first call, when nothing has been decoded yet.
        if (text.isNull() || bytes.size() != n || std::memcmp(bytes.constData(), f.begin, n) != 0) {
            bytes = QByteArray(f.begin, n);
            text = f.text();
        }
        return text;
    }
};

// An interval: a positive number of milliseconds, also with the suffix ms,
// s or min (a fraction allowed, as long as it makes whole milliseconds).
bool parseInterval(const Field &f, int *ms) {
    const char *end = f.end;
    double factor = 1;
    auto suffix = [&](const char *text, double unit) {
        const std::size_t n = std::strlen(text);
        // The field must be longer than the suffix, so that a unit without a number is not taken
        // as one. The suffixes are matched in lower case only.
        if (std::size_t(end - f.begin) > n && std::memcmp(end - n, text, n) == 0) {
            end -= n;
            factor = unit;
            return true;
        }
        return false;
    };
    // ms has to be tried before s: 5ms also ends in s, and cutting that off would leave 5m, which
    // is no number. Without any suffix the factor stays 1, so a plain 250 is 250 ms.
    if (!suffix("ms", 1) && !suffix("min", 60000))
        suffix("s", 1000);
    // Trimmed again so that a space may stand between number and unit, as in 1.5 s, which gives
    // 1500.
    const Field number = trimmed(f.begin, end);
    double d = 0;
    if (!parseReal(number, &d))
        return false;
    // 0.3 s is 300 ms, whatever the last bit of 0.3 * 1000 says.
    const double total = d * factor;
    const double whole = std::round(total);
    // A total within one part in 10^9 of a whole number counts as whole. 0.5 ms rounds to 1 but is
    // 0.5 away from it, so it is refused; 0.0004 s rounds to 0 and fails the lower bound. A
    // product that overflows to infinity fails the upper bound, so the cast to int stays in range.
    if (!(whole >= 1 && whole <= 2147483647.0) || std::abs(total - whole) > 1e-9 * whole)
        return false;
    *ms = int(whole);
    return true;
}

// The first byte of a line that makes it not a line of text (a control
// character other than a space, or bytes that are not UTF-8), or -1.
qsizetype firstNonText(const char *begin, const char *end) {
    const auto *p = reinterpret_cast<const unsigned char *>(begin);
    const auto *e = reinterpret_cast<const unsigned char *>(end);
    for (const unsigned char *q = p; q < e;) {
        const unsigned c = *q;
        if (c >= 0x20 && c < 0x7F) {
            ++q;
        } else if (c < 0x80) {
            // What gets here is below 0x20 or is 0x7F; of these only tab, vertical tab and form
            // feed may stand in a line. A NUL byte is refused too.
            if (!isSpace(char(c)))
                return q - p;
            ++q;
        } else {
            // A length of 0 marks bytes that form no valid sequence. Otherwise the whole sequence
            // is skipped, so its later bytes are not looked at as characters of their own.
            const int n = utf8Length(q, e);
            if (n == 0)
                return q - p;
            q += n;
        }
    }
    return -1;
}

} // namespace

namespace {

// What the extra columns of a row give, before they are checked together.
struct Extras {
    // Each number is the 1-based field where the row gave a value for that column, or 0 if the
    // column is absent or empty. It therefore works both as a flag and as the position for a
    // message. The values themselves go straight into the HostVariable.
    int typeField = 0, orderField = 0, scaleField = 0, offsetField = 0, decimalsField = 0,
        deadbandField = 0, minField = 0, maxField = 0;
};

} // namespace

// Works through the bytes line by line and stops at the first error, whose position goes into
// `error`. A row is first split, then its fields are parsed one by one, and only then are they
// checked against each other, because a header may put the extra columns in any order. `out` is
// assigned at the very end, so a failed parse leaves the caller's list as it was.
bool parseVariableBytes(const QByteArray &bytes, const QString &fileName, int defaultStation,
                        QList<HostVariable> *out, QString *error) {
    QList<HostVariable> result;
    QSet<QString> names;
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3; // byte order mark
    // Room for the variables up front saves the copies of a growing list.
    // The estimate is the lines with a comma (a quick scan), capped: past a
    // million the list grows as it goes, so that a file of commas alone
    // cannot claim gigabytes.
    constexpr qsizetype most = qsizetype(1) << 20;
    // Each round jumps to the next comma and then to the end of that line, so a line counts once
    // however many commas it has, and lines without one are passed over. Comments with a comma and
    // the header count too, which does no harm to an estimate.
    qsizetype lines = 0;
    for (const char *q = p; q < end && lines < most; ++lines) {
        const char *comma = static_cast<const char *>(std::memchr(q, ',', std::size_t(end - q)));
        if (!comma)
            break;
        q = comma;
        while (q < end && *q != '\n' && *q != '\r')
            ++q;
    }
    result.reserve(lines);
    // A long list shares one address text per address.
    std::vector<QString> addressTexts;
    // The table has one entry per possible address however short the list is, so only long lists
    // get it. Its strings stay null until an address first occurs.
    if (lines > 4096)
        addressTexts.resize(static_cast<std::size_t>(modbusAddressSpace));
    // The columns after the first four; without a header only the station.
    Column columns[mostFields] = {};
    // The text columns repeat from line to line: one string shared by them.
    SharedText texts[mostFields];
    columns[fixedFields] = Column::Station;
    // This is 5 without a header and after a header of up to four fields. A longer header replaces
    // it with its own number of fields.
    int fieldLimit = fixedFields + 1; // the most fields a row may have
    bool header = false;
    int lineNo = 0;
    bool headerAllowed = true;
    while (p < end || lineNo == 0) {
        ++lineNo;
        // A line ends in LF, CR LF or a CR alone.
        const char *lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        const char *next = lineEnd;
        // CR LF is stepped over as one line end; taken as two, it would double the line numbers in
        // messages. The test for next + 1 < end keeps a CR as the last byte from reading past the
        // buffer.
        if (next < end)
            next += (*next == '\r' && next + 1 < end && next[1] == '\n') ? 2 : 1;
        const char *lineBegin = p;
        // Moved on before the line is looked at, so that each `continue` below goes to the next
        // line.
        p = next;

        // `column` is the 1-based field of the line the message is about.
        auto fail = [&](qsizetype column, const QString &why) {
            *error = QStringLiteral("%1:%2:%3: %4").arg(fileName).arg(lineNo).arg(column).arg(why);
            return false;
        };
        // Tested before comments are skipped, so a comment line has to be valid UTF-8 text as
        // well. The field reported is the number of commas before the bad byte plus one: after two
        // commas it is field 3.
        const qsizetype bad = firstNonText(lineBegin, lineEnd);
        if (bad >= 0)
            return fail(std::count(lineBegin, lineBegin + bad, ',') + 1,
                        QStringLiteral("not a line of text: byte 0x%1 at byte %2 of the line "
                                       "(the file must be UTF-8 text)")
                            .arg(uint(quint8(lineBegin[bad])), 2, 16, QLatin1Char('0'))
                            .arg(bad + 1));
        const Field line = trimmed(lineBegin, lineEnd);
        // headerAllowed is not touched here, so a header may follow blank lines and comments.
        if (line.isEmpty() || *line.begin == '#')
            continue;

        // Split at the commas: up to the fields a row may have (all of a
        // header's), the rest only counted.
        Field fields[mostFields + 1] = {};
        // Until the header question is settled, a line may turn out to be a header with up to
        // mostFields columns, so that many fields are kept and one more. Afterwards fieldLimit is
        // enough, since a longer row is refused anyway.
        const int keep = headerAllowed ? mostFields + 1 : fieldLimit;
        int fieldCount = 0;
        qsizetype commas = 0;
        for (const char *f = line.begin;;) {
            const char *comma =
                static_cast<const char *>(std::memchr(f, ',', std::size_t(line.end - f)));
            const char *fieldEnd = comma ? comma : line.end;
            if (fieldCount < keep)
                fields[fieldCount] = trimmed(f, fieldEnd);
            ++fieldCount;
            if (!comma)
                break;
            ++commas;
            f = comma + 1;
            // Past the fields to keep, the remaining commas are counted in one go. With keep at 5
            // and a line of 8 commas, the loop stops after the sixth comma and adds the other 2,
            // so `found` is still the exact 9.
            if (fieldCount > keep) {
                commas += std::count(f, line.end, ',');
                break;
            }
        }
        const qsizetype found = commas + 1;
        // The second trim works on characters: it also removes Unicode spaces, such as a no-break
        // space, which the trim on bytes leaves in place.
        const QString name = fields[0].text().trimmed();
        // Only the first line that is neither blank nor a comment can be a header. On a later line
        // "name" is an ordinary variable name.
        if (headerAllowed && name.compare(QLatin1String("name"), Qt::CaseInsensitive) == 0) {
            headerAllowed = false;
            // The first four fields are the fixed columns whatever they are
            // called; the others name their columns. A header of five fields
            // is also what it always was: its fifth is the station.
            if (found <= fixedFields)
                continue;
            // Checked before the loop below, which uses the field number as an index into
            // `columns` and `fields`.
            if (found > mostFields)
                return fail(mostFields + 1,
                            QStringLiteral("the header has %1 fields: more than the %2 "
                                           "columns there are")
                                .arg(found)
                                .arg(mostFields));
            bool seen[mostFields] = {};
            for (int f = fixedFields; f < found; ++f) {
                Column c = Column::Station;
                // A known name wins even in a header of five fields: a fifth column called type is
                // the type. With an unknown name there, the loop ends and columns[4] keeps the
                // Station it was given before the first line.
                if (!findColumn(fields[f], &c)) {
                    if (found == fixedFields + 1)
                        break; // today's station column, under any name
                    return fail(f + 1, QStringLiteral("unknown column %1 (columns after the "
                                                      "first four: station, type, order, scale, "
                                                      "offset, decimals, unit, interval, "
                                                      "deadband, min, max, device_class, "
                                                      "state_class)")
                                           .arg(quoted(fields[f])));
                }
                if (seen[int(c)])
                    return fail(f + 1, QStringLiteral("the column '%1' is named twice")
                                           .arg(QLatin1String(columnName(c))));
                seen[int(c)] = true;
                columns[f] = c;
            }
            // Rows may have fewer fields than the header, down to the four fixed ones, but not
            // more.
            fieldLimit = int(found);
            header = true;
            continue;
        }
        headerAllowed = false;
        if (found < fixedFields || found > fieldLimit) {
            // Points at the first field that is missing or the first that is too many: 3 fields
            // give column 4, and 7 fields with a limit of 5 give column 6.
            const qsizetype column = found < fixedFields ? found + 1 : fieldLimit + 1;
            if (!header)
                return fail(column, QStringLiteral("expected 4 or 5 fields (name, area type, "
                                                   "address, count[, station]), found %1")
                                        .arg(found));
            return fail(column, QStringLiteral("expected 4 to %1 fields (the header's), found %2")
                                    .arg(fieldLimit)
                                    .arg(found));
        }
        HostVariable v;
        // Kept with the variable because checkVariables and checkIntervals report by line after
        // the parse is over.
        v.line = lineNo;
        v.name = name;
        if (v.name.isEmpty())
            return fail(1, QStringLiteral("the name is empty"));
        {
            // One hash lookup: a name already there leaves the set as it was.
            const qsizetype before = names.size();
            // Names are compared with case, so Pump and pump are two variables.
            names.insert(v.name);
            if (names.size() == before)
                return fail(1, QStringLiteral("the name '%1' is used twice").arg(v.name));
        }
        // Later code relies on this range: checkVariables uses the area type as an index into
        // areaTable, and toHostVarDescs narrows it to 8 bits.
        if (!parseInRange(fields[1], 0, os350::areaTypeCount - 1, &v.areaType))
            return fail(
                2,
                QStringLiteral("area type %1 is not a number from 0 to 9").arg(quoted(fields[1])));
        int address1 = 0;
        // The file counts addresses from 1, while v.address counts from 0: 1 becomes 0 and 65536
        // becomes 65535. The text for the driver keeps the count from 1 and is made from the
        // number, so +007 in the file becomes 7.
        if (!parseInRange(fields[2], 1, modbusAddressSpace, &address1))
            return fail(3, QStringLiteral("address %1 is not a number from 1 to 65536")
                               .arg(quoted(fields[2])));
        // The address as the driver takes it.
        if (addressTexts.empty()) {
            v.addressText = QString::number(address1);
        } else {
            QString &text = addressTexts[std::size_t(address1 - 1)];
            // A null string marks an address not met before. Assigning it to addressText shares
            // the characters instead of copying them.
            if (text.isNull())
                text = QString::number(address1);
            v.addressText = text;
        }
        v.address = address1 - 1;
        // At this point the count is what the row says, in values or in bytes of a string. Further
        // down it is replaced by the number of registers.
        if (!parseInRange(fields[3], 1, modbusAddressSpace, &v.count))
            return fail(
                4,
                QStringLiteral("count %1 is not a number from 1 to 65536").arg(quoted(fields[3])));
        // Set before the extra columns are read, so that a row without a station, or with an empty
        // one, keeps the default.
        v.station = defaultStation;
        Extras x;
        int stationField = 0;
        for (int f = fixedFields; f < found; ++f) {
            const Field &field = fields[f];
            // An empty optional field is the same as an absent one: the default stays and its
            // number in Extras remains 0, so the checks below do not see the column as used.
            if (field.isEmpty())
                continue;
            const int column = f + 1;
            switch (columns[f]) {
            case Column::Station:
                // 0 passes here although it is the broadcast station; whether it fits the area is
                // decided after the loop.
                if (!parseInRange(field, 0, 247, &v.station))
                    return fail(column, QStringLiteral("station %1 is not a number from 0 to 247")
                                            .arg(quoted(field)));
                stationField = column;
                break;
            case Column::Type:
                if (!parseValueType(field.text(), &v.format.type))
                    return fail(column, QStringLiteral("unknown type %1 (bool, int16, uint16, "
                                                       "int32, uint32, int64, uint64, float32, "
                                                       "float64, string)")
                                            .arg(quoted(field)));
                v.format.typed = true;
                x.typeField = column;
                break;
            case Column::Order:
                if (!parseWordOrder(field.text(), &v.format.order))
                    return fail(column, QStringLiteral("unknown order %1 (big-endian, "
                                                       "word-swapped, byte-swapped, "
                                                       "little-endian)")
                                            .arg(quoted(field)));
                x.orderField = column;
                break;
            case Column::Scale:
                // A scale of 0 is accepted at this point and refused further down for writable
                // areas only.
                if (!parseReal(field, &v.format.scale))
                    return fail(column,
                                QStringLiteral("scale %1 is not a number").arg(quoted(field)));
                x.scaleField = column;
                break;
            case Column::Offset:
                if (!parseReal(field, &v.format.offset))
                    return fail(column,
                                QStringLiteral("offset %1 is not a number").arg(quoted(field)));
                x.offsetField = column;
                break;
            case Column::Decimals:
                if (!parseInRange(field, 0, 15, &v.format.decimals))
                    return fail(column, QStringLiteral("decimals %1 is not a number from 0 to 15")
                                            .arg(quoted(field)));
                x.decimalsField = column;
                break;
            case Column::Unit:
            case Column::DeviceClass:
            case Column::StateClass:
                if (hasControl(field))
                    return fail(column, QStringLiteral("the %1 has a control character")
                                            .arg(QLatin1String(columnName(columns[f]))));
                (columns[f] == Column::Unit          ? v.unit
                 : columns[f] == Column::DeviceClass ? v.deviceClass
                                                     : v.stateClass) = texts[f].of(field);
                break;
            case Column::Interval:
                if (!parseInterval(field, &v.intervalMs))
                    return fail(column, QStringLiteral("interval %1 is not a positive duration: "
                                                       "milliseconds, or a number with ms, s "
                                                       "or min")
                                            .arg(quoted(field)));
                // Kept in the variable, because checkIntervals needs the field number for its
                // message and Extras is gone by then.
                v.intervalColumn = column;
                break;
            case Column::Deadband:
                if (!parseReal(field, &v.deadband))
                    return fail(column,
                                QStringLiteral("deadband %1 is not a number").arg(quoted(field)));
                if (v.deadband < 0)
                    return fail(column,
                                QStringLiteral("deadband %1 is negative").arg(quoted(field)));
                x.deadbandField = column;
                break;
            case Column::Min:
                if (!parseReal(field, &v.minimum))
                    return fail(column,
                                QStringLiteral("min %1 is not a number").arg(quoted(field)));
                v.hasMinimum = true;
                x.minField = column;
                break;
            case Column::Max:
                if (!parseReal(field, &v.maximum))
                    return fail(column,
                                QStringLiteral("max %1 is not a number").arg(quoted(field)));
                v.hasMaximum = true;
                x.maxField = column;
                break;
            }
        }
        // From here on the fields are checked against each other, which has to wait until the
        // whole row is read, since type may come after scale.
        const bool bitArea = os350::isBitArea(v.areaType);
        ValueFormat &format = v.format;
        if (!format.typed) {
            // Raw words or bits, as without the columns.
            format.type = bitArea ? ValueType::Bool : ValueType::UInt16;
            // Picks the first column in use by this fixed sequence, not by position in the row:
            // with scale in field 6 and order in field 9 the message points at field 9. Unit,
            // interval and the two classes are not in the list, so they are allowed without a
            // type; deadband is checked separately.
            const int needsType = x.orderField      ? x.orderField
                                  : x.scaleField    ? x.scaleField
                                  : x.offsetField   ? x.offsetField
                                  : x.decimalsField ? x.decimalsField
                                  : x.minField      ? x.minField
                                                    : x.maxField;
            if (needsType)
                return fail(needsType, QStringLiteral("a variable without a type has raw "
                                                      "values: order, scale, offset, decimals, "
                                                      "min and max need the type column"));
            if (x.deadbandField && bitArea)
                return fail(x.deadbandField, QStringLiteral("a deadband does not apply to bits"));
            v.valueCount = v.count;
        } else {
            const char *type = valueTypeName(format.type);
            // Refused when just one side is about bits: a bit area with int16, or a register area
            // with bool.
            if (bitArea != (format.type == ValueType::Bool))
                return fail(x.typeField,
                            bitArea ? QStringLiteral("area %1 holds bits: its type is bool, not %2")
                                          .arg(v.areaType)
                                          .arg(QLatin1String(type))
                                    : QStringLiteral("area %1 holds registers: bool is for the "
                                                     "bit areas 0 to 4")
                                          .arg(v.areaType));
            const bool plain = format.type == ValueType::Bool || format.type == ValueType::String;
            if (plain) {
                // Numbers that make sense for numeric values only are refused for bool and string.
                // Order is the exception: it is refused for bool, but a string may have it,
                // because its bytes also lie in registers.
                const int notFor = x.scaleField                     ? x.scaleField
                                   : x.offsetField                  ? x.offsetField
                                   : x.decimalsField                ? x.decimalsField
                                   : x.deadbandField                ? x.deadbandField
                                   : x.minField                     ? x.minField
                                   : x.maxField                     ? x.maxField
                                   : format.type == ValueType::Bool ? x.orderField
                                                                    : 0;
                if (notFor)
                    return fail(notFor, QStringLiteral("the column does not apply to a %1 "
                                                       "variable")
                                            .arg(QLatin1String(type)));
            }
            // Registers the variable spans, or bits for bool, where it stays the count. 10 float32
            // values take 10 * 2 = 20 registers.
            qint64 registers = v.count;
            if (format.type == ValueType::String) {
                v.stringLength = v.count;
                v.valueCount = 1;
                // Two bytes fit a register and an odd last byte takes one of its own: 5 bytes need
                // (5 + 1) / 2 = 3 registers. The whole string is one value, so its length in bytes
                // is kept apart in stringLength.
                registers = (qint64(v.count) + 1) / 2;
            } else {
                v.valueCount = v.count;
                if (format.type != ValueType::Bool)
                    registers = qint64(v.count) * registersPerValue(format.type);
            }
            // Has to come before v.count is overwritten, as the message quotes the count the row
            // gave.
            if (registers > modbusAddressSpace)
                return fail(4, QStringLiteral("%1 %2 values take %3 registers, more than the "
                                              "65536 there are")
                                   .arg(v.count)
                                   .arg(QLatin1String(type))
                                   .arg(registers));
            // From here v.count is in registers or bits, which is what the address checks and the
            // driver need; valueCount keeps the number of values.
            v.count = int(registers);
        }
        // The sum is the address after the last one, so it may equal the size of the address
        // space: address 65535 with count 2 gives 65534 + 2 = 65536 and passes, count 3 does not.
        if (qint64(v.address) + v.count > modbusAddressSpace)
            return fail(4, format.typed && format.type != ValueType::Bool
                               ? QStringLiteral("address %1 plus %2 registers runs past address "
                                                "65536")
                                     .arg(address1)
                                     .arg(v.count)
                               : QStringLiteral("address %1 plus count %2 runs past address "
                                                "65536")
                                     .arg(address1)
                                     .arg(v.count));
        // The default scale is 1, so a 0 can only come from the scale column and scaleField is
        // set.
        if (format.scale == 0 && os350::isWritableArea(v.areaType))
            return fail(x.scaleField, QStringLiteral("scale 0 on the writable area %1: a write "
                                                     "could not be turned back into registers")
                                          .arg(v.areaType));
        // Equal limits pass. Both flags are set only along with their field numbers, so minField -
        // 1 and maxField - 1 are valid indexes here.
        if (v.hasMinimum && v.hasMaximum && v.minimum > v.maximum)
            return fail(x.maxField,
                        QStringLiteral("max %1 is below min %2")
                            .arg(fields[x.maxField - 1].text(), fields[x.minField - 1].text()));
        // Tested on the final station, so a default station of 0 is caught as well. The row then
        // has no station field, and the message points to field 5.
        if (v.station == broadcastStation && !os350::isWritableArea(v.areaType))
            return fail(stationField ? stationField : fixedFields + 1,
                        QStringLiteral("station 0 is a broadcast, which is written and never "
                                       "polled: only the writable areas %1 can have station 0, "
                                       "not area %2")
                            .arg(writableAreasText())
                            .arg(v.areaType));
        result.append(v);
    }
    // A file with nothing but a header, comments or blank lines is an error, not an empty list.
    if (result.isEmpty()) {
        *error = QStringLiteral("%1: no variables in the file").arg(fileName);
        return false;
    }
    *out = std::move(result);
    return true;
}

bool parseVariables(const QString &text, const QString &fileName, int defaultStation,
                    QList<HostVariable> *out, QString *error) {
    // Converted to UTF-8 so that text and files go through the same parser; byte positions in
    // messages refer to the UTF-8 form.
    return parseVariableBytes(text.toUtf8(), fileName, defaultStation, out, error);
}

bool readVariableFile(const QString &path, int defaultStation, QList<HostVariable> *out,
                      QString *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("%1: cannot read the variable file: %2").arg(path, file.errorString());
        return false;
    }
    const QString tooLarge =
        QStringLiteral("%1: the variable file is larger than the limit of %2 MiB")
            .arg(path)
            .arg(maxVariableFileBytes / (1024 * 1024));
    // A regular file that is too large is refused before any of it is read. A pipe or other
    // sequential device has no size to ask for, so for it only the count in the loop decides.
    if (!file.isSequential() && file.size() > maxVariableFileBytes) {
        *error = tooLarge;
        return false;
    }
    // Read in pieces up to one byte past the limit: a device or a pipe
    // (or a file that grows meanwhile) is never read without bound.
    QByteArray bytes;
    if (!file.isSequential())
        bytes.reserve(qsizetype(file.size()));
    constexpr qint64 piece = 1 << 20;
    while (bytes.size() <= maxVariableFileBytes) {
        // The loop condition keeps this at 1 or more. With exactly the limit read, it asks for one
        // more byte: getting none means the file fits, getting one means it is too large.
        const qint64 want = qMin(piece, maxVariableFileBytes + 1 - bytes.size());
        const qsizetype at = bytes.size();
        // The buffer grows by the full piece first, since read() writes into it directly, and is
        // then cut back to the bytes that came.
        bytes.resize(at + qsizetype(want));
        const qint64 got = file.read(bytes.data() + at, want);
        if (got < 0) {
            *error = QStringLiteral("%1: cannot read the variable file: %2")
                         .arg(path, file.errorString());
            return false;
        }
        bytes.resize(at + qsizetype(got));
        if (got == 0)
            break; // the end of the file (a pipe's read waits for its writer)
    }
    // The buffer holds at most one byte over the limit at this point, which is enough to tell.
    if (bytes.size() > maxVariableFileBytes) {
        *error = tooLarge;
        return false;
    }
    return parseVariableBytes(bytes, path, defaultStation, out, error);
}

// Checks what depends on the program's options and not on the row alone, so it is run on a list
// that has been parsed already. With several stations the limit is the Modbus address space; with
// one it is the size of the area's cache, and each variable must use the default station. The
// first variable that fails ends the check.
bool checkVariables(const QList<HostVariable> &variables, const QString &fileName,
                    bool multiStation, int defaultStation, QString *error) {
    for (const HostVariable &v : variables) {
        auto fail = [&](const QString &why) {
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(v.line).arg(why);
            return false;
        };
        if (multiStation) {
            // What the driver asks of the PLC must have Modbus addresses:
            // the frame carries only their low 16 bits, and the PLC would
            // refuse the request on every cycle.
            const bool polled = isPolled(v);
            // A polled variable is checked by its read span alone, which is enough even if it is
            // also written, because the read span covers the write span.
            const ModbusSpan span = polled ? multiStationReadSpan(v) : writeSpan(v);
            // `end` is exclusive, so 65536 still means a last address of 65535. Bits at the very
            // top can fail although the row parsed: with offset 0, address 65529 and count 8 start
            // at bit 65528 and end on a byte boundary, so 2 bytes are read and the span ends at
            // 65544.
            if (span.end <= modbusAddressSpace)
                continue;
            const bool bits = os350::isBitArea(v.areaType);
            const QString kind =
                !bits ? QStringLiteral("registers")
                : os350::areaTable[v.areaType].readFunction == os350::ReadDiscreteInputs
                    ? QStringLiteral("inputs")
                    : QStringLiteral("coils");
            const qint64 offset = addressOffset(v.areaType);
            QString how;
            // For polled bits the note explains the widening to bytes and leaves the offset out;
            // in the other cases an offset, if there is one, is what makes the two ranges differ.
            if (polled && bits)
                how = QStringLiteral(" (bits are read in whole bytes from a byte boundary, and "
                                     "one byte more)");
            else if (offset > 0)
                how = QStringLiteral(" (area offset %1)").arg(offset);
            // The message shows two ranges: the row's addresses, counted from 1, and the Modbus
            // addresses, counted from 0 with the offset added. Both are given with their last
            // address included, hence the - 1 on the span's end.
            return fail(QStringLiteral("addresses %1 to %2 of area %3 are %4 Modbus %5 %6 to "
                                       "%7%8, past the last Modbus address 65535")
                            .arg(v.address + 1)
                            .arg(qint64(v.address) + v.count)
                            .arg(v.areaType)
                            .arg(polled ? QStringLiteral("read as") : QStringLiteral("written as"))
                            .arg(kind)
                            .arg(span.first)
                            .arg(span.end - 1)
                            .arg(how));
        }
        // Reached only with a single station, since the branch above ends in `continue` or
        // `return`.
        if (v.station != defaultStation)
            return fail(QStringLiteral("station %1 is not the default station %2; several "
                                       "stations need --multi-station")
                            .arg(v.station)
                            .arg(defaultStation));
        // The single-station cache keeps bytes of 8 bits in a bit area.
        const os350::AreaInfo *area = os350::areaInfo(v.areaType);
        // For a bit area cacheSize is in bytes, so a size of 128 would allow addresses up to 1024;
        // for registers it is used as it is. An unknown area gets size 0, which no variable fits.
        const int size = !area ? 0 : area->bits ? 8 * area->cacheSize : area->cacheSize;
        if (qint64(v.address) + v.count > size)
            return fail(QStringLiteral("area %1 keeps addresses 1 to %2 with one station; "
                                       "%3 to %4 are past its end")
                            .arg(v.areaType)
                            .arg(size)
                            .arg(v.address + 1)
                            .arg(qint64(v.address) + v.count));
    }
    return true;
}

bool checkIntervals(const QList<HostVariable> &variables, const QString &fileName,
                    int baseIntervalMs, QString *error) {
    // A base cycle of 0 or less gives nothing to compare with, so any interval is accepted.
    if (baseIntervalMs <= 0)
        return true;
    for (const HostVariable &v : variables) {
        // An interval of 0 or less counts as none of its own. One equal to the base cycle passes,
        // and it need not be a multiple: with a base of 500 ms, 700 is accepted and 499 refused.
        if (v.intervalMs <= 0 || v.intervalMs >= baseIntervalMs)
            continue;
        *error = QStringLiteral("%1:%2:%3: interval %4 ms is below the base cycle of %5 ms "
                                "(--interval): the variable cannot be read more often than "
                                "every cycle")
                     .arg(fileName)
                     .arg(v.line)
                     .arg(v.intervalColumn)
                     .arg(v.intervalMs)
                     .arg(baseIntervalMs);
        return false;
    }
    return true;
}

// The result has one entry per variable in the same sequence, so an index into one list is good
// for the other. Only what the driver needs is carried over; type, scale and limits stay behind in
// the HostVariable.
QList<HostVarDesc> toHostVarDescs(const QList<HostVariable> &variables) {
    QList<HostVarDesc> list;
    list.reserve(variables.size());
    for (const HostVariable &v : variables) {
        // The braces set members that are not assigned below to their defaults or zero, so none is
        // left undefined.
        HostVarDesc d{};
        // The parser limits area types to 0 to 9 and stations to 0 to 247, so neither loses
        // anything in 8 bits. A list built in another way has to keep to the same ranges.
        d.areaType = std::uint8_t(v.areaType);
        d.station = std::uint8_t(v.station);
        d.addressText = v.addressText;
        d.name = v.name;
        // Registers or bits, not typed values: for 10 float32 values this is 20.
        d.count = v.count;
        list.append(d);
    }
    return list;
}

} // namespace os350host
