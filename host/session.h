// SPDX-License-Identifier: MIT
// One run of the host: the driver set up from the options, the exchange
// loop on a link, output for people (tables) or machines (one JSON object
// per line), counters per station and the end summary.
#pragma once

#include "driver_api.h"
#include "master.h"
#include "variable_file.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <functional>
#include <map>
#include <vector>

namespace os350host {

struct DriverSettings {
    int blockSize = 32;
    int retryLimit = 2;
    int defaultStation = 1;
    bool multiStation = false;
    bool encapsulated = false;
    int writeMode = 2;
    int linkId = 0;
};

struct SessionOptions {
    DriverSettings driver;
    MasterTiming timing;
    int cycles = 0; // 0: until stopped
    bool json = false;
    bool trace = false;
    QStringList writes; // NAME=VALUE[,VALUE...], queued after the first cycle
    QStringList onces;  // variable names, read once after the first cycle
};

struct StationCounters {
    int requests = 0;
    int good = 0;
    int noReply = 0;
    int wrongLength = 0;
    int badReply = 0;              // bad CRC or not a reply
    std::map<int, int> exceptions; // by exception code
    int retries = 0;
    int giveUps = 0;
};

// Host item keys: the driver adds the key (0 to 11) to its failure codes.
enum HostKey { CyclicKey = 0, WriteKey = 1, OnceKey = 2 };

class Session {
  public:
    Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
            const SessionOptions &options, QTextStream &out);
    ~Session();

    // Checks the --write and --once arguments against the variables; false
    // with a message when one is wrong. Touches neither the driver nor the link.
    bool prepare(QString *error);
    // Runs until the cycles are done (and the host's own writes and one-off
    // reads have finished) or `stop` is set. Returns the exit status: 0, or 3
    // when a write or one-off read failed, 1 when the link failed.
    int run(const std::atomic<bool> &stop);
    void printSummary();

    const std::map<int, StationCounters> &counters() const { return counters_; }
    int completedCycles() const { return cycles_; }
    ComInfo &comInfo() { return info_; }
    // Called on the exchange thread once the driver has its settings and
    // read list, before the first exchange: from then on other threads may
    // use the driver's data functions.
    std::function<void()> onStart;
    // Called after every completed cycle, on the exchange thread.
    std::function<void(int cycle)> onCycle;

  private:
    struct PlannedWrite {
        const HostVariable *variable = nullptr;
        QByteArray data;
        int count = 0;
        int items = 0; // write items queued
        int confirmed = 0;
        bool failed = false;
        bool reported = false;
    };
    struct PlannedOnce {
        const HostVariable *variable = nullptr;
        bool queued = false;
        bool done = false;
    };
    struct FailedBlock {
        int station, areaType, first, end; // in bits or words
    };

    static void callback(int arg, int hostKey, int hostSubKey, int outcome);
    void queueHostRequests();
    void finishCycle();
    void reportFailure(const RequestRecord &request, const ExchangeResult &exchange, int status);
    void reportWrites();
    void dropPendingAfterGiveUp(int station);
    void trace(Master::Direction direction, const QByteArray &bytes);
    QString valuesText(const HostVariable &v, QList<int> *values);
    void line(const QString &text);
    void json(const QJsonObject &object);
    bool outstanding() const;

    DriverApi &api_;
    Link &link_;
    QList<HostVariable> variables_;
    QList<HostVarDesc> descs_;
    SessionOptions options_;
    QTextStream &out_;
    ComInfo info_{};
    std::vector<PlannedWrite> writes_;
    std::vector<PlannedOnce> onces_;
    std::vector<std::pair<int, int>> callbacks_; // (hostSubKey, outcome)
    std::map<int, StationCounters> counters_;
    std::vector<FailedBlock> failedThisCycle_;
    QList<double> cycleMs_;
    QList<double> turnaroundMs_;
    QElapsedTimer clock_;
    qint64 cycleStartNs_ = 0;
    int readItems_ = 0;
    int itemsThisCycle_ = 0;
    int cycles_ = 0;
    bool hostRequestsQueued_ = false;
    int hostFailures_ = 0;
};

} // namespace os350host
