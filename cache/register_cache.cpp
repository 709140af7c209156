// SPDX-License-Identifier: MIT
// The register cache: ten static areas for one station, and blocks keyed by
// station, area type and address for several stations.
#include "cache/register_cache.h"

#include "driver/areas.h"

#include <algorithm>

namespace os350 {

void RegisterCache::writeThrough(const VarRecord &record, bool multiStation) {
    const int t = record.areaType;
    const bool bits = isBitArea(t);
    if (!bits && !isWordArea(t))
        return;
    const QByteArray &d = record.data;
    // Positions without data bytes store nothing, so the data bounds the work.
    const std::int64_t n =
        std::min<std::int64_t>(record.count, bits ? d.size() : std::int64_t(d.size()) / 2);
    const CachedWrite write{t, bits, record.address, record.station, d.constData(), n};
    if (multiStation)
        blocks_.writeThrough(write);
    else
        areas_.writeThrough(write);
}

void RegisterCache::decodeReply(const QByteArray &reply, const RequestRecord &head,
                                bool multiStation) {
    const int t = head.item.areaType;
    const bool bits = isBitArea(t);
    if ((!bits && !isWordArea(t)) || head.replyHeaderLength < 0)
        return;
    // Made in each branch: the static areas' decode is inline, so its copy
    // stays in registers instead of being laid out in memory for the call
    // the station blocks take.
    auto payload = [&] {
        return ReplyPayload{t,
                            bits,
                            head.item.address,
                            head.item.station,
                            reinterpret_cast<const std::uint8_t *>(reply.constData()),
                            reply.size(),
                            head.replyHeaderLength,
                            head.replyDataLength};
    };
    if (multiStation)
        blocks_.decode(payload());
    else
        areas_.decode(payload());
}

void RegisterCache::read(int areaType, int address, int station, int count, bool multiStation,
                         char *out) {
    const bool bits = isBitArea(areaType);
    if (!bits && !isWordArea(areaType))
        return;
    if (multiStation)
        blocks_.read(areaType, bits, station, address, count, out);
    else
        areas_.read(areaType, bits, address, count, out);
}

} // namespace os350
