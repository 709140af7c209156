// SPDX-License-Identifier: MIT
// DataCom: the result of one exchange, retries and giving up, and the
// advance of the list the request came from.
#include "driver/ostrel_os350.h"
#include "driver/result_codes.h"
#include "encoding/reply_validation.h"
#include "lists/cyclic_turn.h"
#include "lists/once_read_list.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

VarRecord *Ostrel_OS350::dataCom(const QByteArray *reply, int length) {
    // Called from inside the completion callback, which runs within DataCom or
    // ComCommunication with listMutex held, it does nothing.
    if (insideOwnCallback())
        return &lastResult;
    // One settings block for the whole call, even if the callback hands over
    // another one.
    ComInfo *const info = comInfo;
    if (sendQueue.isEmpty() || !info) {
        os350::Lock lock(listMutex);
        lastResult.status = os350::ResultSuccess;
        return &lastResult;
    }

    const RequestRecord &head = sendQueue.constFirst();
    const bool currentLink = head.item.linkId == info->linkId;
    static const QByteArray noBytes;
    const QByteArray &bytes = reply ? *reply : noBytes;

    int code;
    if (length == 0 && head.expectedLength != 0) {
        code = os350::failureCode(os350::ResultNoReply, head.item.hostKey, currentLink);
    } else if (length != head.expectedLength && head.expectedLength != -1) {
        code = os350::failureCode(os350::ResultWrongLength, head.item.hostKey, currentLink);
    } else {
        // A negative length that passed the length test (any length accepted,
        // or a negative expected length) fails the reply check.
        const os350::ReplyCheck check = os350::validateReply(bytes, length, head);
        if (check == os350::ReplyReadValid || check == os350::ReplyWriteValid) {
            if (check == os350::ReplyReadValid && currentLink) {
                os350::Lock cache(cacheMutex);
                registerCache().decodeReply(bytes, head, info->multiStation != 0);
            }
            code = currentLink ? os350::ResultSuccess : os350::ResultOtherLink;
        } else {
            code = os350::failureCode(os350::ResultBadReply, head.item.hostKey, currentLink);
        }
    }

    // Every change of the lists and of lastResult from here on happens under
    // the list lock, taken once; lastResult says success until it gets the
    // code (the callback may look at it).
    os350::Lock lock(listMutex);
    lastResult.status = os350::ResultSuccess;
    if (os350::isSuccess(code)) {
        if (lastExchangeFailed.load(std::memory_order_relaxed))
            lastExchangeFailed.store(false, std::memory_order_release);
        // Repeats are counted per request: the next one starts afresh.
        info->retryCount = 0;
        // The finished request's record is kept for the next one.
        retireHeadRequest();
        ++info->framesDone;
        if (info->framesDone < info->framesPerRequest) {
            // More frames of this item are still to be answered.
            lastResult.status = code;
            return &lastResult;
        }
        if (info->cycleComplete == 0 && currentLink) {
            ++cyclePosition;
            if (cyclePosition > readList.size()) {
                cyclePosition = 0;
                info->cycleComplete = 1;
            }
        }
    } else {
        lastExchangeFailed.store(true, std::memory_order_release);
        cyclePosition = 0;
        info->cycleComplete = 0;
        ++info->retryCount;
        if (info->retryCount <= info->retryLimit) {
            // The request stays in flight and is offered again.
            lastResult.status = os350::ResultRetry;
            return &lastResult;
        }
        info->retryCount = 0;
        retireHeadRequest();
        sendQueue.clear();
    }

    // The item is finished, answered or given up.
    switch (currentList) {
    case os350::WriteListId:
        if (!writeList.isEmpty()) {
            copyToLastResult(writeList.constFirst());
            writeList.removeFirst();
        }
        break;
    case os350::OnceReadListId:
        if (!onceReadList.isEmpty()) {
            const VarRecord finished = onceReadList.takeFirst();
            // Of several pending reads of one variable only the last reports.
            if (currentLink &&
                !os350::onceReadQueued(onceReadList, finished.hostKey, finished.hostSubKey))
                notifyOnceRead(finished,
                               lastExchangeFailed.load(std::memory_order_relaxed) ? 2 : 1);
            copyToLastResult(finished);
        }
        break;
    case os350::ReadListId:
        if (!readList.isEmpty()) {
            copyToLastResult(readList.constFirst());
            os350::rotateFirstToEnd(readList);
        }
        break;
    default:
        break;
    }

    if (lastExchangeFailed.load(std::memory_order_relaxed))
        purgeAfterGiveUp(*info);
    lastResult.status = code;
    return &lastResult;
}

void Ostrel_OS350::purgeAfterGiveUp(const ComInfo &info) {
    // A given-up item takes the pending writes and once-reads with it: of its
    // station with several stations, all of them otherwise.
    const bool all = info.multiStation == 0;
    const int station = lastResult.station;
    auto purged = [all, station](const VarRecord &r) { return all || r.station == station; };
    writeList.erase(std::remove_if(writeList.begin(), writeList.end(), purged), writeList.end());
    QList<VarRecord> dropped;
    QList<VarRecord> kept;
    for (const VarRecord &r : std::as_const(onceReadList))
        (purged(r) ? dropped : kept).append(r);
    if (dropped.isEmpty())
        return;
    onceReadList = kept;

    // Each dropped once-read of the current link reports its failure, as one
    // given up on its own does: of several reads of one variable only the
    // last, counting those still queued, reports. Dropped writes have no way
    // to report.
    auto keyOf = [](const VarRecord &r) {
        return std::uint64_t(std::uint32_t(r.hostKey)) << 32 | std::uint32_t(r.hostSubKey);
    };
    std::unordered_set<std::uint64_t> later;
    for (const VarRecord &r : std::as_const(onceReadList))
        later.insert(keyOf(r));
    std::vector<bool> reports(std::size_t(dropped.size()));
    for (qsizetype i = dropped.size() - 1; i >= 0; --i) {
        const VarRecord &r = dropped.at(i);
        const bool last = later.insert(keyOf(r)).second;
        reports[std::size_t(i)] = last && r.linkId == info.linkId;
    }
    for (qsizetype i = 0; i < dropped.size(); ++i)
        if (reports[std::size_t(i)])
            notifyOnceRead(dropped.at(i), 2);
}
