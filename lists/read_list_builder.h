// SPDX-License-Identifier: MIT
// The cyclic read list, built from the host's variables.
//
// Per variable with several stations (its blocks de-duplicated), per area
// with one station (variables sorted by address and merged into as few
// blocks as the block size allows). A pure function of the variables and the
// settings; the builder only keeps its working storage between rebuilds.
#pragma once

#include "driver/records.h"
#include "lists/prefetch.h"

#include <QList>

#include <cstdint>
#include <utility>
#include <vector>

namespace os350 {

// The settings a rebuild reads, taken from ComInfo at the time of the call.
struct ReadListSettings {
    std::int64_t blockSize = 0; // at least 1
    int defaultStation = 0;
    bool multiStation = false;
    int encapsulated = 0;
    int linkId = 0;
};

class ReadListBuilder {
  public:
    // Makes `out` the read items for `variables`. Variables whose address
    // text gives no address, of no length or ending past the 16-bit address
    // space are skipped; with one station, also those of an area type above
    // 9. The items `out` held are overwritten in place, and its storage is
    // kept unless it is far larger than needed.
    void build(const QList<HostVarDesc> &variables, const ReadListSettings &settings,
               QList<VarRecord> &out);

  private:
    // One station: a variable's block before sorting, keyed by area type and
    // address (area type << 16 | address), and a merged read block.
    struct Piece {
        std::uint32_t key;
        std::int32_t count;
        std::uint32_t variable;
    };
    struct Block {
        std::int32_t address;
        std::int32_t count;
        std::uint32_t variable;
    };

    void buildOneStation(const QList<HostVarDesc> &variables, const ReadListSettings &settings,
                         QList<VarRecord> &out);
    void buildManyStations(const QList<HostVarDesc> &variables, const ReadListSettings &settings,
                           QList<VarRecord> &out);

    // Set of packed block targets (station, area type, address, count), open
    // addressing; 0 marks an empty slot, so keys are stored plus one.
    std::size_t targetSlot(std::uint64_t key) const;
    bool insertTarget(std::uint64_t key);
    void resetTargets(std::size_t expected);

    std::vector<Piece> pieces_;
    std::vector<Piece> sorted_;
    std::vector<Block> blocks_;
    std::vector<std::uint64_t> targets_;
    std::size_t targetMask_ = 0;
    std::size_t targetCount_ = 0;
};

// Appends the template to `target` as it stands when `total` fits in `limit`,
// else as blocks of `limit` units from its address (the last one shorter);
// the template keeps the last block's address and count.
void splitIntoBlocks(std::int64_t total, std::int64_t limit, VarRecord &tmpl,
                     QList<VarRecord> &target);

// Stable ascending sort by address (signed), the order of an exchange sort.
void sortByAddress(QList<VarRecord> &list);

// The cyclic list's turn: its first item moves to the end, the others keep
// their order. With Qt 6 the item is moved into the free space the list
// keeps at its end (amortised constant time, no allocation, whatever the
// length); Qt 5's list of pointers moves the pointers instead.
inline void rotateFirstToEnd(QList<VarRecord> &list) {
    if (list.size() < 2)
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Moved straight into its new place (no temporary): when the list has
    // to make room, it moves the item before it gives up its storage.
    list.emplaceBack(std::move(list.first()));
    list.removeFirst();
    // The next turn reads the item that is first now and writes the place
    // after the last one. In a long list neither has been touched for a
    // whole round and both have left the first-level cache; fetching them
    // now, one exchange ahead, keeps that wait (above all the write's, which
    // the release of the list lock would have to sit out) off the next turn.
    prefetchLines(reinterpret_cast<std::uintptr_t>(list.constData()), sizeof(VarRecord));
    prefetchLines(reinterpret_cast<std::uintptr_t>(list.constData() + list.size()),
                  sizeof(VarRecord), true);
#else
    list.move(0, list.size() - 1);
#endif
}

} // namespace os350
