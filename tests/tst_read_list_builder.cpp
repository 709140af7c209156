// SPDX-License-Identifier: MIT
// The cyclic read list builder: per-area merging for one station, per-variable
// blocks with de-duplication for several, the item template, the cycle reset,
// the refused calls and the helpers that split and sort.
#include "driver/ostrel_os350.h"
#include "lists/read_list_builder.h"

#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <climits>
#include <memory>
#include <random>
#include <vector>

namespace {

// Host variables written as "area/text/count" or "area/text/count/station",
// separated by spaces; each is named v0, v1, ... in order.
QList<HostVarDesc> descs(const QString &text) {
    // Fields are split on "/" and read by position, so each part needs at least area, text and
    // count; only the station may be missing. The address text stays a string here, because
    // turning it into a number is part of what the rebuild is tested for.
    QList<HostVarDesc> list;
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList f = part.split(QLatin1Char('/'));
        HostVarDesc d{};
        d.areaType = std::uint8_t(f.at(0).toInt());
        d.addressText = f.at(1);
        d.count = f.at(2).toInt();
        d.station = f.size() > 3 ? std::uint8_t(f.at(3).toInt()) : std::uint8_t(0);
        // The size is read before the append, so the first variable is v0 and the numbers follow
        // the order of the text.
        d.name = QStringLiteral("v%1").arg(list.size());
        list.append(d);
    }
    return list;
}

// Takes the address text as its own argument, so a test can pass texts that the space-separated
// form above cannot carry, such as " 12". The text counts from 1 while the built items count from
// 0: text "11" ends up as address 10.
HostVarDesc desc(int areaType, const QString &text, int count, int station = 0,
                 const QString &name = QString()) {
    HostVarDesc d{};
    d.areaType = std::uint8_t(areaType);
    d.addressText = text;
    d.count = count;
    d.station = std::uint8_t(station);
    d.name = name;
    return d;
}

// The list as "area:address+count" items (with "@station" when asked).
QString shape(const QList<VarRecord> &list, bool withStation) {
    // Gives each item's area, address and count as they stand in the list, in list order, so one
    // string comparison checks the number of items, their order and their extents together. Names
    // and address texts do not show up in it and are compared separately where they matter.
    QStringList out;
    for (const VarRecord &r : list) {
        QString s = QStringLiteral("%1:%2+%3").arg(r.areaType).arg(r.address).arg(r.count);
        if (withStation)
            s += QStringLiteral("@%1").arg(r.station);
        out << s;
    }
    return out.join(QLatin1Char(' '));
}

// The tag goes into hostKey, which the sort tests use to tell items with equal addresses apart.
// With it, a test can see not only that the addresses are in order but also which of two equal
// ones came first.
VarRecord tagged(int address, int tag) {
    VarRecord r;
    r.address = address;
    r.hostKey = tag;
    return r;
}

} // namespace

