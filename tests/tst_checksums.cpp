// SPDX-License-Identifier: MIT
// Checksums and hex digits: CRC-16/MODBUS against published frames and a
// second, bitwise implementation; the additive sum, LRC and XOR; the length
// rule shared by every buffer function; the two hex-digit conversions.
#include "encoding/checksums.h"

#include "tests/support/bytes.h"

#include <QtTest>

#include <cstdint>
#include <vector>

namespace {

// The textbook bit-at-a-time CRC-16/MODBUS, written independently of the
// table-driven one under test.
int referenceCrc16(const QByteArray &bytes) {
    unsigned crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<int>(crc);
}

const std::uint8_t *raw(const QByteArray &bytes) {
    return reinterpret_cast<const std::uint8_t *>(bytes.constData());
}

int len(const QByteArray &bytes) {
    return static_cast<int>(bytes.size());
}

using os350test::bytes::hex;

QByteArray randomBytes(int size, quint32 stream) {
    QRandomGenerator rng(stream);
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng.bounded(256));
    return bytes;
}

} // namespace

class ChecksumsTest : public QObject {
    Q_OBJECT

  private slots:
    // Complete Modbus RTU frames as published, CRC low byte first at the end.
    void crc16PublishedFrames_data() {
        QTest::addColumn<QByteArray>("frame");
        for (const char *frame : {
                 "01 03 00 00 00 0A C5 CD",
                 "01 01 00 00 00 08 3D CC",
                 "11 03 00 6B 00 03 76 87",
                 "11 01 00 13 00 25 0E 84",
                 "11 02 00 C4 00 16 BA A9",
                 "11 04 00 08 00 01 B2 98",
                 "01 05 00 00 FF 00 8C 3A",
                 "11 05 00 AC FF 00 4E 8B",
                 "01 06 00 01 00 03 98 0B",
                 "11 06 00 01 00 03 9A 9B",
                 "11 0F 00 13 00 0A 02 CD 01 BF 0B",
                 "01 10 00 01 00 02 04 00 0A 01 02 92 30",
                 "11 10 00 01 00 02 04 00 0A 01 02 C6 F0",
             })
            QTest::newRow(frame) << hex(frame);
    }

    void crc16PublishedFrames() {
        QFETCH(QByteArray, frame);
        const QByteArray body = frame.left(frame.size() - 2);
        const int published = std::uint8_t(frame.at(frame.size() - 2)) |
                              std::uint8_t(frame.at(frame.size() - 1)) << 8;

        QCOMPARE(referenceCrc16(body), published);
        QCOMPARE(os350::crc16Modbus(raw(body), len(body)), published);
        // A frame followed by its own CRC, low byte first, leaves a zero
        // register: the residue a receiver checks for.
        QCOMPARE(os350::crc16Modbus(raw(frame), len(frame)), 0);
    }

