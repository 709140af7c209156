// SPDX-License-Identifier: MIT
#include "framing.h"

#include "encapsulated_encoder.h"
#include "modbus_encoder.h"

namespace os350 {

namespace {

std::optional<RequestRecord> encapsulatedRead(const VarRecord &item) {
    return encodeEncapsulatedReadFrame(item);
}

std::optional<RequestRecord> encapsulatedWrite(const VarRecord &item) {
    return encodeEncapsulatedWriteFrame(item);
}

} // namespace

const Framing modbusRtuFraming = {encodeModbusReadFrame, encodeModbusWriteFrame, true, false};
const Framing encapsulatedFraming = {encapsulatedRead, encapsulatedWrite, false, true};

} // namespace os350
