// SPDX-License-Identifier: MIT
#include "encoding/encapsulated_encoder.h"

#include "driver/areas.h"
#include "driver/int_range.h"
#include "driver/record_copy.h"
#include "encoding/checksums.h"

#include <cstdint>
#include <cstring>

namespace os350 {

namespace {

inline void putBigEndian(char *frame, int at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        frame[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFFu);
}

// Makes the frame `extra` bytes of data after the description plus the
// checksum, writes bytes 0..20 (byte 0, the length, last) and returns the
// bytes. Byte 0 carries the low 8 bits of the whole length.
char *describe(RequestRecord &out, const VarRecord &item, int extra) {
    const int n = 21 + extra;
    char head[21];
    head[0] = static_cast<char>(static_cast<unsigned>(n + 1) & 0xFFu);
    putBigEndian(head, 1, static_cast<std::uint32_t>(item.hostKey), 1);
    putBigEndian(head, 2, static_cast<std::uint32_t>(item.operation), 1);
    putBigEndian(head, 3, static_cast<std::uint32_t>(item.linkId), 1);
    putBigEndian(head, 4, static_cast<std::uint32_t>(item.station), 1);
    putBigEndian(head, 5, static_cast<std::uint32_t>(item.areaType), 2);
    putBigEndian(head, 7, static_cast<std::uint32_t>(item.address), 4);
    putBigEndian(head, 11, static_cast<std::uint32_t>(item.count), 2);
    putBigEndian(head, 13, static_cast<std::uint32_t>(item.aux1), 4);
    putBigEndian(head, 17, static_cast<std::uint32_t>(item.aux2), 4);
    if (out.frame.size() != n + 1)
        out.frame.resize(n + 1);
    char *frame = out.frame.data();
    // GCC cannot tell that the resized frame is no longer Qt 5's static
    // empty array and warns of a write into it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    std::memcpy(frame, head, sizeof head);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return frame;
}

// Appends the checksum of every byte before it (the sum covers the length
// modulo 65536) and fills the rest of the record.
void close(RequestRecord &out, const VarRecord &item, char *frame) {
    const int n = int(out.frame.size()) - 1;
    const int sum = byteSum(reinterpret_cast<const std::uint8_t *>(frame), n);
    frame[n] = static_cast<char>(sum & 0xFF);
    out.frameLength = n + 1;
    copyItem(out.item, item);
    out.reserved0 = out.reserved1 = out.reserved2 = 0;
}

} // namespace

void encodeEncapsulatedReadInto(const VarRecord &item, RequestRecord &out) {
    char *frame = describe(out, item, 0);
    out.expectedLength = out.replyHeaderLength = out.replyDataLength = 0;
    const std::int64_t count = item.count;
    if (item.station != 0 && isAreaType(item.areaType)) {
        const std::int64_t payload = isBitArea(item.areaType) ? count : 2 * count;
        out.expectedLength = wrapToInt(payload + 5);
        out.replyHeaderLength = 3;
        out.replyDataLength = wrapToInt(payload);
    }
    close(out, item, frame);
}

void encodeEncapsulatedWriteInto(const VarRecord &item, RequestRecord &out) {
    const int extra = int(item.data.size());
    char *frame = describe(out, item, extra);
    if (extra > 0)
        std::memcpy(frame + 21, item.data.constData(), std::size_t(extra));
    out.expectedLength = item.station != 0 ? 8 : 0;
    out.replyHeaderLength = out.replyDataLength = 0;
    close(out, item, frame);
}

RequestRecord encodeEncapsulatedReadFrame(const VarRecord &item) {
    RequestRecord request;
    encodeEncapsulatedReadInto(item, request);
    return request;
}

RequestRecord encodeEncapsulatedWriteFrame(const VarRecord &item) {
    RequestRecord request;
    encodeEncapsulatedWriteInto(item, request);
    return request;
}

} // namespace os350