    void crc16KnownValues_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("expected");
        // The catalogue check value of CRC-16/MODBUS.
        QTest::newRow("ASCII 123456789") << QByteArray("123456789") << 0x4B37;
        QTest::newRow("empty") << QByteArray() << 0xFFFF;
        QTest::newRow("01 03 00 00 00 0A") << hex("01030000000A") << 0xCDC5;
    }

    void crc16KnownValues() {
        QFETCH(QByteArray, input);
        QFETCH(int, expected);
        QCOMPARE(referenceCrc16(input), expected);
        QCOMPARE(os350::crc16Modbus(raw(input), len(input)), expected);
    }

    void crc16MatchesBitwiseReference_data() {
        QTest::addColumn<QByteArray>("input");
        for (int size : {1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,   12,
                         13, 14, 15, 23, 64, 255, 256, 257, 1000, 4096, 65535}) {
            for (quint32 stream : {1u, 2u, 3u})
                QTest::addRow("%d random bytes, stream %u", size, stream)
                    << randomBytes(size, stream);
        }
        QTest::newRow("00 x 16") << QByteArray(16, '\0');
        QTest::newRow("FF x 16") << QByteArray(16, '\xFF');
    }

    void crc16MatchesBitwiseReference() {
        QFETCH(QByteArray, input);
        QCOMPARE(os350::crc16Modbus(raw(input), len(input)), referenceCrc16(input));
        // A prefix is the CRC of that prefix alone: no bytes past the length
        // are read.
        const QByteArray half = input.left(input.size() / 2);
        QCOMPARE(os350::crc16Modbus(raw(input), len(half)), referenceCrc16(half));
    }

    // The CRC of up to eight bytes held in an integer is the CRC of the same
    // bytes in memory.
    void crc16ShortMatchesBuffer() {
        for (int count = 0; count <= 8; ++count) {
            for (quint32 stream : {1u, 2u, 3u, 4u}) {
                const QByteArray input = randomBytes(8, stream + 10u * quint32(count));
                std::uint64_t packed = 0;
                for (int i = 0; i < count; ++i)
                    packed |= std::uint64_t(std::uint8_t(input.at(i))) << (8 * i);
                QCOMPARE(os350::crc16ModbusShort(packed, count), referenceCrc16(input.left(count)));
            }
        }
    }

    void byteSum_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("FF") << hex("FF") << 0xFF;
        QTest::newRow("01 03 00 00 00 0A") << hex("01030000000A") << 14;
        QTest::newRow("80 80") << hex("8080") << 256;
        // Not reduced to 8 bits, and every byte counted as unsigned.
        QTest::newRow("FF x 300") << QByteArray(300, '\xFF') << 76500;
        QTest::newRow("FF x 65535") << QByteArray(65535, '\xFF') << 65535 * 255;
    }

    void byteSum() {
        QFETCH(QByteArray, input);
        QFETCH(int, expected);
        QCOMPARE(os350::byteSum(raw(input), len(input)), expected);
    }

    void lrc8_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty") << QByteArray() << 256;
        // The LRCs of the published Modbus ASCII requests.
        QTest::newRow("01 03 00 00 00 0A") << hex("01030000000A") << 0xF2;
        QTest::newRow("11 03 00 6B 00 03") << hex("1103006B0003") << 0x7E;
        QTest::newRow("FF") << hex("FF") << 1;
        // A sum that is a multiple of 256 gives 256, never 0.
        QTest::newRow("00") << hex("00") << 256;
        QTest::newRow("80 80") << hex("8080") << 256;
        QTest::newRow("FF x 256") << QByteArray(256, '\xFF') << 256;
        QTest::newRow("FF x 300") << QByteArray(300, '\xFF') << 256 - 76500 % 256;
    }

    void lrc8() {
        QFETCH(QByteArray, input);
        QFETCH(int, expected);
        QCOMPARE(os350::lrc8(raw(input), len(input)), expected);
    }

    void lrc8CancelsTheSum() {
        for (int size = 1; size <= 64; ++size) {
            const QByteArray input = randomBytes(size, quint32(size));
            const int lrc = os350::lrc8(raw(input), len(input));
            QVERIFY2(lrc >= 1 && lrc <= 256, qPrintable(input.toHex(' ')));
            QCOMPARE((os350::byteSum(raw(input), len(input)) + lrc) % 256, 0);
        }
    }

    void xor8_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("5A") << hex("5A") << 0x5A;
        QTest::newRow("FF FF") << hex("FFFF") << 0;
        QTest::newRow("12 34 56") << hex("123456") << 0x70;
        QTest::newRow("01 03 00 00 00 0A") << hex("01030000000A") << 0x08;
        QTest::newRow("80 01 FF") << hex("8001FF") << 0x7E;
    }

    void xor8() {
        QFETCH(QByteArray, input);
        QFETCH(int, expected);
        QCOMPARE(os350::xor8(raw(input), len(input)), expected);
    }

    // Every buffer function reads only the low 16 bits of its length.
    void lengthTakenModulo65536_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("sameAs");
        QTest::newRow("65537 as 1") << 65537 << 1;
        QTest::newRow("65536 as 0") << 65536 << 0;
        QTest::newRow("65536 + 300 as 300") << 65536 + 300 << 300;
        QTest::newRow("-1 as 65535") << -1 << 65535;
        QTest::newRow("-65535 as 1") << -65535 << 1;
        QTest::newRow("-65536 as 0") << -65536 << 0;
    }

    void lengthTakenModulo65536() {
        QFETCH(int, length);
        QFETCH(int, sameAs);
        // Large enough for any length under test, so reading too much stays
        // inside the buffer and shows up as a wrong value.
        std::vector<std::uint8_t> buffer(65536 + 301);
        QRandomGenerator rng(7);
        for (std::uint8_t &b : buffer)
            b = static_cast<std::uint8_t>(rng.bounded(256));
        buffer[0] = 0xA5;

        const QByteArray prefix(reinterpret_cast<const char *>(buffer.data()), sameAs);
        QCOMPARE(os350::crc16Modbus(buffer.data(), length), referenceCrc16(prefix));
        QCOMPARE(os350::crc16Modbus(buffer.data(), length),
                 os350::crc16Modbus(buffer.data(), sameAs));
        QCOMPARE(os350::byteSum(buffer.data(), length), os350::byteSum(buffer.data(), sameAs));
        QCOMPARE(os350::lrc8(buffer.data(), length), os350::lrc8(buffer.data(), sameAs));
        if (sameAs > 0)
            QCOMPARE(os350::xor8(buffer.data(), length), os350::xor8(buffer.data(), sameAs));
        if (sameAs == 1) {
            QCOMPARE(os350::byteSum(buffer.data(), length), 0xA5);
            QCOMPARE(os350::xor8(buffer.data(), length), 0xA5);
            QCOMPARE(os350::lrc8(buffer.data(), length), 256 - 0xA5);
        }
        if (sameAs == 0) {
            QCOMPARE(os350::crc16Modbus(buffer.data(), length), 0xFFFF);
            QCOMPARE(os350::byteSum(buffer.data(), length), 0);
            QCOMPARE(os350::lrc8(buffer.data(), length), 256);
        }
    }

    void nibbleToHex_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("expected");
        const char digits[] = "0123456789ABCDEF";
        for (int v = 0; v < 16; ++v)
            QTest::addRow("%d", v) << v << int(digits[v]);
        // Values past 15 continue the letters; negative ones stay on the digit
        // side of the comparison.
        QTest::newRow("16") << 16 << int('G');
        QTest::newRow("-1") << -1 << 0x2F;
        QTest::newRow("-48") << -48 << 0;
    }

    void nibbleToHex() {
        QFETCH(int, value);
        QFETCH(int, expected);
        QCOMPARE(os350::nibbleToHex(value), expected);
    }

    void hexToNibble_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("expected");
        for (int v = 0; v < 10; ++v)
            QTest::addRow("0x%02X '%c'", 0x30 + v, '0' + v) << 0x30 + v << v;
        for (int v = 0; v < 6; ++v)
            QTest::addRow("0x%02X '%c'", 'A' + v, 'A' + v) << 'A' + v << 10 + v;
        // The six characters between '9' and '@' continue the digits.
        for (int v = 0; v < 6; ++v)
            QTest::addRow("0x%02X '%c'", 0x3A + v, 0x3A + v) << 0x3A + v << 10 + v;
        QTest::newRow("0x2F '/'") << 0x2F << 0;
        QTest::newRow("0x00") << 0x00 << 0;
        QTest::newRow("-1") << -1 << 0;
        QTest::newRow("0x40 '@'") << 0x40 << 0;
        QTest::newRow("0x47 'G'") << 0x47 << 16;
        // Lower case is not recognised: 'a' lands far above 15.
        QTest::newRow("0x61 'a'") << 0x61 << 42;
        QTest::newRow("0x66 'f'") << 0x66 << 47;
    }

    void hexToNibble() {
        QFETCH(int, code);
        QFETCH(int, expected);
        QCOMPARE(os350::hexToNibble(code), expected);
    }

    void hexDigitsRoundTrip() {
        for (int v = 0; v < 16; ++v) {
            const int digit = os350::nibbleToHex(v);
            QCOMPARE(QByteArray(1, char(digit)), QByteArray::number(v, 16).toUpper());
            QCOMPARE(os350::hexToNibble(digit), v);
        }
    }
};

QTEST_APPLESS_MAIN(ChecksumsTest)
#include "tst_checksums.moc"
