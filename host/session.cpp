// SPDX-License-Identifier: MIT
#include "session.h"

#include "areas.h"
#include "json_reporter.h"
#include "result_codes.h"
#include "table_reporter.h"
#include "values.h"

#include <QThread>

#include <algorithm>

namespace os350host {

namespace {

// The session whose callback the driver calls; one runs at a time.
Session *activeSession = nullptr;
// The driver's callback is a static function without a session, so it finds the running session's
// list through this pointer. Each entry is ((host key, host sub-key), outcome). `run()` sets it
// and the destructor clears it.
std::vector<std::pair<std::pair<int, int>, int>> *activeCallbacks = nullptr;

static_assert(ProbeKey <= os350::resultKeyLimit, "each host key has failure codes of its own");

// The most items the driver keeps in its write or once-read list.
constexpr int driverListLimit = 1024;

// What a failure code says, in plain words.
QString codeReason(int status) {
    QString reason;
    switch (os350::resultBand(status)) {
    case os350::ResultBand::BadReply:
        reason = QStringLiteral("bad reply");
        break;
    case os350::ResultBand::NoReply:
        reason = QStringLiteral("no reply");
        break;
    case os350::ResultBand::WrongLength:
        reason = QStringLiteral("wrong length");
        break;
    default:
        reason = QStringLiteral("unknown result");
        break;
    }
    // Codes from 100 up are about a request of another link.
    if (status >= os350::ResultOtherLink)
        reason += QStringLiteral(", other link");
    return reason;
}

std::unique_ptr<Reporter> makeReporter(const SessionOptions &options, QTextStream &out) {
    if (options.json)
        return std::make_unique<JsonReporter>(out);
    return std::make_unique<TableReporter>(out);
}

} // namespace

// The variables of the cycle just finished, read from the driver's cache
// one at a time as a sink asks for them.
class Session::Rows : public VariableSource {
  public:
    explicit Rows(const Session &s) : s_(s) {}
    int size() const override { return int(s_.variables_.size()); }
    const HostVariable &variable(int index) const override { return s_.variables_.at(index); }
    // The values come from the driver's cache even when the row is marked not fresh, so a sink may
    // show an old value together with the note. The first case that applies gives the note: a
    // broadcast variable, then a write-only run, then a demoted station, then a block that failed
    // in this cycle.
    VariableRow row(int index) const override {
        const HostVariable &v = s_.variables_.at(index);
        VariableRow r;
        r.variable = &v;
        r.values = s_.valuesOf(v);
        if (v.station == 0 && s_.info_.multiStation) {
            r.fresh = false;
            r.note = QStringLiteral("broadcast, never read");
        } else if (s_.writeOnly_) {
            r.fresh = false;
            r.note = QStringLiteral("not polled");
        } else if (s_.info_.multiStation && s_.demoted_.count(v.station)) {
            r.fresh = false;
            r.note = QStringLiteral("station demoted");
        } else {
            // Both ranges leave out their end. A variable at 10 with count 4 covers 10 to 13, so
            // it meets a failed block 13..20 (10 < 20 and 13 < 14) but not one that starts at 14.
            // Each `b` is {station, area, start, end}; with one station on the line the station is
            // not compared.
            const int end = v.address + v.count;
            for (const auto &b : s_.failedThisCycle_)
                if (b[1] == v.areaType && (!s_.info_.multiStation || b[0] == v.station) &&
                    v.address < b[3] && b[2] < end) {
                    r.fresh = false;
                    r.note = QStringLiteral("not read this cycle");
                    break;
                }
        }
        return r;
    }

  private:
    const Session &s_;
};

Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, Reporter &reporter)
    : api_(api), link_(link), variables_(variables), options_(options), reporter_(&reporter) {
    descs_ = toHostVarDescs(variables_);
}

// `ownReporter_` is declared before `reporter_` in the class, and members are initialised in that
// order. Swapping the declarations would make `reporter_` take its pointer from a member that is
// not built yet.
Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, QTextStream &out)
    : api_(api), link_(link), variables_(variables), options_(options),
      ownReporter_(makeReporter(options, out)), reporter_(ownReporter_.get()) {
    descs_ = toHostVarDescs(variables_);
}

Session::~Session() {
    control_.close();
    // The pointers are cleared only when they belong to this session; otherwise destroying an old
    // session would cut off the callbacks of the one that runs now.
    if (activeSession == this) {
        activeSession = nullptr;
        activeCallbacks = nullptr;
    }
}

// With one station on the line the station number in the variable file is ignored and the default
// station is used instead.
int Session::stationOf(const HostVariable &v) const {
    return options_.driver.multiStation ? v.station : options_.driver.defaultStation;
}

// This runs on the threads that call `submitWrite()` as well as on the exchange thread, so it may
// read `variables_` and `options_` but must not touch the job maps or the queues. The job keeps a
// pointer into `variables_`, so that list must not change while a job exists.
bool Session::makeWrite(const QString &name, const QString &valueText, WriteJob *job,
                        QString *error) const {
    const QString w = name + QLatin1Char('=') + valueText;
    const HostVariable *variable = nullptr;
    for (const HostVariable &v : variables_)
        if (v.name == name)
            variable = &v;
    if (!variable) {
        *error = QStringLiteral("--write %1: no variable named '%2'").arg(w, name);
        return false;
    }
    if (options_.driver.writeMode == 2 && !os350::isWritableArea(variable->areaType)) {
        *error = (QStringLiteral("--write %1: area %2 cannot be written (only ") +
                  writableAreasText() + QStringLiteral(")"))
                     .arg(w)
                     .arg(variable->areaType);
        return false;
    }
    QList<int> values;
    QString why;
    if (!parseWriteValues(valueText, *variable, &values, &why)) {
        *error = QStringLiteral("--write %1: %2").arg(w, why);
        return false;
    }
    const QByteArray data = hostWriteData(values, *variable);
    // The driver's write list holds 1024 requests; it would drop the rest
    // of a longer write without a word.
    const int requests = os350::isBitArea(variable->areaType)
                             ? int(values.size())
                             : (int(values.size()) + qMax(1, options_.driver.blockSize) - 1) /
                                   qMax(1, options_.driver.blockSize);
    // A bit costs one request, words one per started block: 10 words in blocks of 4 give (10 + 4 -
    // 1) / 4 = 3. `qMax` guards the division against a block size of 0. The limit matters in write
    // mode 2, where `queueWrite()` splits the write in the same way; a write over the limit would
    // otherwise wait at the head of the queue without end.
    if (options_.driver.writeMode == 2 && requests > driverListLimit) {
        *error = QStringLiteral("--write %1: %2 requests, more than the driver's write list "
                                "holds (%3)")
                     .arg(w)
                     .arg(requests)
                     .arg(driverListLimit);
        return false;
    }
    job->variable = variable;
    job->data = data;
    job->count = int(values.size());
    job->station = stationOf(*variable);
    return true;
}

// Bits are read as whole bytes from the byte that holds the first one. Address 13 with count 10
// gives (5 + 10 + 7) / 8 = 2 bytes, bits 8 to 23, and so 2 blocks at a block size of 1.
// `queueOnce()` works out the same length for its entries; the two must agree, or `pendingBlocks`
// would not match the entries in `onceModel_`.
int Session::onceBlocks(const HostVariable &v) const {
    const int n = qMax(1, options_.driver.blockSize);
    const int length = os350::isBitArea(v.areaType) ? (v.address % 8 + v.count + 7) / 8 : v.count;
    return (length + n - 1) / n;
}

