// SPDX-License-Identifier: MIT
// Encapsulated request frames: the item's description behind a length byte,
// written big-endian without area offsets, the write data as stored, the
// closing additive checksum and the reply sizes.
#include "encoding/encapsulated_encoder.h"

#include "tests/support/bytes.h"
#include "tests/support/items.h"

#include <QtTest>

#include <climits>
#include <cstdint>

Q_DECLARE_METATYPE(VarRecord)

using os350::encodeEncapsulatedReadFrame;
using os350::encodeEncapsulatedWriteFrame;

namespace {

using os350test::bytes::hex;

QByteArray hexOf(const QByteArray &bytes) {
    return bytes.toHex(' ').toUpper();
}

int size(const QByteArray &bytes) {
    return static_cast<int>(bytes.size());
}

// Finishes the bytes after the length byte: the length (checksum included,
// low 8 bits) in front and the low 8 bits of the sum of every byte at the end.
QByteArray closed(const QByteArray &afterLength) {
    QByteArray frame = char((afterLength.size() + 2) & 0xFF) + afterLength;
    unsigned sum = 0;
    for (char c : frame)
        sum += static_cast<std::uint8_t>(c);
    return frame + char(sum & 0xFF);
}

using os350test::item;

} // namespace

class EncapsulatedEncoderTest : public QObject {
    Q_OBJECT

    static void addColumns() {
        QTest::addColumn<VarRecord>("item");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("expectedLength");
        QTest::addColumn<int>("replyHeaderLength");
        QTest::addColumn<int>("replyDataLength");
    }

    // A row named by its complete frame.
    static void frameRow(const VarRecord &r, const QByteArray &frame, int expected, int header,
                         int data) {
        QTest::newRow(hexOf(frame).constData()) << r << frame << expected << header << data;
    }

    static void checkRecord(const RequestRecord &request) {
        QFETCH(VarRecord, item);
        QFETCH(QByteArray, frame);
        QFETCH(int, expectedLength);
        QFETCH(int, replyHeaderLength);
        QFETCH(int, replyDataLength);
        QCOMPARE(hexOf(request.frame), hexOf(frame));
        QCOMPARE(request.frameLength, size(request.frame));
        QCOMPARE(request.expectedLength, expectedLength);
        QCOMPARE(request.replyHeaderLength, replyHeaderLength);
        QCOMPARE(request.replyDataLength, replyDataLength);
    }

