// SPDX-License-Identifier: MIT
// Cost of rebuilding the cyclic read list, per host variable, in both modes,
// and of reading one cached word with many station blocks in the cache,
// beside the memory floor of such a read.
#include "driver/lock.h"
#include "driver/ostrel_os350.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

QList<HostVarDesc> makeVariables(int n, bool manyStations) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> area(0, 9), station(1, 247), count(1, 8);
    // Addresses spread over the whole 16-bit space.
    std::uniform_int_distribution<int> address(1, 65000);
    QList<HostVarDesc> list;
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        HostVarDesc d{};
        d.areaType = std::uint8_t(area(random));
        d.station = std::uint8_t(manyStations ? station(random) : 1);
        d.addressText = QString::number(address(random));
        d.name = QStringLiteral("v%1").arg(i);
        d.count = count(random);
        list.append(d);
    }
    return list;
}

// The settings every rebuild here runs with: blocks of 64, default station 1.
ComInfo rebuildSettings(bool manyStations) {
    ComInfo info{};
    info.blockSize = 64;
    info.defaultStation = 1;
    info.multiStation = manyStations ? 1 : 0;
    return info;
}

// Warm: one driver rebuilds its list from the same variables again and again,
// so its working storage and the list's records are kept and reused, as when
// a host rebuilds with the same variables. Cold: every rebuild is the first
// of a new driver, which makes its list and working storage from nothing
// (making and destroying the driver is not timed).
void rebuild(benchmark::State &state, bool manyStations) {
    const int n = int(state.range(0));
    const QList<HostVarDesc> list = makeVariables(n, manyStations);
    Ostrel_OS350 driver;
    ComInfo info = rebuildSettings(manyStations);
    driver.setComInfo(&info);
    int items = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(items = driver.reCreatReadVarList(&list));
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["readItems"] = items;
}

void rebuildCold(benchmark::State &state, bool manyStations) {
    const int n = int(state.range(0));
    const QList<HostVarDesc> list = makeVariables(n, manyStations);
    ComInfo info = rebuildSettings(manyStations);
    int items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_unique<Ostrel_OS350>();
        driver->setComInfo(&info);
        state.ResumeTiming();
        benchmark::DoNotOptimize(items = driver->reCreatReadVarList(&list));
        state.PauseTiming();
        driver.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["readItems"] = items;
}

void BM_RebuildOneStation(benchmark::State &state) {
    rebuild(state, false);
}
void BM_RebuildManyStations(benchmark::State &state) {
    rebuild(state, true);
}
void BM_RebuildColdOneStation(benchmark::State &state) {
    rebuildCold(state, false);
}
void BM_RebuildColdManyStations(benchmark::State &state) {
    rebuildCold(state, true);
}

