// SPDX-License-Identifier: MIT
// The driver object: all of the driver's state, one instance per library.
//
// The fields are in their documented order. Locks: listMutex guards the
// item lists, the scheduler's selector and counters and lastResult;
// cacheMutex guards the register areas and the station blocks. cacheMutex
// may be taken while listMutex is held, never the reverse. The send queue
// belongs to the host's exchange thread and has no lock. The completion
// callback runs on the exchange thread with listMutex held; the operations
// that would take listMutex again refuse to run from inside it.
#pragma once
//
// The members are short shims: they take the lock a piece of state needs and
// hand the work to the module that owns it (lists/, encoding/, cache/),
// which never includes this header.

#include "cache/register_cache.h"
#include "cache/station_block.h"
#include "driver/areas.h"
#include "driver/export.h"
#include "driver/lock.h"
#include "driver/record_copy.h"
#include "driver/records.h"
#include "lists/read_list_builder.h"

#include <QList>
#include <QMutex>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace os350 {
struct Framing;

// The list the request in flight came from (currentList).
enum ListId : int {
    ReadListId = 0,
    WriteListId = 1,
    OnceReadListId = 2,
    NoListId = 100, // after construction: no list served yet
};
} // namespace os350

class Ostrel_OS350 {
  public:
    OS350_EXPORT Ostrel_OS350();
    ~Ostrel_OS350();
    Ostrel_OS350(const Ostrel_OS350 &) = delete;
    Ostrel_OS350 &operator=(const Ostrel_OS350 &) = delete;

    // Small entry points.
    ComInfo *setComInfo(ComInfo *info);
    int registCallBackFuncIntf(OS350Callback cb, int user);
    int flashLocalRegister(int arg0, int arg1, int arg2);

    // The request to send next (the head of sendQueue), or null.
    RequestRecord *comCommunication();
    // Judges the reply to the request in flight, stores its values, retries,
    // gives up or advances the lists. Returns &lastResult.
    VarRecord *dataCom(const QByteArray *reply, int length);

    // Queue the frame for an item (at most one) on sendQueue in the given
    // framing, set ComInfo's frame counters and, for writes, store the values
    // in the cache. Called with listMutex held. Without settings they do
    // nothing.
    void encodeRead(const os350::Framing &framing, const VarRecord &item);
    void encodeWrite(const os350::Framing &framing, const VarRecord &item);

    // Register cache. registerCache() is the view of the areas and blocks,
    // used with cacheMutex held; writeThroughCache takes the lock itself.
    os350::RegisterCache &registerCache() { return cacheView; }
    void writeThroughCache(const VarRecord &record);

    // Write and once-read lists: the number of items afterwards (0 for a
    // refused call).
    int addListWriteVar(const VarRecord *item, int appendDirect);
    int addListOnceReadVar(VarRecord *item, int appendDirect);
    // Adds several write items as addListWriteVar(item, 0) would one by one,
    // under one lock and without scanning the list for each.
    int addListWriteVars(const std::vector<VarRecord> &items);

    // Cyclic read list: rebuilt from the host's variables, or appended to.
    int reCreatReadVarList(const QList<HostVarDesc> *list);
    int addListReadVar(const VarRecord *item);

    // Host data access: cached values out in the host's layout, and host
    // values queued as writes or stored straight into the cache.
    int getRegisterData(int areaType, const QString *addressText, int station, QByteArray *out,
                        int count);
    int setRegisterData(const QString *name, int areaType, const QString *addressText, int station,
                        const QByteArray *data, int count, int hostKey, int hostSubKey);

    // Copies an item into lastResult: every field but data, which stays
    // empty; fields that already hold the same values are left alone. Called
    // with listMutex held.
    void copyToLastResult(const VarRecord &item) { os350::copyItemWithoutData(lastResult, item); }

