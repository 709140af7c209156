// SPDX-License-Identifier: MIT
#include "capture/capture_reader.h"

#include <QFile>

#include <pcap/pcap.h>

#include <memory>

namespace os350host {

// Loads a pcap file into a list of decoded packets that is either complete or, after a failure,
// empty. The reader opens the file through libpcap, checks its link type, then decodes and checks
// packet by packet, stopping at the first bad one. The request count is taken last, since a
// capture without requests is refused too.
int LineCapture::requests() const {
    int n = 0;
    for (const CapturedPacket &p : packets)
        n += p.record.event == CaptureEvent::Request;
    return n;
}

namespace {

// Lets the unique_ptr close the handle on each of the early returns in readLineCapture.
struct PcapCloser {
    void operator()(pcap_t *p) const { pcap_close(p); }
};

// A request goes from the host to the line, everything else the other way.
bool directionFits(const CaptureRecord &r) {
    const bool fromHost = r.direction == CaptureDirection::HostToLine;
    // A reply marked as host to line gives false == true and is refused; link events pass with
    // either direction.
    return (r.event == CaptureEvent::Request) == fromHost || r.event == CaptureEvent::LinkDown ||
           r.event == CaptureEvent::LinkUp;
}

} // namespace

bool readLineCapture(const QString &path, LineCapture *capture, QString *error) {
    // Clearing here drops the packets read before a bad one, so a caller never sees half a file.
    const auto failWith = [&](const QString &why) {
        *error = QStringLiteral("--replay %1: %2").arg(path, why);
        capture->packets.clear();
        return false;
    };
    char pcapError[PCAP_ERRBUF_SIZE] = {};
    const QByteArray name = QFile::encodeName(path);
    // Timestamps in microseconds, whether the file keeps them in micro- or
    // nanoseconds.
    const std::unique_ptr<pcap_t, PcapCloser> pcap(pcap_open_offline_with_tstamp_precision(
        name.constData(), PCAP_TSTAMP_PRECISION_MICRO, pcapError));
    if (!pcap)
        return failWith(
            QStringLiteral("not a readable capture (%1)").arg(QString::fromLocal8Bit(pcapError)));
    const int linkType = pcap_datalink(pcap.get());
    if (linkType != captureLinkType)
        return failWith(QStringLiteral("a capture of link type %1, not of the host's line "
                                       "(link type %2)")
                            .arg(linkType)
                            .arg(captureLinkType));
    capture->packets.clear();
    for (int number = 1;; ++number) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        const int got = pcap_next_ex(pcap.get(), &header, &data);
        // For a saved file this code means no more packets; other results but 1 are read errors,
        // among them a file that ends inside a packet.
        if (got == PCAP_ERROR_BREAK)
            break; // the end of the file
        if (got != 1)
            return failWith(QStringLiteral("packet %1: %2")
                                .arg(number)
                                .arg(QString::fromLocal8Bit(pcap_geterr(pcap.get()))));
        if (header->caplen < header->len)
            return failWith(QStringLiteral("packet %1: %2 of its %3 bytes stored (cut short)")
                                .arg(number)
                                .arg(header->caplen)
                                .arg(header->len));
        // libpcap owns the bytes behind data only until the next read, so the record is built from
        // a copy.
        CapturedPacket packet;
        packet.number = number;
        // Widened before multiplying so that the product is 64-bit: 5 s and 250000 us give
        // 5250000.
        packet.timeUs = qint64(header->ts.tv_sec) * 1000000 + qint64(header->ts.tv_usec);
        QString why;
        if (!decodeCaptureRecord(
                QByteArray(reinterpret_cast<const char *>(data), int(header->caplen)),
                &packet.record, &why))
            return failWith(QStringLiteral("packet %1: %2").arg(number).arg(why));
        if (!directionFits(packet.record))
            return failWith(QStringLiteral("packet %1: a %2 in the wrong direction")
                                .arg(number)
                                .arg(captureEventName(packet.record.event)));
        if (packet.record.event == CaptureEvent::Request && packet.record.bytes.isEmpty())
            return failWith(QStringLiteral("packet %1: a request without bytes").arg(number));
        capture->packets.push_back(std::move(packet));
    }
    // Reached only after a clean end of file; a capture of nothing but link events fails here with
    // the second message.
    if (capture->requests() == 0)
        return failWith(capture->packets.empty() ? QStringLiteral("the capture holds no packets")
                                                 : QStringLiteral("the capture holds no request"));
    return true;
}

} // namespace os350host
