// DataCom: the result of one exchange, retries and giving up, and the
// advance of the list the request came from.
#include "encoding/reply_validation.h"
#include "ostrel_os350.h"

#include <algorithm>

namespace {

// Result codes. Failures are offset by the item's hostKey (when it is 0 to
// 11) and, for a request of another link, by 100.
enum : int {
    ResultRetry = 0,
    ResultSuccess = 1,
    ResultBadReply = 11,
    ResultNoReply = 41,
    ResultWrongLength = 71,
    ResultOtherLink = 100,
};

} // namespace

VarRecord *Ostrel_OS350::dataCom(const QByteArray *reply, int length) {
    {
        os350::Lock lock(listMutex);
        lastResult.status = ResultSuccess;
    }
    if (sendQueue.isEmpty() || !comInfo)
        return &lastResult;

    const RequestRecord &head = sendQueue.constFirst();
    const int key = head.item.hostKey >= 0 && head.item.hostKey <= 11 ? head.item.hostKey : 0;
    const bool currentLink = head.item.linkId == comInfo->linkId;
    const int band = currentLink ? 0 : ResultOtherLink;
    static const QByteArray noBytes;
    const QByteArray &bytes = reply ? *reply : noBytes;

    int code;
    if (length == 0 && head.expectedLength != 0) {
        code = ResultNoReply + key + band;
    } else if (length < 0 || (length != head.expectedLength && head.expectedLength != -1)) {
        code = ResultWrongLength + key + band;
    } else {
        const os350::ReplyCheck check = os350::validateReply(bytes, length, head);
        if (check == os350::ReplyReadValid || check == os350::ReplyWriteValid) {
            if (check == os350::ReplyReadValid && currentLink) {
                os350::Lock cache(cacheMutex);
                decodeReply(bytes, head);
            }
            code = currentLink ? ResultSuccess : ResultOtherLink;
        } else {
            code = ResultBadReply + key + band;
        }
    }

    os350::Lock lock(listMutex);
    if (code == ResultSuccess || code == ResultOtherLink) {
        lastExchangeFailed = false;
        // Repeats are counted per request: the next one starts afresh.
        comInfo->retryCount = 0;
        sendQueue.removeFirst();
        ++comInfo->framesDone;
        if (comInfo->framesDone < comInfo->framesPerRequest) {
            // More frames of this item are still to be answered.
            lastResult.status = code;
            return &lastResult;
        }
        if (comInfo->cycleComplete == 0 && currentLink) {
            ++cyclePosition;
            if (cyclePosition > readList.size()) {
                cyclePosition = 0;
                comInfo->cycleComplete = 1;
            }
        }
    } else {
        lastExchangeFailed = true;
        cyclePosition = 0;
        comInfo->cycleComplete = 0;
        ++comInfo->retryCount;
        if (comInfo->retryCount <= comInfo->retryLimit) {
            // The request stays in flight and is offered again.
            lastResult.status = ResultRetry;
            return &lastResult;
        }
        comInfo->retryCount = 0;
        sendQueue.clear();
    }

    // The item is finished, answered or given up.
    switch (currentList) {
    case 1:
        if (!writeList.isEmpty()) {
            copyToLastResult(writeList.constFirst());
            writeList.removeFirst();
        }
        break;
    case 2:
        if (!onceReadList.isEmpty()) {
            const VarRecord finished = onceReadList.takeFirst();
            // Of several pending reads of one variable only the last reports.
            if (currentLink && !onceReadQueued(finished.hostKey, finished.hostSubKey))
                notifyOnceRead(finished, lastExchangeFailed ? 2 : 1);
            copyToLastResult(finished);
        }
        break;
    case 0:
        if (!readList.isEmpty()) {
            copyToLastResult(readList.constFirst());
            readList.move(0, readList.size() - 1);
        }
        break;
    default:
        break;
    }

    // A given-up item takes the pending writes and once-reads with it: of its
    // station with several stations, all of them otherwise.
    if (lastExchangeFailed) {
        if (comInfo->multiStation) {
            const int station = lastResult.station;
            auto ofStation = [station](const VarRecord &r) { return r.station == station; };
            onceReadList.erase(std::remove_if(onceReadList.begin(), onceReadList.end(), ofStation),
                               onceReadList.end());
            writeList.erase(std::remove_if(writeList.begin(), writeList.end(), ofStation),
                            writeList.end());
        } else {
            onceReadList.clear();
            writeList.clear();
        }
    }
    lastResult.status = code;
    return &lastResult;
}
