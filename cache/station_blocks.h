// SPDX-License-Identifier: MIT
// The several-station form of the register cache: blocks keyed by station,
// area type and block address (bit areas: the address rounded down to a
// multiple of 8, one byte of eight bits per block; word areas: one word per
// block), made on first use and kept in order of creation.
//
// Every block is found through the index by its key, except that the block
// after the one just used is tried first: the blocks of one read were made
// one after another, so a run of addresses finds its blocks side by side.
#pragma once

#include "cache/cache_access.h"
#include "cache/station_block.h"

#include <QList>

namespace os350 {

class StationBlocks {
  public:
    StationBlocks(QList<StationBlock> &blocks, StationBlockIndex &index)
        : blocks_(blocks), index_(index) {}

    // The position in the block list of the block (station, areaType,
    // blockAddress), appended with four zero bytes if there is none.
    int findOrCreate(int station, int areaType, int blockAddress);

    void writeThrough(const CachedWrite &write);
    void decode(const ReplyPayload &payload);
    // `count` bits or words of a bit or word area into `out`, host layout;
    // blocks not seen before are made.
    void read(int areaType, bool bits, int station, std::int64_t address, int count, char *out);

  private:
    // Where a run of blocks stands: the last block found, and the list's
    // storage as it was then (taken again whenever a block is added), so
    // that the blocks of a run are written without asking the list for each.
    struct Run {
        int position = -1;
        int size = 0;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        StationBlock *blocks = nullptr;
#endif
    };

    // findOrCreate, trying position `previous` + 1 first.
    int findOrCreateAfter(int previous, int station, int areaType, int blockAddress);
    // The block (station, areaType, blockAddress) to write, trying the one
    // after the run's last block first; the run moves on to it. That try is
    // inline (it is made for every word of a reply), and so is the run, which
    // then stays in registers; the index is asked out of line.
    StationBlock &nextBlock(Run &run, int station, int areaType, int blockAddress);

    QList<StationBlock> &blocks_;
    StationBlockIndex &index_;
};

inline StationBlock &StationBlocks::nextBlock(Run &run, int station, int areaType,
                                              int blockAddress) {
    const int next = run.position + 1;
    if (run.position >= 0 && next < run.size) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        StationBlock &b = run.blocks[next];
#else
        StationBlock &b = blocks_[next];
#endif
        if (b.blockAddress == blockAddress && b.station == station && b.areaType == areaType) {
            run.position = next;
            return b;
        }
    }
    run.position = findOrCreate(station, areaType, blockAddress);
    run.size = int(blocks_.size());
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    run.blocks = blocks_.data();
    return run.blocks[run.position];
#else
    return blocks_[run.position];
#endif
}

} // namespace os350
