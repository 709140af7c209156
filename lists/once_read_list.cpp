// SPDX-License-Identifier: MIT
// The once-read list: reads the host wants once, split into blocks of at
// most blockSize units and queued only once each.
#include "lists/once_read_list.h"

#include "driver/areas.h"
#include "driver/bit_runs.h"
#include "driver/int_range.h"
#include "lists/address_text.h"
#include "lists/write_list.h"

namespace os350 {

bool planOnceRead(VarRecord &item, const OnceReadSettings &settings, OnceReadPlan &plan) {
    const int a = addressFromText(item.addressText);
    const std::int64_t n = settings.blockSize;
    // Like the read list builder and GetRegisterData, a variable that ends
    // past the 16-bit address space is refused.
    if (a < 0 || n < 1 || !insideAddressSpace(a, item.count))
        return false;

    item.aux1 = 0;
    item.aux2 = 0;
    if (!settings.multiStation)
        item.station = settings.defaultStation;

    const std::int64_t c = item.count;
    std::int64_t length;
    if (isBitArea(item.areaType)) {
        // Bit areas: whole bytes from the byte that holds the first bit.
        plan.start = a / 8 * 8;
        length = bytesForBitRun(a, c);
        plan.step = n * 8;
        item.address = wrapToInt(plan.start);
        item.count = wrapToInt(length);
    } else if (isWordArea(item.areaType)) {
        plan.start = a;
        length = c;
        plan.step = n;
        item.address = a;
    } else {
        plan.start = item.address;
        length = c;
        plan.step = n;
    }
    plan.blockSize = n;
    plan.split = splitRun(length, n);
    return true;
}

int queueOnceRead(QList<VarRecord> &list, VarRecord &item, const OnceReadPlan &plan) {
    const std::int64_t blocks = plan.split.blocks;
    for (std::int64_t k = 0; k < blocks; ++k) {
        // Once the list is full every later block would be dropped.
        if (list.size() >= itemListLimit)
            break;
        item.address = wrapToInt(plan.start + k * plan.step);
        item.count = wrapToInt(plan.split.sizeOf(k, plan.blockSize));
        bool queued = false;
        for (const VarRecord &r : list) {
            if (r.hostKey == item.hostKey && r.hostSubKey == item.hostSubKey &&
                r.station == item.station && r.areaType == item.areaType &&
                r.address == item.address && r.count == item.count) {
                queued = true;
                break;
            }
        }
        if (!queued)
            list.append(item);
    }
    // The caller's record ends up describing the last block.
    if (blocks > 0) {
        item.address = wrapToInt(plan.start + (blocks - 1) * plan.step);
        item.count = wrapToInt(plan.split.lastSize);
    }
    return int(list.size());
}

bool onceReadQueued(const QList<VarRecord> &list, int hostKey, int hostSubKey) {
    for (const VarRecord &r : list)
        if (r.hostKey == hostKey && r.hostSubKey == hostSubKey)
            return true;
    return false;
}

} // namespace os350
