// SPDX-License-Identifier: MIT
// os350-host as a systemd service (Type=notify): readiness, a status line
// and the watchdog, through sd_notify(3). Built without libsystemd, or run
// outside systemd (no NOTIFY_SOCKET), every call does nothing.
//
// The watchdog is fed by the exchange loop's progress only: every turn of
// the loop (Session::onProgress: before each exchange, while nothing is to
// be sent, in the waits between cycles and for the link), a completed cycle
// and a link event. A loop stuck in an exchange or in a driver call feeds
// nothing, and systemd restarts the host once WatchdogSec= has passed.
// There is no timer that would go on pinging for a loop that hangs.
#pragma once

#include "output/reporter.h"

#include <QString>

#include <QtGlobal>

namespace os350host {

class ServiceNotifier {
  public:
    // Reads WATCHDOG_USEC (and WATCHDOG_PID) as systemd sets them.
    ServiceNotifier();
    // The watchdog interval in microseconds; 0 without one.
    quint64 watchdogUsec() const { return watchdogUsec_; }
    // The exchange loop made progress: feeds the watchdog, at most twice per
    // interval. Exchange thread only.
    void progress();
    // READY=1; only the first call sends it.
    void ready();
    void status(const QString &status);
    void stopping();

  private:
    void send(const QByteArray &state);
    quint64 watchdogUsec_ = 0;
    qint64 lastPingNs_ = 0;
    bool ready_ = false;
};

// Watches a session's reports for the service: ready at the first cycle or
// the first link event (the host is running, with or without its link),
// progress at every cycle and link event, the link's state as the status.
class ServiceReporter : public Reporter {
  public:
    explicit ServiceReporter(ServiceNotifier &notifier) : notifier_(notifier) {}
    void cycle(const CycleReport &r, const VariableSource &) override;
    void failure(const FailureReport &) override {}
    void write(const WriteReport &) override {}
    void once(const OnceReport &) override {}
    void trace(const TraceReport &) override {}
    void station(const StationReport &) override {}
    void link(const LinkReport &r) override;
    void notice(const QString &) override {}
    void summary(const SummaryReport &) override {}

  private:
    void show(const QString &status);
    ServiceNotifier &notifier_;
    QString shown_;
};

} // namespace os350host
