// What an item reads or writes: station, area type, address and count. Two
// items with the same target cover the same values.
#pragma once

#include "driver/records.h"

#include <cstddef>
#include <functional>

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
        std::size_t h = std::hash<int>()(k.station);
        h = h * 1000003u ^ std::hash<int>()(k.areaType);
        h = h * 1000003u ^ std::hash<int>()(k.address);
        h = h * 1000003u ^ std::hash<int>()(k.count);
        return h;
    }
};

} // namespace os350
