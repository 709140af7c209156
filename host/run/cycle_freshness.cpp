// SPDX-License-Identifier: MIT
#include "run/cycle_freshness.h"

#include "areas.h"
#include "run/station_health.h"

namespace os350host {

int readItemEnd(const VarRecord &item) {
    return item.address + (os350::isBitArea(item.areaType) ? 8 : 1) * item.count;
}

CycleFreshness::CycleFreshness(bool multiStation, const StationHealth &health)
    : multiStation_(multiStation), health_(health) {}

void CycleFreshness::readFailed(const VarRecord &item) {
    failed_.push_back({item.station, item.areaType, item.address, readItemEnd(item)});
}

bool CycleFreshness::anyStale(bool writeOnly) const {
    return !failed_.empty() || health_.anyDemoted() || multiStation_ || writeOnly;
}

const char *CycleFreshness::staleReason(const HostVariable &v, bool writeOnly) const {
    if (v.station == 0 && multiStation_)
        return "broadcast, never read";
    if (writeOnly)
        return "not polled";
    if (multiStation_ && health_.isDemoted(v.station))
        return "station demoted";
    const int end = v.address + v.count;
    for (const FailedBlock &b : failed_)
        if (b.areaType == v.areaType && (!multiStation_ || b.station == v.station) &&
            v.address < b.end && b.first < end)
            return "not read this cycle";
    return nullptr;
}

} // namespace os350host
