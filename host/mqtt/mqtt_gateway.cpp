// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_gateway.h"

#include "areas.h"
#include "mqtt/mqtt_discovery.h"
#include "os350_version.h"

#include <QCoreApplication>
#include <QDateTime>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace os350host {

// Carries values, station states and counters out to the broker and set/get requests in to the
// run. A reported value passes updateLocked and markLocked into dirtyQueue_; publisher() builds
// its payload and sender() hands it to the client. Results take their own path: resultLocked keeps
// them, flushResultsLocked hands them over in a window, and onPublished frees places in it. A
// request goes from onMessage through handleRequest into pending_ and leaves with its outcome.
// Methods ending in Locked expect the caller to hold mutex_. The tables built here stay fixed
// afterwards, so other threads read them without the lock.
MqttGateway::MqttGateway(const MqttSettings &settings, const QList<HostVariable> &variables)
    : settings_(settings), variables_(variables) {
    // Intervals such as the refresh period and the sweep's wait are measured on this clock, so a
    // change of the system time does not disturb them; payload times come from QDateTime instead.
    clock_.start();
    // Sized once and for all: publisher() and sender() keep pointers to the topics in these
    // elements while mutex_ is released, so a later resize would leave them dangling.
    vars_.resize(std::size_t(variables_.size()));
    for (int i = 0; i < variables_.size(); ++i) {
        VarState &v = vars_[std::size_t(i)];
        v.topic = mqtt::variableTopic(settings_.prefix, variables_.at(i).name).toUtf8();
        const HostVariable &var = variables_.at(i);
        v.bits = os350::isBitArea(var.areaType);
        // Numbers only: bits and strings change or do not.
        if (var.deadband > 0 && !v.bits &&
            !(var.format.typed && var.format.type == ValueType::String))
            v.deadband = var.deadband;
        // emplace keeps the first entry, so of two variables with the same name requests reach the
        // one with the lower index.
        byName_.emplace(var.name, i);
    }
    if (!settings_.discoveryPrefix.isEmpty()) {
        for (const mqtt::DiscoveryEntity &e :
             mqtt::discoveryEntities(settings_.discoveryPrefix, settings_.prefix, variables_,
                                     QStringLiteral(OS350_VERSION_STRING), settings_.qos)) {
            discovery_.push_back({e.topic.toUtf8(), mqtt::discoveryPayload(e.config)});
            // Kept as a set beside discovery_ so that onMessage can tell a current config from a
            // stale one by its topic alone.
            discoveryTopics_.insert(e.topic);
        }
        discoveryFilter_ = mqtt::discoveryFilter(settings_.discoveryPrefix, settings_.prefix);
        markerTopic_ = mqtt::discoveryMarkerTopic(settings_.prefix);
    }
    client_.onConnected = [this] { onConnected(); };
    client_.onDisconnected = [this](const QString &reason, bool wasConnected, int retryMs) {
        const QString &host = settings_.broker.host;
        // A host with a colon is an IPv6 address and gets brackets, to keep its colons apart from
        // the port's: host ::1, port 1883 and a retry of 2500 ms read "[::1]:1883" and "2.5 s".
        notice(QStringLiteral("MQTT: no connection to %1:%2 (%3%4); trying again in %5 s")
                   .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                        : host)
                   .arg(settings_.broker.port)
                   .arg(wasConnected ? QStringLiteral("connection lost: ") : QString(), reason)
                   .arg(retryMs / 1000.0, 0, 'f', 1));
    };
    client_.onMessage = [this](const MqttClient::Message &m) { onMessage(m); };
    client_.onPublished = [this](int mid) { onPublished(mid); };
}

// The threads must be joined before the members go: they use this object, and destroying a
// std::thread that is still joinable ends the program.
MqttGateway::~MqttGateway() {
    stop();
}

qint64 MqttGateway::nowMs() const {
    return clock_.elapsed();
}

// Runs the callback on the calling thread. An unset one is skipped, since calling an empty
// std::function throws.
void MqttGateway::notice(const QString &text) {
    if (onNotice)
        onNotice(text);
}

