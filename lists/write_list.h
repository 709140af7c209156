// SPDX-License-Identifier: MIT
// The write list: writes waiting to be sent, and the write items a host
// write becomes. Pure operations on a list the caller guards.
#pragma once

#include "driver/records.h"

#include <QList>

#include <vector>

namespace os350 {

// Most items the merging paths keep in the write or once-read list.
constexpr int itemListLimit = 1024;

// Queues a copy of `item`. With `appendDirect` 1, or fewer than two items
// queued, it is appended; otherwise a queued item after the head (which may
// be in flight) with the same station, area, address and count is replaced,
// else it is appended while the list holds fewer than itemListLimit items.
// Returns the list's length.
int addWriteItem(QList<VarRecord> &list, const VarRecord &item, int appendDirect);

// The same for several items, one after the other, with the queued targets
// looked up instead of scanned for.
int addWriteItems(QList<VarRecord> &list, const std::vector<VarRecord> &items);

// The write items of a host write queued as requests: one item per bit for
// a writable bit area, chunks of at most `blockSize` words for a writable
// word area (missing data bytes are 0), none for any other area, a count of
// 0 or less or, for words, a block size below 1. `tmpl` gives every field
// but address, count and data.
std::vector<VarRecord> hostWriteItems(const VarRecord &tmpl, int address, const QByteArray &data,
                                      int count, int blockSize);

} // namespace os350
