// SPDX-License-Identifier: MIT
#pragma once

namespace os350host {

// Back-off of the link and of demoted stations, in milliseconds: the first
// pause, doubled after every failed try up to the most.
struct Backoff {
    static constexpr int linkFirstMs = 500;
    static constexpr int linkMostMs = 30000;
    static constexpr int probeFirstMs = 2000;
    static constexpr int probeMostMs = 60000;
};

} // namespace os350host
