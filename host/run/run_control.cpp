// SPDX-License-Identifier: MIT
#include "run/run_control.h"

#include <chrono>

namespace os350host {

// Passes requests from other threads to the exchange thread through one queue guarded by a mutex,
// with a stop flag beside it. submit numbers and queues a request and wakes waitFor; take removes
// the oldest. close bars new requests only, so the queue can be emptied after it. A capacity below
// 1 becomes 1.
RunControl::RunControl(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

RunControl::Submit RunControl::submit(Request request, int *id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return Submit::Closed;
        if (int(queue_.size()) >= capacity_)
            return Submit::Full;
        request.id = nextId_++;
        if (nextId_ < 0)
            nextId_ = 0; // wraps after 2^31 requests; the old ids are long gone
        if (id)
            *id = request.id;
        queue_.push_back(std::move(request));
    }
    wake_.notify_all();
    return Submit::Accepted;
}

RunControl::Submit RunControl::submitWrite(int index, const QList<int> &values, int *id) {
    Request r;
    r.kind = Kind::Write;
    r.index = index;
    r.values = values;
    return submit(std::move(r), id);
}

RunControl::Submit RunControl::submitOnce(int index, int *id) {
    Request r;
    r.kind = Kind::Once;
    r.index = index;
    return submit(std::move(r), id);
}

void RunControl::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is atomic but still set under the mutex: otherwise the stop could fall between
        // waitFor's test and its sleep, and the wake-up would be lost until the time is up.
        stop_.store(true);
    }
    wake_.notify_all();
}

bool RunControl::take(Request *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty())
        return false;
    *out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

int RunControl::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(queue_.size());
}

void RunControl::waitFor(int ms) {
    if (ms <= 0)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping too, so a request already queued returns at once.
    wake_.wait_for(lock, std::chrono::milliseconds(ms),
                   [this] { return stop_.load() || !queue_.empty(); });
}

void RunControl::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

int RunControl::nextId() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    if (nextId_ < 0)
        nextId_ = 0;
    return id;
}

} // namespace os350host
