// SPDX-License-Identifier: MIT
// The one rule for whether a variable's values are fresh after a cycle: not
// when it is a broadcast (never read), when nothing is polled, when its
// station is demoted, or when a cyclic read that overlaps it failed in this
// cycle.
#pragma once

#include "input/variable_file.h"
#include "records.h"

#include <vector>

namespace os350host {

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
    // `health` must outlive this object.
    CycleFreshness(bool multiStation, const StationHealth &health);

    // The cyclic read `item` failed in this cycle.
    void readFailed(const VarRecord &item);
    // A new cycle begins.
    void clear() { failed_.clear(); }
    // Whether any variable can be not fresh this cycle; when false, every
    // one is fresh and nobody needs to ask.
    bool anyStale(bool writeOnly) const;
    // Why `v` is not fresh this cycle; null when it is.
    const char *staleReason(const HostVariable &v, bool writeOnly) const;

  private:
    const bool multiStation_;
    const StationHealth &health_;
    std::vector<FailedBlock> failed_;
};

} // namespace os350host
