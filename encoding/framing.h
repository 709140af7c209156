// SPDX-License-Identifier: MIT
// One table per framing, so the scheduler never asks which framing it serves.
#pragma once

#include "../driver/records.h"

#include <optional>

namespace os350 {

struct Framing {
    // Frame for a read item, or none when the framing cannot serve it.
    std::optional<RequestRecord> (*read)(const VarRecord &item);
    // Frame for a write item, or none when the framing cannot serve it.
    std::optional<RequestRecord> (*write)(const VarRecord &item);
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
