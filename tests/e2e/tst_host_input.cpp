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

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes) {
    const QString path = dir.filePath(QStringLiteral("vars.csv"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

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
        QTest::newRow("byte order mark, NAME header")
            << QByteArray("\xEF\xBB\xBFNAME, x\na,5,1,1\n") << "a:5:0:1:1:2";
        QTest::newRow("spaces and tabs around fields")
            << QByteArray("  a ,\t5 , 1\t, 2 ,  \n") << "a:5:0:2:1:1";
        QTest::newRow("+5 and 007") << QByteArray("a,+5,007,+1\n") << "a:5:6:1:1:1";
        QTest::newRow("se\"t and a UTF-8 name")
            << QByteArray("se\"t,7,1,1\n\xC3\xA9t\xC3\xA9,7,2,1\n")
            << QStringLiteral("se\"t:7:0:1:1:1 \u00E9t\u00E9:7:1:1:1:2");
        QTest::newRow("station 0 for writable areas")
            << QByteArray("c,1,1,8,0\nm,2,1,1,0\no,4,1,1,0\nr,6,1,1,0\nd,7,1,1,0\np,9,1,1,0\n")
            << "c:1:0:8:0:1 m:2:0:1:0:2 o:4:0:1:0:3 r:6:0:1:0:4 d:7:0:1:0:5 p:9:0:1:0:6";
        QTest::newRow("station 247, empty station field")
            << QByteArray("a,5,1,1,247\nb,5,1,1,\n") << "a:5:0:1:247:1 b:5:0:1:1:2";
        QTest::newRow("address 65536 count 1, address 1 count 65536")
            << QByteArray("a,7,65536,1\nb,7,1,65536\n") << "a:7:65535:1:1:1 b:7:0:65536:1:2";
    }
    void acceptedFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, variables);
        QList<HostVariable> list;
        QString error;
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
        QTest::addColumn<QString>("reason");
        QTest::newRow("a, 5, 65536, 2147483647")
            << QByteArray("a, 5, 65536, 2147483647\n") << 1 << "count '2147483647'";
        QTest::newRow("a, 5, 3, 65535") << QByteArray("a, 5, 3, 65535\n") << 1 << "runs past";
        QTest::newRow("a, 5, 99999999999999999999999, 1")
            << QByteArray("a, 5, 99999999999999999999999, 1\n") << 1
            << "address '99999999999999999999999' is not a number from 1 to 65536";
        QTest::newRow("a, 5, 65537, 1") << QByteArray("a, 5, 65537, 1\n") << 1 << "address '65537'";
        QTest::newRow("a, 5, 0x10, 1") << QByteArray("a, 5, 0x10, 1\n") << 1 << "address '0x10'";
        QTest::newRow("a, 5, 1, -1") << QByteArray("a, 5, 1, -1\n") << 1 << "count '-1'";
        QTest::newRow("a, 5, 1, 1, 248") << QByteArray("a, 5, 1, 1, 248\n") << 1
                                         << "station '248' is not a number from 0 to 247";
        QTest::newRow("a, 5, 1, 1, -1") << QByteArray("a, 5, 1, 1, -1\n") << 1 << "station '-1'";
        QTest::newRow("a, 0, 1, 8, 0") << QByteArray("a, 0, 1, 8, 0\n") << 1
                                       << "station 0 is a broadcast, which is written and never "
                                          "polled";
        QTest::newRow("a, 8, 1, 1, 0")
            << QByteArray("b,7,1,1,0\na, 8, 1, 1, 0\n") << 2 << "not area 8";
        QTest::newRow("a, 11, 1, 1") << QByteArray("a, 11, 1, 1\n") << 1 << "area type '11'";
        QTest::newRow("a, 5, 1") << QByteArray("a,5,1\n") << 1 << "expected 4 or 5 fields";
        QTest::newRow("a,5,1,1,1,,,,,,") << QByteArray("a,5,1,1,1,,,,,,\n") << 1 << "found 11";
        QTest::newRow(" , 5, 1, 1") << QByteArray(" , 5, 1, 1\n") << 1 << "the name is empty";
        QTest::newRow("a twice") << QByteArray("a,5,1,1\na,6,1,1\n") << 2 << "used twice";
        QTest::newRow("NUL byte") << QByteArray("a,5,1,1\nb,5\0,1,1\n", 17) << 2
                                  << "not a line of text: byte 0x00 at column 4";
        QTest::newRow("byte 0xFF")
            << QByteArray("a,5,1,1\n\n\xFF\xFE,5,1,1\n") << 3 << "byte 0xff at column 1";
        QTest::newRow("overlong UTF-8") << QByteArray("\xC0\xAF,5,1,1\n") << 1 << "byte 0xc0";
        QTest::newRow("UTF-8 cut short")
            << QByteArray("ab\xE2\x82,5,1,1\n") << 1 << "byte 0xe2 at column 3";
        QTest::newRow("escape character") << QByteArray("a\x1b[2J,5,1,1\n") << 1 << "byte 0x1b";
        QTest::newRow("CR-only file, third line bad")
            << QByteArray("a,5,1,1\rb,5,2,1\rc,5,x,1\r") << 3 << "address 'x'";
        QTest::newRow("long field shortened")
            << QByteArray("a,5," + QByteArray(1000, '7') + "z,1\n") << 1
            << "address '" + QString(40, QLatin1Char('7')) + "...' is not";
        QTest::newRow("empty") << QByteArray() << 0 << "no variables in the file";
        QTest::newRow("header and comments only")
            << QByteArray("name,area,address,count\r\n# none\r\n\r\n") << 0
            << "no variables in the file";
    }
    void refusedFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, line);
        QFETCH(QString, reason);
        QList<HostVariable> list;
        QString error;
        QVERIFY(!parseVariableBytes(bytes, QStringLiteral("f"), 1, &list, &error));
        QVERIFY(list.isEmpty());
        const QString where = line > 0 ? QStringLiteral("f:%1: ").arg(line) : QStringLiteral("f: ");
        QVERIFY2(error.startsWith(where), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // The checks against the driver settings. With several stations what the
    // driver asks of the PLC must have Modbus addresses after the area offset,
    // bits polled in whole bytes plus one; a broadcast variable is only written.
    void checkedAgainstSettings_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("multiStation");
        QTest::addColumn<int>("defaultStation");
        QTest::addColumn<QString>("reason"); // empty: accepted
        QTest::newRow("a, 6, 57530, 20, 1")
            << QByteArray("a, 6, 57530, 20, 1\n") << true << 1
            << "addresses 57530 to 57549 of area 6 are read as Modbus registers 65529 to 65548 "
               "(area offset 8000), past the last Modbus address 65535";
        QTest::newRow("a, 6, 57517, 20, 1")
            << QByteArray("a, 6, 57517, 20, 1\n") << true << 1 << "";
        QTest::newRow("a, 6, 57518, 20, 1")
            << QByteArray("a, 6, 57518, 20, 1\n") << true << 1 << "registers 65517 to 65536";
        QTest::newRow("a, 9, 60537, 1, 3")
            << QByteArray("a, 9, 60537, 1, 3\n") << true << 1 << "area offset 5000";
        QTest::newRow("a, 1, 65530, 7, 1")
            << QByteArray("a, 1, 65530, 7, 1\n") << true << 1
            << "addresses 65530 to 65536 of area 1 are read as Modbus coils 65528 to 65543 "
               "(bits are read in whole bytes from a byte boundary, and one byte more)";
        QTest::newRow("a, 1, 65529, 7, 1") << QByteArray("a, 1, 65529, 7, 1\n") << true << 1 << "";
        QTest::newRow("a, 1, 65529, 8, 1")
            << QByteArray("a, 1, 65529, 8, 1\n") << true << 1 << "coils 65528 to 65543";
        QTest::newRow("a, 0, 65521, 16, 1")
            << QByteArray("a, 0, 65521, 16, 1\n") << true << 1 << "Modbus inputs 65520 to 65543";
        QTest::newRow("a, 4, 58529, 7, 2") << QByteArray("a, 4, 58529, 7, 2\n") << true << 1 << "";
        QTest::newRow("a, 4, 58530, 7, 2")
            << QByteArray("a, 4, 58530, 7, 2\n") << true << 1 << "coils 65528 to 65543";
        QTest::newRow("a, 3, 63530, 7, 2")
            << QByteArray("a, 3, 63530, 7, 2\n") << true << 1 << "inputs 65528 to 65543";
        // A broadcast is written bit by bit or word by word, never polled.
        QTest::newRow("a, 1, 65530, 7, 0") << QByteArray("a, 1, 65530, 7, 0\n") << true << 1 << "";
        QTest::newRow("a, 9, 60536, 1, 0") << QByteArray("a, 9, 60536, 1, 0\n") << true << 1 << "";
        QTest::newRow("a, 9, 60537, 1, 0")
            << QByteArray("a, 9, 60537, 1, 0\n") << true << 1
            << "are written as Modbus registers 65536 to 65536 (area offset 5000)";
        // One station: the single-station cache and the default station.
        QTest::newRow("a, 5, 30, 3") << QByteArray("a, 5, 30, 3\n") << false << 1 << "";
        QTest::newRow("a, 5, 30, 4") << QByteArray("a, 5, 30, 4\n") << false << 1 << "past its end";
        QTest::newRow("a, 7, 65536, 1")
            << QByteArray("a, 7, 65536, 1\n") << false << 1 << "area 7 keeps addresses 1 to 1024";
        QTest::newRow("a, 5, 1, 1, 2")
            << QByteArray("a, 5, 1, 1, 2\n") << false << 1 << "--multi-station";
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
        QVERIFY2(parseVariableBytes(bytes, QStringLiteral("f"), defaultStation, &list, &error),
                 qPrintable(error));
        const bool ok =
            checkVariables(list, QStringLiteral("f"), multiStation, defaultStation, &error);
        if (reason.isEmpty()) {
            QVERIFY2(ok, qPrintable(error));
        } else {
            QVERIFY(!ok);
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
        QCOMPARE(int(descs.at(1).station), 0);
        QCOMPARE(descs.at(2).name, QStringLiteral("c"));
        QCOMPARE(int(descs.at(2).station), 2);
        QCOMPARE(descs.at(2).addressText, QStringLiteral("9"));
        QCOMPARE(descs.at(2).count, 3);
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
            QFile big(path);
            QVERIFY(big.open(QIODevice::ReadWrite));
            QVERIFY(big.resize(maxVariableFileBytes + 1));
        }
        QVERIFY(!readVariableFile(path, 1, &list, &error));
        QCOMPARE(error, path + QStringLiteral(": the variable file is larger than the limit of "
                                              "64 MiB"));
        {
            QFile exact(path);
            QVERIFY(exact.open(QIODevice::ReadWrite));
            QVERIFY(exact.resize(maxVariableFileBytes));
        }
        QVERIFY(!readVariableFile(path, 1, &list, &error));
        QVERIFY2(error.contains(QStringLiteral(":3: not a line of text: byte 0x00")),
                 qPrintable(error));

        for (const char *device : {"/dev/zero", "/dev/urandom"}) {
            const QString name = QString::fromLatin1(device);
            if (!QFile::exists(name))
                continue;
            QVERIFY(!readVariableFile(name, 1, &list, &error));
            QCOMPARE(error, name + QStringLiteral(": the variable file is larger than the "
                                                  "limit of 64 MiB"));
        }

        QVERIFY(!readVariableFile(dir.filePath(QStringLiteral("none.csv")), 1, &list, &error));
        QVERIFY2(error.contains(QStringLiteral("cannot read the variable file")),
                 qPrintable(error));
        QVERIFY(!readVariableFile(dir.path(), 1, &list, &error));
        QVERIFY2(error.startsWith(dir.path() + QStringLiteral(": ")), qPrintable(error));
    }

    // Values of a write, per area: what is taken (as it goes into the PLC)
    // and what is refused.
    void writeValues_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("result"); // values, or "refused: <part of the message>"
        const QString notWord = QStringLiteral("refused: is not a 16-bit number");
        const QString notBit = QStringLiteral("refused: is not a bit");
        QTest::newRow("1234") << "1234" << 7 << 1 << "1234";
        QTest::newRow("-1") << "-1" << 7 << 1 << "65535";
        QTest::newRow("-32768") << "-32768" << 7 << 1 << "32768";
        QTest::newRow("-32769") << "-32769" << 7 << 1 << notWord;
        QTest::newRow("65535") << "65535" << 7 << 1 << "65535";
        QTest::newRow("65536") << "65536" << 7 << 1 << notWord;
        QTest::newRow("+7") << "+7" << 7 << 1 << "7";
        QTest::newRow("0x1f") << "0x1f" << 6 << 1 << "31";
        QTest::newRow("0XFFFF") << "0XFFFF" << 9 << 1 << "65535";
        QTest::newRow("0x0000ffff") << "0x0000ffff" << 9 << 1 << "65535";
        QTest::newRow("0x10000") << "0x10000" << 9 << 1 << notWord;
        QTest::newRow("0x-5") << "0x-5" << 7 << 1 << "refused: '0x-5' is not a 16-bit number";
        QTest::newRow("0x+5") << "0x+5" << 7 << 1 << notWord;
        QTest::newRow("0x") << "0x" << 7 << 1 << notWord;
        QTest::newRow("0x0x5") << "0x0x5" << 7 << 1 << notWord;
        QTest::newRow("0x 5") << "0x 5" << 7 << 1 << notWord;
        QTest::newRow("-0x5") << "-0x5" << 7 << 1 << notWord;
        QTest::newRow("1e3") << "1e3" << 7 << 1 << notWord;
        QTest::newRow("1 2") << "1 2" << 7 << 2 << notWord;
        QTest::newRow("99999999999999999999") << "99999999999999999999" << 7 << 1 << notWord;
        QTest::newRow("arabic-indic 5") << QStringLiteral("\u0665") << 7 << 1 << notWord;
        QTest::newRow(" 1 , -2 ,0x3 ") << " 1 , -2 ,0x3 " << 7 << 3 << "1 65534 3";
        QTest::newRow("1,2 to a variable of 3") << "1,2" << 7 << 3 << "1 2";
        QTest::newRow("1,2,3 to a variable of 2")
            << "1,2,3" << 7 << 2 << "refused: 3 values for a variable of 2 word(s)";
        QTest::newRow("1,,2") << "1,,2" << 7 << 3 << "refused: value 2 of 3 is empty";
        QTest::newRow("1,") << "1," << 7 << 3 << "refused: value 2 of 2 is empty";
        QTest::newRow("empty") << "" << 7 << 1 << "refused: no value given";
        QTest::newRow("spaces") << "   " << 7 << 1 << "refused: no value given";
        QTest::newRow("on,OFF,True,false,1,0,0x1")
            << "on,OFF,True,false,1,0,0x1" << 1 << 7 << "1 0 1 0 1 0 1";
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
        HostVariable v;
        v.name = QStringLiteral("v");
        v.areaType = area;
        v.count = count;
        QList<int> values{-99};
        QString error;
        const bool ok = parseWriteValues(text, v, &values, &error);
        if (result.startsWith(QLatin1String("refused: "))) {
            QVERIFY2(!ok, qPrintable(text));
            QCOMPARE(values, QList<int>{-99});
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
        QCOMPARE(hostWriteData({0x1234, 0xFFFF}, words), QByteArray("\x34\x12\xFF\xFF", 4));
        HostVariable bits;
        bits.areaType = 1;
        bits.count = 3;
        QCOMPARE(hostWriteData({1, 0, 1}, bits), QByteArray("\x01\x00\x01", 3));
    }
};

QTEST_GUILESS_MAIN(HostInputTest)
#include "tst_host_input.moc"
