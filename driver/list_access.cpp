// SPDX-License-Identifier: MIT
// The list entry points: the list lock is taken here, the work is the list
// module's.
#include "driver/ostrel_os350.h"
#include "lists/once_read_list.h"
#include "lists/read_list_builder.h"
#include "lists/write_list.h"

int Ostrel_OS350::addListWriteVars(const std::vector<VarRecord> &items) {
    // From inside the completion callback listMutex is held already.
    if (insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    return os350::addWriteItems(writeList, items);
}

int Ostrel_OS350::addListWriteVar(const VarRecord *item, int appendDirect) {
    // From inside the completion callback listMutex is held already.
    if (!item || insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    return os350::addWriteItem(writeList, *item, appendDirect);
}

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
    os350::OnceReadSettings settings;
    settings.blockSize = comInfo->blockSize;
    settings.multiStation = comInfo->multiStation != 0;
    settings.defaultStation = comInfo->defaultStation;
    // The caller's record is prepared without the lock; only queueing needs it.
    os350::OnceReadPlan plan;
    if (!os350::planOnceRead(*item, settings, plan))
        return 0;
    os350::Lock lock(listMutex);
    return os350::queueOnceRead(onceReadList, *item, plan);
}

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
