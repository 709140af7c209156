// SPDX-License-Identifier: MIT
// The cyclic read list, rebuilt from the host's variables: per variable with
// several stations (blocks de-duplicated), per area with one station
// (variables sorted by address and merged into as few blocks as the block
// size allows).
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"
#include "item_target.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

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
    readList = QList<VarRecord>();
    const std::int64_t n = comInfo->blockSize;
    if (list->isEmpty() || n < 1)
        return 0;

    cyclePosition = 0;
    comInfo->cycleComplete = 0;
    VarRecord tmpl;
    tmpl.hostKey = 0;
    tmpl.hostSubKey = -1;
    tmpl.operation = 0;
    tmpl.encapsulated = comInfo->encapsulated;
    tmpl.linkId = comInfo->linkId;

    // The variables worth polling: a real address, some length, and an end
    // inside the 16-bit address space.
    auto usable = [](const HostVarDesc &d, int a) {
        return a >= 0 && d.count >= 1 && os350::insideAddressSpace(a, d.count);
    };

    if (comInfo->multiStation) {
        std::unordered_set<os350::ItemTarget, os350::ItemTargetHash> queued;
        for (const HostVarDesc &d : *list) {
            const int a = os350::addressFromText(d.addressText);
            if (!usable(d, a))
                continue;
            tmpl.station = d.station;
            tmpl.name = d.name;
            tmpl.addressText = d.addressText;
            tmpl.areaType = d.areaType;
            const std::int64_t c = d.count;
            std::int64_t start, length, step;
            if (d.areaType <= 4) {
                start = a / 8 * 8;
                length = (a % 8 + c) / 8 + 1;
                step = n * 8;
            } else {
                start = a;
                length = c;
                step = n;
            }
            const std::int64_t blocks = length / n + (length % n ? 1 : 0);
            const std::int64_t lastSize = length % n ? length % n : n;
            for (std::int64_t k = 0; k < blocks; ++k) {
                tmpl.address = os350::wrapToInt(start + k * step);
                tmpl.count = os350::wrapToInt(k == blocks - 1 ? lastSize : n);
                if (queued.insert(os350::targetOf(tmpl)).second)
                    readList.append(tmpl);
            }
        }
        return int(readList.size());
    }

    // One station: distribute by area, split long variables, sort, merge.
    QList<VarRecord> byArea[10];
    tmpl.station = comInfo->defaultStation;
    for (const HostVarDesc &d : *list) {
        const int a = os350::addressFromText(d.addressText);
        if (!usable(d, a) || d.areaType > 9)
            continue;
        tmpl.name = d.name;
        tmpl.addressText = d.addressText;
        tmpl.address = a;
        tmpl.count = d.count;
        tmpl.areaType = d.areaType;
        os350::splitIntoBlocks(d.count, d.areaType <= 4 ? n * 8 : n, tmpl, byArea[d.areaType]);
    }
    for (int t = 0; t < 10; ++t) {
        QList<VarRecord> &items = byArea[t];
        os350::sortByAddress(items);
        const bool bits = t <= 4;
        // The open block is the item appended last; later items that fit in
        // the block size from its start are merged into it.
        std::int64_t start = 0, size = 0; // bits: size in bytes; words: in words
        qsizetype open = -1;
        for (VarRecord &item : items) {
            const std::int64_t a = item.address, c = item.count;
            if (open >= 0) {
                const std::int64_t end = bits ? start + size * 8 : start + size;
                if (a < end && a + c <= end)
                    continue;
                const std::int64_t span = a + c - start;
                if (span <= (bits ? n * 8 : n)) {
                    size = bits ? bytesForBits(span) : span;
                    readList[open].count = os350::wrapToInt(size);
                    continue;
                }
            }
            if (bits) {
                item.address = os350::wrapToInt(a / 8 * 8);
                item.count = os350::wrapToInt(bytesForBits(a % 8 + c));
            }
            readList.append(item);
            open = readList.size() - 1;
            start = item.address;
            size = item.count;
        }
    }
    return int(readList.size());
}