// Each test sets fields of `info`, runs the rebuild through `driver` and then inspects
// `driver->readList`. In the one-station mode (multiStation 0) variables are sorted and merged per
// area; in the other mode each variable is split on its own and repeated blocks are dropped. The
// fixed tables give hand-worked cases, and the random tests at the end compare the driver with
// simple models written in the test itself.
class ReadListBuilderTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    int rebuild(const QList<HostVarDesc> &list) { return driver->reCreatReadVarList(&list); }

    // Leaves recognisable items behind, named "old" and placed from address 1000 up, so that a
    // test can tell whether a call cleared the list, kept it or appended to it.
    void fillReadList(int n) {
        for (int i = 0; i < n; ++i) {
            VarRecord old;
            old.name = QStringLiteral("old");
            old.address = 1000 + i;
            driver->readList.append(old);
        }
    }

  private slots:
    // Qt Test runs this before every test function and again before every data row, so a block
    // size or mode set by one row does not reach the next. Tests that set no block size work with
    // 64.
    void init() {
        reset();
        info.blockSize = 64;
        info.defaultStation = 1;
    }

    // In the expected strings the address of a bit area (0 to 4) is a bit number but its count is
    // in bytes; for the other areas both are in words. The block size is likewise bytes for bit
    // areas and words for the rest, so block size 2 covers 16 bits.
    void builds_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QString>("vars");
        QTest::addColumn<QString>("expected");

        // One station: per area, sorted and merged while the span from the
        // open block's start fits in the block size.
        QTest::newRow("words 10+2 and 40+4 merge") << 0 << 64 << "7/11/2 7/41/4"
                                                   << "7:10+34";
        // The span runs from the start of the open block to the end of the new item: 80 + 4 - 10 =
        // 74, more than 64, so a second block opens. The next two rows sit on the limit itself: 70
        // + 4 - 10 = 64 still merges, 71 + 4 - 10 = 65 does not.
        QTest::newRow("words 10+2 and 80+4 span 74") << 0 << 64 << "7/11/2 7/81/4"
                                                     << "7:10+2 7:80+4";
        QTest::newRow("words span exactly the block size") << 0 << 64 << "7/11/2 7/71/4"
                                                           << "7:10+64";
        QTest::newRow("words span one past the block size") << 0 << 64 << "7/11/2 7/72/4"
                                                            << "7:10+2 7:71+4";
        QTest::newRow("word inside the open block") << 0 << 64 << "7/11/4 7/13/1"
                                                    << "7:10+4";
        QTest::newRow("word overlapping the open block's end") << 0 << 64 << "7/11/4 7/13/5"
                                                               << "7:10+7";
        QTest::newRow("adjacent words") << 0 << 64 << "7/11/2 7/13/2"
                                        << "7:10+4";
        QTest::newRow("150 words in 64/64/22") << 0 << 64 << "7/101/150"
                                               << "7:100+64 7:164+64 7:228+22";
        // The last piece of a split variable stays open for merging. It starts at 228 with 22
        // words; the next variable ends at 259 + 2 = 261, and 261 - 228 = 33 fits in 64, so both
        // share one block.
        QTest::newRow("short variable after a split one") << 0 << 64 << "7/101/150 7/260/2"
                                                          << "7:100+64 7:164+64 7:228+33";
        // A bit block starts at the byte boundary below its first bit: 13 goes down to 8, and bits
        // 8 to 18 need 2 bytes. The second variable ends at bit 34, a span of 34 - 8 = 26 bits
        // against a limit of 16, so it opens its own block at 24.
        QTest::newRow("bits 13+6 then 30+4, block size 2") << 0 << 2 << "1/14/6 1/31/4"
                                                           << "1:8+2 1:24+2";
        // Whole bytes are read, so the first block covers bits 8 to 23 although its variable ends
        // at bit 18. Bits 19 to 21 are therefore already covered and add nothing.
        QTest::newRow("bit inside the open byte block") << 0 << 2 << "1/14/6 1/20/3"
                                                        << "1:8+2";
        // The first variable needs 1 byte. The second ends at bit 11, so the span of 11 bits is
        // rounded up to 2 bytes and the block grows in place.
        QTest::newRow("bit block grows to whole bytes") << 0 << 2 << "1/1/3 1/10/2"
                                                        << "1:0+2";
        QTest::newRow("bits 0..39 split, block size 2") << 0 << 2 << "0/1/40"
                                                        << "0:0+2 0:16+2 0:32+1";
        QTest::newRow("unsorted input is sorted") << 0 << 64 << "7/81/4 7/11/2 7/41/4"
                                                  << "7:10+34 7:80+4";
        QTest::newRow("ascending area order") << 0 << 64 << "9/1/1 0/1/1 5/3/2 2/9/1 8/5/1 4/1/8"
                                              << "0:0+1 2:8+1 4:0+1 5:2+2 8:4+1 9:0+1";
        QTest::newRow("no block crosses areas") << 0 << 64 << "6/1/2 7/3/2"
                                                << "6:0+2 7:2+2";
        QTest::newRow("area above 9 skipped") << 0 << 64 << "10/1/1 7/1/1 200/1/1"
                                              << "7:0+1";

        // Several stations: each variable on its own, split by the block
        // size, duplicates dropped, in description order.
        QTest::newRow("per variable: same key once") << 1 << 64 << "7/11/2/1 7/11/2/1"
                                                     << "7:10+2@1";
        QTest::newRow("per variable: two stations") << 1 << 64 << "7/11/2/1 7/11/2/2"
                                                    << "7:10+2@1 7:10+2@2";
        QTest::newRow("per variable: same address, other count") << 1 << 64 << "7/11/2/1 7/11/3/1"
                                                                 << "7:10+2@1 7:10+3@1";
        QTest::newRow("per variable: same address, other area") << 1 << 64 << "6/11/2/1 7/11/2/1"
                                                                << "6:10+2@1 7:10+2@1";
        QTest::newRow("per variable: never merged") << 1 << 64 << "7/11/2/1 7/13/2/1"
                                                    << "7:10+2@1 7:12+2@1";
        // Here a bit variable's byte count is (bit offset in the first byte + bits) / 8 + 1, which
        // differs from the one-station rounding when the range ends on a byte boundary: (0 + 8) /
        // 8 + 1 = 2 for this row, where the one-station mode gives 1.
        QTest::newRow("per variable: bit 16 with 8 bits") << 1 << 64 << "1/17/8/1"
                                                          << "1:16+2@1";
        QTest::newRow("per variable: bit 13 with 3 bits") << 1 << 64 << "1/14/3/1"
                                                          << "1:8+2@1";
        QTest::newRow("per variable: 150 words") << 1 << 64 << "7/101/150/3"
                                                 << "7:100+64@3 7:164+64@3 7:228+22@3";
        // The 40 bits give 40 / 8 + 1 = 6 bytes, hence three blocks of 2. The address moves on by
        // 16 bits per block, not by 2, because addresses of bit areas count bits.
        QTest::newRow("per variable: 40 bits, block size 2") << 1 << 2 << "0/1/40/1"
                                                             << "0:0+2@1 0:16+2@1 0:32+2@1";
        // Duplicates are looked for block by block, not variable by variable. The first variable
        // gives 0+4 and 4+4, so the two shorter ones, which each match one of these blocks
        // exactly, add nothing.
        QTest::newRow("per variable: one block of a split repeated")
            << 1 << 4 << "7/1/8/1 7/1/4/1 7/5/4/1"
            << "7:0+4@1 7:4+4@1";
        QTest::newRow("per variable: description order")
            << 1 << 64 << "9/1/1/1 0/1/1/1 5/3/2/1 7/41/1/1 7/11/1/1"
            << "9:0+1@1 0:0+1@1 5:2+2@1 7:40+1@1 7:10+1@1";
        // Unlike the one-station mode, which drops areas above 9, this mode keeps them and treats
        // address and count as words.
        QTest::newRow("per variable: area above 9 read as words") << 1 << 64 << "12/5/3/2"
                                                                  << "12:4+3@2";
    }
    void builds() {
        QFETCH(int, multiStation);
        QFETCH(int, blockSize);
        QFETCH(QString, vars);
        QFETCH(QString, expected);
        info.multiStation = multiStation;
        info.blockSize = blockSize;
        const int n = rebuild(descs(vars));
        QCOMPARE(shape(driver->readList, multiStation != 0), expected);
        // The return value of the rebuild is the number of items now in the list, so callers can
        // rely on it without looking at the list.
        QCOMPARE(n, int(driver->readList.size()));
    }

    // Descriptions without an address, without a length, or running past the
    // 16-bit address space are left out in both modes.
    void skipsUnusableDescriptions_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("areaType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("kept");
        // Each case is registered once per mode, with the mode in the row's name. The `multi`
        // value is also used to choose the expected text where the modes differ.
        for (int multi = 0; multi <= 1; ++multi) {
            const char *mode = multi ? "per variable" : "one station";
            auto row = [&](const char *name, int area, const char *text, int count,
                           const char *kept) {
                QTest::addRow("%s: %s", mode, name) << multi << area << QString::fromLatin1(text)
                                                    << count << QString::fromLatin1(kept);
            };
            row("address text 0", 7, "0", 1, "");
            row("address text -5", 7, "-5", 1, "");
            row("empty address text", 7, "", 1, "");
            row("address text abc", 7, "abc", 1, "");
            row("address text 1.5", 7, "1.5", 1, "");
            row("count 0", 7, "5", 0, "");
            row("count -1", 7, "5", -1, "");
            row("bit count 0", 1, "5", 0, "");
            row("words end at 65536", 7, "65536", 1, "7:65535+1");
            row("words end past 65536", 7, "65536", 2, "");
            row("words from 1, 65537 long", 7, "1", 65537, "");
            // The end, 59999 + INT_MAX, does not fit an int. The range check therefore has to add
            // in a wider type; a wrapped, negative sum would look as if it lay below 65536.
            row("count INT_MAX", 7, "60000", INT_MAX, "");
            // The end is 65528 + 8 = 65536, the last value allowed. Only the byte count depends on
            // the mode: 8 bits from a byte boundary give 1 byte for one station and 8 / 8 + 1 = 2
            // per variable.
            row("bits end at 65536", 1, "65529", 8, multi ? "1:65528+2" : "1:65528+1");
            row("bits end past 65536", 1, "65530", 8, "");
        }
    }
    void skipsUnusableDescriptions() {
        QFETCH(int, multiStation);
        QFETCH(int, areaType);
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, kept);
        info.multiStation = multiStation;
        // With the block size as large as the address space, no usable variable is split, so the
        // expected list needs at most one item per description.
        info.blockSize = 65536;
        // A usable variable on either side shows that only this one is left out.
        const QList<HostVarDesc> list{desc(0, QStringLiteral("1"), 1), desc(areaType, text, count),
                                      desc(9, QStringLiteral("3"), 1)};
        const int n = rebuild(list);
        // The neighbours lie in areas 0 and 9, so the tested variable, in area 1 or 7, falls
        // between them both in description order and in area order. That lets one expected string
        // serve both modes.
        const QString expected = kept.isEmpty() ? QStringLiteral("0:0+1 9:2+1")
                                                : QStringLiteral("0:0+1 %1 9:2+1").arg(kept);
        QCOMPARE(shape(driver->readList, false), expected);
        QCOMPARE(n, int(driver->readList.size()));
    }

    void itemTemplate_data() {
        QTest::addColumn<int>("multiStation");
        QTest::newRow("one station") << 0;
        QTest::newRow("per variable") << 1;
    }
    void itemTemplate() {
        QFETCH(int, multiStation);
        info.multiStation = multiStation;
        info.encapsulated = 1;
        info.linkId = 42;
        info.defaultStation = 9;
        info.blockSize = 4;
        const QList<HostVarDesc> list{desc(7, QStringLiteral("3"), 6, 5, QStringLiteral("level")),
                                      desc(1, QStringLiteral("20"), 3, 6, QStringLiteral("run"))};
        // The six words split by 4 into 4 + 2, and the bits 19 to 21 fit in the one byte that
        // starts at bit 16, which makes three items in either mode.
        QCOMPARE(rebuild(list), 3);
        // The station comes from the description only in the per-variable mode; with one station
        // the descriptions' 5 and 6 are ignored and the default station is used.
        const int wordStation = multiStation ? 5 : 9;
        const int bitStation = multiStation ? 6 : 9;
        // One station: bit area first, then the word variable in two blocks.
        // Per variable: in description order.
        const QString expected = multiStation ? QStringLiteral("7:2+4@5 7:6+2@5 1:16+1@6")
                                              : QStringLiteral("1:16+1@9 7:2+4@9 7:6+2@9");
        QCOMPARE(shape(driver->readList, true), expected);
        // Every item: the template's fields with the settings' framing and
        // link, and the name and address text of its variable.
        const auto items = [&](int encapsulated, int linkId, int wordAt, int bitAt) {
            // Starts a fresh item on every call, so fields set for one expected item cannot carry
            // over into another.
            const auto fromTemplate = [&]() {
                return os350test::item()
                    .read()
                    .hostSubKey(-1)
                    .encapsulated(encapsulated)
                    .linkId(linkId);
            };
            const auto level = [&](int address, int count) {
                return fromTemplate()
                    .name(QStringLiteral("level"))
                    .addressText(QStringLiteral("3"))
                    .station(wordAt)
                    .area(7)
                    .address(address)
                    .count(count)
                    .record();
            };
            const VarRecord run = fromTemplate()
                                      .name(QStringLiteral("run"))
                                      .addressText(QStringLiteral("20"))
                                      .station(bitAt)
                                      .area(1)
                                      .address(16)
                                      .count(1);
            return multiStation ? QList<VarRecord>{level(2, 4), level(6, 2), run}
                                : QList<VarRecord>{run, level(2, 4), level(6, 2)};
        };
        // The size is compared first because a failing QCOMPARE returns at once, which keeps the
        // loop from indexing past the end of a shorter list.
        const auto compareAll = [&](const QList<VarRecord> &want) {
            QCOMPARE(driver->readList.size(), want.size());
            for (qsizetype i = 0; i < want.size(); ++i)
                QCOMPARE(os350test::describe(driver->readList.at(i)),
                         os350test::describe(want.at(i)));
        };
        compareAll(items(1, 42, wordStation, bitStation));
        // A failed QCOMPARE inside the lambda only leaves the lambda. Without this test the
        // function would go on and rebuild with other settings after a failure.
        if (QTest::currentTestFailed())
            return;

        // The settings are read again at the next call.
        info.encapsulated = 0;
        info.linkId = 7;
        info.defaultStation = 2;
        rebuild(list);
        compareAll(multiStation ? items(0, 7, 5, 6) : items(0, 7, 2, 2));
    }

    // A merged block keeps the name and address text of its first (lowest)
    // variable; equal addresses keep their description order.
    void mergedBlockKeepsFirstVariable() {
        const QList<HostVarDesc> list{desc(7, QStringLiteral("41"), 4, 0, QStringLiteral("c")),
                                      desc(7, QStringLiteral("11"), 2, 0, QStringLiteral("a")),
                                      desc(7, QStringLiteral("11"), 5, 0, QStringLiteral("b"))};
        // Sorted, the order is a (10+2), b (10+5), c (40+4). Item a opens the block, b extends it
        // to 5 words and c to 44 - 10 = 34, all under the name of a.
        QCOMPARE(rebuild(list), 1);
        QCOMPARE(shape(driver->readList, false), QStringLiteral("7:10+34"));
        QCOMPARE(driver->readList.first().name, QStringLiteral("a"));
        QCOMPARE(driver->readList.first().addressText, QStringLiteral("11"));

        // Swapped, the longer one comes first and the shorter lies inside it.
        const QList<HostVarDesc> swapped{list.at(0), list.at(2), list.at(1)};
        QCOMPARE(rebuild(swapped), 1);
        QCOMPARE(shape(driver->readList, false), QStringLiteral("7:10+34"));
        QCOMPARE(driver->readList.first().name, QStringLiteral("b"));
    }

    void duplicateKeepsFirstDescription() {
        info.multiStation = 1;
        // Name and address text are not part of what makes two blocks equal; station, area,
        // address and count are. The two entries differ only in name, and the one that came first
        // stays.
        const QList<HostVarDesc> list{desc(7, QStringLiteral("5"), 2, 1, QStringLiteral("first")),
                                      desc(7, QStringLiteral("5"), 2, 1, QStringLiteral("second"))};
        QCOMPARE(rebuild(list), 1);
        QCOMPARE(driver->readList.first().name, QStringLiteral("first"));
    }

    void rebuildResetsCycle_data() {
        QTest::addColumn<int>("multiStation");
        QTest::newRow("one station") << 0;
        QTest::newRow("per variable") << 1;
    }
    void rebuildResetsCycle() {
        QFETCH(int, multiStation);
        info.multiStation = multiStation;
        fillReadList(3);
        // Both values start away from zero, so the checks below show that the rebuild really sets
        // them and did not just find them that way.
        driver->cyclePosition = 5;
        info.cycleComplete = 1;
        QCOMPARE(rebuild(descs(QStringLiteral("7/1/1/1 6/9/1/1"))), 2);
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(info.cycleComplete, 0);
        // Nothing of the previous list survives.
        for (const VarRecord &r : std::as_const(driver->readList))
            QVERIFY(r.name != QStringLiteral("old"));

        // An empty host list empties the read list and leaves the cycle alone.
        driver->cyclePosition = 5;
        info.cycleComplete = 1;
        // This passes a valid pointer to an empty list, which is a different case from a null
        // pointer: the old items go, whereas a null pointer leaves them in place.
        QCOMPARE(rebuild({}), 0);
        QVERIFY(driver->readList.isEmpty());
        QCOMPARE(driver->cyclePosition, 5);
        QCOMPARE(info.cycleComplete, 1);

        // Descriptions that are all skipped still start a new cycle.
        fillReadList(2);
        // One description has address text 0, the other count 0, so neither gives an item. The
        // cycle fields still hold 5 and 1 from the empty rebuild above, so the zeros checked below
        // come from this call.
        QCOMPARE(rebuild(descs(QStringLiteral("7/0/1/1 7/3/0/1"))), 0);
        QVERIFY(driver->readList.isEmpty());
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(info.cycleComplete, 0);
    }

    void refusedRebuilds_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("blockSize");
        QTest::newRow("one station, block size 0") << 0 << 0;
        QTest::newRow("one station, block size -1") << 0 << -1;
        QTest::newRow("per variable, block size 0") << 1 << 0;
        QTest::newRow("per variable, block size -1") << 1 << -1;
        // The extreme of the int range: neither its negation nor eight times its value fits an
        // int, so the refusal must come before such arithmetic.
        QTest::newRow("per variable, block size INT_MIN") << 1 << INT_MIN;
    }
    void refusedRebuilds() {
        QFETCH(int, multiStation);
        QFETCH(int, blockSize);
        info.multiStation = multiStation;
        info.blockSize = blockSize;
        fillReadList(3);
        // The variables themselves are usable, so the result 0 is due to the block size alone. The
        // old items are removed even though nothing is built.
        QCOMPARE(rebuild(descs(QStringLiteral("7/1/10/1 1/1/8/1"))), 0);
        QVERIFY(driver->readList.isEmpty());
    }

    void nullListIsRefused() {
        fillReadList(3);
        // A null pointer is refused before the list is touched: the three old items are still
        // there.
        QCOMPARE(driver->reCreatReadVarList(nullptr), 0);
        QCOMPARE(driver->readList.size(), 3);
    }

    void withoutSettingsNothingIsBuilt() {
        driver = std::make_unique<Ostrel_OS350>();
        QCOMPARE(rebuild(descs(QStringLiteral("7/1/1"))), 0);
        QVERIFY(driver->readList.isEmpty());
    }

    void addListReadVarAppendsAsGiven() {
        QCOMPARE(driver->addListReadVar(nullptr), 0);
        QVERIFY(driver->readList.isEmpty());

        // The values lie outside what a rebuild produces, such as address 70000, count -3 and
        // station 300, so any range check, clamping or narrowing on the way into the list would
        // show.
        VarRecord r = os350test::item()
                          .hostKey(3)
                          .hostSubKey(4)
                          .write()
                          .encapsulated(1)
                          .linkId(9)
                          .status(77)
                          .name(QStringLiteral("raw"))
                          .addressText(QStringLiteral("0"))
                          .station(300)
                          .area(42)
                          .address(70000)
                          .count(-3)
                          .aux1(5)
                          .aux2(6)
                          .data(QByteArray::fromHex("0102"));
        // Kept apart from `r`, whose address is handed to the driver, so that the comparison would
        // also notice if the call changed the item.
        const VarRecord given = r;
        fillReadList(2);
        // The result is the new length of the list, here the two old items plus this one.
        QCOMPARE(driver->addListReadVar(&r), 3);
        // Appended again: no duplicate test.
        QCOMPARE(driver->addListReadVar(&r), 4);
        // The block size plays no part.
        info.blockSize = 0;
        QCOMPARE(driver->addListReadVar(&r), 5);
        // Indexes 0 and 1 hold the old items; the three appended ones follow from index 2.
        for (int i = 2; i < 5; ++i)
            QCOMPARE(os350test::describe(driver->readList.at(i)), os350test::describe(given));
        // The list holds a copy.
        r.data[0] = 9;
        QCOMPARE(driver->readList.at(2).data, QByteArray::fromHex("0102"));
    }

    // `total` alone decides whether to split, while `count` belongs to the template. The first row
    // keeps them apart on purpose: 5 fits in 8, so the item goes in with its count of 99
    // unchanged.
    void splitIntoBlocks_data() {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // When the total fits, the template goes in as it is, count included.
        QTest::newRow("fits") << qint64(5) << qint64(8) << 3 << 99 << "3+99";
        QTest::newRow("exactly the limit") << qint64(8) << qint64(8) << 3 << 8 << "3+8";
        QTest::newRow("zero") << qint64(0) << qint64(8) << 3 << 0 << "3+0";
        // Anything not above the limit counts as fitting, zero and negative totals included, so
        // one item is appended even then.
        QTest::newRow("negative") << qint64(-4) << qint64(8) << 3 << -4 << "3+-4";
        QTest::newRow("one past the limit") << qint64(9) << qint64(8) << 3 << 9 << "3+8 11+1";
        QTest::newRow("150 by 64")
            << qint64(150) << qint64(64) << 100 << 150 << "100+64 164+64 228+22";
        // A total that divides evenly ends with a full block; no empty block follows it.
        QTest::newRow("multiple of the limit")
            << qint64(128) << qint64(64) << 0 << 128 << "0+64 64+64";
        QTest::newRow("limit 1") << qint64(3) << qint64(1) << 7 << 3 << "7+1 8+1 9+1";
    }
    void splitIntoBlocks() {
        QFETCH(qint64, total);
        QFETCH(qint64, limit);
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(QString, expected);
        // The expected items are built from this constant rather than from `tmpl`, so they stay
        // right even if the call writes into the template it is given.
        const os350test::ItemBuilder fields = os350test::item()
                                                  .name(QStringLiteral("t"))
                                                  .station(4)
                                                  .area(7)
                                                  .address(address)
                                                  .count(count);
        VarRecord tmpl = fields;
        // The item with address -1 is already in the target, to show that the split appends and
        // does not replace.
        QList<VarRecord> target{tagged(-1, 0)};
        os350::splitIntoBlocks(total, limit, tmpl, target);
        // Appended after what the list already held.
        QCOMPARE(target.first().address, -1);
        target.removeFirst();
        QStringList got;
        for (const VarRecord &r : std::as_const(target)) {
            got << QStringLiteral("%1+%2").arg(r.address).arg(r.count);
            // The template but for the block's address and count.
            QCOMPARE(os350test::describe(r),
                     os350test::describe(
                         os350test::ItemBuilder(fields).address(r.address).count(r.count)));
        }
        QCOMPARE(got.join(QLatin1Char(' ')), expected);
    }

    void sortByAddressIsStable() {
        QList<VarRecord> list{tagged(5, 0), tagged(3, 1),  tagged(9, 2),
                              tagged(3, 3), tagged(-2, 4), tagged(5, 5)};
        os350::sortByAddress(list);
        QStringList got;
        for (const VarRecord &r : std::as_const(list))
            got << QStringLiteral("%1/%2").arg(r.address).arg(r.hostKey);
        // Each entry is address/tag. The equal addresses keep their input order: tag 1 before 3 at
        // address 3, and tag 0 before 5 at address 5.
        QCOMPARE(got.join(QLatin1Char(' ')), QStringLiteral("-2/4 3/1 3/3 5/0 5/5 9/2"));
        QList<VarRecord> empty;
        os350::sortByAddress(empty);
        QVERIFY(empty.isEmpty());
    }

    // The sort must give exactly the order of the exchange sort below.
    void sortByAddressMatchesExchangeSort() {
        // The fixed seed makes each run use the same lists, so a failing round can be repeated.
        // The lengths run from 0 to 79 and so include empty and single-item lists.
        std::mt19937 rng(20240611u);
        for (int round = 0; round < 400; ++round) {
            const int n = int(rng() % 80);
            // Narrow ranges give many equal addresses; wide ones the extremes.
            const bool narrow = round % 2 == 0;
            QList<VarRecord> list;
            for (int i = 0; i < n; ++i) {
                // The wide case uses the full 32 bits, so negative addresses and pairs far apart
                // occur. A comparison that subtracted two addresses would overflow on some of
                // these.
                const int a = narrow ? int(rng() % 8) : int(rng());
                list.append(tagged(a, i));
            }
            QList<VarRecord> reference = list;
            // Each pass carries the smallest remaining address down to position j - 1. Items are
            // swapped only when the later one is strictly smaller, so equal addresses never pass
            // each other and the order is stable.
            for (int j = 1; j < n; ++j)
                for (int i = n - 1; i >= j; --i)
                    if (reference.at(i).address < reference.at(i - 1).address)
                        reference.swapItemsAt(i - 1, i);
            os350::sortByAddress(list);
            QCOMPARE(list.size(), reference.size());
            for (int i = 0; i < n; ++i) {
                QCOMPARE(list.at(i).address, reference.at(i).address);
                // The tags are the original positions, so this check fails if two items with equal
                // addresses have changed places, which the address check alone would miss.
                QCOMPARE(list.at(i).hostKey, reference.at(i).hostKey);
            }
        }
    }

    // One station against a plain model of the rebuild: per area, split long
    // variables, sort by address keeping the order of equal ones, merge.
    // Every field of every item is compared.
    void oneStationMatchesModel() {
        std::mt19937 rng(4242u);
        // Texts at the edges of number parsing and of the address range. "99999999999" does not
        // fit an int, so toInt reports failure; "65530" is address 65529 and is usable only up to
        // a count of 7, since 65529 + 7 = 65536.
        const QStringList oddTexts{QStringLiteral(""),      QStringLiteral("0"),
                                   QStringLiteral("-3"),    QStringLiteral("abc"),
                                   QStringLiteral(" 12"),   QStringLiteral("+7"),
                                   QStringLiteral("0012"),  QStringLiteral("65536"),
                                   QStringLiteral("65530"), QStringLiteral("99999999999")};
        for (int round = 0; round < 300; ++round) {
            const int n = round % 50 == 0 ? 3000 : int(rng() % 120);
            // INT_MAX is here because the limit of a bit area is eight times the block size, which
            // then exceeds an int; the model holds the block size and all spans in 64 bits for
            // that reason.
            const int sizes[] = {1, 2, 3, 8, 64, 125, 1000, INT_MAX};
            const std::int64_t blockSize = sizes[rng() % 8];
            info.blockSize = int(blockSize);
            info.multiStation = 0;
            info.defaultStation = int(rng() % 4);
            info.encapsulated = int(rng() % 2);
            info.linkId = int(rng() % 3);
            QList<HostVarDesc> list;
            for (int i = 0; i < n; ++i) {
                // Two rounds in three draw from 1 to 300, which makes overlaps and merges
                // frequent; the third draws from 1 to 3000, which leaves gaps between blocks.
                const QString text = rng() % 10 == 0
                                         ? oddTexts.at(int(rng() % oddTexts.size()))
                                         : QString::number(1 + rng() % (round % 3 ? 300 : 3000));
                // About one count in twenty comes from -5 to 394, which brings in unusable lengths
                // and ones long enough to be split; the others are 1 to 24.
                const int count = rng() % 20 == 0 ? int(rng() % 400) - 5 : 1 + int(rng() % 24);
                // Areas 10 and 11 occur so that skipping is exercised, and the random station must
                // have no effect in this mode.
                list.append(desc(int(rng() % 12), text, count, int(rng() % 5),
                                 QStringLiteral("n%1").arg(i)));
            }

            QList<VarRecord> byArea[10];
            VarRecord tmpl;
            tmpl.hostSubKey = -1;
            tmpl.encapsulated = info.encapsulated;
            tmpl.linkId = info.linkId;
            tmpl.station = info.defaultStation;
            for (const HostVarDesc &d : std::as_const(list)) {
                bool ok = false;
                const int value = d.addressText.toInt(&ok, 10);
                const int a = ok && value >= 1 ? value - 1 : -1;
                // The area test also protects the array: `byArea` has ten entries, so an area
                // above 9 must not reach the append below. The sum is made in 64 bits before it is
                // compared with 65536.
                if (a < 0 || d.count < 1 || a + std::int64_t(d.count) > 65536 || d.areaType > 9)
                    continue;
                tmpl.name = d.name;
                tmpl.addressText = d.addressText;
                tmpl.areaType = d.areaType;
                const std::int64_t limit = d.areaType <= 4 ? 8 * blockSize : blockSize;
                // Splitting comes before sorting and merging, and bit items still carry their
                // count in bits here. With block size 2, 40 bits become 16, 16 and 8; the
                // conversion to bytes happens only when an item opens a block.
                for (std::int64_t first = 0; first < d.count; first += limit) {
                    tmpl.address = int(a + first);
                    tmpl.count = int(std::min<std::int64_t>(limit, d.count - first));
                    byArea[d.areaType].append(tmpl);
                }
            }
            QList<VarRecord> model;
            for (int t = 0; t < 10; ++t) {
                QList<VarRecord> &items = byArea[t];
                std::stable_sort(
                    items.begin(), items.end(),
                    [](const VarRecord &x, const VarRecord &y) { return x.address < y.address; });
                const bool bits = t <= 4;
                const std::int64_t limit = bits ? 8 * blockSize : blockSize;
                // `start` and `size` describe the block that is open, in the units of the list:
                // for bit areas a bit address and a byte count. They begin anew for every area, so
                // no block crosses from one area into the next.
                std::int64_t start = 0, size = 0;
                bool open = false;
                for (VarRecord item : std::as_const(items)) {
                    const std::int64_t a = item.address, c = item.count;
                    if (open) {
                        const std::int64_t end = bits ? start + 8 * size : start + size;
                        // An item wholly inside the open block must be passed over before the span
                        // is used. Otherwise the block could shrink: after 10+5, an item 10+2 has
                        // a span of 2, and taking that as the size would lose three words.
                        if (a < end && a + c <= end)
                            continue;
                        // Measured from the start of the block, so words in a gap between two
                        // variables count too and are read along with them.
                        const std::int64_t span = a + c - start;
                        if (span <= limit) {
                            size = bits ? (span + 7) / 8 : span;
                            model.last().count = int(size);
                            continue;
                        }
                    }
                    if (bits) {
                        // Only a new block is moved down to a byte boundary, and the count has to
                        // be worked out from the unrounded address. For 13+6 the address becomes 8
                        // and the count (5 + 6 + 7) / 8 = 2 bytes.
                        item.address = int(a / 8 * 8);
                        item.count = int((a % 8 + c + 7) / 8);
                    }
                    model.append(item);
                    open = true;
                    // Taken from the adjusted item, so later spans are measured from the aligned
                    // bit and not from the variable's first bit.
                    start = item.address;
                    size = item.count;
                }
            }

            // Comparing the sizes first also keeps the indexes below within the driver's list,
            // since a mismatch ends the test here.
            QCOMPARE(rebuild(list), int(model.size()));
            for (qsizetype i = 0; i < model.size(); ++i)
                QCOMPARE(os350test::describe(driver->readList.at(i)),
                         os350test::describe(model.at(i)));
        }
    }

    // Per-variable mode against a plain model that looks for each block in
    // everything appended so far. Every field of every item is compared.
    void perVariableMatchesLinearScan() {
        std::mt19937 rng(77u);
        info.multiStation = 1;
        for (int round = 0; round < 300; ++round) {
            const int n = int(rng() % 60);
            // Small block sizes, short lengths and few addresses make many variables split and
            // many blocks coincide, which the duplicate test needs to be exercised.
            const int blockSize = 1 + int(rng() % 6);
            info.blockSize = blockSize;
            QList<HostVarDesc> list;
            for (int i = 0; i < n; ++i) {
                const int value = int(rng() % 50) - 2; // some at 0 or below
                list.append(desc(int(rng() % 11), QString::number(value), int(rng() % 20) - 2,
                                 1 + int(rng() % 3), QStringLiteral("n%1").arg(i)));
            }

            std::vector<VarRecord> model;
            for (const HostVarDesc &d : std::as_const(list)) {
                // The texts are all plain numbers, so no parse check is needed, and addresses and
                // counts are too small to reach 65536, which is why this model has no upper range
                // test.
                const int a = d.addressText.toInt() - 1;
                if (a < 0 || d.count < 1)
                    continue;
                // `length` and `blockSize` are in bytes or words, while `step` is in address
                // units. The two differ for bit areas, where each byte moves the address by 8.
                long long start = a, length = d.count, step = blockSize;
                if (d.areaType <= 4) {
                    start = a / 8 * 8;
                    length = (a % 8 + d.count) / 8 + 1;
                    step = 8LL * blockSize;
                }
                // Rounds up: 6 bytes with block size 4 give (6 + 3) / 4 = 2 blocks, and the last
                // one takes the remaining 2 bytes.
                const long long blocks = (length + blockSize - 1) / blockSize;
                for (long long k = 0; k < blocks; ++k) {
                    const VarRecord b =
                        os350test::item()
                            .read()
                            .hostSubKey(-1)
                            .encapsulated(info.encapsulated)
                            .linkId(info.linkId)
                            .name(d.name)
                            .addressText(d.addressText)
                            .station(d.station)
                            .area(d.areaType)
                            .address(int(start + k * step))
                            .count(int(k == blocks - 1 ? length - k * blockSize : blockSize));
                    // The model searches everything kept so far and compares four fields only.
                    // Name and address text are left out, so the first variable to produce a block
                    // is the one it is named after.
                    bool seen = false;
                    for (const VarRecord &m : model)
                        seen = seen || (m.station == b.station && m.areaType == b.areaType &&
                                        m.address == b.address && m.count == b.count);
                    if (!seen)
                        model.push_back(b);
                }
            }

            QCOMPARE(rebuild(list), int(model.size()));
            for (std::size_t i = 0; i < model.size(); ++i)
                QCOMPARE(os350test::describe(driver->readList.at(qsizetype(i))),
                         os350test::describe(model[i]));
        }
    }
};

QTEST_APPLESS_MAIN(ReadListBuilderTest)
#include "tst_read_list_builder.moc"
