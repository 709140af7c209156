// SPDX-License-Identifier: MIT
// Cost of rebuilding the cyclic read list, per host variable, in both modes,
// and of reading one cached word with many station blocks in the cache.
#include "driver/ostrel_os350.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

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

void rebuild(benchmark::State &state, bool manyStations) {
    const int n = int(state.range(0));
    const QList<HostVarDesc> list = makeVariables(n, manyStations);
    Ostrel_OS350 driver;
    ComInfo info{};
    info.blockSize = 64;
    info.defaultStation = 1;
    info.multiStation = manyStations ? 1 : 0;
    driver.setComInfo(&info);
    int items = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(items = driver.reCreatReadVarList(&list));
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["readItems"] = items;
}

void BM_RebuildOneStation(benchmark::State &state) {
    rebuild(state, false);
}
void BM_RebuildManyStations(benchmark::State &state) {
    rebuild(state, true);
}

BENCHMARK(BM_RebuildOneStation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildManyStations)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_GetWordManyBlocks(benchmark::State &state) {
    const int blocks = int(state.range(0));
    auto driver = std::make_unique<Ostrel_OS350>();
    ComInfo info{};
    info.multiStation = 1;
    driver->setComInfo(&info);
    {
        os350::Lock lock(driver->cacheMutex);
        for (int i = 0; i < blocks; ++i)
            driver->registerCache().findOrCreateBlock(1 + i % 200, 7, i / 200);
    }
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
