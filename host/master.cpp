// SPDX-License-Identifier: MIT
#include "master.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace os350host {

qint64 MasterTiming::interFrameUs() const {
    if (baud > 19200 || baud <= 0)
        return 1750;
    return qint64(3.5 * bitsPerChar * 1000000.0 / baud + 0.5);
}

qint64 MasterTiming::charTimeoutUs() const {
    if (charTimeoutMs >= 0)
        return qint64(qMax(1, charTimeoutMs)) * 1000;
    const qint64 chars = baud > 0 ? qint64(3.5 * bitsPerChar * 1000000.0 / baud + 0.5) : 0;
    return qMax<qint64>(20000, chars);
}

qint64 MasterTiming::guardUs() const {
    if (guardMs >= 0)
        return qint64(guardMs) * 1000;
    return qMax<qint64>(charTimeoutUs(), qint64(replyTimeoutMs) * 500);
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

// What a reply to a request must look like, from the request's frame.
struct Master::Shape {
    int station = -1; // -1: any
    int functions[4] = {};
    int functionCount = 0;           // 0: any
    int byteCount = -1;              // the byte count a read reply carries; -1: not checked
    QByteArray fixed;                // bytes 2... a write reply repeats from the request
    bool replyEqualsRequest = false; // functions 5 and 6

    bool accepts(int function) const {
        for (int i = 0; i < functionCount; ++i)
            if (functions[i] == function)
                return true;
        return functionCount == 0;
    }
};

namespace {

enum class Fit { Partial, Match, Exception, Mismatch };

int byteAt(const QByteArray &b, int i) {
    return quint8(b.at(i));
}

Master::Shape shapeOf(const QByteArray &frame, int expectedLength, bool encapsulated) {
    Master::Shape s;
    auto setFunctions = [&](std::initializer_list<int> list) {
        for (int f : list)
            s.functions[s.functionCount++] = f;
    };
    if (encapsulated) {
        // Length, host key, operation, link id, station, area, address,
        // count, ...; the reply comes in Modbus form.
        if (frame.size() < 22)
            return s;
        s.station = byteAt(frame, 4);
        if (byteAt(frame, 2) == 0) {
            setFunctions({1, 2, 3, 4});
            if (expectedLength > 5)
                s.byteCount = expectedLength - 5;
        } else if (byteAt(frame, 2) == 1) {
            setFunctions({5, 6, 15, 16});
        }
        return s;
    }
    if (frame.size() < 2)
        return s;
    s.station = byteAt(frame, 0);
    const int function = byteAt(frame, 1);
    setFunctions({function});
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
        if (expectedLength > 5)
            s.byteCount = expectedLength - 5;
        break;
    case 5:
    case 6:
        s.replyEqualsRequest = true;
        s.fixed = frame.mid(2, 4); // address and value
        break;
    case 15:
    case 16:
        s.fixed = frame.mid(2, 4); // address and quantity
        break;
    default:
        break;
    }
    return s;
}

Fit fit(const Master::Shape &s, const QByteArray &b) {
    if (b.isEmpty())
        return Fit::Partial;
    if (s.station >= 0 && byteAt(b, 0) != s.station)
        return Fit::Mismatch;
    if (b.size() < 2)
        return Fit::Partial;
    const int function = byteAt(b, 1);
    if (function & 0x80) {
        if (!s.accepts(function & 0x7F))
            return Fit::Mismatch;
        if (b.size() < 5)
            return Fit::Partial;
        // A damaged exception reply is still this request's: the driver
        // rejects it at once instead of waiting out the timeout.
        return isExceptionReply(b.left(5)) ? Fit::Exception : Fit::Match;
    }
    if (!s.accepts(function))
        return Fit::Mismatch;
    if (s.byteCount >= 0) {
        if (b.size() < 3)
            return Fit::Partial;
        if (byteAt(b, 2) != (s.byteCount & 0xFF))
            return Fit::Mismatch;
    }
    for (int i = 0; i < s.fixed.size() && 2 + i < b.size(); ++i)
        if (b.at(2 + i) != s.fixed.at(i))
            return Fit::Mismatch;
    return Fit::Match;
}

} // namespace

