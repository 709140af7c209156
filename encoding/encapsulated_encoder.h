// SPDX-License-Identifier: MIT
// Encapsulated request frames: the item's description behind a length byte,
// closed by an 8-bit additive checksum. Replies still come in Modbus RTU form.
//
// Pure functions, as for the Modbus RTU encoder; the *Into forms reuse the
// storage of a record the caller keeps.
#pragma once

#include "driver/records.h"

namespace os350 {

// Length of the fixed part of every frame, checksum included.
constexpr int encapsulatedHeaderLength = 22;

// A 22-byte read frame for any area type. Reply sizes as for a Modbus read of
// areas 0..9; all 0 for station 0 or another area type.
void encodeEncapsulatedReadInto(const VarRecord &item, RequestRecord &out);
RequestRecord encodeEncapsulatedReadFrame(const VarRecord &item);

// A write frame of 22 + data size bytes for any area type, the data as
// stored. An 8-byte reply is expected unless the station is 0.
void encodeEncapsulatedWriteInto(const VarRecord &item, RequestRecord &out);
RequestRecord encodeEncapsulatedWriteFrame(const VarRecord &item);

} // namespace os350
