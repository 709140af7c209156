// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace os350host {

// Back-off of the link and of demoted stations, in milliseconds: the first
// pause, doubled after every failed try up to the most.
struct Backoff {
    static constexpr int linkFirstMs = 500;
    static constexpr int linkMostMs = 30000;
    static constexpr int probeFirstMs = 2000;
    static constexpr int probeMostMs = 60000;
};

// The pauses between tries with full jitter: the pause before try k is
// drawn uniformly from [first / 2, cap_k], cap_k being `first` doubled k - 1
// times, at most `most`. Pauses that only double keep step with a peer that
// comes and goes at a fixed rhythm, and miss it every time; drawn ones land
// anywhere in its cycle. The draws follow `draws`, a number that picks their
// sequence, so that a run can be replayed.
class JitteredBackoff {
  public:
    JitteredBackoff(int firstMs, int mostMs, std::uint64_t draws)
        : first_(std::max(1, firstMs)), most_(std::max(first_, mostMs)), cap_(first_),
          random_(draws) {}

    // The pause before the next try; the cap doubles after each.
    int next() {
        const int pause = std::uniform_int_distribution<int>(floorMs(), cap_)(random_);
        cap_ = cap_ > most_ / 2 ? most_ : cap_ * 2;
        return pause;
    }
    // Starts again from the first pause (after a try that worked).
    void reset() { cap_ = first_; }
    int floorMs() const { return std::max(1, first_ / 2); }
    // The most the next pause can be.
    int capMs() const { return cap_; }

  private:
    int first_, most_, cap_;
    std::mt19937_64 random_;
};

} // namespace os350host
