// SPDX-License-Identifier: MIT
// What the two forms of the register cache are handed: the values of a
// write item and the payload of a valid read reply, each checked and bounded
// once by the register cache before it picks the form.
#pragma once

#include <cstdint>

namespace os350 {

// A write item's values in the host's layout, bounded by its data: `count`
// bits (one byte each) or words (two bytes each, low first) from `address`.
struct CachedWrite {
    int areaType;         // a bit or a word area
    bool bits;            // whether areaType is a bit area
    std::int64_t address; // the item's address, unchecked
    int station;          // used by the station blocks only
    const char *data;     // count bytes (bits) or 2 * count bytes (words)
    std::int64_t count;   // at most the item's count; 0 or less: nothing
};

// The payload of a read reply: `dataLength` bytes from `header` on, of which
// those below `size` are present.
struct ReplyPayload {
    int areaType;              // a bit or a word area
    bool bits;                 // whether areaType is a bit area
    std::int64_t address;      // the request's address, unchecked
    int station;               // used by the station blocks only
    const std::uint8_t *reply; // the whole reply
    std::int64_t size;         // the reply's length
    std::int64_t header;       // bytes before the payload, at least 0
    std::int64_t dataLength;   // the request's payload length
};

} // namespace os350
