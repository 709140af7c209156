// SPDX-License-Identifier: MIT
#include "run/cycle_freshness.h"

#include "areas.h"
#include "run/read_schedule.h"
#include "run/station_health.h"

namespace os350host {

// Keeps the address ranges whose cyclic read failed in the current cycle and decides from them,
// the station health and the read schedule why a variable is not fresh. readFailed gathers the
// ranges until clear empties them, and judgeAt sets the time that staleReason hands to the
// schedule.
int readItemEnd(const VarRecord &item) {
    return item.address + (os350::isBitArea(item.areaType) ? 8 : 1) * item.count;
}

CycleFreshness::CycleFreshness(bool multiStation, const StationHealth &health,
                               const ReadSchedule &schedule)
    : multiStation_(multiStation), health_(health), schedule_(schedule) {}

void CycleFreshness::readFailed(const VarRecord &item) {
    failed_.push_back({item.station, item.areaType, item.address, readItemEnd(item)});
}

bool CycleFreshness::anyStale(bool writeOnly) const {
    return !failed_.empty() || health_.anyDemoted() || multiStation_ || writeOnly ||
           schedule_.hasIntervals();
}

bool CycleFreshness::readFailedFor(const HostVariable &v) const {
    const int end = v.address + v.count;
    // Both ranges are half-open, so ranges that only touch do not overlap: a block 0 to 16 leaves
    // a variable at address 16 alone. With one station the station numbers are not compared.
    for (const FailedBlock &b : failed_)
        if (b.areaType == v.areaType && (!multiStation_ || b.station == v.station) &&
            v.address < b.end && b.first < end)
            return true;
    return false;
}

const char *CycleFreshness::staleReason(int index, const HostVariable &v, bool writeOnly) const {
    if (v.station == 0 && multiStation_)
        return "broadcast, never read";
    if (writeOnly)
        return "not polled";
    if (multiStation_ && health_.isDemoted(v.station))
        return "station demoted";
    // Failed blocks count only for a variable that was due; otherwise the schedule gives the
    // answer.
    if (!schedule_.isDue(index))
        return schedule_.notDueReason(index, nowNs_);
    return readFailedFor(v) ? "not read this cycle" : nullptr;
}

} // namespace os350host
