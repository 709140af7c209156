// SPDX-License-Identifier: MIT
// One request/reply exchange on a link, timed as a careful Modbus master
// does it: stale input is flushed before each request, so that a late reply
// to an earlier request is never taken for the current one; the line is kept
// silent for 3.5 characters between frames (1.75 ms above 19,200 baud); the
// reply is read until its expected length, a complete exception reply or the
// reply timeout; after a broadcast a turnaround delay lets the stations act.
#pragma once

#include "links.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <functional>

namespace os350host {

struct MasterTiming {
    int replyTimeoutMs = 1000;
    int turnaroundMs = 100; // after a broadcast, where no reply comes
    int baud = 19200;
    int bitsPerChar = 11;
    bool stripEcho = false; // the adapter echoes what it sends (half duplex)
    // Silence between frames, in microseconds.
    qint64 interFrameUs() const;
};

struct ExchangeResult {
    QByteArray reply;
    QByteArray stale; // bytes flushed before the request
    bool echoStripped = false;
    bool linkFailed = false;
    qint64 turnaroundUs = -1; // end of request to last reply byte; -1 without reply
};

// A reply of exactly five bytes with the exception bit in its function code
// and a good CRC.
bool isExceptionReply(const QByteArray &reply);
// The exception code's meaning in words.
QString exceptionText(int code);
quint16 crc16(const QByteArray &bytes);

class Master {
  public:
    enum class Direction { Sent, Received, Flushed, Echo };
    using Trace = std::function<void(Direction, const QByteArray &)>;

    Master(Link &link, const MasterTiming &timing) : link_(link), timing_(timing) {
        clock_.start();
    }
    void setTrace(Trace trace) { trace_ = std::move(trace); }

    // Sends `frame` and collects the reply. expectedLength 0: no reply
    // expected (broadcast); -1: any length, ended by line silence.
    ExchangeResult exchange(const QByteArray &frame, int expectedLength);

  private:
    void waitSilence();
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }

    Link &link_;
    MasterTiming timing_;
    Trace trace_;
    QElapsedTimer clock_;
    qint64 lastActivityUs_ = -1000000;
};

} // namespace os350host
