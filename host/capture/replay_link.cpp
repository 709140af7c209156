// SPDX-License-Identifier: MIT
#include "capture/replay_link.h"

#include <algorithm>
#include <thread>

namespace os350host {

namespace {

QString seconds(qint64 us) {
    return QString::number(double(us) / 1e6, 'f', 6);
}

bool isRequest(const CapturedPacket &p) {
    return p.record.event == CaptureEvent::Request;
}

} // namespace

ReplayLink::ReplayLink(LineCapture capture, ReplayMismatch mode, const QString &name)
    : packets_(std::move(capture.packets)), mode_(mode), name_(name), start_(Clock::now()) {}

qint64 ReplayLink::nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
}

qint64 ReplayLink::dueUs(const CapturedPacket &p) const {
    // A capture whose clock stepped back delivers at once, never earlier
    // than its anchor.
    return anchorWallUs_ + std::max<qint64>(0, p.timeUs - anchorCaptureUs_);
}

qint64 ReplayLink::deliveryUs(int index) const {
    const CapturedPacket &p = packets_[std::size_t(index)];
    const qint64 due = dueUs(p);
    if (p.record.event != CaptureEvent::Late)
        return due;
    // Late bytes were stamped when the host saw them, a wake-up after they
    // came, and they came before its guard interval ended: delivered that
    // late again, they may come just after this run's guard and be taken for
    // stray bytes of the next request. They come a little earlier, up to
    // lateLeadUs, and never before half the time since the timeout.
    for (int i = index - 1; i >= 0 && !isRequest(packets_[std::size_t(i)]); --i) {
        if (packets_[std::size_t(i)].record.event != CaptureEvent::Timeout)
            continue;
        const qint64 sinceTimeout = due - dueUs(packets_[std::size_t(i)]);
        return due - std::clamp<qint64>(sinceTimeout / 2, 0, lateLeadUs);
    }
    return due;
}

int ReplayLink::nextRequest(int from) const {
    for (int i = from; i < int(packets_.size()); ++i)
        if (isRequest(packets_[std::size_t(i)]))
            return i;
    return -1;
}

int ReplayLink::findRequest(int from, const QByteArray &bytes) const {
    for (int i = nextRequest(from); i >= 0; i = nextRequest(i + 1))
        if (packets_[std::size_t(i)].record.bytes == bytes)
            return i;
    return -1;
}

int ReplayLink::requestsLeft() const {
    int n = 0;
    for (int i = nextRequest(pos_); i >= 0; i = nextRequest(i + 1))
        ++n;
    return n;
}

void ReplayLink::message(const QString &text) {
    if (onMessage)
        onMessage(text);
}

void ReplayLink::end() {
    if (ended_)
        return;
    ended_ = true;
    if (onEnd)
        onEnd();
}

bool ReplayLink::open(QString *) {
    open_ = true;
    failed_ = false;
    silent_ = false;
    input_.clear();
    error_.clear();
    // The capture's link-up, when it comes before the next request: what is
    // left before it belonged to the link that failed.
    int k = pos_;
    while (k < int(packets_.size()) && !isRequest(packets_[std::size_t(k)]) &&
           packets_[std::size_t(k)].record.event != CaptureEvent::LinkUp)
        ++k;
    if (k < int(packets_.size()) && packets_[std::size_t(k)].record.event == CaptureEvent::LinkUp) {
        pos_ = k + 1;
        anchorCaptureUs_ = packets_[std::size_t(k)].timeUs;
    } else if (pos_ < int(packets_.size())) {
        anchorCaptureUs_ = packets_[std::size_t(pos_)].timeUs;
    }
    anchorWallUs_ = nowUs();
    return true;
}

void ReplayLink::close() {
    open_ = false;
    input_.clear();
}

void ReplayLink::advance(qint64 now, bool force) {
    if (silent_ || !open_)
        return;
    while (pos_ < int(packets_.size())) {
        const CapturedPacket &p = packets_[std::size_t(pos_)];
        const CaptureEvent event = p.record.event;
        if (event == CaptureEvent::Request || event == CaptureEvent::LinkUp)
            return;
        if (!force && deliveryUs(pos_) > now)
            return;
        if (event == CaptureEvent::LinkDown) {
            if (force)
                return;
            ++pos_;
            failed_ = true;
            error_ =
                QStringLiteral("the link failed here in the capture (packet %1)").arg(p.number);
            return;
        }
        ++pos_;
        if (p.record.direction == CaptureDirection::LineToHost)
            input_.append(p.record.bytes);
    }
}

bool ReplayLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    return readFor(into, maxBytes, qint64(timeoutMs) * 1000);
}

bool ReplayLink::readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) {
    if (!open_) {
        error_ = QStringLiteral("the replay's link is closed");
        return false;
    }
    const qint64 deadline = nowUs() + std::max<qint64>(0, timeoutUs);
    for (;;) {
        const qint64 now = nowUs();
        advance(now, false);
        if (failed_)
            return false;
        if (!input_.isEmpty()) {
            const int n = std::min(std::max(1, maxBytes), int(input_.size()));
            into->append(input_.constData(), n);
            input_.remove(0, n);
            return true;
        }
        if (now >= deadline)
            return true;
        qint64 wake = deadline;
        if (!silent_ && pos_ < int(packets_.size())) {
            const CapturedPacket &p = packets_[std::size_t(pos_)];
            if (!isRequest(p) && p.record.event != CaptureEvent::LinkUp)
                wake = std::min(wake, deliveryUs(pos_));
        }
        std::this_thread::sleep_until(start_ + std::chrono::microseconds(std::max(wake, now)));
    }
}

