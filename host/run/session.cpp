// SPDX-License-Identifier: MIT
#include "run/session.h"

#include "areas.h"
#include "input/typed_values.h"
#include "result_codes.h"

#include <algorithm>
#include <chrono>

namespace os350host {

static_assert(ProbeKey <= os350::resultKeyLimit, "each host key has failure codes of its own");

std::vector<Session::DriverCallback> *Session::activeCallbacks_ = nullptr;

namespace {

constexpr qint64 nsPerMs = 1000000;

} // namespace

// The variables of the cycle just finished, read from the driver's cache
// one at a time as a sink asks for them, or all at once.
class Session::Rows : public VariableSource {
  public:
    explicit Rows(Session &s) : s_(s) {}
    int size() const override { return int(s_.variables_.size()); }
    const HostVariable &variable(int index) const override { return s_.variables_.at(index); }
    VariableRow row(int index) const override {
        const HostVariable &v = s_.variables_.at(index);
        VariableRow r;
        r.variable = &v;
        r.values = CycleValues::readOne(s_.api_, v);
        r.readThisCycle = s_.schedule_.isDue(index);
        if (const char *why = s_.freshness_.staleReason(index, v, s_.writeOnly_)) {
            r.fresh = false;
            r.note = QString::fromLatin1(why);
        }
        return r;
    }
    void takeValues(std::vector<int> &values, std::vector<int> &ends,
                    std::vector<std::pair<int, QString>> &notFresh) const override {
        s_.cycleValues_.read(values, ends);
        if (!s_.freshness_.anyStale(s_.writeOnly_))
            return;
        for (int i = 0; i < int(s_.variables_.size()); ++i)
            if (const char *why = s_.freshness_.staleReason(i, s_.variables_.at(i), s_.writeOnly_))
                notFresh.emplace_back(i, QString::fromLatin1(why));
    }

  private:
    Session &s_;
};

Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, Reporter &reporter)
    : Session(api, link, variables, options, nullptr, &reporter) {}

Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, QTextStream &out)
    : Session(api, link, variables, options, makeStreamReporter(options.json, out), nullptr) {}

Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, std::unique_ptr<Reporter> own, Reporter *reporter)
    : api_(api), link_(link), variables_(variables), options_(options),
      ownReporter_(std::move(own)), reporter_(reporter ? reporter : ownReporter_.get()),
      checks_(variables_, options_.driver), tally_(options_.driver.retryLimit, *reporter_),
      books_(*reporter_, [this](const HostVariable &v) { return CycleValues::readOne(api_, v); }),
      health_(variables_, options_.driver.multiStation, options_.driver.retryLimit,
              tally_.stations(), *reporter_),
      schedule_(variables_, options_.intervalMs),
      freshness_(options_.driver.multiStation, health_, schedule_),
      cycleValues_(api_, variables_, options_.driver.multiStation),
      linkKeeper_(link, clock_, *reporter_, options_.backoffDraws) {
    descs_ = toHostVarDescs(variables_);
    alone_.assign(std::size_t(variables_.size()), 0);
    linkKeeper_.stopping = [this] { return stopping(); };
    linkKeeper_.whileDown = [this] { expireWhileLinkDown(); };
    linkKeeper_.whileWaiting = [this] {
        if (onProgress)
            onProgress();
    };
    // Every variable is read again before the next cycle is shown.
    linkKeeper_.onRestored = [this] { itemsThisCycle_ = 0; };
}

Session::~Session() {
    control_.close();
    if (activeCallbacks_ == &callbacks_)
        activeCallbacks_ = nullptr;
}

namespace {

// A write of `name` with its values as text: a typed variable takes them as
// its type does (encodeTypedText), any other, or a raw write, as raw bits
// and words. `values` gets the raw values.
bool writeFromText(const RequestChecks &checks, const QList<HostVariable> &variables,
                   const QString &name, const QString &text, bool raw, WriteJob *job,
                   QList<int> *values, QString *error) {
    const int index = checks.indexOf(name);
    if (raw || index < 0 || !variables.at(index).format.typed) {
        if (checks.writeFromText(name, text, job, values, error))
            return true;
        if (raw && error->startsWith(QLatin1String("--write ")))
            error->insert(7, QLatin1String("-raw"));
        return false;
    }
    QList<int> encoded;
    QString why;
    if (!encodeTypedText(text, variables.at(index), &encoded, &why)) {
        *error = QStringLiteral("--write %1=%2: %3").arg(name, text, why);
        return false;
    }
    if (!checks.write(index, encoded, &text, job, error))
        return false;
    *values = encoded;
    return true;
}

} // namespace

