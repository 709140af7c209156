// SPDX-License-Identifier: MIT
// Encapsulated request frames: the item's description behind a length byte,
// written big-endian without area offsets, the write data as stored, the
// closing additive checksum and the reply sizes.
#include "encoding/encapsulated_encoder.h"

#include "tests/support/bytes.h"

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

struct Fields {
    int hostKey = 0;
    int operation = 0;
    int linkId = 0;
    int station = 1;
    int areaType = 5;
    int address = 0;
    int count = 1;
    int aux1 = 0;
    int aux2 = 0;
};

VarRecord item(const Fields &f, QByteArray data = {}) {
    VarRecord r;
    r.hostKey = f.hostKey;
    r.operation = f.operation;
    r.linkId = f.linkId;
    r.station = f.station;
    r.areaType = f.areaType;
    r.address = f.address;
    r.count = f.count;
    r.aux1 = f.aux1;
    r.aux2 = f.aux2;
    r.data = data;
    return r;
}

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
        frameRow(item({0, 0, 3, 1, 5, 100, 10, 0, 0}),
                 hex("16 00 00 03 01 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 8D"), 25, 3,
                 20);
        // Bit areas expect count bytes of payload, word areas 2 x count.
        frameRow(item({0, 0, 0, 1, 1, 8, 4, 0, 0}),
                 closed(hex("00 00 00 01 00 01 00 00 00 08 00 04 00 00 00 00 00 00 00 00")), 9, 3,
                 4);
        frameRow(item({0, 0, 0, 2, 4, 0, 0, 0, 0}),
                 closed(hex("00 00 00 02 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 5, 3,
                 0);
        frameRow(item({0, 0, 0, 1, 9, 0, 125, 0, 0}),
                 closed(hex("00 00 00 01 00 09 00 00 00 00 00 7D 00 00 00 00 00 00 00 00")), 255, 3,
                 250);
        // No area offset: area 6 at 100 is sent as 100, not as the Modbus 8100.
        frameRow(item({0, 0, 0, 1, 6, 100, 1, 0, 0}),
                 closed(hex("00 00 00 01 00 06 00 00 00 64 00 01 00 00 00 00 00 00 00 00")), 7, 3,
                 2);
        // Multi-byte fields high byte first; one-byte fields and the 16-bit
        // fields keep their low bits; the address and aux fields all 32.
        frameRow(item({0x1A2, 0x100, 0x203, 0x12A, 7, 0x12345678, 3, int(0xDEADBEEF), -2}),
                 closed(hex("A2 00 03 2A 00 07 12 34 56 78 00 03 DE AD BE EF FF FF FF FE")), 11, 3,
                 6);
        frameRow(item({11, 1, 255, 247, 8, -1, 0x1234, INT_MIN, INT_MAX}),
                 closed(hex("0B 01 FF F7 00 08 FF FF FF FF 12 34 80 00 00 00 7F FF FF FF")),
                 2 * 0x1234 + 5, 3, 2 * 0x1234);
        // The frame carries the count's low 16 bits; the reply sizes follow
        // the whole count.
        frameRow(item({0, 0, 0, 1, 5, 0, 0x1000A, 0, 0}),
                 closed(hex("00 00 00 01 00 05 00 00 00 00 00 0A 00 00 00 00 00 00 00 00")),
                 2 * 0x1000A + 5, 3, 2 * 0x1000A);
        // Broadcast: the usual frame, no reply expected.
        frameRow(item({0, 0, 3, 0, 5, 100, 10, 0, 0}),
                 closed(hex("00 00 03 00 00 05 00 00 00 64 00 0A 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        // Area types outside 0..9 still give a frame, with no reply sizes.
        frameRow(item({0, 0, 0, 1, 10, 0, 1, 0, 0}),
                 closed(hex("00 00 00 01 00 0A 00 00 00 00 00 01 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        frameRow(item({0, 0, 0, 1, -1, 0, 1, 0, 0}),
                 closed(hex("00 00 00 01 FF FF 00 00 00 00 00 01 00 00 00 00 00 00 00 00")), 0, 0,
                 0);
        frameRow(item({0, 0, 0, 1, 0x10005, 0, 1, 0, 0}),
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
        frameRow(item({2, 1, 3, 1, 7, 10, 2, 0, 0}, hex("34 12 78 56")),
                 closed(hex("02 01 03 01 00 07 00 00 00 0A 00 02 00 00 00 00 00 00 00 00"
                            "34 12 78 56")),
                 8, 0, 0);
        // Every area is written as it stands, even those Modbus cannot write,
        // and with no offset.
        for (int area : {0, 3, 5, 8, 12}) {
            const QByteArray body = hex("00 01 00 01 00") + char(area) +
                                    hex("00 00 00 64 00 01 00 00 00 00 00 00 00 00 FF 00");
            frameRow(item({0, 1, 0, 1, area, 100, 1, 0, 0}, hex("FF 00")), closed(body), 8, 0, 0);
        }
        frameRow(item({0, 1, 0, 1, 7, 0, 0, 0, 0}),
                 closed(hex("00 01 00 01 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 8, 0,
                 0);
        frameRow(item({5, 1, 9, 0, 9, 4, 1, 0, 0}, hex("01 02")),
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
        const RequestRecord request =
            encodeEncapsulatedWriteFrame(item({0, 1, 0, 1, 7, 0, dataSize / 2, 0, 0}, data));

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
        VarRecord r = item({7, 1, 4, 3, 9, 12, 2, 99, -99}, hex("11223344"));
        r.hostSubKey = 21;
        r.encapsulated = 1;
        r.status = 5;
        r.name = QStringLiteral("Valve state");
        r.addressText = QStringLiteral("13");

        for (const RequestRecord &request :
             {encodeEncapsulatedReadFrame(r), encodeEncapsulatedWriteFrame(r)}) {
            const VarRecord &c = request.item;
            QCOMPARE(c.hostKey, r.hostKey);
            QCOMPARE(c.hostSubKey, r.hostSubKey);
            QCOMPARE(c.operation, r.operation);
            QCOMPARE(c.encapsulated, r.encapsulated);
            QCOMPARE(c.linkId, r.linkId);
            QCOMPARE(c.status, r.status);
            QCOMPARE(c.name, r.name);
            QCOMPARE(c.addressText, r.addressText);
            QCOMPARE(c.areaType, r.areaType);
            QCOMPARE(c.address, r.address);
            QCOMPARE(c.station, r.station);
            QCOMPARE(c.count, r.count);
            QCOMPARE(c.aux1, r.aux1);
            QCOMPARE(c.aux2, r.aux2);
            QCOMPARE(hexOf(c.data), hexOf(r.data));
            QCOMPARE(request.reserved0, 0);
            QCOMPARE(request.reserved1, 0);
            QCOMPARE(request.reserved2, 0);
        }
    }
};

QTEST_APPLESS_MAIN(EncapsulatedEncoderTest)
#include "tst_encapsulated_encoder.moc"
