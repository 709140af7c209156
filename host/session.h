// SPDX-License-Identifier: MIT
// One run of the host: the driver set up from the options, the exchange
// loop on a link, the host's own writes and one-off reads with their
// outcomes, dead stations taken out of the cyclic reads, a lost link
// reopened, counters per station and the end summary. What happens is told
// to a Reporter (tables, JSON lines, or several sinks at once).
//
// The exchange loop blocks on the thread that calls run(). Other threads
// steer it through control(): writes, one-off reads and stop.
#pragma once

#include "driver_api.h"
#include "master.h"
#include "reporter.h"
#include "run_control.h"
#include "run_stats.h"
#include "variable_file.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTextStream>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
    int cycles = 0;     // 0: until stopped
    int intervalMs = 0; // a cycle starts at most every intervalMs; 0: at once
    bool json = false;
    bool trace = false;
    QStringList writes; // NAME=VALUE[,VALUE...], queued after the first cycle
    QStringList onces;  // variable names, read once after the first cycle
};

// Host item keys: the driver adds the key (0 to 11) to its failure codes.
enum HostKey { CyclicKey = 0, WriteKey = 1, OnceKey = 2, ProbeKey = 3 };

// Back-off of the link and of demoted stations, in milliseconds.
struct Backoff {
    static constexpr int linkFirstMs = 500;
    static constexpr int linkMostMs = 30000;
    static constexpr int probeFirstMs = 2000;
    static constexpr int probeMostMs = 60000;
};

