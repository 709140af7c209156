// SPDX-License-Identifier: MIT
// Joins the MQTT gateway to a session: a reporter sink that hands the
// session's cycles, outcomes, stations and counters to the gateway, and the
// gateway's requests turned into the session's run-control requests.
//
// A request's id in the session is known only once the session has taken
// it, and the session may report its outcome at once on the exchange
// thread; the map from session ids to gateway ids is therefore filled under
// a lock that the reporting side waits for.
#pragma once

#include "mqtt/mqtt_gateway.h"
#include "output/reporter.h"
#include "run/session.h"

#include <QElapsedTimer>

#include <map>
#include <mutex>
#include <set>

namespace os350host {

class MqttReporter : public Reporter, public GatewayRequests {
  public:
    MqttReporter(MqttGateway &gateway, Session &session, const QList<HostVariable> &variables,
                 int defaultStation, bool multiStation);

    // GatewayRequests, on the MQTT network thread.
    bool requestWrite(quint64 id, int index, const QList<int> &values, QString *reason) override;
    bool requestRead(quint64 id, int index, QString *reason) override;

    // Reporter, on the exchange thread.
    void cycle(const CycleReport &report, const VariableSource &variables) override;
    void failure(const FailureReport &) override {}
    void write(const WriteReport &report) override;
    void once(const OnceReport &report) override;
    void trace(const TraceReport &) override {}
    void station(const StationReport &report) override;
    void link(const LinkReport &report) override;
    void notice(const QString &) override {}
    void summary(const SummaryReport &report) override;

    // The counters published on <prefix>/stats (exchange thread).
    QJsonObject statsObject() const;

  private:
    bool submitted(RunControl::Submit result, int sessionId, quint64 id, const QString &error,
                   QString *reason);
    void publishStats();
    quint64 takeGatewayId(int sessionId);

    MqttGateway &gateway_;
    Session &session_;
    QList<HostVariable> variables_;
    int defaultStation_;
    bool multiStation_;
    std::mutex mutex_;
    std::map<int, quint64> ids_; // session id -> gateway id, until the outcome
    std::set<int> demoted_;
    std::set<int> stations_;
    QElapsedTimer sinceStats_;
};

} // namespace os350host
