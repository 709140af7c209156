// SPDX-License-Identifier: MIT
#include "run/link_keeper.h"

#include <algorithm>

namespace os350host {

namespace {

// The number that picks the run's sequence of pauses: the one given, or
// one drawn for the run.
std::uint64_t runDraws(std::uint64_t draws) {
    if (draws != 0)
        return draws;
    std::random_device device;
    // Each call of the device gives 32 bits, so two calls fill the upper and lower halves.
    return std::uint64_t(device()) << 32 | device();
}

} // namespace

LinkKeeper::LinkKeeper(Link &link, RunClock &clock, Reporter &reporter, std::uint64_t draws)
    : link_(link), clock_(clock), reporter_(reporter), draws_(runDraws(draws)) {}

// The time left comes from the clock, not from adding up sleeps, so long sleeps and slow callbacks
// count towards the wait. 50 ms is slept as about 20, 20 and 10. The stop is tested first, so even
// a wait of 0 returns false once the run is stopping.
bool LinkKeeper::waitMs(int ms) {
    const qint64 start = clock_.nowNs();
    while (!isStopping()) {
        const qint64 left = ms - (clock_.nowNs() - start) / 1000000;
        if (left <= 0)
            return true;
        clock_.sleepMs(int(std::min<qint64>(left, stepMs)));
        if (whileWaiting)
            whileWaiting();
        if (counters_.down && whileDown)
            whileDown();
    }
    return false;
}

bool LinkKeeper::open(bool retry) {
    QString error;
    if (link_.open(&error))
        return true;
    counters_.failedAtStart = true;
    if (!retry) {
        startError_ = error;
        return false;
    }
    // A failed start goes through recover() directly and is not counted in losses, unlike a call
    // of lost().
    return recover(error);
}

bool LinkKeeper::lost(const QString &reason) {
    ++counters_.losses;
    return recover(reason);
}

bool LinkKeeper::recover(const QString &reason) {
    // Set before the first wait, since waitMs() calls whileDown only while this flag is set.
    counters_.down = true;
    downReason_ = reason;
    const qint64 downSince = clock_.nowNs();
    const auto downMs = [&] { return double(clock_.nowNs() - downSince) / 1e6; };
    LinkReport lost;
    lost.state = QStringLiteral("lost");
    lost.link = link_.describe();
    lost.reason = reason;
    reporter_.link(lost);
    link_.close();
    // Each loss draws its pauses afresh, from the run's number and the loss.
    JitteredBackoff pauses(Backoff::linkFirstMs, Backoff::linkMostMs,
                           draws_ + std::uint64_t(counters_.losses));
    int delay = pauses.next();
    for (int attempt = 1;; ++attempt) {
        // The pause comes before the first try as well. On a stop the down time so far is still
        // added, and the link stays marked as down with its last reason.
        if (!waitMs(delay)) {
            counters_.downMs += downMs();
            return false;
        }
        ++counters_.reopenAttempts;
        QString error;
        if (link_.open(&error)) {
            // The state is put right before the report and onRestored, so that both find the link
            // up.
            downReason_.clear();
            ++counters_.reopens;
            counters_.down = false;
            // Taken once, so that the counter and the report carry the same time.
            const double ms = downMs();
            counters_.downMs += ms;
            LinkReport back;
            back.state = QStringLiteral("restored");
            back.link = link_.describe();
            back.attempt = attempt;
            back.downMs = ms;
            reporter_.link(back);
            if (onRestored)
                onRestored();
            return true;
        }
        link_.close();
        downReason_ = error;
        // Drawn before the report, so that retryInMs is the pause the next round really waits.
        delay = pauses.next();
        LinkReport retry;
        retry.state = QStringLiteral("retry");
        retry.link = link_.describe();
        retry.reason = error;
        retry.attempt = attempt;
        retry.retryInMs = delay;
        reporter_.link(retry);
    }
}

} // namespace os350host
