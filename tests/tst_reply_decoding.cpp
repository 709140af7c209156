// SPDX-License-Identifier: MIT
// Reply decoding: the payload of a read reply goes into the static areas (one
// station) or the station blocks (several stations) at the place the request
// asked for, and never outside the static area it names.
#include "driver/ostrel_os350.h"
#include "encoding/checksums.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"

#include <QtTest>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace {

using os350test::bytes::hex;
using os350test::bytes::withCrc;

constexpr int intMax = std::numeric_limits<int>::max();
constexpr int intMin = std::numeric_limits<int>::min();

// A complete Modbus read reply: station, function code, byte count, payload
// and CRC.
QByteArray readReply(int station, int function, const QByteArray &payload) {
    QByteArray bytes;
    bytes.append(char(station));
    bytes.append(char(function));
    bytes.append(char(payload.size()));
    return withCrc(bytes + payload);
}

RequestRecord readRequest(int areaType, int address, int dataLength, int station = 1,
                          int header = 3) {
    // The decoder reads only the payload position and the item.
    RequestRecord r;
    r.replyHeaderLength = header;
    r.replyDataLength = dataLength;
    r.item.areaType = areaType;
    r.item.address = address;
    r.item.station = station;
    return r;
}

} // namespace

class ReplyDecodingTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    QByteArray objectBytes() const {
        return QByteArray(reinterpret_cast<const char *>(driver.get()), sizeof(Ostrel_OS350));
    }

    // Where an area's storage lies in the object, and its size in bytes.
    qsizetype areaOffset(int areaType, int *bytes) const {
        int size = 0;
        const char *base = nullptr;
        if (areaType <= 4) {
            base = reinterpret_cast<const char *>(os350test::bitArea(*driver, areaType, &size));
            *bytes = size;
        } else {
            base = reinterpret_cast<const char *>(os350test::wordArea(*driver, areaType, &size));
            *bytes = 2 * size;
        }
        return base - reinterpret_cast<const char *>(driver.get());
    }

    // The ten areas, from the first byte of area 0 to the end of area 9.
    char *staticAreas(std::size_t *size) {
        char *first = reinterpret_cast<char *>(driver->bitArea0);
        char *end = reinterpret_cast<char *>(driver->wordArea9 + 256);
        *size = std::size_t(end - first);
        return first;
    }

    void decode(const QByteArray &reply, const RequestRecord &head) {
        QMutexLocker lock(&driver->cacheMutex);
        driver->registerCache().decodeReply(reply, head, info.multiStation != 0);
    }

    // "address:values" of each block of a station, in list order.
    QString blocksOf(int station) const {
        QStringList parts;
        for (const StationBlock &b : driver->stationBlocks)
            if (b.station == station)
                parts << QStringLiteral("%1:%2")
                             .arg(b.blockAddress)
                             .arg(QString::fromLatin1(b.values.bytes().toHex()));
        return parts.join(QLatin1Char(' '));
    }

  private slots:
    void init() { reset(); }

    // One station. `stored` is what lands in the area: bytes from the byte
    // holding the first bit on, or words (high byte first) from the first
    // word on. Every other byte of the object keeps its value, so a payload
    // byte the reply lacks leaves its target as it was.
    void staticAreas_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("dataLength");
        QTest::addColumn<int>("header");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("area 0, bit 16, 2 bytes")
            << 0 << 16 << 2 << 3 << readReply(1, 1, hex("A53C")) << hex("A53C");
        QTest::newRow("area 3, bit 13, 1 byte")
            << 3 << 13 << 1 << 3 << readReply(1, 2, hex("81")) << hex("81");
        QTest::newRow("area 2, last byte")
            << 2 << 1016 << 1 << 3 << readReply(1, 1, hex("FF")) << hex("FF");
        QTest::newRow("area 1, reply lacks the third byte")
            << 1 << 0 << 3 << 3 << hex("0101030102") << hex("0102");
        QTest::newRow("area 4, no payload") << 4 << 8 << 0 << 3 << readReply(1, 1, {}) << hex("");
        QTest::newRow("area 7, word 10, 2 words")
            << 7 << 10 << 4 << 3 << readReply(1, 3, hex("12345678")) << hex("12345678");
        QTest::newRow("area 5, odd payload length")
            << 5 << 0 << 5 << 3 << readReply(1, 3, hex("1234567899")) << hex("12345678");
        QTest::newRow("area 9, reply lacks the last byte")
            << 9 << 3 << 4 << 3 << hex("010304123456") << hex("1234");
        QTest::newRow("area 8, last word")
            << 8 << 255 << 2 << 3 << readReply(1, 3, hex("ABCD")) << hex("ABCD");
        QTest::newRow("area 7, last word and one past the area")
            << 7 << 1023 << 4 << 3 << readReply(1, 3, hex("ABCD1234")) << hex("ABCD");
        QTest::newRow("area 7, header past the reply's end")
            << 7 << 0 << 2 << 9 << readReply(1, 3, hex("ABCD")) << hex("");
        QTest::newRow("area 6, one payload byte")
            << 6 << 0 << 1 << 3 << readReply(1, 3, hex("AB")) << hex("");
        // The payload starts where the request says, not after a byte count.
        QTest::newRow("area 7, 5-byte header")
            << 7 << 0 << 2 << 5 << withCrc(hex("0103020000ABCD")) << hex("ABCD");
        QTest::newRow("area 10") << 10 << 0 << 2 << 3 << readReply(1, 3, hex("ABCD")) << hex("");
        QTest::newRow("area -1") << -1 << 0 << 2 << 3 << readReply(1, 3, hex("ABCD")) << hex("");
    }
    void staticAreas() {
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, dataLength);
        QFETCH(int, header);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, stored);
        std::size_t size = 0;
        std::memset(staticAreas(&size), 0x5A, size);
        QByteArray expected = objectBytes();
        if (!stored.isEmpty()) {
            int bytes = 0;
            const qsizetype offset = areaOffset(areaType, &bytes);
            if (areaType <= 4) {
                expected.replace(int(offset + address / 8), int(stored.size()), stored);
            } else {
                for (int k = 0; 2 * k + 1 < stored.size(); ++k) {
                    const std::uint16_t word = std::uint16_t(std::uint8_t(stored.at(2 * k)) << 8 |
                                                             std::uint8_t(stored.at(2 * k + 1)));
                    std::memcpy(expected.data() + offset + 2 * (address + k), &word, 2);
                }
            }
        }
        decode(reply, readRequest(areaType, address, dataLength, 1, header));
        QCOMPARE(objectBytes(), expected);
        QVERIFY(driver->stationBlocks.isEmpty());
    }

    // The reply's first bit lands on the bit address the request starts at.
    void bitOrder() {
        decode(readReply(1, 1, hex("A53C")), readRequest(0, 16, 2));
        QCOMPARE(driver->bitArea0[2] & 1, 1);      // bit 16
        QCOMPARE(driver->bitArea0[2] >> 1 & 1, 0); // bit 17
        QCOMPARE(driver->bitArea0[3] >> 7 & 1, 0); // bit 31
        QCOMPARE(driver->bitArea0[3] >> 2 & 1, 1); // bit 26
        QCOMPARE(driver->bitArea0[1] | driver->bitArea0[4], 0);
    }

    // Several stations: each block the request covers gets exactly the bytes
    // the reply holds for it (a word low byte first), or none at all when the
    // reply lacks them. `blocks` lists station 3's blocks afterwards; a block
    // (3, area, address) existed before with ff ff, and one of station 4 at
    // the same place is never touched.
    void stationBlocks_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("dataLength");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("blocks");
        QTest::newRow("words at 10, 2 words") << 7 << 10 << 4 << readReply(3, 3, hex("12345678"))
                                              << QStringLiteral("10:3412 11:7856");
        QTest::newRow("words, odd payload length")
            << 7 << 10 << 5 << readReply(3, 3, hex("1234567899"))
            << QStringLiteral("10:3412 11:7856");
        QTest::newRow("words, reply lacks the second word")
            << 9 << 10 << 4 << hex("0303041234") << QStringLiteral("10:3412 11:");
        // Addresses outside 0..INT_MAX are skipped, the others kept in order.
        QTest::newRow("words from -1, reply lacks the third")
            << 7 << -1 << 6 << hex("03030612345678") << QStringLiteral("-1:ffff 0:7856 1:");
        QTest::newRow("words from INT_MAX") << 8 << intMax << 4 << readReply(3, 3, hex("12345678"))
                                            << QStringLiteral("%1:3412").arg(intMax);
        QTest::newRow("words, one payload byte")
            << 5 << 10 << 1 << readReply(3, 3, hex("12")) << QStringLiteral("10:ffff");
        QTest::newRow("bits at 8, 2 bytes")
            << 1 << 8 << 2 << readReply(3, 1, hex("A53C")) << QStringLiteral("8:a5 16:3c");
        QTest::newRow("bits, reply lacks the last two bytes")
            << 2 << 8 << 3 << hex("030103A5") << QStringLiteral("8:a5 16: 24:");
        QTest::newRow("bits, reply of the header only")
            << 0 << 8 << 6 << hex("030106") << QStringLiteral("8: 16: 24: 32: 40: 48:");
        QTest::newRow("bits, no payload")
            << 4 << 8 << 0 << readReply(3, 1, {}) << QStringLiteral("8:ffff");
        QTest::newRow("area 10") << 10 << 10 << 2 << readReply(3, 3, hex("1234"))
                                 << QStringLiteral("10:ffff");
    }
    void stationBlocks() {
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, dataLength);
        QFETCH(QByteArray, reply);
        QFETCH(QString, blocks);
        info.multiStation = 1;
        {
            QMutexLocker lock(&driver->cacheMutex);
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(3, areaType, address)]
                .values = BlockValues(hex("FFFF"));
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(4, areaType, address)]
                .values = BlockValues(hex("EEEE"));
        }
        std::size_t size = 0;
        const char *areas = staticAreas(&size);
        const QByteArray staticBefore(areas, int(size));

        decode(reply, readRequest(areaType, address, dataLength, 3));
        QCOMPARE(blocksOf(3), blocks);
        QCOMPARE(blocksOf(4), QStringLiteral("%1:eeee").arg(address));
        for (const StationBlock &b : driver->stationBlocks)
            QCOMPARE(b.areaType, areaType);
        QCOMPARE(QByteArray(areas, int(size)), staticBefore);
    }

    // Items near or past the end of an area, or before its start: whatever
    // is stored stays inside that area. Positions inside it are stored.
    void noStoreOutsideStaticArea_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("dataLength");
        QTest::addColumn<int>("payload");
        QTest::newRow("area 0, bytes 15..18") << 0 << 120 << 4 << 4;
        QTest::newRow("area 1, just past the end") << 1 << 128 << 2 << 2;
        QTest::newRow("area 2, bytes 126..129") << 2 << 1008 << 4 << 4;
        QTest::newRow("area 4, bytes 30..33") << 4 << 240 << 4 << 4;
        QTest::newRow("area 3, bit -8") << 3 << -8 << 2 << 2;
        QTest::newRow("area 0, bit -1") << 0 << -1 << 2 << 2;
        QTest::newRow("area 1, bit INT_MIN") << 1 << intMin << 2 << 2;
        QTest::newRow("area 4, bit INT_MAX") << 4 << intMax << 2 << 2;
        QTest::newRow("area 2, huge payload length") << 2 << 1000 << intMax << 16;
        QTest::newRow("area 5, words 31..32") << 5 << 31 << 4 << 4;
        QTest::newRow("area 6, just past the end") << 6 << 32 << 2 << 2;
        QTest::newRow("area 7, words 1020..1027") << 7 << 1020 << 16 << 16;
        QTest::newRow("area 8, words 254..257") << 8 << 254 << 8 << 8;
        QTest::newRow("area 9, words 255..258") << 9 << 255 << 8 << 8;
        QTest::newRow("area 9, word 1000000") << 9 << 1000000 << 2 << 2;
        QTest::newRow("area 8, words -2..1") << 8 << -2 << 8 << 8;
        QTest::newRow("area 5, word INT_MAX") << 5 << intMax << 4 << 4;
        QTest::newRow("area 7, huge payload length") << 7 << 1020 << intMax << 16;
    }
    void noStoreOutsideStaticArea() {
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, dataLength);
        QFETCH(int, payload);
        const QByteArray reply = readReply(1, 3, QByteArray(payload, char(0xFF)));
        const QByteArray before = objectBytes();
        decode(reply, readRequest(areaType, address, dataLength));

        int bytes = 0;
        const qsizetype start = areaOffset(areaType, &bytes);
        const QByteArray after = objectBytes();
        QCOMPARE(after.left(int(start)), before.left(int(start)));
        QCOMPARE(after.mid(int(start + bytes)), before.mid(int(start + bytes)));
        const int units = areaType <= 4 ? 8 * bytes : bytes / 2;
        if (address >= 0 && address < units)
            QVERIFY(after.mid(int(start), bytes) != before.mid(int(start), bytes));
    }

    // Replies reach the decoder through DataCom, which without settings
    // stores nothing, in either form of the cache.
    void withoutSettingsNothingIsStored() {
        const QByteArray reply = readReply(1, 3, hex("1234"));
        RequestRecord request = readRequest(7, 0, 2);
        request.expectedLength = int(reply.size());
        driver->sendQueue.append(request);
        driver->setComInfo(nullptr);
        std::size_t size = 0;
        const char *areas = staticAreas(&size);
        const QByteArray before(areas, int(size));
        driver->dataCom(&reply, int(reply.size()));
        QCOMPARE(QByteArray(areas, int(size)), before);
        QVERIFY(driver->stationBlocks.isEmpty());
        QCOMPARE(driver->sendQueue.size(), 1);
    }
};

QTEST_APPLESS_MAIN(ReplyDecodingTest)
#include "tst_reply_decoding.moc"
