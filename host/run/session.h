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

#include "capture/capture_writer.h"
#include "input/variable_file.h"
#include "line/master.h"
#include "output/reporter.h"
#include "output/run_stats.h"
#include "run/cycle_freshness.h"
#include "run/cycle_values.h"
#include "run/driver_api.h"
#include "run/driver_lists.h"
#include "run/exchange_tally.h"
#include "run/link_keeper.h"
#include "run/read_plan.h"
#include "run/read_schedule.h"
#include "run/request_checks.h"
#include "run/run_books.h"
#include "run/run_clock.h"
#include "run/run_control.h"
#include "run/station_health.h"

#include <QList>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace os350host {

struct SessionOptions {
    DriverSettings driver;
    MasterTiming timing;
    int cycles = 0;     // 0: until stopped
    int intervalMs = 0; // a cycle starts at most every intervalMs; 0: at once
    // With several stations, the addresses (words or bits) between two
    // variables one planned read may cover as well (see ReadPlan).
    int readGap = 0;
    // A write or one-off read from another thread that finds the link down
    // waits this long for it, then fails with the link's reason.
    int linkWaitMs = 10000;
    // The number that picks the sequence of the link's back-off pauses; 0:
    // one of the run's own.
    std::uint64_t backoffDraws = 0;
    bool json = false;
    bool trace = false;
    QStringList writes; // NAME=VALUE[,VALUE...], queued after the first cycle
    // Per entry of `writes`: given as --write-raw, raw values whatever the
    // variable's type. Entries past its end are typed writes (--write).
    std::vector<bool> rawWrites;
    QStringList onces; // variable names, read once after the first cycle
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
    // Every exchange, set-aside bytes, timeout and change of the link from
    // now on goes to `capture` too (not owned; open, outliving the run).
    void setCapture(CaptureWriter *capture) { capture_ = capture; }
    // The capture's counts so far (any thread); `on` false without one.
    CaptureSummary captureSummary() const;
    // Opens the link and runs until the cycles are done (and the host's own
    // writes and one-off reads have finished) or `stop` is set or a stop is
    // requested through control(). Returns the exit status: 0; 1 when the
    // link could not be opened at the start of a finite run or was down at
    // the end, or every exchange failed; 3 otherwise when a planned write or
    // one-off read did not succeed.
    int run(const std::atomic<bool> &stop);
    void printSummary();
    // Replaces the exit status run() returned, for the summary: a replay
    // that found a request other than the capture's ends with 1.
    void overrideExitStatus(int status) { exitStatus_ = status; }
    // Set when run() returned 1 because the link could not be opened at the start.
    QString startError() const { return startError_; }

    // Thread-safe steering of a running session.
    RunControl &control() { return control_; }
    // Checks a write of `values` (one per bit or word) to variable `index`
    // against the variables (any thread) and queues it; Accepted gives its
    // id. A bad write is not queued and `error` says why.
    RunControl::Submit submitWrite(int index, const QList<int> &values, int *id, QString *error);
    RunControl::Submit submitOnce(int index, int *id, QString *error);
    // The same with the variable's name and the values as text
    // (VALUE[,VALUE...], as --write takes them).
    RunControl::Submit submitWrite(const QString &name, const QString &values, int *id,
                                   QString *error);
    RunControl::Submit submitOnce(const QString &name, int *id, QString *error);

    const std::map<int, StationCounters> &counters() const { return tally_.stations(); }
    const LinkCounters &linkCounters() const { return linkKeeper_.counters(); }
    int completedCycles() const { return cycles_; }
    std::set<int> demotedStations() const { return health_.demoted(); }
    // The cyclic read requests per cycle, the list's and the splits.
    ReadRequestCounters readRequests() const;
    ComInfo &comInfo() { return info_; }
    // Called on the exchange thread once the driver has its settings and
    // read list, before the first exchange: from then on other threads may
    // use the driver's data functions.
    std::function<void()> onStart;
    // Called after every completed cycle, on the exchange thread.
    std::function<void(int cycle)> onCycle;
    // Called on the exchange thread at every turn of the loop: before each
    // exchange, while nothing is to be sent, and while it waits between
    // cycles or for the link. A loop stuck in an exchange or a driver call
    // does not call it (a watchdog feeds on it).
    std::function<void()> onProgress;

