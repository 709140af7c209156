// SPDX-License-Identifier: MIT
// The one rule for whether a variable's values are fresh after a cycle: not
// when it is a broadcast (never read), when nothing is polled, when its
// station is demoted, when it was due in this cycle and a cyclic read that
// overlaps it failed, or when it was not due and its last read failed or
// lies further back than its interval (see ReadSchedule).
#pragma once

#include "input/variable_file.h"
#include "records.h"

#include <vector>

namespace os350host {

class ReadSchedule;
class StationHealth;

// The part of an area a failed cyclic read covered: addresses first to
// end - 1 of `areaType` at `station`.
struct FailedBlock {
    int station = 0;
    int areaType = 0;
    int first = 0;
    int end = 0;
};

// Where a cyclic read item ends: its count is in bytes for bits.
int readItemEnd(const VarRecord &item);

class CycleFreshness {
  public:
    // `health` and `schedule` must outlive this object.
    CycleFreshness(bool multiStation, const StationHealth &health, const ReadSchedule &schedule);

    // The cyclic read `item` failed in this cycle.
    void readFailed(const VarRecord &item);
    // Whether a cyclic read that overlaps `v` failed in this cycle.
    bool readFailedFor(const HostVariable &v) const;
    // A new cycle begins.
    void clear() { failed_.clear(); }
    // The time freshness is judged at: the end of the cycle.
    void judgeAt(qint64 nowNs) { nowNs_ = nowNs; }
    // Whether any variable can be not fresh this cycle; when false, every
    // one is fresh and nobody needs to ask.
    bool anyStale(bool writeOnly) const;
    // Why `v`, variable `index`, is not fresh this cycle; null when it is.
    const char *staleReason(int index, const HostVariable &v, bool writeOnly) const;

  private:
    const bool multiStation_;
    const StationHealth &health_;
    const ReadSchedule &schedule_;
    std::vector<FailedBlock> failed_;
    qint64 nowNs_ = 0;
};

} // namespace os350host
