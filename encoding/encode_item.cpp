// The driver object's side of request encoding: the pure frame builders make
// the request record; here it joins the send queue, the frame counters are
// set and written values go through to the cache.
#include "driver/ostrel_os350.h"
#include "encoding/framing.h"

void Ostrel_OS350::encodeRead(const os350::Framing &framing, const VarRecord &item) {
    if (!comInfo)
        return;
    // The record of the last finished request is reused: its frame's storage
    // and the item's strings, when they are the same, stay as they are.
    if (!framing.read(item, spareRequest))
        return;
    sendQueue.append(std::move(spareRequest));
    comInfo->framesDone = 0;
    comInfo->framesPerRequest = 1;
}

void Ostrel_OS350::encodeWrite(const os350::Framing &framing, const VarRecord &item) {
    if (!comInfo)
        return;
    if (framing.write(item, spareRequest)) {
        sendQueue.append(std::move(spareRequest));
        if (framing.writeSetsFrameCounters) {
            comInfo->framesDone = 0;
            comInfo->framesPerRequest = 1;
        }
    }
    // The cache shows the written value at once, frame or not; after a failed
    // exchange only where the framing says so.
    if (!lastExchangeFailed || framing.writeThroughAfterFailure)
        writeThroughCache(item);
}

void Ostrel_OS350::encodeModbusRead(const VarRecord &item) {
    encodeRead(os350::modbusRtuFraming, item);
}

void Ostrel_OS350::encodeModbusWrite(const VarRecord &item) {
    encodeWrite(os350::modbusRtuFraming, item);
}

void Ostrel_OS350::encodeEncapsulatedRead(const VarRecord &item) {
    encodeRead(os350::encapsulatedFraming, item);
}

void Ostrel_OS350::encodeEncapsulatedWrite(const VarRecord &item) {
    encodeWrite(os350::encapsulatedFraming, item);
}
