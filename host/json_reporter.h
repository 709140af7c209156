// SPDX-License-Identifier: MIT
// Reports as one JSON object per line (the events and fields are listed in
// docs/host-json.md). Every object is built with QJsonObject, so names and
// texts are always escaped right.
#pragma once

#include "reporter.h"

#include <QTextStream>

class QJsonObject;

namespace os350host {

class JsonReporter : public Reporter {
  public:
    explicit JsonReporter(QTextStream &out) : out_(out) {}
    void cycle(const CycleReport &report, const VariableSource &variables) override;
    void failure(const FailureReport &report) override;
    void write(const WriteReport &report) override;
    void once(const OnceReport &report) override;
    void trace(const TraceReport &report) override;
    void station(const StationReport &report) override;
    void link(const LinkReport &report) override;
    void notice(const QString &text) override;
    void summary(const SummaryReport &report) override;

    // One variable of a cycle event, as it appears in its "variables" array.
    static QJsonObject variableObject(const VariableRow &row);
    // One station's counters and the link's, as the summary event and the
    // gateway's statistics both carry them.
    static QJsonObject stationObject(int station, const StationCounters &counters, bool demoted);
    static QJsonObject linkObject(const LinkCounters &counters);

  private:
    void put(const QJsonObject &object);
    void write(const QByteArray &utf8);
    QTextStream &out_;
};

} // namespace os350host
