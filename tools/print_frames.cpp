// SPDX-License-Identifier: MIT
// Prints the request frames the driver builds for sample variables of every
// area type, in Modbus RTU and in the encapsulated framing, with the reply
// sizes each request expects.
#include "driver/records.h"
#include "encoding/encapsulated_encoder.h"
#include "encoding/modbus_encoder.h"

#include <cstdio>
#include <optional>

namespace {

void print(const char *what, const VarRecord &item, const std::optional<RequestRecord> &request) {
    std::printf("%-6s area %d station %d address %4d count %2d  ", what, item.areaType,
                item.station, item.address, item.count);
    if (!request) {
        std::printf("no frame (area cannot be %s)\n", item.operation ? "written" : "read");
        return;
    }
    for (char c : request->frame)
        std::printf("%02X ", static_cast<unsigned char>(c));
    std::printf(" reply %d bytes (header %d, data %d)\n", request->expectedLength,
                request->replyHeaderLength, request->replyDataLength);
}

VarRecord item(int areaType, int address, int count, int operation, QByteArray data = {}) {
    VarRecord v;
    v.areaType = areaType;
    v.address = address;
    v.count = count;
    v.station = 1;
    v.operation = operation;
    v.linkId = 1;
    v.data = data;
    return v;
}

} // namespace

int main() {
    std::printf("Modbus RTU reads (bit areas count bytes of 8 bits, word areas words):\n");
    for (int t = 0; t <= 9; ++t) {
        const VarRecord v = item(t, t <= 4 ? 8 : 10, t <= 4 ? 2 : 4, 0);
        print("read", v, os350::encodeModbusReadFrame(v));
    }
    std::printf("\nModbus RTU writes (host data: one byte per bit, words low byte first):\n");
    for (int t = 0; t <= 9; ++t) {
        const VarRecord one = t <= 4 ? item(t, 3, 1, 1, QByteArray(1, '\1'))
                                     : item(t, 3, 1, 1, QByteArray("\x34\x12", 2));
        print("write", one, os350::encodeModbusWriteFrame(one));
    }
    const VarRecord many = item(7, 100, 3, 1, QByteArray("\x01\x00\x02\x00\x03\x00", 6));
    print("write", many, os350::encodeModbusWriteFrame(many));
    VarRecord broadcast = item(7, 0, 1, 1, QByteArray("\xFF\x00", 2));
    broadcast.station = 0;
    print("write", broadcast, os350::encodeModbusWriteFrame(broadcast));

    std::printf("\nEncapsulated framing:\n");
    const VarRecord read = item(5, 100, 10, 0);
    print("read", read, os350::encodeEncapsulatedReadFrame(read));
    print("write", many, os350::encodeEncapsulatedWriteFrame(many));
    return 0;
}