class Session {
  public:
    // Reports go to `reporter`, which must outlive the session.
    Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
            const SessionOptions &options, Reporter &reporter);
    // Reports go to `out`, as JSON lines with options.json, else as tables.
    Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
            const SessionOptions &options, QTextStream &out);
    ~Session();

    // Checks the --write and --once arguments against the variables; false
    // with a message when one is wrong. Touches neither the driver nor the link.
    bool prepare(QString *error);
    // Opens the link and runs until the cycles are done (and the host's own
    // writes and one-off reads have finished) or `stop` is set or a stop is
    // requested through control(). Returns the exit status: 0; 1 when the
    // link could not be opened at the start of a finite run or was down at
    // the end, or every exchange failed; 3 otherwise when a planned write or
    // one-off read did not succeed.
    int run(const std::atomic<bool> &stop);
    void printSummary();
    // Set when run() returned 1 because the link could not be opened at the start.
    QString startError() const { return startError_; }

    // Thread-safe steering of a running session.
    RunControl &control() { return control_; }
    // Checks a write against the variables (any thread) and queues it;
    // Accepted gives its id. A bad write is not queued and `error` says why.
    RunControl::Submit submitWrite(const QString &name, const QString &values, int *id,
                                   QString *error);
    RunControl::Submit submitOnce(const QString &name, int *id, QString *error);

    const std::map<int, StationCounters> &counters() const { return counters_; }
    const LinkCounters &linkCounters() const { return link_counters_; }
    int completedCycles() const { return cycles_; }
    std::set<int> demotedStations() const;
    ComInfo &comInfo() { return info_; }
    // Called on the exchange thread once the driver has its settings and
    // read list, before the first exchange: from then on other threads may
    // use the driver's data functions.
    std::function<void()> onStart;
    // Called after every completed cycle, on the exchange thread.
    std::function<void(int cycle)> onCycle;

  private:
    // One item the host put in the driver's write or once-read list, in the
    // list's order: the host's picture of the lists, kept in step with what
    // the driver does with them (finish the head, or drop every item of a
    // station that gave up).
    struct DriverItem {
        int key = 0, id = 0;
        int station = 0, areaType = 0, address = 0, count = 0;
    };
    struct WriteJob {
        int id = 0;
        const HostVariable *variable = nullptr;
        QByteArray data;
        int count = 0;
        int station = 0;
        bool planned = false;
        bool queued = false;
        int items = 0, pendingItems = 0, confirmed = 0;
        bool failed = false;
        QString reason;
    };
    struct OnceJob {
        int id = 0;
        const HostVariable *variable = nullptr;
        bool planned = false;
        bool queued = false;
        int pendingBlocks = 0;
        bool done = false; // its outcome has been reported
    };
    struct Demotion {
        int backoffMs = Backoff::probeFirstMs;
        qint64 nextProbeNs = 0;
        bool probing = false;
    };
    class Rows;

    static void callback(int arg, int hostKey, int hostSubKey, int outcome);
    bool makeWrite(const QString &name, const QString &values, WriteJob *job, QString *error) const;
    bool makeOnce(const QString &name, OnceJob *once, QString *error) const;
    int stationOf(const HostVariable &v) const;
    int onceBlocks(const HostVariable &v) const; // requests of a one-off read
    void takeControlRequests();
    void queueWaiting();
    bool queueWrite(WriteJob &job);
    bool queueOnce(OnceJob &job);
    void handleCallbacks();
    void finishItem(const RequestRecord &request, int status, bool success);
    void purgeAfterGiveUp(int station);
    void dropFromOnceModel(int key, int id);
    void settleIdleLists();
    void reportFinished();
    void reportWrite(const WriteJob &job, const QString &state, const QString &reason = QString());
    void reportOnce(OnceJob &job, int outcome, const QString &reason);
    void countExchange(const RequestRecord &request, const ExchangeResult &exchange, int status);
    void reportFailure(const RequestRecord &request, const ExchangeResult &exchange, int status);
    void rebuildReadList();
    void considerDemotion(int station);
    void probeDemoted();
    void probeAnswered(int station, bool answered);
    bool openLink(const std::atomic<bool> &stop);
    bool recoverLink(const std::atomic<bool> &stop, const QString &reason);
    bool waitMs(int ms, const std::atomic<bool> &stop);
    bool stopping(const std::atomic<bool> &stop) const;
    void finishCycle();
    void trace(int direction, const QByteArray &bytes);
    QList<int> valuesOf(const HostVariable &v) const;
    bool outstanding() const;
    void answerLateRequests();
    int exitStatus() const;

    DriverApi &api_;
    Link &link_;
    QList<HostVariable> variables_;
    QList<HostVarDesc> descs_;     // every variable, in file order
    QList<HostVarDesc> liveDescs_; // the ones polled now
    SessionOptions options_;
    std::unique_ptr<Reporter> ownReporter_;
    Reporter *reporter_;
    RunControl control_;
    ComInfo info_{};

    std::map<int, WriteJob> writes_; // by id, until reported
    std::map<int, OnceJob> onces_;
    std::deque<int> waitingWrites_; // ids not yet queued, in order
    std::deque<int> waitingOnces_;
    std::deque<DriverItem> writeModel_, onceModel_;
    std::vector<std::pair<std::pair<int, int>, int>> callbacks_; // ((key, subKey), outcome)
    bool plannedReleased_ = false; // the planned writes and one-off reads may go

    std::map<int, StationCounters> counters_;
    std::map<int, Demotion> demoted_;
    LinkCounters link_counters_;
    std::vector<std::array<int, 4>> failedThisCycle_; // station, area, first, end
    StreamingStats cycleMs_, turnaroundMs_;
    QElapsedTimer clock_;
    qint64 cycleStartNs_ = 0;
    int readItems_ = 0;
    int itemsThisCycle_ = 0;
    int cycles_ = 0;
    bool writeOnly_ = false;
    int intervalOverruns_ = 0;
    qint64 requests_ = 0, good_ = 0;
    int plannedFailures_ = 0;
    int writesConfirmed_ = 0, writesSent_ = 0, writesFailed_ = 0;
    int oncesSucceeded_ = 0, oncesFailed_ = 0;
    QString startError_;
    int exitStatus_ = 0;
};

} // namespace os350host
