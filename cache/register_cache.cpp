// SPDX-License-Identifier: MIT
// The register cache: ten static areas for one station, and blocks keyed by
// station, area type and address for several stations.
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"

#include <algorithm>
#include <cstdint>
#include <limits>

std::uint8_t *Ostrel_OS350::bitArea(int areaType, int *size) {
    switch (areaType) {
    case 0:
        *size = int(sizeof bitArea0);
        return bitArea0;
    case 1:
        *size = int(sizeof bitArea1);
        return bitArea1;
    case 2:
        *size = int(sizeof bitArea2);
        return bitArea2;
    case 3:
        *size = int(sizeof bitArea3);
        return bitArea3;
    case 4:
        *size = int(sizeof bitArea4);
        return bitArea4;
    default:
        *size = 0;
        return nullptr;
    }
}

std::uint16_t *Ostrel_OS350::wordArea(int areaType, int *size) {
    switch (areaType) {
    case 5:
        *size = int(sizeof wordArea5 / sizeof wordArea5[0]);
        return wordArea5;
    case 6:
        *size = int(sizeof wordArea6 / sizeof wordArea6[0]);
        return wordArea6;
    case 7:
        *size = int(sizeof wordArea7 / sizeof wordArea7[0]);
        return wordArea7;
    case 8:
        *size = int(sizeof wordArea8 / sizeof wordArea8[0]);
        return wordArea8;
    case 9:
        *size = int(sizeof wordArea9 / sizeof wordArea9[0]);
        return wordArea9;
    default:
        *size = 0;
        return nullptr;
    }
}

int Ostrel_OS350::findOrCreateBlock(int station, int areaType, int blockAddress) {
    const StationBlockKey key{station, areaType, blockAddress};
    const auto found = blockIndex.find(key);
    if (found != blockIndex.end())
        return found->second;
    StationBlock block;
    block.station = station;
    block.areaType = areaType;
    block.blockAddress = blockAddress;
    block.values = QByteArray(4, '\0');
    stationBlocks.append(block);
    const int index = stationBlocks.size() - 1;
    blockIndex.emplace(key, index);
    return index;
}

void Ostrel_OS350::writeThroughCache(const VarRecord &record) {
    if (!comInfo)
        return;
    const int t = record.areaType;
    const std::int64_t a = record.address;
    const QByteArray &d = record.data;
    const bool bits = t >= 0 && t <= 4;
    const bool words = t >= 5 && t <= 9;
    if (!bits && !words)
        return;
    // Positions without data bytes store nothing, so the data bounds the work.
    const std::int64_t n =
        std::min<std::int64_t>(record.count, bits ? d.size() : std::int64_t(d.size()) / 2);

    os350::Lock lock(cacheMutex);
    if (comInfo->multiStation == 0) {
        if (bits) {
            int size = 0;
            std::uint8_t *area = bitArea(t, &size);
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t b = a + i;
                if (b < 0 || b / 8 >= size)
                    continue;
                const std::uint8_t mask = std::uint8_t(1u << (b % 8));
                if (d.at(int(i)) == 1)
                    area[b / 8] |= mask;
                else
                    area[b / 8] &= std::uint8_t(~mask);
            }
        } else {
            int size = 0;
            std::uint16_t *area = wordArea(t, &size);
            for (std::int64_t k = 0; k < n; ++k) {
                const std::int64_t w = a + k;
                if (w < 0 || w >= size)
                    continue;
                area[w] = std::uint16_t(std::uint8_t(d.at(int(2 * k))) |
                                        std::uint8_t(d.at(int(2 * k + 1))) << 8);
            }
        }
        return;
    }

    const int s = record.station;
    if (bits) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t b = a + i;
            if (!os350::isIntAddress(b))
                continue;
            StationBlock &block = stationBlocks[findOrCreateBlock(s, t, int(b / 8 * 8))];
            if (block.values.isEmpty())
                continue;
            std::uint8_t byte = std::uint8_t(block.values.at(0));
            const std::uint8_t mask = std::uint8_t(1u << (b % 8));
            byte = d.at(int(i)) == 1 ? byte | mask : byte & std::uint8_t(~mask);
            block.values = QByteArray(1, char(byte));
        }
    } else {
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t w = a + k;
            if (!os350::isIntAddress(w))
                continue;
            StationBlock &block = stationBlocks[findOrCreateBlock(s, t, int(w))];
            block.values = d.mid(int(2 * k), 2);
        }
    }
}
