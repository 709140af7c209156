// SPDX-License-Identifier: MIT
// Reply decoding: the payload of a valid read reply goes into the cache at
// the place the request asked for.
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"

#include <algorithm>
#include <cstdint>
#include <limits>

void Ostrel_OS350::decodeReply(const QByteArray &reply, const RequestRecord &head) {
    if (!comInfo)
        return;
    const std::int64_t h = head.replyHeaderLength;
    const std::int64_t size = reply.size();
    const int t = head.item.areaType;
    const std::int64_t a = head.item.address;
    const int s = head.item.station;
    const bool bits = t >= 0 && t <= 4;
    const bool words = t >= 5 && t <= 9;
    if ((!bits && !words) || h < 0)
        return;
    // The payload positions that can be looked at are bounded by the reply.
    const std::int64_t l = std::min<std::int64_t>(head.replyDataLength, size);
    auto byteAt = [&](std::int64_t i) { return std::uint8_t(reply.at(int(i))); };

    if (comInfo->multiStation == 0) {
        // Static areas; positions outside the area are not stored.
        if (a < 0)
            return;
        if (bits) {
            int areaSize = 0;
            std::uint8_t *area = bitArea(t, &areaSize);
            for (std::int64_t j = 0; j < l && h + j < size; ++j) {
                const std::int64_t target = a / 8 + j;
                if (target >= areaSize)
                    break;
                area[target] = byteAt(h + j);
            }
        } else {
            int areaSize = 0;
            std::uint16_t *area = wordArea(t, &areaSize);
            for (std::int64_t k = 0; k < l / 2 && h + 2 * k + 1 < size; ++k) {
                const std::int64_t target = a + k;
                if (target >= areaSize)
                    break;
                area[target] = std::uint16_t(byteAt(h + 2 * k) << 8 | byteAt(h + 2 * k + 1));
            }
        }
        return;
    }

    // Station blocks: each block's values become exactly the bytes the reply
    // holds for it (none when the reply lacks them). A payload never covers
    // more than the 16-bit address space.
    const std::int64_t blockLimit =
        std::min<std::int64_t>(head.replyDataLength, bits ? 65536 / 8 : 2 * 65536);
    if (bits) {
        for (std::int64_t j = 0; j < blockLimit; ++j) {
            const std::int64_t blockAddress = a + 8 * j;
            if (!os350::isIntAddress(blockAddress))
                continue;
            StationBlock &block = stationBlocks[findOrCreateBlock(s, t, int(blockAddress))];
            block.values.clear();
            if (h + j < size)
                block.values.append(char(byteAt(h + j)));
        }
    } else {
        for (std::int64_t k = 0; k < blockLimit / 2; ++k) {
            const std::int64_t address = a + k;
            if (!os350::isIntAddress(address))
                continue;
            StationBlock &block = stationBlocks[findOrCreateBlock(s, t, int(address))];
            block.values.clear();
            if (h + 2 * k + 1 < size) {
                block.values.append(char(byteAt(h + 2 * k + 1)));
                block.values.append(char(byteAt(h + 2 * k)));
            }
        }
    }
}
