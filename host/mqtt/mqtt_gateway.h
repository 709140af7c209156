// SPDX-License-Identifier: MIT
// The host as an MQTT gateway: the variables' values, the stations' states
// and the run's counters go out as retained topics under the prefix; set and
// get requests come in and go to the run as writes and one-off reads.
//
// Threads. The exchange thread reports values and outcomes through the
// report functions below; for values they only compare with the last state
// and mark the variable for publishing, so neither building the payloads nor
// a slow or absent broker ever holds up the line. The gateway's publisher
// thread builds the payloads of marked variables, its sender thread hands
// them to the client, whose network thread sends them; it also publishes again what has
// not been reported within a refresh period. Requests arrive on the network
// thread and reach the run only through GatewayRequests (the run's bounded
// request queue). Everything the gateway keeps is bounded: the last values
// of each variable, one state per station, at most maxPendingRequests
// requests in progress, at most maxQueuedMessages messages in the client,
// at most maxKeptResults results; when the broker falls behind, values are
// coalesced (only the latest of a variable is sent) instead of queued
// without end.
//
// Results. The results of requests are not values that a later one
// replaces: each is kept until the broker has acknowledged it (QoS 1 at
// least), also while there is no connection, and handed to the client in
// order, a window of maxResultsInFlight at a time. What the client has
// taken it sends again after a reconnection by itself; the rest follows.
//
// Home Assistant discovery. On every connection, after the status and the
// stations, the gateway subscribes to its own discovery configs (retained,
// from this run or an earlier one) and to a marker topic of its own, and
// publishes a marker with a new token. The broker sends the retained configs
// when it takes the subscription, so once the marker comes back every one of
// them has arrived; the gateway then publishes the current configs and an
// empty retained config for each one it found that is no longer current,
// which removes that entity. Without the marker within discoveryWaitMs it
// does the same with what it found by then.
#pragma once

#include "input/typed_values.h"
#include "input/variable_file.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_messages.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace os350host {

// What the gateway asks of the run. Called on the MQTT network thread; must
// not block for long. `id` comes back with the outcome.
class GatewayRequests {
  public:
    virtual ~GatewayRequests() = default;
    // A write of `values` (as the driver takes them) to variable `index`.
    // False with the reason when it cannot be taken (e.g. the queue is full).
    virtual bool requestWrite(quint64 id, int index, const QList<int> &values, QString *reason) = 0;
    // A one-off read of variable `index`.
    virtual bool requestRead(quint64 id, int index, QString *reason) = 0;
};

class MqttGateway {
  public:
    static constexpr int maxPendingRequests = 256;
    // Messages handed to the network thread and not yet sent; past this,
    // value updates are coalesced.
    static constexpr int maxQueuedMessages = 50000;
    // Results of set and get requests kept until the broker has taken them
    // (across a lost connection too); past this the oldest not yet handed
    // to the client are dropped and counted.
    static constexpr int maxKeptResults = 10000;
    // Of them, handed to the client at once and not yet acknowledged.
    static constexpr int maxResultsInFlight = 100;

    struct Counters {
        quint64 published = 0;      // messages handed to the client
        quint64 coalesced = 0;      // value updates merged into a later one
        quint64 requests = 0;       // set and get requests received
        quint64 refused = 0;        // of them refused
        quint64 connects = 0;       // successful connections
        quint64 removed = 0;        // discovery configs of earlier entities emptied
        quint64 resultsDropped = 0; // results dropped past maxKeptResults, or not publishable
    };

    MqttGateway(const MqttSettings &settings, const QList<HostVariable> &variables);
    ~MqttGateway();
    MqttGateway(const MqttGateway &) = delete;
    MqttGateway &operator=(const MqttGateway &) = delete;

    // Set before start(); the gateway does not own it.
    void setRequests(GatewayRequests *requests) { requests_ = requests; }
    // Messages for the user (connection state); any thread.
    std::function<void(const QString &)> onNotice;

    bool start(QString *error);
    // Publishes `offline` on the status topic, disconnects, stops the threads.
    void stop();

    // The report side; any thread, usually the exchange thread.
    // The values of variable `index` as last read; `fresh` false when they
    // were not read in the last cycle. Published on change and again every
    // refresh period.
    // A `tsMs` of -1 keeps the time the values were published with before
    // (values of an earlier read, not read again in this cycle).
    void reportValues(int index, const QList<int> &values, bool fresh, qint64 tsMs);
    // The same for the variables of a whole cycle at once.
    struct ValueUpdate {
        int index = 0;
        QList<int> values;
        bool fresh = true;
        qint64 tsMs = 0;
    };
    void reportCycle(const std::vector<ValueUpdate> &updates);
    // "online", "offline" or "demoted"; published on change.
    void reportStation(int station, const QString &state);
    // The run's counters; published every refresh period.
    void reportStats(const QJsonObject &stats);
    // The outcome of a write requested through GatewayRequests.
    void reportWrite(quint64 id, mqtt::WriteState state, const QString &reason);
    // The outcome of a one-off read: Success with the values, else
    // Failure or Refused with the reason.
    void reportRead(quint64 id, OnceOutcome outcome, const QList<int> &values,
                    const QString &reason);
    // The same with the outcome as the payload's "result" text.
    void reportRead(quint64 id, const QString &result, const QList<int> &values,
                    const QString &reason);

