// SPDX-License-Identifier: MIT
// The register cache: ten static areas for one station, and blocks keyed by
// station, area type and address for several stations.
#include "cache/register_cache.h"

#include "driver/areas.h"
#include "driver/int_range.h"

#include <algorithm>
#include <cstring>

namespace os350 {

namespace {

// Makes `values` exactly the `n` bytes at `bytes`, reusing its storage when
// it is not shared. Storage shared with a copy (a host thread's copy of the
// block list) is left to the copy, not copied first.
inline void setValues(QByteArray &values, const char *bytes, int n) {
    if (!values.isDetached()) {
        QByteArray fresh = n > 0 ? QByteArray(bytes, n) : QByteArray();
        values.swap(fresh);
        return;
    }
    values.resize(n);
    if (n > 0)
        std::memcpy(values.data(), bytes, std::size_t(n));
}

} // namespace

BitAreaSpan RegisterCache::bitArea(int areaType) const {
    if (!isBitArea(areaType))
        return {};
    return {bits_[areaType], areaTable[areaType].cacheSize};
}

WordAreaSpan RegisterCache::wordArea(int areaType) const {
    if (!isWordArea(areaType))
        return {};
    return {words_[areaType - 5], areaTable[areaType].cacheSize};
}

int RegisterCache::findOrCreateBlock(int station, int areaType, int blockAddress) {
    const StationBlockKey key{station, areaType, blockAddress};
    const int found = index_.find(key, blocks_);
    if (found >= 0)
        return found;
    StationBlock block;
    block.station = station;
    block.areaType = areaType;
    block.blockAddress = blockAddress;
    block.values = QByteArray(4, '\0');
    blocks_.append(std::move(block));
    const int position = int(blocks_.size() - 1);
    index_.insert(key, position);
    return position;
}

void RegisterCache::writeThrough(const VarRecord &record, bool multiStation) {
    const int t = record.areaType;
    const std::int64_t a = record.address;
    const QByteArray &d = record.data;
    const bool bits = isBitArea(t);
    if (!bits && !isWordArea(t))
        return;
    const char *data = d.constData();
    // Positions without data bytes store nothing, so the data bounds the work.
    const std::int64_t n =
        std::min<std::int64_t>(record.count, bits ? d.size() : std::int64_t(d.size()) / 2);

    if (!multiStation) {
        if (bits) {
            const BitAreaSpan area = bitArea(t);
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t b = a + i;
                if (b < 0 || b / 8 >= area.size)
                    continue;
                const std::uint8_t mask = std::uint8_t(1u << (b % 8));
                if (data[i] == 1)
                    area.data[b / 8] |= mask;
                else
                    area.data[b / 8] &= std::uint8_t(~mask);
            }
        } else {
            const WordAreaSpan area = wordArea(t);
            for (std::int64_t k = 0; k < n; ++k) {
                const std::int64_t w = a + k;
                if (w < 0 || w >= area.size)
                    continue;
                area.data[w] =
                    std::uint16_t(std::uint8_t(data[2 * k]) | std::uint8_t(data[2 * k + 1]) << 8);
            }
        }
        return;
    }

    const int s = record.station;
    if (bits) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t b = a + i;
            if (!isIntAddress(b))
                continue;
            StationBlock &block = blocks_[findOrCreateBlock(s, t, int(b / 8 * 8))];
            if (block.values.isEmpty())
                continue;
            std::uint8_t byte = std::uint8_t(block.values.at(0));
            const std::uint8_t mask = std::uint8_t(1u << (b % 8));
            byte = data[i] == 1 ? byte | mask : byte & std::uint8_t(~mask);
            const char value = char(byte);
            setValues(block.values, &value, 1);
        }
    } else {
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t w = a + k;
            if (!isIntAddress(w))
                continue;
            StationBlock &block = blocks_[findOrCreateBlock(s, t, int(w))];
            setValues(block.values, data + 2 * k, 2);
        }
    }
}