QByteArray ReplayLink::takeStaleInput() {
    if (!open_)
        return QByteArray();
    // What the capture holds before the next request was flushed before it.
    advance(nowUs(), true);
    QByteArray out = input_.left(staleInputLimit);
    input_.remove(0, int(out.size()));
    return out;
}

bool ReplayLink::write(const QByteArray &bytes) {
    if (!open_) {
        error_ = QStringLiteral("the replay's link is closed");
        return false;
    }
    ++written_;
    input_.clear();
    if (stopped_ || ended_) {
        silent_ = true;
        return true;
    }
    silent_ = false;
    // What is left before the next request came too late for this run's
    // timing and is dropped; a link failure there fails the write.
    while (pos_ < int(packets_.size()) && !isRequest(packets_[std::size_t(pos_)])) {
        const CapturedPacket &p = packets_[std::size_t(pos_++)];
        if (p.record.event == CaptureEvent::LinkDown) {
            failed_ = true;
            error_ =
                QStringLiteral("the link failed here in the capture (packet %1)").arg(p.number);
            return false;
        }
    }
    if (pos_ >= int(packets_.size())) {
        silent_ = true;
        end();
        return true;
    }
    if (searching_) {
        const int j = findRequest(pos_, bytes);
        if (j >= 0) {
            // The requests passed over, and the exchange of the last of them
            // (a capture may miss numbers: packets it had to drop).
            int passed = 0;
            std::uint32_t lastPassed = 0;
            for (int i = nextRequest(pos_); i >= 0 && i < j; i = nextRequest(i + 1)) {
                ++passed;
                lastPassed = packets_[std::size_t(i)].record.exchange;
            }
            if (passed > 0) {
                skipped_ += passed;
                message(QStringLiteral("replay: %1 captured request(s) skipped, from exchange %2 "
                                       "to exchange %3; request %4 matches exchange %5")
                            .arg(passed)
                            .arg(packets_[std::size_t(pos_)].record.exchange)
                            .arg(lastPassed)
                            .arg(written_)
                            .arg(packets_[std::size_t(j)].record.exchange));
            }
            return matchAt(j);
        }
    } else if (packets_[std::size_t(pos_)].record.bytes == bytes) {
        return matchAt(pos_);
    }
    mismatch(pos_, bytes);
    return true;
}

bool ReplayLink::matchAt(int index) {
    const CapturedPacket &p = packets_[std::size_t(index)];
    pos_ = index + 1;
    anchorWallUs_ = nowUs();
    anchorCaptureUs_ = p.timeUs;
    ++matched_;
    searching_ = false;
    silent_ = false;
    if (nextRequest(pos_) < 0)
        end();
    return true;
}

void ReplayLink::mismatch(int index, const QByteArray &bytes) {
    const CapturedPacket &p = packets_[std::size_t(index)];
    Mismatch m;
    m.request = written_;
    m.exchange = p.record.exchange;
    m.captured = p.record.bytes;
    m.built = bytes;
    m.captureOffsetUs = p.timeUs - packets_.front().timeUs;
    m.replayOffsetUs = nowUs();
    if (++mismatches_ == 1)
        first_ = m;
    silent_ = true;
    if (matched_ == 0 && index == nextRequest(0)) {
        unusable_ = true; // said by the run's end, see unusableText()
        stopped_ = true;
        end();
        return;
    }
    message(QStringLiteral("replay: %1").arg(mismatchText(m)));
    if (mode_ == ReplayMismatch::Stop) {
        stopped_ = true;
        end();
        return;
    }
    searching_ = true;
    // Skipping, a request equal to none left ends the replay once the
    // capture's time, counted from the last match, is over.
    if (nowUs() - anchorWallUs_ > packets_.back().timeUs - anchorCaptureUs_)
        end();
}

QString ReplayLink::mismatchText(const Mismatch &m) {
    return QStringLiteral("request %1 (captured exchange %2, %3 s into the capture, %4 s into "
                          "the replay) differs: captured %5, built %6")
        .arg(m.request)
        .arg(m.exchange)
        .arg(seconds(m.captureOffsetUs), seconds(m.replayOffsetUs),
             QString::fromLatin1(m.captured.toHex(' ')), QString::fromLatin1(m.built.toHex(' ')));
}

QString ReplayLink::unusableText() const {
    return QStringLiteral("the first request differs from the capture's: it was made with "
                          "another variable file or other settings; %1")
        .arg(mismatchText(first_));
}

QString ReplayLink::summary() const {
    return QStringLiteral("replay: %1 of %2 request(s) matched the capture, %3 differed; %4 "
                          "captured request(s) skipped, %5 not sent")
        .arg(matched_)
        .arg(written_)
        .arg(mismatches_)
        .arg(skipped_)
        .arg(requestsLeft());
}

} // namespace os350host
