// SPDX-License-Identifier: MIT
#include "service.h"

#include <chrono>

#ifdef OS350_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace os350host {

namespace {

// The steady clock is used so that setting the wall time cannot stretch or shorten the gap between
// two pings.
qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ServiceNotifier::ServiceNotifier() {
#ifdef OS350_HAVE_SYSTEMD
    uint64_t usec = 0;
    // A result above 0 means that a watchdog is set for this process; otherwise the interval stays
    // 0 and `progress()` sends nothing.
    if (sd_watchdog_enabled(0, &usec) > 0)
        watchdogUsec_ = usec;
#endif
}

void ServiceNotifier::send(const QByteArray &state) {
#ifdef OS350_HAVE_SYSTEMD
    // The first argument 0 keeps the environment variable with the socket, which later messages
    // need.
    sd_notify(0, state.constData());
#else
    Q_UNUSED(state)
#endif
}

void ServiceNotifier::progress() {
    if (watchdogUsec_ == 0)
        return;
    const qint64 now = nowNs();
    // The interval times 1000 is in nanoseconds, half of it the least gap: 10 s gives pings at
    // least 5 s apart. A last ping of 0 lets the first one through at once.
    if (lastPingNs_ != 0 && now - lastPingNs_ < qint64(watchdogUsec_) * 1000 / 2)
        return;
    lastPingNs_ = now;
    send(QByteArrayLiteral("WATCHDOG=1"));
}

void ServiceNotifier::ready() {
    if (ready_)
        return;
    ready_ = true;
    send(QByteArrayLiteral("READY=1"));
}

void ServiceNotifier::status(const QString &status) {
    send("STATUS=" + status.toUtf8());
}

void ServiceNotifier::stopping() {
    send(QByteArrayLiteral("STOPPING=1"));
}

void ServiceReporter::show(const QString &status) {
    notifier_.ready();
    // An unchanged status is not sent again, so a steady run does not repeat "polling" at every
    // cycle.
    if (status != shown_) {
        shown_ = status;
        notifier_.status(status);
    }
    notifier_.progress();
}

void ServiceReporter::cycle(const CycleReport &, const VariableSource &) {
    show(QStringLiteral("polling"));
}

void ServiceReporter::link(const LinkReport &r) {
    show(r.state == QLatin1String("restored") ? QStringLiteral("link restored")
                                              : QStringLiteral("link down: %1").arg(r.reason));
}

} // namespace os350host
