// SPDX-License-Identifier: MIT
#include "lists/read_list_builder.h"

#include "driver/areas.h"
#include "driver/bit_runs.h"
#include "driver/int_range.h"
#include "driver/prefetch.h"
#include "driver/record_copy.h"
#include "lists/address_text.h"
#include "lists/blocks.h"

#include <algorithm>
#include <array>

namespace os350 {

namespace {

// Variables (or blocks) ahead whose memory is asked for before it is read:
// with 100,000 variables their address texts and the duplicate set lie
// outside the near caches.
constexpr std::size_t prefetchDistance = 16;

// The variable's address, or -1 when it is not worth polling: no address, no
// length, or an end past the 16-bit address space.
inline int usableAddress(const HostVarDesc &d) {
    const int a = addressFromText(d.addressText);
    if (a < 0 || d.count < 1 || !insideAddressSpace(a, d.count))
        return -1;
    return a;
}

// Working storage that grew far beyond what a rebuild needs is given back, so
// that one huge rebuild does not pin its memory for ever; otherwise it is
// kept and reused.
template <typename T> void keepFor(std::vector<T> &v, std::size_t needed) {
    if (v.capacity() > 4 * needed + 4096)
        std::vector<T>().swap(v);
    v.clear();
    v.reserve(needed);
}

// Writes item `index` of `out`: over the item already there when there is
// one (strings that are already shared are left as they are, so a rebuild
// from the same variables changes no reference count), else appended.
void putItem(QList<VarRecord> &out, qsizetype index, const ReadListSettings &settings,
             const HostVarDesc &d, std::int64_t address, std::int64_t count) {
    if (index == out.size()) {
        // The record holds no strings yet: appending it touches no count.
        out.append(VarRecord());
    }
    VarRecord &r = out[index];
    r.hostKey = 0;
    r.hostSubKey = -1;
    r.operation = 0;
    r.encapsulated = settings.encapsulated;
    r.linkId = settings.linkId;
    r.status = 0;
    assignShared(r.name, d.name);
    assignShared(r.addressText, d.addressText);
    r.areaType = d.areaType;
    r.address = int(address);
    r.station = settings.multiStation ? int(d.station) : settings.defaultStation;
    r.count = int(count);
    r.aux1 = 0;
    r.aux2 = 0;
    if (!r.data.isNull()) {
        QByteArray none;
        r.data.swap(none);
    }
}

// Drops the items past `size` and gives back storage far larger than needed.
void trim(QList<VarRecord> &out, qsizetype size) {
    if (out.size() > size)
        out.erase(out.begin() + size, out.end());
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (out.capacity() > 4 * size + 4096)
        out.squeeze();
#endif
}

} // namespace

void ReadListBuilder::build(const QList<HostVarDesc> &variables, const ReadListSettings &settings,
                            QList<VarRecord> &out) {
    if (settings.multiStation)
        buildManyStations(variables, settings, out);
    else
        buildOneStation(variables, settings, out);
}

void ReadListBuilder::buildOneStation(const QList<HostVarDesc> &variables,
                                      const ReadListSettings &settings, QList<VarRecord> &out) {
    const std::int64_t n = settings.blockSize;
    const std::size_t count = std::size_t(variables.size());
    keepFor(pieces_, count);

    // Each variable, split into blocks of at most the block size (bits for bit
    // areas, words for word areas). Keys fit in 20 bits: area types up to 9,
    // addresses below 65536. The radix sort's two digit counts are taken as
    // the pieces are made, so that the pieces are not read once more for them.
    std::array<std::uint32_t, 1024> low{}, high{};
    auto add = [&](std::uint32_t key, std::int64_t units, std::size_t variable) {
        pieces_.push_back({key, std::int32_t(units), std::uint32_t(variable)});
        ++low[key & 1023u];
        ++high[(key >> 10) & 1023u];
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetchDistance < count)
            prefetch(variables.at(qsizetype(i + prefetchDistance)).addressText.constData());
        const HostVarDesc &d = variables.at(qsizetype(i));
        const int t = d.areaType;
        if (t >= areaTypeCount)
            continue;
        const int a = usableAddress(d);
        if (a < 0)
            continue;
        const std::int64_t c = d.count;
        const std::int64_t limit = isBitArea(t) ? n * 8 : n;
        const std::uint32_t area = std::uint32_t(t) << 16;
        if (c <= limit) {
            add(area | std::uint32_t(a), c, i);
            continue;
        }
        const BlockSplit s = splitRun(c, limit);
        for (std::int64_t k = 0; k < s.blocks; ++k)
            add(area | std::uint32_t(a + k * limit), s.sizeOf(k, limit), i);
    }

    // Stable radix sort by key, two passes of 10 bits: the blocks of each
    // area in address order, equal addresses in the order they were made.
    const std::size_t m = pieces_.size();
    keepFor(sorted_, m);
    sorted_.resize(m);
    std::uint32_t lowAt = 0, highAt = 0;
    for (std::size_t v = 0; v < 1024; ++v) {
        const std::uint32_t l = low[v], h = high[v];
        low[v] = lowAt;
        high[v] = highAt;
        lowAt += l;
        highAt += h;
    }
    for (const Piece &p : pieces_)
        sorted_[low[p.key & 1023u]++] = p;
    for (const Piece &p : sorted_)
        pieces_[high[(p.key >> 10) & 1023u]++] = p;

