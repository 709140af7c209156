// SPDX-License-Identifier: MIT
// Cost of one exchange (ComCommunication and DataCom, a 10-word read, no
// line), against a hand-written minimum that builds, checks and decodes the
// same bytes, against the length of the read list, and in heap allocations.
#include "driver/ostrel_os350.h"
#include "driver/record_copy.h"
#include "encoding/checksums.h"
#include "tests/support/alloc_counter.h"

#include <benchmark/benchmark.h>

#include <QMutex>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr int wordCount = 10;

// The reply of station 1 to a read of `count` holding registers.
QByteArray wordReply(int count) {
    QByteArray reply;
    reply.append(char(1));
    reply.append(char(3));
    reply.append(char(2 * count));
    for (int k = 0; k < count; ++k) {
        reply.append(char(k));
        reply.append(char(0x10 + k));
    }
    const int crc = os350::crc16Modbus(reinterpret_cast<const std::uint8_t *>(reply.constData()),
                                       int(reply.size()));
    reply.append(char(crc & 0xFF));
    reply.append(char(crc >> 8));
    return reply;
}

// A driver whose read list holds `items` reads of 10 words of area 7 at
// station 1, differing in address only.
struct ExchangeRig {
    std::unique_ptr<Ostrel_OS350> driver = std::make_unique<Ostrel_OS350>();
    ComInfo info{};
    QByteArray reply = wordReply(wordCount);

    ExchangeRig(int items, bool manyStations) {
        info.blockSize = 64;
        info.defaultStation = 1;
        info.retryLimit = 3;
        info.multiStation = manyStations ? 1 : 0;
        driver->setComInfo(&info);
        VarRecord item;
        item.hostSubKey = -1;
        item.name = QStringLiteral("v");
        item.addressText = QStringLiteral("1");
        item.areaType = 7;
        item.station = 1;
        item.count = wordCount;
        for (int i = 0; i < items; ++i) {
            item.address = (i * wordCount) % 1000;
            driver->addListReadVar(&item);
        }
    }

    int exchange() {
        RequestRecord *request = driver->comCommunication();
        benchmark::DoNotOptimize(request);
        return driver->dataCom(&reply, int(reply.size()))->status;
    }
};

void BM_Exchange(benchmark::State &state) {
    ExchangeRig rig(1, state.range(0) != 0);
    for (int i = 0; i < 100; ++i)
        rig.exchange();
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.exchange());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Exchange)->ArgName("manyStations")->Arg(0)->Arg(1);

void BM_ExchangeListLength(benchmark::State &state) {
    ExchangeRig rig(int(state.range(0)), false);
    for (int i = 0; i < 3 * state.range(0); ++i)
        rig.exchange();
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.exchange());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExchangeListLength)->ArgName("items")->Arg(1)->Arg(1000);

// Heap allocations per exchange once the loop runs steadily.
void BM_ExchangeAllocations(benchmark::State &state) {
    ExchangeRig rig(1, state.range(0) != 0);
    for (int i = 0; i < 100; ++i)
        rig.exchange();
    std::size_t allocations = 0;
    for (auto _ : state) {
        benchalloc::start();
        benchmark::DoNotOptimize(rig.exchange());
        allocations += benchalloc::stop();
    }
    state.counters["allocsPerExchange"] = double(allocations) / double(state.iterations());
}

BENCHMARK(BM_ExchangeAllocations)->ArgName("manyStations")->Arg(0)->Arg(1);

