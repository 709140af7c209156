// SPDX-License-Identifier: MIT
// Modbus RTU request frames.
//
// Pure functions: an item in, the request record (frame and expected reply
// sizes, with a copy of the item) out. Queueing the record and the cache
// write-through are the driver object's work.
#pragma once

#include "../driver/records.h"

#include <optional>

namespace os350 {

// How one area type maps onto Modbus.
struct ModbusArea {
    int readFunction;  // 1 read coils, 2 read discrete inputs, 3 read holding registers
    bool writable;     // bits: function 5; words: function 6 or 16
    int addressOffset; // added to the item's address on the wire
};

// The mapping of area type t (0..9), or null for any other type.
const ModbusArea *modbusArea(int areaType);

// Address on the wire: the item's address plus its area's offset (low 16 bits
// are sent).
int modbusAddress(const VarRecord &item);

// Function 1 or 2, asking for count * 8 bits (areas 0..4).
RequestRecord buildReadBits(const VarRecord &item);
// Function 3, asking for count words (areas 5..9).
RequestRecord buildReadWords(const VarRecord &item);
// Function 5: the first data byte 1 switches the bit on, anything else off.
RequestRecord buildWriteBit(const VarRecord &item);
// Function 6 for one word, else function 16. A count of 0 (nothing to write)
// or above 65535 (more than the quantity field holds) gives no frame.
std::optional<RequestRecord> buildWriteWords(const VarRecord &item);

// The frame for a read item; none for an area type outside 0..9.
std::optional<RequestRecord> encodeModbusReadFrame(const VarRecord &item);
// The frame for a write item; none for an area that cannot be written.
std::optional<RequestRecord> encodeModbusWriteFrame(const VarRecord &item);

} // namespace os350
