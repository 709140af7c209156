// SPDX-License-Identifier: MIT
#include "run/read_schedule.h"

#include <algorithm>
#include <map>

namespace os350host {

namespace {

// Sorts variables into groups of equal read interval and decides for each cycle which groups are
// due. The constructor fixes the groups; after that a cycle runs begin, which saves the start time
// and the due flags, and then finish, which stamps the due groups with that start time. nextDueNs
// and notDueReason work only from those stamps and flags.
constexpr qint64 nsPerMs = 1000000;

} // namespace

ReadSchedule::ReadSchedule(const QList<HostVariable> &variables, int baseMs) {
    slackNs_ = baseMs > 0 ? qint64(baseMs) * nsPerMs / 2 : nsPerMs;
    // Group 0: every cycle (no interval, or one no longer than a cycle).
    std::map<int, int> groups;
    groupIntervalNs_.push_back(0);
    groupOf_.reserve(std::size_t(variables.size()));
    for (const HostVariable &v : variables) {
        if (v.intervalMs <= 0 || v.intervalMs <= baseMs) {
            groupOf_.push_back(0);
            continue;
        }
        const auto it = groups.emplace(v.intervalMs, int(groupIntervalNs_.size())).first;
        // emplace leaves an interval already known as it is, so the number equals the current size
        // only for a new one: 1000, 500, 1000 on a 250 ms base give groups 1, 2, 1.
        if (it->second == int(groupIntervalNs_.size()))
            groupIntervalNs_.push_back(qint64(v.intervalMs) * nsPerMs);
        groupOf_.push_back(it->second);
    }
    // Group 0 is due in every cycle only when it has variables.
    everyCycle_ = std::find(groupOf_.begin(), groupOf_.end(), 0) != groupOf_.end();
    groupLastNs_.assign(groupIntervalNs_.size(), -1);
    due_.assign(groupIntervalNs_.size(), 0);
    lastGood_.assign(groupOf_.size(), 0);
}

bool ReadSchedule::begin(qint64 nowNs) {
    cycleStartNs_ = nowNs;
    bool changed = false;
    for (std::size_t g = 0; g < due_.size(); ++g) {
        const char due =
            (g > 0 || everyCycle_) &&
            (groupLastNs_[g] < 0 || nowNs - groupLastNs_[g] >= groupIntervalNs_[g] - slackNs_);
        // The flags start at 0, so the first begin returns true as soon as one group is due.
        changed = changed || due != due_[g];
        due_[g] = due;
    }
    return changed;
}

qint64 ReadSchedule::nextDueNs() const {
    qint64 next = -1;
    // Without variables group 0 is never due and keeps its stamp of -1; including it would make
    // the result -1 every time.
    for (std::size_t g = everyCycle_ ? 0 : 1; g < due_.size(); ++g) {
        if (due_[g] || groupLastNs_[g] < 0)
            return -1;
        const qint64 at = groupLastNs_[g] + groupIntervalNs_[g] - slackNs_;
        next = next < 0 ? at : std::min(next, at);
    }
    return next;
}

const char *ReadSchedule::notDueReason(int index, qint64 nowNs) const {
    const std::size_t g = std::size_t(groupOf_[std::size_t(index)]);
    if (groupLastNs_[g] < 0)
        return "not read yet";
    if (!lastGood_[std::size_t(index)])
        return "last read failed";
    if (nowNs - groupLastNs_[g] > groupIntervalNs_[g] + slackNs_)
        return "not read within its interval";
    return nullptr;
}

} // namespace os350host
