// SPDX-License-Identifier: MIT
// One block of the per-station register cache.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>

struct StationBlock {
    int station = 0;      // Modbus station address
    int areaType = 0;     // area type 0..9
    int blockAddress = 0; // bit areas: address rounded down to 8; words: the word
    QByteArray values;    // bits: byte 0 holds 8 bits; words: low byte, high byte
};

// Lookup key of a block: its three identifying fields.
struct StationBlockKey {
    int station;
    int areaType;
    int blockAddress;
    bool operator==(const StationBlockKey &o) const {
        return station == o.station && areaType == o.areaType && blockAddress == o.blockAddress;
    }
};

struct StationBlockKeyHash {
    std::size_t operator()(const StationBlockKey &k) const noexcept {
        std::size_t h = std::hash<int>()(k.station);
        h = h * 1000003u ^ std::hash<int>()(k.areaType);
        h = h * 1000003u ^ std::hash<int>()(k.blockAddress);
        return h;
    }
};
