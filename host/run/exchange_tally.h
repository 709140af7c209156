// SPDX-License-Identifier: MIT
// The counters of a run's exchanges, per station and in all, and the
// report of every exchange that failed: what the reply was (none, wrong
// length, bad, an exception) and whether the driver repeats the request or
// gave it up.
#pragma once

#include "line/master.h"
#include "output/reporter.h"
#include "output/run_stats.h"
#include "records.h"

#include <map>

namespace os350host {

// What a failure code says, in plain words.
QString codeReason(int status);
// A Modbus exception by its name and code: "illegal data address
// (exception 2)"; a code Modbus does not define is "unknown exception".
QString exceptionReason(int code);
// Why an exchange with the driver's result `status` failed: the exception
// when `reply` is an exception reply (the driver reports one as a reply of
// the wrong length), else what the code says.
QString failureReason(int status, const QByteArray &reply);

class ExchangeTally {
  public:
    ExchangeTally(int retryLimit, Reporter &reporter);

    // One exchange of `request` with the driver's result `status`;
    // `retryCount` is the try the driver is at.
    void count(const RequestRecord &request, const ExchangeResult &exchange, int status,
               int retryCount);

    std::map<int, StationCounters> &stations() { return stations_; }
    const std::map<int, StationCounters> &stations() const { return stations_; }
    const StreamingStats &turnaroundMs() const { return turnaroundMs_; }
    // Exchanges were made and none of them succeeded.
    bool noneGood() const { return requests_ > 0 && good_ == 0; }

  private:
    void reportFailure(const RequestRecord &request, const ExchangeResult &exchange, int status,
                       int retryCount);

    const int retryLimit_;
    Reporter &reporter_;
    std::map<int, StationCounters> stations_;
    StreamingStats turnaroundMs_;
    qint64 requests_ = 0, good_ = 0;
};

} // namespace os350host