bool Session::makeOnce(const QString &name, OnceJob *once, QString *error) const {
    for (const HostVariable &v : variables_) {
        if (v.name != name)
            continue;
        // The test goes by `stationOf()`, so a variable listed with station 0 can still be read
        // when the line has one station and the default is not 0.
        if (stationOf(v) == 0) {
            *error =
                QStringLiteral("--once %1: station 0 is a broadcast, it cannot be read").arg(name);
            return false;
        }
        if (onceBlocks(v) > driverListLimit) {
            *error = QStringLiteral("--once %1: %2 requests, more than the driver's once-read "
                                    "list holds (%3)")
                         .arg(name)
                         .arg(onceBlocks(v))
                         .arg(driverListLimit);
            return false;
        }
        once->variable = &v;
        return true;
    }
    *error = QStringLiteral("--once %1: no variable of that name").arg(name);
    return false;
}

// Call this before `run()`, which looks at the jobs made here to decide whether anything was
// planned. It stops at the first bad argument; jobs made from the arguments before it stay in the
// maps.
bool Session::prepare(QString *error) {
    for (const QString &w : options_.writes) {
        const int eq = int(w.indexOf(QLatin1Char('=')));
        // This catches a missing sign (-1) as well as an empty name (0). The split is at the first
        // sign, so a later one belongs to the values.
        if (eq <= 0) {
            *error = QStringLiteral("--write %1: expected NAME=VALUE").arg(w);
            return false;
        }
        WriteJob job;
        if (!makeWrite(w.left(eq), w.mid(eq + 1), &job, error))
            return false;
        // Planned jobs draw their ids from the same counter as requests from other threads, so an
        // id names one job in the reports whichever way it came.
        job.id = control_.nextId();
        job.planned = true;
        waitingWrites_.push_back(job.id);
        writes_[job.id] = job;
    }
    for (const QString &name : options_.onces) {
        OnceJob once;
        if (!makeOnce(name, &once, error))
            return false;
        once.id = control_.nextId();
        once.planned = true;
        waitingOnces_.push_back(once.id);
        onces_[once.id] = once;
    }
    return true;
}

// The job built here is thrown away: it serves to give the caller the error at once. The name and
// text go into the queue, and the exchange thread builds its own job from them in
// `takeControlRequests()`, so this thread leaves the maps alone.
RunControl::Submit Session::submitWrite(const QString &name, const QString &values, int *id,
                                        QString *error) {
    WriteJob job;
    if (!makeWrite(name, values, &job, error))
        return RunControl::Submit::Invalid;
    return control_.submitWrite(name, values, id);
}

RunControl::Submit Session::submitOnce(const QString &name, int *id, QString *error) {
    OnceJob once;
    if (!makeOnce(name, &once, error))
        return RunControl::Submit::Invalid;
    return control_.submitOnce(name, id);
}

// The keys come back as the host set them in the `VarRecord`: `OnceKey` with the job id, or
// `ProbeKey` with the station number. `handleCallbacks()` works through the list once `dataCom()`
// has returned.
void Session::callback(int, int hostKey, int hostSubKey, int outcome) {
    // Runs inside DataCom with the driver's list lock held: only note it.
    if (activeCallbacks)
        activeCallbacks->push_back({{hostKey, hostSubKey}, outcome});
}

void Session::trace(int direction, const QByteArray &bytes) {
    // The table is indexed by the number of a `Master::Direction`, cast to int in `run()`, so its
    // order must follow that enumeration. A value outside the table is shown as "other".
    static const char *const names[] = {"tx", "rx", "flushed", "echo", "discarded", "late"};
    TraceReport r;
    r.ms = double(clock_.nsecsElapsed()) / 1e6;
    r.direction = direction >= 0 && direction < 6 ? QString::fromLatin1(names[direction])
                                                  : QStringLiteral("other");
    r.bytes = bytes;
    reporter_->trace(r);
}

// A bit takes one byte of the output and a word takes two, low byte first: the bytes 0x34 0x12
// give 0x1234, which is 4660. Where the driver returns fewer bytes than asked for, the missing
// values become 0, so the list has `v.count` entries in either case.
QList<int> Session::valuesOf(const HostVariable &v) const {
    QByteArray out;
    api_.getRegisterData(0, v.areaType, &v.addressText, v.station, &out, v.count);
    QList<int> values;
    values.reserve(v.count);
    for (int i = 0; i < v.count; ++i) {
        int value = 0;
        if (os350::isBitArea(v.areaType))
            value = i < out.size() ? quint8(out.at(i)) : 0;
        else if (2 * i + 1 < out.size())
            value = quint8(out.at(2 * i)) | quint8(out.at(2 * i + 1)) << 8;
        values.append(value);
    }
    return values;
}

// A job stays in its map from the moment it is taken until its last report, so this covers jobs
// still waiting as well as those in the driver's lists. A finite run does not end while it is
// true.
bool Session::outstanding() const {
    return !writes_.empty() || !onces_.empty();
}

std::set<int> Session::demotedStations() const {
    std::set<int> s;
    for (const auto &d : demoted_)
        s.insert(d.first);
    return s;
}

// ---- the host's writes and one-off reads

void Session::reportWrite(const WriteJob &job, const QString &state, const QString &reason) {
    // A write can be reported more than once, first as queued and later with its outcome. The
    // counters are therefore left to the callers and not raised here.
    WriteReport r;
    r.id = job.id;
    r.name = job.variable ? job.variable->name : QString();
    r.state = state;
    r.station = job.station;
    r.requests = job.items;
    r.confirmed = job.confirmed;
    r.reason = reason;
    r.planned = job.planned;
    reporter_->write(r);
}

void Session::reportOnce(OnceJob &job, int outcome, const QString &reason) {
    // The mark is what makes the first outcome final. The job itself stays in `onces_` until
    // `reportFinished()` removes it, so later code can still find it by its id.
    job.done = true;
    OnceReport r;
    r.id = job.id;
    r.name = job.variable ? job.variable->name : QString();
    r.callbackOutcome = outcome;
    r.planned = job.planned;
    r.reason = reason;
    if (outcome == 1) {
        r.outcome = QStringLiteral("success");
        // The values are those in the driver's cache at this moment, so report a success after the
        // driver has taken in the reply and before another exchange can replace them.
        r.values = valuesOf(*job.variable);
        ++oncesSucceeded_;
    } else {
        r.outcome = outcome == 2 ? QStringLiteral("failure") : QStringLiteral("refused");
        // Outcome 0 stands for two cases, a read the driver refused and one it finished without a
        // callback. The start of the reason tells them apart, so the text passed by
        // `reportFinished()` must go on beginning with these words.
        if (outcome == 0 && reason.startsWith(QLatin1String("the driver finished")))
            r.outcome = QStringLiteral("failure");
        ++oncesFailed_;
        if (job.planned)
            ++plannedFailures_;
    }
    reporter_->once(r);
}

