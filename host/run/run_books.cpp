// SPDX-License-Identifier: MIT
#include "run/run_books.h"

namespace os350host {

// Keeps each write and one-off read from its arrival until its final report. A job is stored in a
// map by id and its id waits in a queue; handOver passes it on through the caller's functions, and
// the calls that follow count its requests down. A write's outcome is reported by the next
// reportFinished, while onceAnswered reports a read at once and leaves its entry until its blocks
// are gone. Pointers from writeJob and onceJob are valid only until the entry is erased.
RunBooks::RunBooks(Reporter &reporter, ValuesOf valuesOf)
    : reporter_(reporter), valuesOf_(std::move(valuesOf)) {}

void RunBooks::addWrite(const WriteJob &job) {
    // Ids must be unique: a second job with the id of one still held would overwrite it and put
    // the id in the queue twice.
    writes_[job.id] = job;
    waitingWrites_.push_back(job.id);
}

void RunBooks::addOnce(const OnceJob &job) {
    onces_[job.id] = job;
    waitingOnces_.push_back(job.id);
}

void RunBooks::refuseWrite(int id, const QString &name, const QString &reason) {
    WriteReport r;
    r.id = id;
    r.name = name;
    r.state = WriteState::Refused;
    r.reason = reason;
    reporter_.write(r);
    ++totals_.writesFailed;
}

void RunBooks::refuseOnce(int id, const QString &name, const QString &reason) {
    OnceReport r;
    r.id = id;
    r.name = name;
    r.outcome = OnceOutcome::Refused;
    r.reason = reason;
    reporter_.once(r);
    ++totals_.oncesFailed;
}

void RunBooks::reportWrite(const WriteJob &job, WriteState state, const QString &reason) {
    WriteReport r;
    r.id = job.id;
    r.name = job.variable ? job.variable->name : QString();
    r.state = state;
    r.station = job.station;
    r.requests = job.items;
    r.confirmed = job.confirmed;
    r.reason = reason;
    r.planned = job.planned;
    reporter_.write(r);
}

// Reports the read and counts it, but does not erase it: callers may still hold the reference. The
// done flag is what keeps reportFinished and a later answer from reporting it again.
void RunBooks::finishOnce(OnceJob &job, OnceOutcome outcome, int callbackOutcome,
                          const QString &reason) {
    job.done = true;
    OnceReport r;
    r.id = job.id;
    r.name = job.variable ? job.variable->name : QString();
    r.variable = job.variable;
    r.outcome = outcome;
    r.callbackOutcome = callbackOutcome;
    r.planned = job.planned;
    r.reason = reason;
    if (outcome == OnceOutcome::Success) {
        if (job.variable && valuesOf_)
            r.values = valuesOf_(*job.variable);
        ++totals_.oncesSucceeded;
    } else {
        ++totals_.oncesFailed;
        if (job.planned)
            ++plannedFailures_;
    }
    reporter_.once(r);
}

void RunBooks::handOver(const std::function<Handover(WriteJob &)> &write,
                        const std::function<Handover(OnceJob &)> &once) {
    while (!waitingWrites_.empty()) {
        const auto it = writes_.find(waitingWrites_.front());
        // An id whose job has left the map is dropped, so it cannot block those behind it.
        if (it == writes_.end()) {
            waitingWrites_.pop_front();
            continue;
        }
        WriteJob &job = it->second;
        // A planned write that is not released also holds back the writes queued behind it, from
        // whatever source, which keeps the order. One-off reads have a queue of their own and are
        // still tried.
        if (job.planned && !plannedReleased_)
            break;
        const Handover h = write(job);
        if (h == Handover::Wait)
            break;
        waitingWrites_.pop_front();
        // reportFinished passes over jobs that are not queued, so without this flag the write
        // would never get its final report.
        job.queued = true;
        if (h == Handover::Refused) {
            // Reported as refused once finished: it has no requests.
            job.failed = true;
            job.reason = QStringLiteral("refused by the driver");
            job.items = 0;
            job.pendingItems = 0;
        } else if (h == Handover::Cached) {
            reportWrite(job, WriteState::Cached, job.reason);
            // A cached write ends here and adds to no total. The erase ends the life of `job`, so
            // nothing may use it afterwards.
            writes_.erase(it);
        } else {
            reportWrite(job, WriteState::Queued);
        }
    }
    while (!waitingOnces_.empty()) {
        const auto it = onces_.find(waitingOnces_.front());
        if (it == onces_.end()) {
            waitingOnces_.pop_front();
            continue;
        }
        OnceJob &job = it->second;
        if (job.planned && !plannedReleased_)
            break;
        const Handover h = once(job);
        if (h == Handover::Wait)
            break;
        waitingOnces_.pop_front();
        job.queued = true;
        // Any answer but Taken, Cached included, refuses a read. With no blocks pending and done
        // set, the reportFinished below erases it without a second report.
        if (h != Handover::Taken) {
            job.pendingBlocks = 0;
            finishOnce(job, OnceOutcome::Refused, 0, QStringLiteral("refused by the driver"));
        }
    }
    reportFinished();
}

void RunBooks::expire(qint64 nowNs, qint64 limitNs, const QString &reason) {
    for (auto it = waitingWrites_.begin(); it != waitingWrites_.end();) {
        const auto job = writes_.find(*it);
        // The host's own items have a negative arrival time and never expire. The limit itself
        // counts as expired: arrived at 2 s with a limit of 3 s, an item fails at 5 s.
        if (job == writes_.end() || job->second.queued || job->second.arrivedNs < 0 ||
            nowNs - job->second.arrivedNs < limitNs) {
            ++it;
            continue;
        }
        reportWrite(job->second, WriteState::Failed, reason);
        ++totals_.writesFailed;
        writes_.erase(job);
        // The id leaves the queue together with the job; those left keep their order.
        it = waitingWrites_.erase(it);
    }
    for (auto it = waitingOnces_.begin(); it != waitingOnces_.end();) {
        const auto job = onces_.find(*it);
        if (job == onces_.end() || job->second.queued || job->second.arrivedNs < 0 ||
            nowNs - job->second.arrivedNs < limitNs) {
            ++it;
            continue;
        }
        finishOnce(job->second, OnceOutcome::Failure, 0, reason);
        onces_.erase(job);
        it = waitingOnces_.erase(it);
    }
}

void RunBooks::writeDone(int id, bool success, const QString &failure) {
    const auto it = writes_.find(id);
    if (it == writes_.end())
        return;
    WriteJob &job = it->second;
    --job.pendingItems;
    if (success) {
        ++job.confirmed;
    } else if (!job.failed) {
        // A failure does not end the write, which waits for its other requests: of three with the
        // second given up, pendingItems reaches 0 with confirmed at 2, and the report carries the
        // second one's reason.
        job.failed = true;
        job.reason = failure;
    }
}

void RunBooks::writeLost(int id, const QString &reason) {
    const auto it = writes_.find(id);
    if (it == writes_.end())
        return;
    WriteJob &job = it->second;
    --job.pendingItems;
    if (!job.failed) {
        job.failed = true;
        job.reason = reason;
    }
}

void RunBooks::onceBlocksGone(int id, int blocks) {
    const auto it = onces_.find(id);
    if (it != onces_.end())
        it->second.pendingBlocks -= blocks;
}

void RunBooks::onceAnswered(int id, bool success, const QString &reason) {
    const auto it = onces_.find(id);
    if (it == onces_.end() || it->second.done)
        return;
    // The number is the callback outcome put in the report: 1 for success, 2 for failure. Reads
    // this class ends by itself carry 0.
    finishOnce(it->second, success ? OnceOutcome::Success : OnceOutcome::Failure, success ? 1 : 2,
               success ? QString() : reason);
}

WriteJob *RunBooks::writeJob(int id) {
    const auto it = writes_.find(id);
    return it == writes_.end() ? nullptr : &it->second;
}

OnceJob *RunBooks::onceJob(int id) {
    const auto it = onces_.find(id);
    return it == onces_.end() ? nullptr : &it->second;
}

void RunBooks::reportFinished() {
    for (auto it = writes_.begin(); it != writes_.end();) {
        WriteJob &job = it->second;
        if (!job.queued || job.pendingItems > 0) {
            ++it;
            continue;
        }
        // The count is tested besides the flag, so a write short of confirmations fails even when
        // no failure was noted. A refused write has 0 items, which tells it from a failed one.
        if (job.failed || job.confirmed < job.items) {
            reportWrite(job, job.items == 0 ? WriteState::Refused : WriteState::Failed,
                        job.reason.isEmpty() ? QStringLiteral("not every request was confirmed")
                                             : job.reason);
            ++totals_.writesFailed;
            if (job.planned)
                ++plannedFailures_;
        } else if (job.station == 0) {
            // Station 0 is a broadcast, so its requests going out is the most that can be
            // reported.
            reportWrite(job, WriteState::Sent);
            ++totals_.writesSent;
        } else {
            reportWrite(job, WriteState::Confirmed);
            ++totals_.writesConfirmed;
        }
        it = writes_.erase(it);
    }
    for (auto it = onces_.begin(); it != onces_.end();) {
        OnceJob &job = it->second;
        // A read already reported stays as well until its blocks are gone, so that later
        // onceBlocksGone calls still find it.
        if (!job.queued || job.pendingBlocks > 0) {
            ++it;
            continue;
        }
        // Every block is gone from the driver's list; without a callback
        // the read has failed.
        if (!job.done)
            finishOnce(job, OnceOutcome::Failure, 0,
                       QStringLiteral("the driver finished it without a callback"));
        it = onces_.erase(it);
    }
}

int RunBooks::oncesPending() const {
    int n = 0;
    for (const auto &o : onces_)
        n += !o.second.done;
    // Reads that are done but still have blocks in the driver's list are not counted, so this can
    // be 0 while outstanding() is true.
    return n;
}

int RunBooks::plannedPending() const {
    int n = 0;
    for (const auto &w : writes_)
        n += w.second.planned;
    for (const auto &o : onces_)
        n += o.second.planned && !o.second.done;
    return n;
}

} // namespace os350host
