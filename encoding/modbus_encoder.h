// SPDX-License-Identifier: MIT
// Modbus RTU request frames.
//
// Pure functions: an item in, the request record (frame and expected reply
// sizes, with a copy of the item) out. The *Into forms fill a record the
// caller keeps, reusing its frame's storage; queueing the record and the
// cache write-through are the driver's work. Function codes, offsets and
// what can be written come from the area table.
#pragma once

#include "driver/records.h"

#include <optional>

namespace os350 {

// Address on the wire: the item's address plus its area's offset (low 16 bits
// are sent).
int modbusAddress(const VarRecord &item);

// Function 1 or 2, asking for count * 8 bits (areas 0..4).
void buildReadBitsInto(const VarRecord &item, RequestRecord &out);
// Function 3, asking for count words (areas 5..9).
void buildReadWordsInto(const VarRecord &item, RequestRecord &out);
// Function 5: the first data byte 1 switches the bit on, anything else off.
void buildWriteBitInto(const VarRecord &item, RequestRecord &out);
// Function 6 for one word, else function 16. A count of 0 (nothing to write)
// or above 65535 (more than the quantity field holds) gives no frame (false).
bool buildWriteWordsInto(const VarRecord &item, RequestRecord &out);

// The frame for a read item; false (and `out` unchanged) for an area type
// outside 0..9.
bool encodeModbusReadInto(const VarRecord &item, RequestRecord &out);
// The frame for a write item; false (and `out` unchanged) for an area that
// cannot be written.
bool encodeModbusWriteInto(const VarRecord &item, RequestRecord &out);

// The same as new records.
RequestRecord buildReadBits(const VarRecord &item);
RequestRecord buildReadWords(const VarRecord &item);
RequestRecord buildWriteBit(const VarRecord &item);
std::optional<RequestRecord> buildWriteWords(const VarRecord &item);
std::optional<RequestRecord> encodeModbusReadFrame(const VarRecord &item);
std::optional<RequestRecord> encodeModbusWriteFrame(const VarRecord &item);

} // namespace os350
