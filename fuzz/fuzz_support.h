// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: reading choices from the input, and the
// checks that must hold whatever the input.
#pragma once

#include "driver/ostrel_os350.h"
#include "encoding/checksums.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// Takes values from the front of the fuzzer's input; zeros once it is used up.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return std::uint16_t(u8() | u8() << 8); }
    std::uint32_t u32() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; }
    bool flag() { return u8() & 1; }

    // An int that is usually small, sometimes an edge value, sometimes anything.
    int number() {
        switch (u8() % 8) {
        case 0:
            return -1;
        case 1:
            return 0x7FFFFFFF;
        case 2:
            return int(0x80000000u);
        case 3:
            return int(u32());
        case 4:
            return int(u16());
        default:
            return int(u8() % 70) - 2;
        }
    }

    QByteArray bytes(std::size_t max) {
        const std::size_t n =
            std::min<std::size_t>(u8() % (max + 1), size_ - std::min(pos_, size_));
        QByteArray out(reinterpret_cast<const char *>(data_ + pos_), int(n));
        pos_ += n;
        return out;
    }

    QString text() {
        switch (u8() % 8) {
        case 0:
            return QString();
        case 1:
            return QStringLiteral("0");
        case 2:
            return QStringLiteral("-5");
        case 3:
            return QStringLiteral("abc");
        case 4:
            return QStringLiteral("99999999999");
        case 5:
            return QString::number(int(u32()));
        default:
            return QString::number(u16() % 1100 + 1);
        }
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// An item with fields drawn from the input, in this order: host keys,
// operation, link, area type (-2..11), address, count, station (0..3), the
// address text (any text, or a number 0..65535 when `anyAddressText` is
// false) and up to `maxData` data bytes.
inline VarRecord makeItem(Input &in, std::size_t maxData, bool anyAddressText) {
    VarRecord item;
    item.hostKey = in.number();
    item.hostSubKey = in.number();
    item.operation = in.flag();
    item.linkId = in.u8() % 3;
    item.areaType = int(in.u8() % 14) - 2;
    item.address = in.number();
    item.count = in.number();
    item.station = in.u8() % 4;
    item.addressText = anyAddressText ? in.text() : QString::number(in.u16());
    item.name = QStringLiteral("v");
    item.data = in.bytes(maxData);
    return item;
}

// A copy of the ten static areas and of what lies beyond them, to check that
// an operation changed nothing outside the area of the item it served.
struct AreaShadow {
    static constexpr std::size_t bitBytes = 16 + 16 + 128 + 32 + 32;
    static constexpr std::size_t wordBytes = 2 * (32 + 32 + 1024 + 256 + 256);
    std::uint8_t areas[bitBytes + wordBytes];
    int flash[3];

    void take(const Ostrel_OS350 &d) {
        std::memcpy(areas, d.bitArea0, bitBytes);
        std::memcpy(areas + bitBytes, d.wordArea5, wordBytes);
        flash[0] = d.flashArg0;
        flash[1] = d.flashArg1;
        flash[2] = d.flashArg2;
    }

    // Aborts when an area other than `allowed` (or anything after the areas)
    // differs from the shadow.
    void check(Ostrel_OS350 &d, int allowed) const {
        if (d.flashArg0 != flash[0] || d.flashArg1 != flash[1] || d.flashArg2 != flash[2])
            std::abort();
        std::size_t offset = 0;
        for (int t = 0; t < 10; ++t) {
            const os350::RegisterCache &cache = d.registerCache();
            const std::uint8_t *now =
                t <= 4 ? cache.bitArea(t).data
                       : reinterpret_cast<const std::uint8_t *>(cache.wordArea(t).data);
            const std::size_t bytes = t <= 4 ? std::size_t(cache.bitArea(t).size)
                                             : 2 * std::size_t(cache.wordArea(t).size);
            if (t != allowed && std::memcmp(now, areas + offset, bytes) != 0)
                std::abort();
            offset += bytes;
        }
    }
};

// `bytes` cut or padded to the request's expected length, ending in a good
// CRC, so that validation passes and the decoder sees the payload; as it
// stands when the request expects no reply or an unusual length.
inline QByteArray withGoodCrc(QByteArray bytes, const RequestRecord &request) {
    if (request.expectedLength <= 2 || request.expectedLength >= 300)
        return bytes;
    bytes = bytes.leftJustified(request.expectedLength - 2, '\0', true);
    const int crc = os350::crc16Modbus(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                       int(bytes.size()));
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}

// Checks that hold for every request the driver hands out.
inline void checkRequest(const RequestRecord *request) {
    if (request && request->frameLength != request->frame.size())
        std::abort();
}

inline void checkResult(const VarRecord *result) {
    if (!result || !result->data.isEmpty())
        std::abort();
}

} // namespace fuzz
