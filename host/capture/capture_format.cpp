// SPDX-License-Identifier: MIT
#include "capture/capture_format.h"

namespace os350host {

// Turns capture records into packets and back, and gives events their printable names. The encoder
// and the decoder share one fixed layout of eight header bytes followed by the line's bytes, so a
// change to either needs the same change in the other. The decoder checks length, version,
// direction and event before it touches the caller's record, which therefore stays as it was when
// a packet is refused.
QByteArray encodeCaptureRecord(const CaptureRecord &record) {
    QByteArray packet;
    packet.reserve(captureHeaderSize + record.bytes.size());
    packet.append(char(captureFormatVersion));
    packet.append(char(record.direction));
    packet.append(char(record.event));
    packet.append(char(record.flags));
    // Highest byte first: exchange 258 is stored as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.append(char((record.exchange >> shift) & 0xFF));
    packet.append(record.bytes);
    return packet;
}

bool decodeCaptureRecord(const QByteArray &packet, CaptureRecord *record, QString *error) {
    if (packet.size() < captureHeaderSize) {
        *error = QStringLiteral("a packet of %1 bytes is shorter than the %2-byte header")
                     .arg(packet.size())
                     .arg(captureHeaderSize);
        return false;
    }
    // Plain char may be signed; without the cast a stored 200 would compare as -56.
    const auto byte = [&packet](int i) { return std::uint8_t(packet.at(i)); };
    if (byte(0) != captureFormatVersion) {
        *error = QStringLiteral("format version %1, not %2").arg(byte(0)).arg(captureFormatVersion);
        return false;
    }
    if (byte(1) > std::uint8_t(CaptureDirection::LineToHost)) {
        *error = QStringLiteral("unknown direction %1").arg(byte(1));
        return false;
    }
    // LinkUp is the highest event, so one added after it must move this bound as well.
    if (byte(2) > std::uint8_t(CaptureEvent::LinkUp)) {
        *error = QStringLiteral("unknown event %1").arg(byte(2));
        return false;
    }
    record->direction = CaptureDirection(byte(1));
    record->event = CaptureEvent(byte(2));
    record->flags = byte(3);
    // Each byte is widened before its shift, as a top byte of 128 or more would otherwise reach
    // the sign bit of an int.
    record->exchange = std::uint32_t(byte(4)) << 24 | std::uint32_t(byte(5)) << 16 |
                       std::uint32_t(byte(6)) << 8 | std::uint32_t(byte(7));
    record->bytes = packet.mid(captureHeaderSize);
    return true;
}

QString captureEventName(CaptureEvent event) {
    switch (event) {
    case CaptureEvent::Request:
        return QStringLiteral("request");
    case CaptureEvent::Reply:
        return QStringLiteral("reply");
    case CaptureEvent::Echo:
        return QStringLiteral("echo");
    case CaptureEvent::Discarded:
        return QStringLiteral("discarded");
    case CaptureEvent::Late:
        return QStringLiteral("late");
    case CaptureEvent::Stray:
        return QStringLiteral("stray");
    case CaptureEvent::Timeout:
        return QStringLiteral("timeout");
    case CaptureEvent::LinkDown:
        return QStringLiteral("link-down");
    case CaptureEvent::LinkUp:
        return QStringLiteral("link-up");
    }
    return QStringLiteral("unknown");
}

} // namespace os350host
