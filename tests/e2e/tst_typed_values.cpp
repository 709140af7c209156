// SPDX-License-Identifier: MIT
// Typed variables in process: registers to values and the JSON "value"
// field, typed writes back to registers, and the writes refused. The
// registers of each row are golden values from Python's struct module,
// computed once with
//
//     be = struct.pack('>' + fmt, value); le = struct.pack('<' + fmt, value)
//     words = lambda b: [b[i] << 8 | b[i + 1] for i in range(0, len(b), 2)]
//     big-endian:    words(be)         word-swapped:  words(be)[::-1]
//     little-endian: words(le)         byte-swapped:  words(le)[::-1]
//
// and pasted as hex words. Each variable is read from a variable file line,
// as the host reads it.
#include "input/typed_values.h"
#include "input/variable_file.h"
#include "output/json_writer.h"
#include "output/typed_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

using namespace os350host;

namespace {

// One variable from the columns after the name (area, address, count, type,
// order, scale, offset, decimals, unit, min, max), as a file gives them.
HostVariable variable(const QString &columns) {
    // The text is a header and one row named v. Columns may be left off the end, so "7,1,1,int16"
    // is a complete row, while a skipped column in the middle needs its empty place, as in
    // "7,1,1,int16,,0.1" for a scale without an order.
    const QByteArray text = "name,area,address,count,type,order,scale,offset,decimals,unit,min,"
                            "max\nv," +
                            columns.toUtf8() + "\n";
    QList<HostVariable> list;
    QString error;
    // A row that the parser refuses is a mistake in the test table, so the whole run stops here.
    // QVERIFY would not do: it returns without a value, and this function has to return a
    // variable.
    if (!parseVariableBytes(text, QStringLiteral("f"), 1, &list, &error) || list.size() != 1)
        qFatal("bad test variable %s: %s", qPrintable(columns), qPrintable(error));
    return list.front();
}

// Runs of spaces count as one separator. A word that is not hex becomes 0 without any message, so
// a typing error in a table shows up only as a failed comparison.
QList<int> words(const QString &hex) {
    QList<int> out;
    for (const QString &w : hex.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out.append(w.toInt(nullptr, 16));
    return out;
}

// Each value is padded to four upper-case digits, so 7 gives "0007" and the result can be compared
// as text with the table's words. A mismatch then prints as hex in the test log.
QString hexWords(const QList<int> &values) {
    QStringList parts;
    for (int v : values)
        parts.append(QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper());
    return parts.join(QLatin1Char(' '));
}

// writeTypedFields adds only fields, "value" and sometimes "valueNote", so the object around them
// has to be opened and closed here for the text to be complete JSON.
QByteArray typedObject(const HostVariable &v, const QList<int> &raw) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    writeTypedFields(w, v, raw);
    w.endObject();
    return text;
}

} // namespace

// Qt Test pairs the slots by name: readAndWrite_data fills the table, then readAndWrite runs once
// for each row and fetches the columns. Renaming one of a pair without the other breaks that link.
class TypedValuesTest : public QObject {
    Q_OBJECT

