// The write list: writes waiting to be sent. A newer write to the place of
// a queued one (other than the one in flight at the head) replaces it.
#include "../driver/ostrel_os350.h"

#include <unordered_map>

namespace {

constexpr int listLimit = 1024;

bool sameTarget(const VarRecord &a, const VarRecord &b) {
    return a.station == b.station && a.areaType == b.areaType && a.address == b.address &&
           a.count == b.count;
}

struct WriteKey {
    int station, areaType, address, count;
    bool operator==(const WriteKey &o) const {
        return station == o.station && areaType == o.areaType && address == o.address &&
               count == o.count;
    }
};

struct WriteKeyHash {
    std::size_t operator()(const WriteKey &k) const noexcept {
        std::size_t h = std::hash<int>()(k.station);
        h = h * 1000003u ^ std::hash<int>()(k.areaType);
        h = h * 1000003u ^ std::hash<int>()(k.address);
        h = h * 1000003u ^ std::hash<int>()(k.count);
        return h;
    }
};

inline WriteKey keyOf(const VarRecord &r) {
    return {r.station, r.areaType, r.address, r.count};
}

} // namespace

int Ostrel_OS350::addListWriteVars(const std::vector<VarRecord> &items) {
    os350::Lock lock(listMutex);
    // The same as adding the items one by one, with the positions of the
    // queued targets (after the head) looked up instead of scanned for.
    std::unordered_map<WriteKey, int, WriteKeyHash> positions;
    for (int i = 1; i < writeList.size(); ++i)
        positions.emplace(keyOf(writeList.at(i)), i);
    for (const VarRecord &item : items) {
        if (writeList.size() >= 2) {
            const auto found = positions.find(keyOf(item));
            if (found != positions.end()) {
                writeList[found->second] = item;
                continue;
            }
            if (writeList.size() >= listLimit)
                continue;
        }
        writeList.append(item);
        if (writeList.size() > 1)
            positions.emplace(keyOf(item), int(writeList.size() - 1));
    }
    return int(writeList.size());
}

int Ostrel_OS350::addListWriteVar(const VarRecord *item, int appendDirect) {
    if (!item)
        return 0;
    os350::Lock lock(listMutex);
    if (appendDirect == 1 || writeList.size() < 2) {
        writeList.append(*item);
        return int(writeList.size());
    }
    // The head may be in flight: it is never looked at or replaced.
    for (int i = 1; i < writeList.size(); ++i) {
        if (sameTarget(writeList.at(i), *item)) {
            writeList[i] = *item;
            return int(writeList.size());
        }
    }
    if (writeList.size() < listLimit)
        writeList.append(*item);
    return int(writeList.size());
}
