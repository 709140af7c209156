// SPDX-License-Identifier: MIT
// Modbus RTU request frames: function codes and address offsets of the ten
// areas, the read, single-bit, single-register and multiple-register frames
// byte for byte, the reply sizes, broadcasts, and the items that give no frame.
#include "driver/areas.h"
#include "encoding/modbus_encoder.h"

#include "tests/support/bytes.h"
#include "tests/support/items.h"

#include <QtTest>

#include <climits>
#include <cstdint>

Q_DECLARE_METATYPE(VarRecord)

using os350::encodeModbusReadFrame;
using os350::encodeModbusWriteFrame;

namespace {

// Bit-at-a-time CRC-16/MODBUS, independent of the library's table-driven one.
unsigned referenceCrc16(const char *bytes, int length) {
    unsigned crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint8_t>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

using os350test::bytes::hex;

// The request bytes followed by their CRC, low byte first.
QByteArray withCrc(const QByteArray &body) {
    const unsigned crc = referenceCrc16(body.constData(), static_cast<int>(body.size()));
    return body + char(crc & 0xFF) + char(crc >> 8);
}

QByteArray hexOf(const QByteArray &bytes) {
    return bytes.toHex(' ').toUpper();
}

int size(const QByteArray &bytes) {
    return static_cast<int>(bytes.size());
}

// The reply a read asks for, in 32-bit arithmetic as the record holds it.
int wrapped(std::int64_t value) {
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

} // namespace

class ModbusEncoderTest : public QObject {
    Q_OBJECT

    // Rows whose frame is given without its CRC get it from the reference;
    // the row is named by the complete frame, and by the input that sets it
    // apart where several inputs give one frame.
    static void frameRow(const char *body, const VarRecord &r, int expected, int header, int data,
                         const char *input = nullptr) {
        const QByteArray frame = withCrc(hex(body));
        const QByteArray name = input ? hexOf(frame) + " <- " + input : hexOf(frame);
        QTest::newRow(name.constData()) << r << frame << expected << header << data;
    }

    static void addFrameColumns() {
        QTest::addColumn<VarRecord>("item");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("expectedLength");
        QTest::addColumn<int>("replyHeaderLength");
        QTest::addColumn<int>("replyDataLength");
    }

    static void checkRecord(const std::optional<RequestRecord> &request) {
        QFETCH(VarRecord, item);
        QFETCH(QByteArray, frame);
        QFETCH(int, expectedLength);
        QFETCH(int, replyHeaderLength);
        QFETCH(int, replyDataLength);
        QVERIFY(request.has_value());
        QCOMPARE(hexOf(request->frame), hexOf(frame));
        QCOMPARE(request->frameLength, size(request->frame));
        QCOMPARE(request->expectedLength, expectedLength);
        QCOMPARE(request->replyHeaderLength, replyHeaderLength);
        QCOMPARE(request->replyDataLength, replyDataLength);
    }

  private slots:
    void readFrames_data() {
        addFrameColumns();
        // Published requests, CRC included.
        QTest::newRow("01 03 00 00 00 0A C5 CD")
            << os350test::item().area(5).station(1).address(0).count(10).record()
            << hex("01030000000AC5CD") << 25 << 3 << 20;
        QTest::newRow("01 01 00 00 00 08 3D CC")
            << os350test::item().area(1).station(1).address(0).count(1).record()
            << hex("0101000000083DCC") << 6 << 3 << 1;
        QTest::newRow("11 03 00 6B 00 03 76 87")
            << os350test::item().area(5).station(0x11).address(107).count(3).record()
            << hex("1103006B00037687") << 11 << 3 << 6;

        // Bit areas: function 2 for 0 and 3, 1 for 1, 2 and 4; count in bytes.
        frameRow("01 02 00 08 00 08",
                 os350test::item().area(0).station(1).address(8).count(1).record(), 6, 3, 1);
        frameRow("01 02 07 D8 00 08",
                 os350test::item().area(3).station(1).address(8).count(1).record(), 6, 3, 1);
        frameRow("01 01 07 D0 00 10",
                 os350test::item().area(2).station(1).address(0).count(2).record(), 7, 3, 2);
        frameRow("01 01 1B 60 00 18",
                 os350test::item().area(4).station(1).address(8).count(3).record(), 8, 3, 3);
        frameRow("01 01 00 00 01 40",
                 os350test::item().area(1).station(1).address(0).count(40).record(), 45, 3, 40);
        frameRow("01 01 00 00 00 00",
                 os350test::item().area(1).station(1).address(0).count(0).record(), 5, 3, 0);

        // Word areas: function 3, the area's offset added to the address.
        frameRow("01 03 1F A4 00 01",
                 os350test::item().area(6).station(1).address(100).count(1).record(), 7, 3, 2);
        frameRow("01 03 00 64 00 7D",
                 os350test::item().area(7).station(1).address(100).count(125).record(), 255, 3,
                 250);
        frameRow("02 03 07 D0 00 02",
                 os350test::item().area(8).station(2).address(0).count(2).record(), 9, 3, 4);
        frameRow("F7 03 13 88 00 04",
                 os350test::item().area(9).station(247).address(0).count(4).record(), 13, 3, 8);
        frameRow("01 03 00 00 00 00",
                 os350test::item().area(5).station(1).address(0).count(0).record(), 5, 3, 0);

        // Only the low 16 bits of address + offset and the low 8 bits of the
        // station go on the wire.
        frameRow("01 03 11 70 00 01",
                 os350test::item().area(9).station(1).address(65000).count(1).record(), 7, 3, 2);
        frameRow("01 03 FF FF 00 01",
                 os350test::item().area(5).station(1).address(65535).count(1).record(), 7, 3, 2);
        frameRow("01 03 00 00 00 01",
                 os350test::item().area(5).station(1).address(65536).count(1).record(), 7, 3, 2);
        frameRow("01 03 00 01 00 01",
                 os350test::item().area(5).station(0x101).address(1).count(1).record(), 7, 3, 2);

        // Broadcast: the frame as usual, no reply expected.
        frameRow("00 03 00 00 00 0A",
                 os350test::item().area(5).station(0).address(0).count(10).record(), 0, 0, 0);
        frameRow("00 01 00 00 00 08",
                 os350test::item().area(1).station(0).address(0).count(1).record(), 0, 0, 0);
        frameRow("00 02 07 D0 00 08",
                 os350test::item().area(3).station(0).address(0).count(1).record(), 0, 0, 0);
    }

    void readFrames() {
        QFETCH(VarRecord, item);
        checkRecord(encodeModbusReadFrame(item));
        if (QTest::currentTestFailed())
            return;
        // The builders for each kind of area give the same record.
        const RequestRecord direct =
            item.areaType <= 4 ? os350::buildReadBits(item) : os350::buildReadWords(item);
        QCOMPARE(hexOf(direct.frame), hexOf(encodeModbusReadFrame(item)->frame));
    }

    void writeFrames_data() {
        addFrameColumns();
        // Published requests, CRC included.
        QTest::newRow("01 05 00 00 FF 00 8C 3A")
            << os350test::item().area(1).station(1).address(0).count(1).data(hex("01")).record()
            << hex("01050000FF008C3A") << 8 << 0 << 0;
        QTest::newRow("01 06 00 01 00 03 98 0B")
            << os350test::item().area(7).station(1).address(1).count(1).data(hex("0300")).record()
            << hex("010600010003980B") << 8 << 0 << 0;
        QTest::newRow("11 06 00 01 00 03 9A 9B") << os350test::item()
                                                        .area(7)
                                                        .station(0x11)
                                                        .address(1)
                                                        .count(1)
                                                        .data(hex("0300"))
                                                        .record()
                                                 << hex("1106000100039A9B") << 8 << 0 << 0;
        QTest::newRow("01 10 00 01 00 02 04 00 0A 01 02 92 30")
            << os350test::item()
                   .area(7)
                   .station(1)
                   .address(1)
                   .count(2)
                   .data(hex("0A000201"))
                   .record()
            << hex("01100001000204000A01029230") << 8 << 0 << 0;
        QTest::newRow("11 10 00 01 00 02 04 00 0A 01 02 C6 F0")
            << os350test::item()
                   .area(7)
                   .station(0x11)
                   .address(1)
                   .count(2)
                   .data(hex("0A000201"))
                   .record()
            << hex("11100001000204000A0102C6F0") << 8 << 0 << 0;

        // Single bit: only a first data byte of exactly 1 switches it on; the
        // count plays no part.
        frameRow("01 05 07 D0 FF 00",
                 os350test::item().area(2).station(1).address(0).count(1).data(hex("01")).record(),
                 8, 0, 0);
        frameRow("01 05 07 D0 00 00",
                 os350test::item().area(2).station(1).address(0).count(1).data(hex("02")).record(),
                 8, 0, 0, "data 02");
        frameRow("01 05 07 D0 00 00",
                 os350test::item().area(2).station(1).address(0).count(1).data(hex("00")).record(),
                 8, 0, 0, "data 00");
        frameRow("01 05 07 D0 00 00",
                 os350test::item().area(2).station(1).address(0).count(1).data(hex("FF")).record(),
                 8, 0, 0, "data FF");
        frameRow("01 05 07 D0 00 00",
                 os350test::item().area(2).station(1).address(0).count(1).record(), 8, 0, 0,
                 "no data");
        frameRow(
            "01 05 07 D0 00 00",
            os350test::item().area(2).station(1).address(0).count(1).data(hex("0001")).record(), 8,
            0, 0, "data 00 01");
        frameRow(
            "01 05 1B 5B FF 00",
            os350test::item().area(4).station(1).address(3).count(1).data(hex("0100")).record(), 8,
            0, 0);
        frameRow("01 05 00 09 FF 00",
                 os350test::item().area(1).station(1).address(9).count(0).data(hex("01")).record(),
                 8, 0, 0);
        frameRow(
            "01 05 00 0A FF 00",
            os350test::item().area(1).station(1).address(10).count(-7).data(hex("01")).record(), 8,
            0, 0);
        frameRow(
            "01 05 00 0B FF 00",
            os350test::item().area(1).station(1).address(11).count(1000).data(hex("01")).record(),
            8, 0, 0);

        // Single register: the host's low-byte-first word goes high byte first.
        frameRow(
            "01 06 00 00 12 34",
            os350test::item().area(7).station(1).address(0).count(1).data(hex("3412")).record(), 8,
            0, 0);
        frameRow(
            "01 06 1F A4 12 34",
            os350test::item().area(6).station(1).address(100).count(1).data(hex("3412")).record(),
            8, 0, 0);
        frameRow(
            "01 06 13 89 FF 01",
            os350test::item().area(9).station(1).address(1).count(1).data(hex("01FF")).record(), 8,
            0, 0);
        frameRow(
            "01 06 00 00 12 34",
            os350test::item().area(7).station(1).address(0).count(1).data(hex("3412AABB")).record(),
            8, 0, 0, "data 34 12 AA BB");
        // Less than a whole word of data: zeros are sent.
        frameRow("01 06 00 00 00 00",
                 os350test::item().area(7).station(1).address(0).count(1).record(), 8, 0, 0,
                 "no data");
        frameRow("01 06 00 00 00 00",
                 os350test::item().area(7).station(1).address(0).count(1).data(hex("34")).record(),
                 8, 0, 0, "data 34");

        // Multiple registers: every word swapped, words the data lacks sent
        // as zeros, data beyond the count left out.
        frameRow("01 10 13 88 00 03 06 22 11 44 33 66 55",
                 os350test::item()
                     .area(9)
                     .station(1)
                     .address(0)
                     .count(3)
                     .data(hex("112233445566"))
                     .record(),
                 8, 0, 0);
        frameRow("01 10 1F 40 00 02 04 22 11 44 33",
                 os350test::item()
                     .area(6)
                     .station(1)
                     .address(0)
                     .count(2)
                     .data(hex("112233445566"))
                     .record(),
                 8, 0, 0);
        frameRow(
            "01 10 00 00 00 02 04 22 11 00 00",
            os350test::item().area(7).station(1).address(0).count(2).data(hex("1122")).record(), 8,
            0, 0);
        frameRow(
            "01 10 00 00 00 02 04 22 11 00 00",
            os350test::item().area(7).station(1).address(0).count(2).data(hex("112233")).record(),
            8, 0, 0, "data 11 22 33");
        frameRow("01 10 00 00 00 03 06 00 00 00 00 00 00",
                 os350test::item().area(7).station(1).address(0).count(3).record(), 8, 0, 0);

        // Broadcast writes: frame as usual, no reply expected.
        frameRow("00 05 00 00 FF 00",
                 os350test::item().area(1).station(0).address(0).count(1).data(hex("01")).record(),
                 0, 0, 0);
        frameRow(
            "00 06 00 00 12 34",
            os350test::item().area(7).station(0).address(0).count(1).data(hex("3412")).record(), 0,
            0, 0);
        frameRow(
            "00 10 00 00 00 02 04 22 11 44 33",
            os350test::item().area(7).station(0).address(0).count(2).data(hex("11223344")).record(),
            0, 0, 0);
    }

    void writeFrames() {
        QFETCH(VarRecord, item);
        checkRecord(encodeModbusWriteFrame(item));
    }

    // The ten areas: read function, write function (0: not writable) and the
    // offset added to the address, the same for reads and writes.
    void areaMapping_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("readFunction");
        QTest::addColumn<int>("writeFunction");
        QTest::addColumn<int>("offset");
        QTest::newRow("area 0") << 0 << 2 << 0 << 0;
        QTest::newRow("area 1") << 1 << 1 << 5 << 0;
        QTest::newRow("area 2") << 2 << 1 << 5 << 2000;
        QTest::newRow("area 3") << 3 << 2 << 0 << 2000;
        QTest::newRow("area 4") << 4 << 1 << 5 << 7000;
        QTest::newRow("area 5") << 5 << 3 << 0 << 0;
        QTest::newRow("area 6") << 6 << 3 << 6 << 8000;
        QTest::newRow("area 7") << 7 << 3 << 6 << 0;
        QTest::newRow("area 8") << 8 << 3 << 0 << 2000;
        QTest::newRow("area 9") << 9 << 3 << 6 << 5000;
    }

    void areaMapping() {
        QFETCH(int, areaType);
        QFETCH(int, readFunction);
        QFETCH(int, writeFunction);
        QFETCH(int, offset);
        const VarRecord r = os350test::item()
                                .area(areaType)
                                .station(1)
                                .address(104)
                                .count(1)
                                .data(hex("0100"))
                                .record();
        const int wire = 104 + offset;

        const std::optional<RequestRecord> read = encodeModbusReadFrame(r);
        QVERIFY(read.has_value());
        QCOMPARE(hexOf(read->frame.left(4)),
                 hexOf(QByteArray() + char(1) + char(readFunction) + char(wire >> 8) + char(wire)));

        const std::optional<RequestRecord> write = encodeModbusWriteFrame(r);
        QCOMPARE(write.has_value(), writeFunction != 0);
        if (write) {
            QCOMPARE(
                hexOf(write->frame.left(4)),
                hexOf(QByteArray() + char(1) + char(writeFunction) + char(wire >> 8) + char(wire)));
        }

        QCOMPARE(os350::modbusAddress(r), wire);
        const os350::AreaInfo *area = os350::areaInfo(areaType);
        QVERIFY(area);
        QCOMPARE(int(area->readFunction), readFunction);
        QCOMPARE(area->writable(), writeFunction != 0);
        QCOMPARE(area->addressOffset, offset);
    }

    // The address on the wire is a 32-bit sum of which the frame keeps the
    // low 16 bits.
    void modbusAddressIs32Bit() {
        QCOMPARE(os350::modbusAddress(
                     os350test::item().area(6).station(1).address(60000).count(1).record()),
                 68000);
        QCOMPARE(os350::modbusAddress(
                     os350test::item().area(9).station(1).address(-5000).count(1).record()),
                 0);
        QCOMPARE(os350::modbusAddress(
                     os350test::item().area(4).station(1).address(INT_MAX).count(1).record()),
                 INT_MIN + 6999);
        QCOMPARE(hexOf(encodeModbusWriteFrame(os350test::item()
                                                  .area(6)
                                                  .station(1)
                                                  .address(60000)
                                                  .count(1)
                                                  .data(hex("0100"))
                                                  .record())
                           ->frame.mid(2, 2)),
                 QByteArray("09 A0"));
    }

    void noFrame_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("areaType");
        for (int area : {0, 3, 5, 8, 10, -1, 100, INT_MIN, INT_MAX})
            QTest::addRow("write area %d", area) << true << area;
        for (int area : {10, -1, 11, INT_MIN, INT_MAX})
            QTest::addRow("read area %d", area) << false << area;
    }

