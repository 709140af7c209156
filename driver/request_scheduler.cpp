// SPDX-License-Identifier: MIT
// ComCommunication: which list is served next, and the request to send.
#include "driver/ostrel_os350.h"
#include "encoding/framing.h"
#include "lists/cyclic_turn.h"
#include "lists/once_read_list.h"

namespace {

// At most this many write items, then as many once-read items, are served in
// a row before a cyclic read item gets its turn.
constexpr int burstLimit = 5;

} // namespace

// The request record travels between the send queue and the spare list and
// stays where it is in memory: while the queue is empty, queueing the spare
// and retiring the only request in flight swap the two lists, which moves
// three pointers instead of every field of the record (and its frame, strings
// and data keep their storage for the next request).
RequestRecord &Ostrel_OS350::queueSpareRequestOutOfLine() {
    if (spareRequests.isEmpty()) {
        sendQueue.append(RequestRecord());
    } else if (sendQueue.isEmpty()) {
        sendQueue.swap(spareRequests);
    } else {
        sendQueue.append(std::move(spareRequests.first()));
        spareRequests.clear();
    }
    return sendQueue.last();
}

void Ostrel_OS350::keepAsSpare(RequestRecord &record) {
    if (spareRequests.isEmpty())
        spareRequests.append(std::move(record));
    else
        spareRequests.first() = std::move(record);
}

void Ostrel_OS350::unqueueLastRequest() {
    if (sendQueue.size() == 1 && spareRequests.isEmpty()) {
        sendQueue.swap(spareRequests);
        return;
    }
    keepAsSpare(sendQueue.last());
    sendQueue.removeLast();
}

void Ostrel_OS350::retireHeadRequestOutOfLine() {
    if (sendQueue.size() == 1) {
        unqueueLastRequest();
        return;
    }
    keepAsSpare(sendQueue.first());
    sendQueue.removeFirst();
}

void Ostrel_OS350::encodeRead(const os350::Framing &framing, const VarRecord &item) {
    if (!comInfo)
        return;
    // The record of the last finished request is reused: its frame's storage
    // and the item's strings, when they are the same, stay as they are.
    if (!framing.read(item, queueSpareRequest())) {
        unqueueLastRequest();
        return;
    }
    comInfo->framesDone = 0;
    comInfo->framesPerRequest = 1;
}

void Ostrel_OS350::encodeWrite(const os350::Framing &framing, const VarRecord &item) {
    if (!comInfo)
        return;
    if (framing.write(item, queueSpareRequest())) {
        if (framing.writeSetsFrameCounters) {
            comInfo->framesDone = 0;
            comInfo->framesPerRequest = 1;
        }
    } else {
        unqueueLastRequest();
    }
    // The cache shows the written value at once, frame or not; after a failed
    // exchange only where the framing says so.
    if (!lastExchangeFailed.load(std::memory_order_relaxed) || framing.writeThroughAfterFailure)
        writeThroughCache(item);
}

RequestRecord *Ostrel_OS350::comCommunication() {
    // Called from inside the completion callback, which runs within DataCom or
    // here with listMutex held, it hands out nothing.
    if (!comInfo || insideOwnCallback())
        return nullptr;
    // A request in flight is handed out again until DataCom finishes it.
    if (!sendQueue.isEmpty())
        return &sendQueue.first();

    os350::Lock lock(listMutex);
    const os350::Framing &framing = os350::framingFor(comInfo->encapsulated);
    if (!writeList.isEmpty() && writeBurst < burstLimit) {
        currentList = os350::WriteListId;
        encodeWrite(framing, writeList.constFirst());
        ++writeBurst;
        // A write the framing cannot send leaves at once (its value has gone
        // through to the cache) instead of blocking every later write.
        if (sendQueue.isEmpty())
            writeList.removeFirst();
    } else if (!onceReadList.isEmpty() && onceReadBurst < burstLimit) {
        currentList = os350::OnceReadListId;
        encodeRead(framing, onceReadList.constFirst());
        ++onceReadBurst;
        // A read the framing cannot send fails at once, reported like a
        // given-up read (only for a read of the current link).
        if (sendQueue.isEmpty()) {
            const VarRecord dropped = onceReadList.takeFirst();
            if (dropped.linkId == comInfo->linkId &&
                !os350::onceReadQueued(onceReadList, dropped.hostKey, dropped.hostSubKey))
                notifyOnceRead(dropped, 2);
        }
    } else if (!readList.isEmpty()) {
        currentList = os350::ReadListId;
        encodeRead(framing, readList.constFirst());
        writeBurst = 0;
        onceReadBurst = 0;
        // A cyclic read the framing cannot send goes to the end of the round
        // so that the others are still polled.
        if (sendQueue.isEmpty())
            os350::rotateFirstToEnd(readList);
    } else {
        writeBurst = 0;
        onceReadBurst = 0;
        comInfo->cycleComplete = 1;
    }
    return sendQueue.isEmpty() ? nullptr : &sendQueue.first();
}
