// SPDX-License-Identifier: MIT
// Which variables a cycle reads, from their intervals: a variable is due
// when its last read (good or failed) started at least its interval ago,
// less a slack of half a base cycle (so that a 1000 ms variable on a 250 ms
// base cycle is read every 4th cycle, not every 5th), and is fresh between
// its reads while its last read was good and started within its interval
// plus that slack. Variables of one interval are read together, so the due
// set is a set of intervals, and the read list is made again only when it
// changes. Time comes in as arguments: the class keeps no clock.
#pragma once

#include "input/variable_file.h"

#include <QList>

#include <vector>

namespace os350host {

class ReadSchedule {
  public:
    // `baseMs` is the base cycle (--interval); 0: cycles follow one another
    // at once, and the slack is 1 ms.
    ReadSchedule(const QList<HostVariable> &variables, int baseMs);

    // A cycle starts at `nowNs`: takes the due set. True when it differs
    // from the last cycle's.
    bool begin(qint64 nowNs);
    bool isDue(int index) const { return due_[std::size_t(groupOf_[std::size_t(index)])] != 0; }
    // One flag per interval group: the due set, a key for its read list.
    const std::vector<char> &dueGroups() const { return due_; }
    // Whether any variable has an interval longer than every cycle.
    bool hasIntervals() const { return groupIntervalNs_.size() > 1 || groupIntervalNs_[0] > 0; }
    // When the next group is due, for a cycle in which none is; -1 when
    // one is due now or none has an interval.
    qint64 nextDueNs() const;

    // The cycle that began ends: each due variable was read, well when
    // `good(index)` says so.
    template <typename Good> void finish(Good good) {
        for (std::size_t g = 0; g < due_.size(); ++g)
            if (due_[g])
                groupLastNs_[g] = cycleStartNs_;
        for (std::size_t i = 0; i < groupOf_.size(); ++i)
            if (due_[std::size_t(groupOf_[i])])
                lastGood_[i] = good(int(i)) ? 1 : 0;
    }
    // Why variable `index`, not due in this cycle, is not fresh at `nowNs`;
    // null when it is.
    const char *notDueReason(int index, qint64 nowNs) const;
    qint64 slackNs() const { return slackNs_; }

  private:
    std::vector<int> groupOf_;            // per variable
    std::vector<qint64> groupIntervalNs_; // per group; group 0 is every cycle
    std::vector<qint64> groupLastNs_;     // when its last read started; -1: never
    std::vector<char> due_;
    std::vector<char> lastGood_; // per variable: its last read was good
    bool everyCycle_ = false;    // some variable is read in every cycle
    qint64 slackNs_ = 0;
    qint64 cycleStartNs_ = 0;
};

} // namespace os350host
