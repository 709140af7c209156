// SPDX-License-Identifier: MIT
// How many bytes a run of bits takes on the wire and in the cache.
//
// Bit areas are read in whole bytes from the byte that holds a run's first
// bit. Two rules give the byte count of a run, and both are in use:
//
// - bytesForBitRun rounds up: the bytes the run's bits touch and no more.
//   Reads for one station, once-reads and the host's own sizing use it.
// - bytesForBitRunWithExtraByte is the rule of the per-variable rebuild for
//   several stations: the whole bytes the bits fill, plus one. It equals the
//   first rule except when the run ends on a byte boundary, where it counts
//   one byte more (8 bits from bit 16 give 2 bytes, not 1). PLCs and hosts
//   built against this driver see these request sizes, and with several
//   stations every byte of a reply becomes a station block of its own, so
//   the extra byte (one more byte asked for, one more block made) is part of
//   what the driver does on the wire and is kept as it is.
//
// Hosts may include this header too.
#pragma once

#include <cstdint>

namespace os350 {

// Bytes that hold `bits` bits (rounded up; 0 for none or fewer).
constexpr std::int64_t bytesForBits(std::int64_t bits) {
    return bits > 0 ? (bits + 7) / 8 : 0;
}

// Bytes of a run of `count` bits from bit address `address` (not negative),
// from the byte that holds its first bit to the byte that holds its last.
constexpr std::int64_t bytesForBitRun(std::int64_t address, std::int64_t count) {
    return bytesForBits(address % 8 + count);
}

// The same run as the several-station rebuild counts it: the bytes its bits
// fill, plus one (see above), for a count of at least 1.
constexpr std::int64_t bytesForBitRunWithExtraByte(std::int64_t address, std::int64_t count) {
    return (address % 8 + count) / 8 + 1;
}

static_assert(bytesForBitRun(13, 6) == 2 && bytesForBitRun(16, 8) == 1 &&
                  bytesForBitRunWithExtraByte(16, 8) == 2 &&
                  bytesForBitRunWithExtraByte(13, 6) == bytesForBitRun(13, 6),
              "the two rules differ only on runs that end on a byte boundary");

} // namespace os350