// Requests from other threads. A bad one is reported as refused with its id.
void Session::takeControlRequests() {
    RunControl::Request request;
    while (control_.take(&request)) {
        QString error;
        if (request.kind == RunControl::Kind::Write) {
            WriteJob job;
            job.id = request.id;
            // The request carries only a name and text, so the full check runs again here. This
            // run of it yields the pointer to the variable and the data to write.
            if (!makeWrite(request.name, request.values, &job, &error)) {
                WriteReport r;
                r.id = request.id;
                r.name = request.name;
                r.state = QStringLiteral("refused");
                r.reason = error;
                reporter_->write(r);
                ++writesFailed_;
                continue;
            }
            // The wait allowed during a lost link counts from this moment. `prepare()` sets no
            // arrival time, so planned jobs are not expired by `expireWhileLinkDown()`.
            job.arrivedNs = clock_.nsecsElapsed();
            writes_[job.id] = job;
            waitingWrites_.push_back(job.id);
        } else {
            OnceJob once;
            once.id = request.id;
            if (!makeOnce(request.name, &once, &error)) {
                OnceReport r;
                r.id = request.id;
                r.name = request.name;
                r.outcome = QStringLiteral("refused");
                r.reason = error;
                reporter_->once(r);
                ++oncesFailed_;
                continue;
            }
            once.arrivedNs = clock_.nsecsElapsed();
            onces_[once.id] = once;
            waitingOnces_.push_back(once.id);
        }
    }
}

// While the link is down, requests from other threads are taken as they
// come; those not yet handed to the driver fail once they have waited
// options_.linkWaitMs, with the link's reason. (What the driver already
// holds goes out when the link is back, and is reported then.)
void Session::expireWhileLinkDown() {
    // `waitMs()` calls this between its short sleeps, so a request that arrives in the middle of a
    // long pause is noticed within about 20 ms.
    takeControlRequests();
    const qint64 now = clock_.nsecsElapsed();
    const qint64 limit = qint64(options_.linkWaitMs) * 1000000;
    const QString reason =
        QStringLiteral("link down (%1); not sent within %2 ms")
            .arg(linkDownReason_.isEmpty() ? QStringLiteral("no reason given") : linkDownReason_)
            .arg(options_.linkWaitMs);
    for (auto it = waitingWrites_.begin(); it != waitingWrites_.end();) {
        const auto job = writes_.find(*it);
        // The wait runs from the arrival of the request, not from the loss of the link. With a
        // limit of 10000 ms, a request that had already waited 4 s when the link went is failed
        // about 6 s later. Jobs with a negative arrival time are left in the queue.
        if (job == writes_.end() || job->second.queued || job->second.arrivedNs < 0 ||
            now - job->second.arrivedNs < limit) {
            ++it;
            continue;
        }
        reportWrite(job->second, QStringLiteral("failed"), reason);
        ++writesFailed_;
        // The id in `*it` has been used for the last time above, so the job goes first and the
        // queue entry after it. `erase()` returns the next entry, which keeps the loop going.
        writes_.erase(job);
        it = waitingWrites_.erase(it);
    }
    for (auto it = waitingOnces_.begin(); it != waitingOnces_.end();) {
        const auto job = onces_.find(*it);
        if (job == onces_.end() || job->second.queued || job->second.arrivedNs < 0 ||
            now - job->second.arrivedNs < limit) {
            ++it;
            continue;
        }
        OnceReport r;
        r.id = job->second.id;
        r.name = job->second.variable ? job->second.variable->name : QString();
        r.outcome = QStringLiteral("failure");
        r.reason = reason;
        reporter_->once(r);
        ++oncesFailed_;
        onces_.erase(job);
        it = waitingOnces_.erase(it);
    }
}

// Hands waiting writes and one-off reads to the driver, in order, as long as
// the driver's list takes each of them whole and unmerged: a write to a
// place that still has a write queued waits until that one is done (the
// driver would otherwise replace the queued one without a word), and
// nothing is added that would take a list past its limit (the driver would
// drop it without a word).
void Session::queueWaiting() {
    // The loop stops at the first job that cannot go yet instead of looking behind it. That keeps
    // writes in the order they were given, so a later value for a place cannot overtake an earlier
    // one.
    while (!waitingWrites_.empty()) {
        auto it = writes_.find(waitingWrites_.front());
        if (it == writes_.end()) {
            waitingWrites_.pop_front();
            continue;
        }
        // Planned jobs wait for the end of the first cycle. As the queue is strictly in order, a
        // planned job at its head also holds back the requests that came after it.
        if (it->second.planned && !plannedReleased_)
            break;
        if (!queueWrite(it->second))
            break; // waits for the list to make room
        // `queueWrite()` may have erased the job when it was only cached, so `it` must not be used
        // after that call. The id is removed from the front of the queue without it.
        waitingWrites_.pop_front();
    }
    while (!waitingOnces_.empty()) {
        auto it = onces_.find(waitingOnces_.front());
        if (it == onces_.end()) {
            waitingOnces_.pop_front();
            continue;
        }
        if (it->second.planned && !plannedReleased_)
            break;
        // A refused read also returns true here: it has been reported already, and trying it again
        // would report it twice.
        if (!queueOnce(it->second))
            break;
        waitingOnces_.pop_front();
    }
    // A write the driver refused has no request in its list, so no exchange will ever finish it.
    // This call reports it in the same turn.
    reportFinished();
}

// True means that the driver was asked, even if it refused, and the job leaves the waiting queue.
// False means that nothing has been changed and the same job is to be tried again on a later turn.
bool Session::queueWrite(WriteJob &job) {
    const HostVariable &v = *job.variable;
    // In the other write modes the job gets no entry in `writeModel_`, so there are no requests to
    // wait for. An accepted write is reported as cached and ends here.
    if (options_.driver.writeMode != 2) {
        const int result = api_.setRegisterData(&v.name, v.areaType, &v.addressText, v.station,
                                                &job.data, job.count, WriteKey, job.id);
        job.queued = true;
        if (result == 0) {
            job.failed = true;
            job.reason = QStringLiteral("refused by the driver");
        } else {
            reportWrite(job, QStringLiteral("cached"),
                        QStringLiteral("write mode %1").arg(options_.driver.writeMode));
            // This destroys the object `job` refers to, so the function must return without
            // touching it again.
            writes_.erase(job.id);
            return true;
        }
        return true;
    }
    // The requests the driver splits the write into: one per bit, or one
    // per block of words.
    std::vector<DriverItem> items;
    const int a = v.address;
    if (os350::isBitArea(v.areaType)) {
        for (int i = 0; i < job.count; ++i)
            items.push_back({WriteKey, job.id, job.station, v.areaType, a + i, 1});
    } else {
        // Each block takes up to `b` words and the last one the rest: 10 words from address 100 in
        // blocks of 4 become 100 with 4, 104 with 4 and 108 with 2.
        const int b = qMax(1, options_.driver.blockSize);
        for (int c = 0; c * b < job.count; ++c)
            items.push_back(
                {WriteKey, job.id, job.station, v.areaType, a + c * b, qMin(b, job.count - c * b)});
    }
    // The room is checked for the write as a whole. Handing over a part would leave a job whose
    // remaining requests nobody sends.
    if (int(writeModel_.size() + items.size()) > driverListLimit)
        return false;
    // Two requests count as the same place when station, area, address and count are all equal;
    // one that merely overlaps a queued request is let through. The check comes before the driver
    // is called, since a merge could not be undone afterwards.
    for (const DriverItem &n : items)
        for (const DriverItem &q : writeModel_)
            if (q.station == n.station && q.areaType == n.areaType && q.address == n.address &&
                q.count == n.count)
                return false;
    // `writeModel_` mirrors the driver's write list, and the driver's answer is read as the length
    // of that list after the call. The length before it is needed to tell how many requests were
    // added.
    const int before = int(writeModel_.size());
    const int result = api_.setRegisterData(&v.name, v.areaType, &v.addressText, v.station,
                                            &job.data, job.count, WriteKey, job.id);
    job.queued = true;
    job.items = int(items.size());
    if (result == 0) {
        job.failed = true;
        job.reason = QStringLiteral("refused by the driver");
        job.items = 0;
        return true;
    }
    // Nothing can have been merged (no write to the same place is queued),
    // so the driver took the first requests, as many as its list grew by.
    const int taken = qBound(0, result - before, job.items);
    // With 5 requests in the list and 3 to add, an answer of 8 means that all 3 were taken; an
    // answer of 7 means 2, and the third is not waited for. `qBound` keeps an odd answer between 0
    // and the number of requests. Only what was taken enters the mirror, or its head would no
    // longer match the driver's.
    for (int i = 0; i < taken; ++i)
        writeModel_.push_back(items[std::size_t(i)]);
    job.pendingItems = taken;
    // The job is marked failed but not reported as such yet: the requests that were taken still go
    // out, and `reportFinished()` waits until they are done.
    if (taken != job.items) {
        // Never expected: the driver did not take the whole write, so it is
        // not confirmed.
        job.failed = true;
        job.reason = QStringLiteral("the driver did not queue every request (write list %1, "
                                    "expected %2)")
                         .arg(result)
                         .arg(before + job.items);
    }
    reportWrite(job, QStringLiteral("queued"));
    return true;
}

