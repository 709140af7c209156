// SPDX-License-Identifier: MIT
#include "run/driver_lists.h"

#include "areas.h"
#include "bit_runs.h"

#include <algorithm>

namespace os350host {

namespace {

// A once-read of bits asks for the bytes its bits touch and no more.
int bitRunBytes(int address, int count) {
    return int(os350::bytesForBitRun(address, count));
}

} // namespace

std::vector<DriverItem> DriverLists::writeItems(int id, int station, int areaType, int address,
                                                int count, int blockSize) {
    std::vector<DriverItem> items;
    if (os350::isBitArea(areaType)) {
        for (int i = 0; i < count; ++i)
            items.push_back({WriteKey, id, station, areaType, address + i, 1});
    } else {
        const int b = std::max(1, blockSize);
        // The last block takes what is left: 10 words from address 100 in blocks of 4 become 100
        // (4), 104 (4) and 108 (2). A count of 0 gives no items.
        for (int c = 0; c * b < count; ++c)
            items.push_back(
                {WriteKey, id, station, areaType, address + c * b, std::min(b, count - c * b)});
    }
    return items;
}

int DriverLists::onceItemCount(int areaType, int address, int count, int blockSize) {
    const int n = std::max(1, blockSize);
    const int length = os350::isBitArea(areaType) ? bitRunBytes(address, count) : count;
    // Rounds up, so a partial last block counts as an entry too.
    return (length + n - 1) / n;
}

std::vector<DriverItem> DriverLists::onceItems(int key, int id, int station, int areaType,
                                               int address, int count, int blockSize) {
    const int n = std::max(1, blockSize);
    int length = count, start = address, step = n;
    if (os350::isBitArea(areaType)) {
        // For bits, addresses count bits while lengths count bytes, so the start goes down to a
        // byte boundary and a step is eight times the block size. 20 bits from address 13 touch 4
        // bytes from address 8; blocks of 3 give 8 (3 bytes) and 32 (1 byte).
        start = address / 8 * 8;
        length = bitRunBytes(address, count);
        step = n * 8;
    }
    const int blocks = onceItemCount(areaType, address, count, blockSize);
    std::vector<DriverItem> items;
    items.reserve(std::size_t(blocks));
    // When the length divides evenly the remainder is 0, and the last block keeps the full size n.
    for (int k = 0; k < blocks; ++k)
        items.push_back({key, id, station, areaType, start + k * step,
                         k == blocks - 1 && length % n ? length % n : n});
    return items;
}

bool DriverLists::writeFits(const std::vector<DriverItem> &items) const {
    if (writeCount() + int(items.size()) > limit)
        return false;
    // Only an entry equal in station, area, address and count is a clash. The new items are
    // compared with the queued ones, not with each other.
    for (const DriverItem &n : items)
        for (const DriverItem &q : writes_)
            if (q.station == n.station && q.areaType == n.areaType && q.address == n.address &&
                q.count == n.count)
                return false;
    return true;
}

bool DriverLists::popWriteHead(DriverItem *head) {
    if (writes_.empty())
        return false;
    *head = writes_.front();
    writes_.pop_front();
    return true;
}

bool DriverLists::popOnceHead(int key, int id, DriverItem *head) {
    // Looks at the head alone: a matching entry further back stays where it is, and `head` is left
    // untouched on false.
    if (onces_.empty() || onces_.front().key != key || onces_.front().id != id)
        return false;
    *head = onces_.front();
    onces_.pop_front();
    return true;
}

int DriverLists::dropOnce(int key, int id) {
    const auto gone = std::remove_if(onces_.begin(), onces_.end(), [&](const DriverItem &d) {
        return d.key == key && d.id == id;
    });
    // Counted before the erase, which invalidates `gone`. remove_if has kept the remaining entries
    // in their order.
    const int n = int(onces_.end() - gone);
    onces_.erase(gone, onces_.end());
    return n;
}

namespace {

// Moves the entries that `take` picks from `from` to `to`, both in order.
template <typename Pick>
void moveOut(std::deque<DriverItem> &from, std::vector<DriverItem> &to, Pick take) {
    for (auto it = from.begin(); it != from.end();) {
        if (!take(*it)) {
            ++it;
            continue;
        }
        to.push_back(*it);
        // erase returns the entry after the removed one, so the iterator is not advanced again;
        // doing so would skip an entry.
        it = from.erase(it);
    }
}

} // namespace

DriverLists::Dropped DriverLists::dropStation(int station, bool everyStation) {
    Dropped out;
    // The same test runs over both lists, so a station's writes and once-reads leave together;
    // `station` is ignored when `everyStation` is set.
    const auto take = [&](const DriverItem &d) { return everyStation || d.station == station; };
    moveOut(writes_, out.writes, take);
    moveOut(onces_, out.onces, take);
    return out;
}

DriverLists::Dropped DriverLists::takeAll() {
    Dropped out;
    // The entries are copied out before the lists are cleared, so the caller can still tell which
    // requests were pending.
    out.writes.assign(writes_.begin(), writes_.end());
    out.onces.assign(onces_.begin(), onces_.end());
    writes_.clear();
    onces_.clear();
    return out;
}

} // namespace os350host
