// SPDX-License-Identifier: MIT
// The open-addressing table the read-list rebuild and the station-block
// index share: against a std::map, through growth, resets and colliding
// hashes, as a set and as a map.
#include "driver/hash.h"
#include "driver/open_addressing_table.h"

#include <QtTest>

#include <cstdint>
#include <map>
#include <random>
#include <set>

namespace {

// A set of 64-bit keys; all bits set marks a free slot. `collide` sends every
// key to one home slot, so that every search runs through the probe chain.
template <bool collide> struct SetTraits {
    using Key = std::uint64_t;
    using Entry = std::uint64_t;
    static Entry emptyEntry() { return ~std::uint64_t(0); }
    static bool isEmpty(Entry e) { return e == emptyEntry(); }
    static Key keyOf(Entry e) { return e; }
    static std::uint64_t hash(Key k) { return collide ? 5 : os350::mixBits(k); }
};

// A map from a pair of ints to an int; a negative value marks a free slot.
struct PairKey {
    int a, b;
    bool operator==(const PairKey &o) const { return a == o.a && b == o.b; }
};
struct MapTraits {
    struct Entry {
        PairKey key;
        int value;
    };
    using Key = PairKey;
    static Entry emptyEntry() { return {{0, 0}, -1}; }
    static bool isEmpty(const Entry &e) { return e.value < 0; }
    static const Key &keyOf(const Entry &e) { return e.key; }
    // Only the low bits of `a`: many keys share a home slot.
    static std::uint64_t hash(const Key &k) { return std::uint64_t(k.a & 3); }
};

} // namespace

class OpenAddressingTableTest : public QObject {
    Q_OBJECT

  private slots:
    void emptyTableFindsNothing() {
        os350::OpenAddressingTable<SetTraits<false>> table;
        QVERIFY(!table.find(0));
        table.prefetch(0); // no storage yet: must not touch any
        QCOMPARE(table.size(), std::size_t(0));
    }

    // Random inserts, with duplicates, checked against std::set after each
    // step, through several doublings; the table stays at most half full.
    void setMatchesStdSet_data() {
        QTest::addColumn<bool>("collide");
        QTest::newRow("mixed hash") << false;
        QTest::newRow("every key in one home slot") << true;
    }
    void setMatchesStdSet() {
        QFETCH(bool, collide);
        if (collide)
            checkSet<true>(300);
        else
            checkSet<false>(20000);
    }

    // Key 0 and keys whose hashes share their low bits are ordinary keys.
    void mapKeepsValuesAndFirstInsertWins() {
        os350::OpenAddressingTable<MapTraits> table;
        for (int i = 0; i < 100; ++i)
            QVERIFY(table.insert({{i, -i}, i}));
        QVERIFY(!table.insert({{7, -7}, 999}));
        QCOMPARE(table.size(), std::size_t(100));
        for (int i = 0; i < 100; ++i) {
            const MapTraits::Entry *e = table.find({i, -i});
            QVERIFY(e);
            QCOMPARE(e->value, i);
            QVERIFY(!table.find({i, i + 1}));
        }
    }

    // A reset empties the table, whether it keeps its storage or not, and
    // the table works as before afterwards.
    void resetEmpties_data() {
        QTest::addColumn<int>("expected");
        QTest::newRow("smaller, storage kept") << 2000;
        QTest::newRow("larger, storage replaced") << 100000;
        QTest::newRow("far smaller, storage given back") << 0;
    }
    void resetEmpties() {
        QFETCH(int, expected);
        os350::OpenAddressingTable<SetTraits<false>> table;
        for (std::uint64_t k = 0; k < 5000; ++k)
            table.insert(k);
        table.reset(std::size_t(expected));
        QCOMPARE(table.size(), std::size_t(0));
        QVERIFY(table.capacity() >= 2 * std::size_t(expected));
        for (std::uint64_t k = 0; k < 5000; ++k)
            QVERIFY(!table.find(k));
        QVERIFY(table.insert(42));
        QVERIFY(!table.insert(42));
        QVERIFY(table.find(42));
    }

  private:
    template <bool collide> void checkSet(int steps) {
        os350::OpenAddressingTable<SetTraits<collide>> table;
        std::set<std::uint64_t> model;
        std::mt19937_64 random(11);
        std::uniform_int_distribution<std::uint64_t> pick(0, std::uint64_t(steps));
        for (int n = 0; n < steps; ++n) {
            const std::uint64_t key = pick(random);
            QCOMPARE(table.insert(key), model.insert(key).second);
            QCOMPARE(table.size(), model.size());
            QVERIFY(2 * table.size() <= table.capacity());
            const std::uint64_t probe = pick(random);
            const std::uint64_t *found = table.find(probe);
            QCOMPARE(found != nullptr, model.count(probe) == 1);
            if (found)
                QCOMPARE(*found, probe);
        }
        for (const std::uint64_t key : model)
            QVERIFY(table.find(key));
    }
};

QTEST_APPLESS_MAIN(OpenAddressingTableTest)
#include "tst_open_addressing_table.moc"
