// SPDX-License-Identifier: MIT
// Reports as one JSON object per line (the events and fields are listed in
// docs/host-json.md), written by JsonWriter: byte for byte what
// QJsonDocument makes of the same objects, names and texts escaped right.
//
// The lines are written on a thread of their own through an OutputQueue, so
// the exchange thread never waits for the reader of the output: a cycle
// costs it one pass that copies the values, and a reader too slow for every
// cycle gets the newest one (the dropped ones are counted in the summary).
// Every line is written in the order it was reported.
#pragma once

#include "output/output_queue.h"
#include "output/reporter.h"

#include <QTextStream>

#include <memory>
#include <vector>

class QJsonObject;

namespace os350host {

class JsonWriter;

class JsonReporter : public Reporter, private OutputQueue::Sink {
  public:
    explicit JsonReporter(QTextStream &out);
    // Writes everything still queued.
    ~JsonReporter() override;
    void cycle(const CycleReport &report, const VariableSource &variables) override;
    void failure(const FailureReport &report) override;
    void write(const WriteReport &report) override;
    void once(const OnceReport &report) override;
    void trace(const TraceReport &report) override;
    void station(const StationReport &report) override;
    void link(const LinkReport &report) override;
    void notice(const QString &text) override;
    // Written after every line reported before it.
    void summary(const SummaryReport &report) override;

    // Returns once every line reported so far is written.
    void flush();
    // Cycles not written because a newer one came first.
    qint64 droppedCycles() const;

    // The events as their lines carry them, without the line end.
    static QByteArray failureLine(const FailureReport &report);
    static QByteArray writeLine(const WriteReport &report);
    static QByteArray onceLine(const OnceReport &report);
    static QByteArray traceLine(const TraceReport &report);
    static QByteArray stationLine(const StationReport &report);
    static QByteArray linkLine(const LinkReport &report);
    static QByteArray noticeLine(const QString &text);
    static QByteArray summaryLine(const SummaryReport &report, qint64 droppedCycles);
    // One station's counters and the link's, as the summary event and the
    // gateway's statistics both carry them.
    static void writeStation(JsonWriter &w, int station, const StationCounters &counters,
                             bool demoted);
    static void writeLink(JsonWriter &w, const LinkCounters &counters);
    static void writeReadRequests(JsonWriter &w, const ReadRequestCounters &counters);
    // The same as QJsonObject, for the gateway's statistics.
    static QJsonObject stationObject(int station, const StationCounters &counters, bool demoted);
    static QJsonObject linkObject(const LinkCounters &counters);
    static QJsonObject readRequestsObject(const ReadRequestCounters &counters);
    // One variable of a cycle event as QJsonObject makes it.
    static QJsonObject variableObject(const VariableRow &row);

  private:
    void putLine(const QByteArray &line) override;
    void putCycle(const CycleSnapshot &cycle) override;
    void post(QByteArray object);
    void emitText(const QByteArray &utf8);
    void keepVariables(const VariableSource &variables);

    QTextStream &out_;
    // A stream into a string is read in-process right after each call (by
    // tests and tools): written on the calling thread, every cycle kept.
    const bool direct_;
    // The variables as the last cycle gave them, shared with the snapshots.
    std::shared_ptr<const std::vector<HostVariable>> variables_;
    const HostVariable *firstSeen_ = nullptr;
    QByteArray text_; // the writer thread's buffer
    // Last: its thread starts once the rest is made.
    OutputQueue queue_;
};

} // namespace os350host
