// SPDX-License-Identifier: MIT
// The one hash the driver's tables use: 64 bits of key mixed so that every
// bit of the key reaches the low bits that pick a slot.
#pragma once

#include <cstdint>

namespace os350 {

inline std::uint64_t mixBits(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

// Two 32-bit values as one key for mixBits.
inline std::uint64_t pairKey(std::uint32_t high, std::uint32_t low) {
    return std::uint64_t(high) << 32 | low;
}

} // namespace os350
