// SPDX-License-Identifier: MIT
// A connection to an MQTT broker, with libmosquitto's network loop on a
// thread of its own.
//
// start() sets up the client (protocol version, TLS, user name and
// password, the will) and starts the network thread, which connects, runs
// the library's loop, and reconnects whenever the connection is refused or
// lost, also when the broker is not there at the start or its name does not
// resolve. The wait before the next attempt is random between the shortest
// delay and a cap that doubles with every failed attempt up to the longest
// ("full jitter"), so that many hosts that lost the same broker do not come
// back in step. An attempt without the broker's answer (CONNACK) within
// MqttSettings::connectTimeoutMs is given up. Each failed attempt is reported once, with
// its reason. The callbacks run on that thread.
// publish() and subscribe() may be called from any thread: they only queue
// packets for the network thread.
#pragma once

#include "mqtt/mqtt_messages.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace os350host {

struct MqttSettings {
    mqtt::BrokerAddress broker;
    QString prefix = QStringLiteral("os350");
    QString clientId;        // empty: os350-host-<host name>-<process id>
    int qos = 0;             // of everything the host publishes and subscribes to
    int protocolVersion = 5; // 4 (MQTT 3.1.1) or 5
    int refreshSeconds = 60; // values and stats published again; 0: values only on change
    int keepAliveSeconds = 30;
    QString caFile;   // TLS: the CA certificates; empty: the system's
    QString certFile; // TLS: client certificate and its key, optional
    QString keyFile;
    QString user;
    QString passwordFile; // first line; else the environment's OS350_MQTT_PASSWORD
    int reconnectMinSeconds = 1;
    int reconnectMaxSeconds = 30;
    // An attempt without the broker's answer (CONNACK) within this long is
    // given up as a timeout.
    int connectTimeoutMs = 10000;
    // Home Assistant discovery under this prefix; empty: none.
    QString discoveryPrefix;
    // How long a start waits for the retained discovery configs of the last
    // run before it publishes the current ones (see MqttGateway).
    int discoveryWaitMs = 5000;
};

// The environment variable a password may come from.
inline const char *mqttPasswordVariable() {
    return "OS350_MQTT_PASSWORD";
}
// The password for `settings`: the first line of the password file, else the
// environment variable, else none. False with a message when the file cannot
// be read.
bool mqttPassword(const MqttSettings &settings, QByteArray *password, bool *given, QString *error);

class MqttClient {
  public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
        QByteArray correlation; // MQTT 5 correlation data, if any
        QString responseTopic;  // MQTT 5 response topic, if any
    };
    struct Will {
        QString topic;
        QByteArray payload;
        bool retain = true;
    };

    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // On the network thread: connected (subscriptions are to be made here,
    // a clean session has none), an attempt failed or a connection was lost
    // (once each, with the reason, whether there had been a connection, and
    // the wait before the next attempt), a message arrived, a message left
    // (QoS 0) or was acknowledged (QoS 1, 2).
    std::function<void()> onConnected;
    std::function<void(const QString &reason, bool wasConnected, int retryMs)> onDisconnected;
    std::function<void(const Message &)> onMessage;
    std::function<void(int mid)> onPublished;

    bool start(const MqttSettings &settings, const Will &will, QString *error);
    // Publishes `last` (if connected), waits up to `waitMs` for it to leave,
    // disconnects and joins the network thread.
    void stop(const QString &lastTopic = QString(), const QByteArray &last = QByteArray(),
              int waitMs = 2000);

    // `topic` in UTF-8. 0 on success (with the message id in *mid), else libmosquitto's error
    // code; MOSQ_ERR_NO_CONN while not connected.
    //
    // `kept` (optional) tells whether the library holds the message to send
    // it: at QoS 1 and 2 a message it took stays with it until the broker
    // acknowledges it (onPublished), and is sent again after a reconnection,
    // even when the connection was lost as it was handed over (an error code
    // then, and kept true). A message refused at once (not connected, a bad
    // topic) is not kept.
    int publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain,
                const QByteArray &correlation = QByteArray(), int *mid = nullptr,
                bool *kept = nullptr);
    // Requests: retained messages are not delivered on subscribing and,
    // with MQTT 5, the host's own messages are not sent back to it. Retained
    // (the discovery sweep): retained messages are delivered, and the host's
    // own too.
    enum class Delivery { Requests, Retained };
    int subscribe(const QString &filter, int qos, Delivery delivery = Delivery::Requests);
    int unsubscribe(const QString &filter);
    bool connected() const { return connected_.load(); }
    int protocolVersion() const { return protocol_; }
    static QString errorText(int rc);
    // The wait after `failures` (1 or more) failed attempts in a row: random
    // from minMs to a cap of minMs * 2^failures, at most maxMs.
    static int retryDelayMs(int failures, int minMs, int maxMs, std::mt19937 &random);

  private:
    static void connectCallback(mosquitto *, void *self, int rc, int flags,
                                const mqtt5__property *props);
    static void disconnectCallback(mosquitto *, void *self, int rc, const mqtt5__property *props);
    static void messageCallback(mosquitto *, void *self, const mosquitto_message *message,
                                const mqtt5__property *props);
    static void publishCallback(mosquitto *, void *self, int mid, int rc,
                                const mqtt5__property *props);
    static void logCallback(mosquitto *, void *self, int level, const char *text);

    void networkLoop();
    bool attempt(const char *bind, QString *reason);

    mosquitto *mosq_ = nullptr;
    bool loopRunning_ = false;
    std::thread loop_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> sawConnack_{false}; // connected since the last attempt
    // Why the attempt in progress failed, from the callbacks (network thread);
    // the first reason is kept, later ones follow from it.
    QString attemptReason_;
    QString tlsDetail_; // the library's TLS error text of this attempt
    QByteArray host_;
    int port_ = 1883;
    int keepAlive_ = 30;
    int connectTimeoutMs_ = 10000;
    int minDelayMs_ = 1000;
    int maxDelayMs_ = 30000;
    int protocol_ = 5;
    std::atomic<bool> connected_{false};
    std::mutex lastMutex_;
    std::condition_variable lastSent_;
    int lastMid_ = -1;
    bool lastDone_ = false;
};

} // namespace os350host
