// SPDX-License-Identifier: MIT
// Keeps the run's link open: opens it at the start, and when it is lost
// reopens it with a growing pause between tries until it works or the run
// is stopped: drawn with full jitter (JitteredBackoff) between half of
// Backoff::linkFirstMs and a cap that doubles from linkFirstMs up to
// linkMostMs, so that the tries do not keep step with a peer that comes
// and goes at a fixed rhythm. Told to
// the reporter as link events, counted in LinkCounters. Waits are made of
// short steps on the run's clock, so that a stop is seen soon and the run
// can do its bookkeeping while the link is down.
#pragma once

#include "line/links.h"
#include "output/reporter.h"
#include "output/run_stats.h"
#include "run/backoff.h"
#include "run/run_clock.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace os350host {

class LinkKeeper {
  public:
    // The longest single sleep of a wait: a signal handler sets the stop
    // flag without waking anyone.
    static constexpr int stepMs = 20;

    // `draws` picks the sequence of pauses; 0 takes one of the run's own.
    LinkKeeper(Link &link, RunClock &clock, Reporter &reporter, std::uint64_t draws = 0);

    // True when the run is to stop; checked between the steps of a wait.
    std::function<bool()> stopping;
    // Called between the steps of every wait (between cycles, before a
    // reopen try): the loop is alive.
    std::function<void()> whileWaiting;
    // Called between the steps of a wait while the link is down.
    std::function<void()> whileDown;
    // Called once the link is back.
    std::function<void()> onRestored;

    // Opens the link at the start. A finite run (`retry` false) fails at
    // once, with the reason in startError(); otherwise the link is
    // reopened as after a loss. False when it is not open.
    bool open(bool retry);
    // Reopens the link after it failed with `reason`, until it works
    // (true) or the run is stopped (false).
    bool recover(const QString &reason);
    // A loss of the link during an exchange (counted, then recovered).
    bool lost(const QString &reason);
    // Sleeps `ms`, waking early for a stop; false when stopped.
    bool waitMs(int ms);

    bool down() const { return counters_.down; }
    // Why the link is down, while it is.
    QString downReason() const { return downReason_; }
    QString startError() const { return startError_; }
    const LinkCounters &counters() const { return counters_; }

  private:
    bool isStopping() const { return stopping && stopping(); }

    Link &link_;
    RunClock &clock_;
    Reporter &reporter_;
    LinkCounters counters_;
    QString downReason_;
    QString startError_;
    std::uint64_t draws_;
};

} // namespace os350host
