// SPDX-License-Identifier: MIT
// The result codes DataCom reports in the status of its last-result record.
//
//   0           the request failed and will be sent again
//   1, 100      success (100: a reply to a request of another link, not stored)
//   11 + k      bad reply (CRC or kind of request), current link
//   41 + k      no reply, current link
//   71 + k      reply of the wrong length, current link
//   111 + k, 141 + k, 171 + k   the same for a request of another link
//
// k is the item's hostKey when that is 0 to 11, else 0, so each failure kind
// is a band of twelve codes.
#pragma once

namespace os350 {

enum ResultCode : int {
    ResultRetry = 0,
    ResultSuccess = 1,
    ResultBadReply = 11,
    ResultNoReply = 41,
    ResultWrongLength = 71,
    ResultOtherLink = 100, // success for another link; also the offset of its failures
};

// The kind of outcome a result code reports.
enum class ResultBand {
    Retry,
    Success,
    BadReply,
    NoReply,
    WrongLength,
    Unknown, // not a code DataCom gives
};

// The highest hostKey that offsets a failure code.
constexpr int resultKeyLimit = 11;

constexpr bool isSuccess(int status) {
    return status == ResultSuccess || status == ResultOtherLink;
}

// Whether the code is about a request made for another link than the
// current one (100 and the bands from 111).
constexpr bool isOtherLink(int status) {
    return status == ResultOtherLink ||
           (status >= ResultOtherLink + ResultBadReply &&
            status <= ResultOtherLink + ResultWrongLength + resultKeyLimit);
}

namespace detail {
constexpr bool inBand(int code, int base) {
    return code >= base && code <= base + resultKeyLimit;
}
constexpr int currentLinkCode(int status) {
    return status > ResultOtherLink ? status - ResultOtherLink : status;
}
} // namespace detail

constexpr ResultBand resultBand(int status) {
    if (status == ResultRetry)
        return ResultBand::Retry;
    if (isSuccess(status))
        return ResultBand::Success;
    const int code = detail::currentLinkCode(status);
    if (detail::inBand(code, ResultBadReply))
        return ResultBand::BadReply;
    if (detail::inBand(code, ResultNoReply))
        return ResultBand::NoReply;
    if (detail::inBand(code, ResultWrongLength))
        return ResultBand::WrongLength;
    return ResultBand::Unknown;
}

constexpr bool isFailure(int status) {
    const ResultBand band = resultBand(status);
    return band == ResultBand::BadReply || band == ResultBand::NoReply ||
           band == ResultBand::WrongLength;
}

// The hostKey offset (0 to 11) of a failure code; -1 for any other code.
constexpr int resultHostKey(int status) {
    if (!isFailure(status))
        return -1;
    const int code = detail::currentLinkCode(status);
    return (code - ResultBadReply) % 30;
}

// The failure code of a kind (ResultBadReply, ResultNoReply or
// ResultWrongLength) for an item's hostKey, for the current link or another.
constexpr int failureCode(ResultCode kind, int hostKey, bool currentLink) {
    const int key = hostKey >= 0 && hostKey <= resultKeyLimit ? hostKey : 0;
    return kind + key + (currentLink ? 0 : ResultOtherLink);
}

static_assert(failureCode(ResultWrongLength, 3, true) == 74, "wrong length, hostKey 3");
static_assert(failureCode(ResultNoReply, 12, false) == 141, "no reply, other link");
static_assert(resultHostKey(182) == 11 && resultBand(182) == ResultBand::WrongLength, "bands");
static_assert(resultBand(23) == ResultBand::Unknown && resultBand(100) == ResultBand::Success,
              "bands");

} // namespace os350
