// SPDX-License-Identifier: MIT
// The driver object's access to its register cache: the cache lock is taken
// here, the work is the cache module's.
#include "cache/register_cache.h"
#include "driver/ostrel_os350.h"

os350::RegisterCache Ostrel_OS350::registerCache() {
    std::uint8_t *const bits[5] = {bitArea0, bitArea1, bitArea2, bitArea3, bitArea4};
    std::uint16_t *const words[5] = {wordArea5, wordArea6, wordArea7, wordArea8, wordArea9};
    return os350::RegisterCache(bits, words, stationBlocks, blockIndex);
}

void Ostrel_OS350::writeThroughCache(const VarRecord &record) {
    if (!comInfo)
        return;
    os350::Lock lock(cacheMutex);
    registerCache().writeThrough(record, comInfo->multiStation != 0);
}
