// SPDX-License-Identifier: MIT
// A link that plays a line capture back, so that the host, the driver and
// the variable file run against what a line once did.
//
// Every request the host writes is compared with the next request of the
// capture. When they are equal, what the line gave back in that exchange
// (the reply, the echo, discarded, late and stray bytes) is delivered by
// read() at the times the capture holds, counted from the captured request
// and from the moment the request is written now, so that the master's own
// timing classifies the bytes again (a captured timeout is the silence it
// was). Late bytes come up to lateLeadUs before their captured time, which
// is when the host saw them, a wake-up after they came, so that they fall in
// the guard interval again. Bytes flushed before a request are delivered
// before it. A link
// failure of the capture fails a read or write at its time; the reopen
// after it succeeds at once, at the capture's next link-up.
//
// A request that differs is reported with where it is (see Mismatch) and
// answered with silence. With ReplayMismatch::Stop the run is asked to end
// after that exchange; with ReplayMismatch::Skip the next request built is
// looked for among the captured requests from the one that differed on,
// and the replay goes on from the first equal one (those passed over are
// skipped, said once); when none is equal it is answered with silence too.
// The first request built that differs from the capture's first one, before
// any matched, makes the capture unusable: another variable file or other
// settings.
//
// The replay ends (onEnd) once the capture's last request has been written,
// so that the run ends after its exchange, as after --cycles; in skip mode
// also when a request finds no equal one after the capture's time is over.
#pragma once

#include "capture/capture_reader.h"
#include "line/links.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

namespace os350host {

enum class ReplayMismatch { Stop, Skip };

class ReplayLink : public Link {
  public:
    struct Mismatch {
        int request = 0;            // the request of the replay, counted from 1
        std::uint32_t exchange = 0; // the captured request's exchange number
        QByteArray captured, built;
        qint64 captureOffsetUs = 0; // the captured request's time into the capture
        qint64 replayOffsetUs = 0;  // the time into the replay it was built at
    };

    ReplayLink(LineCapture capture, ReplayMismatch mode, const QString &name);

    bool open(QString *error) override;
    void close() override;
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) override;
    QByteArray takeStaleInput() override;
    QString describe() const override { return name_; }
    QString errorString() const override { return error_; }

    // Called on the link's thread when the run is to end after the exchange
    // in flight: the capture's last request went, or a mismatch stops it.
    std::function<void()> onEnd;
    // Called with every mismatch and every run of skipped requests, as a
    // message for the user.
    std::function<void(const QString &)> onMessage;

    int matched() const { return matched_; }
    int mismatches() const { return mismatches_; }
    // The first request built differed from the capture's first one (not
    // given to onMessage); unusableText() says so.
    bool unusable() const { return unusable_; }
    QString unusableText() const;
    const Mismatch &firstMismatch() const { return first_; }
    // The captured requests not sent again (skipped or past the end of the
    // run).
    int requestsLeft() const;
    // One line for the end of the run: how many requests matched, differed,
    // were skipped or were left.
    QString summary() const;

    // The mismatch's message: "request N (captured exchange E, S s into the
    // capture, R s into the replay) differs: captured HEX, built HEX".
    static QString mismatchText(const Mismatch &m);

    // How much earlier than captured late bytes are delivered, at most.
    static constexpr qint64 lateLeadUs = 1000;

  private:
    using Clock = std::chrono::steady_clock;
    qint64 nowUs() const;
    qint64 dueUs(const CapturedPacket &p) const;
    // When the packet at `index` is delivered: when it is due, late bytes a
    // little earlier (see the source).
    qint64 deliveryUs(int index) const;
    // Moves the bytes due by `nowUs` (every byte before the next request
    // with `force`) into the input; stops at a request, a link change and
    // while the exchange is answered with silence.
    void advance(qint64 now, bool force);
    // The index of the next request from `from` on, or -1.
    int nextRequest(int from) const;
    int findRequest(int from, const QByteArray &bytes) const;
    bool matchAt(int index);
    void mismatch(int index, const QByteArray &bytes);
    void end();
    void message(const QString &text);

    std::vector<CapturedPacket> packets_;
    ReplayMismatch mode_;
    QString name_;
    QString error_;
    Clock::time_point start_;
    int pos_ = 0; // the next packet not yet played
    qint64 anchorWallUs_ = 0, anchorCaptureUs_ = 0;
    QByteArray input_; // delivered and not read yet
    bool open_ = false;
    bool failed_ = false;
    bool silent_ = false;    // the exchange in flight is answered with silence
    bool stopped_ = false;   // a mismatch stopped the replay
    bool searching_ = false; // skip mode: the next request is looked for
    bool ended_ = false;
    int written_ = 0;
    int matched_ = 0;
    int mismatches_ = 0;
    int skipped_ = 0;
    bool unusable_ = false;
    Mismatch first_;
};

} // namespace os350host
