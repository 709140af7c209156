// The write list: writes waiting to be sent. A newer write to the place of
// a queued one (other than the one in flight at the head) replaces it.
#include "../driver/ostrel_os350.h"

namespace {

constexpr int listLimit = 1024;

bool sameTarget(const VarRecord &a, const VarRecord &b) {
    return a.station == b.station && a.areaType == b.areaType && a.address == b.address &&
           a.count == b.count;
}

} // namespace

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
