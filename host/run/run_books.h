// SPDX-License-Identifier: MIT
// The books of the host's writes and one-off reads: each has an id, waits
// until it may be handed to the driver, and gets exactly one final outcome,
// told to the reporter once. The books do not talk to the driver: the run
// hands each waiting item over through a function it gives, and tells the
// books what became of the item's requests (finished, confirmed, dropped,
// answered by the driver's callback).
#pragma once

#include "input/variable_file.h"
#include "output/outcomes.h"
#include "output/reporter.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <map>

namespace os350host {

struct WriteJob {
    int id = 0;
    const HostVariable *variable = nullptr;
    QByteArray data; // in the driver's host layout
    int count = 0;   // bits or words
    int station = 0;
    bool planned = false; // given on the command line
    bool queued = false;  // handed to the driver
    int items = 0, pendingItems = 0, confirmed = 0;
    bool failed = false;
    QString reason;
    qint64 arrivedNs = -1; // taken from another thread; -1: the host's own
    // Handed to the driver again after another request's give-up took its
    // queued requests with it (at most once).
    bool handedBack = false;
};

struct OnceJob {
    int id = 0;
    const HostVariable *variable = nullptr;
    bool planned = false;
    bool queued = false;
    int pendingBlocks = 0;
    bool done = false;       // its outcome has been reported
    qint64 arrivedNs = -1;   // taken from another thread; -1: the host's own
    bool handedBack = false; // as WriteJob::handedBack
};

// What became of a waiting item the run tried to hand to the driver.
enum class Handover {
    Wait,    // the driver's list has no room for it now; it stays first in line
    Taken,   // the driver holds its requests (the run set items or pendingBlocks)
    Refused, // the driver refused it
    Cached,  // a write stored in the driver's cache only (its reason says how)
};

class RunBooks {
  public:
    using ValuesOf = std::function<QList<int>(const HostVariable &)>;
    // Outcomes go to `reporter`; a successful one-off read carries the
    // values `valuesOf` gives for its variable.
    RunBooks(Reporter &reporter, ValuesOf valuesOf);

    // A write or one-off read that waits to be handed over, in order.
    void addWrite(const WriteJob &job);
    void addOnce(const OnceJob &job);
    // A request that was never taken into the books: refused at once.
    void refuseWrite(int id, const QString &name, const QString &reason);
    void refuseOnce(int id, const QString &name, const QString &reason);

    // The planned items wait until this is called (after the first cycle).
    void releasePlanned() { plannedReleased_ = true; }
    // Hands waiting items over, in order, until one has to wait; then
    // reports whatever finished.
    void handOver(const std::function<Handover(WriteJob &)> &write,
                  const std::function<Handover(OnceJob &)> &once);
    // Items from other threads that waited `limitNs` or more without being
    // handed over fail with `reason`.
    void expire(qint64 nowNs, qint64 limitNs, const QString &reason);

    // One request of write `id` finished: confirmed, or given up (`failure`
    // says how; the first failure is the write's reason).
    void writeDone(int id, bool success, const QString &failure);
    // One request of write `id` left the driver's list without being sent.
    void writeLost(int id, const QString &reason);
    // `blocks` requests of one-off read `id` left the driver's list.
    void onceBlocksGone(int id, int blocks);
    // The driver's callback gave the read's outcome; the first one is final.
    // A failure carries `reason` when the host knows why.
    void onceAnswered(int id, bool success, const QString &reason = QString());
    // The write or one-off read of `id` while it is in the books; null
    // once it has been reported (or was never there).
    WriteJob *writeJob(int id);
    OnceJob *onceJob(int id);
    // Reports every write whose requests are all finished, and every one-off
    // read the driver is done with, once, and forgets them.
    void reportFinished();

    // Not yet reported.
    bool outstanding() const { return !writes_.empty() || !onces_.empty(); }
    int writesPending() const { return int(writes_.size()); }
    int oncesPending() const;
    // Planned items that failed, or have no outcome yet.
    int plannedFailures() const { return plannedFailures_; }
    int plannedPending() const;

    struct Totals {
        int writesConfirmed = 0, writesSent = 0, writesFailed = 0;
        int oncesSucceeded = 0, oncesFailed = 0;
    };
    const Totals &totals() const { return totals_; }

  private:
    void reportWrite(const WriteJob &job, WriteState state, const QString &reason = QString());
    void finishOnce(OnceJob &job, OnceOutcome outcome, int callbackOutcome, const QString &reason);

    Reporter &reporter_;
    ValuesOf valuesOf_;
    std::map<int, WriteJob> writes_; // by id, until reported
    std::map<int, OnceJob> onces_;   // by id, until the driver is done with it
    std::deque<int> waitingWrites_;  // ids not yet handed over, in order
    std::deque<int> waitingOnces_;
    bool plannedReleased_ = false;
    int plannedFailures_ = 0;
    Totals totals_;
};

} // namespace os350host
