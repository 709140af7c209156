// ComCommunication: which list is served next, and the request to send.
#include "../encoding/framing.h"
#include "ostrel_os350.h"

namespace {

// At most this many write items, then as many once-read items, are served in
// a row before a cyclic read item gets its turn.
constexpr int burstLimit = 5;

} // namespace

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
        currentList = 1;
        encodeWrite(framing, writeList.constFirst());
        ++writeBurst;
        // A write the framing cannot send leaves at once (its value has gone
        // through to the cache) instead of blocking every later write.
        if (sendQueue.isEmpty())
            writeList.removeFirst();
    } else if (!onceReadList.isEmpty() && onceReadBurst < burstLimit) {
        currentList = 2;
        encodeRead(framing, onceReadList.constFirst());
        ++onceReadBurst;
        // A read the framing cannot send fails at once, reported like a
        // given-up read (only for a read of the current link).
        if (sendQueue.isEmpty()) {
            const VarRecord dropped = onceReadList.takeFirst();
            if (dropped.linkId == comInfo->linkId &&
                !onceReadQueued(dropped.hostKey, dropped.hostSubKey))
                notifyOnceRead(dropped, 2);
        }
    } else if (!readList.isEmpty()) {
        currentList = 0;
        encodeRead(framing, readList.constFirst());
        writeBurst = 0;
        onceReadBurst = 0;
        // A cyclic read the framing cannot send goes to the end of the round
        // so that the others are still polled.
        if (sendQueue.isEmpty())
            readList.move(0, readList.size() - 1);
    } else {
        writeBurst = 0;
        onceReadBurst = 0;
        comInfo->cycleComplete = 1;
    }
    return sendQueue.isEmpty() ? nullptr : &sendQueue.first();
}