bool Session::prepare(QString *error) {
    for (qsizetype i = 0; i < options_.writes.size(); ++i) {
        const QString &w = options_.writes.at(i);
        const bool raw = std::size_t(i) < options_.rawWrites.size() && options_.rawWrites[i];
        const int eq = int(w.indexOf(QLatin1Char('=')));
        if (eq <= 0) {
            *error = QStringLiteral("%1 %2: expected NAME=VALUE")
                         .arg(raw ? QStringLiteral("--write-raw") : QStringLiteral("--write"), w);
            return false;
        }
        WriteJob job;
        QList<int> values;
        if (!writeFromText(checks_, variables_, w.left(eq), w.mid(eq + 1), raw, &job, &values,
                           error))
            return false;
        job.id = control_.nextId();
        job.planned = true;
        books_.addWrite(job);
    }
    for (const QString &name : options_.onces) {
        OnceJob once;
        if (!checks_.once(checks_.indexOf(name), name, &once, error))
            return false;
        once.id = control_.nextId();
        once.planned = true;
        books_.addOnce(once);
    }
    return true;
}

RunControl::Submit Session::submitWrite(int index, const QList<int> &values, int *id,
                                        QString *error) {
    WriteJob job;
    if (index < 0 || index >= variables_.size()) {
        *error = QStringLiteral("no variable of index %1").arg(index);
        return RunControl::Submit::Invalid;
    }
    if (!checks_.write(index, values, nullptr, &job, error))
        return RunControl::Submit::Invalid;
    return control_.submitWrite(index, values, id);
}

RunControl::Submit Session::submitOnce(int index, int *id, QString *error) {
    OnceJob once;
    if (!checks_.once(index, checks_.nameOf(index), &once, error))
        return RunControl::Submit::Invalid;
    return control_.submitOnce(index, id);
}

RunControl::Submit Session::submitWrite(const QString &name, const QString &values, int *id,
                                        QString *error) {
    WriteJob job;
    QList<int> parsed;
    if (!writeFromText(checks_, variables_, name, values, false, &job, &parsed, error))
        return RunControl::Submit::Invalid;
    return control_.submitWrite(checks_.indexOf(name), parsed, id);
}

RunControl::Submit Session::submitOnce(const QString &name, int *id, QString *error) {
    OnceJob once;
    const int index = checks_.indexOf(name);
    if (!checks_.once(index, name, &once, error))
        return RunControl::Submit::Invalid;
    return control_.submitOnce(index, id);
}

// Requests from other threads, checked again on the exchange thread (one
// may have come straight through control()). A bad one is reported as
// refused with its id.
void Session::takeControlRequests() {
    RunControl::Request request;
    while (control_.take(&request)) {
        QString error;
        const bool known = request.index >= 0 && request.index < variables_.size();
        if (request.kind == RunControl::Kind::Write) {
            WriteJob job;
            job.id = request.id;
            if (!known)
                error = QStringLiteral("no variable of index %1").arg(request.index);
            if (!known || !checks_.write(request.index, request.values, nullptr, &job, &error)) {
                books_.refuseWrite(request.id, checks_.nameOf(request.index), error);
                continue;
            }
            job.arrivedNs = clock_.nowNs();
            books_.addWrite(job);
        } else {
            OnceJob once;
            once.id = request.id;
            const QString name =
                known ? checks_.nameOf(request.index) : QStringLiteral("#%1").arg(request.index);
            if (!checks_.once(request.index, name, &once, &error)) {
                books_.refuseOnce(request.id, checks_.nameOf(request.index), error);
                continue;
            }
            once.arrivedNs = clock_.nowNs();
            books_.addOnce(once);
        }
    }
}

// While the link is down, requests from other threads are taken as they
// come; those not yet handed to the driver fail once they have waited
// options_.linkWaitMs, with the link's reason. (What the driver already
// holds goes out when the link is back, and is reported then.)
void Session::expireWhileLinkDown() {
    takeControlRequests();
    const QString down = linkKeeper_.downReason();
    const QString reason = QStringLiteral("link down (%1); not sent within %2 ms")
                               .arg(down.isEmpty() ? QStringLiteral("no reason given") : down)
                               .arg(options_.linkWaitMs);
    books_.expire(clock_.nowNs(), qint64(options_.linkWaitMs) * nsPerMs, reason);
}

// ---- handing writes and one-off reads to the driver

// Waiting writes and one-off reads go to the driver in order, as long as
// its list takes each of them whole and unmerged: a write to a place that
// still has a write queued waits until that one is done (the driver would
// otherwise replace the queued one without a word), and nothing is added
// that would take a list past its limit (the driver would drop it without
// a word).
void Session::handOver() {
    books_.handOver([this](WriteJob &job) { return handOverWrite(job); },
                    [this](OnceJob &job) { return handOverOnce(job); });
}