  private slots:
    void readFrames_data() {
        addColumns();
        // The frame in full: length 0x16, the checksum 0x8D is the sum 141.
        frameRow(item().linkId(3).station(1).area(5).address(100).count(10).record(),
                 hex("16 00 00 03 01 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 8D"), 25, 3,
                 20);
        // Bit areas expect count bytes of payload, word areas 2 x count.
        frameRow(item().station(1).area(1).address(8).count(4).record(),
                 closed(hex("00 00 00 01 00 01 00 00 00 08 00 04 00 00 00 00 00 00 00 00")), 9, 3,
                 4);
        frameRow(item().station(2).area(4).address(0).count(0).record(),
                 closed(hex("00 00 00 02 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 5, 3,
                 0);
        frameRow(item().station(1).area(9).address(0).count(125).record(),
                 closed(hex("00 00 00 01 00 09 00 00 00 00 00 7D 00 00 00 00 00 00 00 00")), 255, 3,
                 250);
        // No area offset: area 6 at 100 is sent as 100, not as the Modbus 8100.
        frameRow(item().station(1).area(6).address(100).count(1).record(),
                 closed(hex("00 00 00 01 00 06 00 00 00 64 00 01 00 00 00 00 00 00 00 00")), 7, 3,
                 2);
        // Multi-byte fields high byte first; one-byte fields and the 16-bit
        // fields keep their low bits; the address and aux fields all 32.
        frameRow(item()
                     .hostKey(0x1A2)
                     .operation(0x100)
                     .linkId(0x203)
                     .station(0x12A)
                     .area(7)
                     .address(0x12345678)
                     .count(3)
                     .aux1(int(0xDEADBEEF))
                     .aux2(-2)
                     .record(),
                 closed(hex("A2 00 03 2A 00 07 12 34 56 78 00 03 DE AD BE EF FF FF FF FE")), 11, 3,
                 6);
        frameRow(item()
                     .hostKey(11)
                     .write()
                     .linkId(255)
                     .station(247)
                     .area(8)
                     .address(-1)
                     .count(0x1234)
                     .aux1(INT_MIN)
                     .aux2(INT_MAX)
                     .record(),
                 closed(hex("0B 01 FF F7 00 08 FF FF FF FF 12 34 80 00 00 00 7F FF FF FF")),
                 2 * 0x1234 + 5, 3, 2 * 0x1234);
        // The frame carries the count's low 16 bits; the reply sizes follow
        // the whole count.
        frameRow(item().station(1).area(5).address(0).count(0x1000A).record(),
                 closed(hex("00 00 00 01 00 05 00 00 00 00 00 0A 00 00 00 00 00 00 00 00")),
                 2 * 0x1000A + 5, 3, 2 * 0x1000A);
        // Broadcast: the usual frame, no reply expected.
        frameRow(item().linkId(3).station(0).area(5).address(100).count(10).record(),
                 closed(hex("00 00 03 00 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        // Area types outside 0..9 still give a frame, with no reply sizes.
        frameRow(item().station(1).area(10).address(0).count(1).record(),
                 closed(hex("00 00 00 01 00 0A 00 00 00 00 00 01 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        frameRow(item().station(1).area(-1).address(0).count(1).record(),
                 closed(hex("00 00 00 01 FF FF 00 00 00 00 00 01 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        frameRow(item().station(1).area(0x10005).address(0).count(1).record(),
                 closed(hex("00 00 00 01 00 05 00 00 00 00 00 01 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
    }

    void readFrames() {
        QFETCH(VarRecord, item);
        checkRecord(encodeEncapsulatedReadFrame(item));
        if (QTest::currentTestFailed())
            return;
        // Data on a read item stays out of the frame.
        VarRecord withData = item;
        withData.data = hex("11223344");
        QCOMPARE(size(encodeEncapsulatedReadFrame(withData).frame),
                 os350::encapsulatedHeaderLength);
    }

    void writeFrames_data() {
        addColumns();
        // Four data bytes at 21..24 in their stored order, checksum at 25.
        frameRow(item()
                     .hostKey(2)
                     .write()
                     .linkId(3)
                     .station(1)
                     .area(7)
                     .address(10)
                     .count(2)
                     .data(hex("34 12 78 56"))
                     .record(),
                 closed(hex("02 01 03 01 00 07 00 00 00 0A 00 02 00 00 00 00 00 00 00 00"
                            "34 12 78 56")),
                 8, 0, 0);
        // Every area is written as it stands, even those Modbus cannot write,
        // and with no offset.
        for (int area : {0, 3, 5, 8, 12}) {
            const QByteArray body = hex("00 01 00 01 00") + char(area) +
                                    hex("00 00 00 64 00 01 00 00 00 00 00 00 00 00 FF 00");
            frameRow(item()
                         .write()
                         .station(1)
                         .area(area)
                         .address(100)
                         .count(1)
                         .data(hex("FF 00"))
                         .record(),
                     closed(body), 8, 0, 0);
        }
        frameRow(item().write().station(1).area(7).address(0).count(0).record(),
                 closed(hex("00 01 00 01 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 8, 0,
                 0);
        frameRow(item()
                     .hostKey(5)
                     .write()
                     .linkId(9)
                     .station(0)
                     .area(9)
                     .address(4)
                     .count(1)
                     .data(hex("01 02"))
                     .record(),
                 closed(hex("05 01 09 00 00 09 00 00 00 04 00 01 00 00 00 00 00 00 00 00 01 02")),
                 0, 0, 0);
    }

    void writeFrames() {
        QFETCH(VarRecord, item);
        checkRecord(encodeEncapsulatedWriteFrame(item));
    }

    // The length byte keeps only the low 8 bits once the frame passes 255
    // bytes; the checksum still covers every byte.
    void longWriteFrames_data() {
        QTest::addColumn<int>("dataSize");
        QTest::addColumn<int>("lengthByte");
        QTest::newRow("data 233 bytes") << 233 << 0xFF;
        QTest::newRow("data 234 bytes") << 234 << 0x00;
        QTest::newRow("data 300 bytes") << 300 << 0x42;
        QTest::newRow("data 4000 bytes") << 4000 << ((4000 + 22) & 0xFF);
    }

    void longWriteFrames() {
        QFETCH(int, dataSize);
        QFETCH(int, lengthByte);
        QByteArray data(dataSize, '\0');
        for (int i = 0; i < dataSize; ++i)
            data[i] = char(i * 7 + 3);
        const RequestRecord request = encodeEncapsulatedWriteFrame(
            item().write().station(1).area(7).address(0).count(dataSize / 2).data(data).record());

        QCOMPARE(size(request.frame), dataSize + 22);
        QCOMPARE(request.frameLength, dataSize + 22);
        QCOMPARE(int(std::uint8_t(request.frame.at(0))), lengthByte);
        QCOMPARE(hexOf(request.frame.mid(21, dataSize)), hexOf(data));
        QCOMPARE(hexOf(request.frame), hexOf(closed(request.frame.mid(1, dataSize + 20))));
        QCOMPARE(request.expectedLength, 8);
    }

    // The record carries a full copy of the item and leaves its reserved
    // fields zero.
    void recordCarriesItem() {
        const VarRecord r = item()
                                .hostKey(7)
                                .hostSubKey(21)
                                .write()
                                .encapsulated(1)
                                .linkId(4)
                                .status(5)
                                .name(QStringLiteral("Valve state"))
                                .addressText(QStringLiteral("13"))
                                .station(3)
                                .area(9)
                                .address(12)
                                .count(2)
                                .aux1(99)
                                .aux2(-99)
                                .data(hex("11223344"));

        for (const RequestRecord &request :
             {encodeEncapsulatedReadFrame(r), encodeEncapsulatedWriteFrame(r)}) {
            const VarRecord &c = request.item;
            QCOMPARE(os350test::describe(c), os350test::describe(r));
            QCOMPARE(request.reserved0, 0);
            QCOMPARE(request.reserved1, 0);
            QCOMPARE(request.reserved2, 0);
        }
    }
};

QTEST_APPLESS_MAIN(EncapsulatedEncoderTest)
#include "tst_encapsulated_encoder.moc"
