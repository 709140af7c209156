// SPDX-License-Identifier: MIT
// What an item reads or writes: station, area type, address and count. Two
// items with the same target cover the same values.
#pragma once

#include "driver/hash.h"
#include "driver/records.h"

#include <cstddef>
#include <cstdint>

namespace os350 {

struct ItemTarget {
    int station, areaType, address, count;
    bool operator==(const ItemTarget &o) const {
        return station == o.station && areaType == o.areaType && address == o.address &&
               count == o.count;
    }
};

inline ItemTarget targetOf(const VarRecord &r) {
    return {r.station, r.areaType, r.address, r.count};
}

struct ItemTargetHash {
    std::size_t operator()(const ItemTarget &k) const noexcept {
        return std::size_t(
            mixBits(pairKey(std::uint32_t(k.station), std::uint32_t(k.address)) ^
                    mixBits(pairKey(std::uint32_t(k.areaType), std::uint32_t(k.count)))));
    }
};

} // namespace os350
