// SPDX-License-Identifier: MIT
// The host's reads of cached values and its writes of values to the PLC.
//
// Host value layout: one byte per bit (reads give 0 or 1; on writes exactly
// 1 means on), two bytes per word, low byte first. The cache module copies
// the values and the list module makes the write items; here the address
// text is read, the settings applied and the locks taken.
#include "driver/areas.h"
#include "driver/int_range.h"
#include "driver/ostrel_os350.h"
#include "lists/address_text.h"
#include "lists/write_list.h"

#include <vector>

int Ostrel_OS350::getRegisterData(int areaType, const QString *addressText, int station,
                                  QByteArray *out, int count) {
    if (!addressText || !out || !comInfo)
        return 0;
    const int a = os350::addressFromText(*addressText);
    if (a < 0 || !os350::insideAddressSpace(a, count))
        return 0;

    os350::Lock lock(cacheMutex);
    if (os350::isAreaType(areaType) && count > 0) {
        // Positions past the end of `out` extend it; its other bytes stay.
        const int needed = os350::isBitArea(areaType) ? count : 2 * count;
        if (out->size() < needed)
            out->resize(needed);
        registerCache().read(areaType, a, station, count, comInfo->multiStation != 0, out->data());
    }
    return 1;
}

int Ostrel_OS350::setRegisterData(const QString *name, int areaType, const QString *addressText,
                                  int station, const QByteArray *data, int count, int hostKey,
                                  int hostSubKey) {
    if (!name || !addressText || !data || !comInfo)
        return 0;
    const int a = os350::addressFromText(*addressText);
    if (a < 0 || !os350::insideAddressSpace(a, count))
        return 0;

    VarRecord item;
    item.hostKey = hostKey;
    item.hostSubKey = hostSubKey;
    item.operation = 1;
    item.encapsulated = comInfo->encapsulated;
    item.linkId = comInfo->linkId;
    item.name = *name;
    item.addressText = *addressText;
    item.areaType = areaType;
    item.station = comInfo->multiStation ? station : comInfo->defaultStation;

    if (comInfo->writeMode != 2) {
        // Stored straight into the cache; nothing is sent.
        item.address = a;
        item.count = count;
        item.data = *data;
        writeThroughCache(item);
        return 1;
    }

    // From inside the completion callback, which holds listMutex, nothing can
    // be queued: nothing is done.
    if (insideOwnCallback())
        return 0;

    // Queues the items as one batch; after a failed exchange the values also
    // go to the cache at once.
    const std::vector<VarRecord> writes =
        os350::hostWriteItems(item, a, *data, count, comInfo->blockSize);
    if (writes.empty())
        return 0;
    const int length = addListWriteVars(writes);
    if (lastExchangeFailed.load(std::memory_order_relaxed))
        for (const VarRecord &write : writes)
            writeThroughCache(write);
    return length;
}
