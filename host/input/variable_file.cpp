// SPDX-License-Identifier: MIT
#include "input/variable_file.h"

#include "bit_runs.h"

#include <QFile>
#include <QSet>
#include <QStringList>

#include <algorithm>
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
    const QString last = areas.takeLast();
    return areas.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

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

ModbusSpan writeSpan(const HostVariable &v) {
    const qint64 offset = addressOffset(v.areaType);
    return {offset + v.address, offset + v.address + qint64(v.count)};
}

namespace {

constexpr qint64 modbusAddressSpace = 65536;

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A field of a line: [begin, end) with the spaces around it trimmed.
struct Field {
    const char *begin;
    const char *end;
    bool isEmpty() const { return begin == end; }
    QString text() const { return QString::fromUtf8(begin, int(end - begin)); }
};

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
    QString t = f.text();
    if (t.size() > longest)
        t = t.left(longest) + QStringLiteral("...");
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}

// Decimal digits with an optional sign. The value saturates far beyond any
// range the caller checks, so a long run of digits never overflows.
bool parseNumber(const Field &f, qint64 *value) {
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
        if (v < cap)
            v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

bool parseInRange(const Field &f, qint64 low, qint64 high, int *value) {
    qint64 v = 0;
    if (!parseNumber(f, &v) || v < low || v > high)
        return false;
    *value = int(v);
    return true;
}

// Length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF), 0 if there is none.
int utf8Length(const unsigned char *p, const unsigned char *end) {
    const unsigned c = p[0];
    int n = 0;
    unsigned code = 0, lowest = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (end - p < n)
        return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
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
            if (!isSpace(char(c)))
                return q - p;
            ++q;
        } else {
            const int n = utf8Length(q, e);
            if (n == 0)
                return q - p;
            q += n;
        }
    }
    return -1;
}

} // namespace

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
    if (lines > 4096)
        addressTexts.resize(static_cast<std::size_t>(modbusAddressSpace));
    int lineNo = 0;
    bool headerAllowed = true;
    while (p < end || lineNo == 0) {
        ++lineNo;
        // A line ends in LF, CR LF or a CR alone.
        const char *lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        const char *next = lineEnd;
        if (next < end)
            next += (*next == '\r' && next + 1 < end && next[1] == '\n') ? 2 : 1;
        const char *lineBegin = p;
        p = next;

        auto fail = [&](const QString &why) {
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(why);
            return false;
        };
        const qsizetype bad = firstNonText(lineBegin, lineEnd);
        if (bad >= 0)
            return fail(QStringLiteral("not a line of text: byte 0x%1 at column %2 (the file "
                                       "must be UTF-8 text)")
                            .arg(uint(quint8(lineBegin[bad])), 2, 16, QLatin1Char('0'))
                            .arg(bad + 1));
        const Field line = trimmed(lineBegin, lineEnd);
        if (line.isEmpty() || *line.begin == '#')
            continue;

        // Split at the commas: up to five fields, the rest only counted.
        Field fields[5] = {};
        int fieldCount = 0;
        qsizetype commas = 0;
        for (const char *f = line.begin;;) {
            const char *comma =
                static_cast<const char *>(std::memchr(f, ',', std::size_t(line.end - f)));
            const char *fieldEnd = comma ? comma : line.end;
            if (fieldCount < 5)
                fields[fieldCount] = trimmed(f, fieldEnd);
            ++fieldCount;
            if (!comma)
                break;
            ++commas;
            f = comma + 1;
            if (fieldCount >= 6) {
                commas += std::count(f, line.end, ',');
                break;
            }
        }
        const qsizetype found = commas + 1;
        const QString name = fields[0].text().trimmed();
        if (headerAllowed && name.compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
            continue; // header line
        headerAllowed = false;
        if (found < 4 || found > 5)
            return fail(QStringLiteral("expected 4 or 5 fields (name, area type, address, count"
                                       "[, station]), found %1")
                            .arg(found));
        HostVariable v;
        v.line = lineNo;
        v.name = name;
        if (v.name.isEmpty())
            return fail(QStringLiteral("the name is empty"));
        {
            // One hash lookup: a name already there leaves the set as it was.
            const qsizetype before = names.size();
            names.insert(v.name);
            if (names.size() == before)
                return fail(QStringLiteral("the name '%1' is used twice").arg(v.name));
        }
        if (!parseInRange(fields[1], 0, os350::areaTypeCount - 1, &v.areaType))
            return fail(
                QStringLiteral("area type %1 is not a number from 0 to 9").arg(quoted(fields[1])));
        int address1 = 0;
        if (!parseInRange(fields[2], 1, modbusAddressSpace, &address1))
            return fail(QStringLiteral("address %1 is not a number from 1 to 65536")
                            .arg(quoted(fields[2])));
        // The address as the driver takes it.
        if (addressTexts.empty()) {
            v.addressText = QString::number(address1);
        } else {
            QString &text = addressTexts[std::size_t(address1 - 1)];
            if (text.isNull())
                text = QString::number(address1);
            v.addressText = text;
        }
        v.address = address1 - 1;
        if (!parseInRange(fields[3], 1, modbusAddressSpace, &v.count))
            return fail(
                QStringLiteral("count %1 is not a number from 1 to 65536").arg(quoted(fields[3])));
        if (qint64(v.address) + v.count > modbusAddressSpace)
            return fail(QStringLiteral("address %1 plus count %2 runs past address 65536")
                            .arg(address1)
                            .arg(v.count));
        v.station = defaultStation;
        if (found == 5 && !fields[4].isEmpty()) {
            if (!parseInRange(fields[4], 0, 247, &v.station))
                return fail(QStringLiteral("station %1 is not a number from 0 to 247")
                                .arg(quoted(fields[4])));
        }
        if (v.station == broadcastStation && !os350::isWritableArea(v.areaType))
            return fail(QStringLiteral("station 0 is a broadcast, which is written and never "
                                       "polled: only the writable areas %1 can have station 0, "
                                       "not area %2")
                            .arg(writableAreasText())
                            .arg(v.areaType));
        result.append(v);
    }
    if (result.isEmpty()) {
        *error = QStringLiteral("%1: no variables in the file").arg(fileName);
        return false;
    }
    *out = std::move(result);
    return true;
}