  private:
    // Puts the spare record (a new one when there is none) at the end of the
    // send queue and returns it, to be encoded into. The case of every
    // exchange, an empty queue and a spare, is the trade of the two lists,
    // made inline; the others are made out of line.
    RequestRecord &queueSpareRequest() {
        if (sendQueue.isEmpty() && !spareRequests.isEmpty()) {
            sendQueue.swap(spareRequests);
            return sendQueue.first();
        }
        return queueSpareRequestOutOfLine();
    }
    RequestRecord &queueSpareRequestOutOfLine();
    // Takes the last queued record off again and keeps it as the spare: for
    // a request the framing cannot make (the record is as it was).
    void unqueueLastRequest();
    // Takes the head of the send queue off and keeps its record as the spare;
    // inline for the only request in flight and no spare, as above.
    void retireHeadRequest() {
        if (sendQueue.size() == 1 && spareRequests.isEmpty()) {
            sendQueue.swap(spareRequests);
            return;
        }
        retireHeadRequestOutOfLine();
    }
    void retireHeadRequestOutOfLine();
    // Moves a record out of the send queue into the spare list, over the
    // spare there may be.
    void keepAsSpare(RequestRecord &record);
    // After a give-up: drops the pending writes and once-reads (of the failed
    // station with several stations) and reports the dropped once-reads of
    // the current link as failed. Called with listMutex held.
    void purgeAfterGiveUp(const ComInfo &info);
    // Calls the host's completion callback, if any, for a once-read item.
    // Called with listMutex held.
    void notifyOnceRead(const VarRecord &item, int outcome);
    // Whether this driver's completion callback is running on the calling
    // thread (which then holds listMutex already).
    bool insideOwnCallback() const {
        return callbackRunning.load(std::memory_order_acquire) &&
               callbackThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  public:
    ComInfo *comInfo = nullptr;
    QList<VarRecord> readList;
    QList<VarRecord> writeList;
    QList<VarRecord> onceReadList;
    QList<VarRecord> spareList;
    QList<RequestRecord> sendQueue;
    QList<StationBlock> stationBlocks;
    // Set by any thread without a lock; the exchange thread loads callback
    // once per call. callbackUser is stored only.
    std::atomic<OS350Callback> callback{nullptr};
    std::atomic<int> callbackUser{0};
    QMutex listMutex;
    QMutex cacheMutex;
    VarRecord lastResult;
    int currentList = os350::NoListId;
    int writeBurst = 0;
    int onceReadBurst = 0;
    int cyclePosition = 0;
    // Set while the last finished request failed; read by host threads too.
    std::atomic<bool> lastExchangeFailed{false};
    std::uint8_t unusedByte = 0;
    std::uint8_t bitArea0[16] = {};
    std::uint8_t bitArea1[16] = {};
    std::uint8_t bitArea2[128] = {};
    std::uint8_t bitArea3[32] = {};
    std::uint8_t bitArea4[32] = {};
    std::uint16_t wordArea5[32] = {};
    std::uint16_t wordArea6[32] = {};
    std::uint16_t wordArea7[1024] = {};
    std::uint16_t wordArea8[256] = {};
    std::uint16_t wordArea9[256] = {};
    int flashArg0 = 0;
    int flashArg1 = 0;
    int flashArg2 = 0;

    // Index of stationBlocks by key, kept beside the list so that a lookup
    // does not scan every block. Guarded by cacheMutex, like the list.
    os350::StationBlockIndex blockIndex;
    // Working storage of the cyclic read list's rebuilds, kept between them.
    // Guarded by listMutex.
    os350::ReadListBuilder readListBuilder;
    // At most one record: the finished request's, kept so that the next
    // request is encoded into it and its storage is reused. While the send
    // queue is empty, this list and the queue trade places instead of moving
    // the record. Belongs to the exchange thread, like sendQueue.
    QList<RequestRecord> spareRequests;
    // The register cache's view of the areas and blocks above.
    os350::RegisterCache cacheView{{bitArea0, bitArea1, bitArea2, bitArea3, bitArea4},
                                   {wordArea5, wordArea6, wordArea7, wordArea8, wordArea9},
                                   stationBlocks,
                                   blockIndex};
    // Set while the completion callback runs, with the thread it runs on:
    // the calls that need listMutex refuse to run from inside it.
    std::atomic<bool> callbackRunning{false};
    std::atomic<std::thread::id> callbackThread{};
};

static_assert(sizeof(std::atomic<bool>) == 1, "lastExchangeFailed is one byte wide");

namespace os350 {
// Whether a static area array is what the area table says of its type: bytes
// for a bit area, 16-bit words for a word area, as many as its cache size.
template <typename Array> constexpr bool matchesAreaTable(int areaType) {
    using Element = std::remove_extent_t<Array>;
    return std::extent<Array>::value == std::size_t(areaTable[areaType].cacheSize) &&
           sizeof(Element) == (areaTable[areaType].bits ? 1u : 2u);
}
} // namespace os350

static_assert(os350::matchesAreaTable<decltype(Ostrel_OS350::bitArea0)>(0) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::bitArea1)>(1) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::bitArea2)>(2) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::bitArea3)>(3) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::bitArea4)>(4),
              "the bit areas have the sizes of the area table");
static_assert(os350::matchesAreaTable<decltype(Ostrel_OS350::wordArea5)>(5) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::wordArea6)>(6) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::wordArea7)>(7) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::wordArea8)>(8) &&
                  os350::matchesAreaTable<decltype(Ostrel_OS350::wordArea9)>(9),
              "the word areas have the sizes of the area table");