Handover Session::handOverWrite(WriteJob &job) {
    const HostVariable &v = *job.variable;
    if (options_.driver.writeMode != 2) {
        if (api_.setRegisterData(&v.name, v.areaType, &v.addressText, v.station, &job.data,
                                 job.count, WriteKey, job.id) == 0)
            return Handover::Refused;
        job.reason = QStringLiteral("write mode %1").arg(options_.driver.writeMode);
        return Handover::Cached;
    }
    const std::vector<DriverItem> items = DriverLists::writeItems(
        job.id, job.station, v.areaType, v.address, job.count, options_.driver.blockSize);
    if (!lists_.writeFits(items))
        return Handover::Wait;
    const int before = lists_.writeCount();
    const int result = api_.setRegisterData(&v.name, v.areaType, &v.addressText, v.station,
                                            &job.data, job.count, WriteKey, job.id);
    if (result == 0)
        return Handover::Refused;
    job.items = int(items.size());
    // Nothing can have been merged (no write to the same place is queued),
    // so the driver took the first requests, as many as its list grew by.
    const int taken = qBound(0, result - before, job.items);
    for (int i = 0; i < taken; ++i)
        lists_.addWrite(items[std::size_t(i)]);
    job.pendingItems = taken;
    if (taken != job.items) {
        // Never expected: the driver did not take the whole write, so it is
        // not confirmed.
        job.failed = true;
        job.reason = QStringLiteral("the driver did not queue every request (write list %1, "
                                    "expected %2)")
                         .arg(result)
                         .arg(before + job.items);
    }
    return Handover::Taken;
}

Handover Session::handOverOnce(OnceJob &job) {
    const HostVariable &v = *job.variable;
    const int blocks = checks_.onceBlocks(v);
    if (!lists_.onceFits(blocks))
        return Handover::Wait;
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
    if (api_.addListOnceReadVar(&item, 0) == 0)
        return Handover::Refused;
    for (const DriverItem &d :
         DriverLists::onceItems(OnceKey, job.id, checks_.stationOf(v), v.areaType, v.address,
                                v.count, options_.driver.blockSize))
        lists_.addOnce(d);
    job.pendingBlocks = blocks;
    return Handover::Taken;
}

// ---- what the driver did with them

void Session::callback(int, int hostKey, int hostSubKey, int outcome) {
    // Runs inside DataCom with the driver's list lock held: only note it.
    if (activeCallbacks_)
        activeCallbacks_->push_back({hostKey, hostSubKey, outcome});
}

// Outcomes the driver's callback gave during the last DataCom. The driver
// reports a one-off read once none of its blocks is left in its list,
// whichever way they went; the first outcome is final. After a give-up,
// `giveUp` says which reads fail with which reason, and which are handed to
// the driver again: their failures (the driver dropped them) are no outcome.
void Session::handleCallbacks(const GiveUp *giveUp) {
    std::vector<DriverCallback> given;
    given.swap(callbacks_);
    for (const DriverCallback &cb : given) {
        if (cb.key == ProbeKey) {
            lists_.dropOnce(ProbeKey, cb.id);
            probeAnswered(cb.id, cb.outcome == 1);
        } else if (cb.key == OnceKey) {
            const bool success = cb.outcome == 1;
            if (!success && giveUp && giveUp->oncesAgain.count(cb.id))
                continue;
            books_.onceBlocksGone(cb.id, lists_.dropOnce(OnceKey, cb.id));
            QString reason;
            if (!success && giveUp) {
                const auto why = giveUp->onceReasons.find(cb.id);
                reason = why != giveUp->onceReasons.end() ? why->second : giveUp->reason;
            }
            books_.onceAnswered(cb.id, success, reason);
        }
    }
}

// The driver finished the item of `request` (answered every frame, or gave
// up for `failure`): its list lost its head.
void Session::finishItem(const RequestRecord &request, bool success, const QString &failure) {
    const VarRecord &item = request.item;
    DriverItem head;
    if (item.operation == 1) {
        if (!lists_.popWriteHead(&head) || head.key != WriteKey || head.id != item.hostSubKey)
            return;
        books_.writeDone(head.id, success, failure);
    } else if (item.hostKey == OnceKey || item.hostKey == ProbeKey) {
        // Already gone when the callback reported the read.
        if (lists_.popOnceHead(item.hostKey, item.hostSubKey, &head) && head.key == OnceKey)
            books_.onceBlocksGone(head.id, 1);
    }
}

