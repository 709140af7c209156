// SPDX-License-Identifier: MIT
#include "run/read_plan.h"

#include "areas.h"
#include "bit_runs.h"

#include <algorithm>

namespace os350host {

namespace {

// The size of one read of units first .. end - 1: words, or the bytes the
// driver reads for the bits (see the header).
inline qint64 readSize(bool bits, qint64 first, qint64 end) {
    return bits ? os350::bytesForBitRunWithExtraByte(first, end - first) : end - first;
}

// Where a read of units first .. end - 1 ends in the area: for bits the end
// of its last byte.
inline qint64 readEnd(bool bits, qint64 end) {
    return bits ? (end / 8 + 1) * 8 : end;
}

inline std::uint64_t requestKey(int station, int areaType, int address, int count) {
    return std::uint64_t(quint8(station)) << 48 | std::uint64_t(areaType & 0xF) << 44 |
           std::uint64_t(address & 0x3FFFF) << 24 | std::uint64_t(count & 0xFFFFFF);
}

// A polled variable as the plan sorts it: by station, area, first address,
// then the longest first, so that one that holds another comes before it.
struct Entry {
    std::uint64_t key;
    int index;
    bool operator<(const Entry &o) const { return key != o.key ? key < o.key : index < o.index; }
};

} // namespace

RequestSpan multiStationRequest(int areaType, int address, int count) {
    if (!os350::isBitArea(areaType))
        return {address, count};
    return {address / 8 * 8, int(os350::bytesForBitRunWithExtraByte(address, count))};
}

void ReadPlan::plan(const QList<HostVariable> &variables, const std::vector<int> &polled,
                    const std::vector<char> &alone, const ReadPlanSettings &settings) {
    reads_.clear();
    members_.clear();
    merged_.clear();
    const qint64 n = std::max(1, settings.blockSize);
    const qint64 gap = std::max(0, settings.readGap);

    // Variables the plan reads as the driver would: each by itself.
    std::vector<Entry> entries;
    entries.reserve(polled.size());
    const auto single = [&](int index) {
        PlannedRead r;
        const HostVariable &v = variables.at(index);
        r.station = v.station;
        r.areaType = v.areaType;
        r.address = v.address;
        r.count = v.count;
        r.firstMember = int(members_.size());
        r.memberCount = 1;
        members_.push_back(index);
        reads_.push_back(r);
    };
    for (int index : polled) {
        const HostVariable &v = variables.at(index);
        const bool plannable = os350::isAreaType(v.areaType) && v.count >= 1 && v.address >= 0 &&
                               qint64(v.address) + v.count <= modbusAddressSpace &&
                               multiStationReadSpan(v).end <= modbusAddressSpace &&
                               !(std::size_t(index) < alone.size() && alone[std::size_t(index)]);
        if (!plannable) {
            single(index);
            continue;
        }
        // first < 2^16, end <= 2^16: 17 bits each; the end is stored
        // inverted so that longer variables sort first.
        const std::uint64_t end = std::uint64_t(v.address) + std::uint64_t(v.count);
        entries.push_back({std::uint64_t(quint8(v.station)) << 40 |
                               std::uint64_t(v.areaType) << 36 | std::uint64_t(v.address) << 18 |
                               ((std::uint64_t(1) << 18) - 1 - end),
                           index});
    }
    std::sort(entries.begin(), entries.end());

    // One pass: a read grows while the next variable touches it (or lies
    // within the gap) and the whole stays one request; a variable longer
    // than a request is read alone, and takes in the ones that lie inside
    // what it reads.
    int open = -1; // the read that may still grow, in reads_
    bool openLong = false;
    qint64 lo = 0, hi = 0;
    const auto close = [&] {
        if (open < 0)
            return;
        PlannedRead &r = reads_[std::size_t(open)];
        if (!openLong && r.memberCount > 1) {
            r.merged = true;
            r.address = int(lo);
            r.count = int(hi - lo);
        }
        if (!openLong) {
            const RequestSpan s = multiStationRequest(r.areaType, r.address, r.count);
            r.requestAddress = s.address;
            r.requestCount = s.count;
        }
        if (r.merged)
            merged_.emplace_back(
                requestKey(r.station, r.areaType, r.requestAddress, r.requestCount), open);
        open = -1;
    };
    for (const Entry &e : entries) {
        const HostVariable &v = variables.at(e.index);
        const bool bits = os350::isBitArea(v.areaType);
        const qint64 first = v.address, end = qint64(v.address) + v.count;
        if (open >= 0 && (reads_[std::size_t(open)].station != v.station ||
                          reads_[std::size_t(open)].areaType != v.areaType))
            close();
        if (open >= 0) {
            bool joins;
            if (openLong) {
                joins = first >= lo && readEnd(bits, end) <= readEnd(bits, hi);
            } else {
                const qint64 newHi = std::max(hi, end);
                const bool near = first - hi <= gap || (bits && first / 8 <= hi / 8 + 1);
                joins = near && readSize(bits, lo, newHi) <= n;
                if (joins)
                    hi = newHi;
            }
            if (joins) {
                members_.push_back(e.index);
                ++reads_[std::size_t(open)].memberCount;
                continue;
            }
            close();
        }
        single(e.index);
        open = int(reads_.size()) - 1;
        openLong = readSize(bits, first, end) > n;
        lo = first;
        hi = end;
    }
    close();
    std::sort(merged_.begin(), merged_.end());
}

QList<HostVarDesc> ReadPlan::descriptions(const QList<HostVarDesc> &own) const {
    QList<HostVarDesc> list;
    list.reserve(qsizetype(reads_.size()));
    for (const PlannedRead &r : reads_) {
        const int first = members_[std::size_t(r.firstMember)];
        if (!r.merged) {
            list.append(own.at(first));
            continue;
        }
        HostVarDesc d = own.at(first);
        d.addressText = QString::number(r.address + 1);
        d.count = r.count;
        list.append(d);
    }
    return list;
}

int ReadPlan::findMerged(int station, int areaType, int address, int count) const {
    const std::uint64_t key = requestKey(station, areaType, address, count);
    const auto it = std::lower_bound(merged_.begin(), merged_.end(), std::make_pair(key, -1));
    return it != merged_.end() && it->first == key ? it->second : -1;
}

} // namespace os350host
