// SPDX-License-Identifier: MIT
// A simulated PLC line: several Modbus RTU stations served by libmodbus on
// a pseudo-terminal pair opened in this process.
//
// The line thread reads request frames off the terminal's slave side (a
// frame's end follows from its function code and length fields, as every
// station on a multi-drop line finds it), and hands each one to the
// addressed station: a libmodbus RTU context of its own, with its own
// memory, which checks the frame (CRC, unit id), carries out the request and
// builds the reply. The reply is then put on the line, unless a fault says
// otherwise. A broadcast (station 0) is carried out by every station and
// answered by none.
//
// Memory of each station, at Modbus addresses 0 to memorySize - 1: coils
// (functions 1, 5, 15), discrete inputs (function 2) and holding registers
// (functions 3, 6, 16). Its initial pattern, station s, address a:
//   coil a is on        when (a + s) is a multiple of 3,
//   discrete input a is on when (a + s) mod 4 is 1,
//   holding register a  = (s * 4096 + a) mod 65536.
//
// Gateway mode: the line carries the driver's encapsulated frames (length
// byte, item description, data, additive checksum) instead. Each is
// unwrapped into the Modbus request it describes, with the area's function
// code and address offset, and answered in Modbus RTU form.
#pragma once

#include "input/variable_file.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

struct _modbus;
struct _modbus_mapping_t;

namespace os350host {

struct SimulatedPlcOptions {
    QList<int> stations{1};
    QSet<int> silentStations; // never answer, never act
    double dropShare = 0;     // share of replies lost on the way back
    double corruptShare = 0;  // share of replies with one byte damaged
    int delayMs = 0;          // before every reply
    bool gateway = false;     // encapsulated frames in, Modbus replies out
    quint32 draws = 1;        // picks the sequence of fault draws
    int memorySize = 65536;   // coils, inputs and registers per station
    // Holding registers set over the initial pattern, in every station:
    // from a Modbus address (0-based, as on the wire) the values given.
    struct Registers {
        int address = 0;
        QList<quint16> values;
    };
    QList<Registers> presetRegisters;
};

class SimulatedPlc {
  public:
    struct Counters {
        int frames = 0;               // request frames seen on the line
        int answered = 0;             // replies put on the line
        int dropped = 0;              // replies lost by fault injection
        int corrupted = 0;            // replies damaged by fault injection
        int unanswered = 0;           // frames for a silent or absent station
        int rejected = 0;             // frames refused (bad CRC or checksum, unknown form)
        int encapsulated = 0;         // gateway frames unwrapped
        std::map<int, int> functions; // Modbus requests carried out, by function code
    };

    // The stations a simulated line needs for `variables`: the default
    // station (unless it is 0, the broadcast) and every station a variable
    // names, in that order; station 1 when there is none.
    static QList<int> stationsFor(const QList<HostVariable> &variables, int defaultStation);

    explicit SimulatedPlc(const SimulatedPlcOptions &options);
    ~SimulatedPlc();
    SimulatedPlc(const SimulatedPlc &) = delete;
    SimulatedPlc &operator=(const SimulatedPlc &) = delete;

    // Opens the pseudo-terminal pair, sets up the stations and starts the
    // line thread.
    bool start(QString *error);
    void stop();
    // The master side of the terminal, for the host's link; the caller owns it.
    int takeMasterFd();
    QString lineName() const { return slaveName_; }

    static bool initialCoil(int station, int address) { return (address + station) % 3 == 0; }
    static bool initialInput(int station, int address) { return (address + station) % 4 == 1; }
    static quint16 initialHolding(int station, int address) {
        return quint16(station * 4096 + address);
    }

    // The memory of one station (thread-safe; false or 0 outside it).
    bool coil(int station, int address) const;
    bool input(int station, int address) const;
    quint16 holding(int station, int address) const;
    void setHolding(int station, int address, quint16 value);
    void setCoil(int station, int address, bool on);
    Counters counters() const;
    // Makes a station fall silent or answer again (thread-safe).
    void setSilent(int station, bool silent);

  private:
    struct Station {
        int id = 0;
        _modbus *context = nullptr;
        _modbus_mapping_t *memory = nullptr;
    };

    void run();
    void handleFrame(const QByteArray &frame);
    void handleRtu(const QByteArray &request);
    QByteArray serve(Station &station, const QByteArray &request);
    QByteArray unwrap(const QByteArray &frame, int *station, QByteArray *directReply);
    void putOnLine(QByteArray reply);
    int frameLength(const QByteArray &buffer) const;
    const Station *find(int id) const;
    bool isSilent(int station) const;

    SimulatedPlcOptions options_;
    std::map<int, Station> stations_;
    int masterFd_ = -1;
    int slaveFd_ = -1;
    int wake_[2] = {-1, -1};
    int pair_[2] = {-1, -1}; // libmodbus side, line-thread side
    QString slaveName_;
    std::thread thread_;
    mutable std::mutex mutex_; // the stations' memory and the counters
    Counters counters_;
    std::mt19937 random_;
};

} // namespace os350host