  private slots:
    // A variable's registers, its "value" as the JSON line carries it, and
    // the write text that gives the same registers back (or `written`).
    void readAndWrite_data() {
        // The values of a row must follow in the order of these columns and with their types. A
        // bare string literal is stored as a QString, which is why the json values are wrapped in
        // QByteArray.
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QString>("registers");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("write");   // empty: no write
        QTest::addColumn<QString>("written"); // empty: the same registers
        // Each array holds one value in the four orders. 21.5 is 1.34375 * 2^4, the bytes 41 AC 00
        // 00. Word-swapped reverses the registers (0000 41AC), byte-swapped keeps their order but
        // turns the bytes inside each (AC41 0000), and little-endian does both (0000 AC41).
        const struct {
            const char *order, *registers;
        } float215[] = {{"big-endian", "41AC 0000"},
                        {"word-swapped", "0000 41AC"},
                        {"byte-swapped", "AC41 0000"},
                        {"little-endian", "0000 AC41"}},
          intMinus2[] = {{"big-endian", "FFFF FFFE"},
                         {"word-swapped", "FFFE FFFF"},
                         {"byte-swapped", "FFFF FEFF"},
                         {"little-endian", "FEFF FFFF"}},
          uint63[] = {{"big-endian", "8000 0000 0000 0001"},
                      {"word-swapped", "0001 0000 0000 8000"},
                      {"byte-swapped", "0080 0000 0000 0100"},
                      {"little-endian", "0100 0000 0000 0080"}},
          double300[] = {{"big-endian", "7E37 E43C 8800 759C"},
                         {"word-swapped", "759C 8800 E43C 7E37"},
                         {"byte-swapped", "377E 3CE4 0088 9C75"},
                         {"little-endian", "9C75 0088 3CE4 377E"}};
        for (const auto &o : float215)
            QTest::addRow("float32 21.5 %s", o.order)
                << QStringLiteral("7,1,1,float32,%1").arg(QLatin1String(o.order))
                << QString::fromLatin1(o.registers) << QByteArray(R"({"value":21.5})") << "21.5"
                << QString();
        for (const auto &o : intMinus2)
            QTest::addRow("int32 -2 %s", o.order)
                << QStringLiteral("7,1,1,int32,%1").arg(QLatin1String(o.order))
                << QString::fromLatin1(o.registers) << QByteArray(R"({"value":-2})") << "-2"
                << QString();
        // 2^63+1 is too large for a signed 64-bit integer and has no exact double. A detour
        // through a double would end in ...808 instead of ...809, so this value shows that reading
        // and writing both stay in integers.
        for (const auto &o : uint63)
            QTest::addRow("uint64 2^63+1 %s", o.order)
                << QStringLiteral("7,1,1,uint64,%1").arg(QLatin1String(o.order))
                << QString::fromLatin1(o.registers)
                << QByteArray(R"({"value":9223372036854775809})") << "9223372036854775809"
                << QString();
        // The exponent is spelled "1e+300" in the JSON, while the text to write may leave out the
        // plus sign.
        for (const auto &o : double300)
            QTest::addRow("float64 1e300 %s", o.order)
                << QStringLiteral("7,1,1,float64,%1").arg(QLatin1String(o.order))
                << QString::fromLatin1(o.registers) << QByteArray(R"({"value":1e+300})") << "1e300"
                << QString();
        QTest::newRow("int16 -2") << "7,1,1,int16"
                                  << "FFFE" << QByteArray(R"({"value":-2})") << "-2" << QString();
        // With a single register only the byte turn is left to see: FFFE becomes FEFF. The hex
        // text gives the 16 bits of the value before the order is applied, so 0xFFFE is accepted
        // for a signed type and means -2.
        QTest::newRow("int16 -2 byte-swapped")
            << "7,1,1,int16,byte-swapped"
            << "FEFF" << QByteArray(R"({"value":-2})") << "0xFFFE" << QString();
        QTest::newRow("uint16 0x1234 little-endian")
            << "7,1,1,uint16,little-endian"
            << "3412" << QByteArray(R"({"value":4660})") << "0x1234" << QString();
        QTest::newRow("int64 -2 little-endian")
            << "7,1,1,int64,little-endian"
            << "FEFF FFFF FFFF FFFF" << QByteArray(R"({"value":-2})") << "-2" << QString();
        // The magnitude 2^63 does not fit a positive qint64, so code that reads the digits first
        // and negates afterwards would overflow on this one value.
        QTest::newRow("int64 smallest")
            << "7,1,1,int64"
            << "8000 0000 0000 0000" << QByteArray(R"({"value":-9223372036854775808})")
            << "-9223372036854775808" << QString();
        QTest::newRow("uint64 largest, written in hex")
            << "7,1,1,uint64"
            << "FFFF FFFF FFFF FFFF" << QByteArray(R"({"value":18446744073709551615})")
            << "0xFFFFFFFFFFFFFFFF" << QString();
        // 4000000000 is 0xEE6B2800, above the int32 maximum, so it also shows that the value is
        // not taken as signed. Word-swapped puts the low word 2800 first.
        QTest::newRow("uint32 4000000000 word-swapped")
            << "7,1,1,uint32,word-swapped"
            << "2800 EE6B" << QByteArray(R"({"value":4000000000})") << "4000000000" << QString();
        // The nearest float32 to 0.1 is about 0.10000000149 once widened to a double. The JSON
        // must therefore be formatted with float32 precision, or those extra digits would appear.
        QTest::newRow("float32 0.1 is 0.1")
            << "7,1,1,float32"
            << "3DCC CCCD" << QByteArray(R"({"value":0.1})") << "0.1" << QString();
        QTest::newRow("three int16 as an array")
            << "7,1,3,int16"
            << "0001 FFFF 8000" << QByteArray(R"({"value":[1,-1,-32768]})") << "1, -1 ,-32768"
            << QString();
        // A text with one value for a variable of three gives back one register, not three. The
        // remaining registers are not part of the write, neither padded nor zeroed.
        QTest::newRow("fewer values write the first ones")
            << "7,1,3,int16"
            << "0001 FFFF 8000" << QByteArray(R"({"value":[1,-1,-32768]})") << "7"
            << "0007";
        // Scale, offset and decimals.
        QTest::newRow("int16 215 scale 0.1")
            << "7,1,1,int16,,0.1"
            << "00D7" << QByteArray(R"({"value":21.5})") << "21.5" << QString();
        QTest::newRow("int32 215 scale 0.1 decimals 1")
            << "7,1,1,int32,,0.1,,1"
            << "0000 00D7" << QByteArray(R"({"value":21.5})") << "21.5" << QString();
        // Reading computes raw * scale + offset: 1000 * 0.1 - 40 = 60. Writing goes the other way:
        // (60 + 40) / 0.1 = 1000, which is 03E8.
        QTest::newRow("uint16 1000 scale 0.1 offset -40")
            << "7,1,1,uint16,,0.1,-40"
            << "03E8" << QByteArray(R"({"value":60})") << "60" << QString();
        // 303A is 12346, so the value is 12.346 and is shown as 12.35. Writing 12.35 gives raw
        // 12350, or 303E: with decimals set, writing back the value just read can change the
        // register.
        QTest::newRow("rounded to 2 decimals, written back rounded to the raw step")
            << "7,1,1,uint16,,0.001,,2"
            << "303A" << QByteArray(R"({"value":12.35})") << "12.35"
            << "303E";
        // 1.6 / 0.5 is 3.2, which rounds to raw 3. A value that falls between two steps is
        // accepted and rounded, whereas an integer variable without a scale refuses a fraction.
        QTest::newRow("a write between two raw steps goes to the nearest")
            << "7,1,1,int16,,0.5"
            << "0003" << QByteArray(R"({"value":1.5})") << "1.6"
            << "0003";
        // The register holds slightly more than 0.1, yet the scaled result must read as 1 and not
        // 1.0000000149, so the float32 precision also governs the output after scaling.
        QTest::newRow("float32 with scale 10")
            << "7,1,1,float32,,10"
            << "3DCC CCCD" << QByteArray(R"({"value":1})") << "1" << QString();
        // Floats that are not numbers.
        QTest::newRow("float32 NaN")
            << "7,1,1,float32"
            << "7FC0 0000" << QByteArray(R"({"value":null,"valueNote":"value is NaN"})") << "nan"
            << QString();
        QTest::newRow("float32 infinity")
            << "7,1,1,float32"
            << "7F80 0000" << QByteArray(R"({"value":null,"valueNote":"value is +infinity"})")
            << "inf" << QString();
        // In an array only the element that is not finite becomes null, and the note gives its
        // position counted from 1.
        QTest::newRow("float64 1.5 and -infinity")
            << "7,1,2,float64"
            << "3FF8 0000 0000 0000 FFF0 0000 0000 0000"
            << QByteArray(R"({"value":[1.5,null],"valueNote":"value 2 is -infinity"})")
            << "1.5,-inf" << QString();
        // Strings.
        QTest::newRow("string AB NUL C") << "7,1,4,string"
                                         << "4142 0043" << QByteArray(R"({"value":"AB"})") << "AB"
                                         << "4142 0000";
        QTest::newRow("string Hello, odd length")
            << "7,1,5,string"
            << "4865 6C6C 6F00" << QByteArray(R"({"value":"Hello"})") << "Hello" << QString();
        // Five bytes take three registers with one zero byte as padding. The padding is swapped
        // along with the text: 6F00 becomes 006F.
        QTest::newRow("string Hello byte-swapped")
            << "7,1,5,string,byte-swapped"
            << "6548 6C6C 006F" << QByteArray(R"({"value":"Hello"})") << "Hello" << QString();
        // The comma belongs to the text here. Only variables of other types have their write text
        // split at commas.
        QTest::newRow("string with a comma and a quote")
            << "7,1,4,string"
            << "612C 2262" << QByteArray("{\"value\":\"a,\\\"b\"}") << "a,\"b" << QString();
        // FF can never occur in UTF-8, and C3 at the end lacks its second byte. Both are shown as
        // \xNN text. That text is 10 characters long and would not fit the 4 bytes, so the row has
        // no write.
        QTest::newRow("string of bytes that are not UTF-8")
            << "7,1,4,string"
            << "41FF 42C3" << QByteArray(R"({"value":"A\\xFFB\\xC3"})") << QString() << QString();
        QTest::newRow("string in UTF-8") << "7,1,4,string"
                                         << "C3A9 7400" << QByteArray("{\"value\":\"\xC3\xA9t\"}")
                                         << QString::fromUtf8("\xC3\xA9t") << QString();
        // Bits, and variables without a type.
        QTest::newRow("bool bits")
            << "1,1,3,bool"
            << "0001 0000 0001" << QByteArray(R"({"value":[true,false,true]})") << "on,off,1"
            << QString();
        QTest::newRow("one bool bit")
            << "1,1,1,bool"
            << "0001" << QByteArray(R"({"value":true})") << "TRUE" << QString();
        // An untyped word reads as unsigned, 65535, but a write also takes the negative form -1
        // for the same 16 bits.
        QTest::newRow("untyped word")
            << "7,1,1"
            << "FFFF" << QByteArray(R"({"value":65535})") << "-1" << QString();
        QTest::newRow("untyped words")
            << "7,1,2"
            << "0001 0002" << QByteArray(R"({"value":[1,2]})") << "1,0x2" << QString();
        // Untyped bits read as the numbers 1 and 0, not true and false, though the write still
        // understands "on".
        QTest::newRow("untyped bits")
            << "1,1,2"
            << "0001 0000" << QByteArray(R"({"value":[1,0]})") << "on,0" << QString();
    }
    void readAndWrite() {
        QFETCH(QString, columns);
        QFETCH(QString, registers);
        QFETCH(QByteArray, json);
        QFETCH(QString, write);
        QFETCH(QString, written);
        const HostVariable v = variable(columns);
        const QList<int> raw = words(registers);
        // v.count is in registers (or bits), not in the units of the file's count column: one
        // float32 gives 2 here and a string of 5 bytes gives 3. The check also catches a row whose
        // register list has the wrong length.
        QCOMPARE(int(raw.size()), v.count);
        const QByteArray text = typedObject(v, raw);
        // QJsonDocument makes the same bytes of the same object, but for a
        // uint64 beyond 2^63-1 (which it holds only as a double) and, with
        // Qt 5, for any integer beyond 2^53 (likewise).
        const QByteArray reference = QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact);
        const bool beyondQJsonValue =
            json.contains("9223372036854775809") || json.contains("18446744073709551615");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QCOMPARE(text, json);
        if (!beyondQJsonValue)
            QCOMPARE(text, reference);
#else
        if (beyondQJsonValue || json.contains("9223372036854775808"))
            QCOMPARE(text, reference);
        else
            QCOMPARE(text, json);
#endif
        // Rows whose bytes cannot be given back as text end here, with only the reading tested.
        if (write.isEmpty())
            return;
        QList<int> back;
        QString error;
        QVERIFY2(encodeTypedText(write, v, &back, &error), qPrintable(error));
        // Both sides are hex text, so a shorter result, as for "fewer values", differs from the
        // full register list and needs its own `written` value.
        QCOMPARE(hexWords(back), written.isEmpty() ? hexWords(raw) : written);
    }

    // The same writes as JSON values, as an MQTT request gives them.
    void jsonWrites_data() {
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QByteArray>("json"); // a JSON array holding the value
        QTest::addColumn<QString>("written");
        QTest::newRow("float32 21.5") << "7,1,1,float32" << QByteArray("[21.5]") << "41AC 0000";
        QTest::newRow("float32 21.5 as text")
            << "7,1,1,float32" << QByteArray(R"(["21.5"])") << "41AC 0000";
        QTest::newRow("int16 array") << "7,1,3,int16" << QByteArray("[[1,-2]]") << "0001 FFFE";
        // Elements of an array may be text, and each is read like typed text: blanks around it are
        // dropped and hex is accepted.
        QTest::newRow("int16 array of numbers in text")
            << "7,1,3,int16" << QByteArray(R"([["1", " 0x10 "]])") << "0001 0010";
        // Qt 5 reads every JSON number as a double.
        const bool exactJson = QT_VERSION >= QT_VERSION_CHECK(6, 0, 0);
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Read as a
        // double it becomes 2^53, so the last register is 0000 instead of 0001.
        QTest::newRow("int64 beyond 2^53, exact")
            << "7,1,1,int64" << QByteArray("[9007199254740993]")
            << (exactJson ? "0020 0000 0000 0001" : "0020 0000 0000 0000");
        QTest::newRow("uint64 largest as text")
            << "7,1,1,uint64" << QByteArray(R"(["18446744073709551615"])") << "FFFF FFFF FFFF FFFF";
        QTest::newRow("scaled int16") << "7,1,1,int16,,0.1" << QByteArray("[21.5]") << "00D7";
        QTest::newRow("bool true") << "1,1,2,bool" << QByteArray("[[true,0]]") << "0001 0000";
        QTest::newRow("bool as text") << "1,1,1,bool" << QByteArray(R"(["off"])") << "0000";
        // Two bytes for a string of three still fill both registers; a shorter string is padded
        // with zeros to the variable's full size, unlike a short list of numbers.
        QTest::newRow("string") << "7,1,3,string" << QByteArray(R"(["AB"])") << "4142 0000";
        QTest::newRow("untyped word -1") << "7,1,1" << QByteArray("[-1]") << "FFFF";
        QTest::newRow("untyped words, hex text")
            << "7,1,2" << QByteArray(R"([[1,"0x10"]])") << "0001 0010";
        QTest::newRow("untyped bits, bools")
            << "1,1,2" << QByteArray("[[true,false]]") << "0001 0000";
    }
    void jsonWrites() {
        QFETCH(QString, columns);
        QFETCH(QByteArray, json);
        QFETCH(QString, written);
        const HostVariable v = variable(columns);
        const QJsonValue given = QJsonDocument::fromJson(json).array().at(0);
        QList<int> raw;
        QString error;
        QVERIFY2(encodeTypedJson(given, v, &raw, &error), qPrintable(error));
        QCOMPARE(hexWords(raw), written);
    }

    // Writes refused with their reason; nothing is given back.
    void refusedWrites_data() {
        QTest::addColumn<QString>("columns");
        // Only a null QString, as QString() makes it, skips the text write. The row "no value" has
        // a text of blanks, which is not null and so is tried.
        QTest::addColumn<QString>("text");    // for encodeTypedText; empty: JSON only
        QTest::addColumn<QByteArray>("json"); // an array holding the value; empty: text only
        QTest::addColumn<QString>("reason");
        QTest::newRow("int16 40000") << "7,1,1,int16"
                                     << "40000" << QByteArray("[40000]") << "outside int16";
        QTest::newRow("int16 -32769") << "7,1,1,int16"
                                      << "-32769" << QByteArray("[-32769]") << "outside int16";
        QTest::newRow("uint16 -1") << "7,1,1,uint16"
                                   << "-1" << QByteArray("[-1]") << "outside uint16";
        QTest::newRow("uint64 2^64") << "7,1,1,uint64"
                                     << "18446744073709551616" << QByteArray() << "outside uint64";
        QTest::newRow("int32 hex beyond 32 bits")
            << "7,1,1,int32"
            << "0x100000000" << QByteArray() << "outside int32";
        QTest::newRow("int32 1.5") << "7,1,1,int32"
                                   << "1.5" << QByteArray("[1.5]") << "not a whole number";
        QTest::newRow("int16 NaN") << "7,1,1,int16"
                                   << "nan" << QByteArray() << "cannot be written to an integer";
        QTest::newRow("scaled int16 infinity")
            << "7,1,1,int16,,0.1"
            << "-inf" << QByteArray() << "cannot be written to an integer";
        // The check is made on the raw number, not the value given: 4000 / 0.1 = 40000, above
        // 32767. The message names the raw number because 4000 alone would look valid for int16.
        QTest::newRow("scaled int16 beyond its raw range")
            << "7,1,1,int16,,0.1"
            << "4000" << QByteArray("[4000]") << "raw 40000, outside int16";
        QTest::newRow("above max")
            << "7,1,1,int16,,,,,,0,100"
            << "101" << QByteArray("[101]") << "above the variable's maximum 100";
        QTest::newRow("below min")
            << "7,1,1,float32,,,,,,-5.5"
            << "-6" << QByteArray("[-6]") << "below the variable's minimum -5.5";
        // Each comparison with NaN is false, so a plain "value < minimum" would let it through.
        // The limit check has to refuse NaN, and it does so with the message for the minimum.
        QTest::newRow("NaN with limits") << "7,1,1,float32,,,,,,-5.5"
                                         << "nan" << QByteArray() << "below the variable's minimum";
        // Reading with scale 0 is possible, but writing would have to divide by it. The variable
        // file accepts such a row for this area, otherwise variable() would stop the run.
        QTest::newRow("scale 0 (a read-only area)") << "5,1,1,float32,,0"
                                                    << "1" << QByteArray("[1]") << "scale is 0";
        // 1e19 is a whole number but above 2^63 - 1, about 9.22e18. Converting a double that is
        // out of range to an integer is undefined in C++, so the range has to be checked before
        // the conversion.
        QTest::newRow("int64 1e19 from JSON")
            << "7,1,1,int64" << QString() << QByteArray("[1e19]") << "outside int64";
        // The largest float32 is about 3.4e38. Narrowing 1e39 would give infinity, so a finite
        // number that is too large is refused, while an infinity asked for by name is accepted.
        QTest::newRow("float32 1e39") << "7,1,1,float32"
                                      << "1e39" << QByteArray("[1e39]") << "outside float32";
        QTest::newRow("hex for a float")
            << "7,1,1,float32"
            << "0x10" << QByteArray() << "hex is for integer variables";
        // Hex gives the bits of a raw integer, and a scaled variable takes values in its own unit,
        // so a scale rules out hex even for an integer type.
        QTest::newRow("hex for a scaled integer")
            << "7,1,1,int16,,2"
            << "0x10" << QByteArray() << "hex is for integer variables";
        QTest::newRow("not a number")
            << "7,1,1,int16"
            << "12a" << QByteArray(R"(["12a"])") << "'12a' is not a number for int16";
        // The reverse is allowed: a bool variable takes the numbers 1 and 0, but a number variable
        // does not take true.
        QTest::newRow("a bool for a number")
            << "7,1,1,int16" << QString() << QByteArray("[true]") << "is not a number for int16";
        QTest::newRow("too many values") << "7,1,2,int32"
                                         << "1,2,3" << QByteArray("[[1,2,3]]")
                                         << "3 values for a variable "
                                            "of 2 int32";
        // The comma announces a second value and only a blank follows. It is refused, not dropped,
        // so it differs from simply giving fewer values.
        QTest::newRow("an empty value") << "7,1,2,int32"
                                        << "1, " << QByteArray() << "value 2 of 2 is empty";
        QTest::newRow("no value") << "7,1,2,int32"
                                  << "  " << QByteArray("[[]]") << "no value";
        QTest::newRow("not a bool") << "1,1,1,bool"
                                    << "2" << QByteArray("[2]") << "is not a bool";
        QTest::newRow("string too long") << "7,1,3,string"
                                         << "ABCD" << QByteArray(R"(["ABCD"])")
                                         << "4 bytes in UTF-8, longer than the variable's 3";
        // Two characters, but each takes two bytes in UTF-8. The limit counts bytes, so 4 is over
        // the 3 available.
        QTest::newRow("string too long in UTF-8")
            << "7,1,3,string" << QString::fromUtf8("\xC3\xA9\xC3\xA9") << QByteArray()
            << "4 bytes in UTF-8";
        QTest::newRow("a number for a string")
            << "7,1,3,string" << QString() << QByteArray("[12]") << "takes a JSON string";
        // An untyped word takes -1 as well as 65535, but 65536 needs a 17th bit and is not cut
        // down to 0.
        QTest::newRow("untyped word 65536")
            << "7,1,1"
            << "65536" << QByteArray("[65536]") << "not a 16-bit number";
        QTest::newRow("untyped word 1.5")
            << "7,1,1" << QString() << QByteArray("[1.5]") << "not a whole number";
    }
    void refusedWrites() {
        QFETCH(QString, columns);
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        QFETCH(QString, reason);
        const HostVariable v = variable(columns);
        // A recognisable value put into the list beforehand. Comparing with it after the refusal
        // proves that the output was neither cleared nor partly filled, which an empty list could
        // not show.
        const QList<int> before = {12345};
        if (!text.isNull()) {
            QList<int> raw = before;
            QString error;
            QVERIFY(!encodeTypedText(text, v, &raw, &error));
            QVERIFY2(error.contains(reason), qPrintable(error));
            QCOMPARE(raw, before);
        }
        if (!json.isEmpty()) {
            QList<int> raw = before;
            QString error;
            // The value sits in an array because QJsonDocument in Qt 5 accepts only an object or
            // an array at the top level.
            const QJsonValue given = QJsonDocument::fromJson(json).array().at(0);
            QVERIFY(!encodeTypedJson(given, v, &raw, &error));
            QVERIFY2(error.contains(reason), qPrintable(error));
            QCOMPARE(raw, before);
        }
    }

    // A text that is not valid Unicode has no UTF-8 form to write.
    void loneSurrogateRefused() {
        // U+D800 is the first half of a surrogate pair with no second half. Plain conversion to
        // UTF-8 would put a replacement character in its place, and the registers would hold a
        // text nobody gave.
        const HostVariable v = variable(QStringLiteral("7,1,4,string"));
        QList<int> raw;
        QString error;
        QVERIFY(!encodeTypedText(QString(QChar(0xD800)), v, &raw, &error));
        QVERIFY2(error.contains(QLatin1String("lone surrogate")), qPrintable(error));
        QVERIFY(raw.isEmpty());
    }

    // What decodeTyped gives, kind by kind: exact 64-bit integers, Real
    // numbers for scaled ones, the text of a string, number() of each.
    void decodedKinds() {
        std::vector<TypedValue> out;
        const QList<int> u64 = words(QStringLiteral("FFFF FFFF FFFF FFFF"));
        decodeTyped(variable(QStringLiteral("7,1,1,uint64")), u64, &out);
        QCOMPARE(int(out.size()), 1);
        QCOMPARE(out[0].kind, TypedValue::Unsigned);
        QCOMPARE(out[0].u, std::numeric_limits<quint64>::max());
        out.clear();
        // The same registers are -1 as int64, and scale 2 makes that -2. A scale turns the kind
        // into Real even when the result is whole, so the exact integer fields are not the ones to
        // read here.
        decodeTyped(variable(QStringLiteral("7,1,1,int64,,2")), u64, &out);
        QCOMPARE(out[0].kind, TypedValue::Real);
        QCOMPARE(out[0].number(), -2.0);
        out.clear();
        const QList<int> text = words(QStringLiteral("4142 0043"));
        decodeTyped(variable(QStringLiteral("7,1,4,string")), text, &out);
        QCOMPARE(out[0].kind, TypedValue::Text);
        QCOMPARE(out[0].text, QByteArray("AB"));
        // number() of a text is NaN, not 0, so a caller can tell that there is no number.
        QVERIFY(std::isnan(out[0].number()));
        // Registers short of the variable's: only whole values.
        out.clear();
        // Three registers are given where three int32 need six. The first two make one value, -1,
        // and the third is left over and dropped, not padded into a second value.
        decodeTyped(variable(QStringLiteral("7,1,3,int32")), u64.mid(0, 3), &out);
        QCOMPARE(int(out.size()), 1);
        QCOMPARE(out[0].i, qint64(-1));
    }

    // The table's text: the values with the unit.
    void tableText_data() {
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QString>("registers");
        QTest::addColumn<QString>("text");
        // The literal is split before the C because C is a hex digit: "\xB0C" would be read as one
        // escape and not as the byte B0 followed by a letter.
        QTest::newRow("scaled, decimals, unit") << QString::fromUtf8("7,1,1,int16,,0.1,,1,\xC2\xB0"
                                                                     "C")
                                                << "00D7"
                                                << QString::fromUtf8("21.5 \xC2\xB0"
                                                                     "C");
        // 00D2 is 210, so the value is 21. The table pads it to the number of decimals, "21.00".
        QTest::newRow("decimals keep their zeros") << "7,1,1,int16,,0.1,,2"
                                                   << "00D2"
                                                   << "21.00";
        QTest::newRow("floats") << "7,1,2,float32"
                                << "41AC 0000 7FC0 0000"
                                << "21.5 NaN";
        QTest::newRow("bools") << "1,1,2,bool"
                               << "0001 0000"
                               << "true false";
        // The bytes are A, a tab, a quote and a NUL. The text ends at the NUL, the tab becomes
        // \x09, and the quote is escaped because the table puts the string in quotes.
        QTest::newRow("string") << "7,1,4,string"
                                << "4109 2200"
                                << "\"A\\x09\\\"\"";
        // A backslash in the data is doubled, so it cannot be mistaken for the start of an \xNN
        // escape: the bytes 5C 78 show as \\x, the byte FF as \xFF.
        QTest::newRow("string of bytes that are not UTF-8, and a backslash")
            << "7,1,6,string"
            << "41FF 5C78 42C3"
            << "\"A\\xFF\\\\xB\\xC3\"";
        // The unit comes once, after the last value, and not after each of them.
        QTest::newRow("untyped with a unit") << "7,1,2,,,,,,rpm"
                                             << "0001 FFFF"
                                             << "1 65535 rpm";
    }
    void tableText() {
        QFETCH(QString, columns);
        QFETCH(QString, registers);
        QFETCH(QString, text);
        const QList<int> raw = words(registers);
        QCOMPARE(typedText(variable(columns), raw), text);
    }
};

// The GUILESS form starts a QCoreApplication, so the test needs no display. The .moc file is
// included below because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(TypedValuesTest)
#include "tst_typed_values.moc"
