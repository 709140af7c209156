// SPDX-License-Identifier: MIT
// What typed variables cost per value: a variable's registers decoded into
// values (decodeTyped), and its "value" field written to a JSON line
// (writeTypedFields), for each kind of type. The variables are read from a
// variable file line as the host reads them; each iteration handles 1,000
// values of the type. The figure per value is time / 1,000.
#include "input/typed_values.h"
#include "input/variable_file.h"
#include "output/json_writer.h"
#include "output/typed_json.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace os350host;

namespace {

constexpr int valueCount = 1000;

struct Kind {
    const char *name;
    const char *columns; // after "v,5,1," in the file: the count and the typed columns
};
// The count is the values; strings count bytes (1,000 strings of 16 bytes
// are one variable of 16 bytes handled 1,000 times).
const Kind kinds[] = {
    {"raw word (no type)", "1000"},
    {"uint16", "1000,uint16"},
    {"int32 word-swapped", "1000,int32,word-swapped"},
    {"int32 scale 0.1 decimals 1", "1000,int32,,0.1,1"},
    {"uint64", "1000,uint64"},
    {"float32", "1000,float32"},
    {"float32 decimals 2", "1000,float32,,,2"},
    {"float64 little-endian", "1000,float64,little-endian"},
    {"string of 16 bytes", "16,string"},
};

HostVariable variableOf(const Kind &k) {
    const QByteArray text =
        QByteArray("name,area,address,count,type,order,scale,decimals\nv,5,1,") + k.columns + "\n";
    QList<HostVariable> list;
    QString error;
    if (!parseVariableBytes(text, QStringLiteral("bench"), 1, &list, &error))
        qFatal("%s", qPrintable(error));
    return list.front();
}

// Registers that make ordinary values: a float32 around 21.5, counters,
// printable text.
std::vector<int> registersOf(const HostVariable &v) {
    std::vector<int> raw(std::size_t(v.count));
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = v.format.type == ValueType::String ? 0x4142 : int((0x41AC + i * 37) & 0xFFFF);
    return raw;
}

void decode(benchmark::State &state) {
    const Kind &k = kinds[state.range(0)];
    const HostVariable v = variableOf(k);
    const std::vector<int> raw = registersOf(v);
    const int repeat = v.format.type == ValueType::String ? valueCount : 1;
    std::vector<TypedValue> out;
    out.reserve(valueCount);
    for (auto _ : state) {
        for (int r = 0; r < repeat; ++r) {
            out.clear();
            decodeTyped(v, raw.data(), int(raw.size()), &out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(k.name);
    state.SetItemsProcessed(state.iterations() * valueCount);
}

void writeJson(benchmark::State &state) {
    const Kind &k = kinds[state.range(0)];
    const HostVariable v = variableOf(k);
    const std::vector<int> raw = registersOf(v);
    const int repeat = v.format.type == ValueType::String ? valueCount : 1;
    QByteArray text;
    for (auto _ : state) {
        text.clear();
        JsonWriter w(&text);
        for (int r = 0; r < repeat; ++r) {
            w.beginObject();
            writeTypedFields(w, v, raw.data(), int(raw.size()));
            w.endObject();
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(k.name);
    state.SetItemsProcessed(state.iterations() * valueCount);
}

} // namespace

BENCHMARK(decode)->DenseRange(0, int(std::size(kinds)) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(writeJson)->DenseRange(0, int(std::size(kinds)) - 1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