// The driver gave up on the item of `request` and dropped the queued writes
// and one-off reads of the station (of every station with one station),
// without a word for the writes. The host's picture of the lists loses the
// same entries. Those of the request itself have failed with it; those of
// other requests did nothing wrong: they are handed to the driver again, in
// their order, once. One dropped a second time fails with the reason of
// that give-up. Then the station may be demoted.
void Session::afterGiveUp(const RequestRecord &request, int status, const QByteArray &reply) {
    const VarRecord &item = request.item;
    const int station = item.station;
    const QString why = failureReason(status, reply);
    GiveUp g;
    g.reason = QStringLiteral("station %1 gave up, code %2: %3").arg(station).arg(status).arg(why);
    const QString again =
        QStringLiteral("dropped by the driver a second time: station %1 gave up on another "
                       "request, code %2: %3")
            .arg(station)
            .arg(status)
            .arg(why);
    finishItem(request, false, g.reason);
    const DriverLists::Dropped dropped = lists_.dropStation(station, !options_.driver.multiStation);
    const auto own = [&](const DriverItem &d) {
        return d.key == item.hostKey && d.id == item.hostSubKey;
    };

    std::vector<DriverItem> writesAgain;
    std::set<int> writeIds;
    for (const DriverItem &d : dropped.writes) {
        const WriteJob *job = own(d) ? nullptr : books_.writeJob(d.id);
        if (!job || job->failed || (job->handedBack && !writeIds.count(d.id))) {
            books_.writeLost(d.id, job && job->handedBack ? again : g.reason);
            continue;
        }
        writeIds.insert(d.id);
        writesAgain.push_back(d);
    }
    std::vector<int> oncesAgain;
    for (const DriverItem &d : dropped.onces) {
        if (d.key == ProbeKey) {
            probeAnswered(d.id, false);
            continue;
        }
        if (d.key != OnceKey)
            continue;
        books_.onceBlocksGone(d.id, 1);
        const OnceJob *job = own(d) ? nullptr : books_.onceJob(d.id);
        if (!job || job->done)
            continue;
        if (job->handedBack) {
            g.onceReasons[d.id] = again;
        } else if (g.oncesAgain.insert(d.id).second) {
            oncesAgain.push_back(d.id);
        }
    }
    // The driver's callbacks of this exchange: the read given up, and the
    // reads it dropped.
    handleCallbacks(&g);

    for (const DriverItem &d : writesAgain)
        handBackWrite(d, g.reason);
    for (int id : writeIds)
        if (WriteJob *job = books_.writeJob(id))
            job->handedBack = true;
    for (int id : oncesAgain) {
        OnceJob *job = books_.onceJob(id);
        if (!job || job->done)
            continue;
        job->handedBack = true;
        if (handOverOnce(*job) != Handover::Taken) {
            job->pendingBlocks = 0;
            books_.onceAnswered(id, false,
                                QStringLiteral("dropped by the driver when station %1 gave up on "
                                               "another request, and not taken again")
                                    .arg(station));
        }
    }
    if (health_.considerDemotion(station, clock_.nowNs()))
        rebuildReadList();
}

// One request of a write that another request's give-up dropped goes to the
// driver again, as SetRegisterData made it, at the end of the write list.
void Session::handBackWrite(const DriverItem &d, const QString &giveUp) {
    const WriteJob *job = books_.writeJob(d.id);
    if (!job || !job->variable)
        return;
    const HostVariable &v = *job->variable;
    VarRecord rec;
    rec.hostKey = WriteKey;
    rec.hostSubKey = d.id;
    rec.operation = 1;
    rec.encapsulated = info_.encapsulated;
    rec.linkId = info_.linkId;
    rec.name = v.name;
    rec.addressText = v.addressText;
    rec.areaType = v.areaType;
    rec.station = job->station;
    rec.address = d.address;
    rec.count = d.count;
    // The request's values: a byte per bit, two per word.
    const int first = d.address - v.address;
    const int width = os350::isBitArea(v.areaType) ? 1 : 2;
    rec.data = job->data.mid(first * width, d.count * width);
    if (rec.data.size() < d.count * width)
        rec.data.append(QByteArray(d.count * width - rec.data.size(), '\0'));
    if (lists_.writeCount() >= DriverLists::limit || api_.addListWriteVar(&rec, 1) == 0) {
        books_.writeLost(d.id,
                         QStringLiteral("%1; dropped with it and not taken again").arg(giveUp));
        return;
    }
    lists_.addWrite(d);
}

