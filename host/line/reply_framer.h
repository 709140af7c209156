// SPDX-License-Identifier: MIT
// Framing the reply to one request: which of the bytes that come back after
// a request are its reply, which are the local echo of the request, and
// which belong to some other frame and are thrown away.
//
// The framer is fed what the line delivers and is told when the line fell
// silent and when the reply's time is up; it keeps no clock and does no
// I/O, so every decision it takes can be replayed from a byte script. The
// master keeps the timing: it reads, measures the silences, and turns what
// the framer reports into its counters, traces and notices.
//
// The states of a reply, from the request written:
//
//   AwaitingReply  nothing yet, or only bytes already stripped or thrown away
//   MaybeEcho      the bytes so far are the start of the request: its echo or
//                  a reply that begins the same way; more bytes or the
//                  silence decide
//   Receiving      a frame that fits the request so far
//   Discarding     a frame that does not fit (another station's, another
//                  function's, another length's): its bytes go until the line
//                  falls silent, and the wait for the reply goes on
//   Complete       the reply is taken: at its expected length, as a complete
//                  exception reply, or cut short by the silence
//   TimedOut       no reply before the time was up
//
// The echo: a read's reply never equals its request, so a copy of a read
// request is always the echo and is stripped. A function 5 or 6 write's
// reply equals its request: on a line known not to echo a copy is the reply;
// on a line known to echo the first copy is stripped; where that is not
// known yet, a first copy is held until a second one (the reply) or a
// different reply shows that it was the echo, and a lone copy confirms
// nothing.
#pragma once

#include <QByteArray>
#include <QList>

namespace os350host {

quint16 crc16(const QByteArray &bytes);
// A reply of exactly five bytes with the exception bit in its function code
// and a good CRC.
bool isExceptionReply(const QByteArray &reply);

// Whether the line hands each request back (the local echo of half-duplex
// adapters): as far as the master knows it when the request goes out.
enum class LineEcho { Unknown = -1, No = 0, Yes = 1 };

// What a reply to a request must look like, from the request's frame.
struct ReplyShape {
    int station = -1; // -1: any
    int functions[4] = {};
    int functionCount = 0;           // 0: any
    int byteCount = -1;              // the byte count a read reply carries; -1: not checked
    QByteArray fixed;                // bytes 2... a write reply repeats from the request
    bool replyEqualsRequest = false; // functions 5 and 6

    // expectedLength as given to ReplyFramer; encapsulated: the request is in
    // the encapsulated framing, the reply in Modbus form.
    static ReplyShape of(const QByteArray &request, int expectedLength, bool encapsulated);
    bool accepts(int function) const;

    // How the bytes of a frame stand against the shape.
    enum class Fit {
        Partial,   // too few bytes to tell
        Match,     // this request's reply, or its start
        Exception, // a complete exception reply to this request
        Mismatch,  // not this request's reply
    };
    Fit fit(const QByteArray &frame) const;
};

class ReplyFramer {
  public:
    // The most bytes of a stray frame held before they are handed out as
    // discarded (the longest RTU frame is 256 bytes).
    static constexpr int maxHeldBytes = 4096;
    enum class State { AwaitingReply, MaybeEcho, Receiving, Discarding, Complete, TimedOut };

    // How a complete reply ended.
    enum class Ending {
        None,      // not complete
        Length,    // at its expected length
        Exception, // a complete exception reply
        Silence,   // the line fell silent: a reply of any length, or one cut short
        Deadline,  // still under way when its time was up: taken, and timed out
    };

    // What happened on the way, for the master's counters, traces and echo
    // knowledge, in the order it happened.
    struct Event {
        enum Kind {
            Echo,      // a copy of the request was stripped: the line echoes
            NoEcho,    // a reply came first that is no copy: no echo on this exchange
            Discarded, // `bytes` were thrown away: not this request's
        } kind;
        QByteArray bytes;
    };

    // expectedLength: the reply's length; -1: any length, ended by silence.
    ReplyFramer(const QByteArray &request, int expectedLength, LineEcho echo,
                bool encapsulated = false);

    // Bytes the line delivered after the request.
    State feed(const QByteArray &bytes);
    // The line fell silent for the inter-character timeout after the last
    // bytes fed (only meaningful while frameUnderWay()).
    State silence();
    // The reply timeout passed with no frame under way, or the time a frame
    // under way at the reply timeout may take passed: what is there is
    // taken or thrown away, and the reply is timed out either way.
    State timeUp();

    State state() const { return state_; }
    Ending ending() const { return ending_; }
    // Bytes of a frame are held (the master waits for the silence that ends
    // it rather than for the reply timeout).
    bool frameUnderWay() const { return !buf_.isEmpty() || state_ == State::Discarding; }
    // At most how many bytes to take from the line next: no more than the
    // reply (with its echo ahead of it where one is due), so that bytes after
    // it stay on the line to be flushed before the next request.
    int wantBytes() const;
    const QByteArray &reply() const { return reply_; }
    bool timedOut() const { return state_ == State::TimedOut || ending_ == Ending::Deadline; }
    // Timed out with a lone copy of a function 5 or 6 write held: the
    // station's reply or the line's echo, which cannot be told apart.
    bool heldLoneCopy() const { return state_ == State::TimedOut && heldCopy_; }

    // The events since the last call, oldest first.
    QList<Event> takeEvents();

  private:
    bool examine(bool silent);
    bool finish(int length, Ending ending);
    void discard();

    const QByteArray request_;
    const int expectedLength_;
    const ReplyShape shape_;
    const LineEcho echo_;
    const bool echoCheck_; // a copy of the request may be its echo
    const bool twoCopies_; // a function 5 or 6 write on a line whose echo is not known
    bool first_ = true;    // the next bytes are the first after the request
    bool heldCopy_ = false;
    State state_ = State::AwaitingReply;
    Ending ending_ = Ending::None;
    QByteArray buf_; // the frame being received
    QByteArray reply_;
    QList<Event> events_;
};

} // namespace os350host
