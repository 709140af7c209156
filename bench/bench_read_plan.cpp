// SPDX-License-Identifier: MIT
// Planning the cyclic reads of 100,000 variables with several stations:
// two-register variables of 10 stations and the five word areas side by
// side, and bits of the five bit areas, in a shuffled file order; the plan
// alone and with its descriptions for the driver. The figure per variable
// is time / 100,000.
#include "run/read_plan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

using namespace os350host;

namespace {

constexpr int variableCount = 100000;

struct Variables {
    Variables() {
        std::mt19937 draw(7);
        for (int i = 0; i < variableCount; ++i) {
            HostVariable v;
            v.name = QStringLiteral("var%1").arg(i);
            v.station = 1 + i % 10;
            const bool bits = i % 4 == 3;
            v.areaType = bits ? 1 : 5 + (i / 10) % 5;
            v.address = bits ? (i / 40) * 5 % 60000 : (i / 50) * 2 % 50000;
            v.addressText = QString::number(v.address + 1);
            v.count = bits ? 3 : 2;
            list.append(v);
        }
        std::shuffle(list.begin(), list.end(), draw);
        own = toHostVarDescs(list);
        for (int i = 0; i < variableCount; ++i)
            polled.push_back(i);
    }
    QList<HostVariable> list;
    QList<HostVarDesc> own;
    std::vector<int> polled;
};

const Variables &variables() {
    static const Variables v;
    return v;
}

void BM_PlanReads(benchmark::State &state) {
    const Variables &v = variables();
    ReadPlan plan;
    for (auto _ : state) {
        plan.plan(v.list, v.polled, {}, {32, int(state.range(0))});
        benchmark::DoNotOptimize(plan.reads().data());
    }
    state.counters["reads"] = double(plan.reads().size());
}
BENCHMARK(BM_PlanReads)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_PlanReadsAndDescriptions(benchmark::State &state) {
    const Variables &v = variables();
    ReadPlan plan;
    for (auto _ : state) {
        plan.plan(v.list, v.polled, {}, {32, 0});
        const QList<HostVarDesc> d = plan.descriptions(v.own);
        benchmark::DoNotOptimize(d.constData());
    }
    state.counters["reads"] = double(plan.reads().size());
}
BENCHMARK(BM_PlanReadsAndDescriptions)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
