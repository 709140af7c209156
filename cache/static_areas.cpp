// SPDX-License-Identifier: MIT
#include "cache/static_areas.h"

#include "driver/areas.h"

#include <algorithm>
#include <cstring>

namespace os350 {

StaticAreas::StaticAreas(std::initializer_list<std::uint8_t *> bitAreas,
                         std::initializer_list<std::uint16_t *> wordAreas) {
    std::copy(bitAreas.begin(), bitAreas.begin() + std::min<std::size_t>(bitAreas.size(), 5),
              bits_);
    std::copy(wordAreas.begin(), wordAreas.begin() + std::min<std::size_t>(wordAreas.size(), 5),
              words_);
}

void StaticAreas::writeThrough(const CachedWrite &w) {
    if (w.bits) {
        const BitAreaSpan area = bitArea(w.areaType);
        for (std::int64_t i = 0; i < w.count; ++i) {
            const std::int64_t b = w.address + i;
            if (b < 0 || b / 8 >= area.size)
                continue;
            const std::uint8_t mask = std::uint8_t(1u << (b % 8));
            if (w.data[i] == 1)
                area.data[b / 8] |= mask;
            else
                area.data[b / 8] &= std::uint8_t(~mask);
        }
        return;
    }
    const WordAreaSpan area = wordArea(w.areaType);
    for (std::int64_t k = 0; k < w.count; ++k) {
        const std::int64_t a = w.address + k;
        if (a < 0 || a >= area.size)
            continue;
        area.data[a] =
            std::uint16_t(std::uint8_t(w.data[2 * k]) | std::uint8_t(w.data[2 * k + 1]) << 8);
    }
}

void StaticAreas::read(int areaType, bool bits, std::int64_t a, int count, char *out) const {
    if (bits) {
        const BitAreaSpan area = bitArea(areaType);
        for (int i = 0; i < count; ++i) {
            const std::int64_t b = a + i;
            out[i] = b / 8 < area.size ? char((area.data[b / 8] >> (b % 8)) & 1) : char(0);
        }
        return;
    }
    const WordAreaSpan area = wordArea(areaType);
    for (int k = 0; k < count; ++k) {
        const std::uint16_t w = a + k < area.size ? area.data[a + k] : 0;
        out[2 * k] = char(w & 0xFF);
        out[2 * k + 1] = char(w >> 8);
    }
}

} // namespace os350
