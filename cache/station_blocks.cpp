// SPDX-License-Identifier: MIT
#include "cache/station_blocks.h"

#include "driver/int_range.h"

#include <algorithm>
#include <limits>

namespace os350 {

int StationBlocks::findOrCreate(int station, int areaType, int blockAddress) {
    const StationBlockKey key{station, areaType, blockAddress};
    if (const StationBlockIndexTraits::Entry *found = index_.find(key))
        return found->position;
    StationBlock block;
    block.station = station;
    block.areaType = areaType;
    block.blockAddress = blockAddress;
    block.values = BlockValues::zeros(4);
    blocks_.append(block);
    const int position = int(blocks_.size() - 1);
    index_.insert({key, position});
    return position;
}

int StationBlocks::findOrCreateAfter(int previous, int station, int areaType, int blockAddress) {
    const int next = previous + 1;
    if (previous >= 0 && next < blocks_.size()) {
        const StationBlock &b = blocks_.at(next);
        if (b.blockAddress == blockAddress && b.station == station && b.areaType == areaType)
            return next;
    }
    return findOrCreate(station, areaType, blockAddress);
}

void StationBlocks::writeThrough(const CachedWrite &w) {
    Run run;
    if (w.bits) {
        std::int64_t blockAddress = -1;
        BlockValues *block = nullptr;
        for (std::int64_t i = 0; i < w.count; ++i) {
            const std::int64_t b = w.address + i;
            if (!isIntAddress(b))
                continue;
            // Bits of one byte share their block.
            if (!block || b / 8 * 8 != blockAddress) {
                blockAddress = b / 8 * 8;
                block = &nextBlock(run, w.station, w.areaType, int(blockAddress)).values;
            }
            BlockValues &values = *block;
            if (values.isEmpty())
                continue;
            const std::uint8_t mask = std::uint8_t(1u << (b % 8));
            const std::uint8_t byte = std::uint8_t(values.at(0));
            values.setByte(w.data[i] == 1 ? byte | mask : byte & std::uint8_t(~mask));
        }
        return;
    }
    for (std::int64_t k = 0; k < w.count; ++k) {
        const std::int64_t a = w.address + k;
        if (!isIntAddress(a))
            continue;
        nextBlock(run, w.station, w.areaType, int(a))
            .values.setWord(std::uint8_t(w.data[2 * k]), std::uint8_t(w.data[2 * k + 1]));
    }
}

void StationBlocks::decode(const ReplyPayload &p) {
    // Each block's values become exactly the bytes the reply holds for it
    // (none when the reply lacks them). A payload never covers more than the
    // 16-bit address space.
    const std::int64_t limit =
        std::min<std::int64_t>(p.dataLength, p.bits ? addressSpace / 8 : 2 * addressSpace);
    const std::uint8_t *reply = p.reply;
    const std::int64_t h = p.header;
    const std::int64_t present = p.size - p.header; // payload bytes the reply holds
    Run run;
    if (p.bits) {
        for (std::int64_t j = 0; j < limit; ++j) {
            const std::int64_t blockAddress = p.address + 8 * j;
            if (!isIntAddress(blockAddress))
                continue;
            BlockValues &values = nextBlock(run, p.station, p.areaType, int(blockAddress)).values;
            if (j < present)
                values.setByte(reply[h + j]);
            else
                values.clear();
        }
        return;
    }
    // Words k from `begin` to `end` have real addresses (0 to INT_MAX); of
    // them, those below `full` have both bytes in the reply, the others none.
    // The keys are in locals: the byte stores into the blocks could otherwise
    // change them, for all the compiler knows, and they would be read again
    // for every word.
    const int station = p.station, areaType = p.areaType;
    const std::int64_t first = p.address;
    const std::int64_t begin = std::max<std::int64_t>(0, -first);
    const std::int64_t end = std::min<std::int64_t>(
        limit / 2, std::int64_t(std::numeric_limits<int>::max()) - first + 1);
    const std::int64_t full = std::clamp<std::int64_t>(present / 2, begin, std::max(begin, end));
    for (std::int64_t k = begin; k < full; ++k) {
        // The reply's big-endian pair, kept low byte first.
        nextBlock(run, station, areaType, int(first + k))
            .values.setWord(reply[h + 2 * k + 1], reply[h + 2 * k]);
    }
    for (std::int64_t k = full; k < end; ++k)
        nextBlock(run, station, areaType, int(first + k)).values.clear();
}

void StationBlocks::read(int areaType, bool bits, int station, std::int64_t a, int count,
                         char *out) {
    int position = -1;
    if (bits) {
        std::int64_t blockAddress = -1;
        for (int i = 0; i < count; ++i) {
            const std::int64_t b = a + i;
            if (b / 8 * 8 != blockAddress || position < 0) {
                blockAddress = b / 8 * 8;
                position = findOrCreateAfter(position, station, areaType, int(blockAddress));
            }
            const BlockValues &values = blocks_.at(position).values;
            out[i] = values.isEmpty() ? char(0) : char((std::uint8_t(values.at(0)) >> (b % 8)) & 1);
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        position = findOrCreateAfter(position, station, areaType, int(a + k));
        const BlockValues &values = blocks_.at(position).values;
        const bool full = values.size() >= 2;
        out[2 * k] = full ? values.at(0) : char(0);
        out[2 * k + 1] = full ? values.at(1) : char(0);
    }
}

} // namespace os350