// The will goes in with the client's start because MQTT takes it as part of connecting; the broker
// then publishes the retained "offline" itself if the connection breaks. When the client does not
// start, no thread is running and started_ stays false, so stop() has nothing to do.
bool MqttGateway::start(QString *error) {
    MqttClient::Will will;
    will.topic = mqtt::statusTopic(settings_.prefix);
    will.payload = "offline";
    will.retain = true;
    if (!client_.start(settings_, will, error))
        return false;
    started_ = true;
    publisher_ = std::thread([this] { publisher(); });
    sender_ = std::thread([this] { sender(); });
    return true;
}

// Stops in the direction of the data: first the publisher, which fills sendQueue_, then the
// sender, which empties it, then the client. A second call, such as the destructor's after an
// explicit stop, returns at once.
void MqttGateway::stop() {
    if (!started_)
        return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (publisher_.joinable())
        publisher_.join();
    {
        // Set under the mutex the sender waits with. Otherwise the flag and the notification could
        // fall between its check and its sleep, and as that wait has no timeout the join below
        // would hang.
        std::lock_guard<std::mutex> lock(sendMutex_);
        senderStopping_ = true;
    }
    sendWake_.notify_all();
    if (sender_.joinable())
        sender_.join();
    // Both threads have ended by now, so no value from them can follow the final "offline".
    client_.stop(mqtt::statusTopic(settings_.prefix), "offline");
}

// A value moves from dirtyQueue_ to inFlight_ to queued_, and each step adds to the next count
// before the value can be missed, so a reading may count one twice for a moment. With 3 marked, 2
// in a batch and 10 in the client the result is 15.
int MqttGateway::unsent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_.load() + int(dirtyQueue_.size()) + inFlight_.load();
}

MqttGateway::Counters MqttGateway::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

// For messages that need no keeping: one the client does not take is gone, and onConnected sends
// the status and station states anew. The count goes up before publish because the confirmation
// can arrive on the network thread before publish returns; a failure takes it back.
void MqttGateway::sendLocked(const QString &topic, const QByteArray &payload, bool retain,
                             const QByteArray &correlation) {
    queued_.fetch_add(1);
    if (client_.publish(topic.toUtf8(), payload, settings_.qos, retain, correlation) == 0)
        ++counters_.published;
    else
        queued_.fetch_sub(1);
}

int MqttGateway::keptResults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(results_.size() + resultsInFlight_.size());
}

// At the limit the oldest waiting result makes room, while those already handed over stay, since
// the client has them. With 100 in flight and 9900 waiting, the next result drops the front of
// results_ and joins at the back, leaving 9900 waiting.
void MqttGateway::resultLocked(const QString &topic, const QByteArray &payload,
                               const QByteArray &correlation) {
    if (int(results_.size() + resultsInFlight_.size()) >= maxKeptResults && !results_.empty()) {
        results_.pop_front();
        ++counters_.resultsDropped;
    }
    results_.push_back({topic.toUtf8(), payload, correlation});
    flushResultsLocked();
}

// Tried whenever something may have opened the way: a new result, an acknowledgement, a connection
// and each tick of the publisher. Taking from the front keeps the results in order.
void MqttGateway::flushResultsLocked() {
    // At least QoS 1: the broker's acknowledgement says it has the result.
    const int qos = qMax(1, settings_.qos);
    while (!results_.empty() && client_.connected() &&
           int(resultsInFlight_.size()) < maxResultsInFlight) {
        Result &r = results_.front();
        int mid = 0;
        bool kept = false;
        // Counted before it can be acknowledged: onPublished looks for it
        // only while the count is above 0.
        resultsInFlightCount_.fetch_add(1);
        const int rc = client_.publish(r.topic, r.payload, qos, false, r.correlation, &mid, &kept);
        if (kept) {
            // The client sends it, again after a reconnection if need be,
            // until the broker acknowledges it (onPublished).
            queued_.fetch_add(1);
            ++counters_.published;
            // mutex_ is still held, so an acknowledgement that is already arriving waits in
            // onPublished until this entry can be found under its message id.
            resultsInFlight_[mid] = std::move(r);
        } else {
            resultsInFlightCount_.fetch_sub(1);
            if (rc == MOSQ_ERR_NO_CONN)
                break;                  // not connected after all: sent after the reconnection
            ++counters_.resultsDropped; // the client refused it as it is (a bad topic)
        }
        // Reached for a result the client kept and for one it refused; leaving a refused one at
        // the front would block all those behind it. The break above skips this, so an unsent
        // result keeps its place.
        results_.pop_front();
    }
}