BENCHMARK(BM_RebuildOneStation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildManyStations)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildColdOneStation)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildColdManyStations)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What memory allows a rebuild: the same variables read once (each
// descriptor and the characters of its address text) and as many records
// written as the rebuild makes, each field stored once (string pointers
// only, no reference counts), written out by hand into a plain array of
// records of the same size. No work beyond that is done, so the growth of
// this figure from 1,000 to 100,000 variables is what the caches alone add;
// the rebuild's growth is to be judged against it.
struct FloorRecord {
    int head[6];
    const void *name[3];
    const void *addressText[3];
    int place[6];
    const void *data[3];
};
static_assert(sizeof(FloorRecord) == sizeof(VarRecord),
              "the floor writes records of the same size");

void rebuildFloor(benchmark::State &state, bool manyStations) {
    const int n = int(state.range(0));
    const QList<HostVarDesc> list = makeVariables(n, manyStations);
    qsizetype items = 0;
    {
        // As many records as the rebuild itself makes from these variables.
        Ostrel_OS350 driver;
        ComInfo info = rebuildSettings(manyStations);
        driver.setComInfo(&info);
        items = driver.reCreatReadVarList(&list);
    }
    std::vector<FloorRecord> out(static_cast<std::size_t>(items));
    for (auto _ : state) {
        unsigned sum = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const HostVarDesc &d = list.at(i);
            const QChar *chars = d.addressText.constData();
            for (qsizetype k = 0; k < d.addressText.size(); ++k)
                sum = sum * 10 + chars[k].unicode();
            if (i >= items)
                continue;
            FloorRecord &r = out[std::size_t(i)];
            r.head[0] = r.head[1] = r.head[2] = r.head[3] = r.head[4] = r.head[5] = 0;
            r.name[0] = d.name.constData();
            r.addressText[0] = chars;
            r.name[1] = r.name[2] = r.addressText[1] = r.addressText[2] = nullptr;
            r.place[0] = d.areaType;
            r.place[1] = int(sum);
            r.place[2] = d.station;
            r.place[3] = d.count;
            r.place[4] = r.place[5] = 0;
            r.data[0] = r.data[1] = r.data[2] = nullptr;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_RebuildFloorOneStation(benchmark::State &state) {
    rebuildFloor(state, false);
}
void BM_RebuildFloorManyStations(benchmark::State &state) {
    rebuildFloor(state, true);
}

BENCHMARK(BM_RebuildFloorOneStation)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildFloorManyStations)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A driver serving several stations with `blocks` word blocks in its cache:
// stations 1 to 200 of area 7, addresses from 0 up, made in that order.
struct ManyBlocks {
    ComInfo info{};
    std::unique_ptr<Ostrel_OS350> driver = std::make_unique<Ostrel_OS350>();

    explicit ManyBlocks(int blocks) {
        info.multiStation = 1;
        driver->setComInfo(&info);
        os350::Lock lock(driver->cacheMutex);
        for (int i = 0; i < blocks; ++i)
            driver->registerCache().findOrCreateBlock(1 + i % 200, 7, i / 200);
    }
};

void BM_GetWordManyBlocks(benchmark::State &state) {
    const int blocks = int(state.range(0));
    const ManyBlocks rig(blocks);
    Ostrel_OS350 *const driver = rig.driver.get();
    std::mt19937 random(99);
    std::uniform_int_distribution<int> pick(0, blocks - 1);
    QByteArray out;
    QList<QString> texts;
    for (int i = 0; i < 1024; ++i) {
        texts.append(QString::number(pick(random) / 200 + 1));
    }
    int k = 0;
    for (auto _ : state) {
        const int which = k++ & 1023;
        benchmark::DoNotOptimize(
            driver->getRegisterData(7, &texts.at(which), 1 + which % 200, &out, 1));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks"] = double(driver->stationBlocks.size());
}

BENCHMARK(BM_GetWordManyBlocks)->Arg(1000)->Arg(100000);

// The blocks a host's refresh reads: every block once per cycle, in the order
// the blocks were created (the order of the read list that filled them), so
// that each call reads a different block, as when a host refreshes all its
// variables, rather than 1,024 keys spread over all blocks again and again.
void BM_GetWordHostOrder(benchmark::State &state) {
    const int blocks = int(state.range(0));
    const ManyBlocks rig(blocks);
    Ostrel_OS350 *const driver = rig.driver.get();
    QList<QString> texts;
    for (int address = 0; address <= blocks / 200; ++address)
        texts.append(QString::number(address));
    QByteArray out;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            driver->getRegisterData(7, &texts.at(i / 200), 1 + i % 200, &out, 1));
        if (++i == blocks)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks"] = double(driver->stationBlocks.size());
}

BENCHMARK(BM_GetWordHostOrder)->Arg(1000)->Arg(100000);

// What memory allows: the loads one cached read cannot avoid, written out by
// hand into plain arrays of the same sizes as the driver's: a slot of a flat
// index (the whole key beside the block's position, the same hash and fill),
// then the block's record, which holds its value bytes, under the same kind
// of lock, which keeps one read's misses from overlapping the next's as they
// cannot in the driver either. The difference between the GetRegisterData
// figures at 100,000 and 1,000 blocks is to be judged against the difference
// here, which no lookup through such an index can go below.
class MemoryFloor {
  public:
    explicit MemoryFloor(int blocks) {
        std::size_t size = 16;
        while (2 * std::size_t(blocks) > size)
            size *= 2;
        slots_.assign(size, Slot{0, 0, 0, -1});
        mask_ = size - 1;
        records_.reserve(std::size_t(blocks));
        for (int i = 0; i < blocks; ++i) {
            const int station = 1 + i % 200, address = i / 200;
            records_.push_back(Record{station, 7, address, {0, 0, 0, 0}, 4});
            std::size_t k = hash(station, address) & mask_;
            while (slots_[k].position >= 0)
                k = (k + 1) & mask_;
            slots_[k] = Slot{station, 7, address, i};
        }
    }

    // The two value bytes of the word at (station, address), 0 if unknown.
    int read(int station, int address) {
        os350::Lock lock(mutex_);
        for (std::size_t k = hash(station, address) & mask_;; k = (k + 1) & mask_) {
            const Slot &s = slots_[k];
            if (s.position < 0)
                return 0;
            if (s.station == station && s.areaType == 7 && s.address == address) {
                const Record &r = records_[std::size_t(s.position)];
                return r.size >= 2 ? r.values[0] | r.values[1] << 8 : 0;
            }
        }
    }

  private:
    struct Slot {
        int station, areaType, address, position;
    };
    struct Record {
        // The layout of a block: three ints, then its value bytes and their
        // count.
        int station, areaType, address;
        std::uint8_t values[4];
        std::uint8_t size;
    };
    static_assert(sizeof(Record) == sizeof(StationBlock),
                  "the floor's blocks are the driver's size");

    static std::size_t hash(int station, int address) {
        return std::size_t(
            os350::StationBlockIndexTraits::hash(StationBlockKey{station, 7, address}));
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<Record> records_;
    QMutex mutex_;
};

// 0, computed by the processor from `value`, so that what uses it waits for
// the loads that gave `value` (where the compiler would fold it away, plain 0).
inline int zeroAfter(int value) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm("andl $0, %0" : "+r"(value));
    return value;
#else
    (void)value;
    return 0;
#endif
}

// The floor with the keys BM_GetWordManyBlocks reads. Chained, each read's
// key waits for the previous read's value, so that no two reads' misses
// overlap; unchained, the processor may overlap them, which the longer path
// of a GetRegisterData call leaves it less room for.
template <bool chained> void getWordFloor(benchmark::State &state) {
    const int blocks = int(state.range(0));
    MemoryFloor floor(blocks);
    std::mt19937 random(99);
    std::uniform_int_distribution<int> pick(0, blocks - 1);
    std::vector<int> addresses;
    for (int i = 0; i < 1024; ++i)
        addresses.push_back(pick(random) / 200 + 1);
    int k = 0;
    for (auto _ : state) {
        const int which = k++ & 1023;
        const int value = floor.read(1 + which % 200, addresses[std::size_t(which)]);
        benchmark::DoNotOptimize(value);
        if (chained)
            k += zeroAfter(value);
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor with the keys BM_GetWordHostOrder reads.
template <bool chained> void getWordHostOrderFloor(benchmark::State &state) {
    const int blocks = int(state.range(0));
    MemoryFloor floor(blocks);
    int i = 0;
    for (auto _ : state) {
        const int value = floor.read(1 + i % 200, i / 200);
        benchmark::DoNotOptimize(value);
        if (chained)
            i += zeroAfter(value);
        if (++i == blocks)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetWordFloor(benchmark::State &state) {
    getWordFloor<false>(state);
}
void BM_GetWordFloorChained(benchmark::State &state) {
    getWordFloor<true>(state);
}
void BM_GetWordHostOrderFloor(benchmark::State &state) {
    getWordHostOrderFloor<false>(state);
}
void BM_GetWordHostOrderFloorChained(benchmark::State &state) {
    getWordHostOrderFloor<true>(state);
}

BENCHMARK(BM_GetWordFloor)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GetWordFloorChained)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GetWordHostOrderFloor)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GetWordHostOrderFloorChained)->Arg(1000)->Arg(100000);

// A host write of many bits at once queues one write item per bit.
void BM_SetManyBits(benchmark::State &state) {
    const int bits = int(state.range(0));
    const QString name = QStringLiteral("w"), address = QStringLiteral("1");
    const QByteArray values(bits, '\1');
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_unique<Ostrel_OS350>();
        ComInfo info{};
        info.writeMode = 2;
        info.blockSize = 16;
        driver->setComInfo(&info);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            driver->setRegisterData(&name, 2, &address, 1, &values, bits, 0, 0));
    }
    state.SetItemsProcessed(state.iterations() * bits);
}

BENCHMARK(BM_SetManyBits)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

} // namespace
