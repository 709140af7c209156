// SPDX-License-Identifier: MIT
// The driver object's access to its register cache: the cache lock is taken
// here, the work is the cache module's.
#include "cache/register_cache.h"
#include "driver/ostrel_os350.h"

void Ostrel_OS350::writeThroughCache(const VarRecord &record) {
    if (!comInfo)
        return;
    os350::Lock lock(cacheMutex);
    registerCache().writeThrough(record, comInfo->multiStation != 0);
}
