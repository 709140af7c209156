// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace os350host {

namespace {

std::once_flag libraryInit;

QByteArray utf8(const QString &s) {
    return s.toUtf8();
}

const char *orNull(const QByteArray &b) {
    return b.isEmpty() ? nullptr : b.constData();
}

} // namespace

bool mqttPassword(const MqttSettings &settings, QByteArray *password, bool *given, QString *error) {
    *given = false;
    password->clear();
    if (!settings.passwordFile.isEmpty()) {
        QFile f(settings.passwordFile);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--mqtt-password-file %1: %2")
                         .arg(settings.passwordFile, f.errorString());
            return false;
        }
        // A password is one short line; anything past 4 KiB is not one.
        const QByteArray text = f.read(4096);
        const int end = int(text.indexOf('\n'));
        *password = end >= 0 ? text.left(end) : text;
        if (password->endsWith('\r'))
            password->chop(1);
        *given = true;
        return true;
    }
    const QByteArray env = qgetenv(mqttPasswordVariable());
    if (!env.isNull()) {
        *password = env;
        *given = true;
    }
    return true;
}

MqttClient::MqttClient() {
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() {
    stop();
}

QString MqttClient::errorText(int rc) {
    return QString::fromUtf8(mosquitto_strerror(rc));
}

bool MqttClient::start(const MqttSettings &settings, const Will &will, QString *error) {
    QString clientId = settings.clientId;
    if (clientId.isEmpty())
        clientId = QStringLiteral("os350-host-%1-%2")
                       .arg(QSysInfo::machineHostName())
                       .arg(QCoreApplication::applicationPid());
    mosq_ = mosquitto_new(utf8(clientId).constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("MQTT: cannot create the client");
        return false;
    }
    protocol_ = settings.protocolVersion == 4 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &connectCallback);
    mosquitto_disconnect_v5_callback_set(mosq_, &disconnectCallback);
    mosquitto_message_v5_callback_set(mosq_, &messageCallback);
    mosquitto_publish_v5_callback_set(mosq_, &publishCallback);

    int rc = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty()) {
        QByteArray password;
        bool given = false;
        if (!mqttPassword(settings, &password, &given, error))
            return false;
        rc = mosquitto_username_pw_set(mosq_, utf8(settings.user).constData(),
                                       given ? password.constData() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT user name: %1").arg(errorText(rc));
            return false;
        }
    } else if (!settings.passwordFile.isEmpty()) {
        *error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
        return false;
    }
    if (settings.broker.tls) {
        if (settings.certFile.isEmpty() != settings.keyFile.isEmpty()) {
            *error = QStringLiteral("--mqtt-cert and --mqtt-key go together");
            return false;
        }
        if (settings.caFile.isEmpty()) {
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        // The TLS context made for the first attempt serves every later one:
        // otherwise libmosquitto sets it up anew on each attempt and, with
        // the system's CA certificates, refuses to ("used without specifying
        // cafile"), so that after the first failure no attempt would work.
        mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        const QByteArray ca = QFile::encodeName(settings.caFile);
        const QByteArray cert = QFile::encodeName(settings.certFile);
        const QByteArray key = QFile::encodeName(settings.keyFile);
        if (!settings.caFile.isEmpty() || !settings.certFile.isEmpty()) {
            rc = mosquitto_tls_set(mosq_, orNull(ca), nullptr, orNull(cert), orNull(key), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                *error =
                    QStringLiteral("MQTT TLS files (--mqtt-ca %1, --mqtt-cert %2, --mqtt-key "
                                   "%3): %4")
                        .arg(settings.caFile, settings.certFile, settings.keyFile, errorText(rc));
                return false;
            }
        }
    } else if (!settings.caFile.isEmpty() || !settings.certFile.isEmpty() ||
               !settings.keyFile.isEmpty()) {
        *error = QStringLiteral("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker");
        return false;
    }
    if (!will.topic.isEmpty()) {
        rc = mosquitto_will_set(mosq_, utf8(will.topic).constData(), int(will.payload.size()),
                                will.payload.constData(), settings.qos, will.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT will: %1").arg(errorText(rc));
            return false;
        }
    }
    host_ = utf8(settings.broker.host);
    port_ = settings.broker.port;
    keepAlive_ = settings.keepAliveSeconds;
    connectTimeoutMs_ = qMax(100, settings.connectTimeoutMs);
    minDelayMs_ = qMax(1, settings.reconnectMinSeconds) * 1000;
    maxDelayMs_ = qMax(minDelayMs_, settings.reconnectMaxSeconds * 1000);
    // Publishing from other threads while this one runs the network loop.
    mosquitto_threaded_set(mosq_, true);
    stopping_.store(false);
    loop_ = std::thread([this] { networkLoop(); });
    loopRunning_ = true;
    return true;
}

