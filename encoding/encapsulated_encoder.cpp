// SPDX-License-Identifier: MIT
#include "encapsulated_encoder.h"

#include "../driver/int_range.h"
#include "checksums.h"

#include <cstdint>

namespace os350 {

namespace {

void putBigEndian(QByteArray &frame, int at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        frame[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFFu);
}

// Bytes 0..20: length placeholder and the item's description.
QByteArray describe(const VarRecord &item) {
    QByteArray frame(21, '\0');
    putBigEndian(frame, 1, static_cast<std::uint32_t>(item.hostKey), 1);
    putBigEndian(frame, 2, static_cast<std::uint32_t>(item.operation), 1);
    putBigEndian(frame, 3, static_cast<std::uint32_t>(item.linkId), 1);
    putBigEndian(frame, 4, static_cast<std::uint32_t>(item.station), 1);
    putBigEndian(frame, 5, static_cast<std::uint32_t>(item.areaType), 2);
    putBigEndian(frame, 7, static_cast<std::uint32_t>(item.address), 4);
    putBigEndian(frame, 11, static_cast<std::uint32_t>(item.count), 2);
    putBigEndian(frame, 13, static_cast<std::uint32_t>(item.aux1), 4);
    putBigEndian(frame, 17, static_cast<std::uint32_t>(item.aux2), 4);
    return frame;
}

// Sets byte 0 to the final length and appends the checksum of every byte so
// far (the sum covers the length modulo 65536).
void close(QByteArray &frame) {
    const int n = frame.size();
    frame[0] = static_cast<char>(static_cast<unsigned>(n + 1) & 0xFFu);
    const int sum = byteSum(reinterpret_cast<const std::uint8_t *>(frame.constData()), n);
    frame.append(static_cast<char>(sum & 0xFF));
}

} // namespace

RequestRecord encodeEncapsulatedReadFrame(const VarRecord &item) {
    RequestRecord request;
    request.frame = describe(item);
    close(request.frame);
    request.frameLength = request.frame.size();
    const std::int64_t count = item.count;
    if (item.station != 0 && item.areaType >= 0 && item.areaType <= 9) {
        const std::int64_t payload = item.areaType <= 4 ? count : 2 * count;
        request.expectedLength = wrapToInt(payload + 5);
        request.replyHeaderLength = 3;
        request.replyDataLength = wrapToInt(payload);
    }
    request.item = item;
    return request;
}

RequestRecord encodeEncapsulatedWriteFrame(const VarRecord &item) {
    RequestRecord request;
    request.frame = describe(item);
    request.frame.append(item.data);
    close(request.frame);
    request.frameLength = request.frame.size();
    if (item.station != 0)
        request.expectedLength = 8;
    request.item = item;
    return request;
}

} // namespace os350
