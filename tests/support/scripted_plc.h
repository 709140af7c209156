// SPDX-License-Identifier: MIT
// A scripted PLC for tests that play host around the whole exchange loop.
//
// It keeps, per station, the three Modbus memories the driver's areas map
// onto: coils (read with function 1, written with 5), discrete inputs (read
// with 2) and holding registers (read with 3, written with 6 and 16), each
// indexed by its Modbus address. It answers Modbus RTU request frames, and
// the driver's encapsulated request frames, from that memory, and it can
// damage or drop the reply of any exchange on request.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace os350test {

// The bytes with their Modbus CRC-16 appended, low byte first.
QByteArray withCrc(QByteArray bytes);

// What happens to the reply of one exchange.
enum class Fault {
    Good,        // the reply as the PLC made it
    NoReply,     // the request is lost: nothing is applied, nothing comes back
    WrongLength, // the reply loses its last byte on the way back
    BadCrc,      // one byte of the reply is damaged on the way back
};

class ScriptedPlc {
  public:
    // The Modbus memories of one station.
    struct Station {
        std::vector<std::uint8_t> coils = std::vector<std::uint8_t>(65536);
        std::vector<std::uint8_t> inputs = std::vector<std::uint8_t>(65536);
        std::vector<std::uint16_t> holding = std::vector<std::uint16_t>(65536);
    };

    // Driver area type to Modbus address offset, and whether the area's bits
    // are discrete inputs (else coils).
    static int areaOffset(int areaType);
    static bool areaIsInputs(int areaType);

    Station &station(int id) { return stations_[id]; }
    bool coil(int station, int address) { return stations_[station].coils.at(address) != 0; }
    bool input(int station, int address) { return stations_[station].inputs.at(address) != 0; }
    std::uint16_t holding(int station, int address) {
        return stations_[station].holding.at(address);
    }
    void setCoil(int station, int address, bool on) {
        stations_[station].coils.at(address) = on ? 1 : 0;
    }
    void setInput(int station, int address, bool on) {
        stations_[station].inputs.at(address) = on ? 1 : 0;
    }
    void setHolding(int station, int address, std::uint16_t value) {
        stations_[station].holding.at(address) = value;
    }

    // The reply to a Modbus RTU request frame (functions 1, 2, 3, 5, 6, 16),
    // writes applied. Empty for a frame with a bad CRC, a frame too short to
    // parse, a broadcast (station 0: its writes go to every station) and a
    // request to a silent station. Other functions, and addresses beyond the
    // memory, get a Modbus exception reply.
    QByteArray answer(const QByteArray &request);
    // The reply, in Modbus RTU form, to one of the driver's encapsulated
    // request frames: length byte, item description, data, additive
    // checksum. The PLC applies the area's address offset itself; bit reads
    // count bytes of 8 bits; write data is in the host's layout (one byte per
    // bit, 1 meaning on; words low byte first). Empty for a frame whose length
    // byte or checksum is wrong, an area type outside 0 to 9, a broadcast and
    // a silent station.
    QByteArray answerEncapsulated(const QByteArray &request);

    // One whole exchange as the line shows it: the next fault (queued ones
    // first, then the policy, else Good) is applied around answer() or, with
    // `encapsulated` set, answerEncapsulated(). Every request is logged.
    QByteArray exchange(const QByteArray &request);

    // A station that never answers, whatever it is sent.
    void setSilent(int station, bool silent);

    bool encapsulated = false;
    // Faults for the next exchanges, in order.
    std::deque<Fault> faults;
    // Consulted when `faults` is empty; given the request and the number of
    // exchanges before it.
    std::function<Fault(const QByteArray &request, int exchangeIndex)> faultPolicy;
    // Replies given in place of the PLC's own, in order; nothing is applied.
    std::deque<QByteArray> cannedReplies;
    // Every request received, in order.
    std::vector<QByteArray> log;

  private:
    bool answers(int station) const;
    QByteArray readBits(int station, int function, int address, int quantity);
    QByteArray readWords(int station, int address, int quantity);
    static QByteArray exception(int station, int function, int code);

    std::map<int, Station> stations_;
    std::set<int> silent_;
};

} // namespace os350test
