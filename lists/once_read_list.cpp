// The once-read list: reads the host wants once, split into blocks of at
// most blockSize units and queued only once each.
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"

#include <cstdint>

namespace {

constexpr int listLimit = 1024;

} // namespace

int Ostrel_OS350::addListOnceReadVar(VarRecord *item, int appendDirect) {
    // From inside the completion callback listMutex is held already.
    if (!item || insideOwnCallback())
        return 0;
    if (appendDirect == 1) {
        os350::Lock lock(listMutex);
        onceReadList.append(*item);
        return int(onceReadList.size());
    }
    if (!comInfo)
        return 0;
    const int a = os350::addressFromText(item->addressText);
    const std::int64_t n = comInfo->blockSize;
    // Like the read list builder and GetRegisterData, a variable that ends
    // past the 16-bit address space is refused.
    if (a < 0 || n < 1 || !os350::insideAddressSpace(a, item->count))
        return 0;

    item->aux1 = 0;
    item->aux2 = 0;
    if (comInfo->multiStation == 0)
        item->station = comInfo->defaultStation;

    const std::int64_t c = item->count;
    std::int64_t start, length, step;
    if (item->areaType >= 0 && item->areaType <= 4) {
        // Bit areas: whole bytes from the byte that holds the first bit.
        start = a / 8 * 8;
        const std::int64_t bits = a % 8 + c;
        length = bits > 0 ? (bits + 7) / 8 : 0;
        step = n * 8;
        item->address = os350::wrapToInt(start);
        item->count = os350::wrapToInt(length);
    } else if (item->areaType >= 5 && item->areaType <= 9) {
        start = a;
        length = c;
        step = n;
        item->address = a;
    } else {
        start = item->address;
        length = c;
        step = n;
    }
    const std::int64_t blocks = length > 0 ? length / n + (length % n ? 1 : 0) : 0;
    const std::int64_t lastSize = length % n ? length % n : n;

    os350::Lock lock(listMutex);
    for (std::int64_t k = 0; k < blocks; ++k) {
        // Once the list is full every later block would be dropped.
        if (onceReadList.size() >= listLimit)
            break;
        item->address = os350::wrapToInt(start + k * step);
        item->count = os350::wrapToInt(k == blocks - 1 ? lastSize : n);
        bool queued = false;
        for (const VarRecord &r : onceReadList) {
            if (r.hostKey == item->hostKey && r.hostSubKey == item->hostSubKey &&
                r.station == item->station && r.areaType == item->areaType &&
                r.address == item->address && r.count == item->count) {
                queued = true;
                break;
            }
        }
        if (!queued)
            onceReadList.append(*item);
    }
    // The caller's record ends up describing the last block.
    if (blocks > 0) {
        item->address = os350::wrapToInt(start + (blocks - 1) * step);
        item->count = os350::wrapToInt(lastSize);
    }
    return int(onceReadList.size());
}
