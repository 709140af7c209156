// SPDX-License-Identifier: MIT
#include "output/output_queue.h"

#include <algorithm>

namespace os350host {

// thread_ is the last member declared, so the mutex, conditions and deque exist before run() uses
// them. The sink must be ready for calls by now and outlive the queue.
OutputQueue::OutputQueue(Sink &sink, qsizetype lineBytes)
    : sink_(sink), lineBytesLimit_(lineBytes), thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The thread must be joined with the mutex released, as run() needs it to empty the queue.
    wake_.notify_all();
    thread_.join();
}

std::unique_ptr<CycleSnapshot> OutputQueue::spareCycle() {
    std::unique_ptr<CycleSnapshot> cycle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spares_.empty()) {
            cycle = std::move(spares_.back());
            spares_.pop_back();
        }
    }
    if (!cycle)
        return std::make_unique<CycleSnapshot>();
    // The snapshot has left spares_, so it can be cleared without the lock. clear() leaves
    // `report` and `variables` as they were; the caller has to set both.
    cycle->clear();
    return cycle;
}

void OutputQueue::postCycle(std::unique_ptr<CycleSnapshot> cycle) {
    std::unique_ptr<CycleSnapshot> older;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // cycleWaiting_ guarantees that find_if finds an entry. The replaced snapshot goes to the
        // spares for reuse.
        if (cycleWaiting_) {
            const auto it = std::find_if(entries_.begin(), entries_.end(),
                                         [](const Entry &e) { return bool(e.cycle); });
            older = std::move(it->cycle);
            entries_.erase(it);
            ++dropped_;
            spares_.push_back(std::move(older));
        }
        entries_.push_back(Entry{std::move(cycle), QByteArray()});
        cycleWaiting_ = true;
    }
    wake_.notify_one();
}

void OutputQueue::postLine(QByteArray line) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Room for the line; a line longer than the limit goes alone.
        settled_.wait(
            lock, [&] { return lineBytes_ == 0 || lineBytes_ + line.size() <= lineBytesLimit_; });
        // Counted under the same lock as the check, so two posters cannot both claim the same
        // room.
        lineBytes_ += line.size();
        entries_.push_back(Entry{nullptr, std::move(line)});
    }
    wake_.notify_one();
}

void OutputQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // writing_ is needed because the entry being written has already left entries_. Calling this
    // from a Sink method would never return, as writing_ stays true until that method ends.
    settled_.wait(lock, [&] { return entries_.empty() && !writing_; });
}

qint64 OutputQueue::droppedCycles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void OutputQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Entries are tested before stopping_ takes effect, so a stop still writes out the whole
        // queue.
        wake_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
        if (entries_.empty())
            return; // stopping, and everything is written
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        if (entry.cycle)
            cycleWaiting_ = false;
        else
            lineBytes_ -= entry.line.size(); // room for the next one
        writing_ = true;
        lock.unlock();
        // Wakes posters waiting for room as soon as the entry is taken, before the possibly slow
        // write. The sink runs without the lock, so posting can continue meanwhile.
        settled_.notify_all();
        if (entry.cycle)
            sink_.putCycle(*entry.cycle);
        else
            sink_.putLine(entry.line);
        lock.lock();
        writing_ = false;
        if (entry.cycle)
            spares_.push_back(std::move(entry.cycle));
        // Now the write is finished too, which is what drain() waits for.
        settled_.notify_all();
    }
}

} // namespace os350host