    void noFrame() {
        QFETCH(bool, write);
        QFETCH(int, areaType);
        for (int count : {1, 2}) {
            const VarRecord r = os350test::item()
                                    .area(areaType)
                                    .station(1)
                                    .address(0)
                                    .count(count)
                                    .data(hex("01000200"))
                                    .record();
            QVERIFY(!(write ? encodeModbusWriteFrame(r) : encodeModbusReadFrame(r)).has_value());
        }
        if (areaType < 0 || areaType > 9)
            QVERIFY(!os350::areaInfo(areaType));
    }

    // A register count the quantity field cannot carry gives no frame rather
    // than a frame that says something else; nor does a count of 0, which
    // writes nothing and which a PLC answers with an exception.
    void wordWriteCountOutOfRange_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        for (int area : {6, 7, 9}) {
            for (int count : {0, -1, -2, INT_MIN, 65536, 65537, INT_MAX})
                QTest::addRow("area %d count %d", area, count) << area << count;
        }
    }

    void wordWriteCountOutOfRange() {
        QFETCH(int, areaType);
        QFETCH(int, count);
        const VarRecord r = os350test::item()
                                .area(areaType)
                                .station(1)
                                .address(0)
                                .count(count)
                                .data(hex("11223344"))
                                .record();
        QVERIFY(!os350::buildWriteWords(r).has_value());
        QVERIFY(!encodeModbusWriteFrame(r).has_value());
    }

    // Multiple-register frames of any count the quantity field holds: size,
    // quantity, byte count (low 8 bits), swapped words, and a CRC over the
    // bytes before it with the length taken modulo 65536.
    void multipleRegisterSizes_data() {
        QTest::addColumn<int>("count");
        for (int count : {2, 127, 128, 200, 32764, 32765, 65535})
            QTest::addRow("count %d", count) << count;
    }

    void multipleRegisterSizes() {
        QFETCH(int, count);
        QByteArray data(2 * count, '\0');
        QRandomGenerator rng(quint32(count) + 1);
        for (char &c : data)
            c = static_cast<char>(rng.bounded(256));

        const std::optional<RequestRecord> request = encodeModbusWriteFrame(
            os350test::item().area(7).station(1).address(0x1234).count(count).data(data).record());
        QVERIFY(request.has_value());
        const QByteArray &frame = request->frame;
        const int n = 2 * count + 9;
        QCOMPARE(size(frame), n);
        QCOMPARE(request->frameLength, n);
        QCOMPARE(hexOf(frame.left(7)),
                 hexOf(hex("01101234") + char(count >> 8) + char(count) + char(2 * count)));
        for (int i = 0; i < count; ++i) {
            if (frame.at(7 + 2 * i) != data.at(2 * i + 1) || frame.at(8 + 2 * i) != data.at(2 * i))
                QFAIL(qPrintable(QStringLiteral("word %1 not sent high byte first").arg(i)));
        }
        const unsigned crc = referenceCrc16(frame.constData(), (n - 2) % 65536);
        QCOMPARE(std::uint8_t(frame.at(n - 2)), std::uint8_t(crc));
        QCOMPARE(std::uint8_t(frame.at(n - 1)), std::uint8_t(crc >> 8));
        QCOMPARE(request->expectedLength, 8);
    }

    // Counts straight from the host, however odd, give an 8-byte frame whose
    // quantity field holds the low 16 bits and reply sizes that wrap in 32
    // bits instead of overflowing.
    void hostileReadCounts_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        for (int area : {1, 5}) {
            for (int count : {-1, -8192, 8192, 65536, 0x10000000, INT_MAX, INT_MIN})
                QTest::addRow("area %d count %d", area, count) << area << count;
        }
    }

    void hostileReadCounts() {
        QFETCH(int, areaType);
        QFETCH(int, count);
        const std::optional<RequestRecord> request = encodeModbusReadFrame(
            os350test::item().area(areaType).station(1).address(0).count(count).record());
        QVERIFY(request.has_value());
        QCOMPARE(size(request->frame), 8);
        QCOMPARE(request->frameLength, 8);

        const bool bits = areaType <= 4;
        const unsigned quantity = (bits ? unsigned(count) * 8u : unsigned(count)) & 0xFFFFu;
        QCOMPARE(hexOf(request->frame),
                 hexOf(withCrc(QByteArray() + char(1) + char(bits ? 1 : 3) + char(0) + char(0) +
                               char(quantity >> 8) + char(quantity))));

        const std::int64_t payload = bits ? std::int64_t(count) : 2 * std::int64_t(count);
        QCOMPARE(request->replyHeaderLength, 3);
        QCOMPARE(request->replyDataLength, wrapped(payload));
        QCOMPARE(request->expectedLength, wrapped(payload + 5));
    }

    // The record carries a full copy of the item, strings and data included,
    // and leaves its reserved fields zero.
    void recordCarriesItem() {
        const VarRecord r = os350test::item()
                                .hostKey(11)
                                .hostSubKey(-4)
                                .write()
                                .encapsulated(0)
                                .linkId(5)
                                .status(42)
                                .name(QStringLiteral("Pump speed"))
                                .addressText(QStringLiteral("5008"))
                                .station(3)
                                .area(9)
                                .address(7)
                                .count(2)
                                .aux1(0x12345678)
                                .aux2(-1)
                                .data(hex("11223344"));

        for (const std::optional<RequestRecord> &request :
             {encodeModbusReadFrame(r), encodeModbusWriteFrame(r)}) {
            QVERIFY(request.has_value());
            const VarRecord &c = request->item;
            QCOMPARE(os350test::describe(c), os350test::describe(r));
            QCOMPARE(request->reserved0, 0);
            QCOMPARE(request->reserved1, 0);
            QCOMPARE(request->reserved2, 0);
        }
    }
};

QTEST_APPLESS_MAIN(ModbusEncoderTest)
#include "tst_modbus_encoder.moc"
