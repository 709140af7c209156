// SPDX-License-Identifier: MIT
// The cyclic read list, built from the host's variables.
//
// Per variable with several stations (its blocks de-duplicated), per area
// with one station (variables sorted by address and merged into as few
// blocks as the block size allows). A pure function of the variables and the
// settings; the builder only keeps its working storage between rebuilds.
#pragma once

#include "driver/hash.h"
#include "driver/open_addressing_table.h"
#include "driver/records.h"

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

    // Set of packed block targets (station, area type, address, count). No
    // target has all bits set (bits 42 to 47 are always 0), so that value
    // marks a free slot.
    struct TargetTraits {
        using Key = std::uint64_t;
        using Entry = std::uint64_t;
        static Entry emptyEntry() { return ~std::uint64_t(0); }
        static bool isEmpty(Entry e) { return e == emptyEntry(); }
        static Key keyOf(Entry e) { return e; }
        static std::uint64_t hash(Key k) { return mixBits(k); }
    };

    std::vector<Piece> pieces_;
    std::vector<Piece> sorted_;
    std::vector<Block> blocks_;
    OpenAddressingTable<TargetTraits> targets_;
};

// Appends the template to `target` as it stands when `total` fits in `limit`,
// else as blocks of `limit` units from its address (the last one shorter);
// the template keeps the last block's address and count.
void splitIntoBlocks(std::int64_t total, std::int64_t limit, VarRecord &tmpl,
                     QList<VarRecord> &target);

// Stable ascending sort by address (signed), the order of an exchange sort.
void sortByAddress(QList<VarRecord> &list);

} // namespace os350