bool parseVariables(const QString &text, const QString &fileName, int defaultStation,
                    QList<HostVariable> *out, QString *error) {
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
        const qint64 want = qMin(piece, maxVariableFileBytes + 1 - bytes.size());
        const qsizetype at = bytes.size();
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
    if (bytes.size() > maxVariableFileBytes) {
        *error = tooLarge;
        return false;
    }
    return parseVariableBytes(bytes, path, defaultStation, out, error);
}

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
            const ModbusSpan span = polled ? multiStationReadSpan(v) : writeSpan(v);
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
            if (polled && bits)
                how = QStringLiteral(" (bits are read in whole bytes from a byte boundary, and "
                                     "one byte more)");
            else if (offset > 0)
                how = QStringLiteral(" (area offset %1)").arg(offset);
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
        if (v.station != defaultStation)
            return fail(QStringLiteral("station %1 is not the default station %2; several "
                                       "stations need --multi-station")
                            .arg(v.station)
                            .arg(defaultStation));
        // The single-station cache keeps bytes of 8 bits in a bit area.
        const os350::AreaInfo *area = os350::areaInfo(v.areaType);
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

QList<HostVarDesc> toHostVarDescs(const QList<HostVariable> &variables) {
    QList<HostVarDesc> list;
    list.reserve(variables.size());
    for (const HostVariable &v : variables) {
        HostVarDesc d{};
        d.areaType = std::uint8_t(v.areaType);
        d.station = std::uint8_t(v.station);
        d.addressText = v.addressText;
        d.name = v.name;
        d.count = v.count;
        list.append(d);
    }
    return list;
}

} // namespace os350host
