// SPDX-License-Identifier: MIT
#include "master.h"

#include <QThread>

namespace os350host {

qint64 MasterTiming::interFrameUs() const {
    if (baud > 19200 || baud <= 0)
        return 1750;
    return qint64(3.5 * bitsPerChar * 1000000.0 / baud + 0.5);
}

quint16 crc16(const QByteArray &bytes) {
    quint16 crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

bool isExceptionReply(const QByteArray &reply) {
    if (reply.size() != 5 || !(quint8(reply.at(1)) & 0x80))
        return false;
    const quint16 crc = crc16(reply.left(3));
    return quint8(reply.at(3)) == (crc & 0xFF) && quint8(reply.at(4)) == (crc >> 8);
}

QString exceptionText(int code) {
    switch (code) {
    case 1:
        return QStringLiteral("illegal function");
    case 2:
        return QStringLiteral("illegal data address");
    case 3:
        return QStringLiteral("illegal data value");
    case 4:
        return QStringLiteral("server device failure");
    case 5:
        return QStringLiteral("acknowledge");
    case 6:
        return QStringLiteral("server device busy");
    case 8:
        return QStringLiteral("memory parity error");
    case 10:
        return QStringLiteral("gateway path unavailable");
    case 11:
        return QStringLiteral("gateway target device failed to respond");
    default:
        return QStringLiteral("unknown exception");
    }
}

void Master::waitSilence() {
    const qint64 wait = lastActivityUs_ + timing_.interFrameUs() - nowUs();
    if (wait > 0)
        QThread::usleep(static_cast<unsigned long>(wait));
}

ExchangeResult Master::exchange(const QByteArray &frame, int expectedLength) {
    ExchangeResult result;
    result.stale = link_.takeStaleInput();
    if (!result.stale.isEmpty()) {
        lastActivityUs_ = nowUs();
        if (trace_)
            trace_(Direction::Flushed, result.stale);
    }
    waitSilence();
    if (trace_)
        trace_(Direction::Sent, frame);
    if (!link_.write(frame)) {
        result.linkFailed = true;
        return result;
    }
    const qint64 sentUs = nowUs();
    lastActivityUs_ = sentUs;
    const qint64 deadlineUs = sentUs + qint64(timing_.replyTimeoutMs) * 1000;
    auto remainingMs = [&] { return int(qMax<qint64>(0, (deadlineUs - nowUs() + 999) / 1000)); };

    QByteArray &reply = result.reply;
    if (timing_.stripEcho) {
        // The adapter hands back what it sent before the station answers.
        while (reply.size() < frame.size() && remainingMs() > 0)
            if (!link_.read(&reply, int(frame.size() - reply.size()), remainingMs())) {
                result.linkFailed = true;
                return result;
            }
        if (reply.startsWith(frame)) {
            reply.remove(0, frame.size());
            result.echoStripped = true;
            if (trace_)
                trace_(Direction::Echo, frame);
        }
    }

    if (expectedLength == 0) {
        QThread::msleep(static_cast<unsigned long>(timing_.turnaroundMs));
        lastActivityUs_ = nowUs();
        return result;
    }

    qint64 lastByteUs = -1;
    for (;;) {
        if (expectedLength > 0 && reply.size() >= expectedLength)
            break;
        if (isExceptionReply(reply))
            break;
        const int left = remainingMs();
        if (left <= 0)
            break;
        int wait = left;
        // Without a known length the reply ends with the line falling silent.
        if (expectedLength < 0 && !reply.isEmpty()) {
            const qint64 quietUs = nowUs() - lastByteUs;
            const qint64 gapUs = qMax<qint64>(timing_.interFrameUs(), 20000);
            if (quietUs >= gapUs)
                break;
            wait = int(qMin<qint64>(left, (gapUs - quietUs + 999) / 1000));
        }
        const int before = int(reply.size());
        const int want = expectedLength > 0 ? int(expectedLength - reply.size()) : 256;
        if (!link_.read(&reply, want, wait)) {
            result.linkFailed = true;
            break;
        }
        if (reply.size() > before)
            lastByteUs = nowUs();
    }
    if (lastByteUs >= 0) {
        result.turnaroundUs = lastByteUs - sentUs;
        lastActivityUs_ = lastByteUs;
    }
    if (trace_ && !reply.isEmpty())
        trace_(Direction::Received, reply);
    return result;
}

} // namespace os350host
