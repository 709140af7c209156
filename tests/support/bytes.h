// SPDX-License-Identifier: MIT
// Byte helpers shared by the tests.
#pragma once

#include "encoding/checksums.h"

#include <QByteArray>

#include <cstdint>

namespace os350test::bytes {

// Bytes from hexadecimal text; spaces are allowed.
inline QByteArray hex(const char *text) {
    return QByteArray::fromHex(text);
}

// The bytes followed by their Modbus CRC-16, low byte first.
inline QByteArray withCrc(QByteArray bytes) {
    const int crc = os350::crc16Modbus(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                       int(bytes.size()));
    bytes.append(char(crc & 0xFF));
    bytes.append(char((crc >> 8) & 0xFF));
    return bytes;
}

} // namespace os350test::bytes
