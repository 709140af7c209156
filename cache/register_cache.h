// SPDX-License-Identifier: MIT
// The register cache: ten static areas for one station, and blocks keyed by
// station, area type and address for several stations.
//
// RegisterCache is a view of the storage the driver object holds; it takes no
// lock (the caller holds the cache lock) and reads no settings (the caller
// says whether several stations are served). Values enter from read replies
// (decodeReply) and from the host's writes (writeThrough), and leave in the
// host's layout (read). Each call checks and bounds its input once and hands
// it to one of the two forms, which never see each other's storage.
#pragma once

#include "cache/static_areas.h"
#include "cache/station_block.h"
#include "cache/station_blocks.h"
#include "driver/records.h"

#include <QList>

#include <cstdint>
#include <initializer_list>

namespace os350 {

class RegisterCache {
  public:
    // The five bit areas (types 0..4) and five word areas (types 5..9), each
    // of the size the area table gives, and the station blocks with their
    // index.
    RegisterCache(std::initializer_list<std::uint8_t *> bitAreas,
                  std::initializer_list<std::uint16_t *> wordAreas, QList<StationBlock> &blocks,
                  StationBlockIndex &index)
        : areas_(bitAreas, wordAreas), blocks_(blocks, index) {}

    // Storage of a static bit area (bytes) or word area (words); empty for a
    // type of the other kind or outside 0..9.
    BitAreaSpan bitArea(int areaType) const { return areas_.bitArea(areaType); }
    WordAreaSpan wordArea(int areaType) const { return areas_.wordArea(areaType); }

    // The position in the block list of the block (station, areaType,
    // blockAddress), appended with four zero bytes if there is none.
    int findOrCreateBlock(int station, int areaType, int blockAddress) {
        return blocks_.findOrCreate(station, areaType, blockAddress);
    }

    // Stores a write item's values as if they had been read back: its
    // areaType, address, count, station and data (host layout).
    void writeThrough(const VarRecord &record, bool multiStation);

    // Stores the payload of a valid read reply to `head` at the place the
    // request asked for.
    void decodeReply(const QByteArray &reply, const RequestRecord &head, bool multiStation);

    // Copies `count` bits (one byte each) or words (two bytes, low first) of
    // area `areaType` from `address` into `out`, which holds room for them.
    // Positions outside a static area read as 0; unseen station blocks are
    // created. Other area types copy nothing.
    void read(int areaType, int address, int station, int count, bool multiStation, char *out);

  private:
    StaticAreas areas_;
    StationBlocks blocks_;
};

} // namespace os350
