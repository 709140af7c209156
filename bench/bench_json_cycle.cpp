// SPDX-License-Identifier: MIT
// The JSON cycle line of 100,000 variables: what it costs the exchange
// thread (the reporter's cycle call, which copies the values and hands them
// to the writer thread), the whole line made and written to /dev/null by the
// writer thread, and the same line built with one QJsonObject per variable
// as the host did before; and taking the values of a cycle from the driver
// library's cache as the session does: in one pass (the few calls of a
// single-station cache) against one call and one row per variable as it did
// before. The figure per variable is time / 100,000.
#include "output/json_reporter.h"
#include "run/cycle_values.h"
#include "run/driver_api.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

using namespace os350host;

namespace {

constexpr int variableCount = 100000;

// Like the session's rows: every call makes the values afresh.
class Rows : public VariableSource {
  public:
    Rows() {
        for (int i = 0; i < variableCount; ++i) {
            HostVariable v;
            v.name = QStringLiteral("var%1").arg(i);
            v.areaType = 5 + i % 5;
            v.addressText = QString::number(i % 32 + 1);
            v.count = 1;
            v.station = 1;
            variables.append(v);
        }
    }
    QList<HostVariable> variables;
    int round = 0;
    int size() const override { return int(variables.size()); }
    const HostVariable &variable(int index) const override { return variables.at(index); }
    VariableRow row(int index) const override {
        VariableRow r;
        r.variable = &variables.at(index);
        r.values.append((index + round) & 0xFFFF);
        r.fresh = index % 1000 != 0;
        if (!r.fresh)
            r.note = QStringLiteral("not read this cycle");
        return r;
    }
};

Rows &rows() {
    static Rows r;
    return r;
}

// The exchange thread's part; the writer thread may drop cycles meanwhile.
void exchangeThreadPart(benchmark::State &state) {
    QFile null(QStringLiteral("/dev/null"));
    null.open(QIODevice::WriteOnly);
    QTextStream out(&null);
    JsonReporter json(out);
    CycleReport report;
    for (auto _ : state) {
        ++report.cycle;
        ++rows().round;
        json.cycle(report, rows());
    }
    json.flush();
    state.counters["dropped"] = double(json.droppedCycles());
    state.SetItemsProcessed(state.iterations() * variableCount);
}

// Every cycle made and written: the exchange thread's part and the writer
// thread's.
void wholeLine(benchmark::State &state) {
    QFile null(QStringLiteral("/dev/null"));
    null.open(QIODevice::WriteOnly);
    QTextStream out(&null);
    JsonReporter json(out);
    CycleReport report;
    for (auto _ : state) {
        ++report.cycle;
        ++rows().round;
        json.cycle(report, rows());
        json.flush();
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}

// One QJsonObject per variable, as before.
void qjsonObjectPerVariable(benchmark::State &state) {
    QFile null(QStringLiteral("/dev/null"));
    null.open(QIODevice::WriteOnly);
    for (auto _ : state) {
        ++rows().round;
        QByteArray text =
            "{\"cycle\":1,\"event\":\"cycle\",\"ms\":1.5,\"notFresh\":0,\"variables\":[";
        for (int i = 0; i < variableCount; ++i) {
            if (i)
                text += ',';
            text += QJsonDocument(JsonReporter::variableObject(rows().row(i)))
                        .toJson(QJsonDocument::Compact);
            if (text.size() >= 1 << 16) {
                null.write(text);
                text.clear();
            }
        }
        text += "]}\n";
        null.write(text);
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}

// The benchmark file's variables against the driver library's cache (one
// station, values stored into the cache by the host).
struct DriverCache {
    DriverApi api;
    ComInfo info{};
    bool loaded = false;
    DriverCache() {
        QString error;
        loaded = api.load(QStringLiteral(OS350_LIBRARY_PATH), &error);
        if (!loaded)
            return;
        info.blockSize = 64;
        info.defaultStation = 1;
        info.writeMode = 1;
        api.setComInfo(&info);
        for (const HostVariable &v : rows().variables) {
            const QByteArray data("\x34\x12", 2);
            api.setRegisterData(&v.name, v.areaType, &v.addressText, 1, &data, 1, 0, 0);
        }
    }
};

DriverCache &driverCache() {
    static DriverCache c;
    return c;
}

void prepareVariables() {
    for (HostVariable &v : rows().variables)
        v.address = v.addressText.toInt() - 1;
}

// The session's way: one pass, a call per run of addresses.
void cacheValuesOnePass(benchmark::State &state) {
    if (!driverCache().loaded) {
        state.SkipWithError("the driver library did not load");
        return;
    }
    prepareVariables();
    CycleValues values(driverCache().api, rows().variables, false);
    std::vector<int> all, ends;
    for (auto _ : state) {
        all.clear();
        ends.clear();
        values.read(all, ends);
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}

// As before: a driver call, a byte array and a list per variable.
void cacheValuesRowPerVariable(benchmark::State &state) {
    if (!driverCache().loaded) {
        state.SkipWithError("the driver library did not load");
        return;
    }
    std::vector<int> all, ends;
    for (auto _ : state) {
        all.clear();
        ends.clear();
        for (const HostVariable &v : rows().variables) {
            const QList<int> one = CycleValues::readOne(driverCache().api, v);
            all.insert(all.end(), one.begin(), one.end());
            ends.push_back(int(all.size()));
        }
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}

} // namespace

BENCHMARK(cacheValuesOnePass)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(cacheValuesRowPerVariable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(exchangeThreadPart)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(wholeLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(qjsonObjectPerVariable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