    // Merge, area after area: a block that fits, from the start of the open
    // block, within the block size joins it; one wholly inside it adds
    // nothing; any other opens the next block. Bit blocks become whole bytes
    // from the byte that holds their first bit.
    keepFor(blocks_, m);
    int area = -1;
    bool bits = false;
    std::int64_t limit = 0;
    std::int64_t start = 0, size = 0; // bits: size in bytes; words: in words
    for (const Piece &p : pieces_) {
        const int t = int(p.key >> 16);
        if (t != area) {
            area = t;
            bits = isBitArea(t);
            limit = bits ? n * 8 : n;
            size = -1;
        }
        const std::int64_t a = p.key & 0xFFFFu, c = p.count;
        if (size >= 0) {
            const std::int64_t end = bits ? start + size * 8 : start + size;
            if (a < end && a + c <= end)
                continue;
            const std::int64_t span = a + c - start;
            if (span <= limit) {
                size = bits ? bytesForBitRun(start, span) : span;
                blocks_.back().count = std::int32_t(size);
                continue;
            }
        }
        start = bits ? a / 8 * 8 : a;
        size = bits ? bytesForBitRun(a, c) : c;
        blocks_.push_back({std::int32_t(start), std::int32_t(size), p.variable});
    }

    const qsizetype items = qsizetype(blocks_.size());
    trim(out, items);
    out.reserve(items);
    for (qsizetype i = 0; i < items; ++i) {
        const Block &b = blocks_[std::size_t(i)];
        putItem(out, i, settings, variables.at(qsizetype(b.variable)), b.address, b.count);
    }
}

void ReadListBuilder::buildManyStations(const QList<HostVarDesc> &variables,
                                        const ReadListSettings &settings, QList<VarRecord> &out) {
    const std::int64_t n = settings.blockSize;
    const std::size_t count = std::size_t(variables.size());
    targets_.reset(count);
    out.reserve(std::max(out.size(), decltype(out.size())(count)));

    // Each variable gives its blocks in order; a block whose station, area
    // type, address and count an earlier block has is dropped. Types above 9
    // are read as words. A block's target is packed into 64 bits: the address
    // stays below 2^18 (it ends within a block size of the address space),
    // the count below 2^17 (at most the variable's length). Blocks wait in a
    // short queue between packing and the duplicate test, so that the set's
    // slot is asked for before it is read.
    struct Pending {
        std::uint64_t key;
        std::int32_t address;
        std::int32_t count;
        std::uint32_t variable;
    };
    constexpr std::size_t depth = prefetchDistance;
    Pending queue[depth];
    std::size_t queued = 0, next = 0;
    qsizetype items = 0;
    auto finish = [&](const Pending &p) {
        if (targets_.insert(p.key))
            putItem(out, items++, settings, variables.at(qsizetype(p.variable)), p.address,
                    p.count);
    };

    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetchDistance < count)
            prefetch(variables.at(qsizetype(i + prefetchDistance)).addressText.constData());
        const HostVarDesc &d = variables.at(qsizetype(i));
        const int a = usableAddress(d);
        if (a < 0)
            continue;
        const std::int64_t c = d.count;
        const bool bits = isBitArea(d.areaType);
        const std::int64_t start = bits ? a / 8 * 8 : a;
        const std::int64_t length = bits ? bytesForBitRunWithExtraByte(a, c) : c;
        const std::int64_t step = bits ? n * 8 : n;
        const BlockSplit s = splitRun(length, n);
        const std::uint64_t target = std::uint64_t(d.station) << 56 | std::uint64_t(d.areaType)
                                                                          << 48;
        for (std::int64_t k = 0; k < s.blocks; ++k) {
            const std::int64_t address = start + k * step;
            const std::int64_t size = k == s.blocks - 1 ? s.lastSize : n;
            const Pending p{target | std::uint64_t(address) << 24 | std::uint64_t(size),
                            std::int32_t(address), std::int32_t(size), std::uint32_t(i)};
            targets_.prefetch(p.key);
            if (queued == depth) {
                finish(queue[next]);
                next = (next + 1) % depth;
                --queued;
            }
            queue[(next + queued) % depth] = p;
            ++queued;
        }
    }
    for (; queued > 0; --queued, next = (next + 1) % depth)
        finish(queue[next]);
    trim(out, items);
}

void splitIntoBlocks(std::int64_t total, std::int64_t limit, VarRecord &tmpl,
                     QList<VarRecord> &target) {
    if (total <= limit) {
        target.append(tmpl);
        return;
    }
    const std::int64_t first = tmpl.address;
    const BlockSplit s = splitRun(total, limit);
    for (std::int64_t k = 0; k < s.blocks; ++k) {
        tmpl.address = wrapToInt(first + k * limit);
        tmpl.count = wrapToInt(s.sizeOf(k, limit));
        target.append(tmpl);
    }
}

void sortByAddress(QList<VarRecord> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const VarRecord &x, const VarRecord &y) { return x.address < y.address; });
}

} // namespace os350
