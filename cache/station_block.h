// SPDX-License-Identifier: MIT
// One block of the per-station register cache.
//
// Beside it, the index that finds a block by its key.
#pragma once

#include "driver/hash.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <vector>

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

namespace os350 {

// Position of each station block in the block list, by key: a flat table with
// open addressing. A slot holds the block's position beside the low 32 bits
// of its key's hash (8 bytes, so the table is half the size a slot holding
// the whole key would need); a slot whose hash bits match is confirmed
// against the block itself, which the caller reads next anyway.
class StationBlockIndex {
  public:
    // The position in `blocks` of the block with `key`, or -1.
    int find(const StationBlockKey &key, const QList<StationBlock> &blocks) const {
        if (slots_.empty())
            return -1;
        const std::uint32_t tag = hash(key);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.position < 0)
                return -1;
            if (slot.tag == tag) {
                const StationBlock &block = blocks.at(slot.position);
                if (block.station == key.station && block.areaType == key.areaType &&
                    block.blockAddress == key.blockAddress)
                    return slot.position;
            }
        }
    }

    // Records `position` for a key that is not in the index yet.
    void insert(const StationBlockKey &key, int position) {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        place(hash(key), position);
        ++used_;
    }

    std::size_t size() const { return used_; }

  private:
    struct Slot {
        std::uint32_t tag; // low 32 bits of the key's hash; they also pick the slot
        int position;      // -1: empty
    };

    static std::uint32_t hash(const StationBlockKey &key) {
        return std::uint32_t(
            mixBits(pairKey(std::uint32_t(key.station), std::uint32_t(key.blockAddress)) ^
                    mixBits(std::uint32_t(key.areaType))));
    }

    void place(std::uint32_t tag, int position) {
        std::size_t i = tag & mask_;
        while (slots_[i].position >= 0)
            i = (i + 1) & mask_;
        slots_[i] = Slot{tag, position};
    }

    // Doubles the table. The slot count stays within 32 bits, as the block
    // count stays within an int.
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, -1});
        mask_ = slots_.size() - 1;
        for (const Slot &slot : old)
            if (slot.position >= 0)
                place(slot.tag, slot.position);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

} // namespace os350
