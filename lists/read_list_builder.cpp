// The cyclic read list, rebuilt from the host's variables: per variable with
// several stations (blocks de-duplicated), per area with one station
// (variables sorted by address and merged into as few blocks as the block
// size allows).
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"
#include "item_target.h"
#include "lists/cyclic_read_list.h"

#include <algorithm>
#include <cstdint>

namespace {

inline std::int64_t bytesForBits(std::int64_t bits) {
    return (bits + 7) / 8;
}

} // namespace

namespace os350 {

void splitIntoBlocks(std::int64_t total, std::int64_t limit, VarRecord &tmpl,
                     QList<VarRecord> &target) {
    if (total <= limit) {
        target.append(tmpl);
        return;
    }
    const std::int64_t first = tmpl.address;
    const std::int64_t blocks = total / limit + (total % limit ? 1 : 0);
    const std::int64_t lastSize = total % limit ? total % limit : limit;
    for (std::int64_t k = 0; k < blocks; ++k) {
        tmpl.address = os350::wrapToInt(first + k * limit);
        tmpl.count = os350::wrapToInt(k == blocks - 1 ? lastSize : limit);
        target.append(tmpl);
    }
}

void sortByAddress(QList<VarRecord> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const VarRecord &x, const VarRecord &y) { return x.address < y.address; });
}

} // namespace os350

int Ostrel_OS350::addListReadVar(const VarRecord *item) {
    // From inside the completion callback listMutex is held already.
    if (!item || insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    readList.append(*item);
    return int(readList.size());
}

int Ostrel_OS350::reCreatReadVarList(const QList<HostVarDesc> *list) {
    // From inside the completion callback listMutex is held already.
    if (!list || !comInfo || insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    const std::int64_t n = comInfo->blockSize;
    if (list->isEmpty() || n < 1) {
        readList.clear();
        return 0;
    }

    cyclePosition = 0;
    comInfo->cycleComplete = 0;
    os350::ReadListSettings settings;
    settings.blockSize = n;
    settings.defaultStation = comInfo->defaultStation;
    settings.multiStation = comInfo->multiStation != 0;
    settings.encapsulated = comInfo->encapsulated;
    settings.linkId = comInfo->linkId;
    // The new items replace the old ones in place.
    readListBuilder.build(*list, settings, readList);
    return int(readList.size());
}