bool Session::queueOnce(OnceJob &job) {
    const HostVariable &v = *job.variable;
    const int n = qMax(1, options_.driver.blockSize);
    int length = v.count, start = v.address, step = n;
    // The driver works on whole bytes here, while addresses count bits. Address 13 starts at 13 /
    // 8 * 8 = 8, and a block of `n` bytes moves the address on by `n` * 8.
    if (os350::isBitArea(v.areaType)) {
        start = v.address / 8 * 8;
        length = (v.address % 8 + v.count + 7) / 8;
        step = n * 8;
    }
    const int blocks = onceBlocks(v);
    // As with writes, the whole read must fit. False leaves the job at the front of the queue
    // until blocks ahead of it are finished.
    if (int(onceModel_.size()) + blocks > driverListLimit)
        return false;
    VarRecord item;
    item.hostKey = OnceKey;
    item.hostSubKey = job.id;
    item.name = v.name;
    item.addressText = v.addressText;
    item.areaType = v.areaType;
    item.count = v.count;
    item.station = v.station;
    item.encapsulated = info_.encapsulated;
    item.linkId = info_.linkId;
    job.queued = true;
    const int result = api_.addListOnceReadVar(&item, 0);
    // `reportOnce()` marks the job done, and no block is entered for it. `queueWaiting()` then
    // calls `reportFinished()`, which removes the job without a second report.
    if (result == 0) {
        reportOnce(job, 0, QStringLiteral("refused by the driver"));
        return true;
    }
    const int station = stationOf(v);
    // The last block takes the remainder, or a full block when there is none: a length of 10 in
    // blocks of 4 gives 4, 4 and 2, and a length of 8 gives 4 and 4.
    for (int k = 0; k < blocks; ++k)
        onceModel_.push_back({OnceKey, job.id, station, v.areaType, start + k * step,
                              k == blocks - 1 && length % n ? length % n : n});
    job.pendingBlocks = blocks;
    return true;
}

// Outcomes the driver's callback gave during the last DataCom. The first
// outcome of a one-off read is final.
void Session::handleCallbacks() {
    // This runs after `dataCom()` has returned and before `finishItem()`. The order matters: a
    // read reported here has its entries removed by id, and `finishItem()` then sees that the head
    // is not the one it looks for and leaves the list alone.
    for (const auto &cb : callbacks_) {
        const int key = cb.first.first, id = cb.first.second, outcome = cb.second;
        if (key == ProbeKey) {
            // For a probe the sub-key is the station number, not a job id, so it can be passed on
            // as the station.
            dropFromOnceModel(ProbeKey, id);
            probeAnswered(id, outcome == 1);
            continue;
        }
        if (key != OnceKey)
            continue;
        // The driver reports a one-off read once none of its blocks is left
        // in its list, whichever way they went.
        dropFromOnceModel(OnceKey, id);
        auto it = onces_.find(id);
        // A later outcome for the same read finds `done` set, or no job at all, and is dropped.
        // Without this the read would be counted and reported twice.
        if (it == onces_.end() || it->second.done)
            continue;
        reportOnce(it->second, outcome == 1 ? 1 : 2, QString());
    }
    callbacks_.clear();
}

// The driver finished the item of `request` (answered every frame, or gave
// up): its list lost its head.
void Session::finishItem(const RequestRecord &request, int status, bool success) {
    const VarRecord &item = request.item;
    // Operation 1 marks a write, whose requests are finished in the order of the list, so the head
    // of the mirror is the one concerned.
    if (item.operation == 1) {
        if (writeModel_.empty())
            return;
        const DriverItem head = writeModel_.front();
        writeModel_.pop_front();
        auto it = writes_.find(head.id);
        if (head.key != WriteKey || head.id != item.hostSubKey || it == writes_.end())
            return;
        WriteJob &job = it->second;
        // The count goes down for a failed request too, because `reportFinished()` waits for it to
        // reach 0 whatever the outcome was.
        --job.pendingItems;
        if (success) {
            ++job.confirmed;
        } else if (!job.failed) {
            // The first failure gives the reason. Later ones do not overwrite it, as they are
            // often a result of the first.
            job.failed = true;
            job.reason = QStringLiteral("station %1 gave up, code %2: %3")
                             .arg(item.station)
                             .arg(status)
                             .arg(codeReason(status));
        }
    } else if (item.hostKey == OnceKey || item.hostKey == ProbeKey) {
        // Already gone when the callback reported the read.
        if (onceModel_.empty() || onceModel_.front().key != item.hostKey ||
            onceModel_.front().id != item.hostSubKey)
            return;
        const DriverItem head = onceModel_.front();
        onceModel_.pop_front();
        // For a one-off read this only keeps the block count in step with the mirror. Success or
        // failure of the read comes through the callback.
        if (head.key == OnceKey) {
            auto it = onces_.find(head.id);
            if (it != onces_.end())
                --it->second.pendingBlocks;
        }
    }
}

void Session::dropFromOnceModel(int key, int id) {
    // The blocks of one read are removed wherever they stand in the list, not just at its head.
    // `pendingBlocks` goes down once per block removed, so the job can be cleared as soon as none
    // is left.
    for (auto it = onceModel_.begin(); it != onceModel_.end();) {
        if (it->key != key || it->id != id) {
            ++it;
            continue;
        }
        if (key == OnceKey) {
            auto job = onces_.find(id);
            if (job != onces_.end())
                --job->second.pendingBlocks;
        }
        it = onceModel_.erase(it);
    }
}

