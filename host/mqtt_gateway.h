// SPDX-License-Identifier: MIT
// The host as an MQTT gateway: the variables' values, the stations' states
// and the run's counters go out as retained topics under the prefix; set and
// get requests come in and go to the run as writes and one-off reads.
//
// Threads. The exchange thread reports values and outcomes through the
// report functions below; they only compare with the last published state
// and queue messages for the MQTT network thread, so a slow or absent broker
// never holds up the line. Requests arrive on the network thread and reach
// the run only through GatewayRequests (the run's bounded request queue). A
// small ticker thread publishes again what has not been reported within a
// refresh period. Everything the gateway keeps is bounded: one payload per
// variable and station, and at most maxPendingRequests requests in progress;
// when the network thread falls behind, values are coalesced (only the
// latest of a topic is sent) instead of queued without end.
#pragma once

#include "mqtt_client.h"
#include "mqtt_messages.h"
#include "variable_file.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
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
    virtual bool requestWrite(quint64 id, int index, const QList<int> &values,
                              QString *reason) = 0;
    // A one-off read of variable `index`.
    virtual bool requestRead(quint64 id, int index, QString *reason) = 0;
};

class MqttGateway {
  public:
    static constexpr int maxPendingRequests = 256;
    // Messages handed to the network thread and not yet sent; past this,
    // value updates are coalesced.
    static constexpr int maxQueuedMessages = 50000;

    struct Counters {
        quint64 published = 0;  // messages handed to the client
        quint64 coalesced = 0;  // value updates merged into a later one
        quint64 requests = 0;   // set and get requests received
        quint64 refused = 0;    // of them refused
        quint64 connects = 0;   // successful connections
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
    void reportValues(int index, const QList<int> &values, bool fresh, qint64 tsMs);
    // "online", "offline" or "demoted"; published on change.
    void reportStation(int station, const QString &state);
    // The run's counters; published every refresh period.
    void reportStats(const QJsonObject &stats);
    // The outcome of a write requested through GatewayRequests.
    void reportWrite(quint64 id, mqtt::WriteState state, const QString &reason);
    // The outcome of a one-off read: "success" with the values, else
    // "failure" or "refused" with the reason.
    void reportRead(quint64 id, const QString &result, const QList<int> &values,
                    const QString &reason);

    Counters counters() const;
    bool connected() const { return client_.connected(); }
    const MqttSettings &settings() const { return settings_; }

  private:
    struct VarState {
        QString topic;
        QByteArray payload; // last built; empty until the first report
        QList<int> values;
        bool fresh = false;
        qint64 tsMs = 0;
        qint64 publishedAtMs = -1; // monotonic
        qint64 reportedAtMs = -1;  // monotonic
        bool dirty = false;        // to be sent by the network thread
    };
    struct Pending {
        QString resultTopic;
        QByteArray correlation;
        bool isWrite = true;
        QList<int> values;
        bool submitting = true; // the "queued" result is not out yet
        bool deferred = false;  // an outcome came while submitting
        QByteArray deferredPayload;
    };

    void onConnected();
    void onMessage(const MqttClient::Message &m);
    void onPublished(int mid);
    void ticker();
    void handleRequest(const MqttClient::Message &m, mqtt::Request kind, const QString &name);
    // With mutex_ held.
    void publishVarLocked(int index);
    void drainLocked();
    void sendLocked(const QString &topic, const QByteArray &payload, bool retain,
                    const QByteArray &correlation = QByteArray());
    void finishPendingLocked(quint64 id, const QByteArray &payload);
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
    std::map<int, QString> stations_;
    QByteArray stats_;
    qint64 statsPublishedAtMs_ = -1;
    std::map<quint64, Pending> pending_;
    quint64 nextId_ = 1;
    Counters counters_;
    std::atomic<int> queued_{0};
    std::atomic<bool> hasDirty_{false};

    std::mutex tickMutex_;
    std::condition_variable tickWake_;
    bool stopping_ = false;
    std::thread ticker_;
    bool started_ = false;
};

} // namespace os350host
