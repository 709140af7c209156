// SPDX-License-Identifier: MIT
#include "encoding/reply_validation.h"

#include "encoding/checksums.h"

#include <cstdint>

namespace os350 {

ReplyCheck validateReply(const QByteArray &reply, int count, const RequestRecord &head) {
    // Must come before the length check, which would reject the empty reply; the operation is not
    // looked at, so even a broadcast read yields ReplyWriteValid.
    if (head.item.station == 0 && count == 0)
        return ReplyWriteValid;
    // No room for a CRC.
    if (count < 2)
        return ReplyInvalid;
    // A longer buffer is accepted; bytes past count are ignored.
    if (reply.size() < count)
        return ReplyInvalid;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(reply.constData());
    const unsigned crc = unsigned(crc16Modbus(bytes, count - 2));
    // The CRC arrives low byte first, so its high byte is the last one.
    if (bytes[count - 1] != ((crc >> 8) & 0xFFu) || bytes[count - 2] != (crc & 0xFFu))
        return ReplyInvalid;
    switch (head.item.operation) {
    case 0:
        return ReplyReadValid;
    case 1:
        return ReplyWriteValid;
    default:
        return ReplyInvalid;
    }
}

} // namespace os350
