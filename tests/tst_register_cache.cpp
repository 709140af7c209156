// SPDX-License-Identifier: MIT
// The register cache: static areas for one station, station blocks for
// several, the write-through of host values and its bounds.
#include "driver/ostrel_os350.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <array>
#include <cstring>
#include <memory>
#include <random>

namespace {

using os350test::bytes::hex;

} // namespace

// Drives writeThroughCache() with built host records and then looks straight into the driver's
// storage. With info.multiStation at 0 the values go to the fixed bitArea and wordArea members; at
// 1 they go to stationBlocks, a list keyed by station, area type and block address. Area types 0
// to 4 hold bits and 5 to 9 hold words. The later tests also decode a reply and read values back,
// to show that these paths meet in the same blocks. Each test starts from init(), and those that
// call the cache directly hold cacheMutex while they do.
class RegisterCacheTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    int blockIndexOf(int station, int areaType, int blockAddress) const {
        // A plain scan that compares all three parts of the key and does not use the cache's
        // index, so it can serve as the reference for it. It gives -1 when no block matches.
        for (int i = 0; i < driver->stationBlocks.size(); ++i) {
            const StationBlock &b = driver->stationBlocks.at(i);
            if (b.station == station && b.areaType == areaType && b.blockAddress == blockAddress)
                return i;
        }
        return -1;
    }

  private slots:
    // Qt Test runs this before each test function and each data row. The tests rely on it, since
    // they change info.multiStation or detach the settings without restoring them.
    void init() { reset(); }

    void singleStationBits() {
        driver->writeThroughCache(
            os350test::item().area(0).address(10).count(1).data(hex("01")).station(1).record());
        // Address 10 is bit 10 % 8 = 2 of byte 10 / 8 = 1, hence the mask 0x04.
        QCOMPARE(driver->bitArea0[1], std::uint8_t(0x04));
        driver->writeThroughCache(
            os350test::item().area(0).address(10).count(1).data(hex("02")).station(1).record());
        QCOMPARE(driver->bitArea0[1], std::uint8_t(0x00));
        // One host byte per bit; only the value 1 switches a bit on.
        driver->writeThroughCache(os350test::item()
                                      .area(2)
                                      .address(6)
                                      .count(4)
                                      .data(hex("01010001"))
                                      .station(1)
                                      .record());
        // Bits 6 to 9 cross a byte boundary: 6 and 7 are switched on in byte 0 (0xC0), 8 is off
        // and 9 is on in byte 1 (0x02).
        QCOMPARE(driver->bitArea2[0], std::uint8_t(0xC0));
        QCOMPARE(driver->bitArea2[1], std::uint8_t(0x02));
        // Fewer data bytes than bits: only the bits that have a byte change.
        driver->writeThroughCache(
            os350test::item().area(2).address(6).count(4).data(hex("00")).station(1).record());
        // The single data byte belongs to bit 6, which is cleared. Bits 7 and 9 stay on although
        // the count of 4 covers them.
        QCOMPARE(driver->bitArea2[0], std::uint8_t(0x80));
        QCOMPARE(driver->bitArea2[1], std::uint8_t(0x02));
    }

    void singleStationWords() {
        driver->writeThroughCache(os350test::item()
                                      .area(7)
                                      .address(3)
                                      .count(2)
                                      .data(hex("34127856"))
                                      .station(1)
                                      .record());
        // Host words come low byte first, so the bytes 34 12 are stored as the number 0x1234.
        QCOMPARE(driver->wordArea7[3], std::uint16_t(0x1234));
        QCOMPARE(driver->wordArea7[4], std::uint16_t(0x5678));
        driver->writeThroughCache(
            os350test::item().area(7).address(3).count(2).data(hex("aaaabb")).station(1).record());
        // Three bytes fill one word and half of the next. The half word is dropped whole, so word
        // 4 keeps its earlier value.
        QCOMPARE(driver->wordArea7[3], std::uint16_t(0xAAAA));
        QCOMPARE(driver->wordArea7[4], std::uint16_t(0x5678));
    }

    // Positions at or past an area's end, or before its start, are ignored:
    // neither the next area nor anything after the last one is touched.
    void staticAreaBounds_data() {
        // The rows cover runs that cross an area's end, one far beyond it, and negative starts,
        // where -8 / 8 = -1 would name the byte before the area. In the last row address + 2 no
        // longer fits an int, so a position must be checked without overflowing.
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::newRow("area 0 bits 120..135") << 0 << 120 << 16;
        QTest::newRow("area 4 bits 250..265") << 4 << 250 << 16;
        QTest::newRow("area 4 bit 1000000") << 4 << 1000000 << 1;
        QTest::newRow("area 1 bits -8..-1") << 1 << -8 << 8;
        QTest::newRow("area 6 words 31..32") << 6 << 31 << 2;
        QTest::newRow("area 7 words 1023..1024") << 7 << 1023 << 2;
        QTest::newRow("area 9 words 255..258") << 9 << 255 << 4;
        QTest::newRow("area 9 words -2..-1") << 9 << -2 << 2;
        QTest::newRow("area 5 address near INT_MAX") << 5 << 2147483646 << 4;
    }
    void staticAreaBounds() {
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, count);
        // Snapshot of the whole object as a shadow copy.
        QByteArray before(reinterpret_cast<const char *>(driver.get()), sizeof(Ostrel_OS350));
        // Two bytes per position are enough for words, and more than enough for bits, which take
        // one each. The value 1 switches bits on and makes words 0x0101, so a stored position
        // differs from a zeroed one.
        const QByteArray data(2 * count, '\1');
        driver->writeThroughCache(os350test::item()
                                      .area(areaType)
                                      .address(address)
                                      .count(count)
                                      .data(data)
                                      .station(1)
                                      .record());

        // The helper's size counts bytes for a bit area but 16-bit words for a word area, so only
        // the latter is doubled to get bytes.
        int size = 0;
        const char *base = nullptr;
        int bytes = 0;
        if (areaType <= 4) {
            base = reinterpret_cast<const char *>(os350test::bitArea(*driver, areaType, &size));
            bytes = size;
        } else {
            base = reinterpret_cast<const char *>(os350test::wordArea(*driver, areaType, &size));
            bytes = 2 * size;
        }
        // The area's offset within the driver object splits the snapshots into the parts before,
        // inside and after it. Comparing the outer parts also covers members that are not register
        // areas.
        const qsizetype start = base - reinterpret_cast<const char *>(driver.get());
        const QByteArray after(reinterpret_cast<const char *>(driver.get()), sizeof(Ostrel_OS350));
        // Everything outside the item's own area is as it was.
        QCOMPARE(after.left(start), before.left(start));
        QCOMPARE(after.mid(start + bytes), before.mid(start + bytes));
        // The positions inside the area were stored.
        if (address >= 0 && address < (areaType <= 4 ? 8 * size : size))
            QVERIFY(after.mid(start, bytes) != before.mid(start, bytes));
    }

    void otherAreaTypesStoreNothing() {
        // The types 10 and -1 lie just outside 0 to 9. With several stations a stray write would
        // show as a new block, with one station as a changed byte in the object, so each mode has
        // its own check.
        info.multiStation = 1;
        driver->writeThroughCache(
            os350test::item().area(10).address(0).count(1).data(hex("0100")).station(1).record());
        driver->writeThroughCache(
            os350test::item().area(-1).address(0).count(1).data(hex("0100")).station(1).record());
        QVERIFY(driver->stationBlocks.isEmpty());
        info.multiStation = 0;
        QByteArray before(reinterpret_cast<const char *>(driver.get()), sizeof(Ostrel_OS350));
        driver->writeThroughCache(
            os350test::item().area(10).address(0).count(1).data(hex("0100")).station(1).record());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(driver.get()), sizeof(Ostrel_OS350)),
                 before);
    }

    void withoutSettingsNothingIsStored() {
        // Without settings there is no multiStation flag to choose a store by, so both the static
        // area and the block list must stay untouched.
        driver->setComInfo(nullptr);
        driver->writeThroughCache(
            os350test::item().area(7).address(0).count(1).data(hex("3412")).station(1).record());
        QCOMPARE(driver->wordArea7[0], std::uint16_t(0));
        QVERIFY(driver->stationBlocks.isEmpty());
    }

    void stationBlocksForBits() {
        info.multiStation = 1;
        {
            // The lock covers only this direct call into the cache and is released at the end of
            // the scope, before writeThroughCache() runs. A new block starts with four zero bytes.
            QMutexLocker lock(&driver->cacheMutex);
            const int i = driver->registerCache().findOrCreateBlock(2, 1, 8);
            QCOMPARE(i, 0);
            QCOMPARE(driver->stationBlocks.at(i).values.bytes(), hex("00000000"));
        }
        driver->writeThroughCache(
            os350test::item().area(1).address(13).count(1).data(hex("01")).station(2).record());
        QCOMPARE(driver->stationBlocks.size(), 1);
        // Bit 13 is bit 5 of the block at 8, giving 0x20. The block made above is reused, and its
        // four initial bytes shrink to the one byte a bit block needs.
        QCOMPARE(driver->stationBlocks.at(0).values.bytes(), hex("20"));
        // Bits 8..15 share one block; 16 opens the next.
        driver->writeThroughCache(os350test::item()
                                      .area(1)
                                      .address(8)
                                      .count(9)
                                      .data(hex("010000000000000101"))
                                      .station(2)
                                      .record());
        // The nine bytes set bits 8, 15 and 16 and clear 9 to 14. The block at 8 becomes 0x01 +
        // 0x80 = 0x81, and bit 16 is bit 0 of the block at 16.
        QCOMPARE(driver->stationBlocks.size(), 2);
        QCOMPARE(driver->stationBlocks.at(0).values.bytes(), hex("81")); // bit 13 cleared again
        QCOMPARE(driver->stationBlocks.at(1).blockAddress, 16);
        QCOMPARE(driver->stationBlocks.at(1).values.bytes(), hex("01"));
        // An emptied block (a reply lacked the byte) keeps its bits unset.
        driver->stationBlocks[1].values.clear();
        driver->writeThroughCache(
            os350test::item().area(1).address(16).count(1).data(hex("01")).station(2).record());
        QVERIFY(driver->stationBlocks.at(1).values.isEmpty());
    }

    void stationBlocksForWords() {
        info.multiStation = 1;
        driver->writeThroughCache(os350test::item()
                                      .area(7)
                                      .address(10)
                                      .count(2)
                                      .data(hex("34127856"))
                                      .station(3)
                                      .record());
        driver->writeThroughCache(
            os350test::item().area(7).address(10).count(1).data(hex("cdab")).station(4).record());
        // Each word has a block of its own, and the station is part of the key: station 3 has
        // addresses 10 and 11, station 4 its own 10. The blocks keep the host's byte order, so 34
        // 12 stays 34 12.
        QCOMPARE(driver->stationBlocks.size(), 3);
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 7, 10)).values.bytes(), hex("3412"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 7, 11)).values.bytes(), hex("7856"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(4, 7, 10)).values.bytes(), hex("cdab"));
        // A word without both bytes is skipped and creates no block.
        driver->writeThroughCache(
            os350test::item().area(7).address(20).count(2).data(hex("111122")).station(3).record());
        // Address 20 gets 11 11, while address 21 has only the byte 22 left, so the total rises by
        // one and not by two.
        QCOMPARE(driver->stationBlocks.size(), 4);
        QCOMPARE(driver->stationBlocks.last().blockAddress, 20);
        // The static areas are left alone in this mode.
        QCOMPARE(driver->wordArea7[10], std::uint16_t(0));
    }

    // A count far beyond the data stores only what the data holds, quickly.
    void hugeCountIsBoundedByData() {
        info.multiStation = 1;
        driver->writeThroughCache(os350test::item()
                                      .area(2)
                                      .address(0)
                                      .count(2147483647)
                                      .data(hex("01"))
                                      .station(1)
                                      .record());
        driver->writeThroughCache(os350test::item()
                                      .area(7)
                                      .address(2147483640)
                                      .count(2147483647)
                                      .data(hex("01020304"))
                                      .station(1)
                                      .record());
        // One byte gives one bit block, and four bytes give two word blocks at 2147483640 and
        // 2147483641. Looping over the count would take two billion steps, and address plus count
        // would overflow an int.
        QCOMPARE(driver->stationBlocks.size(), 3);
    }

    // A run of addresses tries the block after the last one it used before
    // the index. With blocks made out of order, between other stations' and
    // areas' blocks, every position of the run still lands on its own block,
    // and the one missing block is made at the end.
    void runsFindTheirBlocksInAnyOrder_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("words written") << QStringLiteral("write");
        QTest::newRow("words decoded") << QStringLiteral("decode");
    }
    void runsFindTheirBlocksInAnyOrder() {
        QFETCH(QString, how);
        info.multiStation = 1;
        // The order makes the guess at the next block fail in different ways. After address 10
        // (index 1) comes station 4's block, after 11 (index 0) comes address 10, and after 12
        // (index 3) comes address 13 of area 8, where only the area type differs.
        for (const auto &k :
             {std::array<int, 3>{3, 7, 11}, {3, 7, 10}, {4, 7, 12}, {3, 7, 12}, {3, 8, 13}})
            findOrCreateBlock(k[0], k[1], k[2]);
        if (how == QLatin1String("write")) {
            driver->writeThroughCache(os350test::item()
                                          .area(7)
                                          .address(10)
                                          .count(4)
                                          .data(hex("0100020003000400"))
                                          .station(3)
                                          .record());
        } else {
            // The reply has three header bytes and eight data bytes, which make four words from
            // address 10 on. Its words come high byte first, so 00 01 must end up in the block as
            // 01 00, the same as in the written case.
            RequestRecord head;
            head.replyHeaderLength = 3;
            head.replyDataLength = 8;
            head.item.areaType = 7;
            head.item.address = 10;
            head.item.station = 3;
            decodeReply(hex("0303080001000200030004"), head);
        }
        QCOMPARE(driver->stationBlocks.size(), 6);
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 7, 10)).values.bytes(), hex("0100"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 7, 11)).values.bytes(), hex("0200"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 7, 12)).values.bytes(), hex("0300"));
        QCOMPARE(blockIndexOf(3, 7, 13), 5);
        QCOMPARE(driver->stationBlocks.at(5).values.bytes(), hex("0400"));
        // These two blocks match the run in all but station or area type. Their initial zeros show
        // that a guess must compare the whole key.
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(4, 7, 12)).values.bytes(), hex("00000000"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(3, 8, 13)).values.bytes(), hex("00000000"));
        // The address text counts from one: "11" reads from address 10, so the output begins with
        // 01 00. Reading the four words must not add a block.
        const QString text = QStringLiteral("11");
        QByteArray out;
        QCOMPARE(driver->getRegisterData(7, &text, 3, &out, 4), 1);
        QCOMPARE(out, hex("0100020003000400"));
        QCOMPARE(driver->stationBlocks.size(), 6);
    }

    // Bits of a run share a block per byte; the blocks of the bytes are found
    // whichever order they were made in.
    void bitRunsFindTheirBlocksInAnyOrder() {
        info.multiStation = 1;
        findOrCreateBlock(2, 1, 16);
        findOrCreateBlock(5, 1, 8);
        findOrCreateBlock(2, 1, 8);
        // Bits 14 and 15 go to the block at 8, which is last in the list, so there is no following
        // block to try for bit 16 and the index must lead back to the first. Bits 6 and 7 give
        // 0xC0, bits 0 and 1 give 0x03.
        driver->writeThroughCache(os350test::item()
                                      .area(1)
                                      .address(14)
                                      .count(4)
                                      .data(hex("01010101"))
                                      .station(2)
                                      .record());
        QCOMPARE(driver->stationBlocks.size(), 3);
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(2, 1, 8)).values.bytes(), hex("c0"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(2, 1, 16)).values.bytes(), hex("03"));
        QCOMPARE(driver->stationBlocks.at(blockIndexOf(5, 1, 8)).values.bytes(), hex("00000000"));
    }

    // The index finds the same block a linear search of the list finds, and
    // new blocks go to the end in order of creation.
    void lookupMatchesLinearSearch() {
        // The fixed seed keeps runs repeatable with the same standard library. There are 6 * 10 *
        // 41 = 2460 possible keys for 2000 draws, so both repeated and new keys are to be
        // expected.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> station(0, 5), area(0, 9), address(0, 40);
        QMutexLocker lock(&driver->cacheMutex);
        for (int n = 0; n < 2000; ++n) {
            const int s = station(random), t = area(random), a = address(random);
            // The expected index and the size are taken before the call, because the call itself
            // may append the block.
            const int expected = blockIndexOf(s, t, a);
            const int before = driver->stationBlocks.size();
            const int got = driver->registerCache().findOrCreateBlock(s, t, a);
            if (expected >= 0) {
                QCOMPARE(got, expected);
                QCOMPARE(driver->stationBlocks.size(), before);
            } else {
                // A new block's index is the old size. Appending leaves the indexes of earlier
                // blocks valid, which the index depends on.
                QCOMPARE(got, before);
                QCOMPARE(driver->stationBlocks.size(), before + 1);
                QCOMPARE(driver->stationBlocks.last().values.bytes(), hex("00000000"));
            }
        }
    }
};

QTEST_APPLESS_MAIN(RegisterCacheTest)
#include "tst_register_cache.moc"
