// SPDX-License-Identifier: MIT
#include "line/master.h"

#include <climits>
#include <cmath>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace os350host {

qint64 MasterTiming::interFrameUs() const {
    if (baud > 19200 || baud <= 0)
        return 1750;
    return qint64(std::llround(3.5 * bitsPerChar * 1000000.0 / baud));
}

qint64 MasterTiming::charTimeoutUs() const {
    if (charTimeoutMs >= 0)
        return qint64(qMax(1, charTimeoutMs)) * 1000;
    const qint64 chars = baud > 0 ? qint64(std::llround(3.5 * bitsPerChar * 1000000.0 / baud)) : 0;
    return qMax<qint64>(20000, chars);
}

qint64 MasterTiming::wakeSlackUs() const {
    return baud > 0 ? qint64(bitsPerChar) * 1000000 / qint64(baud) : 1000;
}

qint64 MasterTiming::guardUs() const {
    if (guardMs >= 0)
        return qint64(guardMs) * 1000;
    return qMax<qint64>(charTimeoutUs(), qint64(replyTimeoutMs) * 500);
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

Master::Master(Link &link, const MasterTiming &timing) : link_(link), timing_(timing) {
    clock_.start();
    echo_ = timing.echo == EchoMode::On    ? LineEcho::Yes
            : timing.echo == EchoMode::Off ? LineEcho::No
                                           : LineEcho::Unknown;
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
    if (echo_ == LineEcho::No && !echoNoticeGiven_) {
        echoNoticeGiven_ = true;
        notice(QStringLiteral("the line echoes the requests%1: stripping the local echo")
                   .arg(timing_.echo == EchoMode::Off ? QStringLiteral(" although --echo off")
                                                      : QString()));
    }
    echo_ = LineEcho::Yes;
}

void Master::noEchoSeen() {
    if (echo_ == LineEcho::Unknown) {
        echo_ = LineEcho::No;
        return;
    }
    if (echo_ != LineEcho::Yes || ++noEchoRun_ < noEchoLimit)
        return;
    echo_ = LineEcho::No;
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

namespace {

// Appends to `kept` as much of `bytes` as fits below `limit`; returns how
// much that was.
qint64 keepUpTo(QByteArray &kept, const QByteArray &bytes, qint64 limit) {
    const qint64 n = qBound<qint64>(0, limit - kept.size(), bytes.size());
    kept.append(bytes.constData(), int(n));
    return n;
}

} // namespace

bool Master::readFor(QByteArray *into, int maxBytes, qint64 timeoutUs, ExchangeResult &result) {
    if (link_.readFor(into, maxBytes, qMax<qint64>(0, timeoutUs)))
        return true;
    result.linkFailed = true;
    result.linkError = link_.errorString();
    return false;
}

// The line must have been silent for 3.5 characters; bytes that come in the
// wait restart it. Then whatever is buffered goes, right before the write.
// A line that never falls silent (a flood of garbage) is given up on after
// the reply timeout, and the request goes all the same; of what is flushed,
// the first maxFlushedBytes are kept for the trace and the counters, the
// rest is thrown away as it comes, so a flood costs no memory.
//
// A sleeping thread wakes late, by tens of microseconds on a busy machine.
// Where that lateness stays within one character at the baud rate (573 µs
// at 19,200 baud, 87 µs at 115,200), the line itself cannot tell it and the
// wait sleeps to the end of the silence. Otherwise it sleeps until a little
// before the end (by twice the lateness seen so far, less that character)
// and watches the line without sleeping for the rest: a spin, on processor
// time, that only fast lines or a busy machine pay for.
bool Master::waitSilence(ExchangeResult &result) {
    const qint64 slackUs = timing_.wakeSlackUs();
    const qint64 giveUpUs = nowUs() + qint64(timing_.replyTimeoutMs) * 1000;
    QByteArray got;
    const auto keep = [&] {
        result.staleDropped += got.size() - keepUpTo(result.stale, got, Master::maxFlushedBytes);
        got.clear();
    };
    for (;;) {
        const qint64 now = nowUs();
        const qint64 wait = lastActivityUs_ + timing_.interFrameUs() - now;
        if (wait <= 0 || now >= giveUpUs)
            break;
        const qint64 early = qBound(qint64(0), 2 * wakeLatencyUs_ + 20 - slackUs, qint64(300));
        const qint64 sleep = wait > early ? wait - early : 0;
        if (!readFor(&got, 4096, sleep, result))
            return false;
        const qint64 after = nowUs();
        if (!got.isEmpty()) {
            lastActivityUs_ = after;
            keep();
        } else if (sleep > 0) {
            const qint64 late = qMax<qint64>(0, after - now - sleep);
            wakeLatencyUs_ = (7 * wakeLatencyUs_ + qMin<qint64>(late, 1000)) / 8;
        }
    }
    got = link_.takeStaleInput();
    keep();
    trace(Direction::Flushed, result.stale);
    observe(LineEvent::Kind::Flushed, result.stale, nowUs(), result.staleDropped > 0,
            exchanges_ + 1);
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
    QByteArray late, got; // late: the first maxFlushedBytes, for the trace
    qint64 lateBytes = 0;
    for (;;) {
        const qint64 now = nowUs();
        if (now - quietSinceUs >= guardUs || now - startUs >= 10 * guardUs)
            break;
        got.clear();
        if (!readFor(&got, 4096, quietSinceUs + guardUs - now, result))
            break;
        if (!got.isEmpty()) {
            quietSinceUs = nowUs();
            lateBytes += got.size();
            keepUpTo(late, got, maxFlushedBytes);
        }
    }
    result.late += int(qMin<qint64>(lateBytes, INT_MAX));
    trace(Direction::Late, late);
    observe(LineEvent::Kind::Late, late, quietSinceUs, lateBytes > late.size());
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
    ++exchanges_;
    observe(LineEvent::Kind::Sent, frame, sentUs);

    if (expectedLength == 0) {
        // Broadcast: no station answers; the turnaround delay lets them act.
        // An echo is stripped, anything else is not this request's.
        const qint64 endUs = sentUs + qint64(timing_.turnaroundMs) * 1000;
        QByteArray got, chunk;
        qint64 beyond = 0; // bytes past maxFlushedBytes, counted and thrown away
        for (qint64 now = nowUs(); now < endUs; now = nowUs()) {
            chunk.clear();
            if (!readFor(&chunk, 4096, endUs - now, result))
                return result;
            beyond += chunk.size() - keepUpTo(got, chunk, maxFlushedBytes);
        }
        if (!got.isEmpty() && got.startsWith(frame)) {
            got.remove(0, frame.size());
            result.echoStripped = true;
            trace(Direction::Echo, frame);
            observe(LineEvent::Kind::Echo, frame, nowUs());
            echoSeen();
        }
        result.discarded += int(qMin<qint64>(got.size() + beyond, INT_MAX));
        trace(Direction::Discarded, got);
        observe(LineEvent::Kind::Discarded, got, nowUs(), beyond > 0);
        lastActivityUs_ = nowUs();
        return result;
    }

    receive(frame, expectedLength, sentUs, result);
    if (result.linkFailed)
        return result;
    trace(Direction::Received, result.reply);
    if (observer_) {
        observe(LineEvent::Kind::Received, result.reply,
                sentUs + qMax<qint64>(0, result.turnaroundUs));
        if (result.timedOut)
            observe(LineEvent::Kind::TimedOut, QByteArray(), nowUs());
    }
    if (result.timedOut)
        guard(result);
    return result;
}

// Reads the reply to `frame` into `result`: the reply framer decides which
// bytes are the reply; this keeps the time, waiting for the next bytes, for
// the silence that ends a frame, or for the reply timeout.
void Master::receive(const QByteArray &frame, int expectedLength, qint64 sentUs,
                     ExchangeResult &result) {
    ReplyFramer framer(frame, expectedLength, echo_, timing_.encapsulated);
    const qint64 charUs = timing_.charTimeoutUs();
    const qint64 deadlineUs = sentUs + qint64(timing_.replyTimeoutMs) * 1000;
    // A reply under way at the deadline may finish, for about its own length
    // on the line.
    const qint64 byteUs =
        timing_.baud > 0 ? qint64(timing_.bitsPerChar) * 1000000 / timing_.baud : 1000;
    const qint64 hardDeadlineUs =
        deadlineUs + charUs + byteUs * (expectedLength > 0 ? expectedLength : 256);
    qint64 lastByteUs = -1; // of the frame under way
    QByteArray got;
    for (;;) {
        const qint64 now = nowUs();
        const bool underWay = framer.frameUnderWay();
        if (underWay && now - lastByteUs >= charUs) {
            framer.silence(); // the frame ended with the line falling silent
        } else if (now >= (underWay ? hardDeadlineUs : deadlineUs)) {
            framer.timeUp();
        } else {
            const qint64 waitUs =
                underWay ? qMin(lastByteUs + charUs, hardDeadlineUs) - now : deadlineUs - now;
            got.clear();
            if (!readFor(&got, framer.wantBytes(), waitUs, result))
                return;
            if (!got.isEmpty()) {
                lastByteUs = nowUs();
                framer.feed(got);
            }
        }
        for (const ReplyFramer::Event &e : framer.takeEvents())
            apply(e, result);
        if (framer.state() == ReplyFramer::State::Complete) {
            result.reply = framer.reply();
            result.timedOut = framer.timedOut();
            result.turnaroundUs = lastByteUs - sentUs;
            lastActivityUs_ = lastByteUs;
            return;
        }
        if (framer.state() == ReplyFramer::State::TimedOut)
            break;
    }
    result.timedOut = true;
    if (framer.heldLoneCopy() && !ambiguousNoticeGiven_) {
        // One copy of a function 5 or 6 write came back: the station's reply
        // or the line's echo. It confirms nothing.
        ambiguousNoticeGiven_ = true;
        notice(QStringLiteral("a write's reply could not be told from a local echo (the line's "
                              "echo is not known yet): not taken as confirmed; --echo on or off "
                              "settles it"));
    }
}

void Master::apply(const ReplyFramer::Event &event, ExchangeResult &result) {
    switch (event.kind) {
    case ReplyFramer::Event::Echo:
        result.echoStripped = true;
        trace(Direction::Echo, event.bytes);
        observe(LineEvent::Kind::Echo, event.bytes, nowUs());
        echoSeen();
        break;
    case ReplyFramer::Event::NoEcho:
        noEchoSeen();
        break;
    case ReplyFramer::Event::Discarded:
        result.discarded += int(event.bytes.size());
        trace(Direction::Discarded, event.bytes);
        observe(LineEvent::Kind::Discarded, event.bytes, nowUs());
        break;
    }
}

} // namespace os350host
