// SPDX-License-Identifier: MIT
#include "tests/support/scripted_plc.h"

#include <algorithm>

namespace os350test {

namespace {

// The PLC checks frames with its own checksums, so that a fault in the
// driver's shows up as an unanswered request.
std::uint16_t crc16(const QByteArray &bytes, int length) {
    // Bits go low end first: 0xA001 is the Modbus polynomial in reflected form and 0xFFFF the
    // start value. To check a received frame, the caller passes a length that leaves out the two
    // CRC bytes.
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= std::uint8_t(bytes.at(i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

int byteAt(const QByteArray &bytes, int i) {
    // QByteArray holds plain char, which may be signed. Without the cast a byte of 0xFF would read
    // as -1 and spoil both comparisons and the shifts in word16At().
    return std::uint8_t(bytes.at(i));
}

int word16At(const QByteArray &bytes, int i) {
    // High byte first, as Modbus sends words: 0x12, 0x34 gives 0x1234. The result is 0 to 65535,
    // never negative.
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}

void appendWord16(QByteArray &bytes, int value) {
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
}

QByteArray header(int station, int function) {
    QByteArray reply;
    reply.append(char(station));
    reply.append(char(function));
    return reply;
}

constexpr int memorySize = 65536;

bool fits(int address, int quantity) {
    // The sum is taken in 64 bits so that it cannot overflow. One item at 65535 fits, two do not.
    // A negative address, which answerEncapsulated() uses for "outside the memory", fails here
    // too.
    return address >= 0 && quantity >= 0 && std::int64_t(address) + quantity <= memorySize;
}

} // namespace

QByteArray withCrc(QByteArray bytes) {
    const std::uint16_t crc = crc16(bytes, int(bytes.size()));
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}

int ScriptedPlc::areaOffset(int areaType) {
    static const int offsets[10] = {0, 0, 2000, 2000, 7000, 0, 8000, 0, 2000, 5000};
    // Types without a table entry get offset 0 and never index past the array. Type 4 with address
    // 5 lands on 7005.
    return areaType >= 0 && areaType <= 9 ? offsets[areaType] : 0;
}

bool ScriptedPlc::areaIsInputs(int areaType) {
    return areaType == 0 || areaType == 3;
}

void ScriptedPlc::setSilent(int station, bool silent) {
    if (silent)
        silent_.insert(station);
    else
        silent_.erase(station);
}

bool ScriptedPlc::answers(int station) const {
    return silent_.count(station) == 0;
}

QByteArray ScriptedPlc::exception(int station, int function, int code) {
    // The high bit of the function marks an exception, so a refused function 3 comes back as 0x83.
    // The codes used here are 1 for an unknown function, 2 for an address outside the memory and 3
    // for a malformed request or bad quantity.
    QByteArray reply = header(station, function | 0x80);
    reply.append(char(code));
    return withCrc(reply);
}

QByteArray ScriptedPlc::readBits(int station, int function, int address, int quantity) {
    // The quantity is judged before the address, so a read of nothing at a bad address gets code
    // 3, not 2.
    if (quantity < 1)
        return exception(station, function, 3);
    if (!fits(address, quantity))
        return exception(station, function, 2);
    const std::vector<std::uint8_t> &bits =
        function == 2 ? stations_[station].inputs : stations_[station].coils;
    // Rounded up to whole bytes: 10 bits take 2.
    const int bytes = (quantity + 7) / 8;
    QByteArray reply = header(station, function);
    reply.append(char(bytes));
    for (int j = 0; j < bytes; ++j) {
        int packed = 0;
        // The first bit goes into bit 0. The second condition leaves the last byte's spare bits 0
        // and keeps the index inside the checked range. With 10 bits of which the first and last
        // are on, the bytes are 0x01 and 0x02.
        for (int k = 0; k < 8 && 8 * j + k < quantity; ++k)
            packed |= (bits[std::size_t(address + 8 * j + k)] ? 1 : 0) << k;
        reply.append(char(packed));
    }
    return withCrc(reply);
}

QByteArray ScriptedPlc::readWords(int station, int address, int quantity) {
    if (quantity < 1)
        return exception(station, 3, 3);
    if (!fits(address, quantity))
        return exception(station, 3, 2);
    QByteArray reply = header(station, 3);
    reply.append(char(2 * quantity));
    for (int k = 0; k < quantity; ++k)
        appendWord16(reply, stations_[station].holding[std::size_t(address + k)]);
    return withCrc(reply);
}

QByteArray ScriptedPlc::answer(const QByteArray &request) {
    const int size = int(request.size());
    // Station, function and two CRC bytes are the least that can be checked.
    if (size < 4)
        return {};
    const std::uint16_t crc = crc16(request, size - 2);
    if (byteAt(request, size - 2) != (crc & 0xFF) || byteAt(request, size - 1) != (crc >> 8))
        return {};
    const int station = byteAt(request, 0);
    const int function = byteAt(request, 1);
    if (!answers(station))
        return {};
    const bool broadcast = station == 0;
    // The address and field end at byte 5 and the CRC takes two more, so the reads below need 8
    // bytes. A shorter frame with a good CRC still gets an exception, whatever its function.
    if (size < 8)
        return broadcast ? QByteArray() : exception(station, function, 3);
    const int address = word16At(request, 2);
    const int field = word16At(request, 4);

    // Writes go to the addressed station, or to every station on a broadcast.
    std::vector<Station *> targets;
    if (broadcast) {
        // Only stations already present in the map are written. A station enters it when first
        // accessed, with its memory all zero.
        for (auto &entry : stations_)
            if (entry.first != 0)
                targets.push_back(&entry.second);
    } else {
        // Creates the station if needed. Map entries do not move, so the pointer stays valid.
        targets.push_back(&stations_[station]);
    }

    switch (function) {
    case 1:
    case 2:
        return broadcast ? QByteArray() : readBits(station, function, address, field);
    case 3:
        return broadcast ? QByteArray() : readWords(station, address, field);
    case 5:
        if (size != 8 || (field != 0xFF00 && field != 0x0000))
            return broadcast ? QByteArray() : exception(station, function, 3);
        // No fits() check is needed for a single item: a 16-bit address always lies within the
        // 65536 entries.
        for (Station *s : targets)
            s->coils[std::size_t(address)] = field == 0xFF00 ? 1 : 0;
        // The request already carries a valid CRC, so it serves unchanged as the echo.
        return broadcast ? QByteArray() : request;
    case 6:
        if (size != 8)
            return broadcast ? QByteArray() : exception(station, function, 3);
        for (Station *s : targets)
            s->holding[std::size_t(address)] = std::uint16_t(field);
        return broadcast ? QByteArray() : request;
    case 16: {
        const int quantity = field;
        const int byteCount = byteAt(request, 6);
        // Seven bytes precede the values and two CRC bytes follow. Two registers need a byte count
        // of 4 and a frame of 13.
        if (quantity < 1 || byteCount != 2 * quantity || size != 9 + byteCount)
            return broadcast ? QByteArray() : exception(station, function, 3);
        if (!fits(address, quantity))
            return broadcast ? QByteArray() : exception(station, function, 2);
        for (Station *s : targets)
            for (int k = 0; k < quantity; ++k)
                s->holding[std::size_t(address + k)] = std::uint16_t(word16At(request, 7 + 2 * k));
        return broadcast ? QByteArray() : withCrc(request.left(6));
    }
    default:
        return broadcast ? QByteArray() : exception(station, function, 1);
    }
}

QByteArray ScriptedPlc::answerEncapsulated(const QByteArray &request) {
    const int size = int(request.size());
    // 21 bytes of description and the checksum make 22 with no data. The length byte holds the
    // size modulo 256, so a 300-byte frame carries 44.
    if (size < 22 || byteAt(request, 0) != (size & 0xFF))
        return {};
    int sum = 0;
    for (int i = 0; i < size - 1; ++i)
        sum += byteAt(request, i);
    if (byteAt(request, size - 1) != (sum & 0xFF))
        return {};

    const int operation = byteAt(request, 2);
    const int station = byteAt(request, 4);
    const int areaType = word16At(request, 5);
    // The high word comes first, and the cast through 32 bits restores the sign: 0xFFFFFFFF is -1.
    const std::int64_t rawAddress = std::int32_t(std::uint32_t(word16At(request, 7)) << 16 |
                                                 std::uint32_t(word16At(request, 9)));
    const int count = word16At(request, 11);
    const QByteArray data = request.mid(21, size - 22);
    if (areaType > 9 || !answers(station))
        return {};
    const bool bits = areaType <= 4;
    // The range check follows the offset, so raw address -1 in area 2 is valid and means 1999,
    // while 60000 in area 6 becomes 68000 and is marked -1.
    const std::int64_t wide = rawAddress + areaOffset(areaType);
    const int address = wide >= 0 && wide < memorySize ? int(wide) : -1;

    if (operation == 0) {
        if (station == 0)
            return {};
        const int function = bits ? (areaIsInputs(areaType) ? 2 : 1) : 3;
        if (address < 0)
            return exception(station, function, 2);
        return bits ? readBits(station, function, address, 8 * count)
                    : readWords(station, address, count);
    }
    if (operation != 1)
        return {};

    // A write: as many bits or words as both the count and the data cover.
    const int n = std::min(count, int(bits ? data.size() : data.size() / 2));
    // One item is reported as a single write, any other number, zero included, as a multiple one.
    const int function = bits ? (n == 1 ? 5 : 15) : (n == 1 ? 6 : 16);
    if (address < 0 || !fits(address, n))
        return station == 0 ? QByteArray() : exception(station, function, 2);
    std::vector<Station *> targets;
    if (station == 0) {
        for (auto &entry : stations_)
            if (entry.first != 0)
                targets.push_back(&entry.second);
    } else {
        targets.push_back(&stations_[station]);
    }
    for (Station *s : targets) {
        for (int i = 0; i < n; ++i) {
            if (bits) {
                std::vector<std::uint8_t> &memory = areaIsInputs(areaType) ? s->inputs : s->coils;
                memory[std::size_t(address + i)] = data.at(i) == 1 ? 1 : 0;
            } else {
                // Low byte first here, unlike the RTU frames: data 0x34, 0x12 stores 0x1234, which
                // the reply then sends high byte first.
                s->holding[std::size_t(address + i)] =
                    std::uint16_t(byteAt(data, 2 * i) | byteAt(data, 2 * i + 1) << 8);
            }
        }
    }
    if (station == 0)
        return {};

    // The echo of a Modbus write of the same values.
    QByteArray reply = header(station, function);
    appendWord16(reply, address);
    if (n == 1 && bits)
        appendWord16(reply, data.at(0) == 1 ? 0xFF00 : 0x0000);
    else if (n == 1)
        appendWord16(reply, byteAt(data, 0) | byteAt(data, 1) << 8);
    else
        appendWord16(reply, n);
    return withCrc(reply);
}

QByteArray ScriptedPlc::exchange(const QByteArray &request) {
    // Taken before the request is logged, so the first exchange has index 0.
    const int index = int(log.size());
    log.push_back(request);
    Fault fault = Fault::Good;
    if (!faults.empty()) {
        fault = faults.front();
        faults.pop_front();
    } else if (faultPolicy) {
        fault = faultPolicy(request, index);
    }
    // Returning before the reply is made leaves the memory and the queue of canned replies
    // untouched, though the request is logged and the fault used up.
    if (fault == Fault::NoReply)
        return {};

    QByteArray reply;
    if (!cannedReplies.empty()) {
        reply = cannedReplies.front();
        cannedReplies.pop_front();
    } else {
        reply = encapsulated ? answerEncapsulated(request) : answer(request);
    }
    // An empty reply has no byte to drop or damage; a queued fault is spent all the same.
    if (reply.isEmpty())
        return reply;
    switch (fault) {
    case Fault::WrongLength:
        reply.chop(1);
        break;
    case Fault::BadCrc:
        // A payload byte, so that the check must cover the whole reply.
        reply[int(reply.size() / 2)] = char(reply.at(int(reply.size() / 2)) ^ 0x10);
        break;
    default:
        break;
    }
    return reply;
}

} // namespace os350test