void RegisterCache::decodeReply(const QByteArray &reply, const RequestRecord &head,
                                bool multiStation) {
    const std::int64_t h = head.replyHeaderLength;
    const std::int64_t size = reply.size();
    const int t = head.item.areaType;
    const std::int64_t a = head.item.address;
    const int s = head.item.station;
    const bool bits = isBitArea(t);
    if ((!bits && !isWordArea(t)) || h < 0)
        return;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(reply.constData());
    // The payload positions that can be looked at are bounded by the reply.
    const std::int64_t l = std::min<std::int64_t>(head.replyDataLength, size);

    if (!multiStation) {
        // Static areas; positions outside the area are not stored.
        if (a < 0)
            return;
        if (bits) {
            const BitAreaSpan area = bitArea(t);
            const std::int64_t first = a / 8;
            const std::int64_t n =
                std::max<std::int64_t>(0, std::min({l, size - h, area.size - first}));
            if (n > 0)
                std::memcpy(area.data + first, bytes + h, std::size_t(n));
        } else {
            const WordAreaSpan area = wordArea(t);
            const std::int64_t n = std::min({l / 2, (size - h) / 2, area.size - a});
            if (n <= 0)
                return;
            const std::uint8_t *p = bytes + h;
            std::uint16_t *out = area.data + a;
            for (std::int64_t k = 0; k < n; ++k)
                out[k] = std::uint16_t(p[2 * k] << 8 | p[2 * k + 1]);
        }
        return;
    }

    // Station blocks: each block's values become exactly the bytes the reply
    // holds for it (none when the reply lacks them). A payload never covers
    // more than the 16-bit address space.
    const std::int64_t blockLimit =
        std::min<std::int64_t>(head.replyDataLength, bits ? addressSpace / 8 : 2 * addressSpace);
    if (bits) {
        for (std::int64_t j = 0; j < blockLimit; ++j) {
            const std::int64_t blockAddress = a + 8 * j;
            if (!isIntAddress(blockAddress))
                continue;
            StationBlock &block = blocks_[findOrCreateBlock(s, t, int(blockAddress))];
            const bool present = h + j < size;
            setValues(block.values,
                      present ? reinterpret_cast<const char *>(bytes + h + j) : nullptr,
                      present ? 1 : 0);
        }
    } else {
        for (std::int64_t k = 0; k < blockLimit / 2; ++k) {
            const std::int64_t address = a + k;
            if (!isIntAddress(address))
                continue;
            StationBlock &block = blocks_[findOrCreateBlock(s, t, int(address))];
            if (h + 2 * k + 1 < size) {
                const char word[2] = {char(bytes[h + 2 * k + 1]), char(bytes[h + 2 * k])};
                setValues(block.values, word, 2);
            } else {
                setValues(block.values, nullptr, 0);
            }
        }
    }
}

void RegisterCache::read(int areaType, int address, int station, int count, bool multiStation,
                         char *out) {
    const std::int64_t a = address;
    if (!multiStation) {
        if (isBitArea(areaType)) {
            const BitAreaSpan area = bitArea(areaType);
            for (int i = 0; i < count; ++i) {
                const std::int64_t b = a + i;
                out[i] = b / 8 < area.size ? char((area.data[b / 8] >> (b % 8)) & 1) : char(0);
            }
        } else if (isWordArea(areaType)) {
            const WordAreaSpan area = wordArea(areaType);
            for (int k = 0; k < count; ++k) {
                const std::uint16_t w = a + k < area.size ? area.data[a + k] : 0;
                out[2 * k] = char(w & 0xFF);
                out[2 * k + 1] = char(w >> 8);
            }
        }
        return;
    }
    if (isBitArea(areaType)) {
        for (int i = 0; i < count; ++i) {
            const std::int64_t b = a + i;
            const StationBlock &block =
                blocks_.at(findOrCreateBlock(station, areaType, int(b / 8 * 8)));
            out[i] = block.values.isEmpty()
                         ? char(0)
                         : char((std::uint8_t(block.values.at(0)) >> (b % 8)) & 1);
        }
    } else if (isWordArea(areaType)) {
        for (int k = 0; k < count; ++k) {
            const StationBlock &block =
                blocks_.at(findOrCreateBlock(station, areaType, address + k));
            const bool full = block.values.size() >= 2;
            out[2 * k] = full ? block.values.at(0) : char(0);
            out[2 * k + 1] = full ? block.values.at(1) : char(0);
        }
    }
}

} // namespace os350