// Keeps the rule that `dirty` is set exactly while the index stands in dirtyQueue_, so a variable
// is queued at most once however often it changes. The queue holds only indexes; the values are
// read from vars_ when the batch is taken.
void MqttGateway::markLocked(int index) {
    VarState &v = vars_[std::size_t(index)];
    if (v.dirty) {
        ++counters_.coalesced; // still waiting: it goes out with the newest values
        return;
    }
    v.dirty = true;
    dirtyQueue_.push_back(index);
    // Only the step from empty to one entry needs a wake-up, as the publisher drains the queue in
    // a loop. Within reportCycle quiet_ holds it back until the end.
    if (dirtyQueue_.size() == 1 && !quiet_)
        wake_.notify_one();
}

void MqttGateway::onConnected() {
    // A clean session: subscriptions and retained state are made anew.
    queued_.store(0);
    client_.subscribe(mqtt::setFilter(settings_.prefix), settings_.qos);
    client_.subscribe(mqtt::getFilter(settings_.prefix), settings_.qos);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.connects;
        sendLocked(mqtt::statusTopic(settings_.prefix), "online", true);
        // The results kept while the broker was away, in order; those the
        // client still held have gone out again before this.
        flushResultsLocked();
        for (const auto &s : stations_)
            sendLocked(mqtt::stationTopic(settings_.prefix, s.first), s.second.toUtf8(), true);
        // Marks every variable that has values, changed or not, because the broker may no longer
        // hold the retained ones.
        for (std::size_t i = 0; i < vars_.size(); ++i)
            if (vars_[i].reported)
                markLocked(int(i));
        // -1 stands for "not published on this connection": the next tick or report sends the
        // counters without waiting for the period to pass.
        statsPublishedAtMs_ = -1;
        if (!settings_.discoveryPrefix.isEmpty())
            startSweepLocked(nowMs());
    }
    wake_.notify_all();
    notice(QStringLiteral("MQTT: connected to %1:%2, topics under %3/")
               .arg(settings_.broker.host)
               .arg(settings_.broker.port)
               .arg(settings_.prefix));
}

// QoS 0 throughout: the broker then sends the retained configs and the
// marker in the one order it queued them (messages of QoS 1 may wait for
// room in flight while a later one of QoS 0 goes ahead).
void MqttGateway::startSweepLocked(qint64 now) {
    // A reconnection during a sweep starts over here: what the earlier one collected is dropped
    // and the wait begins again.
    sweeping_ = true;
    sweepStartedMs_ = now;
    stale_.clear();
    // Process id, sweep number and clock make the token differ from sweep to sweep, for example
    // "4711-2-81000" for the second sweep of process 4711. A late marker of an earlier sweep
    // therefore does not end this one.
    sweepToken_ = QByteArray::number(QCoreApplication::applicationPid()) + '-' +
                  QByteArray::number(++sweeps_) + '-' + QByteArray::number(now);
    // The order matters: the configs are subscribed to before the marker is published, so that the
    // marker's return proves that the configs have come.
    client_.subscribe(discoveryFilter_, 0, MqttClient::Delivery::Retained);
    client_.subscribe(markerTopic_, 0, MqttClient::Delivery::Retained);
    // Counted as queued as every publish is: its confirmation counts down.
    queued_.fetch_add(1);
    if (client_.publish(markerTopic_.toUtf8(), sweepToken_, 0, false) != 0)
        queued_.fetch_sub(1);
}