// With nothing to send several times in a row the driver's write and
// once-read lists are empty (it serves them before anything else). Items
// the host still counts as queued then left without a request (the driver
// drops an item it cannot frame): their writes have failed.
void Session::settleIdleLists() {
    // The count is lowered once per entry, so a write with three entries left reaches 0 by the end
    // of the loop. The mirror is cleared after it, and `reportFinished()` then reports these
    // writes as failed.
    for (const DriverItem &d : writeModel_) {
        auto job = writes_.find(d.id);
        if (job == writes_.end())
            continue;
        --job->second.pendingItems;
        if (!job->second.failed) {
            job->second.failed = true;
            job->second.reason = QStringLiteral("the driver sent no request for it");
        }
    }
    writeModel_.clear();
    for (const DriverItem &d : onceModel_) {
        if (d.key == OnceKey) {
            auto job = onces_.find(d.id);
            if (job != onces_.end())
                --job->second.pendingBlocks;
        } else if (d.key == ProbeKey) {
            // The probe is only marked as no longer under way; the back-off is not doubled, since
            // the station never had a chance to answer. Its time has already passed, so
            // `probeDemoted()` can send another on the next turn.
            auto p = demoted_.find(d.id);
            if (p != demoted_.end())
                p->second.probing = false;
        }
    }
    onceModel_.clear();
    reportFinished();
}

// After a give-up the driver drops the queued writes and one-off reads of
// the station (of every station with one station), without a word for the
// writes. The host's picture of the lists loses the same items; their
// writes have failed.
void Session::purgeAfterGiveUp(int station) {
    // `run()` calls this after `finishItem()`, so the request that was given up has already left
    // the mirror with its own reason. What is removed here was queued behind it and was dropped
    // without being given up itself.
    auto dropped = [&](const DriverItem &d) { return !info_.multiStation || d.station == station; };
    for (auto it = writeModel_.begin(); it != writeModel_.end();) {
        if (!dropped(*it)) {
            ++it;
            continue;
        }
        auto job = writes_.find(it->id);
        if (job != writes_.end()) {
            --job->second.pendingItems;
            // A write that had already failed keeps its first reason, which says more than that
            // the rest of it was dropped.
            if (!job->second.failed) {
                job->second.failed = true;
                job->second.reason =
                    QStringLiteral("dropped by the driver when station %1 gave up").arg(station);
            }
        }
        it = writeModel_.erase(it);
    }
    for (auto it = onceModel_.begin(); it != onceModel_.end();) {
        if (!dropped(*it)) {
            ++it;
            continue;
        }
        if (it->key == OnceKey) {
            auto job = onces_.find(it->id);
            if (job != onces_.end())
                --job->second.pendingBlocks;
        } else if (it->key == ProbeKey) {
            auto d = demoted_.find(it->id);
            // A probe dropped with the others counts as not answered, so its back-off doubles.
            // That path leaves `onceModel_` alone, which is why `it` is still valid for the erase
            // below.
            if (d != demoted_.end() && d->second.probing)
                probeAnswered(it->id, false);
        }
        it = onceModel_.erase(it);
    }
}

// Reports every write whose requests are all finished, and every one-off
// read the driver is done with, once.
void Session::reportFinished() {
    for (auto it = writes_.begin(); it != writes_.end();) {
        WriteJob &job = it->second;
        // A job that is not queued yet also has nothing pending, so both conditions are needed:
        // without the first, a write still waiting its turn would be reported as finished.
        if (!job.queued || job.pendingItems > 0) {
            ++it;
            continue;
        }
        if (job.failed || job.confirmed < job.items) {
            // No items means that the driver refused the write outright; with items, at least one
            // request was lost or given up. A write of three blocks with two confirmed is reported
            // as failed, with 2 of 3 in the counts.
            reportWrite(job, job.items == 0 ? QStringLiteral("refused") : QStringLiteral("failed"),
                        job.reason.isEmpty() ? QStringLiteral("not every request was confirmed")
                                             : job.reason);
            ++writesFailed_;
            if (job.planned)
                ++plannedFailures_;
        } else if (job.station == 0) {
            // No station replies to a broadcast, so the most that can be said of such a write is
            // that it went out. It has a counter of its own for the same reason.
            reportWrite(job, QStringLiteral("sent"));
            ++writesSent_;
        } else {
            reportWrite(job, QStringLiteral("confirmed"));
            ++writesConfirmed_;
        }
        it = writes_.erase(it);
    }
    for (auto it = onces_.begin(); it != onces_.end();) {
        OnceJob &job = it->second;
        // A read that was reported earlier is kept until its last block has left the mirror. The
        // job is then removed without another report.
        if (!job.queued || job.pendingBlocks > 0) {
            ++it;
            continue;
        }
        if (!job.done) {
            // Every block is gone from the driver's list and no callback came.
            reportOnce(job, 0, QStringLiteral("the driver finished it without a callback"));
        }
        it = onces_.erase(it);
    }
}

// ---- counters and failures

void Session::countExchange(const RequestRecord &request, const ExchangeResult &exchange,
                            int status) {
    // This is called once per exchange, so each try counts as a request. A read answered at the
    // third try after two silent ones adds 3 requests, 2 without reply, 2 retries, 1 good and no
    // give-up.
    StationCounters &c = counters_[request.item.station];
    ++c.requests;
    ++requests_;
    c.discardedBytes += exchange.discarded;
    c.lateBytes += exchange.late;
    c.staleBytes += exchange.stale.size();
    // The count is of silent tries in a row. A single byte, even of a broken reply, shows that
    // something is there and sets it back to 0, so the station is not demoted.
    // `considerDemotion()` relies on this.
    if (exchange.reply.isEmpty())
        ++c.silentTries;
    else
        c.silentTries = 0;
    // A negative turnaround means that none was measured; adding it would spoil the statistics.
    if (exchange.turnaroundUs >= 0)
        turnaroundMs_.add(double(exchange.turnaroundUs) / 1000.0);
    if (os350::isSuccess(status)) {
        ++c.good;
        ++good_;
        return;
    }
    const int got = int(exchange.reply.size());
    // The exception test comes first because such a reply need not have the expected length and
    // would otherwise be counted as a wrong length. Its code is the byte at index 2. An expected
    // length of -1 means that the length was not known beforehand, so the length test is skipped.
    if (isExceptionReply(exchange.reply))
        ++c.exceptions[quint8(exchange.reply.at(2))];
    else if (got == 0)
        ++c.noReply;
    else if (request.expectedLength != -1 && got != request.expectedLength)
        ++c.wrongLength;
    else
        ++c.badReply;
    // A failed exchange is either followed by another try of the same request or is the end of it,
    // so retries and give-ups together make up the failed exchanges.
    if (status == os350::ResultRetry)
        ++c.retries;
    else
        ++c.giveUps;
    reportFailure(request, exchange, status);
}

