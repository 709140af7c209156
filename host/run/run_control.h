// SPDX-License-Identifier: MIT
// Requests to a running session from other threads: writes, one-off reads
// and stop. The exchange thread takes them between two exchanges, so the
// driver's lists are only ever changed there, in a known order.
//
// The queue is bounded. A write or a one-off read offered while it is full
// is refused at once (Submit::Full) and nothing of it is kept; the caller
// may try again later. A stop is never refused: it is a flag, not a queue
// entry, and takes effect before anything still queued. After the session
// has ended every offer is refused with Submit::Closed.
#pragma once

#include <QList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace os350host {

class RunControl {
  public:
    enum class Kind { Write, Once };
    enum class Submit { Accepted, Full, Closed, Invalid }; // Invalid: see Session::submitWrite
    struct Request {
        Kind kind = Kind::Write;
        int id = 0;        // given by submit, reported back with the outcome
        int index = -1;    // the variable's index in the session's list
        QList<int> values; // writes: one value per bit or word, as the driver takes them
    };

    static constexpr int defaultCapacity = 256;
    explicit RunControl(int capacity = defaultCapacity);

    // Any thread. On Accepted, `id` (if given) is the request's id, which
    // the session's write and once events carry.
    Submit submitWrite(int index, const QList<int> &values, int *id = nullptr);
    Submit submitOnce(int index, int *id = nullptr);
    void requestStop();

    // Exchange thread.
    bool stopRequested() const { return stop_.load(); }
    bool take(Request *out);
    int pending() const;
    // Sleeps up to `ms`, returning early when a request or stop arrives.
    void waitFor(int ms);
    // Refuses every later offer; called when the session ends. What is
    // still queued can be taken after it, to be answered.
    void close();
    // Ids of requests taken so far and of the host's own planned items come
    // from one counter, so that every id is unique within a run.
    int nextId();
    int capacity() const { return capacity_; }

  private:
    Submit submit(Request request, int *id);

    const int capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool closed_ = false;
    int nextId_ = 0;
    std::atomic<bool> stop_{false};
};

} // namespace os350host
