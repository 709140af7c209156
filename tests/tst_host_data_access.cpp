// SPDX-License-Identifier: MIT
// The host's reads of cached values and its writes: the host byte layout,
// both cache forms, the bounds of the static areas and of the address space,
// write items queued per bit or in word chunks, and the refused calls.
#include "driver/ostrel_os350.h"
#include "lists/address_text.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <climits>
#include <cstring>
#include <memory>

namespace {

using os350test::bytes::hex;

// Host data whose byte i is i + 1.
QByteArray counting(int n) {
    // Up to 255 bytes none of the values is 0, so padding zeros stand apart from host data, and a
    // byte's value gives its position: counting(7) is 01 02 03 04 05 06 07, and a chunk cut at the
    // wrong offset shows at once.
    QByteArray d;
    for (int i = 0; i < n; ++i)
        d.append(char(i + 1));
    return d;
}

// Renders a queue in its own order as "address+count" parts, so one string comparison covers
// number, order, start and length of the items: five words from address 0 in chunks of four read
// "0+4 4+1". An empty list gives an empty string.
QString items(const QList<VarRecord> &list) {
    QStringList out;
    for (const VarRecord &r : list)
        out << QStringLiteral("%1+%2").arg(r.address).arg(r.count);
    return out.join(QLatin1Char(' '));
}

} // namespace

