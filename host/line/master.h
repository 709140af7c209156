// SPDX-License-Identifier: MIT
// One request/reply exchange on a link, timed and checked as a careful
// Modbus master does it on a shared RS-485 line:
//
// * Before each request the line must have been silent for 3.5 characters
//   (1.75 ms above 19,200 baud); bytes that arrive in that wait restart it.
//   Whatever is still buffered is then flushed right before the write, so
//   stray bytes never reach the front of the next reply.
// * A reply is taken only for the request in flight: its station and
//   function code (or the exception form of that function code) must match,
//   a read reply's byte count must be the one asked for, and a write reply
//   must name the address written. A frame that does not match is
//   discarded, counted, and the wait goes on until the reply timeout.
// * A reply ends at its expected length, at a complete exception reply, or
//   when the line falls silent for the inter-character timeout after at
//   least one byte; a truncated reply costs that timeout, not the reply
//   timeout.
// * After a request timed out the line must stay silent for the guard
//   interval before anything else is sent; whatever arrives in it (most
//   often the late reply) is thrown away and counted as late.
// * The local echo of half-duplex adapters is recognised from read requests
//   (a read's reply never equals its request) and stripped: exactly the
//   bytes just sent. A function 5 or 6 write's reply equals its request, so
//   an echo can never be taken for its confirmation: it is stripped only
//   where the line is known to echo, and a lone copy on a line whose echo
//   is not known yet confirms nothing.
// * After a broadcast (no reply expected) the turnaround delay lets the
//   stations act.
#pragma once

#include "line/links.h"
#include "line/reply_framer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>

namespace os350host {

enum class EchoMode {
    Auto, // learnt from the read requests' replies
    On,   // the adapter echoes; stopped with a notice when no echo is seen
    Off,  // the adapter does not echo; started with a notice when an echo is seen
};

struct MasterTiming {
    int replyTimeoutMs = 1000;
    int turnaroundMs = 100; // after a broadcast, where no reply comes
    int baud = 19200;
    int bitsPerChar = 11;
    EchoMode echo = EchoMode::Auto;
    // Silence required after a timeout before the next request; -1: half
    // the reply timeout, at least the inter-character timeout.
    int guardMs = -1;
    // Silence that ends a reply after at least one byte; -1: 3.5 characters
    // at the baud rate, at least 20 ms (USB serial adapters deliver in
    // bursts up to their latency timer, 16 ms by default).
    int charTimeoutMs = -1;
    // The requests use the encapsulated framing; replies are matched by what
    // it carries (station, read or write, count).
    bool encapsulated = false;

    // Silence between frames, in microseconds.
    qint64 interFrameUs() const;
    // The inter-character and guard timeouts in effect, in microseconds.
    qint64 charTimeoutUs() const;
    qint64 guardUs() const;
    // How late the end of the inter-frame silence may be met, in
    // microseconds, before it is worth spinning for: one character.
    qint64 wakeSlackUs() const;
};

struct ExchangeResult {
    QByteArray reply;
    QByteArray stale;        // bytes flushed right before the request (the first maxFlushedBytes)
    qint64 staleDropped = 0; // flushed bytes past those, thrown away unkept
    int discarded = 0;       // bytes of frames that did not match the request in flight
    int late = 0;            // bytes thrown away in the guard interval after a timeout
    bool echoStripped = false;
    bool timedOut = false; // no complete reply before the reply timeout
    bool linkFailed = false;
    QString linkError;        // the reason, when linkFailed
    qint64 turnaroundUs = -1; // end of request to last reply byte; -1 without reply
};

// The exception code's meaning in words.
QString exceptionText(int code);

class Master {
  public:
    enum class Direction { Sent, Received, Flushed, Echo, Discarded, Late };
    using Trace = std::function<void(Direction, const QByteArray &)>;

    // What the line did, for a capture: the runs of bytes the trace shows
    // and the timeouts, each with its time and exchange.
    struct LineEvent {
        enum class Kind { Sent, Received, Flushed, Echo, Discarded, Late, TimedOut };
        Kind kind = Kind::Sent;
        QByteArray bytes;
        // On the master's clock (nowUs()): when a request's write returned,
        // when the last byte of a reply or of late bytes arrived, when other
        // bytes were told apart, a flush or a timeout happened; never before
        // the event observed before it.
        qint64 atUs = 0;
        // The request's number, counted from 1 (exchanges()); bytes flushed
        // before a request carry the number of that request.
        quint32 exchange = 0;
        // Bytes past those kept (maxFlushedBytes) were thrown away unkept.
        bool truncated = false;
    };
    using Observer = std::function<void(const LineEvent &)>;

    // Exchanges in a row with bytes but no echo after which --echo on stops
    // stripping.
    static constexpr int noEchoLimit = 3;
    // Of the bytes flushed before a request, thrown away after a timeout or
    // after a broadcast, this many are kept for the trace (see waitSilence).
    static constexpr int maxFlushedBytes = 4096;

    Master(Link &link, const MasterTiming &timing);
    void setTrace(Trace trace) { trace_ = std::move(trace); }
    void setObserver(Observer observer) { observer_ = std::move(observer); }

    // Microseconds on the master's clock, which starts with the master.
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    // The requests written so far.
    quint32 exchanges() const { return exchanges_; }

    // Sends `frame` and collects the reply. expectedLength 0: no reply
    // expected (broadcast); -1: any length, ended by line silence.
    ExchangeResult exchange(const QByteArray &frame, int expectedLength);

    // A message for the user, given once (e.g. that --echo on saw no echo
    // and stopped stripping); empty when there is none.
    QString takeNotice();

    // Whether the line is taken to echo: 1 yes, 0 no, -1 not known yet.
    int echoState() const { return int(echo_); }

  private:
    bool waitSilence(ExchangeResult &result);
    void guard(ExchangeResult &result);
    void receive(const QByteArray &frame, int expectedLength, qint64 sentUs,
                 ExchangeResult &result);
    void apply(const ReplyFramer::Event &event, ExchangeResult &result);
    bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs, ExchangeResult &result);
    void echoSeen();
    void noEchoSeen();
    void notice(const QString &text);
    void trace(Direction direction, const QByteArray &bytes) {
        if (trace_ && !bytes.isEmpty())
            trace_(direction, bytes);
    }
    void observe(LineEvent::Kind kind, const QByteArray &bytes, qint64 atUs, bool truncated = false,
                 quint32 exchange = 0) {
        if (!observer_ || (bytes.isEmpty() && kind != LineEvent::Kind::TimedOut))
            return;
        // Events go in the order they were seen: a reply's last byte may have
        // come in the read that also brought its echo, told a moment later.
        observedUs_ = qMax(observedUs_, atUs);
        observer_(LineEvent{kind, bytes, observedUs_, exchange ? exchange : exchanges_, truncated});
    }

    Link &link_;
    MasterTiming timing_;
    Trace trace_;
    Observer observer_;
    QElapsedTimer clock_;
    quint32 exchanges_ = 0;
    qint64 observedUs_ = 0; // the time of the last event observed
    qint64 lastActivityUs_ = -1000000;
    qint64 wakeLatencyUs_ = 50; // how late a sleep ends, averaged
    LineEcho echo_ = LineEcho::Unknown;
    int noEchoRun_ = 0;
    bool noEchoNoticeGiven_ = false;
    bool echoNoticeGiven_ = false;
    bool ambiguousNoticeGiven_ = false;
    QStringList notices_;
};

} // namespace os350host
