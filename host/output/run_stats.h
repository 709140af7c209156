// SPDX-License-Identifier: MIT
// Run bookkeeping of the host: counters per station and for the link, and
// statistics of times that stay the same size however long a run goes on.
#pragma once

#include <QtGlobal>

#include <array>
#include <map>
#include <vector>

namespace os350host {

// Minimum, maximum, mean and median of a stream of times in milliseconds,
// in fixed memory. The first `exactCount` values are kept, so a short run
// gets its exact median; past that the median comes from a histogram of
// logarithmic buckets (2 % wide, 1 microsecond to 1000 seconds), within
// 1 % of the true value.
class StreamingStats {
  public:
    static constexpr int exactCount = 1024;
    static constexpr int bucketCount = 1048;

    void add(double ms);
    qint64 count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return count_ ? sum_ / double(count_) : 0.0; }
    double median() const;
    // Bytes this object holds, for checks that it does not grow.
    std::size_t footprint() const;

  private:
    static int bucketOf(double ms);
    static double bucketMiddle(int bucket);

    qint64 count_ = 0;
    double min_ = 0, max_ = 0, sum_ = 0;
    std::vector<double> exact_; // at most exactCount values
    std::array<quint64, bucketCount> buckets_{};
};

struct StationCounters {
    int requests = 0;
    int good = 0;
    int noReply = 0;
    int wrongLength = 0;
    int badReply = 0;              // bad CRC or not a reply
    std::map<int, int> exceptions; // by exception code
    int retries = 0;
    int giveUps = 0;
    // Bytes thrown away by the line: not a reply to the request in flight,
    // or arriving after a timeout, or left over before a request.
    qint64 discardedBytes = 0;
    qint64 lateBytes = 0;
    qint64 staleBytes = 0;
    int demotions = 0;
    int restorations = 0;
    int probes = 0;
    int silentTries = 0; // tries in a row without a byte of reply (not shown)
};

// The cyclic read requests of a run: those of the last completed cycle
// (every request sent, repeats too) and their mean per cycle; how many the
// read list makes in one pass now; how many reads of several variables
// were split after an exception reply.
struct ReadRequestCounters {
    int last = 0;
    double mean = 0;
    int planned = 0;
    int splits = 0;
};

struct LinkCounters {
    int losses = 0; // the link failed during the run
    int reopenAttempts = 0;
    int reopens = 0;   // successful reopens
    double downMs = 0; // time spent without a link
    bool down = false; // the link is down now
    bool failedAtStart = false;
};

} // namespace os350host
