// SPDX-License-Identifier: MIT
#include "run/exchange_tally.h"

#include "result_codes.h"

namespace os350host {

// The band of the status picks the words and the suffix is added separately, so a status from
// ResultOtherLink up whose band is not named still reads "unknown result, other link".
QString codeReason(int status) {
    QString reason;
    switch (os350::resultBand(status)) {
    case os350::ResultBand::BadReply:
        reason = QStringLiteral("bad reply");
        break;
    case os350::ResultBand::NoReply:
        reason = QStringLiteral("no reply");
        break;
    case os350::ResultBand::WrongLength:
        reason = QStringLiteral("wrong length");
        break;
    default:
        reason = QStringLiteral("unknown result");
        break;
    }
    // Codes from 100 up are about a request of another link.
    if (status >= os350::ResultOtherLink)
        reason += QStringLiteral(", other link");
    return reason;
}

QString exceptionReason(int code) {
    return QStringLiteral("%1 (exception %2)").arg(exceptionText(code)).arg(code);
}

// An exception reply takes precedence over the status, which is turned into words only for other
// replies.
QString failureReason(int status, const QByteArray &reply) {
    if (!isExceptionReply(reply))
        return codeReason(status);
    // In a Modbus RTU exception reply byte 2 holds the exception code, after the station and the
    // function. The cast to quint8 keeps a code above 127 from turning negative where char is
    // signed.
    QString reason = exceptionReason(quint8(reply.at(2)));
    if (status >= os350::ResultOtherLink)
        reason += QStringLiteral(", other link");
    return reason;
}

ExchangeTally::ExchangeTally(int retryLimit, Reporter &reporter)
    : retryLimit_(retryLimit), reporter_(reporter) {}

void ExchangeTally::count(const RequestRecord &request, const ExchangeResult &exchange, int status,
                          int retryCount) {
    // The index operator creates the station's entry on its first request.
    StationCounters &c = stations_[request.item.station];
    ++c.requests;
    ++requests_;
    c.discardedBytes += exchange.discarded;
    c.lateBytes += exchange.late;
    // The bytes flushed before the request: those kept for the trace and
    // those past the master's limit, counted only.
    c.staleBytes += exchange.stale.size() + exchange.staleDropped;
    // Counts empty replies in a row: after three of them one garbled reply sets it back to 0,
    // since the station did send something.
    if (exchange.reply.isEmpty())
        ++c.silentTries;
    else
        c.silentTries = 0;
    // A negative turnaround means there is none to add, so it stays out of the statistics.
    if (exchange.turnaroundUs >= 0)
        turnaroundMs_.add(double(exchange.turnaroundUs) / 1000.0);
    if (os350::isSuccess(status)) {
        ++c.good;
        ++good_;
        return;
    }
    const int got = int(exchange.reply.size());
    // The reply's bytes choose the class, not the status, and each failure lands in exactly one of
    // the four. Exceptions are tested first because their length usually differs from the expected
    // one and would count as wrong length.
    if (isExceptionReply(exchange.reply))
        ++c.exceptions[quint8(exchange.reply.at(2))];
    else if (got == 0)
        ++c.noReply;
    else if (request.expectedLength != -1 && got != request.expectedLength)
        ++c.wrongLength;
    else
        ++c.badReply;
    if (status == os350::ResultRetry)
        ++c.retries;
    else
        ++c.giveUps;
    reportFailure(request, exchange, status, retryCount);
}

void ExchangeTally::reportFailure(const RequestRecord &request, const ExchangeResult &exchange,
                                  int status, int retryCount) {
    const VarRecord &item = request.item;
    FailureReport r;
    r.bytes = int(exchange.reply.size());
    r.expected = request.expectedLength;
    // ResultRetry says only that the request is repeated, not why, so the cause is then worked out
    // from the bytes in the same order as in count().
    if (isExceptionReply(exchange.reply))
        r.reason = failureReason(status, exchange.reply);
    else if (status != os350::ResultRetry)
        r.reason = codeReason(status);
    else if (r.bytes == 0)
        r.reason = QStringLiteral("no reply");
    else if (r.expected != -1 && r.bytes != r.expected)
        r.reason = QStringLiteral("wrong length");
    else
        r.reason = QStringLiteral("bad reply");
    if (isExceptionReply(exchange.reply)) {
        r.exception = quint8(exchange.reply.at(2));
        r.exceptionText = exceptionText(r.exception);
    }
    // The choice hangs on the exact text "bad reply", so a change of that wording here or in
    // codeReason() has to be made in this comparison too.
    r.detail = r.reason == QLatin1String("bad reply")
                   ? QStringLiteral("bad CRC or not a reply")
                   : QStringLiteral("%1 of %2 bytes").arg(r.bytes).arg(r.expected);
    r.code = status;
    r.retry = status == os350::ResultRetry;
    // The first try is not a repeat: a limit of 2 gives 3 tries. A request given up is reported as
    // being at the last of them, whatever retryCount is.
    r.tries = retryLimit_ + 1;
    r.tryNumber = r.retry ? retryCount : r.tries;
    r.station = item.station;
    r.area = item.areaType;
    r.address = item.address;
    r.write = item.operation == 1;
    reporter_.failure(r);
}

} // namespace os350host
