// SPDX-License-Identifier: MIT
// Arithmetic on values the host passes unchecked (addresses, counts, block
// sizes): computed 64 bits wide, then wrapped or range-checked, so that no
// int overflows.
#pragma once

#include <cstdint>
#include <limits>

namespace os350 {

// The low 32 bits of a wide result, as an int.
inline int wrapToInt(std::int64_t value) {
    return int(std::uint32_t(value));
}

// Whether a wide address is a real one: not negative, and int-sized.
inline bool isIntAddress(std::int64_t address) {
    return address >= 0 && address <= std::numeric_limits<int>::max();
}

// Addresses are 16 bits wide on the wire: a run of `count` bits or words from
// `address` must end at 65536 at the latest.
constexpr std::int64_t addressSpace = 65536;
inline bool insideAddressSpace(std::int64_t address, std::int64_t count) {
    return address + count <= addressSpace;
}

} // namespace os350
