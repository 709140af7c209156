// SPDX-License-Identifier: MIT
// The time a run goes by: a monotonic clock and a sleep. The parts of a run
// take it from here, so that their tests can drive time by hand.
#pragma once

#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>

namespace os350host {

class RunClock {
  public:
    virtual ~RunClock() = default;
    // Nanoseconds since the clock started; never goes back.
    virtual qint64 nowNs() const = 0;
    virtual void sleepMs(int ms) = 0;
    qint64 nowMs() const { return nowNs() / 1000000; }
};

class SteadyClock : public RunClock {
  public:
    SteadyClock() { timer_.start(); }
    // Starts counting from zero again.
    void restart() { timer_.start(); }
    qint64 nowNs() const override { return timer_.nsecsElapsed(); }
    void sleepMs(int ms) override {
        if (ms > 0)
            QThread::msleep(static_cast<unsigned long>(ms));
    }

  private:
    QElapsedTimer timer_;
};

} // namespace os350host
