// SPDX-License-Identifier: MIT
// A run of units cut into blocks of at most a block size.
#pragma once

#include <cstdint>

namespace os350 {

// `length` units in blocks of at most `limit` (at least 1): how many blocks,
// and the size of the last one (`limit` when the run divides evenly). A
// length of 0 or less gives no block.
struct BlockSplit {
    std::int64_t blocks;
    std::int64_t lastSize;

    // The size of block k.
    std::int64_t sizeOf(std::int64_t k, std::int64_t limit) const {
        return k == blocks - 1 ? lastSize : limit;
    }
};

inline BlockSplit splitRun(std::int64_t length, std::int64_t limit) {
    if (length <= 0)
        return {0, limit};
    // The common run fits in one block, without a 64-bit division.
    if (length <= limit)
        return {1, length};
    return {length / limit + (length % limit ? 1 : 0), length % limit ? length % limit : limit};
}

} // namespace os350
