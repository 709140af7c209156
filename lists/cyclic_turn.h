// SPDX-License-Identifier: MIT
// The cyclic read list's turn, taken by the scheduler and the dispatcher
// each time an item of the list has been served.
#pragma once

#include "driver/records.h"

#include <QList>

#include <utility>

namespace os350 {

// The first item moves to the end, the others keep their order. With Qt 6
// the item is moved into the free space the list keeps at its end (amortised
// constant time, no allocation, whatever the length); Qt 5's list of
// pointers moves the pointers instead.
inline void rotateFirstToEnd(QList<VarRecord> &list) {
    if (list.size() < 2)
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Moved straight into its new place (no temporary): when the list has
    // to make room, it moves the item before it gives up its storage.
    list.emplaceBack(std::move(list.first()));
    list.removeFirst();
#else
    list.move(0, list.size() - 1);
#endif
}

} // namespace os350