void Session::reportFailure(const RequestRecord &request, const ExchangeResult &exchange,
                            int status) {
    const VarRecord &item = request.item;
    FailureReport r;
    r.bytes = int(exchange.reply.size());
    r.expected = request.expectedLength;
    // At a give-up the status itself says what went wrong. While the driver still retries, the
    // status says no more than that, so the reason is worked out from the number of bytes.
    if (status != os350::ResultRetry)
        r.reason = codeReason(status);
    else if (r.bytes == 0)
        r.reason = QStringLiteral("no reply");
    else if (r.expected != -1 && r.bytes != r.expected)
        r.reason = QStringLiteral("wrong length");
    else
        r.reason = QStringLiteral("bad reply");
    if (isExceptionReply(exchange.reply)) {
        r.exception = quint8(exchange.reply.at(2));
        r.exceptionText = exceptionText(r.exception);
    }
    r.detail = r.reason == QLatin1String("bad reply")
                   ? QStringLiteral("bad CRC or not a reply")
                   : QStringLiteral("%1 of %2 bytes").arg(r.bytes).arg(r.expected);
    r.code = status;
    r.retry = status == os350::ResultRetry;
    // A retry limit of 2 allows 3 tries. A retry takes its number from the driver's retry count,
    // read after `dataCom()`; a give-up is shown as the last try, 3 of 3.
    r.tries = info_.retryLimit + 1;
    r.tryNumber = r.retry ? info_.retryCount : r.tries;
    r.station = item.station;
    r.area = item.areaType;
    r.address = item.address;
    r.write = item.operation == 1;
    reporter_->failure(r);
}

// ---- dead stations

void Session::rebuildReadList() {
    // The new list leaves out broadcast variables and demoted stations, so `demoted_` must be up
    // to date before this is called. `descs_` has the order of `variables_`, which lets one index
    // serve both.
    liveDescs_.clear();
    for (int i = 0; i < variables_.size(); ++i) {
        const HostVariable &v = variables_.at(i);
        if (stationOf(v) == 0)
            continue; // a broadcast variable is never read
        if (info_.multiStation && demoted_.count(v.station))
            continue;
        liveDescs_.append(descs_.at(i));
    }
    // The result is the number of read requests in a round. `run()` compares it with the finished
    // ones to tell when a cycle is complete, so it must come from the list the driver has now.
    readItems_ = liveDescs_.isEmpty() ? 0 : api_.reCreatReadVarList(&liveDescs_);
    // The driver is given an empty list too, instead of being left with the one it had, which
    // could still name stations that are no longer to be read.
    if (liveDescs_.isEmpty()) {
        QList<HostVarDesc> none;
        api_.reCreatReadVarList(&none);
    }
    // The round starts again on the new list.
    itemsThisCycle_ = 0;
}

// A station whose request was given up without a byte of reply on any try
// is left out of the cyclic reads, as long as another station is still
// polled; it is probed with one read after a back-off.
void Session::considerDemotion(int station) {
    if (!info_.multiStation || station == 0 || demoted_.count(station))
        return;
    const StationCounters &c = counters_[station];
    // `countExchange()` must have counted the last try before this. With a retry limit of 2, three
    // silent tries in a row are needed; after two silent tries and a broken reply the count is 0.
    if (c.silentTries < info_.retryLimit + 1)
        return;
    bool otherLive = false, hasVariables = false;
    for (const HostVariable &v : variables_) {
        if (v.station == station)
            hasVariables = true;
        else if (v.station != 0 && !demoted_.count(v.station))
            otherLive = true;
    }
    // Without another station to poll, leaving this one out would gain nothing: the cycle would
    // have no reads left. A station that has no variable could not be probed either.
    if (!otherLive || !hasVariables)
        return;
    Demotion d;
    d.nextProbeNs = clock_.nsecsElapsed() + qint64(d.backoffMs) * 1000000;
    // The entry must be in `demoted_` before `rebuildReadList()` runs, because that is where the
    // rebuild looks up which stations to leave out.
    demoted_[station] = d;
    ++counters_[station].demotions;
    rebuildReadList();
    StationReport r;
    r.station = station;
    r.state = QStringLiteral("demoted");
    r.backoffMs = d.backoffMs;
    r.reason = QStringLiteral("gave up without any reply");
    reporter_->station(r);
}

void Session::probeDemoted() {
    const qint64 now = clock_.nsecsElapsed();
    for (auto &entry : demoted_) {
        Demotion &d = entry.second;
        // One probe per station is under way at most. A station that is not due yet costs this one
        // comparison per turn.
        if (d.probing || now < d.nextProbeNs)
            continue;
        const HostVariable *first = nullptr;
        for (const HostVariable &v : variables_)
            if (v.station == entry.first) {
                first = &v;
                break;
            }
        // With the list full, the due time is left as it is, so the probe is tried again on the
        // next turn.
        if (!first || int(onceModel_.size()) >= driverListLimit)
            continue;
        VarRecord item;
        item.hostKey = ProbeKey;
        item.hostSubKey = entry.first;
        item.name = first->name;
        item.addressText = first->addressText;
        item.areaType = first->areaType;
        // One value is enough to see whether the station answers, and it keeps the time lost to a
        // station that is still dead as short as a read can be.
        item.count = 1;
        item.station = entry.first;
        item.encapsulated = info_.encapsulated;
        item.linkId = info_.linkId;
        if (api_.addListOnceReadVar(&item, 0) == 0) {
            // The driver refused the probe, so the station was not asked: the pause starts again
            // at the same length instead of being doubled.
            d.nextProbeNs = now + qint64(d.backoffMs) * 1000000;
            continue;
        }
        // The station number also serves as the id of the entry, which is how `handleCallbacks()`
        // and `purgeAfterGiveUp()` get from the probe back to the station.
        onceModel_.push_back(
            {ProbeKey, entry.first, entry.first, item.areaType, item.address, item.count});
        d.probing = true;
        ++counters_[entry.first].probes;
        StationReport r;
        r.station = entry.first;
        r.state = QStringLiteral("probe");
        reporter_->station(r);
    }
}

void Session::probeAnswered(int station, bool answered) {
    auto it = demoted_.find(station);
    // An outcome can come from the driver's callback or from the purge after a give-up. Whichever
    // is second finds `probing` false and stops here, so the back-off doubles once per probe.
    if (it == demoted_.end() || !it->second.probing)
        return;
    Demotion &d = it->second;
    d.probing = false;
    StationReport r;
    r.station = station;
    if (answered) {
        // This destroys the entry `d` refers to. It also has to come before `rebuildReadList()`,
        // which would otherwise leave the station out again.
        demoted_.erase(it);
        ++counters_[station].restorations;
        counters_[station].silentTries = 0;
        rebuildReadList();
        r.state = QStringLiteral("restored");
    } else {
        // A pause of 2000 ms becomes 4000 ms and so on up to the limit, so a station that stays
        // dead takes less and less time from the others.
        d.backoffMs = qMin(d.backoffMs * 2, int(Backoff::probeMostMs));
        d.nextProbeNs = clock_.nsecsElapsed() + qint64(d.backoffMs) * 1000000;
        r.state = QStringLiteral("demoted");
        r.backoffMs = d.backoffMs;
        r.reason = QStringLiteral("no reply to the probe");
    }
    reporter_->station(r);
}

// ---- the link

bool Session::stopping(const std::atomic<bool> &stop) const {
    // `stop` is the caller's flag and may be set from a signal handler; the other request comes
    // through `control()` from another thread. Either one ends the loop and its waits.
    return stop.load() || control_.stopRequested();
}

// Sleeps `ms`, waking early for a stop; false when stopped.
bool Session::waitMs(int ms, const std::atomic<bool> &stop) {
    QElapsedTimer t;
    t.start();
    while (!stopping(stop)) {
        // With 0 ms left the function returns true without sleeping. A stop is looked at first, so
        // it gives false even then.
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            return true;
        // Short steps: a signal handler sets `stop` without waking anyone.
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, 20)));
        // While the link is down the main loop does not turn, so requests from other threads are
        // taken in and expired from here. `recoverLink()` must set `down` before it waits.
        if (link_counters_.down)
            expireWhileLinkDown();
    }
    return false;
}