// With nothing to send several times in a row the driver's write and
// once-read lists are empty (it serves them before anything else). Items
// the host still counts as queued then left without a request (the driver
// drops an item it cannot frame): their writes have failed.
void Session::settleIdleLists() {
    const DriverLists::Dropped left = lists_.takeAll();
    for (const DriverItem &d : left.writes)
        books_.writeLost(d.id, QStringLiteral("the driver sent no request for it"));
    for (const DriverItem &d : left.onces) {
        if (d.key == OnceKey)
            books_.onceBlocksGone(d.id, 1);
        else if (d.key == ProbeKey)
            health_.probeLost(d.id);
    }
    books_.reportFinished();
}

// ---- dead stations

// The stations polled changed: every read list is made again.
void Session::rebuildReadList() {
    readLists_.clear();
    makeReadList();
}

// The driver gets the read list of the variables due in this cycle, made
// once per due set: with one station the variables as they are (the driver
// merges them), with several the host's planned reads.
void Session::makeReadList() {
    auto it = readLists_.find(schedule_.dueGroups());
    if (it == readLists_.end()) {
        // Every due set has a list of its own; a run whose intervals make
        // many of them keeps only the recent ones.
        if (readLists_.size() >= 64)
            readLists_.clear();
        PlannedList list;
        std::vector<int> polled;
        for (int i = 0; i < variables_.size(); ++i) {
            const HostVariable &v = variables_.at(i);
            if (checks_.stationOf(v) == 0)
                continue; // a broadcast variable is never read
            if (options_.driver.multiStation && health_.isDemoted(v.station))
                continue;
            if (schedule_.isDue(i))
                polled.push_back(i);
        }
        if (options_.driver.multiStation) {
            list.plan.plan(variables_, polled, alone_,
                           {options_.driver.blockSize, options_.readGap});
            list.descs = list.plan.descriptions(descs_);
        } else {
            list.descs.reserve(qsizetype(polled.size()));
            for (int i : polled)
                list.descs.append(descs_.at(i));
        }
        it = readLists_.emplace(schedule_.dueGroups(), std::move(list)).first;
    }
    readList_ = &it->second;
    liveDescs_ = readList_->descs;
    readItems_ = liveDescs_.isEmpty() ? 0 : api_.reCreatReadVarList(&liveDescs_);
    if (liveDescs_.isEmpty()) {
        QList<HostVarDesc> none;
        api_.reCreatReadVarList(&none);
    }
    // The round starts again on the new list.
    itemsThisCycle_ = 0;
}

// A demoted station whose back-off is over is probed with one read of its
// first variable.
void Session::probeDemoted() {
    const qint64 now = clock_.nowNs();
    for (int station : health_.probesDue(now)) {
        const HostVariable *first = health_.probeVariable(station);
        if (!first || !lists_.onceFits(1))
            continue;
        VarRecord item;
        item.hostKey = ProbeKey;
        item.hostSubKey = station;
        item.name = first->name;
        item.addressText = first->addressText;
        item.areaType = first->areaType;
        item.count = 1;
        item.station = station;
        item.encapsulated = info_.encapsulated;
        item.linkId = info_.linkId;
        if (api_.addListOnceReadVar(&item, 0) == 0) {
            health_.probeRefused(station, now);
            continue;
        }
        lists_.addOnce({ProbeKey, station, station, item.areaType, item.address, item.count});
        health_.probeSent(station);
    }
}

void Session::probeAnswered(int station, bool answered) {
    if (health_.probeAnswered(station, answered, clock_.nowNs()))
        rebuildReadList();
}

// ---- the run

bool Session::stopping() const {
    return (stop_ && stop_->load()) || control_.stopRequested();
}

void Session::trace(int direction, const QByteArray &bytes) {
    static const char *const names[] = {"tx", "rx", "flushed", "echo", "discarded", "late"};
    TraceReport r;
    r.ms = double(clock_.nowNs()) / 1e6;
    r.direction = direction >= 0 && direction < 6 ? QString::fromLatin1(names[direction])
                                                  : QStringLiteral("other");
    r.bytes = bytes;
    reporter_->trace(r);
}

