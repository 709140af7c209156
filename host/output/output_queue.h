// SPDX-License-Identifier: MIT
// The hand-over between the exchange thread and the thread that writes the
// JSON lines. The exchange thread posts and never waits for the output: of
// the cycles, only the newest one not yet being written waits (an older one
// still waiting is dropped and counted), so a slow reader sees fewer cycles
// rather than holding up the line. Every other line is kept, in the order it
// was posted relative to the cycles that are written: a dropped cycle leaves
// its place, and the newer one goes after everything posted before it.
#pragma once

#include "input/variable_file.h"
#include "output/reporter.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace os350host {

// A cycle as the exchange thread saw it, to be written on the other thread:
// its numbers, and per variable its values and freshness. The variables
// themselves are shared with the reporter and never change.
struct CycleSnapshot {
    CycleReport report;
    std::shared_ptr<const std::vector<HostVariable>> variables;
    std::vector<int> valueEnds; // per variable: the end of its values in `values`
    std::vector<int> values;
    // The variables that are not fresh, by index, with the note that says why.
    std::vector<std::pair<int, QString>> notFresh;

    void clear() {
        valueEnds.clear();
        values.clear();
        notFresh.clear();
    }
};

class OutputQueue {
  public:
    // What the writer thread does with what it takes off the queue.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void putLine(const QByteArray &line) = 0;
        virtual void putCycle(const CycleSnapshot &cycle) = 0;
    };

    // Lines other than cycles wait up to `lineBytes` in all (the one being
    // written not counted); past that,
    // posting one waits for room: they must not be lost, and a reader that
    // stopped reading for good must not make the host grow without end.
    explicit OutputQueue(Sink &sink, qsizetype lineBytes = qsizetype(4) << 20);
    // Writes what is still queued, then stops the thread.
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // A snapshot to fill and post, cleared; a used one when there is one.
    std::unique_ptr<CycleSnapshot> spareCycle();
    // Never waits. A cycle still waiting to be written is dropped.
    void postCycle(std::unique_ptr<CycleSnapshot> cycle);
    void postLine(QByteArray line);
    // Returns once everything posted so far is written.
    void drain();
    // Cycles dropped because a newer one came before they were written.
    qint64 droppedCycles() const;

  private:
    struct Entry {
        std::unique_ptr<CycleSnapshot> cycle; // a cycle, or else
        QByteArray line;                      // a line
    };
    void run();

    Sink &sink_;
    const qsizetype lineBytesLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;    // for the writer: something to do
    std::condition_variable settled_; // for posters: room, or all written
    std::deque<Entry> entries_;
    qsizetype lineBytes_ = 0;
    bool cycleWaiting_ = false; // one entry of entries_ is a cycle
    bool writing_ = false;      // the writer holds an entry
    bool stopping_ = false;
    qint64 dropped_ = 0;
    std::vector<std::unique_ptr<CycleSnapshot>> spares_;
    std::thread thread_;
};

} // namespace os350host