bool Session::openLink(const std::atomic<bool> &stop) {
    QString error;
    if (link_.open(&error))
        return true;
    // A run with a set number of cycles gives up at once, and its exit status is 1. One that runs
    // until stopped treats a link that does not open like one that was lost and keeps trying.
    if (options_.cycles > 0) {
        startError_ = error;
        link_counters_.failedAtStart = true;
        return false;
    }
    link_counters_.failedAtStart = true;
    return recoverLink(stop, error);
}

// Reopens the link after `reason`, with a growing pause between tries,
// until it works (true) or the run is stopped (false).
bool Session::recoverLink(const std::atomic<bool> &stop, const QString &reason) {
    // Both are set before the first pause, because `expireWhileLinkDown()` puts the reason into
    // the failures it reports during that pause.
    link_counters_.down = true;
    linkDownReason_ = reason;
    QElapsedTimer down;
    down.start();
    LinkReport lost;
    lost.state = QStringLiteral("lost");
    lost.link = link_.describe();
    lost.reason = reason;
    reporter_->link(lost);
    // The broken link is closed before the pause, so that the next `open()` starts from a closed
    // link.
    link_.close();
    int delay = Backoff::linkFirstMs;
    for (int attempt = 1;; ++attempt) {
        // The pause comes before the first try as well, and it doubles after each failed one up to
        // the limit. On a stop `down` stays true, which makes `exitStatus()` return 1.
        if (!waitMs(delay, stop)) {
            link_counters_.downMs += double(down.nsecsElapsed()) / 1e6;
            return false;
        }
        ++link_counters_.reopenAttempts;
        QString error;
        if (link_.open(&error)) {
            linkDownReason_.clear();
            ++link_counters_.reopens;
            link_counters_.down = false;
            const double ms = double(down.nsecsElapsed()) / 1e6;
            link_counters_.downMs += ms;
            LinkReport back;
            back.state = QStringLiteral("restored");
            back.link = link_.describe();
            back.attempt = attempt;
            back.downMs = ms;
            reporter_->link(back);
            // Every variable is read again before the next cycle is shown.
            itemsThisCycle_ = 0;
            return true;
        }
        link_.close();
        // The newest error replaces the first reason, so requests that expire from now on name
        // what keeps the link down at present.
        linkDownReason_ = error;
        delay = qMin(delay * 2, int(Backoff::linkMostMs));
        LinkReport retry;
        retry.state = QStringLiteral("retry");
        retry.link = link_.describe();
        retry.reason = error;
        retry.attempt = attempt;
        // `delay` has been doubled already, so this is the length of the pause that starts now,
        // not of the one just over.
        retry.retryInMs = delay;
        reporter_->link(retry);
    }
}

// ---- cycles

void Session::finishCycle() {
    ++cycles_;
    const qint64 now = clock_.nsecsElapsed();
    const double ms = double(now - cycleStartNs_) / 1e6;
    cycleMs_.add(ms);
    Rows rows(*this);
    CycleReport report;
    report.cycle = cycles_;
    report.ms = ms;
    // Counting the variables that are not fresh costs one pass; with long
    // lists only the failed blocks are looked at.
    int notFresh = 0;
    // The pass over the variables is left out when none of them can be stale. With several
    // stations it is made in each cycle, since some variables may be broadcast ones.
    if (!failedThisCycle_.empty() || !demoted_.empty() || (info_.multiStation && !writeOnly_)) {
        for (int i = 0; i < rows.size(); ++i) {
            const HostVariable &v = variables_.at(i);
            bool fresh = !(info_.multiStation && (v.station == 0 || demoted_.count(v.station)));
            if (fresh) {
                const int end = v.address + v.count;
                for (const auto &b : failedThisCycle_)
                    if (b[1] == v.areaType && (!info_.multiStation || b[0] == v.station) &&
                        v.address < b[3] && b[2] < end)
                        fresh = false;
            }
            // The bool adds 1 for a variable that is not fresh and 0 otherwise, so a variable hit
            // by several failed blocks is counted once.
            notFresh += !fresh;
        }
    }
    report.notFresh = notFresh;
    // The report goes out before `failedThisCycle_` is cleared, because `Rows` reads it whenever a
    // sink asks for a row. Cleared earlier, the values that were not read would be shown as fresh.
    reporter_->cycle(report, rows);
    failedThisCycle_.clear();
    cycleStartNs_ = now;
    if (onCycle)
        onCycle(cycles_);
}

// The first case that applies decides. A link that is down, or a run without one good reply, gives
// 1 even when a planned write failed too; 3 is for a run that worked otherwise.
int Session::exitStatus() const {
    if (link_counters_.down || !startError_.isEmpty())
        return 1;
    if (requests_ > 0 && good_ == 0)
        return 1;
    int pending = 0;
    // Only planned jobs count here. A write from another thread that is still open when the run is
    // stopped does not change the exit status.
    for (const auto &w : writes_)
        pending += w.second.planned;
    for (const auto &o : onces_)
        pending += o.second.planned && !o.second.done;
    return plannedFailures_ > 0 || pending > 0 ? 3 : 0;
}

// Requests that came too late get their answer too: refused.
void Session::answerLateRequests() {
    // Closing comes before the loop: a request accepted after the last `take()` would otherwise be
    // left without an answer.
    control_.close();
    RunControl::Request late;
    while (control_.take(&late)) {
        const QString reason = QStringLiteral("the run has ended");
        if (late.kind == RunControl::Kind::Write) {
            WriteReport r;
            r.id = late.id;
            r.name = late.name;
            r.state = QStringLiteral("refused");
            r.reason = reason;
            reporter_->write(r);
            ++writesFailed_;
        } else {
            OnceReport r;
            r.id = late.id;
            r.name = late.name;
            r.outcome = QStringLiteral("refused");
            r.reason = reason;
            reporter_->once(r);
            ++oncesFailed_;
        }
    }
}