Master::Master(Link &link, const MasterTiming &timing) : link_(link), timing_(timing) {
    clock_.start();
    echo_ = timing.echo == EchoMode::On    ? Echo::Yes
            : timing.echo == EchoMode::Off ? Echo::No
                                           : Echo::Unknown;
#ifdef __linux__
    // The waits between frames are short (1.75 ms): without this the kernel
    // may add 50 µs of timer slack to each.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

QString Master::takeNotice() {
    return notices_.isEmpty() ? QString() : notices_.takeFirst();
}

void Master::notice(const QString &text) {
    notices_.append(text);
}

void Master::echoSeen() {
    noEchoRun_ = 0;
    if (echo_ == Echo::No && !echoNoticeGiven_) {
        echoNoticeGiven_ = true;
        notice(QStringLiteral("the line echoes the requests%1: stripping the local echo")
                   .arg(timing_.echo == EchoMode::Off ? QStringLiteral(" although --echo off")
                                                      : QString()));
    }
    echo_ = Echo::Yes;
}

void Master::noEchoSeen() {
    if (echo_ == Echo::Unknown) {
        echo_ = Echo::No;
        return;
    }
    if (echo_ != Echo::Yes || ++noEchoRun_ < noEchoLimit)
        return;
    echo_ = Echo::No;
    noEchoRun_ = 0;
    if (!noEchoNoticeGiven_) {
        noEchoNoticeGiven_ = true;
        notice(QStringLiteral("no local echo seen on %1 exchanges in a row%2: stopped stripping "
                              "it")
                   .arg(noEchoLimit)
                   .arg(timing_.echo == EchoMode::On ? QStringLiteral(" although --echo on")
                                                     : QString()));
    }
}

bool Master::readFor(QByteArray *into, int maxBytes, qint64 timeoutUs, ExchangeResult &result) {
    if (link_.readFor(into, maxBytes, qMax<qint64>(0, timeoutUs)))
        return true;
    result.linkFailed = true;
    result.linkError = link_.errorString();
    return false;
}

// The line must have been silent for 3.5 characters; bytes that come in the
// wait restart it. Then whatever is buffered goes, right before the write.
//
// A sleeping thread wakes late, by tens of microseconds on a busy machine,
// and oversleeping the silence costs the line's throughput: the wait sleeps
// until a little before the end (by twice the lateness seen so far) and
// watches the line without sleeping for the rest.
bool Master::waitSilence(ExchangeResult &result) {
    for (;;) {
        const qint64 now = nowUs();
        const qint64 wait = lastActivityUs_ + timing_.interFrameUs() - now;
        if (wait <= 0)
            break;
        const qint64 early = qMin<qint64>(300, 2 * wakeLatencyUs_ + 20);
        const qint64 sleep = wait > early ? wait - early : 0;
        const int before = int(result.stale.size());
        if (!readFor(&result.stale, 4096, sleep, result))
            return false;
        const qint64 after = nowUs();
        if (result.stale.size() > before) {
            lastActivityUs_ = after;
        } else if (sleep > 0) {
            const qint64 late = qMax<qint64>(0, after - now - sleep);
            wakeLatencyUs_ = (7 * wakeLatencyUs_ + qMin<qint64>(late, 1000)) / 8;
        }
    }
    result.stale += link_.takeStaleInput();
    trace(Direction::Flushed, result.stale);
    return true;
}

// After a timeout: the line must stay silent for the guard interval; what
// comes in it is thrown away. A line that never falls silent is given up on
// after ten guard intervals (the flush before the next request still
// applies).
void Master::guard(ExchangeResult &result) {
    const qint64 guardUs = timing_.guardUs();
    const qint64 startUs = nowUs();
    qint64 quietSinceUs = startUs;
    QByteArray late;
    for (;;) {
        const qint64 now = nowUs();
        if (now - quietSinceUs >= guardUs || now - startUs >= 10 * guardUs)
            break;
        const int before = int(late.size());
        if (!readFor(&late, 4096, quietSinceUs + guardUs - now, result))
            break;
        if (late.size() > before)
            quietSinceUs = nowUs();
    }
    result.late += int(late.size());
    trace(Direction::Late, late);
    lastActivityUs_ = quietSinceUs;
}

ExchangeResult Master::exchange(const QByteArray &frame, int expectedLength) {
    ExchangeResult result;
    if (!waitSilence(result))
        return result;
    trace(Direction::Sent, frame);
    if (!link_.write(frame)) {
        result.linkFailed = true;
        result.linkError = link_.errorString();
        return result;
    }
    const qint64 sentUs = nowUs();
    lastActivityUs_ = sentUs;

    if (expectedLength == 0) {
        // Broadcast: no station answers; the turnaround delay lets them act.
        // An echo is stripped, anything else is not this request's.
        const qint64 endUs = sentUs + qint64(timing_.turnaroundMs) * 1000;
        QByteArray got;
        for (qint64 now = nowUs(); now < endUs; now = nowUs())
            if (!readFor(&got, 4096, endUs - now, result))
                return result;
        if (!got.isEmpty() && got.startsWith(frame)) {
            got.remove(0, frame.size());
            result.echoStripped = true;
            trace(Direction::Echo, frame);
            echoSeen();
        }
        result.discarded += int(got.size());
        trace(Direction::Discarded, got);
        lastActivityUs_ = nowUs();
        return result;
    }

    receive(frame, expectedLength, sentUs, result);
    if (result.linkFailed)
        return result;
    trace(Direction::Received, result.reply);
    if (result.timedOut)
        guard(result);
    return result;
}

bool Master::receive(const QByteArray &frame, int expectedLength, qint64 sentUs,
                     ExchangeResult &result) {
    const Shape shape = shapeOf(frame, expectedLength, timing_.encapsulated);
    const qint64 charUs = timing_.charTimeoutUs();
    const qint64 deadlineUs = sentUs + qint64(timing_.replyTimeoutMs) * 1000;
    // A reply under way at the deadline may finish, for about its own length
    // on the line.
    const qint64 byteUs =
        timing_.baud > 0 ? qint64(timing_.bitsPerChar) * 1000000 / timing_.baud : 1000;
    const qint64 hardDeadlineUs =
        deadlineUs + charUs + byteUs * (expectedLength > 0 ? expectedLength : 256);

    // A function 5 or 6 reply equals its request: an echo is stripped only
    // where the line is known to echo, and where that is not known yet the
    // first copy is held until a second one (the reply) or a different
    // reply shows that it was the echo.
    const bool echoCheck = !shape.replyEqualsRequest || echo_ != Echo::No;
    const bool twoCopies = shape.replyEqualsRequest && echo_ == Echo::Unknown;
    bool first = true;     // the next bytes are the first after the request
    bool heldCopy = false; // twoCopies: one copy of the request came back
    bool discarding = false;
    QByteArray buf;         // the frame being received
    qint64 lastByteUs = -1; // of that frame
    QByteArray &reply = result.reply;

    auto discard = [&] {
        result.discarded += int(buf.size());
        trace(Direction::Discarded, buf);
        buf.clear();
        discarding = false;
    };
    // The reply is complete: anything after it in the buffer is not part of it.
    auto finish = [&](int length) {
        reply = buf.left(length);
        buf.remove(0, length);
        if (!buf.isEmpty())
            discard();
        if (heldCopy) {
            // The held copy came before this reply: it was the echo.
            result.echoStripped = true;
            trace(Direction::Echo, frame);
            echoSeen();
        }
        result.turnaroundUs = lastByteUs - sentUs;
        lastActivityUs_ = lastByteUs;
        return true;
    };
    // Looks at the bytes of the current frame; true when the reply is complete.
    auto examine = [&](bool silent) -> bool {
        if (discarding)
            return false;
        if (first && echoCheck && !buf.isEmpty()) {
            if (buf.size() < frame.size() && frame.startsWith(buf) && !silent)
                return false; // may still turn out to be the echo
            if (buf.startsWith(frame)) {
                first = false;
                if (twoCopies) {
                    heldCopy = true;
                } else {
                    result.echoStripped = true;
                    trace(Direction::Echo, frame);
                    echoSeen();
                }
                buf.remove(0, frame.size());
                if (buf.isEmpty())
                    return false;
            } else {
                first = false;
                // A reply that is not a copy of the request came first: no
                // echo on this exchange. (A cut-off copy proves nothing.)
                const Fit f = fit(shape, buf);
                if (!frame.startsWith(buf) && (f == Fit::Match || f == Fit::Exception))
                    noEchoSeen();
            }
        }
        first = false;
        switch (fit(shape, buf)) {
        case Fit::Mismatch:
            discarding = true;
            return false;
        case Fit::Exception:
            return finish(5);
        case Fit::Match:
            if (expectedLength > 0 && buf.size() >= expectedLength)
                return finish(expectedLength);
            if (silent)
                return finish(int(buf.size())); // short, or any length ended by silence
            return false;
        case Fit::Partial:
            return silent ? finish(int(buf.size())) : false;
        }
        return false;
    };

    for (;;) {
        const qint64 now = nowUs();
        if (!buf.isEmpty() && now - lastByteUs >= charUs) {
            // The frame ended with the line falling silent.
            if (discarding) {
                discard();
                continue;
            }
            if (examine(true))
                return true;
            if (discarding)
                discard();
            continue;
        }
        if (buf.isEmpty() && now >= deadlineUs)
            break;
        if (!buf.isEmpty() && now >= hardDeadlineUs) {
            if (discarding || examine(true) == false) {
                if (!buf.isEmpty())
                    discard();
                break;
            }
            result.timedOut = true;
            return true;
        }
        const qint64 waitUs =
            buf.isEmpty() ? deadlineUs - now : qMin(lastByteUs + charUs, hardDeadlineUs) - now;
        int total = expectedLength > 0 ? expectedLength : 256;
        if (first && echoCheck && echo_ == Echo::Yes)
            total += int(frame.size());
        if (first && twoCopies)
            total = int(frame.size());
        const int want = discarding ? 4096 : qMax(1, total - int(buf.size()));
        const int before = int(buf.size());
        if (!readFor(&buf, want, waitUs, result))
            return false;
        if (buf.size() > before) {
            lastByteUs = nowUs();
            if (examine(false))
                return true;
        }
    }
    // No reply before the timeout.
    result.timedOut = true;
    if (heldCopy && !ambiguousNoticeGiven_) {
        // One copy of a function 5 or 6 write came back: the station's reply
        // or the line's echo. It confirms nothing.
        ambiguousNoticeGiven_ = true;
        notice(QStringLiteral("a write's reply could not be told from a local echo (the line's "
                              "echo is not known yet): not taken as confirmed; --echo on or off "
                              "settles it"));
    }
    return true;
}

} // namespace os350host
