// SPDX-License-Identifier: MIT
// The write list: writes waiting to be sent. A newer write to the place of
// a queued one (other than the one in flight at the head) replaces it.
#include "lists/write_list.h"

#include "driver/areas.h"
#include "lists/item_target.h"

#include <unordered_map>

namespace os350 {

int addWriteItems(QList<VarRecord> &list, const std::vector<VarRecord> &items) {
    // The same as adding the items one by one, with the positions of the
    // queued targets (after the head) looked up instead of scanned for.
    std::unordered_map<ItemTarget, int, ItemTargetHash> positions;
    for (int i = 1; i < list.size(); ++i)
        positions.emplace(targetOf(list.at(i)), i);
    for (const VarRecord &item : items) {
        if (list.size() >= 2) {
            const auto found = positions.find(targetOf(item));
            if (found != positions.end()) {
                list[found->second] = item;
                continue;
            }
            if (list.size() >= itemListLimit)
                continue;
        }
        list.append(item);
        if (list.size() > 1)
            positions.emplace(targetOf(item), int(list.size() - 1));
    }
    return int(list.size());
}

int addWriteItem(QList<VarRecord> &list, const VarRecord &item, int appendDirect) {
    if (appendDirect == 1 || list.size() < 2) {
        list.append(item);
        return int(list.size());
    }
    // The head may be in flight: it is never looked at or replaced.
    const ItemTarget target = targetOf(item);
    for (int i = 1; i < list.size(); ++i) {
        if (targetOf(list.at(i)) == target) {
            list[i] = item;
            return int(list.size());
        }
    }
    if (list.size() < itemListLimit)
        list.append(item);
    return int(list.size());
}

std::vector<VarRecord> hostWriteItems(const VarRecord &tmpl, int address, const QByteArray &data,
                                      int count, int blockSize) {
    std::vector<VarRecord> writes;
    if (!isWritableArea(tmpl.areaType) || count < 1)
        return writes;
    VarRecord item = tmpl;
    if (isBitArea(tmpl.areaType)) {
        // One item per bit.
        writes.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            item.address = address + i;
            item.count = 1;
            item.data = QByteArray(1, i < data.size() ? data.at(i) : char(0));
            writes.push_back(item);
        }
        return writes;
    }
    // Chunks of at most blockSize words.
    const int b = blockSize;
    if (b < 1)
        return writes;
    for (int first = 0; first < count; first += b) {
        const int words = count - first < b ? count - first : b;
        item.address = address + first;
        item.count = words;
        item.data = data.mid(2 * first, 2 * words);
        if (item.data.size() < 2 * words)
            item.data.append(QByteArray(2 * words - item.data.size(), '\0'));
        writes.push_back(item);
        if (words < b)
            break;
    }
    return writes;
}

} // namespace os350
