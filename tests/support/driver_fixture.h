// SPDX-License-Identifier: MIT
// The driver object a test builds for itself, with its settings block, and
// the ways tests look inside its register cache.
#pragma once

#include "cache/register_cache.h"
#include "driver/lock.h"
#include "driver/ostrel_os350.h"

#include <memory>

namespace os350test {

// Storage of a static area of `driver`: bytes of a bit area, words of a word
// area; empty for any other type.
inline os350::BitAreaSpan bitArea(Ostrel_OS350 &driver, int areaType) {
    return driver.registerCache().bitArea(areaType);
}
inline os350::WordAreaSpan wordArea(Ostrel_OS350 &driver, int areaType) {
    return driver.registerCache().wordArea(areaType);
}

// The same with the area's size (bytes, or words) stored at `size`.
inline std::uint8_t *bitArea(Ostrel_OS350 &driver, int areaType, int *size) {
    const os350::BitAreaSpan area = bitArea(driver, areaType);
    *size = area.size;
    return area.data;
}
inline std::uint16_t *wordArea(Ostrel_OS350 &driver, int areaType, int *size) {
    const os350::WordAreaSpan area = wordArea(driver, areaType);
    *size = area.size;
    return area.data;
}

// The position of a station block, created if need be, under the cache lock.
inline int findOrCreateBlock(Ostrel_OS350 &driver, int station, int areaType, int blockAddress) {
    os350::Lock lock(driver.cacheMutex);
    return driver.registerCache().findOrCreateBlock(station, areaType, blockAddress);
}

// A driver of the test's own and the settings block it reads. A test class
// derives from it (beside QObject) and calls reset() from init().
struct DriverFixture {
    std::unique_ptr<Ostrel_OS350> driver;
    ComInfo info{};

    // A new driver and every setting 0; the settings block is handed over
    // unless the test wants a driver that has none yet. The driver reads the
    // settings at each use, so a test sets the fields it needs afterwards.
    void reset(bool handOverSettings = true) {
        driver = std::make_unique<Ostrel_OS350>();
        info = ComInfo{};
        if (handOverSettings)
            driver->setComInfo(&info);
    }

    os350::BitAreaSpan bitArea(int areaType) { return os350test::bitArea(*driver, areaType); }
    os350::WordAreaSpan wordArea(int areaType) { return os350test::wordArea(*driver, areaType); }
    int findOrCreateBlock(int station, int areaType, int blockAddress) {
        return os350test::findOrCreateBlock(*driver, station, areaType, blockAddress);
    }

    // Stores the payload of a valid read reply to `head` as DataCom does,
    // under the cache lock, in the form the settings choose.
    void decodeReply(const QByteArray &reply, const RequestRecord &head) {
        os350::Lock lock(driver->cacheMutex);
        driver->registerCache().decodeReply(reply, head, info.multiStation != 0);
    }
};

} // namespace os350test
