// SPDX-License-Identifier: MIT
#include "run/station_health.h"

#include <algorithm>

namespace os350host {

namespace {

constexpr qint64 nsPerMs = 1000000;

} // namespace

StationHealth::StationHealth(const QList<HostVariable> &variables, bool multiStation,
                             int retryLimit, std::map<int, StationCounters> &counters,
                             Reporter &reporter)
    : variables_(variables), multiStation_(multiStation), retryLimit_(retryLimit),
      counters_(counters), reporter_(reporter) {}

// A false return reports nothing and leaves `demoted_` as it was, so the caller may ask after
// every give-up.
bool StationHealth::considerDemotion(int station, qint64 nowNs) {
    if (!multiStation_ || station == 0 || demoted_.count(station))
        return false;
    // A request gets `retryLimit_` + 1 tries, so with a limit of 2 the station needs 3 silent
    // tries before it is taken out.
    if (counters_[station].silentTries < retryLimit_ + 1)
        return false;
    // Station 0 does not count as live, as it is the broadcast address: demoting the last real
    // station would leave nothing to poll.
    bool otherLive = false, hasVariables = false;
    for (const HostVariable &v : variables_) {
        if (v.station == station)
            hasVariables = true;
        else if (v.station != 0 && !demoted_.count(v.station))
            otherLive = true;
    }
    if (!otherLive || !hasVariables)
        return false;
    // The cast comes before the product because nanoseconds outgrow an int quickly: 3000 ms is
    // already 3,000,000,000 ns.
    Demotion d;
    d.nextProbeNs = nowNs + qint64(d.backoffMs) * nsPerMs;
    demoted_[station] = d;
    ++counters_[station].demotions;
    StationReport r;
    r.station = station;
    r.state = QStringLiteral("demoted");
    r.backoffMs = d.backoffMs;
    r.reason = QStringLiteral("gave up without any reply");
    reporter_.station(r);
    return true;
}

// A station whose probe is under way is passed over, so it cannot get a second one before the
// first has an outcome.
std::vector<int> StationHealth::probesDue(qint64 nowNs) const {
    std::vector<int> due;
    for (const auto &entry : demoted_)
        if (!entry.second.probing && nowNs >= entry.second.nextProbeNs)
            due.push_back(entry.first);
    return due;
}

const HostVariable *StationHealth::probeVariable(int station) const {
    for (const HostVariable &v : variables_)
        if (v.station == station)
            return &v;
    return nullptr;
}

void StationHealth::probeSent(int station) {
    const auto it = demoted_.find(station);
    if (it == demoted_.end())
        return;
    // `probeAnswered()` ignores a station without this mark, so set it once the driver has taken
    // the probe.
    it->second.probing = true;
    ++counters_[station].probes;
    StationReport r;
    r.station = station;
    r.state = QStringLiteral("probe");
    reporter_.station(r);
}

// The back-off is not doubled here, since the station itself was not asked.
void StationHealth::probeRefused(int station, qint64 nowNs) {
    const auto it = demoted_.find(station);
    if (it != demoted_.end())
        it->second.nextProbeNs = nowNs + qint64(it->second.backoffMs) * nsPerMs;
}

// A second outcome for the same probe finds `probing` false and changes nothing, so the back-off
// cannot double twice.
bool StationHealth::probeAnswered(int station, bool answered, qint64 nowNs) {
    const auto it = demoted_.find(station);
    if (it == demoted_.end() || !it->second.probing)
        return false;
    Demotion &d = it->second;
    d.probing = false;
    StationReport r;
    r.station = station;
    if (answered) {
        // The erase destroys the entry `d` refers to; nothing below in this branch may use it.
        demoted_.erase(it);
        ++counters_[station].restorations;
        // Without this reset the old silent tries would demote the station again at its next
        // give-up.
        counters_[station].silentTries = 0;
        r.state = QStringLiteral("restored");
    } else {
        d.backoffMs = std::min(d.backoffMs * 2, int(Backoff::probeMostMs));
        d.nextProbeNs = nowNs + qint64(d.backoffMs) * nsPerMs;
        r.state = QStringLiteral("demoted");
        r.backoffMs = d.backoffMs;
        r.reason = QStringLiteral("no reply to the probe");
    }
    reporter_.station(r);
    return answered;
}

// `nextProbeNs` keeps its value, so a station whose time had come is due again at once.
void StationHealth::probeLost(int station) {
    const auto it = demoted_.find(station);
    if (it != demoted_.end())
        it->second.probing = false;
}

bool StationHealth::isProbing(int station) const {
    const auto it = demoted_.find(station);
    return it != demoted_.end() && it->second.probing;
}

std::set<int> StationHealth::demoted() const {
    std::set<int> s;
    for (const auto &d : demoted_)
        s.insert(d.first);
    return s;
}

} // namespace os350host