// The hand-written minimum: the work one exchange cannot do without, written
// straight. The request is built into a kept record the host could read (the
// 8 frame bytes into its byte array, the frame and reply sizes, the item
// copied in), the reply's length is tested against the expected one, its
// CRC checked, its ten words decoded into an array bounded by its size, and
// the finished item copied into the last-result record with the status. It
// uses the driver's own CRC functions (eight bytes a step, and the request's
// six header bytes in one step from a register) and its own record copies
// (which leave alone what is already equal), so that the difference is the
// driver's bookkeeping, not a slower checksum or copy. It takes the three
// uncontended lock pairs every exchange of this design needs beside the
// host's threads (the list lock to pick the item, the cache lock to store the
// values, the list lock to finish the item); the bare protocol work without
// them is measured as well, for comparison.
// A lock that is taken and released, or nothing at all.
struct Locking {
    QMutex mutex;
    bool enabled;
    void lock() {
        if (enabled)
            mutex.lock();
    }
    void unlock() {
        if (enabled)
            mutex.unlock();
    }
};

void exchangeMinimum(benchmark::State &state, bool locks) {
    const QByteArray reply = wordReply(wordCount);
    Locking listLock{{}, locks}, cacheLock{{}, locks};
    constexpr int areaWords = 1024;
    std::uint16_t words[areaWords] = {};
    VarRecord item;
    item.name = QStringLiteral("v");
    item.addressText = QStringLiteral("1");
    item.areaType = 7;
    item.station = 1;
    item.count = wordCount;
    RequestRecord request;
    VarRecord lastResult;
    for (auto _ : state) {
        listLock.lock();
        benchmark::DoNotOptimize(item.station);
        benchmark::DoNotOptimize(item.address);
        benchmark::DoNotOptimize(item.count);
        const int station = item.station, address = item.address, count = item.count;
        const std::uint64_t head = std::uint64_t(std::uint8_t(station)) | std::uint64_t(3) << 8 |
                                   std::uint64_t(std::uint8_t(address >> 8)) << 16 |
                                   std::uint64_t(std::uint8_t(address)) << 24 |
                                   std::uint64_t(std::uint8_t(count >> 8)) << 32 |
                                   std::uint64_t(std::uint8_t(count)) << 40;
        const std::uint64_t requestCrc = unsigned(os350::crc16ModbusShort(head, 6));
        const std::uint64_t whole = head | requestCrc << 48;
        if (request.frame.size() != 8)
            request.frame.resize(8);
        std::memcpy(request.frame.data(), &whole, 8);
        request.frameLength = 8;
        request.expectedLength = 2 * count + 5;
        request.replyHeaderLength = 3;
        request.replyDataLength = 2 * count;
        os350::copyItem(request.item, item);
        listLock.unlock();
        benchmark::DoNotOptimize(request);

        const QByteArray *received = &reply;
        int length = int(reply.size());
        benchmark::DoNotOptimize(received);
        benchmark::DoNotOptimize(length);
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(received->constData());
        int code = 71;
        if (length == request.expectedLength && received->size() >= length) {
            const unsigned crc = unsigned(os350::crc16Modbus(bytes, length - 2));
            code = 11;
            if (bytes[length - 2] == (crc & 0xFFu) && bytes[length - 1] == (crc >> 8)) {
                const int at = request.item.address;
                const int n = std::min(request.replyDataLength / 2, areaWords - at);
                const std::uint8_t *payload = bytes + request.replyHeaderLength;
                cacheLock.lock();
                for (int k = 0; k < n; ++k)
                    words[at + k] = std::uint16_t(payload[2 * k] << 8 | payload[2 * k + 1]);
                cacheLock.unlock();
                code = 1;
            }
        }
        listLock.lock();
        os350::copyItemWithoutData(lastResult, item);
        lastResult.status = code;
        listLock.unlock();
        benchmark::DoNotOptimize(lastResult);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(words);
    state.SetItemsProcessed(state.iterations());
}

void BM_ExchangeMinimum(benchmark::State &state) {
    exchangeMinimum(state, true);
}

void BM_ExchangeMinimumWithoutLocks(benchmark::State &state) {
    exchangeMinimum(state, false);
}

BENCHMARK(BM_ExchangeMinimum);
BENCHMARK(BM_ExchangeMinimumWithoutLocks);

} // namespace
