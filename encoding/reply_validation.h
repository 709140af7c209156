// SPDX-License-Identifier: MIT
// Reply validation: is a reply acceptable for the request in flight?
//
// Protocol work beside the encoders: a pure function of the reply, its byte
// count and the request.
#pragma once

#include "driver/records.h"

namespace os350 {

enum ReplyCheck {
    ReplyInvalid = 0,    // the exchange failed
    ReplyReadValid = 1,  // a read reply: its payload may be stored
    ReplyWriteValid = 2, // a write reply, or no reply to a broadcast
};

// Checks `count` bytes of `reply` against `head`, the request in flight: a
// broadcast (station 0) with no reply is valid; otherwise the reply must hold
// `count` (at least 2) bytes ending in the Modbus CRC-16 of the bytes before
// it. Station and function code are not compared.
ReplyCheck validateReply(const QByteArray &reply, int count, const RequestRecord &head);

} // namespace os350