// One connection attempt, to the addresses of one family when `bind` is
// given ("0.0.0.0": IPv4 only, "::": IPv6 only; libmosquitto takes the first
// address that it can bind and connect), running the loop while connected.
// Whether the broker took the connection; the reason it ended in *reason.
bool MqttClient::attempt(const char *bind, QString *reason) {
    sawConnack_.store(false);
    attemptReason_.clear();
    tlsDetail_.clear();
    // The library's log until the broker has taken the connection: its
    // error lines say what TLS found wrong. Not while connected, where the
    // library would format a line for every packet.
    mosquitto_log_callback_set(mosq_, &logCallback);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    int rc = mosquitto_connect_bind_async(mosq_, host_.constData(), port_, keepAlive_, bind);
    int error = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        while (!stopping_.load()) {
            errno = 0;
            rc = mosquitto_loop(mosq_, 100, 1);
            error = errno;
            if (rc != MOSQ_ERR_SUCCESS)
                break;
            // A broker that never answers (a dropped SYN, a TLS handshake
            // that stalls) ends the attempt, with a reason.
            if (!sawConnack_.load() && std::chrono::steady_clock::now() - started >
                                           std::chrono::milliseconds(connectTimeoutMs_)) {
                rc = MOSQ_ERR_TIMEOUT;
                break;
            }
        }
    }
    connected_.store(false);
    *reason = attemptReason_;
    if (reason->isEmpty()) {
        if (rc == MOSQ_ERR_TIMEOUT)
            *reason =
                QStringLiteral("no answer within %1 s (timeout)").arg(connectTimeoutMs_ / 1000.0);
        else if (rc == MOSQ_ERR_ERRNO && error != 0)
            *reason = QString::fromLocal8Bit(std::strerror(error));
        else if (rc == MOSQ_ERR_EAI)
            *reason = QStringLiteral("the name %1 is not found").arg(QString::fromUtf8(host_));
        else
            *reason = errorText(rc);
    }
    if (!tlsDetail_.isEmpty()) {
        if (rc == MOSQ_ERR_TLS || *reason == errorText(MOSQ_ERR_TLS))
            *reason = QStringLiteral("TLS");
        if (reason->endsWith(QLatin1Char('.')))
            reason->chop(1);
        *reason += QStringLiteral(": ") + tlsDetail_;
    }
    return sawConnack_.load();
}