// The capture's packets: the master's events, stamped with the wall time
// their clock stands for.
void Session::captureLine(const Master::LineEvent &e) {
    using Kind = Master::LineEvent::Kind;
    CaptureRecord r;
    r.direction =
        e.kind == Kind::Sent ? CaptureDirection::HostToLine : CaptureDirection::LineToHost;
    switch (e.kind) {
    case Kind::Sent:
        r.event = CaptureEvent::Request;
        break;
    case Kind::Received:
        r.event = CaptureEvent::Reply;
        break;
    case Kind::Flushed:
        r.event = CaptureEvent::Stray;
        break;
    case Kind::Echo:
        r.event = CaptureEvent::Echo;
        break;
    case Kind::Discarded:
        r.event = CaptureEvent::Discarded;
        break;
    case Kind::Late:
        r.event = CaptureEvent::Late;
        break;
    case Kind::TimedOut:
        r.event = CaptureEvent::Timeout;
        break;
    }
    r.flags = e.truncated ? CaptureTruncated : 0;
    r.exchange = e.exchange;
    r.bytes = e.bytes;
    capture_->push(r, captureBaseUs_ + e.atUs);
}

CaptureSummary Session::captureSummary() const {
    CaptureSummary s;
    if (!capture_)
        return s;
    const CaptureStats c = capture_->stats();
    s.on = true;
    s.file = c.file;
    s.files = c.files;
    s.packets = c.packets;
    s.dropped = c.dropped;
    s.error = c.error;
    return s;
}

// A change of the link, with the number of the last request written.
void Session::captureLink(CaptureEvent event) {
    if (!capture_ || !master_)
        return;
    CaptureRecord r;
    r.direction = CaptureDirection::HostToLine;
    r.event = event;
    r.exchange = master_->exchanges();
    capture_->push(r, captureBaseUs_ + master_->nowUs());
}

// A cycle begins: the variables due in it are read, with the list made
// again when they are others than in the last cycle or a split waits.
void Session::beginCycle() {
    readRequestsThisCycle_ = 0;
    takeDueSet();
}

void Session::takeDueSet() {
    bool changed = schedule_.begin(clock_.nowNs());
    cycleStartNs_ = clock_.nowNs();
    if (replan_) {
        replan_ = false;
        readLists_.clear();
        changed = true;
    }
    if (changed)
        makeReadList();
}

// A cycle in which nothing is due (or only variables of demoted stations)
// ends at once. Without a base cycle it waits instead until something is
// due, taking the requests of other threads meanwhile.
void Session::nothingToRead() {
    const qint64 next = schedule_.nextDueNs();
    if (options_.intervalMs <= 0 && next >= 0 &&
        !(options_.cycles > 0 && cycles_ >= options_.cycles)) {
        control_.waitFor(int(std::clamp<qint64>((next - clock_.nowNs()) / nsPerMs + 1, 1, 5)));
        takeDueSet();
        return;
    }
    if (options_.intervalMs <= 0)
        control_.waitFor(5);
    completeCycle();
}

// The cycle's reads are done: it is shown, and the next one begins.
void Session::completeCycle() {
    itemsThisCycle_ = 0;
    finishCycle();
    books_.releasePlanned();
    paceCycle();
    beginCycle();
}

// A planned read of several variables got an exception reply: a hole in
// the station's address map. Its variables are read one by one from the
// next cycle on, so that the hole costs its neighbours nothing.
void Session::splitAfterException(const VarRecord &item, const QByteArray &reply) {
    if (!options_.driver.multiStation || !readList_ || !isExceptionReply(reply))
        return;
    const ReadPlan &plan = readList_->plan;
    const int r = plan.findMerged(item.station, item.areaType, item.address, item.count);
    if (r < 0)
        return;
    const PlannedRead &read = plan.reads()[std::size_t(r)];
    bool split = false;
    for (int k = 0; k < read.memberCount; ++k) {
        char &alone = alone_[std::size_t(plan.members()[std::size_t(read.firstMember + k)])];
        split = split || !alone;
        alone = 1;
    }
    if (!split)
        return;
    ++splits_;
    replan_ = true;
    reporter_->notice(QStringLiteral("station %1, area %2, addresses %3 to %4: exception %5 (%6) "
                                     "to one read of %7 variables; they are read one by one "
                                     "from the next cycle on")
                          .arg(read.station)
                          .arg(read.areaType)
                          .arg(read.address + 1)
                          .arg(read.address + read.count)
                          .arg(quint8(reply.at(2)))
                          .arg(exceptionText(quint8(reply.at(2))))
                          .arg(read.memberCount));
}

ReadRequestCounters Session::readRequests() const {
    ReadRequestCounters c;
    c.last = lastReadRequests_;
    c.mean = cycles_ > 0 ? double(allReadRequests_) / double(cycles_) : 0.0;
    c.planned = readItems_;
    c.splits = splits_;
    return c;
}

