// SPDX-License-Identifier: MIT
// Station health on a line with several stations: a station whose request
// was given up without a byte of reply on any try is demoted (left out of
// the cyclic reads) as long as another station is still polled; after a
// back-off it is probed with one read, and restored when that is answered,
// else the back-off doubles up to its most. Told to the reporter as
// station events; the demotions, probes and restorations are counted per
// station. Time comes in as arguments: the class keeps no clock.
#pragma once

#include "input/variable_file.h"
#include "output/reporter.h"
#include "output/run_stats.h"
#include "run/backoff.h"

#include <QList>

#include <map>
#include <set>
#include <vector>

namespace os350host {

class StationHealth {
  public:
    // `variables` and `counters` must outlive this object. With one station
    // on the line (`multiStation` false) nobody is ever demoted.
    StationHealth(const QList<HostVariable> &variables, bool multiStation, int retryLimit,
                  std::map<int, StationCounters> &counters, Reporter &reporter);

    // After a give-up of `station`: true when it is demoted now (the read
    // list is then to be made again without it).
    bool considerDemotion(int station, qint64 nowNs);
    // The demoted stations whose probe is due.
    std::vector<int> probesDue(qint64 nowNs) const;
    // The first variable of `station`, the one a probe reads.
    const HostVariable *probeVariable(int station) const;
    // The probe went out.
    void probeSent(int station);
    // The driver refused the probe: it is tried again after the back-off.
    void probeRefused(int station, qint64 nowNs);
    // The probe's outcome: true when the station is restored (the read list
    // is then to be made again with it).
    bool probeAnswered(int station, bool answered, qint64 nowNs);
    // The probe left the driver's list without an outcome; the next one is
    // sent when due.
    void probeLost(int station);

    bool isDemoted(int station) const { return demoted_.count(station) > 0; }
    bool isProbing(int station) const;
    bool anyDemoted() const { return !demoted_.empty(); }
    std::set<int> demoted() const;

  private:
    struct Demotion {
        int backoffMs = Backoff::probeFirstMs;
        qint64 nextProbeNs = 0;
        bool probing = false;
    };

    const QList<HostVariable> &variables_;
    const bool multiStation_;
    const int retryLimit_;
    std::map<int, StationCounters> &counters_;
    Reporter &reporter_;
    std::map<int, Demotion> demoted_;
};

} // namespace os350host
