// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_reporter.h"

#include "output/json_reporter.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace os350host {

// Connects the session with the MQTT gateway in both directions. Write and read requests go to the
// session, and ids_ remembers which gateway id belongs to which session id until the final outcome
// arrives and is passed back. Cycle, station and link reports become value updates and station
// states, with demoted_ keeping a demoted station from being reported online or offline.
// Statistics are gathered from the session and the gateway, at most about once a second from
// cycles, but on every link report and summary.
MqttReporter::MqttReporter(MqttGateway &gateway, Session &session,
                           const QList<HostVariable> &variables, int defaultStation,
                           bool multiStation)
    : gateway_(gateway), session_(session), variables_(variables), defaultStation_(defaultStation),
      multiStation_(multiStation) {
    for (const HostVariable &v : variables_) {
        const int s = multiStation_ ? v.station : defaultStation_;
        if (s != 0)
            stations_.insert(s);
    }
}

// Both callers hold mutex_ while this writes ids_. Only an accepted request gets an entry; the
// other results set `reason` and leave the map alone.
bool MqttReporter::submitted(RunControl::Submit result, int sessionId, quint64 id,
                             const QString &error, QString *reason) {
    switch (result) {
    case RunControl::Submit::Accepted:
        ids_[sessionId] = id;
        return true;
    case RunControl::Submit::Full:
        *reason = QStringLiteral("busy: the host's request queue is full");
        return false;
    case RunControl::Submit::Closed:
        *reason = QStringLiteral("the host is stopping");
        return false;
    case RunControl::Submit::Invalid:
        *reason = error;
        return false;
    }
    return false;
}

bool MqttReporter::requestWrite(quint64 id, int index, const QList<int> &values, QString *reason) {
    if (index < 0 || index >= variables_.size())
        return false;
    // Held until the id is known: an outcome reported meanwhile waits.
    std::lock_guard<std::mutex> lock(mutex_);
    int sessionId = -1;
    QString error;
    const RunControl::Submit r = session_.submitWrite(index, values, &sessionId, &error);
    return submitted(r, sessionId, id, error, reason);
}

bool MqttReporter::requestRead(quint64 id, int index, QString *reason) {
    if (index < 0 || index >= variables_.size())
        return false;
    // Taken before submitOnce, as in requestWrite: if the outcome is reported at once,
    // takeGatewayId blocks until the entry is in ids_ and so cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    int sessionId = -1;
    QString error;
    const RunControl::Submit r = session_.submitOnce(index, &sessionId, &error);
    return submitted(r, sessionId, id, error, reason);
}

// The gateway id of session request `sessionId`, taken off the map: the
// outcome is final. 0 when it is not one of the gateway's.
quint64 MqttReporter::takeGatewayId(int sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ids_.find(sessionId);
    if (it == ids_.end())
        return 0;
    const quint64 id = it->second;
    // With the entry gone, a second report for the same session id finds nothing and yields 0, so
    // an outcome is passed on only once.
    ids_.erase(it);
    return id;
}

void MqttReporter::write(const WriteReport &report) {
    // "queued" was said when the request was taken.
    if (report.planned || report.state == WriteState::Queued)
        return;
    // Because 0 means "not found", a gateway id has to be non-zero for its outcome to be passed
    // on. The lock ended with takeGatewayId, so the gateway is called without mutex_ held.
    if (const quint64 id = takeGatewayId(report.id))
        gateway_.reportWrite(id, report.state, report.reason);
}

void MqttReporter::once(const OnceReport &report) {
    if (report.planned)
        return;
    if (const quint64 id = takeGatewayId(report.id))
        gateway_.reportRead(id, report.outcome, report.values, report.reason);
}