// Gives the driver its settings, its callback and the read list; false
// with startError_ when the driver made no read requests of the variables.
bool Session::startDriver() {
    info_ = ComInfo{};
    info_.blockSize = options_.driver.blockSize;
    info_.defaultStation = options_.driver.defaultStation;
    info_.retryLimit = options_.driver.retryLimit;
    info_.multiStation = options_.driver.multiStation ? 1 : 0;
    info_.encapsulated = options_.driver.encapsulated ? 1 : 0;
    info_.linkId = options_.driver.linkId;
    info_.writeMode = options_.driver.writeMode;
    activeCallbacks_ = &callbacks_;
    api_.setComInfo(&info_);
    api_.registCallBackFuncIntf(&Session::callback, 0);
    schedule_.begin(clock_.nowNs());
    rebuildReadList();
    writeOnly_ = liveDescs_.isEmpty();
    if (!writeOnly_ && readItems_ <= 0) {
        startError_ = QStringLiteral("the driver made no read requests of the variables");
        return false;
    }
    // A write-only run (every variable at station 0) has no first cycle to
    // wait for.
    if (writeOnly_)
        books_.releasePlanned();
    return true;
}

bool Session::runDone(bool plannedGiven) const {
    // A write-only run is done once the planned writes are; with nothing
    // planned a run of --cycles N has nothing to do, one until stopped
    // waits for requests from other threads.
    if (writeOnly_)
        return (plannedGiven || options_.cycles > 0) && !books_.outstanding();
    return options_.cycles > 0 && cycles_ >= options_.cycles && !books_.outstanding();
}

// One turn of the exchange loop: the driver's next request, if any, sent
// and its reply handed back. False when the link was lost and the run was
// stopped before it came back.
bool Session::exchangeOne(Master &master) {
    RequestRecord *pending = api_.comCommunication();
    if (!pending) {
        // Nothing to send now; do not spin.
        if (++idle_ > 2) {
            if (!lists_.empty())
                settleIdleLists();
            control_.waitFor(5);
        }
        return true;
    }
    idle_ = 0;
    const RequestRecord request = *pending; // valid only until DataCom finishes it
    const ExchangeResult exchange =
        master.exchange(request.frame.left(request.frameLength), request.expectedLength);
    const QString notice = master.takeNotice();
    if (!notice.isEmpty())
        reporter_->notice(notice);
    if (exchange.linkFailed) {
        // The request stays in flight: it goes again once the link is back.
        captureLink(CaptureEvent::LinkDown);
        const bool back = linkKeeper_.lost(exchange.linkError.isEmpty() ? link_.errorString()
                                                                        : exchange.linkError);
        if (back)
            captureLink(CaptureEvent::LinkUp);
        return back;
    }
    const VarRecord *result = api_.dataCom(&exchange.reply, int(exchange.reply.size()));
    const int status = result->status;
    tally_.count(request, exchange, status, info_.retryCount);
    if (request.item.operation == 0 && request.item.hostKey == CyclicKey)
        ++readRequestsThisCycle_;
    const bool success = os350::isSuccess(status);
    if (success || status == os350::ResultRetry)
        handleCallbacks(nullptr);
    if (status == os350::ResultRetry)
        return true; // the same request goes again
    if (success && info_.framesDone > 0 && info_.framesDone < info_.framesPerRequest)
        return true; // more frames of the same item are in flight
    const VarRecord &item = request.item;
    if (success)
        finishItem(request, true, QString());
    bool cycleDone = false;
    if (item.operation == 0 && item.hostKey == CyclicKey) {
        if (!success) {
            freshness_.readFailed(item);
            splitAfterException(item, exchange.reply);
        }
        cycleDone = ++itemsThisCycle_ >= readItems_;
    }
    // After the cycle's count: a demotion makes the read list again, and
    // the round starts afresh on it.
    if (!success)
        afterGiveUp(request, status, exchange.reply);
    books_.reportFinished();
    if (cycleDone)
        completeCycle();
    return true;
}

void Session::finishCycle() {
    ++cycles_;
    const qint64 now = clock_.nowNs();
    const double ms = double(now - cycleStartNs_) / 1e6;
    cycleMs_.add(ms);
    Rows rows(*this);
    lastReadRequests_ = readRequestsThisCycle_;
    allReadRequests_ += readRequestsThisCycle_;
    freshness_.judgeAt(now);
    CycleReport report;
    report.cycle = cycles_;
    report.ms = ms;
    // Counting the variables that are not fresh costs one pass, made only
    // when some can be.
    if (freshness_.anyStale(writeOnly_))
        for (int i = 0; i < variables_.size(); ++i)
            report.notFresh += freshness_.staleReason(i, variables_.at(i), writeOnly_) != nullptr;
    reporter_->cycle(report, rows);
    // What the due variables' reads gave is what they show until they are
    // due again.
    schedule_.finish([this](int i) {
        const HostVariable &v = variables_.at(i);
        return checks_.stationOf(v) != 0 &&
               !(options_.driver.multiStation && health_.isDemoted(v.station)) &&
               !freshness_.readFailedFor(v);
    });
    freshness_.clear();
    cycleStartNs_ = now;
    if (onCycle)
        onCycle(cycles_);
}

