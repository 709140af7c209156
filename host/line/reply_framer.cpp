// SPDX-License-Identifier: MIT
#include "line/reply_framer.h"

#include <initializer_list>

namespace os350host {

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

namespace {

int byteAt(const QByteArray &b, int i) {
    return quint8(b.at(i));
}

} // namespace

ReplyShape ReplyShape::of(const QByteArray &frame, int expectedLength, bool encapsulated) {
    ReplyShape s;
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

bool ReplyShape::accepts(int function) const {
    for (int i = 0; i < functionCount; ++i)
        if (functions[i] == function)
            return true;
    return functionCount == 0;
}

ReplyShape::Fit ReplyShape::fit(const QByteArray &b) const {
    if (b.isEmpty())
        return Fit::Partial;
    if (station >= 0 && byteAt(b, 0) != station)
        return Fit::Mismatch;
    if (b.size() < 2)
        return Fit::Partial;
    const int function = byteAt(b, 1);
    if (function & 0x80) {
        if (!accepts(function & 0x7F))
            return Fit::Mismatch;
        if (b.size() < 5)
            return Fit::Partial;
        // A damaged exception reply is still this request's: the driver
        // rejects it at once instead of waiting out the timeout.
        return isExceptionReply(b.left(5)) ? Fit::Exception : Fit::Match;
    }
    if (!accepts(function))
        return Fit::Mismatch;
    if (byteCount >= 0) {
        if (b.size() < 3)
            return Fit::Partial;
        if (byteAt(b, 2) != (byteCount & 0xFF))
            return Fit::Mismatch;
    }
    for (int i = 0; i < fixed.size() && 2 + i < b.size(); ++i)
        if (b.at(2 + i) != fixed.at(i))
            return Fit::Mismatch;
    return Fit::Match;
}

ReplyFramer::ReplyFramer(const QByteArray &request, int expectedLength, LineEcho echo,
                         bool encapsulated)
    : request_(request), expectedLength_(expectedLength),
      shape_(ReplyShape::of(request, expectedLength, encapsulated)), echo_(echo),
      echoCheck_(!shape_.replyEqualsRequest || echo != LineEcho::No),
      twoCopies_(shape_.replyEqualsRequest && echo == LineEcho::Unknown) {}

ReplyFramer::State ReplyFramer::feed(const QByteArray &bytes) {
    if (state_ == State::Complete || state_ == State::TimedOut || bytes.isEmpty())
        return state_;
    buf_ += bytes;
    if (state_ == State::Discarding) {
        // A stray frame that goes on and on (a flood of garbage) is handed
        // out in pieces as it comes instead of being held to its end.
        if (buf_.size() >= maxHeldBytes) {
            events_.append(Event{Event::Discarded, buf_});
            buf_.clear();
        }
        return state_;
    }
    examine(false);
    return state_;
}

ReplyFramer::State ReplyFramer::silence() {
    if (state_ == State::Complete || state_ == State::TimedOut)
        return state_;
    // The frame ended: a stray one goes (its last piece, when it was handed
    // out in pieces), anything else is looked at as whole.
    if (state_ == State::Discarding) {
        if (buf_.isEmpty())
            state_ = State::AwaitingReply;
        else
            discard();
        return state_;
    }
    if (buf_.isEmpty())
        return state_;
    if (!examine(true) && state_ == State::Discarding)
        discard();
    return state_;
}

ReplyFramer::State ReplyFramer::timeUp() {
    if (state_ == State::Complete || state_ == State::TimedOut)
        return state_;
    if (!buf_.isEmpty()) {
        if (state_ != State::Discarding && examine(true)) {
            ending_ = Ending::Deadline;
            return state_;
        }
        if (!buf_.isEmpty())
            discard();
    }
    state_ = State::TimedOut;
    return state_;
}

int ReplyFramer::wantBytes() const {
    if (state_ == State::Discarding)
        return 4096;
    int total = expectedLength_ > 0 ? expectedLength_ : 256;
    if (first_ && echoCheck_ && echo_ == LineEcho::Yes)
        total += int(request_.size());
    if (first_ && twoCopies_)
        total = int(request_.size());
    return qMax(1, total - int(buf_.size()));
}

QList<ReplyFramer::Event> ReplyFramer::takeEvents() {
    QList<Event> events;
    events.swap(events_);
    return events;
}

// Looks at the bytes of the current frame (silent: the line fell silent
// after them); true when the reply is complete.
bool ReplyFramer::examine(bool silent) {
    if (state_ == State::Discarding)
        return false;
    if (first_ && echoCheck_ && !buf_.isEmpty()) {
        if (buf_.size() < request_.size() && request_.startsWith(buf_) && !silent) {
            state_ = State::MaybeEcho;
            return false;
        }
        first_ = false;
        if (buf_.startsWith(request_)) {
            if (twoCopies_)
                heldCopy_ = true;
            else
                events_.append(Event{Event::Echo, request_});
            buf_.remove(0, request_.size());
            if (buf_.isEmpty()) {
                state_ = State::AwaitingReply;
                return false;
            }
        } else {
            // A reply that is not a copy of the request came first: no echo
            // on this exchange. (A cut-off copy proves nothing.)
            const ReplyShape::Fit f = shape_.fit(buf_);
            if (!request_.startsWith(buf_) &&
                (f == ReplyShape::Fit::Match || f == ReplyShape::Fit::Exception))
                events_.append(Event{Event::NoEcho, {}});
        }
    }
    first_ = false;
    switch (shape_.fit(buf_)) {
    case ReplyShape::Fit::Mismatch:
        state_ = State::Discarding;
        return false;
    case ReplyShape::Fit::Exception:
        return finish(5, Ending::Exception);
    case ReplyShape::Fit::Match:
        if (expectedLength_ > 0 && buf_.size() >= expectedLength_)
            return finish(expectedLength_, Ending::Length);
        if (silent)
            return finish(int(buf_.size()), Ending::Silence); // short, or any length
        state_ = State::Receiving;
        return false;
    case ReplyShape::Fit::Partial:
        if (silent)
            return finish(int(buf_.size()), Ending::Silence);
        state_ = State::Receiving;
        return false;
    }
    return false;
}

// The reply is complete: anything after it is not part of it.
bool ReplyFramer::finish(int length, Ending ending) {
    reply_ = buf_.left(length);
    buf_.remove(0, length);
    if (!buf_.isEmpty())
        discard();
    if (heldCopy_) // the held copy came before this reply: it was the echo
        events_.append(Event{Event::Echo, request_});
    state_ = State::Complete;
    ending_ = ending;
    return true;
}

void ReplyFramer::discard() {
    events_.append(Event{Event::Discarded, buf_});
    buf_.clear();
    state_ = State::AwaitingReply;
}

} // namespace os350host
