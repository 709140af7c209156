// SPDX-License-Identifier: MIT
// One block of the per-station register cache, and the index that finds a
// block by its key.
#pragma once

#include "driver/hash.h"
#include "driver/open_addressing_table.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

// The value bytes of a station block: at most four, held in the block itself
// so that storing or reading a cached value touches no memory of its own.
// A block is made with four zero bytes; a stored value makes them exactly
// the bytes written (one for a bit block, two for a word block), and a reply
// that lacks them leaves none.
class BlockValues {
  public:
    static constexpr int capacity = 4;

    BlockValues() = default;
    // The first `n` (at most four) of `bytes`; none for n <= 0.
    BlockValues(const char *bytes, int n) { assign(bytes, n); }
    explicit BlockValues(const QByteArray &bytes) { assign(bytes.constData(), int(bytes.size())); }
    static BlockValues zeros(int n) {
        BlockValues v;
        v.size_ = std::uint8_t(std::clamp(n, 0, capacity));
        return v;
    }

    int size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    // Byte i, for i below size().
    char at(int i) const { return char(bytes_[i]); }

    void assign(const char *bytes, int n) {
        size_ = std::uint8_t(std::clamp(n, 0, capacity));
        if (size_ > 0)
            std::memcpy(bytes_, bytes, size_);
    }
    void setByte(std::uint8_t byte) {
        bytes_[0] = byte;
        size_ = 1;
    }
    void setWord(std::uint8_t first, std::uint8_t second) {
        bytes_[0] = first;
        bytes_[1] = second;
        size_ = 2;
    }
    void clear() { size_ = 0; }

    // The bytes as a byte array (empty when there are none).
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(bytes_), size_); }

    bool operator==(const BlockValues &o) const {
        return size_ == o.size_ && std::memcmp(bytes_, o.bytes_, size_) == 0;
    }
    bool operator!=(const BlockValues &o) const { return !(*this == o); }

  private:
    std::uint8_t bytes_[capacity] = {};
    std::uint8_t size_ = 0;
};

struct StationBlock {
    int station = 0;      // Modbus station address
    int areaType = 0;     // area type 0..9
    int blockAddress = 0; // bit areas: address rounded down to 8; words: the word
    BlockValues values;   // bits: byte 0 holds 8 bits; words: low byte, high byte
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

// Position of each station block in the block list, by key.
struct StationBlockIndexTraits {
    struct Entry {
        StationBlockKey key;
        int position; // -1: a free slot
    };
    using Key = StationBlockKey;
    static Entry emptyEntry() { return Entry{{0, 0, 0}, -1}; }
    static bool isEmpty(const Entry &e) { return e.position < 0; }
    static const Key &keyOf(const Entry &e) { return e.key; }
    static std::uint64_t hash(const Key &k) {
        // Area types are 0 to 9: four bits, folded into the station's top.
        return mixBits(pairKey(std::uint32_t(k.station) ^ std::uint32_t(k.areaType) << 28,
                               std::uint32_t(k.blockAddress)));
    }
};

using StationBlockIndex = OpenAddressingTable<StationBlockIndexTraits>;

} // namespace os350
