// SPDX-License-Identifier: MIT
// Reads a line capture (see capture_format.h) back with libpcap: every
// packet decoded, with its timestamp in microseconds. A file that is not a
// pcap, a capture of another link type, a packet cut short (the file ends
// inside it, or it was stored shorter than it was), a packet of another
// format version and a capture without a single request are refused with
// the reason; nothing of such a file is used.
#pragma once

#include "capture/capture_format.h"

#include <QString>

#include <vector>

namespace os350host {

struct CapturedPacket {
    qint64 timeUs = 0; // the packet's timestamp, in microseconds since the epoch
    int number = 0;    // the packet's place in the file, counted from 1
    CaptureRecord record;
};

struct LineCapture {
    std::vector<CapturedPacket> packets;
    // The number of packets that are requests.
    int requests() const;
};

// Reads `path`; false with a message naming the file (and the packet, for a
// bad one) when it cannot be used.
bool readLineCapture(const QString &path, LineCapture *capture, QString *error);

} // namespace os350host