// Called by the network thread when the marker returns and by the publisher when the wait runs
// out. Clearing sweeping_ under the lock lets just one of them do the work. The lock is held again
// on return but was released in between, so a caller must not rely on state it read before the
// call.
void MqttGateway::finishSweep(std::unique_lock<std::mutex> &lock) {
    if (!sweeping_)
        return;
    sweeping_ = false;
    // Moved into a local set because the loop below runs without the lock, while a new sweep may
    // already be filling stale_.
    std::set<QString> stale;
    stale.swap(stale_);
    // Under the lock, so that a sweep started by a reconnect meanwhile
    // cannot lose its subscriptions to this one's unsubscribing (both only
    // queue packets).
    client_.unsubscribe(discoveryFilter_);
    client_.unsubscribe(markerTopic_);
    lock.unlock();
    quint64 sent = 0;
    // Counts into a local variable instead of calling sendLocked, which changes counters_ and
    // needs the lock.
    auto publish = [&](const QByteArray &topic, const QByteArray &payload) {
        queued_.fetch_add(1);
        if (client_.publish(topic, payload, settings_.qos, true) == 0)
            ++sent;
        else
            queued_.fetch_sub(1);
    };
    for (const Config &c : discovery_)
        publish(c.topic, c.payload);
    // An empty retained payload makes the broker delete the retained message of that topic.
    for (const QString &topic : stale)
        publish(topic.toUtf8(), QByteArray());
    lock.lock();
    counters_.published += sent;
    counters_.removed += quint64(stale.size());
}

void MqttGateway::onPublished(int mid) {
    // Most acknowledgements are of values: the lock only when a result may
    // be among them.
    if (resultsInFlightCount_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resultsInFlight_.erase(mid) > 0) {
            // Set from the map's size while the lock is held, then the freed place goes to the
            // next waiting result.
            resultsInFlightCount_.store(int(resultsInFlight_.size()));
            flushResultsLocked();
        }
    }
    // onConnected sets the count to 0 while confirmations of older messages may still come, so it
    // is kept from staying below zero. The wake-up below comes when the count falls to half the
    // limit, 25000 of 50000, rather than at each confirmation; if that exact value is passed
    // unseen, the publisher's wait of 20 ms ends by itself.
    if (queued_.fetch_sub(1) <= 0)
        queued_.store(0);
    // Room again for a publisher that waits for it.
    if (queued_.load() == maxQueuedMessages / 2)
        wake_.notify_all();
}

void MqttGateway::reportValues(int index, const QList<int> &values, bool fresh, qint64 tsMs) {
    if (index < 0 || index >= int(vars_.size()))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    updateLocked(index, values, fresh, tsMs, nowMs());
}

// Takes the lock and the time once for the whole cycle, so all its variables carry the same report
// time. An index out of range is skipped and the others still count.
void MqttGateway::reportCycle(const std::vector<ValueUpdate> &updates) {
    std::lock_guard<std::mutex> lock(mutex_);
    const qint64 now = nowMs();
    // One wake-up for the whole cycle: the publisher then takes full batches.
    quiet_ = true;
    for (const ValueUpdate &u : updates)
        if (u.index >= 0 && u.index < int(vars_.size()))
            updateLocked(u.index, u.values, u.fresh, u.tsMs, now);
    quiet_ = false;
    if (!dirtyQueue_.empty())
        wake_.notify_one();
}

// Besides the answer it leaves the decoded numbers in numbers_, which updateLocked takes over as
// the new band; nothing may overwrite them in between.
bool MqttGateway::movedLocked(int index, const QList<int> &values) {
    const VarState &v = vars_[std::size_t(index)];
    const HostVariable &var = variables_.at(index);
    numbers_.clear();
    if (var.format.typed) {
        decoded_.clear(); // decodeTyped appends
        decodeTyped(var, contiguousValues(values, &contiguous_), int(values.size()), &decoded_);
        for (const TypedValue &t : decoded_)
            numbers_.push_back(t.number());
    } else {
        for (int raw : values)
            numbers_.push_back(raw);
    }
    // A different count cannot be compared number by number and counts as moved. This covers the
    // first report too, when the band is still empty.
    if (numbers_.size() != v.band.size())
        return true;
    for (std::size_t k = 0; k < numbers_.size(); ++k) {
        const double now = numbers_[k], then = v.band[k];
        if (now == then || (std::isnan(now) && std::isnan(then)))
            continue; // infinities equal too
        // The limit itself counts as a move: with a deadband of 0.5 and a band of 20.0, 20.25
        // stays quiet and 20.5 is published. Going to or from NaN is always a move, since a
        // comparison with NaN would come out false.
        if (std::isnan(now) || std::isnan(then) || std::fabs(now - then) >= v.deadband)
            return true;
    }
    return false;
}

