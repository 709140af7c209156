// SPDX-License-Identifier: MIT
// One table per framing, so the scheduler never asks which framing it serves.
#pragma once

#include "driver/records.h"

namespace os350 {

struct Framing {
    // Fills `out` with the frame for a read item; false (and `out` unchanged)
    // when the framing cannot serve it.
    bool (*read)(const VarRecord &item, RequestRecord &out);
    // The same for a write item.
    bool (*write)(const VarRecord &item, RequestRecord &out);
    // A queued write frame resets ComInfo's frame counters (reads always do).
    bool writeSetsFrameCounters;
    // The write-through into the cache happens even while the last exchange
    // has failed.
    bool writeThroughAfterFailure;
};

extern const Framing modbusRtuFraming;
extern const Framing encapsulatedFraming;

// The framing that ComInfo::encapsulated selects.
inline const Framing &framingFor(int encapsulated) {
    return encapsulated ? encapsulatedFraming : modbusRtuFraming;
}

} // namespace os350