int Session::run(const std::atomic<bool> &stop) {
    // Cycle starts, probe times and arrival times are all readings of this clock, so it has to run
    // before any of them is taken.
    clock_.start();
    info_ = ComInfo{};
    info_.blockSize = options_.driver.blockSize;
    info_.defaultStation = options_.driver.defaultStation;
    info_.retryLimit = options_.driver.retryLimit;
    info_.multiStation = options_.driver.multiStation ? 1 : 0;
    info_.encapsulated = options_.driver.encapsulated ? 1 : 0;
    info_.linkId = options_.driver.linkId;
    info_.writeMode = options_.driver.writeMode;
    // The callback finds its list through these pointers, so they are set before it is registered
    // with the driver.
    activeSession = this;
    activeCallbacks = &callbacks_;
    // The driver gets the address of `info_`, and the loop below reads `framesDone` and the retry
    // count from it after `dataCom()`. The settings go in before `rebuildReadList()`, which has
    // the driver divide the variables into requests.
    api_.setComInfo(&info_);
    api_.registCallBackFuncIntf(&Session::callback, 0);
    rebuildReadList();
    writeOnly_ = liveDescs_.isEmpty();
    // There are variables to read but no requests for them, so no cycle could be carried out; the
    // run ends before the link is opened.
    if (!writeOnly_ && readItems_ <= 0) {
        startError_ = QStringLiteral("the driver made no read requests of the variables");
        answerLateRequests();
        exitStatus_ = 1;
        return exitStatus_;
    }
    // A write-only run (every variable at station 0) has no first cycle to
    // wait for.
    plannedReleased_ = writeOnly_;
    // This is noted before the loop because finished jobs leave the maps. Later an empty map could
    // not tell "done" from "nothing was planned".
    const bool plannedGiven = !writes_.empty() || !onces_.empty();

    if (onStart)
        onStart();
    if (!openLink(stop)) {
        answerLateRequests();
        exitStatus_ = 1;
        return exitStatus_;
    }
    // The master matches replies by what the framing in use carries.
    MasterTiming timing = options_.timing;
    timing.encapsulated = options_.driver.encapsulated;
    Master master(link_, timing);
    if (options_.trace)
        master.setTrace([this](Master::Direction d, const QByteArray &b) { trace(int(d), b); });
    cycleStartNs_ = clock_.nsecsElapsed();
    qint64 periodStartNs = cycleStartNs_;
    int idle = 0;
    while (!stopping(stop)) {
        // New requests are taken in and handed to the driver before it is asked what to send, so
        // one that arrived during the last exchange can go out with the very next one.
        takeControlRequests();
        queueWaiting();
        probeDemoted();
        if (writeOnly_) {
            // Done once the planned writes are; with nothing planned a run
            // of --cycles N has nothing to do, one until stopped waits for
            // requests from other threads.
            if ((plannedGiven || options_.cycles > 0) && !outstanding())
                break;
        } else if (options_.cycles > 0 && cycles_ >= options_.cycles && !outstanding()) {
            break;
        }
        RequestRecord *pending = api_.comCommunication();
        if (!pending) {
            // Nothing to send now; do not spin.
            if (++idle > 2) {
                if (!writeModel_.empty() || !onceModel_.empty())
                    settleIdleLists();
                control_.waitFor(5);
            }
            continue;
        }
        idle = 0;
        const RequestRecord request = *pending; // valid only until DataCom finishes it
        const ExchangeResult exchange =
            master.exchange(request.frame.left(request.frameLength), request.expectedLength);
        const QString notice = master.takeNotice();
        if (!notice.isEmpty())
            reporter_->notice(notice);
        if (exchange.linkFailed) {
            // The request stays in flight: it goes again once the link is back.
            ++link_counters_.losses;
            // `recoverLink()` returns false when the run is stopped, so leaving the loop is right
            // here. `dataCom()` has not been called for this request, so the driver has seen
            // neither a reply nor a timeout for it.
            if (!recoverLink(stop, exchange.linkError.isEmpty() ? link_.errorString()
                                                                : exchange.linkError))
                break;
            continue;
        }
        // An empty reply is passed on as well: this is how the driver learns that nothing came and
        // decides between another try and giving up.
        const VarRecord *result = api_.dataCom(&exchange.reply, int(exchange.reply.size()));
        const int status = result->status;
        // The counting comes first because `considerDemotion()` below goes by the silent tries.
        // The callbacks are next, as `finishItem()` expects the reads they report to be gone from
        // the mirror.
        countExchange(request, exchange, status);
        handleCallbacks();
        if (status == os350::ResultRetry)
            continue; // the same request goes again
        const bool success = os350::isSuccess(status);
        // With 3 frames per request and 1 done, the item is not finished and its entry stays at
        // the head. After the last frame, or after a failure, the code goes on to `finishItem()`.
        if (success && info_.framesDone > 0 && info_.framesDone < info_.framesPerRequest)
            continue; // more frames of the same item are in flight
        finishItem(request, status, success);
        const VarRecord &item = request.item;
        bool cycleDone = false;
        if (item.operation == 0 && item.hostKey == CyclicKey) {
            if (!success) {
                const bool bit = os350::isBitArea(item.areaType);
                // The range is in addresses. For a bit area the count is in bytes, so it is
                // multiplied by 8: address 16 with count 2 covers 16 to 31, while 2 words cover 16
                // and 17.
                failedThisCycle_.push_back({item.station, item.areaType, item.address,
                                            item.address + (bit ? 8 : 1) * item.count});
            }
            // A read that was given up counts as finished too; otherwise one failing block would
            // keep the cycle from ever ending.
            cycleDone = ++itemsThisCycle_ >= readItems_;
        }
        if (!success) {
            // The purge comes before the demotion, so that a probe dropped here is settled first.
            // A demotion sets `itemsThisCycle_` back to 0, but `cycleDone` has been decided above,
            // so a cycle that ended with this request is still reported.
            purgeAfterGiveUp(item.station);
            considerDemotion(item.station);
        }
        reportFinished();
        if (cycleDone) {
            itemsThisCycle_ = 0;
            finishCycle();
            // The planned writes and reads are handed over at the start of the next turn, so the
            // first cycle shows the values from before them.
            plannedReleased_ = true;
            if (options_.intervalMs > 0) {
                const qint64 periodNs = qint64(options_.intervalMs) * 1000000;
                // With an interval of 1000 ms, a cycle that took 300 ms is followed by a wait of
                // 700 ms. One that took 1300 ms is counted as an overrun and the next starts at
                // once. After the last cycle of a finite run there is no wait.
                const qint64 due = periodStartNs + periodNs;
                const qint64 now = clock_.nsecsElapsed();
                if (now > due) {
                    ++intervalOverruns_;
                } else if (!(options_.cycles > 0 && cycles_ >= options_.cycles && !outstanding())) {
                    // The result can be ignored, because the loop condition checks for a stop
                    // itself.
                    waitMs(int((due - now) / 1000000), stop);
                }
                // After an overrun the new period starts now and not at the missed time, so lost
                // time is not made up by a burst of short cycles. After a wait cut short by less
                // than a millisecond of rounding, the due time is kept, so the rounding does not
                // add up.
                periodStartNs = qMax(due, clock_.nsecsElapsed());
                cycleStartNs_ = clock_.nsecsElapsed();
            }
        }
    }
    // Leaving the loop by a stop, by a finished run or by a link that did not come back leads
    // here, so late requests are answered in each case. The exit status is worked out after that.
    answerLateRequests();
    exitStatus_ = exitStatus();
    return exitStatus_;
}

void Session::printSummary() {
    SummaryReport r;
    r.cycles = cycles_;
    // The statistics and station counters are passed as pointers to members of this session, so a
    // reporter that wants them after the call has to copy them.
    r.cycleMs = &cycleMs_;
    r.turnaroundMs = &turnaroundMs_;
    r.stations = &counters_;
    for (const auto &d : demoted_)
        r.demoted.push_back(d.first);
    r.link = link_counters_;
    r.intervalOverruns = intervalOverruns_;
    r.writesConfirmed = writesConfirmed_;
    r.writesSent = writesSent_;
    r.writesFailed = writesFailed_;
    // Finished writes have been erased, so what is left in the map is pending. A read may still be
    // in its map after its report, which is why `done` is checked below.
    r.writesPending = int(writes_.size());
    r.oncesSucceeded = oncesSucceeded_;
    r.oncesFailed = oncesFailed_;
    for (const auto &o : onces_)
        r.oncesPending += !o.second.done;
    r.exitStatus = exitStatus_;
    reporter_->summary(r);
}

} // namespace os350host
