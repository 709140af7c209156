// SPDX-License-Identifier: MIT
// The line capture's cost on the exchange thread: one push() of a request's
// 8 bytes into the writer's queue (the writer thread writing to a file
// meanwhile), and the packet encoding the writer thread does per record.
// The counters say how many pushes were written and how many dropped: the
// loop pushes far faster than any line, so past the queue's bound it drops.
#include "capture/capture_format.h"
#include "capture/capture_writer.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace {

using namespace os350host;

CaptureRecord requestRecord() {
    CaptureRecord r;
    r.exchange = 1;
    r.bytes = QByteArray::fromHex("010300000001840a");
    return r;
}

void BM_CapturePush(benchmark::State &state) {
    QTemporaryDir dir;
    CaptureSettings settings;
    settings.path = dir.filePath(QStringLiteral("bench.pcap"));
    CaptureWriter writer(settings);
    QString error;
    if (!writer.open(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    CaptureRecord r = requestRecord();
    qint64 us = 0;
    for (auto _ : state) {
        ++r.exchange;
        benchmark::DoNotOptimize(writer.push(r, ++us));
    }
    writer.close();
    const CaptureStats stats = writer.stats();
    state.counters["written"] = double(stats.packets);
    state.counters["dropped"] = double(stats.dropped);
}
BENCHMARK(BM_CapturePush);

void BM_CaptureEncode(benchmark::State &state) {
    const CaptureRecord r = requestRecord();
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeCaptureRecord(r));
}
BENCHMARK(BM_CaptureEncode);

} // namespace

BENCHMARK_MAIN();
