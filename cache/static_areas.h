// SPDX-License-Identifier: MIT
// The single-station form of the register cache: ten fixed areas indexed by
// address, bits packed eight to a byte, words as native 16-bit values.
// Positions outside an area are neither stored nor read (they read as 0).
#pragma once

#include "cache/cache_access.h"

#include <cstdint>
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

} // namespace os350