  private:
    // An outcome the driver's callback gave during DataCom.
    struct DriverCallback {
        int key = 0, id = 0, outcome = 0;
    };
    class Rows;
    // What a give-up means for the one-off reads whose callbacks come with
    // it: the reason of their failure, or that they go to the driver again.
    struct GiveUp {
        QString reason;                     // of the request given up
        std::map<int, QString> onceReasons; // another reason, by read id
        std::set<int> oncesAgain;           // handed to the driver again
    };

    // The callbacks of the session that runs now (one at a time).
    static std::vector<DriverCallback> *activeCallbacks_;
    Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
            const SessionOptions &options, std::unique_ptr<Reporter> own, Reporter *reporter);
    static void callback(int arg, int hostKey, int hostSubKey, int outcome);
    void takeControlRequests();
    void handOver();
    Handover handOverWrite(WriteJob &job);
    Handover handOverOnce(OnceJob &job);
    void handleCallbacks(const GiveUp *giveUp);
    void finishItem(const RequestRecord &request, bool success, const QString &failure);
    void afterGiveUp(const RequestRecord &request, int status, const QByteArray &reply);
    void handBackWrite(const DriverItem &d, const QString &giveUp);
    void settleIdleLists();
    void dropProbe(const DriverItem &probe);
    void rebuildReadList();
    void makeReadList();
    void beginCycle();
    void takeDueSet();
    void nothingToRead();
    void completeCycle();
    void splitAfterException(const VarRecord &item, const QByteArray &reply);
    void probeDemoted();
    void probeAnswered(int station, bool answered);
    void expireWhileLinkDown();
    bool stopping() const;
    bool startDriver();
    bool runDone(bool plannedGiven) const;
    bool exchangeOne(Master &master);
    void finishCycle();
    void paceCycle();
    void trace(int direction, const QByteArray &bytes);
    void captureLine(const Master::LineEvent &event);
    void captureLink(CaptureEvent event);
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
    RequestChecks checks_;
    RunControl control_;
    ComInfo info_{};
    SteadyClock clock_;

    ExchangeTally tally_;
    RunBooks books_;
    DriverLists lists_;
    StationHealth health_;
    ReadSchedule schedule_;
    CycleFreshness freshness_;
    CycleValues cycleValues_; // the values of a cycle for its output
    LinkKeeper linkKeeper_;
    std::vector<DriverCallback> callbacks_;

    // The read lists made so far for the present demotions and splits, by
    // due set, and the one the driver has now.
    struct PlannedList {
        QList<HostVarDesc> descs;
        ReadPlan plan; // with several stations
    };
    std::map<std::vector<char>, PlannedList> readLists_;
    const PlannedList *readList_ = nullptr;
    std::vector<char> alone_; // per variable: read by itself after an exception
    bool replan_ = false;     // a split waits for the next cycle
    int splits_ = 0;
    int readRequestsThisCycle_ = 0;
    int lastReadRequests_ = 0;
    qint64 allReadRequests_ = 0;

    const std::atomic<bool> *stop_ = nullptr; // while run() runs
    CaptureWriter *capture_ = nullptr;
    const Master *master_ = nullptr; // while run() runs
    qint64 captureBaseUs_ = 0;       // wall time, in µs, at the master's clock's zero
    StreamingStats cycleMs_;
    qint64 cycleStartNs_ = 0;
    qint64 periodStartNs_ = 0;
    int readItems_ = 0;
    int itemsThisCycle_ = 0;
    int cycles_ = 0;
    bool writeOnly_ = false;
    int idle_ = 0; // turns in a row with nothing to send
    int intervalOverruns_ = 0;
    QString startError_;
    int exitStatus_ = 0;
};

} // namespace os350host
