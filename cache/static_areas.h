// SPDX-License-Identifier: MIT
// The single-station form of the register cache: ten fixed areas indexed by
// address, bits packed eight to a byte, words as native 16-bit values.
// Positions outside an area are neither stored nor read (they read as 0).
#pragma once

#include "cache/cache_access.h"

#include "driver/areas.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace os350 {

// A static area's storage and its size in bytes (bit areas) or words.
template <typename T> struct AreaSpan {
    T *data = nullptr;
    int size = 0;
};
using BitAreaSpan = AreaSpan<std::uint8_t>;
using WordAreaSpan = AreaSpan<std::uint16_t>;

class StaticAreas {
  public:
    // The five bit areas (types 0..4) and five word areas (types 5..9), each
    // of the size the area table gives.
    StaticAreas(std::initializer_list<std::uint8_t *> bitAreas,
                std::initializer_list<std::uint16_t *> wordAreas);

    // Storage of a bit area (bytes) or word area (words); empty for a type
    // of the other kind or outside 0..9.
    BitAreaSpan bitArea(int areaType) const;
    WordAreaSpan wordArea(int areaType) const;

    void writeThrough(const CachedWrite &write);
    void decode(const ReplyPayload &payload);
    // `count` bits or words of a bit or word area into `out`, host layout.
    void read(int areaType, bool bits, std::int64_t address, int count, char *out) const;

  private:
    std::uint8_t *bits_[5] = {};
    std::uint16_t *words_[5] = {};
};

// Inline, with the spans it reads: a reply's decode is on the path of
// every exchange.
inline BitAreaSpan StaticAreas::bitArea(int areaType) const {
    if (!isBitArea(areaType))
        return {};
    return {bits_[areaType], areaTable[areaType].cacheSize};
}

inline WordAreaSpan StaticAreas::wordArea(int areaType) const {
    if (!isWordArea(areaType))
        return {};
    return {words_[areaType - 5], areaTable[areaType].cacheSize};
}

inline void StaticAreas::decode(const ReplyPayload &p) {
    if (p.address < 0)
        return;
    if (p.bits) {
        // The payload positions that can be looked at are bounded by the reply.
        const std::int64_t l = std::min(p.dataLength, p.size);
        const BitAreaSpan area = bitArea(p.areaType);
        const std::int64_t first = p.address / 8;
        const std::int64_t n =
            std::max<std::int64_t>(0, std::min({l, p.size - p.header, area.size - first}));
        if (n > 0)
            std::memcpy(area.data + first, p.reply + p.header, std::size_t(n));
        return;
    }
    // Whole words only: those of the payload the reply holds, as many as fit
    // in the area (the header is not negative, so the reply's end past it
    // bounds the payload as tightly as its size does).
    const WordAreaSpan area = wordArea(p.areaType);
    const std::int64_t n =
        std::min(std::min(p.dataLength, p.size - p.header) / 2, area.size - p.address);
    if (n <= 0)
        return;
    const std::uint8_t *payload = p.reply + p.header;
    std::uint16_t *out = area.data + p.address;
    for (std::int64_t k = 0; k < n; ++k)
        out[k] = std::uint16_t(payload[2 * k] << 8 | payload[2 * k + 1]);
}

} // namespace os350
