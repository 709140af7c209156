// SPDX-License-Identifier: MIT
// The write list and the once-read list: appending, replacing a queued write,
// splitting a once-read into blocks, de-duplication, the list limit and the
// calls that are refused.
#include "driver/ostrel_os350.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"
#include "tests/support/timing_limits.h"

#include <QtTest>

#include <random>
#include <vector>

#include <limits>
#include <memory>

namespace {

constexpr int listLimit = 1024;

using os350test::bytes::hex;

// A write item as the builder names it, with host keys 1 and 2 and the
// address text that gives its address.
VarRecord writeItem(const os350test::ItemBuilder &fields) {
    VarRecord r =
        os350test::ItemBuilder(fields).write().hostKey(1).hostSubKey(2).name(QStringLiteral("w"));
    r.addressText = QString::number(r.address + 1);
    return r;
}

// A once-read named "r" at station 1 with host keys 3 and 4; the fields
// named after it add to these or replace them.
os350test::ItemBuilder onceRead() {
    return os350test::item().read().hostKey(3).hostSubKey(4).name(QStringLiteral("r")).station(1);
}

// Every field of two records, for "replaced in place" and "left alone".
bool sameRecord(const VarRecord &a, const VarRecord &b) {
    return a.hostKey == b.hostKey && a.hostSubKey == b.hostSubKey && a.operation == b.operation &&
           a.encapsulated == b.encapsulated && a.linkId == b.linkId && a.status == b.status &&
           a.name == b.name && a.addressText == b.addressText && a.areaType == b.areaType &&
           a.address == b.address && a.station == b.station && a.count == b.count &&
           a.aux1 == b.aux1 && a.aux2 == b.aux2 && a.data == b.data;
}

// "address:count" of each queued item, space separated.
QString blocksOf(const QList<VarRecord> &list) {
    QStringList parts;
    for (const VarRecord &r : list)
        parts << QStringLiteral("%1:%2").arg(r.address).arg(r.count);
    return parts.join(QLatin1Char(' '));
}

} // namespace

class ItemListsTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

  private slots:
    void init() {
        reset();
        info.blockSize = 64;
        info.defaultStation = 1;
    }

    // With fewer than two items queued nothing is looked at: even a write to
    // the very target of the queued one is appended.
    void shortWriteListAlwaysAppends() {
        const VarRecord first =
            writeItem(os350test::item().station(1).area(7).address(3).count(1).data(hex("3412")));
        QCOMPARE(driver->addListWriteVar(&first, 0), 1);
        VarRecord second = first;
        second.data = hex("7856");
        QCOMPARE(driver->addListWriteVar(&second, 0), 2);
        QVERIFY(sameRecord(driver->writeList.at(0), first));
        QVERIFY(sameRecord(driver->writeList.at(1), second));
    }

    // A new write replaces the first queued write (after the head) with the
    // same station, area, address and count; a difference in any of the four
    // appends it instead.
    void writeReplacesQueuedTarget_data() {
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("same target") << 2 << 7 << 10 << 2 << true;
        QTest::newRow("other station") << 3 << 7 << 10 << 2 << false;
        QTest::newRow("other area") << 2 << 9 << 10 << 2 << false;
        QTest::newRow("other address") << 2 << 7 << 11 << 2 << false;
        QTest::newRow("other count") << 2 << 7 << 10 << 1 << false;
    }
    void writeReplacesQueuedTarget() {
        QFETCH(int, station);
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(bool, replaced);
        const VarRecord a =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0100")));
        const VarRecord b = writeItem(
            os350test::item().station(2).area(7).address(10).count(2).data(hex("11112222")));
        driver->addListWriteVar(&a, 0);
        driver->addListWriteVar(&b, 0);

        VarRecord next = writeItem(
            os350test::item().station(station).area(areaType).address(address).count(count).data(
                hex("33334444")));
        next.hostKey = 9;
        next.hostSubKey = 8;
        next.encapsulated = 1;
        next.linkId = 6;
        next.status = 5;
        next.name = QStringLiteral("newer");
        next.addressText = QStringLiteral("x");
        next.aux1 = 7;
        next.aux2 = -7;
        QCOMPARE(driver->addListWriteVar(&next, 0), replaced ? 2 : 3);
        QVERIFY(sameRecord(driver->writeList.at(0), a));
        if (replaced) {
            // Every field of the queued write is the newer one's.
            QVERIFY(sameRecord(driver->writeList.at(1), next));
        } else {
            QVERIFY(sameRecord(driver->writeList.at(1), b));
            QVERIFY(sameRecord(driver->writeList.at(2), next));
        }
    }

    // The head may be in flight: a write to its target is appended, and the
    // head is left as it is.
    void headIsNeverReplaced() {
        const VarRecord a =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0100")));
        const VarRecord b =
            writeItem(os350test::item().station(1).area(7).address(5).count(1).data(hex("0200")));
        driver->addListWriteVar(&a, 0);
        driver->addListWriteVar(&b, 0);
        const VarRecord newerA =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0300")));
        QCOMPARE(driver->addListWriteVar(&newerA, 0), 3);
        QVERIFY(sameRecord(driver->writeList.at(0), a));
        QVERIFY(sameRecord(driver->writeList.at(2), newerA));

        // Only the first match after the head is replaced.
        const VarRecord newestA =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0400")));
        QCOMPARE(driver->addListWriteVar(&newestA, 0), 3);
        QVERIFY(sameRecord(driver->writeList.at(0), a));
        QVERIFY(sameRecord(driver->writeList.at(1), b));
        QVERIFY(sameRecord(driver->writeList.at(2), newestA));
        driver->addListWriteVar(&newerA, 1);
        const VarRecord last =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0500")));
        QCOMPARE(driver->addListWriteVar(&last, 0), 4);
        QVERIFY(sameRecord(driver->writeList.at(2), last));
        QVERIFY(sameRecord(driver->writeList.at(3), newerA));
    }

    // The merging path stops appending at 1024 items; a replacement still
    // happens there, and the direct path has no limit.
    void writeListLimit() {
        for (int i = 0; i < listLimit - 1; ++i) {
            const VarRecord w = writeItem(
                os350test::item().station(1).area(7).address(i).count(1).data(hex("0000")));
            driver->addListWriteVar(&w, 1);
        }
        const VarRecord fills =
            writeItem(os350test::item().station(1).area(9).address(0).count(1).data(hex("0100")));
        QCOMPARE(driver->addListWriteVar(&fills, 0), listLimit);
        const VarRecord dropped =
            writeItem(os350test::item().station(1).area(9).address(1).count(1).data(hex("0100")));
        QCOMPARE(driver->addListWriteVar(&dropped, 0), listLimit);
        QVERIFY(sameRecord(driver->writeList.last(), fills));

        const VarRecord replacing =
            writeItem(os350test::item().station(1).area(7).address(500).count(1).data(hex("ffff")));
        QCOMPARE(driver->addListWriteVar(&replacing, 0), listLimit);
        QVERIFY(sameRecord(driver->writeList.at(500), replacing));

        QCOMPARE(driver->addListWriteVar(&dropped, 1), listLimit + 1);
        QVERIFY(sameRecord(driver->writeList.last(), dropped));
    }

    void nullItemIsRefused() {
        const VarRecord w =
            writeItem(os350test::item().station(1).area(7).address(0).count(1).data(hex("0100")));
        driver->addListWriteVar(&w, 1);
        VarRecord r = onceRead().addressText(QStringLiteral("1")).area(7).count(1);
        driver->addListOnceReadVar(&r, 1);
        for (int mode : {0, 1}) {
            QCOMPARE(driver->addListWriteVar(nullptr, mode), 0);
            QCOMPARE(driver->addListOnceReadVar(nullptr, mode), 0);
        }
        QCOMPARE(driver->writeList.size(), 1);
        QCOMPARE(driver->onceReadList.size(), 1);
    }

    // A once-read is queued as blocks of at most blockSize words, or bytes of
    // bits; bit reads start on the byte that holds the first bit. The result
    // is the list's length, and the caller's record ends up describing the
    // last block.
    void onceReadBlocks_data() {
        QTest::addColumn<QString>("addressText");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("address"); // the record's own address on entry
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QString>("blocks");
        QTest::newRow("150 words, block 64") << QStringLiteral("101") << 7 << 0 << 150 << 64
                                             << QStringLiteral("100:64 164:64 228:22");
        QTest::newRow("128 words, block 64")
            << QStringLiteral("1") << 9 << 0 << 128 << 64 << QStringLiteral("0:64 64:64");
        QTest::newRow("3 words") << QStringLiteral("11") << 5 << 0 << 3 << 64
                                 << QStringLiteral("10:3");
        QTest::newRow("1 word, block 1")
            << QStringLiteral("32") << 6 << 0 << 1 << 1 << QStringLiteral("31:1");
        QTest::newRow("bit 13, 6 bits")
            << QStringLiteral("14") << 1 << 0 << 6 << 64 << QStringLiteral("8:2");
        QTest::newRow("bit 13, 6 bits, block 1")
            << QStringLiteral("14") << 0 << 0 << 6 << 1 << QStringLiteral("8:1 16:1");
        QTest::newRow("bit 16, 8 bits")
            << QStringLiteral("17") << 3 << 0 << 8 << 64 << QStringLiteral("16:1");
        QTest::newRow("256 bits, block 16")
            << QStringLiteral("1") << 2 << 0 << 256 << 16 << QStringLiteral("0:16 128:16");
        QTest::newRow("260 bits from bit 7, block 16")
            << QStringLiteral("8") << 4 << 0 << 260 << 16 << QStringLiteral("0:16 128:16 256:2");
        QTest::newRow("bit 13, no bits")
            << QStringLiteral("14") << 1 << 0 << 0 << 64 << QStringLiteral("8:1");
        QTest::newRow("bit 8, no bits") << QStringLiteral("9") << 1 << 0 << 0 << 64 << QString();
        QTest::newRow("no words") << QStringLiteral("5") << 7 << 0 << 0 << 64 << QString();
        // Another area type keeps the record's own address.
        QTest::newRow("area 10, 3 units, block 2")
            << QStringLiteral("100") << 10 << 5 << 3 << 2 << QStringLiteral("5:2 7:1");
    }
    void onceReadBlocks() {
        QFETCH(QString, addressText);
        QFETCH(int, areaType);
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(int, blockSize);
        QFETCH(QString, blocks);
        info.blockSize = blockSize;
        VarRecord r =
            onceRead().addressText(addressText).area(areaType).address(address).count(count);
        const QStringList parts = blocks.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const int expected = int(parts.size());
        QCOMPARE(driver->addListOnceReadVar(&r, 0), expected);
        QCOMPARE(blocksOf(driver->onceReadList), blocks);
        // Each block is the record with its own address and count.
        for (int i = 0; i < expected; ++i) {
            const QStringList block = parts.at(i).split(QLatin1Char(':'));
            const VarRecord want = onceRead()
                                       .addressText(addressText)
                                       .area(areaType)
                                       .address(block.at(0).toInt())
                                       .count(block.at(1).toInt());
            QCOMPARE(os350test::describe(driver->onceReadList.at(i)), os350test::describe(want));
        }
        if (expected > 0)
            QCOMPARE(os350test::describe(r), os350test::describe(driver->onceReadList.last()));
    }

    // The caller's record is the working copy: aux fields zeroed and, with one
    // station, the default station put in; with several stations its own
    // station is kept.
    void onceReadRecordIsWorkingCopy_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("station");
        QTest::newRow("one station") << 0 << 1;
        QTest::newRow("several stations") << 1 << 9;
    }
    void onceReadRecordIsWorkingCopy() {
        QFETCH(int, multiStation);
        QFETCH(int, station);
        info.multiStation = multiStation;
        VarRecord r = onceRead()
                          .addressText(QStringLiteral("101"))
                          .area(7)
                          .count(150)
                          .station(9)
                          .aux1(11)
                          .aux2(12);
        driver->addListOnceReadVar(&r, 0);
        // The blocks and the caller's record (the last block): aux fields 0.
        const auto block = [&](int address, int count) {
            return onceRead()
                .addressText(QStringLiteral("101"))
                .area(7)
                .address(address)
                .count(count)
                .station(station)
                .record();
        };
        QCOMPARE(os350test::describe(r), os350test::describe(block(228, 22)));
        const VarRecord blocks[] = {block(100, 64), block(164, 64), block(228, 22)};
        QCOMPARE(driver->onceReadList.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(os350test::describe(driver->onceReadList.at(i)),
                     os350test::describe(blocks[i]));
    }

    // A block already queued with the same host keys, station, area, address
    // and count is not queued again, wherever it is in the list.
    void onceReadDuplicates_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("hostKey");
        QTest::addColumn<int>("hostSubKey");
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<QString>("addressText");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("added");
        QTest::newRow("same read") << 0 << 3 << 4 << 1 << 7 << QStringLiteral("11") << 2 << 0;
        QTest::newRow("other hostKey") << 0 << 5 << 4 << 1 << 7 << QStringLiteral("11") << 2 << 1;
        QTest::newRow("other hostSubKey")
            << 0 << 3 << 5 << 1 << 7 << QStringLiteral("11") << 2 << 1;
        QTest::newRow("other area") << 0 << 3 << 4 << 1 << 9 << QStringLiteral("11") << 2 << 1;
        QTest::newRow("other address") << 0 << 3 << 4 << 1 << 7 << QStringLiteral("12") << 2 << 1;
        QTest::newRow("other count") << 0 << 3 << 4 << 1 << 7 << QStringLiteral("11") << 3 << 1;
        // One station: the record's station is replaced before the test.
        QTest::newRow("one station, other record station")
            << 0 << 3 << 4 << 8 << 7 << QStringLiteral("11") << 2 << 0;
        QTest::newRow("several stations, same station")
            << 1 << 3 << 4 << 1 << 7 << QStringLiteral("11") << 2 << 0;
        QTest::newRow("several stations, other station")
            << 1 << 3 << 4 << 2 << 7 << QStringLiteral("11") << 2 << 1;
        // Bits 10..13 lie in the byte that bits 8..12 were read with.
        QTest::newRow("bits in the same byte")
            << 0 << 3 << 4 << 1 << 1 << QStringLiteral("11") << 4 << 0;
        // 200 words from word 10 in blocks of 64: only the first is queued.
        QTest::newRow("longer read, first block queued")
            << 0 << 3 << 4 << 1 << 7 << QStringLiteral("11") << 200 << 3;
    }
    void onceReadDuplicates() {
        QFETCH(int, multiStation);
        QFETCH(int, hostKey);
        QFETCH(int, hostSubKey);
        QFETCH(int, station);
        QFETCH(int, areaType);
        QFETCH(QString, addressText);
        QFETCH(int, count);
        QFETCH(int, added);
        info.multiStation = multiStation;
        // Queued: words 10..73 and 10..11 of area 7, bits 8..15 of area 1,
        // and an unrelated read behind them.
        VarRecord queued[] = {onceRead().addressText(QStringLiteral("11")).area(7).count(64),
                              onceRead().addressText(QStringLiteral("11")).area(7).count(2),
                              onceRead().addressText(QStringLiteral("9")).area(1).count(5),
                              onceRead()
                                  .addressText(QStringLiteral("500"))
                                  .area(9)
                                  .count(1)
                                  .hostKey(70)
                                  .hostSubKey(71)};
        for (VarRecord &r : queued)
            driver->addListOnceReadVar(&r, 0);
        QCOMPARE(driver->onceReadList.size(), 4);
        const int before = int(driver->onceReadList.size());

        VarRecord again = onceRead()
                              .addressText(addressText)
                              .area(areaType)
                              .count(count)
                              .hostKey(hostKey)
                              .hostSubKey(hostSubKey)
                              .station(station);
        QCOMPARE(driver->addListOnceReadVar(&again, 0), before + added);
        QCOMPARE(int(driver->onceReadList.size()), before + added);
    }

    // Queuing stops at 1024 items: the blocks that do not fit are dropped,
    // and the result shows it only by not growing. The direct path appends
    // past the limit.
    void onceReadListLimit() {
        for (int i = 0; i < listLimit - 2; ++i) {
            VarRecord r = onceRead().addressText(QStringLiteral("1")).area(7).count(1).hostKey(i);
            driver->addListOnceReadVar(&r, 1);
        }
        VarRecord r = onceRead().addressText(QStringLiteral("101")).area(7).count(150);
        QCOMPARE(driver->addListOnceReadVar(&r, 0), listLimit);
        // The third block is dropped; the caller's record still describes it.
        const auto block = [](int address, int count) {
            return onceRead()
                .addressText(QStringLiteral("101"))
                .area(7)
                .address(address)
                .count(count);
        };
        QCOMPARE(os350test::describe(driver->onceReadList.last()),
                 os350test::describe(block(164, 64)));
        QCOMPARE(os350test::describe(r), os350test::describe(block(228, 22)));
        VarRecord more = onceRead().addressText(QStringLiteral("1")).area(5).count(1);
        QCOMPARE(driver->addListOnceReadVar(&more, 0), listLimit);
        QCOMPARE(driver->addListOnceReadVar(&more, 1), listLimit + 1);
    }

    // A count far beyond what the list can hold is cut short at the limit
    // instead of walking through every block.
    void hugeOnceReadIsBounded_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("queuedBefore");
        QTest::newRow("words, empty list") << 7 << 0;
        QTest::newRow("bits, empty list") << 2 << 0;
        QTest::newRow("words, 10 queued") << 9 << 10;
        QTest::newRow("words, full list") << 5 << listLimit;
    }
    void hugeOnceReadIsBounded() {
        QFETCH(int, areaType);
        QFETCH(int, queuedBefore);
        for (int i = 0; i < queuedBefore; ++i) {
            VarRecord r = onceRead().addressText(QStringLiteral("1")).area(7).count(1).hostKey(i);
            driver->addListOnceReadVar(&r, 1);
        }
        info.blockSize = 1;
        // The longest variable from address 13 that ends inside the address
        // space: far more blocks of 1 than the list holds.
        VarRecord r = onceRead().addressText(QStringLiteral("14")).area(areaType).count(65536 - 13);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(driver->addListOnceReadVar(&r, 0), listLimit);
        // A call that walked far past the list limit would take far longer.
        OS350_VERIFY_WITHIN(timer.elapsed(), 5000);
        QCOMPARE(driver->onceReadList.size(), listLimit);
        QCOMPARE(r.count, 1);
    }

    // Address texts that give no address, variables that end past the 16-bit
    // address space (as the read list builder and GetRegisterData refuse
    // them), a block size below 1 and missing settings queue nothing and
    // return 0, whatever the list holds.
    void onceReadRefused_data() {
        QTest::addColumn<QString>("addressText");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<bool>("settings");
        QTest::newRow("text 0") << QStringLiteral("0") << 7 << 2 << 64 << true;
        QTest::newRow("text abc") << QStringLiteral("abc") << 7 << 2 << 64 << true;
        QTest::newRow("empty text") << QString() << 7 << 2 << 64 << true;
        QTest::newRow("text -3") << QStringLiteral("-3") << 7 << 2 << 64 << true;
        QTest::newRow("words past 65536") << QStringLiteral("65536") << 7 << 2 << 64 << true;
        QTest::newRow("65536 words from 1") << QStringLiteral("2") << 5 << 65536 << 64 << true;
        QTest::newRow("2^31-1 words")
            << QStringLiteral("1") << 9 << std::numeric_limits<int>::max() << 64 << true;
        QTest::newRow("bits past 65536") << QStringLiteral("65530") << 2 << 8 << 64 << true;
        QTest::newRow("2^31-1 bits")
            << QStringLiteral("9") << 0 << std::numeric_limits<int>::max() << 64 << true;
        QTest::newRow("block size 0") << QStringLiteral("1") << 7 << 2 << 0 << true;
        QTest::newRow("block size -1") << QStringLiteral("1") << 7 << 2 << -1 << true;
        QTest::newRow("no settings") << QStringLiteral("1") << 7 << 2 << 64 << false;
    }
    void onceReadRefused() {
        QFETCH(QString, addressText);
        QFETCH(int, areaType);
        QFETCH(int, count);
        QFETCH(int, blockSize);
        QFETCH(bool, settings);
        VarRecord queued = onceRead().addressText(QStringLiteral("1")).area(7).count(1).hostKey(50);
        driver->addListOnceReadVar(&queued, 1);
        info.blockSize = blockSize;
        if (!settings)
            driver->setComInfo(nullptr);

        VarRecord r = onceRead()
                          .addressText(addressText)
                          .area(areaType)
                          .address(77)
                          .count(count)
                          .station(9)
                          .aux1(5);
        const VarRecord unchanged = r;
        QCOMPARE(driver->addListOnceReadVar(&r, 0), 0);
        QCOMPARE(driver->onceReadList.size(), 1);
        // A text that gives no address leaves the record as it was.
        if (blockSize >= 1 && settings)
            QVERIFY(sameRecord(r, unchanged));
    }

    // A variable that ends exactly at the end of the address space is queued.
    void onceReadUpToTheLastAddress_data() {
        QTest::addColumn<QString>("addressText");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("units");
        QTest::newRow("last word") << QStringLiteral("65536") << 7 << 1 << 65535 << 1;
        QTest::newRow("all words") << QStringLiteral("1") << 5 << 65536 << 65472 << 64;
        QTest::newRow("last 8 bits") << QStringLiteral("65529") << 2 << 8 << 65528 << 1;
        QTest::newRow("last bit") << QStringLiteral("65536") << 0 << 1 << 65528 << 1;
    }
    void onceReadUpToTheLastAddress() {
        QFETCH(QString, addressText);
        QFETCH(int, areaType);
        QFETCH(int, count);
        QFETCH(int, address);
        QFETCH(int, units);
        VarRecord r = onceRead().addressText(addressText).area(areaType).count(count);
        QVERIFY(driver->addListOnceReadVar(&r, 0) > 0);
        const VarRecord last =
            onceRead().addressText(addressText).area(areaType).address(address).count(units);
        QCOMPARE(os350test::describe(driver->onceReadList.last()), os350test::describe(last));
    }

    // The direct path appends the record as it is: no conversion, splitting,
    // duplicate test or settings needed.
    void onceReadDirectAppend() {
        VarRecord r = onceRead()
                          .addressText(QStringLiteral("abc"))
                          .area(7)
                          .address(77)
                          .count(150)
                          .station(9)
                          .aux1(5);
        const VarRecord unchanged = r;
        QCOMPARE(driver->addListOnceReadVar(&r, 1), 1);
        QCOMPARE(driver->addListOnceReadVar(&r, 1), 2);
        driver->setComInfo(nullptr);
        QCOMPARE(driver->addListOnceReadVar(&r, 1), 3);
        QVERIFY(sameRecord(r, unchanged));
        for (const VarRecord &q : driver->onceReadList)
            QVERIFY(sameRecord(q, unchanged));
    }

    // A batch of writes (as a host write of many bits or words queues them)
    // leaves the list exactly as adding the items one by one does: targets
    // replaced after the head, new ones appended up to the limit.
    void batchOfWritesMatchesOneByOne_data() {
        QTest::addColumn<int>("queued");
        QTest::addColumn<int>("batch");
        QTest::newRow("empty list") << 0 << 50;
        QTest::newRow("one queued") << 1 << 50;
        QTest::newRow("some queued") << 40 << 200;
        QTest::newRow("near the limit") << 1000 << 300;
        QTest::newRow("full list") << 1024 << 100;
    }
    void batchOfWritesMatchesOneByOne() {
        QFETCH(int, queued);
        QFETCH(int, batch);
        std::mt19937 random(uint(queued * 31 + batch));
        std::uniform_int_distribution<int> address(0, 60), station(1, 2), count(1, 2);
        auto randomWrite = [&](int n) {
            VarRecord w;
            w.operation = 1;
            w.areaType = 7;
            w.station = station(random);
            w.address = address(random);
            w.count = count(random);
            w.hostKey = n;
            w.data = QByteArray(2 * w.count, char(n));
            return w;
        };
        Ostrel_OS350 oneByOne;
        oneByOne.setComInfo(&info);
        for (int n = 0; n < queued; ++n) {
            const VarRecord w = randomWrite(n);
            driver->writeList.append(w);
            oneByOne.writeList.append(w);
        }
        std::vector<VarRecord> items;
        int expected = 0;
        for (int n = 0; n < batch; ++n) {
            items.push_back(randomWrite(1000 + n));
            expected = oneByOne.addListWriteVar(&items.back(), 0);
        }
        QCOMPARE(driver->addListWriteVars(items), expected);
        QCOMPARE(driver->writeList.size(), oneByOne.writeList.size());
        for (int i = 0; i < driver->writeList.size(); ++i)
            QVERIFY2(sameRecord(driver->writeList.at(i), oneByOne.writeList.at(i)),
                     qPrintable(QString::number(i)));
    }
};

QTEST_APPLESS_MAIN(ItemListsTest)
#include "tst_item_lists.moc"