void MqttReporter::cycle(const CycleReport &, const VariableSource &variables) {
    // One time for the whole cycle, so all variables read in it carry the same timestamp.
    const qint64 ts = QDateTime::currentMSecsSinceEpoch();
    std::map<int, bool> anyFresh;
    std::vector<MqttGateway::ValueUpdate> updates;
    updates.reserve(std::size_t(variables.size()));
    for (int i = 0; i < variables.size(); ++i) {
        const VariableRow row = variables.row(i);
        // A variable not read in this cycle keeps the time of its last read.
        updates.push_back({i, row.values, row.fresh, row.readThisCycle ? ts : qint64(-1)});
        if (row.variable) {
            // Station 0 is left out, as in the constructor: it is the broadcast address, which no
            // station answers.
            const int s = multiStation_ ? row.variable->station : defaultStation_;
            if (s != 0)
                anyFresh[s] = anyFresh[s] || row.fresh;
        }
    }
    // The values go to the gateway before the station states derived from the same rows.
    gateway_.reportCycle(updates);
    // A station is online when it answered for at least one of its
    // variables in this cycle; a demoted one stays demoted until restored.
    for (const auto &s : anyFresh)
        if (!demoted_.count(s.first))
            gateway_.reportStation(s.first,
                                   s.second ? QStringLiteral("online") : QStringLiteral("offline"));
    // The timer is invalid until the first publishStats, so the first cycle publishes if nothing
    // has before. Each publish restarts it, so one caused by a link report also delays the next
    // one from here.
    if (!sinceStats_.isValid() || sinceStats_.elapsed() >= 1000)
        publishStats();
}

void MqttReporter::station(const StationReport &report) {
    // Any other state is ignored. While a station is in demoted_, cycle() and link() do not report
    // it; once it is restored they do so again.
    if (report.state == QLatin1String("demoted")) {
        demoted_.insert(report.station);
        gateway_.reportStation(report.station, QStringLiteral("demoted"));
    } else if (report.state == QLatin1String("restored")) {
        demoted_.erase(report.station);
        gateway_.reportStation(report.station, QStringLiteral("online"));
    }
}

void MqttReporter::link(const LinkReport &report) {
    // Uses stations_, since a link report carries no variable rows. Nothing is set back to online
    // here: that follows from the next cycle in which a station answers.
    if (report.state == QLatin1String("lost") || report.state == QLatin1String("retry")) {
        for (int s : stations_)
            if (!demoted_.count(s))
                gateway_.reportStation(s, QStringLiteral("offline"));
    }
    publishStats();
}

void MqttReporter::summary(const SummaryReport &) {
    // Skips the one-second limit, so that the figures at the time of the summary go out.
    publishStats();
}

QJsonObject MqttReporter::statsObject() const {
    QJsonObject o;
    o[QStringLiteral("cycles")] = session_.completedCycles();
    QJsonArray stations;
    for (const auto &entry : session_.counters()) {
        // The demoted flag comes from demoted_ here, not from the session's counters.
        stations.append(JsonReporter::stationObject(entry.first, entry.second,
                                                    demoted_.count(entry.first) > 0));
    }
    o[QStringLiteral("stations")] = stations;
    o[QStringLiteral("link")] = JsonReporter::linkObject(session_.linkCounters());
    o[QStringLiteral("readRequests")] = JsonReporter::readRequestsObject(session_.readRequests());
    const MqttGateway::Counters m = gateway_.counters();
    QJsonObject mqtt;
    // The counters are stored as doubles, which hold whole numbers exactly up to 2^53.
    mqtt[QStringLiteral("published")] = double(m.published);
    mqtt[QStringLiteral("coalesced")] = double(m.coalesced);
    mqtt[QStringLiteral("requests")] = double(m.requests);
    mqtt[QStringLiteral("refused")] = double(m.refused);
    mqtt[QStringLiteral("connects")] = double(m.connects);
    mqtt[QStringLiteral("removed")] = double(m.removed);
    mqtt[QStringLiteral("resultsDropped")] = double(m.resultsDropped);
    o[QStringLiteral("mqtt")] = mqtt;
    const CaptureSummary c = session_.captureSummary();
    // "capture" is present only while capturing is on, so its absence tells a reader that it is
    // off.
    if (c.on) {
        QJsonObject capture;
        capture[QStringLiteral("packets")] = double(c.packets);
        capture[QStringLiteral("dropped")] = double(c.dropped);
        capture[QStringLiteral("files")] = c.files;
        capture[QStringLiteral("file")] = c.file;
        // The key stays in the object without an error too, with null in place of an empty string.
        capture[QStringLiteral("error")] = c.error.isEmpty() ? QJsonValue() : QJsonValue(c.error);
        o[QStringLiteral("capture")] = capture;
    }
    o[QStringLiteral("ts")] = double(QDateTime::currentMSecsSinceEpoch());
    return o;
}

void MqttReporter::publishStats() {
    sinceStats_.start();
    gateway_.reportStats(statsObject());
}

} // namespace os350host