void MqttGateway::updateLocked(int index, const QList<int> &values, bool fresh, qint64 tsMs,
                               qint64 now) {
    VarState &v = vars_[std::size_t(index)];
    // Noted even when nothing is published, because refreshLocked takes a variable without recent
    // reports as not fresh.
    v.reportedAtMs = now;
    const bool changed = !v.reported || v.fresh != fresh || v.values != values;
    // With a refresh of 60 s and a last publication at 1000 ms, a report is due from 61000 ms on.
    // The cast comes before the multiplication so that it is done in 64 bits.
    const bool due = settings_.refreshSeconds > 0 &&
                     now - v.publishedAtMs >= qint64(settings_.refreshSeconds) * 1000;
    if (!changed && !due)
        return;
    if (v.deadband > 0) {
        // A change of the values alone, within the band, is not published;
        // the first values, a change of freshness and the refresh are.
        const bool moved = movedLocked(index, values);
        if (!moved && v.reported && v.fresh == fresh && !due)
            return;
        // The band moves only when a value is published, not with every reading, so slow drift
        // adds up: with a deadband of 0.5, readings of 20.0, 20.3 and 20.6 publish the first and
        // the third.
        v.band.assign(numbers_.begin(), numbers_.end());
    }
    // Stored even when the variable is already queued: the waiting entry then goes out with these
    // values.
    v.reported = true;
    v.values = values;
    v.fresh = fresh;
    // No time (-1): values of an earlier read, which keep its time.
    if (tsMs >= 0)
        v.tsMs = tsMs;
    else if (v.tsMs == 0)
        v.tsMs = QDateTime::currentMSecsSinceEpoch();
    markLocked(index);
}

// Values not reported within a refresh period (line down, or a cycle longer
// than the period) are published again, as not fresh.
void MqttGateway::refreshLocked(qint64 now) {
    const qint64 refreshMs = qint64(settings_.refreshSeconds) * 1000;
    if (refreshMs <= 0)
        return;
    for (std::size_t i = 0; i < vars_.size(); ++i) {
        VarState &v = vars_[i];
        // Both ages must reach the period. With 10 s and a last report and publication at 5 s, the
        // variable is marked at 15 s; taking it into a batch renews publishedAtMs, so the next
        // time is about 25 s and not the next tick. A dirty one is on its way already.
        if (!v.reported || v.dirty || now - v.reportedAtMs < refreshMs ||
            now - v.publishedAtMs < refreshMs)
            continue;
        v.fresh = false;
        markLocked(int(i));
    }
}