// Address texts count from 1 and cache positions from 0, so text "6" stands for wordArea7[5]. The
// fixture base supplies the driver and its settings, which the tests change directly before
// calling in through get, read and set. QObject has to stay the first base class, as moc requires.
class HostDataAccessTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    int get(int areaType, const QString &text, int count, QByteArray &out, int station = 1) {
        // The caller keeps its own buffer and gets the raw result, 1 for accepted and 0 for
        // refused, so a test can also see which bytes of the buffer were left alone.
        return driver->getRegisterData(areaType, &text, station, &out, count);
    }
    // Starts from an empty array, so the length of the returned array is the one the driver gave
    // it and is compared along with the bytes. The word "refused" differs from the hex results
    // expected in these tests, so a refusal fails the comparison visibly.
    QByteArray read(int areaType, const QString &text, int count, int station = 1) {
        QByteArray out;
        if (get(areaType, text, count, out, station) != 1)
            return QByteArrayLiteral("refused");
        return out;
    }
    // The result depends on the write mode: storing directly gives 1, while queuing gives the
    // length of the write list afterwards. Either way 0 can mean a refusal.
    int set(int areaType, const QString &text, const QByteArray &data, int count, int station = 1,
            int hostKey = 11, int hostSubKey = 12) {
        const QString name = QStringLiteral("var");
        return driver->setRegisterData(&name, areaType, &text, station, &data, count, hostKey,
                                       hostSubKey);
    }

    // The ten static areas, byte for byte.
    QByteArray areas() {
        // Appending copies the bytes, so the snapshot keeps its contents when the areas change
        // later. Words are copied in memory order, which is enough because a snapshot is only
        // compared with another snapshot.
        QByteArray all;
        for (int t = 0; t <= 9; ++t) {
            int size = 0;
            if (t <= 4) {
                const std::uint8_t *p = os350test::bitArea(*driver, t, &size);
                all.append(reinterpret_cast<const char *>(p), size);
            } else {
                const std::uint16_t *p = os350test::wordArea(*driver, t, &size);
                // The size of a word area is counted in words, hence twice as many bytes; without
                // the factor the second half of each word area would go unchecked.
                all.append(reinterpret_cast<const char *>(p), 2 * size);
            }
        }
        return all;
    }

    // Sets each byte of the area, so a word area filled with 0xFF holds 0xFFFF words. Both
    // branches are cast to void pointers because the conditional operator finds no common type for
    // pointers to 8-bit and 16-bit elements.
    void fillArea(int areaType, int byte) {
        int size = 0;
        void *p = areaType <= 4
                      ? static_cast<void *>(os350test::bitArea(*driver, areaType, &size))
                      : static_cast<void *>(os350test::wordArea(*driver, areaType, &size));
        std::memset(p, byte, std::size_t(size) * (areaType <= 4 ? 1 : 2));
    }

  private slots:
    // Qt Test calls this before each test function and again for each data row, so settings,
    // cached values and queues changed by one row do not reach the next.
    void init() {
        reset();
        info.blockSize = 64;
        info.defaultStation = 1;
    }

    void readRefusesInvalidAddress_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<QString>("text");
        for (int multi = 0; multi <= 1; ++multi) {
            // Text "0" would become position -1, and "12abc" checks that a number followed by
            // other characters is not taken as 12.
            for (const char *text : {"0", "-1", "", "abc", "12abc"})
                QTest::addRow("%s, \"%s\"", multi ? "per station" : "one station", text)
                    << multi << QString::fromLatin1(text);
        }
    }
    void readRefusesInvalidAddress() {
        QFETCH(int, multiStation);
        QFETCH(QString, text);
        info.multiStation = multiStation;
        // A non-zero first word makes a wrong fallback to position 0 visible: the buffer would
        // then hold 3412 instead of aabb.
        driver->wordArea7[0] = 0x1234;
        QByteArray out = hex("aabb");
        QCOMPARE(get(7, text, 1, out), 0);
        QCOMPARE(out, hex("aabb"));
        // In the per-station form a read can create blocks, so the refusal has to come before any
        // block is looked up.
        QVERIFY(driver->stationBlocks.isEmpty());
    }

    void readWordsOneStation() {
        // Text "6" selects index 5, and the low byte comes first in host data: 0x1234 is delivered
        // as 34 12.
        driver->wordArea7[5] = 0x1234;
        QCOMPARE(read(7, QStringLiteral("6"), 1), hex("3412"));
        driver->wordArea7[6] = 0xABCD;
        QCOMPARE(read(7, QStringLiteral("6"), 2), hex("3412cdab"));
        // Stations are not told apart.
        QCOMPARE(read(7, QStringLiteral("6"), 1, 99), hex("3412"));
        // Other word areas are their own.
        QCOMPARE(read(8, QStringLiteral("6"), 1), hex("0000"));
    }

    void readBitsOneStation() {
        driver->bitArea2[0] = 0x05; // bits 0 and 2
        QByteArray out = hex("55555555555555555555");
        // QByteArray copies share their storage until one of them is modified. Writing into the
        // buffer without detaching it first would change this copy as well.
        const QByteArray shared = out;
        QCOMPARE(get(2, QStringLiteral("1"), 3, out), 1);
        QCOMPARE(out, hex("01000155555555555555"));
        // The host's other copy of the array is untouched.
        QCOMPARE(shared, hex("55555555555555555555"));
        QCOMPARE(read(2, QStringLiteral("1"), 3), hex("010001"));

        // One byte per bit, 0 or 1, across a byte boundary.
        driver->bitArea3[0] = 0x80;
        // Text "8" starts at position 7, the top bit of byte 0, which is on. 0xFD is 11111101 in
        // binary, so positions 8, 9 and 10 give 1, 0 and 1, and the four bytes are 01 01 00 01.
        driver->bitArea3[1] = 0xFD;
        QCOMPARE(read(3, QStringLiteral("8"), 4), hex("01010001"));
    }

    // Positions past the end of a static area read as 0; the storage that
    // follows the area is never read.
    void readStopsAtAreaEnd_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        // How many of the requested positions, counted from the first, still lie in the area. Text
        // "1020" starts at word 1019; with 5 inside, words 1019 to 1023 are real and the other
        // three of the eight must read as 0.
        QTest::addColumn<int>("inside");
        QTest::newRow("area 0, bits 126..129") << 0 << "127" << 4 << 2;
        QTest::newRow("area 1, bits 128..130") << 1 << "129" << 3 << 0;
        QTest::newRow("area 2, bits 1023..1024") << 2 << "1024" << 2 << 1;
        QTest::newRow("area 3, bits 250..259") << 3 << "251" << 10 << 6;
        QTest::newRow("area 4, bits 249..258") << 4 << "250" << 10 << 7;
        QTest::newRow("area 5, words 30..33") << 5 << "31" << 4 << 2;
        QTest::newRow("area 6, word 32") << 6 << "33" << 1 << 0;
        QTest::newRow("area 7, words 1019..1026") << 7 << "1020" << 8 << 5;
        QTest::newRow("area 8, words 255..256") << 8 << "256" << 2 << 1;
        QTest::newRow("area 9, words 254..259") << 9 << "255" << 6 << 2;
        // A start beyond the area but inside the 16-bit address space is still accepted: the call
        // returns 1 and delivers zeros, unlike an address past 65535, which is refused.
        QTest::newRow("area 7, words 59999..60001") << 7 << "60000" << 3 << 0;
        QTest::newRow("area 1, last address") << 1 << "65536" << 1 << 0;
    }
    void readStopsAtAreaEnd() {
        QFETCH(int, areaType);
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(int, inside);
        // Every position of the area is set, and so is what follows it: the
        // next area, or the fields after the last one.
        fillArea(areaType, 0xFF);
        // Area 9 has no successor among the static areas, so for that row the fields set below
        // stand in as the neighbouring storage. The neighbour's 0xEE pattern is neither the 0xFF
        // of the area nor the expected 0.
        if (areaType < 9)
            fillArea(areaType + 1, 0xEE);
        driver->flashArg0 = driver->flashArg1 = driver->flashArg2 = int(0xEEEEEEEE);

        QByteArray expected;
        for (int i = 0; i < count; ++i) {
            // A bit takes one byte of host data and a word takes two. Four positions with two
            // inside give 01 01 00 00 for bits, and four FF bytes followed by four 00 bytes for
            // words.
            if (areaType <= 4)
                expected.append(i < inside ? '\1' : '\0');
            else
                expected.append(i < inside ? QByteArray(2, '\xFF') : QByteArray(2, '\0'));
        }
        // The buffer is larger than either form needs, so there is a tail to check: after the
        // result, 4 bytes remain for words and count + 4 for bits, and they must keep their 0x55.
        QByteArray out = QByteArray(2 * count + 4, '\x55');
        QCOMPARE(get(areaType, text, count, out), 1);
        QCOMPARE(out.left(expected.size()), expected);
        QCOMPARE(out.mid(expected.size()), QByteArray(2 * count + 4 - expected.size(), '\x55'));
    }

    void readCreatesStationBlocks() {
        info.multiStation = 1;
        QCOMPARE(read(7, QStringLiteral("101"), 1, 3), hex("0000"));
        QCOMPARE(driver->stationBlocks.size(), 1);
        // The reference points into the list and may become invalid when the list grows, so all
        // its fields are checked before the next read adds a block.
        const StationBlock &b = driver->stationBlocks.first();
        QCOMPARE(b.station, 3);
        QCOMPARE(b.areaType, 7);
        QCOMPARE(b.blockAddress, 100);
        // A word needs two bytes, yet a new word block starts with four zero bytes; only the
        // leading two make up the value that a read delivers.
        QCOMPARE(b.values.bytes(), hex("00000000"));

        // Bits share a block per byte: 13..15 one block, 16 the next.
        QCOMPARE(read(1, QStringLiteral("14"), 3, 2), hex("000000"));
        QCOMPARE(driver->stationBlocks.size(), 2);
        // A bit block is addressed by the first bit of its byte, not by the bit asked for:
        // position 13 lies in the byte that starts at 8.
        QCOMPARE(driver->stationBlocks.last().blockAddress, 8);
        QCOMPARE(read(1, QStringLiteral("14"), 4, 2), hex("00000000"));
        QCOMPARE(driver->stationBlocks.size(), 3);
        QCOMPARE(driver->stationBlocks.last().blockAddress, 16);
        // Reading again finds the same blocks.
        QCOMPARE(read(7, QStringLiteral("101"), 1, 3), hex("0000"));
        QCOMPARE(driver->stationBlocks.size(), 3);
    }

    void readStationBlocks() {
        info.multiStation = 1;
        // The static areas play no part in this form.
        driver->wordArea7[0] = 0xFFFF;
        driver->bitArea1[1] = 0xFF;
        QCOMPARE(set(7, QStringLiteral("1"), hex("34127856"), 2, 2), 1);
        // Text "14" is position 13. Reading three bits from text "13" later covers positions 12 to
        // 14, so the bit that was set must appear in the middle: 00 01 00.
        QCOMPARE(set(1, QStringLiteral("14"), hex("01"), 1, 2), 1);
        QCOMPARE(read(7, QStringLiteral("1"), 3, 2), hex("341278560000"));
        QCOMPARE(read(7, QStringLiteral("1"), 2, 3), hex("00000000"));
        QCOMPARE(read(1, QStringLiteral("13"), 3, 2), hex("000100"));
        QCOMPARE(read(1, QStringLiteral("13"), 3, 3), hex("000000"));

        // A word block short of two bytes, or a bit block without its byte,
        // reads as 0; longer blocks give their leading bytes.
        {
            // The blocks are edited directly, so the test holds the cache mutex itself. The inner
            // braces end the lock before the reads that follow.
            QMutexLocker lock(&driver->cacheMutex);
            // findOrCreateBlock takes station, area and block address, and its result is used as
            // an index into the block list. Station 4 has no blocks yet, so these calls create
            // them.
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(4, 7, 0)].values =
                BlockValues(hex("12"));
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(4, 7, 1)].values =
                BlockValues(hex("341299"));
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(4, 1, 0)].values =
                BlockValues(QByteArray());
            driver->stationBlocks[driver->registerCache().findOrCreateBlock(4, 1, 8)].values =
                BlockValues(hex("ff00"));
        }
        QCOMPARE(read(7, QStringLiteral("1"), 2, 4), hex("00003412"));
        // Text "8" covers positions 7 and 8. Position 7 falls in the empty block at 0 and gives 0;
        // position 8 is the lowest bit of the FF in the block at 8 and gives 1.
        QCOMPARE(read(1, QStringLiteral("8"), 2, 4), hex("0001"));
    }

    void readNothingForOtherAreasOrCounts_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        for (int multi = 0; multi <= 1; ++multi) {
            const char *mode = multi ? "per station" : "one station";
            QTest::addRow("%s, area 10", mode) << multi << 10 << 2;
            QTest::addRow("%s, area -1", mode) << multi << -1 << 2;
            QTest::addRow("%s, count 0", mode) << multi << 7 << 0;
            QTest::addRow("%s, count -1", mode) << multi << 7 << -1;
            QTest::addRow("%s, bit count -5", mode) << multi << 1 << -5;
        }
    }
    void readNothingForOtherAreasOrCounts() {
        QFETCH(int, multiStation);
        QFETCH(int, areaType);
        QFETCH(int, count);
        info.multiStation = multiStation;
        driver->wordArea7[0] = 0x1234;
        QByteArray out = hex("aabb");
        // An unknown area or a count below 1 is accepted with nothing to deliver: the result is 1,
        // but the buffer keeps its bytes and no block is created. Callers cannot tell from the
        // result alone that no value was read.
        QCOMPARE(get(areaType, QStringLiteral("1"), count, out), 1);
        QCOMPARE(out, hex("aabb"));
        QVERIFY(driver->stationBlocks.isEmpty());
    }

    // A run that ends past the 16-bit address space is refused whole.
    void addressSpaceBound_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("accepted");
        // The rule is zero-based start plus count at most 65536. Text "65536" is position 65535,
        // so one word just fits (65535 + 1), while two words would end at 65537.
        QTest::newRow("65535, 1 word") << "65536" << 1 << true;
        QTest::newRow("65534, 2 words") << "65535" << 2 << true;
        QTest::newRow("65535, 2 words") << "65536" << 2 << false;
        QTest::newRow("0, 65536 words") << "1" << 65536 << true;
        QTest::newRow("0, 65537 words") << "1" << 65537 << false;
        QTest::newRow("65536, 1 word") << "65537" << 1 << false;
        // 59999 + INT_MAX does not fit in an int, so a bound check that simply adds the two could
        // wrap to a negative number and let the run through.
        QTest::newRow("59999, INT_MAX words") << "60000" << INT_MAX << false;
        QTest::newRow("INT_MAX - 1, 1 word") << "2147483647" << 1 << false;
    }
    void addressSpaceBound() {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(bool, accepted);
        info.multiStation = 1;
        QByteArray out = hex("aabb");
        QCOMPARE(get(7, text, count, out), accepted ? 1 : 0);
        if (!accepted) {
            QCOMPARE(out, hex("aabb"));
            QVERIFY(driver->stationBlocks.isEmpty());
        } else {
            QCOMPARE(out.size(), qMax(2, 2 * count));
        }
        // A fresh driver starts without the blocks the read has just created. It needs the
        // settings again, because without them reads and writes are refused.
        driver = std::make_unique<Ostrel_OS350>();
        driver->setComInfo(&info);

        // Written straight into the cache.
        const QByteArray data(2 * 4, '\1');
        QCOMPARE(set(7, text, data, count), accepted ? 1 : 0);
        if (!accepted)
            QVERIFY(driver->stationBlocks.isEmpty());

        // Queued.
        info.writeMode = 2;
        // The result of a queued write is the list length, and the list starts empty. With chunks
        // of 1024 words the largest accepted run, 65536 words, becomes 64 items.
        info.blockSize = 1024;
        const int queued = set(7, text, data, count);
        QCOMPARE(queued, accepted ? int(driver->writeList.size()) : 0);
        QCOMPARE(driver->writeList.isEmpty(), !accepted);
    }

    void refusesNullPointers_data() {
        QTest::addColumn<int>("writeMode");
        QTest::newRow("direct") << 0;
        QTest::newRow("queued") << 2;
    }
    void refusesNullPointers() {
        QFETCH(int, writeMode);
        info.writeMode = writeMode;
        // With blocks per station, a direct write that got past a missing argument could leave a
        // station block behind, which the last check would catch.
        info.multiStation = 1;
        const QString text = QStringLiteral("1");
        const QString name = QStringLiteral("n");
        const QByteArray data = hex("0100");
        QByteArray out = hex("aabb");
        QCOMPARE(driver->getRegisterData(7, nullptr, 1, &out, 1), 0);
        QCOMPARE(driver->getRegisterData(7, &text, 1, nullptr, 1), 0);
        QCOMPARE(out, hex("aabb"));
        QCOMPARE(driver->setRegisterData(nullptr, 7, &text, 1, &data, 1, 0, 0), 0);
        QCOMPARE(driver->setRegisterData(&name, 7, nullptr, 1, &data, 1, 0, 0), 0);
        QCOMPARE(driver->setRegisterData(&name, 7, &text, 1, nullptr, 1, 0, 0), 0);
        // Bits and words are queued differently, one item per bit against chunks, so the missing
        // name is tried with a bit area too.
        QCOMPARE(driver->setRegisterData(nullptr, 2, &text, 1, &data, 1, 0, 0), 0);
        QVERIFY(driver->writeList.isEmpty());
        QVERIFY(driver->stationBlocks.isEmpty());
    }

    void refusesWithoutSettings() {
        driver = std::make_unique<Ostrel_OS350>();
        driver->wordArea7[0] = 0x1234;
        QByteArray out = hex("aabb");
        QCOMPARE(get(7, QStringLiteral("1"), 1, out), 0);
        QCOMPARE(out, hex("aabb"));
        const QByteArray before = areas();
        QCOMPARE(set(7, QStringLiteral("1"), hex("7856"), 1), 0);
        QCOMPARE(set(2, QStringLiteral("1"), hex("01"), 1), 0);
        QCOMPARE(areas(), before);
        QVERIFY(driver->writeList.isEmpty());
    }

    void writeWordsInChunks_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("dataBytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("area 7, 10 words by 4") << 7 << 4 << "1" << 10 << 20 << "0+4 4+4 8+2";
        QTest::newRow("area 6, 8 words by 4") << 6 << 4 << "1" << 8 << 16 << "0+4 4+4";
        QTest::newRow("area 9, 3 words by 4") << 9 << 4 << "101" << 3 << 6 << "100+3";
        QTest::newRow("area 7, 3 words by 1") << 7 << 1 << "5" << 3 << 6 << "4+1 5+1 6+1";
        // Seven bytes cover words 0 to 2 and the low byte of word 3. The first chunk is therefore
        // sent as 01 to 07 and a 00, and the second chunk, word 4, is all zeros.
        QTest::newRow("area 7, data too short") << 7 << 4 << "1" << 5 << 7 << "0+4 4+1";
        QTest::newRow("area 9, no data") << 9 << 64 << "11" << 2 << 0 << "10+2";
        // The count decides how much is sent: two words take four of the nine bytes and the rest
        // are ignored.
        QTest::newRow("area 7, data too long") << 7 << 4 << "1" << 2 << 9 << "0+2";
    }
    void writeWordsInChunks() {
        QFETCH(int, areaType);
        QFETCH(int, blockSize);
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(int, dataBytes);
        QFETCH(QString, expected);
        info.writeMode = 2;
        info.blockSize = blockSize;
        info.encapsulated = 1;
        info.linkId = 33;
        info.defaultStation = 7;
        const QByteArray data = counting(dataBytes);
        const QByteArray before = areas();
        // The station argument is 5, but the expected items carry 7: in the one-station form the
        // default station replaces the argument.
        const int n = set(areaType, text, data, count, 5, 21, 22);
        QCOMPARE(items(driver->writeList), expected);
        QCOMPARE(n, int(driver->writeList.size()));
        const int first = os350::addressFromText(text);
        for (const VarRecord &r : std::as_const(driver->writeList)) {
            // Data bytes of the chunk's words, a missing byte being 0.
            const int from = 2 * (r.address - first);
            // A chunk that starts behind the last data byte gets an empty array from mid. In the
            // short-data row the chunk at address 4 starts at byte 8 of 7, and the next line fills
            // it up with two zeros.
            QByteArray want = data.mid(from, 2 * r.count);
            want.append(QByteArray(2 * r.count - want.size(), '\0'));
            // The chunk's address and count are checked above.
            const VarRecord chunk = os350test::item()
                                        .write()
                                        .hostKey(21)
                                        .hostSubKey(22)
                                        .encapsulated(1)
                                        .linkId(33)
                                        .name(QStringLiteral("var"))
                                        .addressText(text)
                                        .station(7)
                                        .area(areaType)
                                        .address(r.address)
                                        .count(r.count)
                                        .data(want);
            QCOMPARE(os350test::describe(r), os350test::describe(chunk));
        }
        // Nothing is stored before the PLC has it.
        QCOMPARE(areas(), before);
    }

    void writeBitsOneItemEach_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("sent");
        // The byte 02 goes into the item unchanged; queuing does not reduce host bytes to 0 or 1.
        QTest::newRow("area 1") << 1 << hex("010002") << hex("010002");
        QTest::newRow("area 2") << 2 << hex("010002") << hex("010002");
        QTest::newRow("area 4") << 4 << hex("010002") << hex("010002");
        QTest::newRow("area 2, data too short") << 2 << hex("01") << hex("010000");
    }
    void writeBitsOneItemEach() {
        QFETCH(int, areaType);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, sent);
        info.writeMode = 2;
        info.blockSize = 1; // not used for bits
        const QByteArray before = areas();
        QCOMPARE(set(areaType, QStringLiteral("5"), data, 3, 1, 21, 22), 3);
        QCOMPARE(items(driver->writeList), QStringLiteral("4+1 5+1 6+1"));
        for (int i = 0; i < 3; ++i) {
            const VarRecord bit = os350test::item()
                                      .write()
                                      .hostKey(21)
                                      .hostSubKey(22)
                                      .encapsulated(info.encapsulated)
                                      .linkId(info.linkId)
                                      .name(QStringLiteral("var"))
                                      .addressText(QStringLiteral("5"))
                                      .station(1)
                                      .area(areaType)
                                      .address(4 + i)
                                      .count(1)
                                      .data(sent.mid(i, 1));
            QCOMPARE(os350test::describe(driver->writeList.at(i)), os350test::describe(bit));
        }
        QCOMPARE(areas(), before);
    }

    // After a failed exchange the queued values are shown in the cache at
    // once; otherwise the cache waits for the PLC.
    void writeThroughAfterFailure_data() {
        QTest::addColumn<bool>("failed");
        QTest::newRow("last exchange failed") << true;
        QTest::newRow("last exchange succeeded") << false;
    }
    void writeThroughAfterFailure() {
        QFETCH(bool, failed);
        info.writeMode = 2;
        info.blockSize = 2;
        driver->lastExchangeFailed = failed;
        driver->bitArea2[0] = 0x60; // bits 5 and 6 on
        QCOMPARE(set(2, QStringLiteral("5"), hex("010002"), 3), 3);
        // The list already holds the three bit items, so the two word chunks bring the result to
        // 5. The fifth data byte is the low byte of the last word, whose missing high byte counts
        // as 0, giving 0x0011.
        QCOMPARE(set(7, QStringLiteral("3"), hex("3412785611"), 3), 5);
        QCOMPARE(items(driver->writeList), QStringLiteral("4+1 5+1 6+1 2+2 4+1"));
        // Only a byte of 1 switches a bit on.
        QCOMPARE(driver->bitArea2[0], std::uint8_t(failed ? 0x10 : 0x60));
        QCOMPARE(driver->wordArea7[2], std::uint16_t(failed ? 0x1234 : 0));
        QCOMPARE(driver->wordArea7[3], std::uint16_t(failed ? 0x5678 : 0));
        QCOMPARE(driver->wordArea7[4], std::uint16_t(failed ? 0x0011 : 0));
    }

    void writeRefusedForUnsendableAreas_data() {
        QTest::addColumn<int>("areaType");
        for (int t : {0, 3, 5, 8, 10, -1})
            QTest::addRow("area %d", t) << t;
    }
    void writeRefusedForUnsendableAreas() {
        QFETCH(int, areaType);
        info.writeMode = 2;
        // After a failed exchange an accepted write also changes the cache. With the flag set,
        // comparing the areas shows that a refused write leaves no values behind either.
        driver->lastExchangeFailed = true;
        const QByteArray before = areas();
        QCOMPARE(set(areaType, QStringLiteral("1"), hex("01000100"), 2), 0);
        QVERIFY(driver->writeList.isEmpty());
        QCOMPARE(areas(), before);
    }

    void writeRefusedWithoutBlockSize_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("blockSize");
        for (int t : {6, 7, 9})
            for (int b : {0, -1, INT_MIN})
                QTest::addRow("area %d, block size %d", t, b) << t << b;
    }
    void writeRefusedWithoutBlockSize() {
        QFETCH(int, areaType);
        QFETCH(int, blockSize);
        info.writeMode = 2;
        info.blockSize = blockSize;
        driver->lastExchangeFailed = true;
        const QByteArray before = areas();
        QCOMPARE(set(areaType, QStringLiteral("1"), hex("01020304"), 2), 0);
        QVERIFY(driver->writeList.isEmpty());
        QCOMPARE(areas(), before);
        // Bits go one item each and need no block size.
        QCOMPARE(set(2, QStringLiteral("1"), hex("0101"), 2), 2);
    }

    void writeNothingForCountBelowOne_data() {
        QTest::addColumn<int>("writeMode");
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("result");
        // A result of 0 for the queued rows is the length of the still empty list, while the
        // direct rows report 1 for a call accepted with nothing to store.
        for (int count : {0, -1, INT_MIN}) {
            QTest::addRow("queued bits, count %d", count) << 2 << 0 << 2 << count << 0;
            QTest::addRow("queued words, count %d", count) << 2 << 0 << 7 << count << 0;
            QTest::addRow("direct words, count %d", count) << 0 << 0 << 7 << count << 1;
            QTest::addRow("direct bits per station, count %d", count) << 0 << 1 << 2 << count << 1;
        }
    }
    void writeNothingForCountBelowOne() {
        QFETCH(int, writeMode);
        QFETCH(int, multiStation);
        QFETCH(int, areaType);
        QFETCH(int, count);
        QFETCH(int, result);
        info.writeMode = writeMode;
        info.multiStation = multiStation;
        driver->lastExchangeFailed = true;
        const QByteArray before = areas();
        QCOMPARE(set(areaType, QStringLiteral("1"), hex("01010101"), count), result);
        QVERIFY(driver->writeList.isEmpty());
        QVERIFY(driver->stationBlocks.isEmpty());
        QCOMPARE(areas(), before);
    }

    // Write modes other than 2 store the values at once and queue nothing,
    // whatever the area type.
    void writeDirectly_data() {
        QTest::addColumn<int>("writeMode");
        QTest::addColumn<int>("multiStation");
        for (int mode : {0, 1, 3, -1})
            for (int multi = 0; multi <= 1; ++multi)
                QTest::addRow("write mode %d, %s", mode, multi ? "per station" : "one station")
                    << mode << multi;
    }
    void writeDirectly() {
        QFETCH(int, writeMode);
        QFETCH(int, multiStation);
        info.writeMode = writeMode;
        info.multiStation = multiStation;
        QCOMPARE(set(5, QStringLiteral("3"), hex("34127856"), 2, 4), 1);
        // Text "10" starts at position 9, so the bytes 01 02 01 go to bits 9, 10 and 11. The 02
        // counts as off, which is why the read gives back 01 00 01.
        QCOMPARE(set(0, QStringLiteral("10"), hex("010201"), 3, 4), 1);
        QVERIFY(driver->writeList.isEmpty());
        QCOMPARE(read(5, QStringLiteral("3"), 2, 4), hex("34127856"));
        QCOMPARE(read(0, QStringLiteral("10"), 3, 4), hex("010001"));
        if (multiStation) {
            // Kept under the station given.
            QCOMPARE(read(5, QStringLiteral("3"), 2, 5), hex("00000000"));
            QCOMPARE(driver->wordArea5[2], std::uint16_t(0));
        } else {
            QCOMPARE(driver->wordArea5[2], std::uint16_t(0x1234));
            QCOMPARE(driver->wordArea5[3], std::uint16_t(0x5678));
            QCOMPARE(driver->bitArea0[1], std::uint8_t(0x0A)); // bits 9 and 11
        }
    }

    void stationOfWriteItems_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("station");
        QTest::newRow("one station: default station") << 0 << 8;
        QTest::newRow("per station: the argument") << 1 << 5;
    }
    void stationOfWriteItems() {
        QFETCH(int, multiStation);
        QFETCH(int, station);
        info.writeMode = 2;
        info.multiStation = multiStation;
        info.defaultStation = 8;
        QCOMPARE(set(7, QStringLiteral("1"), hex("0100"), 1, 5), 1);
        // The word item is still queued, so this returns 2. Bits and words are both tried because
        // each kind of item must get its station by the same rule.
        QCOMPARE(set(2, QStringLiteral("1"), hex("01"), 1, 5), 2);
        for (const VarRecord &r : std::as_const(driver->writeList))
            QCOMPARE(r.station, station);
    }

    // The result is the write list's length after the last item was handed
    // on, including a queued write that a newer one replaced.
    void resultIsWriteListLength() {
        info.writeMode = 2;
        info.blockSize = 4;
        const QByteArray first = counting(20);
        QCOMPARE(set(7, QStringLiteral("1"), first, 10), 3);
        // The head is never replaced, so its chunk is queued again; the
        // other two replace their queued twins.
        const QByteArray second(20, '\x7F');
        // Only the chunk at address 0 is added, which takes the length from 3 to 4. The chunks at
        // 4 and 8 keep their places in the queue and take the new data, as the comparisons below
        // show chunk by chunk.
        QCOMPARE(set(7, QStringLiteral("1"), second, 10), 4);
        QCOMPARE(items(driver->writeList), QStringLiteral("0+4 4+4 8+2 0+4"));
        QCOMPARE(driver->writeList.at(0).data, first.left(8));
        QCOMPARE(driver->writeList.at(1).data, second.mid(8, 8));
        QCOMPARE(driver->writeList.at(2).data, second.mid(16, 4));
        QCOMPARE(driver->writeList.at(3).data, second.left(8));
        QCOMPARE(set(2, QStringLiteral("1"), hex("01"), 1), 5);
    }
};

// Runs the tests without creating an application object. The moc output is included after the
// class because a Q_OBJECT class defined in a .cpp file needs it in the same translation unit.
QTEST_APPLESS_MAIN(HostDataAccessTest)
#include "tst_host_data_access.moc"
