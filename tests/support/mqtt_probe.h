// SPDX-License-Identifier: MIT
// The test's own MQTT client, written straight on libmosquitto so that what
// the host publishes is seen independently of the host's client code:
// subscribes to a filter, keeps every message it receives, and publishes
// requests (with MQTT 5 correlation data when given).
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

class MqttProbe {
  public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
        QByteArray correlation;
        std::chrono::steady_clock::time_point at; // when it arrived
    };

    // With a client id: a session the broker keeps while the probe is away
    // (MQTT 3.1.1 only: messages for it are queued at QoS 1).
    explicit MqttProbe(int protocol = MQTT_PROTOCOL_V5, const char *persistentId = nullptr)
        : protocol_(protocol) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(persistentId, persistentId == nullptr, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        mosquitto_connect_v5_callback_set(mosq_, &onConnect);
        mosquitto_message_v5_callback_set(mosq_, &onMessage);
        mosquitto_subscribe_callback_set(mosq_, &onSubscribe);
    }
    ~MqttProbe() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    MqttProbe(const MqttProbe &) = delete;
    MqttProbe &operator=(const MqttProbe &) = delete;

    // Connects, subscribes to `filter` and waits for the subscription.
    bool connect(int port, const QString &filter, int timeoutMs = 10000) {
        filter_ = filter.toUtf8();
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_loop_start(mosq_);
        return waitFor([this] { return subscribed_.load(); }, timeoutMs);
    }

    bool publish(const QString &topic, const QByteArray &payload, bool retain = false,
                 const QByteArray &correlation = QByteArray(), int qos = 1) {
        mosquitto_property *props = nullptr;
        if (!correlation.isEmpty() && protocol_ == MQTT_PROTOCOL_V5)
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                          correlation.constData(), uint16_t(correlation.size()));
        const int rc =
            mosquitto_publish_v5(mosq_, nullptr, topic.toUtf8().constData(), int(payload.size()),
                                 payload.constData(), qos, retain, props);
        mosquitto_property_free_all(&props);
        return rc == MOSQ_ERR_SUCCESS;
    }

    QList<Message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    QList<Message> on(const QString &topic) const {
        QList<Message> out;
        for (const Message &m : messages())
            if (m.topic == topic)
                out.append(m);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }
    // Waits until `done` holds, checking every 10 ms.
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000) const {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }
    bool waitForTopic(const QString &topic, int count = 1, int timeoutMs = 10000) const {
        return waitFor([&] { return on(topic).size() >= count; }, timeoutMs);
    }

    // The last (or first) message on `topic`, waiting up to `timeoutMs` for
    // one to arrive; empty when none came, so that a test checks it
    // (QVERIFY) instead of reading past the end of an empty list. A message
    // the host sends later than another is never assumed to be there yet.
    std::optional<Message> waitLast(const QString &topic, int timeoutMs = 10000) const {
        if (!waitForTopic(topic, 1, timeoutMs))
            return std::nullopt;
        return on(topic).last();
    }
    std::optional<Message> waitFirst(const QString &topic, int timeoutMs = 10000) const {
        if (!waitForTopic(topic, 1, timeoutMs))
            return std::nullopt;
        return on(topic).first();
    }
    // The payload of the last message on `topic` so far, empty when none has
    // arrived: for the conditions that waitFor() polls.
    QByteArray lastPayload(const QString &topic) const {
        const QList<Message> list = on(topic);
        return list.isEmpty() ? QByteArray() : list.last().payload;
    }

  private:
    static void onConnect(mosquitto *m, void *self, int rc, int, const mosquitto_property *) {
        auto *p = static_cast<MqttProbe *>(self);
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, p->filter_.constData(), 1);
    }
    static void onSubscribe(mosquitto *, void *self, int, int, const int *) {
        static_cast<MqttProbe *>(self)->subscribed_.store(true);
    }
    static void onMessage(mosquitto *, void *self, const mosquitto_message *msg,
                          const mosquitto_property *props) {
        auto *p = static_cast<MqttProbe *>(self);
        Message m;
        m.at = std::chrono::steady_clock::now();
        m.topic = QString::fromUtf8(msg->topic);
        m.payload = QByteArray(static_cast<const char *>(msg->payload), msg->payloadlen);
        m.retained = msg->retain;
        void *data = nullptr;
        uint16_t len = 0;
        if (props &&
            mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            m.correlation = QByteArray(static_cast<const char *>(data), len);
            free(data);
        }
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->messages_.append(m);
    }

    int protocol_;
    mosquitto *mosq_ = nullptr;
    QByteArray filter_;
    mutable std::mutex mutex_;
    QList<Message> messages_;
    std::atomic<bool> subscribed_{false};
};