void MqttGateway::publisher() {
    // Holds copies of what a report may change while the lock is released; the topic is fixed
    // since construction, so a pointer is enough.
    struct Item {
        const QByteArray *topic;
        int index;
        QList<int> values;
        bool fresh;
        qint64 ts;
    };
    const qint64 refreshMs = qint64(settings_.refreshSeconds) * 1000;
    const qint64 statsMs = refreshMs > 0 ? refreshMs : 60000;
    // The tick is a quarter of the period, kept within 50 to 1000 ms: a refresh of 2 s gives 500
    // ms, one of 60 s gives 1000 ms, and no refresh also gives 1000 ms, from the 60 s of the
    // counters.
    const auto step = std::chrono::milliseconds(
        std::clamp<qint64>((refreshMs > 0 ? qMin(refreshMs, statsMs) : statsMs) / 4, 50, 1000));
    qint64 lastTick = -1;
    std::vector<Item> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const bool canSend =
            client_.connected() && queued_.load() + inFlight_.load() < maxQueuedMessages;
        // With nothing marked it sleeps until a wake-up or the next tick. With values marked but
        // no connection or no room it looks again every 20 ms, during which newer values replace
        // the waiting ones.
        if (dirtyQueue_.empty() || !canSend)
            wake_.wait_for(lock, dirtyQueue_.empty() ? step : std::chrono::milliseconds(20));
        if (stopping_)
            break;
        const qint64 now = nowMs();
        // Checked by time and not by how the wait ended, so a steady flow of values cannot put off
        // the periodic work. The -1 at the start makes the first pass do it at once.
        if (lastTick < 0 || now - lastTick >= step.count()) {
            lastTick = now;
            refreshLocked(now);
            flushResultsLocked();
            if (sweeping_ && now - sweepStartedMs_ >= settings_.discoveryWaitMs)
                finishSweep(lock);
            if (!stats_.isEmpty() && client_.connected() &&
                (statsPublishedAtMs_ < 0 || now - statsPublishedAtMs_ >= statsMs)) {
                sendLocked(mqtt::statsTopic(settings_.prefix), stats_, false);
                statsPublishedAtMs_ = now;
            }
        }
        // A batch of marked variables: their payloads are built and handed
        // to the client without the lock, so the exchange thread never
        // waits for that.
        batch.clear();
        // The batch itself is counted towards the limit, because inFlight_ is raised only after
        // the loop.
        while (!dirtyQueue_.empty() && client_.connected() &&
               queued_.load() + inFlight_.load() + int(batch.size()) < maxQueuedMessages &&
               batch.size() < 256) {
            const int index = dirtyQueue_.front();
            dirtyQueue_.pop_front();
            VarState &v = vars_[std::size_t(index)];
            // Cleared before the payload is built: a report that comes meanwhile marks the
            // variable again, and its values follow in a later batch.
            v.dirty = false;
            v.publishedAtMs = now;
            batch.push_back({&v.topic, index, v.values, v.fresh, v.tsMs});
        }
        if (batch.empty())
            continue;
        // Raised before the lock is released, so unsent() does not miss values that have left
        // dirtyQueue_ and have not reached the client.
        inFlight_.fetch_add(int(batch.size()));
        lock.unlock();
        std::vector<Outgoing> out;
        out.reserve(batch.size());
        for (const Item &item : batch)
            out.push_back({item.topic, mqtt::variablePayload(variables_.at(item.index), item.values,
                                                             item.fresh, item.ts)});
        {
            std::lock_guard<std::mutex> sendLock(sendMutex_);
            sendQueue_.push_back(std::move(out));
        }
        sendWake_.notify_one();
        lock.lock();
    }
}

// A single thread takes the batches in the order they were built, so an older value of a variable
// cannot overtake a newer one.
void MqttGateway::sender() {
    std::unique_lock<std::mutex> lock(sendMutex_);
    while (true) {
        sendWake_.wait(lock, [this] { return senderStopping_ || !sendQueue_.empty(); });
        if (senderStopping_)
            break;
        std::vector<Outgoing> out = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        // Released while publishing, so the publisher can queue its next batch. It also keeps
        // sendMutex_ and mutex_ from being held together, which rules out a deadlock between the
        // two threads.
        lock.unlock();
        int sent = 0;
        for (const Outgoing &o : out) {
            queued_.fetch_add(1);
            if (client_.publish(*o.topic, o.payload, settings_.qos, true) == 0)
                ++sent;
            else
                queued_.fetch_sub(1);
            inFlight_.fetch_sub(1);
        }
        {
            std::lock_guard<std::mutex> counted(mutex_);
            counters_.published += quint64(sent);
        }
        lock.lock();
    }
    // Dropped at stop: nothing of it is sent any more.
    for (const auto &out : sendQueue_)
        inFlight_.fetch_sub(int(out.size()));
    sendQueue_.clear();
}

