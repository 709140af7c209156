// SPDX-License-Identifier: MIT
// Reports as text for people: a table of the variables per cycle, one line
// per failure, write, one-off read, station or link event, and a summary.
#pragma once

#include "output/reporter.h"

#include <QTextStream>

namespace os350host {

class TableReporter : public Reporter {
  public:
    explicit TableReporter(QTextStream &out) : out_(out) {}
    void cycle(const CycleReport &report, const VariableSource &variables) override;
    void failure(const FailureReport &report) override;
    void write(const WriteReport &report) override;
    void once(const OnceReport &report) override;
    void trace(const TraceReport &report) override;
    void station(const StationReport &report) override;
    void link(const LinkReport &report) override;
    void notice(const QString &text) override;
    void summary(const SummaryReport &report) override;

  private:
    void line(const QString &text);
    QTextStream &out_;
    int nameWidth_ = -1;
    int anyValue_ = -1; // whether any variable shows a value: 0 or 1, -1 before the first cycle
};

} // namespace os350host
