// SPDX-License-Identifier: MIT
// The records of a line capture: pcap files of link type DLT_USER0 (147),
// one packet per frame sent, per reply taken and per run of bytes the host
// set aside (echo, stray, late, discarded), and one without bytes per
// timeout and per change of the link. Each packet is an 8-byte header
// followed by the line's bytes as they were sent or received, so that
// Wireshark's Modbus RTU dissector decodes the frames once told to skip the
// header (a user DLT with header size 8):
//
//   offset 0  format version (1)
//   offset 1  direction: 0 host to line, 1 line to host
//   offset 2  event (CaptureEvent)
//   offset 3  flags (CaptureFlag)
//   offset 4  exchange number, 32 bits big-endian: the request's number,
//             counted from 1; the bytes an exchange received carry its
//             request's number, bytes flushed before a request the number
//             of that request
//
// The packet's timestamp is when its bytes were written or arrived.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace os350host {

constexpr int captureLinkType = 147; // DLT_USER0
constexpr int captureHeaderSize = 8;
constexpr std::uint8_t captureFormatVersion = 1;
// The longest packet of a capture: the header and the bytes the master
// keeps of one flush (the rest is dropped and the packet flagged).
constexpr int captureSnapLength = 65535;

enum class CaptureDirection : std::uint8_t { HostToLine = 0, LineToHost = 1 };

enum class CaptureEvent : std::uint8_t {
    Request = 0,   // a frame the host sent
    Reply = 1,     // the reply taken for the request in flight
    Echo = 2,      // the local echo of the request, stripped
    Discarded = 3, // a frame or bytes that did not match the request in flight
    Late = 4,      // bytes in the guard interval after a timeout
    Stray = 5,     // bytes flushed before a request
    Timeout = 6,   // no complete reply before the reply timeout (no bytes)
    LinkDown = 7,  // the link failed or was closed (no bytes)
    LinkUp = 8,    // the link was opened (no bytes)
};

enum CaptureFlag : std::uint8_t {
    // Bytes past those the master keeps were thrown away unrecorded.
    CaptureTruncated = 0x01,
};

struct CaptureRecord {
    CaptureDirection direction = CaptureDirection::HostToLine;
    CaptureEvent event = CaptureEvent::Request;
    std::uint8_t flags = 0;
    std::uint32_t exchange = 0;
    QByteArray bytes;
};

// The packet for a record: the header and its bytes.
QByteArray encodeCaptureRecord(const CaptureRecord &record);
// Reads a packet back; false, with the reason, for a packet too short, of
// another format version, or with an unknown direction or event.
bool decodeCaptureRecord(const QByteArray &packet, CaptureRecord *record, QString *error);
// The event's name in messages and reports: "request", "reply", "echo",
// "discarded", "late", "stray", "timeout", "link-down", "link-up".
QString captureEventName(CaptureEvent event);

} // namespace os350host