// Without a connection the state is only stored, and onConnected sends the stored states of all
// stations.
void MqttGateway::reportStation(int station, const QString &state) {
    std::lock_guard<std::mutex> lock(mutex_);
    QString &known = stations_[station];
    if (known == state)
        return;
    known = state;
    if (client_.connected())
        sendLocked(mqtt::stationTopic(settings_.prefix, station), state.toUtf8(), true);
}

// Only the latest counters are kept. The first report after a connection goes out at once; later
// ones wait for the publisher's tick.
void MqttGateway::reportStats(const QJsonObject &stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = mqtt::compact(stats);
    if (statsPublishedAtMs_ < 0 && client_.connected()) {
        sendLocked(mqtt::statsTopic(settings_.prefix), stats_, false);
        statsPublishedAtMs_ = nowMs();
    }
}

// An unknown id is ignored, so a second outcome for a finished request sends nothing.
void MqttGateway::finishPendingLocked(quint64 id, const QByteArray &payload) {
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    Pending &p = it->second;
    if (p.submitting) {
        // The "queued" result goes first; this one follows it.
        p.deferred = true;
        p.deferredPayload = payload;
        return;
    }
    resultLocked(p.resultTopic, payload, p.correlation);
    pending_.erase(it);
}

void MqttGateway::reportWrite(quint64 id, WriteState state, const QString &reason) {
    // handleRequest sends the "queued" result itself once the request is taken; passing this state
    // on would end the request before its real outcome.
    if (state == WriteState::Queued)
        return; // said when the run took the request
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    finishPendingLocked(id, mqtt::setResultPayload(state, reason, variables_.at(it->second.index),
                                                   it->second.values,
                                                   QDateTime::currentMSecsSinceEpoch()));
}

void MqttGateway::reportRead(quint64 id, OnceOutcome outcome, const QList<int> &values,
                             const QString &reason) {
    reportRead(id, onceOutcomeText(outcome), values, reason);
}

void MqttGateway::reportRead(quint64 id, const QString &result, const QList<int> &values,
                             const QString &reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    // The values are those just read, whereas reportWrite gives back the requested ones kept in
    // pending_.
    finishPendingLocked(id, mqtt::getResultPayload(result, reason, variables_.at(it->second.index),
                                                   values, QDateTime::currentMSecsSinceEpoch()));
}

void MqttGateway::onMessage(const MqttClient::Message &m) {
    if (!settings_.discoveryPrefix.isEmpty()) {
        if (m.topic == markerTopic_) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Any other token belongs to a different sweep; the message is used up either way and
            // does not reach the request handling.
            if (m.payload == sweepToken_)
                finishSweep(lock);
            return;
        }
        if (mqtt::isDiscoveryTopic(settings_.discoveryPrefix, settings_.prefix, m.topic)) {
            // Retained: from before the sweep; an empty one is no entity.
            std::lock_guard<std::mutex> lock(mutex_);
            // Only noted here; finishSweep does the emptying. Current configs are left out, as it
            // publishes those anew.
            if (sweeping_ && m.retained && !m.payload.isEmpty() &&
                !discoveryTopics_.contains(m.topic))
                stale_.insert(m.topic);
            return;
        }
    }
    QString name;
    const mqtt::Request kind = mqtt::parseRequestTopic(settings_.prefix, m.topic, &name);
    if (kind == mqtt::Request::None)
        return; // not a request: only the two filters are subscribed
    handleRequest(m, kind, name);
}

