// SPDX-License-Identifier: MIT
#include "output/run_stats.h"

#include <algorithm>
#include <cmath>

namespace os350host {

namespace {
constexpr double lowestMs = 0.001; // lower edge of bucket 1
constexpr double ratio = 1.02;
} // namespace

// Bucket b holds times from 0.001 * 1.02^(b-1) up to 0.001 * 1.02^b. For 1 ms the logarithms give
// 348.8, so it goes to bucket 349.
int StreamingStats::bucketOf(double ms) {
    if (!(ms >= lowestMs)) // also NaN
        return 0;
    const double b = std::floor(std::log(ms / lowestMs) / std::log(ratio)) + 1;
    // Compared as a double, so that a huge or infinite time lands in the last bucket before the
    // conversion to int could overflow.
    return b >= bucketCount - 1 ? bucketCount - 1 : int(b);
}

double StreamingStats::bucketMiddle(int bucket) {
    if (bucket <= 0)
        return 0;
    // Geometric middle of [lowest * r^(b-1), lowest * r^b).
    return lowestMs * std::pow(ratio, double(bucket) - 0.5);
}

void StreamingStats::add(double ms) {
    if (count_ == 0) {
        min_ = max_ = ms;
    } else {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
    }
    ++count_;
    sum_ += ms;
    // The buckets below count these first values too, so the histogram is already complete when
    // the median switches to it after value 1024.
    if (exact_.size() < std::size_t(exactCount)) {
        if (exact_.capacity() == 0)
            exact_.reserve(exactCount);
        exact_.push_back(ms);
    }
    ++buckets_[std::size_t(bucketOf(ms))];
}

double StreamingStats::median() const {
    if (count_ == 0)
        return 0;
    if (count_ <= exactCount) {
        std::vector<double> v(exact_);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // Rank of the lower middle value: 513 for 1025 values and for 1026.
    const quint64 half = quint64(count_ + 1) / 2;
    quint64 seen = 0;
    for (int b = 0; b < bucketCount; ++b) {
        seen += buckets_[std::size_t(b)];
        // The clamp keeps a bucket's middle inside the measured range.
        if (seen >= half)
            return std::min(max_, std::max(min_, bucketMiddle(b)));
    }
    return max_;
}

std::size_t StreamingStats::footprint() const {
    return sizeof(*this) + exact_.capacity() * sizeof(double);
}

} // namespace os350host