// The network thread: resolves the broker's name, tries its addresses,
// runs libmosquitto's loop while connected, and after a refused or lost
// connection (also one that never came up, or a name that did not resolve)
// reports it once and waits: a random time between the shortest delay and a
// cap that doubles from twice the shortest to the longest. A connection that
// worked starts the cap from the shortest again.
//
// libmosquitto itself goes through a name's addresses only while a connect
// fails at once; an address that is still being tried (IPv6 ::1 first for
// localhost, where the broker listens on IPv4 only) holds it for the whole
// attempt. A name with addresses of both families is therefore tried one
// family after the other, at once, before the wait, beginning with the one
// that worked last.
void MqttClient::networkLoop() {
    std::mt19937 random(std::random_device{}());
    int failures = 0;
    int preferred = AF_UNSPEC;
    while (!stopping_.load()) {
        std::vector<int> families;
        QString reason;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int gai = getaddrinfo(host_.constData(), nullptr, &hints, &found);
        if (gai != 0) {
            reason = QStringLiteral("the name %1 is not found: %2")
                         .arg(QString::fromUtf8(host_), QString::fromLocal8Bit(gai_strerror(gai)));
        } else {
            for (const addrinfo *a = found; a; a = a->ai_next)
                if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                    std::find(families.begin(), families.end(), a->ai_family) == families.end())
                    families.push_back(a->ai_family);
            freeaddrinfo(found);
            const auto first = std::find(families.begin(), families.end(), preferred);
            if (first != families.end())
                std::rotate(families.begin(), first, first + 1);
        }
        bool wasConnected = false;
        QStringList reasons;
        for (const int family : families) {
            const char *bind = families.size() < 2  ? nullptr
                               : family == AF_INET6 ? "::"
                                                    : "0.0.0.0";
            QString why;
            wasConnected = attempt(bind, &why);
            if (stopping_.load())
                return;
            if (families.size() > 1)
                why = (family == AF_INET6 ? QStringLiteral("IPv6: ") : QStringLiteral("IPv4: ")) +
                      why;
            reasons.append(why);
            if (wasConnected) {
                preferred = family;
                reasons = QStringList{why};
                break;
            }
        }
        if (!reasons.isEmpty())
            reason = reasons.join(QStringLiteral("; "));
        else if (reason.isEmpty())
            reason = QStringLiteral("the name %1 has no IPv4 or IPv6 address")
                         .arg(QString::fromUtf8(host_));
        failures = wasConnected ? 1 : failures + 1;
        const int delayMs = retryDelayMs(failures, minDelayMs_, maxDelayMs_, random);
        if (onDisconnected)
            onDisconnected(reason, wasConnected, delayMs);
        std::unique_lock<std::mutex> lock(lastMutex_);
        lastSent_.wait_for(lock, std::chrono::milliseconds(delayMs),
                           [this] { return stopping_.load(); });
    }
}

int MqttClient::retryDelayMs(int failures, int minMs, int maxMs, std::mt19937 &random) {
    qint64 capMs = minMs;
    for (int i = 0; i < failures && capMs < maxMs; ++i)
        capMs *= 2;
    capMs = std::clamp<qint64>(capMs, minMs, qMax(minMs, maxMs));
    return std::uniform_int_distribution<int>(minMs, int(capMs))(random);
}

void MqttClient::stop(const QString &lastTopic, const QByteArray &last, int waitMs) {
    if (!mosq_)
        return;
    if (loopRunning_) {
        if (!lastTopic.isEmpty() && connected_.load()) {
            int mid = -1;
            // Held across the publish: its acknowledgement cannot be seen
            // before its id is known.
            std::unique_lock<std::mutex> lock(lastMutex_);
            lastDone_ = false;
            const int rc = mosquitto_publish(mosq_, &mid, utf8(lastTopic).constData(),
                                             int(last.size()), last.constData(), 1, true);
            lastMid_ = mid;
            if (rc == MOSQ_ERR_SUCCESS)
                lastSent_.wait_for(lock, std::chrono::milliseconds(waitMs),
                                   [this] { return lastDone_; });
        }
        {
            std::lock_guard<std::mutex> lock(lastMutex_);
            stopping_.store(true);
        }
        lastSent_.notify_all();
        mosquitto_disconnect(mosq_);
        if (loop_.joinable())
            loop_.join();
        // The DISCONNECT, if it is still queued.
        mosquitto_loop(mosq_, 0, 1);
        loopRunning_ = false;
    }
    connected_.store(false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

int MqttClient::publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain,
                        const QByteArray &correlation, int *mid, bool *kept) {
    if (kept)
        *kept = false;
    if (!mosq_)
        return MOSQ_ERR_INVAL;
    if (!connected_.load())
        return MOSQ_ERR_NO_CONN;
    mosquitto_property *props = nullptr;
    if (!correlation.isEmpty() && protocol_ == MQTT_PROTOCOL_V5)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      uint16_t(correlation.size()));
    int id = 0;
    const int rc = mosquitto_publish_v5(mosq_, &id, topic.constData(), int(payload.size()),
                                        payload.constData(), qos, retain, props);
    mosquitto_property_free_all(&props);
    if (mid)
        *mid = id;
    // libmosquitto gives the message its id once every check has passed;
    // from there on a QoS 1 or 2 message is queued with it, whatever the
    // socket did (a lost connection is an error code here, and the message
    // goes out again after the reconnection).
    if (kept)
        *kept = qos > 0 && id != 0 &&
                (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
                 rc == MOSQ_ERR_ERRNO);
    return rc;
}