    Counters counters() const;
    bool connected() const { return client_.connected(); }
    // Messages handed to the client and not yet sent, plus value updates
    // waiting for room (for benchmarks and tests).
    int unsent() const;
    // Results not yet acknowledged by the broker.
    int keptResults() const;
    const MqttSettings &settings() const { return settings_; }

  private:
    struct VarState {
        QByteArray topic;
        bool reported = false; // has values
        bool bits = false;
        QList<int> values;
        bool fresh = false;
        qint64 tsMs = 0;
        qint64 publishedAtMs = -1; // monotonic
        qint64 reportedAtMs = -1;  // monotonic
        bool dirty = false;        // to be sent by the network thread
        // A number with a deadband: a change smaller than `deadband` in
        // every value since `band` (the numbers last marked for publishing)
        // is not published.
        double deadband = 0;
        std::vector<double> band;
    };
    struct Pending {
        QString resultTopic;
        QByteArray correlation;
        int index = 0; // the variable
        bool isWrite = true;
        QList<int> values;
        bool submitting = true; // the "queued" result is not out yet
        bool deferred = false;  // an outcome came while submitting
        QByteArray deferredPayload;
    };

    void onConnected();
    void onMessage(const MqttClient::Message &m);
    void onPublished(int mid);
    void publisher();
    void sender();
    void refreshLocked(qint64 now);
    void handleRequest(const MqttClient::Message &m, mqtt::Request kind, const QString &name);
    // With mutex_ held.
    void markLocked(int index);
    void updateLocked(int index, const QList<int> &values, bool fresh, qint64 tsMs, qint64 now);
    // The numbers of `values` into numbers_; whether one moved by the
    // deadband or more from the variable's band.
    bool movedLocked(int index, const QList<int> &values);
    void sendLocked(const QString &topic, const QByteArray &payload, bool retain,
                    const QByteArray &correlation = QByteArray());
    // A result: kept, in order, until the broker has acknowledged it.
    void resultLocked(const QString &topic, const QByteArray &payload,
                      const QByteArray &correlation);
    // Hands kept results to the client while connected and within
    // maxResultsInFlight.
    void flushResultsLocked();
    void finishPendingLocked(quint64 id, const QByteArray &payload);
    void startSweepLocked(qint64 now);
    // With `lock` (on mutex_) held; publishes without it, so that a report
    // of the exchange thread never waits for thousands of configs.
    void finishSweep(std::unique_lock<std::mutex> &lock);
    void notice(const QString &text);
    qint64 nowMs() const;

    MqttSettings settings_;
    QList<HostVariable> variables_;
    std::map<QString, int> byName_;
    GatewayRequests *requests_ = nullptr;
    MqttClient client_;
    QElapsedTimer clock_;

    mutable std::mutex mutex_; // everything below
    std::vector<VarState> vars_;
    std::deque<int> dirtyQueue_;
    // Reused by movedLocked: no allocation per value (the ints are copied
    // into contiguous_ with Qt 5 only).
    std::vector<TypedValue> decoded_;
    std::vector<int> contiguous_;
    std::vector<double> numbers_;
    bool quiet_ = false; // marking a whole cycle: wake the publisher once at the end
    std::map<int, QString> stations_;
    QByteArray stats_;
    qint64 statsPublishedAtMs_ = -1;
    std::map<quint64, Pending> pending_;
    struct Result {
        QByteArray topic; // UTF-8
        QByteArray payload;
        QByteArray correlation;
    };
    std::deque<Result> results_;               // not yet handed to the client, oldest first
    std::map<int, Result> resultsInFlight_;    // handed over, by message id, until acknowledged
    std::atomic<int> resultsInFlightCount_{0}; // its size, read without the lock
    quint64 nextId_ = 1;
    Counters counters_;
    std::atomic<int> queued_{0};

    // Discovery: the current configs, and the sweep for earlier ones.
    struct Config {
        QByteArray topic; // UTF-8
        QByteArray payload;
    };
    std::vector<Config> discovery_;
    QSet<QString> discoveryTopics_;
    QString discoveryFilter_, markerTopic_;
    bool sweeping_ = false;
    QByteArray sweepToken_;
    quint64 sweeps_ = 0;
    qint64 sweepStartedMs_ = 0;
    std::set<QString> stale_; // found in this sweep and not current

    std::condition_variable wake_; // the publisher thread, with mutex_
    bool stopping_ = false;
    std::thread publisher_;

    // Built payloads on their way to the client: the publisher thread builds
    // the next batch while the sender thread hands this one over, so that
    // building and handing over take turns on two cores instead of one.
    struct Outgoing {
        const QByteArray *topic;
        QByteArray payload;
    };
    std::mutex sendMutex_;
    std::condition_variable sendWake_;
    std::deque<std::vector<Outgoing>> sendQueue_;
    bool senderStopping_ = false;
    std::atomic<int> inFlight_{0}; // off dirtyQueue_, not yet handed to the client
    std::thread sender_;
    bool started_ = false;
};

} // namespace os350host