// With an interval, the next cycle starts a period after this one started.
void Session::paceCycle() {
    if (options_.intervalMs <= 0)
        return;
    const qint64 due = periodStartNs_ + qint64(options_.intervalMs) * nsPerMs;
    const qint64 now = clock_.nowNs();
    if (now > due)
        ++intervalOverruns_;
    else if (!(options_.cycles > 0 && cycles_ >= options_.cycles && !books_.outstanding()))
        linkKeeper_.waitMs(int((due - now) / nsPerMs));
    periodStartNs_ = qMax(due, clock_.nowNs());
}

int Session::exitStatus() const {
    if (linkKeeper_.down() || !startError_.isEmpty())
        return 1;
    if (tally_.noneGood())
        return 1;
    return books_.plannedFailures() > 0 || books_.plannedPending() > 0 ? 3 : 0;
}

// Requests that came too late get their answer too: refused.
void Session::answerLateRequests() {
    control_.close();
    RunControl::Request late;
    const QString reason = QStringLiteral("the run has ended");
    while (control_.take(&late)) {
        if (late.kind == RunControl::Kind::Write)
            books_.refuseWrite(late.id, checks_.nameOf(late.index), reason);
        else
            books_.refuseOnce(late.id, checks_.nameOf(late.index), reason);
    }
}

int Session::run(const std::atomic<bool> &stop) {
    stop_ = &stop;
    clock_.restart();
    const auto endAtStart = [this] {
        answerLateRequests();
        exitStatus_ = 1;
        return exitStatus_;
    };
    if (!startDriver())
        return endAtStart();
    const bool plannedGiven = books_.outstanding();
    if (onStart)
        onStart();
    // A finite run fails at once when the link cannot be opened; one until
    // stopped tries again and again.
    if (!linkKeeper_.open(options_.cycles <= 0)) {
        startError_ = linkKeeper_.startError();
        return endAtStart();
    }
    // The master matches replies by what the framing in use carries.
    MasterTiming timing = options_.timing;
    timing.encapsulated = options_.driver.encapsulated;
    Master master(link_, timing);
    if (options_.trace)
        master.setTrace([this](Master::Direction d, const QByteArray &b) { trace(int(d), b); });
    if (capture_) {
        master_ = &master;
        captureBaseUs_ = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() -
                         master.nowUs();
        master.setObserver([this](const Master::LineEvent &e) { captureLine(e); });
        captureLink(CaptureEvent::LinkUp);
    }
    cycleStartNs_ = periodStartNs_ = clock_.nowNs();
    idle_ = 0;
    while (!stopping()) {
        // Every turn feeds the service watchdog, also the turns that only
        // wait for variables with their own interval to become due.
        if (onProgress)
            onProgress();
        takeControlRequests();
        handOver();
        probeDemoted();
        if (runDone(plannedGiven))
            break;
        // With no cyclic read in the list, the cycle is settled once the
        // host's own requests have gone.
        if (!writeOnly_ && readItems_ == 0 && lists_.empty()) {
            nothingToRead();
            continue;
        }
        if (!exchangeOne(master))
            break;
    }
    answerLateRequests();
    master_ = nullptr;
    exitStatus_ = exitStatus();
    return exitStatus_;
}

void Session::printSummary() {
    SummaryReport r;
    r.cycles = cycles_;
    r.cycleMs = &cycleMs_;
    r.turnaroundMs = &tally_.turnaroundMs();
    r.stations = &tally_.stations();
    for (int s : health_.demoted())
        r.demoted.push_back(s);
    r.link = linkKeeper_.counters();
    r.intervalOverruns = intervalOverruns_;
    r.readRequests = readRequests();
    const RunBooks::Totals &t = books_.totals();
    r.writesConfirmed = t.writesConfirmed;
    r.writesSent = t.writesSent;
    r.writesFailed = t.writesFailed;
    r.writesPending = books_.writesPending();
    r.oncesSucceeded = t.oncesSucceeded;
    r.oncesFailed = t.oncesFailed;
    r.oncesPending = books_.oncesPending();
    r.exitStatus = exitStatus_;
    // What is queued is written first, so that the counts are final.
    if (capture_)
        capture_->close();
    r.capture = captureSummary();
    reporter_->summary(r);
}

} // namespace os350host