int MqttClient::subscribe(const QString &filter, int qos, Delivery delivery) {
    if (!mosq_)
        return MOSQ_ERR_INVAL;
    // MQTT 5: retained requests are not delivered on subscribing, and the
    // host's own messages are not sent back to it.
    const int options = protocol_ == MQTT_PROTOCOL_V5 && delivery == Delivery::Requests
                            ? MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER
                            : 0;
    return mosquitto_subscribe_v5(mosq_, nullptr, utf8(filter).constData(), qos, options, nullptr);
}

int MqttClient::unsubscribe(const QString &filter) {
    if (!mosq_)
        return MOSQ_ERR_INVAL;
    return mosquitto_unsubscribe_v5(mosq_, nullptr, utf8(filter).constData(), nullptr);
}

void MqttClient::connectCallback(mosquitto *mosq, void *self, int rc, int,
                                 const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    if (rc != 0) {
        if (c->attemptReason_.isEmpty())
            c->attemptReason_ = QStringLiteral("refused by the broker: %1")
                                    .arg(QString::fromUtf8(c->protocol_ == MQTT_PROTOCOL_V5
                                                               ? mosquitto_reason_string(rc)
                                                               : mosquitto_connack_string(rc)));
        return;
    }
    mosquitto_log_callback_set(mosq, nullptr);
    c->connected_.store(true);
    c->sawConnack_.store(true);
    if (c->onConnected)
        c->onConnected();
}

void MqttClient::disconnectCallback(mosquitto *, void *self, int rc, const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    c->connected_.store(false);
    // rc 0: the host's own disconnect at stop, nothing to report. The
    // network loop reports the others, once.
    if (rc != 0 && c->attemptReason_.isEmpty() && rc != MOSQ_ERR_ERRNO)
        c->attemptReason_ = errorText(rc);
}

// libmosquitto says what went wrong in TLS (an untrusted certificate, a
// failed handshake) only in its log: the error lines of an attempt go into
// its reason.
void MqttClient::logCallback(mosquitto *, void *self, int level, const char *text) {
    auto *c = static_cast<MqttClient *>(self);
    if (level != MOSQ_LOG_ERR || !text)
        return;
    QString line = QString::fromUtf8(text);
    if (line.startsWith(QLatin1String("Error: ")))
        line.remove(0, 7);
    if (line.endsWith(QLatin1Char('.')))
        line.chop(1);
    if (c->tlsDetail_.isEmpty())
        c->tlsDetail_ = line;
    else if (c->tlsDetail_.size() < 1000 && !c->tlsDetail_.contains(line))
        c->tlsDetail_ += QStringLiteral("; ") + line;
}

void MqttClient::messageCallback(mosquitto *, void *self, const mosquitto_message *message,
                                 const mqtt5__property *props) {
    auto *c = static_cast<MqttClient *>(self);
    if (!c->onMessage || !message || !message->topic)
        return;
    Message m;
    m.topic = QString::fromUtf8(message->topic);
    if (message->payload && message->payloadlen > 0)
        m.payload = QByteArray(static_cast<const char *>(message->payload),
                               // larger requests are refused, copy no more than that
                               qMin(message->payloadlen, mqtt::maxRequestBytes + 1));
    m.retained = message->retain;
    if (props) {
        void *data = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            m.correlation = QByteArray(static_cast<const char *>(data), len);
            free(data);
        }
        char *response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            m.responseTopic = QString::fromUtf8(response);
            free(response);
        }
    }
    c->onMessage(m);
}

void MqttClient::publishCallback(mosquitto *, void *self, int mid, int, const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> lock(c->lastMutex_);
        if (mid == c->lastMid_) {
            c->lastDone_ = true;
            c->lastSent_.notify_all();
        }
    }
    if (c->onPublished)
        c->onPublished(mid);
}

} // namespace os350host
