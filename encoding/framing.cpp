// SPDX-License-Identifier: MIT
#include "encoding/framing.h"

#include "encoding/encapsulated_encoder.h"
#include "encoding/modbus_encoder.h"

namespace os350 {

namespace {

// Adapts the void encoder to the table's bool signature; true in every case, because this framing
// builds a frame for any area type.
bool encapsulatedRead(const VarRecord &item, RequestRecord &out) {
    encodeEncapsulatedReadInto(item, out);
    return true;
}

bool encapsulatedWrite(const VarRecord &item, RequestRecord &out) {
    encodeEncapsulatedWriteInto(item, out);
    return true;
}

} // namespace

// The two flags are writeSetsFrameCounters, then writeThroughAfterFailure.
const Framing modbusRtuFraming = {encodeModbusReadInto, encodeModbusWriteInto, true, false};
const Framing encapsulatedFraming = {encapsulatedRead, encapsulatedWrite, false, true};

} // namespace os350
