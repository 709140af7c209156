// SPDX-License-Identifier: MIT
// The cyclic reads of a run with several stations, planned by the host.
//
// With several stations the driver makes its read requests per variable and
// drops only identical ones, so 500 neighbouring registers of one station
// take 500 requests. The host hands it read descriptions that cover
// neighbouring variables of one station and area together instead, each
// one request long, and still reads each variable's values from the cache
// alone. A pure function of the variables and the settings.
//
// How the driver reads a description with several stations: words from its
// address, in blocks of N (the block size); bits in whole bytes from the
// byte boundary below its address, (address mod 8 + count) / 8 + 1 bytes
// (one byte more than the bits touch when they end on a byte boundary), in
// blocks of N bytes. A planned read therefore reads exactly the union of
// what its variables would read alone, plus the gaps it bridges.
#pragma once

#include "input/variable_file.h"
#include "records.h"

#include <QList>

#include <cstdint>
#include <vector>

namespace os350host {

struct ReadPlanSettings {
    int blockSize = 1; // words, or bytes of bits, one request reads
    // Addresses (words, or bits) between two variables that one read may
    // cover as well; 0: only touching or overlapping variables share a
    // read (in bit areas also those whose bytes touch: no byte more).
    int readGap = 0;
};

// One read description of the plan.
struct PlannedRead {
    int station = 0;
    int areaType = 0;
    int address = 0; // 0-based first bit or word of the description
    int count = 0;   // bits or words from there
    // The variables it covers: members[firstMember .. firstMember + memberCount).
    int firstMember = 0;
    int memberCount = 0;
    // The driver's request of a read of several variables: its address
    // (from the byte boundary for bits) and count (words or bytes). A read
    // of one variable may be several requests; its fields are then 0.
    int requestAddress = 0;
    int requestCount = 0;
    // A description of its own covering several variables; else the first
    // member's own description (a variable longer than one request may
    // cover others that lie inside it).
    bool merged = false;
};

class ReadPlan {
  public:
    // Plans the reads of `variables` at the indices `polled` (each once).
    // A variable whose flag in `alone` is set (indexed like `variables`;
    // may be empty) is read by itself. Variables longer than one request,
    // of no length, of no area type or whose read would leave the Modbus
    // address space are read by themselves as well, as the driver reads
    // them today. Takes O(n log n) for n polled variables.
    void plan(const QList<HostVariable> &variables, const std::vector<int> &polled,
              const std::vector<char> &alone, const ReadPlanSettings &settings);

    const std::vector<PlannedRead> &reads() const { return reads_; }
    // Variable indices, grouped by read (see PlannedRead::firstMember).
    const std::vector<int> &members() const { return members_; }
    // The descriptions to hand the driver, one per read, in the order of
    // reads(): a read of one variable is that variable's own description
    // (`own` holds one per variable, indexed like `variables`).
    QList<HostVarDesc> descriptions(const QList<HostVarDesc> &own) const;
    // The merged read whose request is (station, area, address, count) as
    // the driver reports it in a request's item; -1 when there is none.
    int findMerged(int station, int areaType, int address, int count) const;

  private:
    std::vector<PlannedRead> reads_;
    std::vector<int> members_;
    // Keys of the reads of several variables, sorted, with their read's index.
    std::vector<std::pair<std::uint64_t, int>> merged_;
};

// The driver's request of a several-station description of `count` bits or
// words from `address` of `areaType`, when it is one request: its address
// and count (words, or bytes for bits).
struct RequestSpan {
    int address = 0;
    int count = 0;
};
RequestSpan multiStationRequest(int areaType, int address, int count);

} // namespace os350host
