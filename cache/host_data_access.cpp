// The host's reads of cached values and its writes of values to the PLC.
//
// Host value layout: one byte per bit (reads give 0 or 1; on writes exactly
// 1 means on), two bytes per word, low byte first.
#include "../driver/int_range.h"
#include "../driver/ostrel_os350.h"

#include <cstdint>
#include <vector>

int Ostrel_OS350::getRegisterData(int areaType, const QString *addressText, int station,
                                  QByteArray *out, int count) {
    if (!addressText || !out || !comInfo)
        return 0;
    const int a = os350::addressFromText(*addressText);
    if (a < 0 || !os350::insideAddressSpace(a, count))
        return 0;
    const bool bits = areaType >= 0 && areaType <= 4;
    const bool words = areaType >= 5 && areaType <= 9;

    os350::Lock lock(cacheMutex);
    QByteArray copy = *out;
    if ((bits || words) && count > 0) {
        const int needed = bits ? count : 2 * count;
        if (copy.size() < needed)
            copy.resize(needed);
        char *bytes = copy.data();
        if (comInfo->multiStation == 0) {
            int size = 0;
            if (bits) {
                const std::uint8_t *area = bitArea(areaType, &size);
                for (int i = 0; i < count; ++i) {
                    const int b = a + i;
                    bytes[i] = b / 8 < size ? char((area[b / 8] >> (b % 8)) & 1) : char(0);
                }
            } else {
                const std::uint16_t *area = wordArea(areaType, &size);
                for (int k = 0; k < count; ++k) {
                    const std::uint16_t w = a + k < size ? area[a + k] : 0;
                    bytes[2 * k] = char(w & 0xFF);
                    bytes[2 * k + 1] = char(w >> 8);
                }
            }
        } else if (bits) {
            for (int i = 0; i < count; ++i) {
                const int b = a + i;
                const StationBlock &block =
                    stationBlocks.at(findOrCreateBlock(station, areaType, b / 8 * 8));
                bytes[i] = block.values.isEmpty()
                               ? char(0)
                               : char((std::uint8_t(block.values.at(0)) >> (b % 8)) & 1);
            }
        } else {
            for (int k = 0; k < count; ++k) {
                const StationBlock &block =
                    stationBlocks.at(findOrCreateBlock(station, areaType, a + k));
                const bool full = block.values.size() >= 2;
                bytes[2 * k] = full ? block.values.at(0) : char(0);
                bytes[2 * k + 1] = full ? block.values.at(1) : char(0);
            }
        }
    }
    *out = copy;
    return 1;
}

int Ostrel_OS350::setRegisterData(const QString *name, int areaType, const QString *addressText,
                                  int station, const QByteArray *data, int count, int hostKey,
                                  int hostSubKey) {
    if (!name || !addressText || !data || !comInfo)
        return 0;
    const int a = os350::addressFromText(*addressText);
    if (a < 0 || !os350::insideAddressSpace(a, count))
        return 0;

    VarRecord item;
    item.hostKey = hostKey;
    item.hostSubKey = hostSubKey;
    item.operation = 1;
    item.encapsulated = comInfo->encapsulated;
    item.linkId = comInfo->linkId;
    item.name = *name;
    item.addressText = *addressText;
    item.areaType = areaType;
    item.station = comInfo->multiStation ? station : comInfo->defaultStation;

    if (comInfo->writeMode != 2) {
        // Stored straight into the cache; nothing is sent.
        item.address = a;
        item.count = count;
        item.data = *data;
        writeThroughCache(item);
        return 1;
    }

    // From inside the completion callback, which holds listMutex, nothing can
    // be queued: nothing is done.
    if (insideOwnCallback())
        return 0;

    // Queues the items as one batch; after a failed exchange the values also
    // go to the cache at once.
    auto queue = [this](const std::vector<VarRecord> &writes) {
        if (writes.empty())
            return 0;
        const int length = addListWriteVars(writes);
        if (lastExchangeFailed)
            for (const VarRecord &write : writes)
                writeThroughCache(write);
        return length;
    };
    std::vector<VarRecord> writes;
    switch (areaType) {
    case 1:
    case 2:
    case 4:
        // One item per bit.
        for (int i = 0; i < count; ++i) {
            item.address = a + i;
            item.count = 1;
            item.data = QByteArray(1, i < data->size() ? data->at(i) : char(0));
            writes.push_back(item);
        }
        return queue(writes);
    case 6:
    case 7:
    case 9: {
        // Chunks of at most blockSize words.
        const int b = comInfo->blockSize;
        if (b < 1)
            return 0;
        for (int first = 0; first < count; first += b) {
            const int words = count - first < b ? count - first : b;
            item.address = a + first;
            item.count = words;
            item.data = data->mid(2 * first, 2 * words);
            if (item.data.size() < 2 * words)
                item.data.append(QByteArray(2 * words - item.data.size(), '\0'));
            writes.push_back(item);
            if (words < b)
                break;
        }
        return queue(writes);
    }
    default:
        return 0;
    }
}
