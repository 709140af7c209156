// The write list: writes waiting to be sent. A newer write to the place of
// a queued one (other than the one in flight at the head) replaces it.
#include "../driver/ostrel_os350.h"
#include "item_target.h"

#include <unordered_map>

namespace {

constexpr int listLimit = 1024;

} // namespace

int Ostrel_OS350::addListWriteVars(const std::vector<VarRecord> &items) {
    // From inside the completion callback listMutex is held already.
    if (insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    // The same as adding the items one by one, with the positions of the
    // queued targets (after the head) looked up instead of scanned for.
    std::unordered_map<os350::ItemTarget, int, os350::ItemTargetHash> positions;
    for (int i = 1; i < writeList.size(); ++i)
        positions.emplace(os350::targetOf(writeList.at(i)), i);
    for (const VarRecord &item : items) {
        if (writeList.size() >= 2) {
            const auto found = positions.find(os350::targetOf(item));
            if (found != positions.end()) {
                writeList[found->second] = item;
                continue;
            }
            if (writeList.size() >= listLimit)
                continue;
        }
        writeList.append(item);
        if (writeList.size() > 1)
            positions.emplace(os350::targetOf(item), int(writeList.size() - 1));
    }
    return int(writeList.size());
}

int Ostrel_OS350::addListWriteVar(const VarRecord *item, int appendDirect) {
    // From inside the completion callback listMutex is held already.
    if (!item || insideOwnCallback())
        return 0;
    os350::Lock lock(listMutex);
    if (appendDirect == 1 || writeList.size() < 2) {
        writeList.append(*item);
        return int(writeList.size());
    }
    // The head may be in flight: it is never looked at or replaced.
    for (int i = 1; i < writeList.size(); ++i) {
        if (os350::targetOf(writeList.at(i)) == os350::targetOf(*item)) {
            writeList[i] = *item;
            return int(writeList.size());
        }
    }
    if (writeList.size() < listLimit)
        writeList.append(*item);
    return int(writeList.size());
}