// Runs the checks in turn and answers each refusal with a result, so a requester is not left
// waiting. An accepted request is entered in pending_ before the run is asked, since the outcome
// is matched by id and may come before that call returns.
void MqttGateway::handleRequest(const MqttClient::Message &m, mqtt::Request kind,
                                const QString &name) {
    const bool isWrite = kind == mqtt::Request::Set;
    const QString resultTopic = mqtt::resultTopic(m.topic, m.responseTopic);
    // Takes mutex_ itself, which is not recursive, so it must not be called with the lock held;
    // the "busy" case below builds its result in place for that reason.
    auto refuse = [&](const QString &reason) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.refused;
        const qint64 ts = QDateTime::currentMSecsSinceEpoch();
        resultLocked(
            resultTopic,
            isWrite ? mqtt::setResultPayload(WriteState::Refused, reason, {}, ts)
                    : mqtt::getResultPayload(onceOutcomeText(OnceOutcome::Refused), reason, {}, ts),
            m.correlation);
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.requests;
    }
    if (m.retained) {
        refuse(QStringLiteral("retained request: a retained request would be carried out again "
                              "on every reconnection; publish it without the retain flag"));
        return;
    }
    const auto found = byName_.find(name);
    if (found == byName_.end()) {
        refuse(QStringLiteral("unknown variable '%1'").arg(name));
        return;
    }
    const int index = found->second;
    const HostVariable &variable = variables_.at(index);
    if (m.payload.size() > mqtt::maxRequestBytes) {
        refuse(
            QStringLiteral("payload larger than the limit of %1 bytes").arg(mqtt::maxRequestBytes));
        return;
    }
    QList<int> values;
    // The payload is read for a set only; that of a get has to keep to the size limit and is
    // otherwise ignored.
    if (isWrite) {
        if (!os350::isWritableArea(variable.areaType)) {
            refuse((QStringLiteral("variable '%1' is in area %2, which is read-only (writable: ") +
                    writableAreasText() + QStringLiteral(")"))
                       .arg(name)
                       .arg(variable.areaType));
            return;
        }
        QString error;
        if (!mqtt::parseRequestPayload(m.payload, variable, &values, &error)) {
            refuse(error);
            return;
        }
    }
    quint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The check and the entry below share one lock, so the limit holds: with 256 requests in
        // progress the next is refused until an outcome frees a place.
        if (int(pending_.size()) >= maxPendingRequests) {
            ++counters_.refused;
            const QString reason =
                QStringLiteral("busy: %1 requests in progress").arg(maxPendingRequests);
            const qint64 ts = QDateTime::currentMSecsSinceEpoch();
            resultLocked(resultTopic,
                         isWrite ? mqtt::setResultPayload(WriteState::Refused, reason, {}, ts)
                                 : mqtt::getResultPayload(onceOutcomeText(OnceOutcome::Refused),
                                                          reason, {}, ts),
                         m.correlation);
            return;
        }
        id = nextId_++;
        Pending p;
        p.resultTopic = resultTopic;
        p.correlation = m.correlation;
        p.index = index;
        p.isWrite = isWrite;
        p.values = values;
        pending_.emplace(id, p);
    }
    // Outside the lock: the run may report an outcome at once.
    QString reason = QStringLiteral("the host takes no requests");
    // `reason` keeps its default text when no receiver is set, and the refusal below then gives
    // it.
    const bool taken = requests_ && (isWrite ? requests_->requestWrite(id, index, values, &reason)
                                             : requests_->requestRead(id, index, &reason));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    Pending &p = it->second;
    const qint64 ts = QDateTime::currentMSecsSinceEpoch();
    // The refusal is the only result for this request: erasing the entry also discards an outcome
    // that was put off during the call.
    if (!taken) {
        ++counters_.refused;
        resultLocked(
            resultTopic,
            isWrite ? mqtt::setResultPayload(WriteState::Refused, reason, {}, ts)
                    : mqtt::getResultPayload(onceOutcomeText(OnceOutcome::Refused), reason, {}, ts),
            p.correlation);
        pending_.erase(it);
        return;
    }
    // Only a write gets this interim result; a read is answered once, with its values or its
    // failure.
    if (isWrite)
        resultLocked(resultTopic,
                     mqtt::setResultPayload(WriteState::Queued, {}, variable, values, ts),
                     p.correlation);
    // From here on outcomes go out directly. If a write finished during requestWrite, its payload
    // was put off, and it is sent now, so the requester sees "queued" first and the outcome
    // second.
    p.submitting = false;
    if (p.deferred) {
        resultLocked(resultTopic, p.deferredPayload, p.correlation);
        pending_.erase(it);
    }
}

} // namespace os350host
