// SPDX-License-Identifier: MIT
// The once-read list: reads the host wants once, split into blocks of at
// most blockSize units and queued only once each. Pure operations; the
// caller guards the list.
#pragma once

#include "driver/records.h"
#include "lists/blocks.h"

#include <QList>

#include <cstdint>

namespace os350 {

// The settings a once-read reads, taken from ComInfo at the time of the call.
struct OnceReadSettings {
    std::int64_t blockSize = 0;
    bool multiStation = false;
    int defaultStation = 0;
};

// Where the blocks of one once-read lie.
struct OnceReadPlan {
    std::int64_t start = 0;     // address of the first block
    std::int64_t step = 0;      // address distance between blocks
    std::int64_t blockSize = 0; // units per block
    BlockSplit split{0, 0};
};

// Prepares `item` (which names the variable by addressText, areaType, count
// and station) for queueing: aux1 and aux2 0, the default station with one
// station, and for bit areas whole bytes from the byte that holds the first
// bit. False, with the record unchanged, when the address text gives no
// address, the block size is below 1 or the variable ends past the 16-bit
// address space.
bool planOnceRead(VarRecord &item, const OnceReadSettings &settings, OnceReadPlan &plan);

// Queues the blocks of the plan: each one not already queued with the same
// host keys and target, while the list holds fewer than itemListLimit
// items. `item` ends up describing the last block. Returns the list's length.
int queueOnceRead(QList<VarRecord> &list, VarRecord &item, const OnceReadPlan &plan);

// Whether `list` holds an item with these host keys.
bool onceReadQueued(const QList<VarRecord> &list, int hostKey, int hostSubKey);

} // namespace os350
