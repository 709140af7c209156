// SPDX-License-Identifier: MIT
// The host's input, in process: the variable file (parsing, the checks
// against the driver settings, reading a file with its size limit) and the
// values of a write. Each row is named by the input it gives.
#include "input/values.h"
#include "input/variable_file.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace os350host;

namespace {

// name:area:0-based address:count:station:line, one per variable.
QString summary(const QList<HostVariable> &variables) {
    // The address printed is the one stored, counted from 0: a file's address 10 shows as 9. The
    // line counts from 1.
    QStringList parts;
    for (const HostVariable &v : variables)
        parts.append(QStringLiteral("%1:%2:%3:%4:%5:%6")
                         .arg(v.name)
                         .arg(v.areaType)
                         .arg(v.address)
                         .arg(v.count)
                         .arg(v.station)
                         .arg(v.line));
    return parts.join(QLatin1Char(' '));
}

// A variable with its typed columns: the summary above with the value count
// in place of the line, then type, order, scale+offset, decimals, string
// length, unit, interval@column, deadband, min, max and the two classes.
QString typedSummary(const HostVariable &v) {
    // The text is built from three pieces, each with its own run of arg() calls, so the markers
    // start again at %1 in each. Every arg() fills the lowest marker left, which means the calls
    // must keep the order of the markers.
    const ValueFormat &f = v.format;
    // A limit that is not set prints as "-", so it cannot be mistaken for a limit of 0.
    const auto limit = [](bool has, double x) {
        return has ? QString::number(x) : QStringLiteral("-");
    };
    // Used for the two classes only. The unit goes in as it is, so an empty one leaves two blanks
    // in a row, as in "s0  i0@0".
    const auto text = [](const QString &t) { return t.isEmpty() ? QStringLiteral("-") : t; };
    return QStringLiteral("%1:%2:%3:%4:%5:%6 ")
               .arg(v.name)
               .arg(v.areaType)
               .arg(v.address)
               .arg(v.count)
               .arg(v.station)
               .arg(v.valueCount) +
           QStringLiteral("%1 %2 %3+%4 d%5 s%6 %7 i%8@%9 ")
               .arg(QLatin1String(valueTypeName(f.type)), QLatin1String(wordOrderName(f.order)))
               .arg(f.scale)
               .arg(f.offset)
               .arg(f.decimals)
               .arg(v.stringLength)
               .arg(v.unit)
               .arg(v.intervalMs)
               .arg(v.intervalColumn) +
           QStringLiteral("db%1 min%2 max%3 dc%4 sc%5")
               .arg(v.deadband)
               .arg(limit(v.hasMinimum, v.minimum), limit(v.hasMaximum, v.maximum),
                    text(v.deviceClass), text(v.stateClass));
}

// Writes the bytes to vars.csv in dir, replacing what an earlier call put there, and returns the
// path, which is good as long as dir lives.
QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes) {
    const QString path = dir.filePath(QStringLiteral("vars.csv"));
    QFile f(path);
    // QVERIFY returns without a value on failure and so cannot stand in a function that returns a
    // path. qFatal ends the program instead, as no test could go on without its file.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

// Nothing is kept in the object between tests: each slot has its own list, error text and, where
// needed, temporary directory.
class HostInputTest : public QObject {
    Q_OBJECT

  private slots:
    // Files the host takes, and what it makes of them.
    void acceptedFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("variables");
        QTest::newRow("a,5,1,3 LF b,7,10,2 LF")
            << QByteArray("a,5,1,3\nb,7,10,2\n") << "a:5:0:3:1:1 b:7:9:2:1:2";
        QTest::newRow("a,5,1,3 CRLF b,7,10,2 CRLF")
            << QByteArray("a,5,1,3\r\nb,7,10,2\r\n") << "a:5:0:3:1:1 b:7:9:2:1:2";
        QTest::newRow("header CR a,5,1,3 CR # c CR b,7,10,2 CR")
            << QByteArray("name,area,address,count\ra,5,1,3\r# c\rb,7,10,2\r")
            << "a:5:0:3:1:2 b:7:9:2:1:4";
        QTest::newRow("a CR CR LF b LF CR c, no final line end")
            << QByteArray("a,5,1,1\r\r\nb,5,2,1\n\rc,5,3,1")
            << "a:5:0:1:1:1 b:5:1:1:1:3 c:5:2:1:1:5";
        // The mark has to go before the first field is looked at, or "NAME" would not be
        // recognised as a header. Case does not matter, and a header need not have all its
        // columns.
        QTest::newRow("byte order mark, NAME header")
            << QByteArray("\xEF\xBB\xBFNAME, x\na,5,1,1\n") << "a:5:0:1:1:2";
        // The last comma opens a fifth field of blanks only, which counts as an empty station and
        // gives the default.
        QTest::newRow("spaces and tabs around fields")
            << QByteArray("  a ,\t5 , 1\t, 2 ,  \n") << "a:5:0:2:1:1";
        // Leading zeros do not make a number octal: 007 is 7, stored as 6.
        QTest::newRow("+5 and 007") << QByteArray("a,+5,007,+1\n") << "a:5:6:1:1:1";
        // A quote has no special meaning; there is no CSV quoting. The name is compared as decoded
        // text, the bytes C3 A9 being one character.
        QTest::newRow("se\"t and a UTF-8 name")
            << QByteArray("se\"t,7,1,1\n\xC3\xA9t\xC3\xA9,7,2,1\n")
            << QStringLiteral("se\"t:7:0:1:1:1 \u00E9t\u00E9:7:1:1:1:2");
        // Station 0 is the Modbus broadcast, which can be written but not answered. These six
        // areas take it; refusedFile_data has areas 0 and 8, which do not.
        QTest::newRow("station 0 for writable areas")
            << QByteArray("c,1,1,8,0\nm,2,1,1,0\no,4,1,1,0\nr,6,1,1,0\nd,7,1,1,0\np,9,1,1,0\n")
            << "c:1:0:8:0:1 m:2:0:1:0:2 o:4:0:1:0:3 r:6:0:1:0:4 d:7:0:1:0:5 p:9:0:1:0:6";
        // 247 is the highest station. The empty field after the last comma gives the default 1.
        QTest::newRow("station 247, empty station field")
            << QByteArray("a,5,1,1,247\nb,5,1,1,\n") << "a:5:0:1:247:1 b:5:0:1:1:2";
        // Both reach exactly the last address: 65536 + 1 - 1 and 1 + 65536 - 1 are 65536.
        QTest::newRow("address 65536 count 1, address 1 count 65536")
            << QByteArray("a,7,65536,1\nb,7,1,65536\n") << "a:7:65535:1:1:1 b:7:0:65536:1:2";
    }
    void acceptedFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, variables);
        QList<HostVariable> list;
        QString error;
        // The 1 is the default station, which the expected texts show for rows without a station
        // of their own.
        QVERIFY2(parseVariableBytes(bytes, QStringLiteral("f"), 1, &list, &error),
                 qPrintable(error));
        QCOMPARE(summary(list), variables);
        // The text path gives the same.
        QList<HostVariable> fromText;
        QVERIFY2(
            parseVariables(QString::fromUtf8(bytes), QStringLiteral("f"), 1, &fromText, &error),
            qPrintable(error));
        QCOMPARE(summary(fromText), variables);
    }

    // Files the host refuses: the line named and the reason.
    void refusedFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column"); // the 1-based field of the line
        QTest::addColumn<QString>("reason");
        // The count is the largest 32-bit int, so adding the address to it would overflow. It must
        // be refused by its own range, before any sum is made.
        QTest::newRow("a, 5, 65536, 2147483647")
            << QByteArray("a, 5, 65536, 2147483647\n") << 1 << 4 << "count '2147483647'";
        // Each number is in range, but 3 + 65535 - 1 is 65537, one past the last address.
        QTest::newRow("a, 5, 3, 65535") << QByteArray("a, 5, 3, 65535\n") << 1 << 4 << "runs past";
        // Too large for a 64-bit integer as well: it has to fail the range check and not wrap
        // round to some valid address.
        QTest::newRow("a, 5, 99999999999999999999999, 1")
            << QByteArray("a, 5, 99999999999999999999999, 1\n") << 1 << 3
            << "address '99999999999999999999999' is not a number from 1 to 65536";
        QTest::newRow("a, 5, 65537, 1")
            << QByteArray("a, 5, 65537, 1\n") << 1 << 3 << "address '65537'";
        // Hexadecimal is refused for an address, although writeValues_data shows it accepted for a
        // value.
        QTest::newRow("a, 5, 0x10, 1")
            << QByteArray("a, 5, 0x10, 1\n") << 1 << 3 << "address '0x10'";
        QTest::newRow("a, 5, 1, -1") << QByteArray("a, 5, 1, -1\n") << 1 << 4 << "count '-1'";
        QTest::newRow("a, 5, 1, 1, 248") << QByteArray("a, 5, 1, 1, 248\n") << 1 << 5
                                         << "station '248' is not a number from 0 to 247";
        QTest::newRow("a, 5, 1, 1, -1")
            << QByteArray("a, 5, 1, 1, -1\n") << 1 << 5 << "station '-1'";
        // Area 0 cannot be written, so with station 0 the variable could be neither read nor
        // written. The complaint is on the station field, as the area alone is fine.
        QTest::newRow("a, 0, 1, 8, 0") << QByteArray("a, 0, 1, 8, 0\n") << 1 << 5
                                       << "station 0 is a broadcast, which is written and never "
                                          "polled";
        // The first line is a valid broadcast variable. It must not be left in the list when the
        // second is refused.
        QTest::newRow("a, 8, 1, 1, 0")
            << QByteArray("b,7,1,1,0\na, 8, 1, 1, 0\n") << 2 << 5 << "not area 8";
        QTest::newRow("a, 11, 1, 1") << QByteArray("a, 11, 1, 1\n") << 1 << 2 << "area type '11'";
        // The column is that of the first field missing, here the fourth.
        QTest::newRow("a, 5, 1") << QByteArray("a,5,1\n") << 1 << 4 << "expected 4 or 5 fields";
        // Six commas after the fifth field make eleven fields; the column is that of the first one
        // too many.
        QTest::newRow("a,5,1,1,1,,,,,,") << QByteArray("a,5,1,1,1,,,,,,\n") << 1 << 6 << "found 11";
        QTest::newRow(" , 5, 1, 1") << QByteArray(" , 5, 1, 1\n") << 1 << 1 << "the name is empty";
        // The second use is the one reported.
        QTest::newRow("a twice") << QByteArray("a,5,1,1\na,6,1,1\n") << 2 << 1 << "used twice";
        // The length is given because of the NUL inside: 8 bytes for the first line and 9 for the
        // second make 17. The message counts bytes from the start of the line, while the column is
        // still the field, here the second.
        QTest::newRow("NUL byte") << QByteArray("a,5,1,1\nb,5\0,1,1\n", 17) << 2 << 2
                                  << "not a line of text: byte 0x00 at byte 4 of the line";
        QTest::newRow("byte 0xFF")
            << QByteArray("a,5,1,1\n\n\xFF\xFE,5,1,1\n") << 3 << 1 << "byte 0xff at byte 1";
        // C0 AF is a two-byte spelling of '/', which UTF-8 forbids because one byte is enough.
        QTest::newRow("overlong UTF-8") << QByteArray("\xC0\xAF,5,1,1\n") << 1 << 1 << "byte 0xc0";
        // E2 82 starts a character of three bytes and a comma follows instead of the third. The
        // byte reported is the one where the character starts, not the comma.
        QTest::newRow("UTF-8 cut short")
            << QByteArray("ab\xE2\x82,5,1,1\n") << 1 << 1 << "byte 0xe2 at byte 3";
        QTest::newRow("escape character")
            << QByteArray("a\x1b[2J,5,1,1\n") << 1 << 1 << "byte 0x1b";
        QTest::newRow("CR-only file, third line bad")
            << QByteArray("a,5,1,1\rb,5,2,1\rc,5,x,1\r") << 3 << 3 << "address 'x'";
        // The message quotes 40 characters of the field and then "...", so a huge field cannot
        // make a huge message.
        QTest::newRow("long field shortened")
            << QByteArray("a,5," + QByteArray(1000, '7') + "z,1\n") << 1 << 3
            << "address '" + QString(40, QLatin1Char('7')) + "...' is not";
        // A file without variables is an error, not an empty list; the row below shows that a
        // header and comments do not count.
        QTest::newRow("empty") << QByteArray() << 0 << 0 << "no variables in the file";
        QTest::newRow("header and comments only")
            << QByteArray("name,area,address,count\r\n# none\r\n\r\n") << 0 << 0
            << "no variables in the file";
    }
    void refusedFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, reason);
        QList<HostVariable> list;
        QString error;
        QVERIFY(!parseVariableBytes(bytes, QStringLiteral("f"), 1, &list, &error));
        QVERIFY(list.isEmpty());
        const QString where =
            line > 0 ? QStringLiteral("f:%1:%2: ").arg(line).arg(column) : QStringLiteral("f: ");
        QVERIFY2(error.startsWith(where), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // Files with the columns after the first four, named by the header in
    // any order; an empty cell is the column's default.
    void typedFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("variables");
        // The unit is split into two literals because C would otherwise be read as a further digit
        // of the hex escape before it. Two float32 values take 2 registers each, so the count is 4
        // and the value count 2.
        QTest::newRow("columns in any order, any case")
            << QByteArray("NAME,Area,Address,Count,Unit,TYPE,station,Order\n"
                          "t,7,1,2,\xC2\xB0"
                          "C,Float32,3,word-swapped\n")
            << QStringLiteral("t:7:0:4:3:2 float32 word-swapped 1+0 d-1 s0 \u00B0C i0@0 db0 "
                              "min- max- dc- sc-");
        // Row a shows the defaults: uint16, big-endian, scale 1, offset 0, and -1 for decimals not
        // given. In row b 3 int32 values take 6 registers, 10s is 10000 ms from column 11, and the
        // station comes from the last column.
        QTest::newRow("every column, and every cell left empty")
            << QByteArray("name,area,address,count,type,order,scale,offset,decimals,unit,"
                          "interval,deadband,min,max,device_class,state_class,station\n"
                          "a,7,1,1,,,,,,,,,,,,,\n"
                          "b,5,1,3,int32,little-endian,0.1,-40,1,K,10s,0.5,-10,1e3,temperature,"
                          "measurement,2\n")
            << "a:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc- "
               "b:5:0:6:2:3 int32 little-endian 0.1+-40 d1 s0 K i10000@11 db0.5 min-10 max1000 "
               "dctemperature scmeasurement";
        // A row may stop early once it has its first four fields; what is missing counts as empty.
        QTest::newRow("rows shorter than the header")
            << QByteArray("name,area,address,count,type,unit\na,7,1,1\nb,7,2,1,int16\n")
            << "a:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc- "
               "b:7:1:1:1:1 int16 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc-";
        // A number without a unit is in milliseconds. 1.5s gives 1500, and "2 min" gives 120000 in
        // spite of the blank. The column is kept with the interval so that checkIntervals can name
        // it later.
        QTest::newRow("intervals: ms, s, min, fractions")
            << QByteArray("name,area,address,count,interval\na,7,1,1,250\nb,7,1,1,250ms\n"
                          "c,7,1,1,1.5s\nd,7,1,1,2 min\n")
            << "a:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i250@5 db0 min- max- dc- sc- "
               "b:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i250@5 db0 min- max- dc- sc- "
               "c:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i1500@5 db0 min- max- dc- sc- "
               "d:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0  i120000@5 db0 min- max- dc- sc-";
        // For a string the count is its length in bytes. At two bytes a register, 5 bytes round up
        // to 3 registers, and all of it is one value.
        QTest::newRow("string of 5 bytes: 3 registers, one value")
            << QByteArray("name,area,address,count,type\ns,7,10,5,string\n")
            << "s:7:9:3:1:1 string big-endian 1+0 d-1 s5  i0@0 db0 min- max- dc- sc-";
        // A bool takes one address, so 16 stay 16. A float64 takes 4 registers, so 4 values become
        // 16 registers with a value count of 4.
        QTest::newRow("bools on a bit area; 4 float64 fill 16 registers")
            << QByteArray("name,area,address,count,type\nc,1,1,16,bool\nf,7,1,4,float64\n")
            << "c:1:0:16:1:16 bool big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc- "
               "f:7:0:16:1:4 float64 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc-";
        // Two int64 values take 8 registers, and 65529 + 8 - 1 is 65536, the last address there
        // is.
        QTest::newRow("int64 values up to address 65536")
            << QByteArray("name,area,address,count,type\nq,7,65529,2,int64\n")
            << "q:7:65528:8:1:2 int64 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc-";
        // Scale 0 is allowed here because area 5 is only read; typedFileRefused_data has the same
        // scale refused on area 6.
        QTest::newRow("byte-swapped on one register; scale 0 on a read-only area")
            << QByteArray("name,area,address,count,type,order,scale\nw,5,1,1,int16,byte-swapped,"
                          "0\n")
            << "w:5:0:1:1:1 int16 byte-swapped 0+0 d-1 s0  i0@0 db0 min- max- dc- sc-";
        // "slave" is not a known column and "area type" is not the usual heading, yet the file is
        // taken in its old five-field form.
        QTest::newRow("a header of five fields: the fifth is the station, as always")
            << QByteArray("name,area type,address,count,slave\na,5,1,1,3\n")
            << "a:5:0:1:3:1 uint16 big-endian 1+0 d-1 s0  i0@0 db0 min- max- dc- sc-";
        // Unit and deadband work without a type, the value being a uint16. A scale does not, as
        // the row "scale without a type" shows.
        QTest::newRow("an untyped word with a unit and a deadband")
            << QByteArray("name,area,address,count,unit,deadband\na,7,1,1,rpm,5\n")
            << "a:7:0:1:1:1 uint16 big-endian 1+0 d-1 s0 rpm i0@0 db5 min- max- dc- sc-";
    }
    void typedFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, variables);
        QList<HostVariable> list;
        QString error;
        QVERIFY2(parseVariableBytes(bytes, QStringLiteral("f"), 1, &list, &error),
                 qPrintable(error));
        QStringList parts;
        for (const HostVariable &v : list)
            parts.append(typedSummary(v));
        QCOMPARE(parts.join(QLatin1Char(' ')), variables);
    }

    // Typed files refused: the line, the column (1-based field) and why.
    void typedFileRefused_data() {
        // No row here is about the file as a whole, so a line and a column are always expected.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("reason");
        const QByteArray typed = "name,area,address,count,type,order,scale,offset,decimals,unit,"
                                 "interval,deadband,min,max,device_class,state_class\n";
        QTest::newRow("unknown column") << QByteArray("name,area,address,count,type,colour\n") << 1
                                        << 6 << "unknown column 'colour'";
        // Headings are compared without regard to case, so "Type" repeats "type". The second one
        // is reported.
        QTest::newRow("column named twice") << QByteArray("name,area,address,count,type,Type\n")
                                            << 1 << 6 << "the column 'type' is named twice";
        QTest::newRow("more fields than the header")
            << QByteArray("name,area,address,count,type\nx,7,1,1,int16,7\n") << 2 << 6
            << "expected 4 to 5 fields (the header's), found 6";
        QTest::newRow("unknown type") << typed + "x,7,1,1,flaot\n"
                                      << 2 << 5 << "unknown type 'flaot'";
        QTest::newRow("unknown order") << typed + "x,7,1,1,int32,middle-endian\n"
                                       << 2 << 6 << "unknown order 'middle-endian'";
        QTest::newRow("a float on a bit area") << typed + "x,1,1,1,float32\n"
                                               << 2 << 5 << "area 1 holds bits: its type is bool";
        QTest::newRow("bool on a word area") << typed + "x,7,1,1,bool\n"
                                             << 2 << 5 << "area 7 holds registers";
        // An int32 takes 2 registers and the last address has room for one: 65536 + 2 - 1 is
        // 65537.
        QTest::newRow("int32 runs past address 65536")
            << typed + "x,7,65536,1,int32\n"
            << 2 << 4 << "address 65536 plus 2 registers runs past address 65536";
        // 20000 values of 4 registers make 80000, more than an area has. The limit applies to the
        // registers, not to the number in the file.
        QTest::newRow("more registers than there are")
            << typed + "x,7,1,20000,int64\n"
            << 2 << 4 << "20000 int64 values take 80000 registers";
        // With scale 0 every register value reads as the same number, so no register value could
        // be worked back from a number to be written.
        QTest::newRow("scale 0 on a writable area") << typed + "x,6,1,1,int16,,0\n"
                                                    << 2 << 7 << "scale 0 on the writable area 6";
        QTest::newRow("scale not a number") << typed + "x,7,1,1,int16,,1x\n"
                                            << 2 << 7 << "scale '1x' is not a number";
        // QString's conversion to double accepts "inf", so a successful conversion is not enough;
        // the number must be finite as well.
        QTest::newRow("offset inf") << typed + "x,7,1,1,int16,,,inf\n"
                                    << 2 << 8 << "offset 'inf' is not a number";
        QTest::newRow("decimals 16") << typed + "x,7,1,1,float32,,,,16\n"
                                     << 2 << 9 << "decimals '16' is not a number from 0 to 15";
        // The tab is inside the unit. Blanks and tabs around a field are trimmed and do no harm.
        QTest::newRow("unit with a control character")
            << typed + "x,7,1,1,int16,,,,,k\tW\n"
            << 2 << 10 << "the unit has a control character";
        QTest::newRow("interval 0") << typed + "x,7,1,1,int16,,,,,,0\n"
                                    << 2 << 11 << "interval '0' is not a positive duration";
        // Hours are not among the units; ms, s and min are.
        QTest::newRow("interval 10h") << typed + "x,7,1,1,int16,,,,,,10h\n"
                                      << 2 << 11 << "interval '10h'";
        // Less than one whole millisecond is refused, while a fraction such as 1.5s is fine
        // because it comes to whole milliseconds.
        QTest::newRow("interval 0.5ms") << typed + "x,7,1,1,int16,,,,,,0.5ms\n"
                                        << 2 << 11 << "interval '0.5ms'";
        QTest::newRow("deadband negative") << typed + "x,7,1,1,int16,,,,,,,-1\n"
                                           << 2 << 12 << "deadband '-1' is negative";
        // A deadband needs a number to compare, which neither a string nor a bool gives.
        QTest::newRow("deadband on a string") << typed + "x,7,1,4,string,,,,,,,1\n"
                                              << 2 << 12 << "does not apply to a string variable";
        QTest::newRow("deadband on bools") << typed + "x,1,1,4,bool,,,,,,,1\n"
                                           << 2 << 12 << "does not apply to a bool variable";
        QTest::newRow("order on bools") << typed + "x,1,1,4,bool,word-swapped\n"
                                        << 2 << 6 << "does not apply to a bool variable";
        QTest::newRow("min above max") << typed + "y,7,1,1,int16\nx,7,1,1,int16,,,,,,,,10,5\n"
                                       << 3 << 14 << "max 5 is below min 10";
        // The header has the type column but the cell is empty, and that counts as no type for
        // this variable.
        QTest::newRow("scale without a type") << typed + "x,7,1,1,,,2\n"
                                              << 2 << 7 << "need the type column";
        // The station is column 6 here and the message must say so, not the 5 of a file without a
        // header.
        QTest::newRow("station 0 on a read-only area, in its column")
            << QByteArray("name,area,address,count,type,station\nx,5,1,1,int16,0\n") << 2 << 6
            << "station 0 is a broadcast";
    }
    void typedFileRefused() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, reason);
        QList<HostVariable> list;
        QString error;
        QVERIFY(!parseVariableBytes(bytes, QStringLiteral("f"), 1, &list, &error));
        QVERIFY(list.isEmpty());
        const QString where = QStringLiteral("f:%1:%2: ").arg(line).arg(column);
        QVERIFY2(error.startsWith(where), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // A variable's interval below the base cycle is refused with its line
    // and column; with --interval 0 any interval is fine.
    void intervalsAgainstTheBaseCycle_data() {
        QTest::addColumn<int>("baseMs");
        QTest::addColumn<QString>("error"); // empty: accepted
        // 0 switches the check off. With 500 the interval equals the base cycle, which is allowed;
        // 501 is the first base that is too long.
        QTest::newRow("base 0") << 0 << QString();
        QTest::newRow("base 500") << 500 << QString();
        QTest::newRow("base 501")
            << 501 << "f:3:6: interval 500 ms is below the base cycle of 501 ms (--interval)";
    }
    void intervalsAgainstTheBaseCycle() {
        QFETCH(int, baseMs);
        QFETCH(QString, error);
        QList<HostVariable> list;
        QString why;
        QVERIFY(parseVariableBytes("name,area,address,count,type,interval\na,7,1,1\n"
                                   "b,7,2,1,int16,0.5s\nc,7,3,1,,1min\n",
                                   QStringLiteral("f"), 1, &list, &why));
        // Parsing does not know the base cycle, so this is a second step on the finished list. It
        // relies on the line and column stored with each variable.
        const bool ok = checkIntervals(list, QStringLiteral("f"), baseMs, &why);
        QCOMPARE(ok, error.isEmpty());
        if (!ok)
            QVERIFY2(why.startsWith(error), qPrintable(why));
    }

    // The checks against the driver settings. With several stations what the
    // driver asks of the PLC must have Modbus addresses after the area offset,
    // bits polled in whole bytes plus one; a broadcast variable is only written.
    void checkedAgainstSettings_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("multiStation");
        QTest::addColumn<int>("defaultStation");
        QTest::addColumn<QString>("reason"); // empty: accepted
        // Modbus counts from 0, so the first register is 57530 - 1 + 8000 = 65529 and the last, 19
        // further, 65548.
        QTest::newRow("a, 6, 57530, 20, 1")
            << QByteArray("a, 6, 57530, 20, 1\n") << true << 1
            << "addresses 57530 to 57549 of area 6 are read as Modbus registers 65529 to 65548 "
               "(area offset 8000), past the last Modbus address 65535";
        // The highest start that fits: 57517 - 1 + 8000 is 65516, and 20 registers end at 65535.
        // One address more, in the next row, ends at 65536.
        QTest::newRow("a, 6, 57517, 20, 1")
            << QByteArray("a, 6, 57517, 20, 1\n") << true << 1 << "";
        QTest::newRow("a, 6, 57518, 20, 1")
            << QByteArray("a, 6, 57518, 20, 1\n") << true << 1 << "registers 65517 to 65536";
        // 60537 - 1 + 5000 is 65536, just past the end.
        QTest::newRow("a, 9, 60537, 1, 3")
            << QByteArray("a, 9, 60537, 1, 3\n") << true << 1 << "area offset 5000";
        // Coil 65529 is rounded down to the byte boundary 65528. Seven bits from there reach into
        // a further byte by the driver's way of counting, so 16 coils are asked for, up to 65543,
        // although the variable itself ends at 65535.
        QTest::newRow("a, 1, 65530, 7, 1")
            << QByteArray("a, 1, 65530, 7, 1\n") << true << 1
            << "addresses 65530 to 65536 of area 1 are read as Modbus coils 65528 to 65543 "
               "(bits are read in whole bytes from a byte boundary, and one byte more)";
        // The start 65528 is on a byte boundary and 7 bits stay within one byte, so the poll ends
        // at 65535.
        QTest::newRow("a, 1, 65529, 7, 1") << QByteArray("a, 1, 65529, 7, 1\n") << true << 1 << "";
        // The 8 bits fill their byte exactly, and the poll still asks for one byte more: 65528 to
        // 65543.
        QTest::newRow("a, 1, 65529, 8, 1")
            << QByteArray("a, 1, 65529, 8, 1\n") << true << 1 << "coils 65528 to 65543";
        // 16 bits from a boundary are 2 bytes, and the extra one makes 3: 65520 + 24 - 1 is 65543.
        // Area 0 is reported as inputs, area 1 as coils.
        QTest::newRow("a, 0, 65521, 16, 1")
            << QByteArray("a, 0, 65521, 16, 1\n") << true << 1 << "Modbus inputs 65520 to 65543";
        QTest::newRow("a, 4, 58529, 7, 2") << QByteArray("a, 4, 58529, 7, 2\n") << true << 1 << "";
        // One address further than the row before is enough to make the poll reach past the last
        // coil.
        QTest::newRow("a, 4, 58530, 7, 2")
            << QByteArray("a, 4, 58530, 7, 2\n") << true << 1 << "coils 65528 to 65543";
        QTest::newRow("a, 3, 63530, 7, 2")
            << QByteArray("a, 3, 63530, 7, 2\n") << true << 1 << "inputs 65528 to 65543";
        // A broadcast is written bit by bit or word by word, never polled.
        QTest::newRow("a, 1, 65530, 7, 0") << QByteArray("a, 1, 65530, 7, 0\n") << true << 1 << "";
        // 60536 - 1 + 5000 is 65535, the last register. The row below is one further and is
        // refused as a write, with "written" in the message instead of "read".
        QTest::newRow("a, 9, 60536, 1, 0") << QByteArray("a, 9, 60536, 1, 0\n") << true << 1 << "";
        QTest::newRow("a, 9, 60537, 1, 0")
            << QByteArray("a, 9, 60537, 1, 0\n") << true << 1
            << "are written as Modbus registers 65536 to 65536 (area offset 5000)";
        // One station: the single-station cache and the default station.
        QTest::newRow("a, 5, 30, 3") << QByteArray("a, 5, 30, 3\n") << false << 1 << "";
        // 30 + 3 - 1 is 32, which the row before has accepted; a fourth word would be at 33, past
        // what is kept for area 5.
        QTest::newRow("a, 5, 30, 4") << QByteArray("a, 5, 30, 4\n") << false << 1 << "past its end";
        // The parser accepts this address, as it knows only the range of 1 to 65536. The smaller
        // areas of the single-station cache come in with this check.
        QTest::newRow("a, 7, 65536, 1")
            << QByteArray("a, 7, 65536, 1\n") << false << 1 << "area 7 keeps addresses 1 to 1024";
        // The station differs from the default 1, which needs several stations to be enabled.
        QTest::newRow("a, 5, 1, 1, 2")
            << QByteArray("a, 5, 1, 1, 2\n") << false << 1 << "--multi-station";
        // With a default station of 0 the variable is on that very station, so the rule about
        // other stations does not apply.
        QTest::newRow("a, 7, 1, 4 at default station 0")
            << QByteArray("a, 7, 1, 4\n") << false << 0 << "";
    }
    void checkedAgainstSettings() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, multiStation);
        QFETCH(int, defaultStation);
        QFETCH(QString, reason);
        QList<HostVariable> list;
        QString error;
        // Parsing must succeed for every row, so that a refusal can come only from checkVariables.
        // The default station goes into both calls and has to be the same in both.
        QVERIFY2(parseVariableBytes(bytes, QStringLiteral("f"), defaultStation, &list, &error),
                 qPrintable(error));
        const bool ok =
            checkVariables(list, QStringLiteral("f"), multiStation, defaultStation, &error);
        if (reason.isEmpty()) {
            QVERIFY2(ok, qPrintable(error));
        } else {
            QVERIFY(!ok);
            // These messages name the line but no field, unlike those of the parser.
            QVERIFY2(error.startsWith(QStringLiteral("f:1: ")), qPrintable(error));
            QVERIFY2(error.contains(reason), qPrintable(error));
        }
    }

    // One description per variable, in file order; a broadcast variable is
    // marked as not polled.
    void descriptionsForTheDriver() {
        QList<HostVariable> list;
        QString error;
        QVERIFY(parseVariableBytes("a,7,1,2,1\nb,7,1,2,0\nc,1,9,3,2\n", QStringLiteral("f"), 1,
                                   &list, &error));
        const QList<HostVarDesc> descs = toHostVarDescs(list);
        QCOMPARE(descs.size(), 3);
        QCOMPARE(descs.at(1).name, QStringLiteral("b"));
        // The cast gives both sides of QCOMPARE the same type, which it requires.
        QCOMPARE(int(descs.at(1).station), 0);
        QCOMPARE(descs.at(2).name, QStringLiteral("c"));
        QCOMPARE(int(descs.at(2).station), 2);
        // The description has the address as text and counted from 1, as in the file, while the
        // variable itself holds 8.
        QCOMPARE(descs.at(2).addressText, QStringLiteral("9"));
        QCOMPARE(descs.at(2).count, 3);
        // Only b, at station 0, is left out of polling. It still has its description, so the
        // positions in the two lists agree.
        QVERIFY(isPolled(list.at(0)) && !isPolled(list.at(1)) && isPolled(list.at(2)));
    }

    // Reading from disk: the size limit is checked before reading a regular
    // file, and a device is read only up to it.
    void readFromDisk() {
        QTemporaryDir dir;
        QList<HostVariable> list;
        QString error;
        const QString path = writeFile(dir, "a,5,1,1\rb,5,2,1\r");
        QVERIFY2(readVariableFile(path, 1, &list, &error), qPrintable(error));
        QCOMPARE(summary(list), QStringLiteral("a:5:0:1:1:1 b:5:1:1:1:2"));

        // Past the limit (a sparse file: nothing is written or read); at the
        // limit it is read, and its zeros (line 3) are not text.
        {
            // The block closes the file before it is read. ReadWrite keeps the two lines, and
            // resize() adds zeros after them.
            QFile big(path);
            QVERIFY(big.open(QIODevice::ReadWrite));
            QVERIFY(big.resize(maxVariableFileBytes + 1));
        }
        QVERIFY(!readVariableFile(path, 1, &list, &error));
        // The whole message is compared, so it must be about the size and not about the zeros,
        // which would be refused as well.
        QCOMPARE(error, path + QStringLiteral(": the variable file is larger than the limit of "
                                              "64 MiB"));
        {
            QFile exact(path);
            QVERIFY(exact.open(QIODevice::ReadWrite));
            // One byte shorter, exactly at the limit: the size passes and the content is what is
            // refused.
            QVERIFY(exact.resize(maxVariableFileBytes));
        }
        QVERIFY(!readVariableFile(path, 1, &list, &error));
        QVERIFY2(error.contains(QStringLiteral(":3:1: not a line of text: byte 0x00")),
                 qPrintable(error));

        // These devices report no useful size and never end, so only a limit on the bytes actually
        // read can stop them. The message must be the one about size, although the content is not
        // text either.
        for (const char *device : {"/dev/zero", "/dev/urandom"}) {
            const QString name = QString::fromLatin1(device);
            // A system without these devices skips this part.
            if (!QFile::exists(name))
                continue;
            QVERIFY(!readVariableFile(name, 1, &list, &error));
            QCOMPARE(error, name + QStringLiteral(": the variable file is larger than the "
                                                  "limit of 64 MiB"));
        }

        QVERIFY(!readVariableFile(dir.filePath(QStringLiteral("none.csv")), 1, &list, &error));
        QVERIFY2(error.contains(QStringLiteral("cannot read the variable file")),
                 qPrintable(error));
        // A directory is refused too. Only the path at the start of the message is checked, not
        // the reason.
        QVERIFY(!readVariableFile(dir.path(), 1, &list, &error));
        QVERIFY2(error.startsWith(dir.path() + QStringLiteral(": ")), qPrintable(error));
    }

    // Values of a write, per area: what is taken (as it goes into the PLC)
    // and what is refused.
    void writeValues_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("count");
        // Accepted values are listed with blanks between them, as the numbers that go into the
        // PLC.
        QTest::addColumn<QString>("result"); // values, or "refused: <part of the message>"
        const QString notWord = QStringLiteral("refused: is not a 16-bit number");
        const QString notBit = QStringLiteral("refused: is not a bit");
        QTest::newRow("1234") << "1234" << 7 << 1 << "1234";
        // Negative numbers are stored in two's complement: -1 is 65535 and -32768 is 32768.
        // Together with unsigned ones the range is -32768 to 65535, and the rows around this one
        // test both its ends.
        QTest::newRow("-1") << "-1" << 7 << 1 << "65535";
        QTest::newRow("-32768") << "-32768" << 7 << 1 << "32768";
        QTest::newRow("-32769") << "-32769" << 7 << 1 << notWord;
        QTest::newRow("65535") << "65535" << 7 << 1 << "65535";
        QTest::newRow("65536") << "65536" << 7 << 1 << notWord;
        QTest::newRow("+7") << "+7" << 7 << 1 << "7";
        QTest::newRow("0x1f") << "0x1f" << 6 << 1 << "31";
        QTest::newRow("0XFFFF") << "0XFFFF" << 9 << 1 << "65535";
        // The value counts, not the number of digits: leading zeros are fine, and 0x10000 in the
        // next row is too large.
        QTest::newRow("0x0000ffff") << "0x0000ffff" << 9 << 1 << "65535";
        QTest::newRow("0x10000") << "0x10000" << 9 << 1 << notWord;
        // A conversion of what follows "0x" would accept a sign, so the digits have to be checked
        // by themselves. The same holds for the blank and the second 0x in the rows below.
        QTest::newRow("0x-5") << "0x-5" << 7 << 1 << "refused: '0x-5' is not a 16-bit number";
        QTest::newRow("0x+5") << "0x+5" << 7 << 1 << notWord;
        QTest::newRow("0x") << "0x" << 7 << 1 << notWord;
        QTest::newRow("0x0x5") << "0x0x5" << 7 << 1 << notWord;
        QTest::newRow("0x 5") << "0x 5" << 7 << 1 << notWord;
        // A minus goes with decimal numbers only.
        QTest::newRow("-0x5") << "-0x5" << 7 << 1 << notWord;
        QTest::newRow("1e3") << "1e3" << 7 << 1 << notWord;
        // Only commas separate values, so this is one value with a blank inside, not two.
        QTest::newRow("1 2") << "1 2" << 7 << 2 << notWord;
        QTest::newRow("99999999999999999999") << "99999999999999999999" << 7 << 1 << notWord;
        // A digit by Unicode's rules but not an ASCII one, and only those are taken.
        QTest::newRow("arabic-indic 5") << QStringLiteral("\u0665") << 7 << 1 << notWord;
        QTest::newRow(" 1 , -2 ,0x3 ") << " 1 , -2 ,0x3 " << 7 << 3 << "1 65534 3";
        // Fewer values than the variable has are allowed, and the result has just the ones given;
        // nothing is filled in.
        QTest::newRow("1,2 to a variable of 3") << "1,2" << 7 << 3 << "1 2";
        QTest::newRow("1,2,3 to a variable of 2")
            << "1,2,3" << 7 << 2 << "refused: 3 values for a variable of 2 word(s)";
        // An empty value is an error and is not skipped, as the values after it would otherwise
        // move to the wrong address. Values are counted from 1 in the message.
        QTest::newRow("1,,2") << "1,,2" << 7 << 3 << "refused: value 2 of 3 is empty";
        // The comma at the end opens a second value, which is empty.
        QTest::newRow("1,") << "1," << 7 << 3 << "refused: value 2 of 2 is empty";
        QTest::newRow("empty") << "" << 7 << 1 << "refused: no value given";
        QTest::newRow("spaces") << "   " << 7 << 1 << "refused: no value given";
        // Words for bits are taken in any case, and 0x1 is a bit because its value is 1.
        QTest::newRow("on,OFF,True,false,1,0,0x1")
            << "on,OFF,True,false,1,0,0x1" << 1 << 7 << "1 0 1 0 1 0 1";
        // Bits are not reduced to zero or nonzero: anything but 0 and 1 is refused.
        QTest::newRow("bit 2") << "2" << 2 << 1 << notBit;
        QTest::newRow("bit -1") << "-1" << 4 << 1 << notBit;
        QTest::newRow("bit yes") << "yes" << 1 << 1 << notBit;
        QTest::newRow("0,1,0 to 2 bits")
            << "0,1,0" << 1 << 2 << "refused: 3 values for a variable of 2 bit(s)";
    }
    void writeValues() {
        QFETCH(QString, text);
        QFETCH(int, area);
        QFETCH(int, count);
        QFETCH(QString, result);
        // Name, area and count are set here; the rest stays as HostVariable starts out, an untyped
        // variable.
        HostVariable v;
        v.name = QStringLiteral("v");
        v.areaType = area;
        v.count = count;
        // -99 can never be a result, as those are 0 to 65535. A refused write must leave it in
        // place, and an accepted one must replace it rather than add to it.
        QList<int> values{-99};
        QString error;
        const bool ok = parseWriteValues(text, v, &values, &error);
        if (result.startsWith(QLatin1String("refused: "))) {
            QVERIFY2(!ok, qPrintable(text));
            QCOMPARE(values, QList<int>{-99});
            // "refused: " has 9 characters; what follows is the part of the message to look for.
            QVERIFY2(error.contains(result.mid(9)), qPrintable(error));
            return;
        }
        QVERIFY2(ok, qPrintable(error));
        QStringList got;
        for (int x : values)
            got.append(QString::number(x));
        QCOMPARE(got.join(QLatin1Char(' ')), result);
    }

    // The driver's host layout of the values: a byte per bit, words low
    // byte first.
    void writeData() {
        HostVariable words;
        words.areaType = 7;
        words.count = 2;
        // 0x1234 goes out as 34 12. The values are already in the range 0 to 65535 that
        // parseWriteValues produces.
        QCOMPARE(hostWriteData({0x1234, 0xFFFF}, words), QByteArray("\x34\x12\xFF\xFF", 4));
        HostVariable bits;
        bits.areaType = 1;
        bits.count = 3;
        // The length is needed because the middle byte is 0, at which the literal would otherwise
        // end. Three bits take three bytes, not one packed byte as on the Modbus wire.
        QCOMPARE(hostWriteData({1, 0, 1}, bits), QByteArray("\x01\x00\x01", 3));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc output included below
// belongs to the Q_OBJECT class defined in this source.
QTEST_GUILESS_MAIN(HostInputTest)
#include "tst_host_input.moc"
