// SPDX-License-Identifier: MIT
// What a session tells the outside world, as plain data, and the interface
// of the sinks that show or forward it: tables for people, one JSON object
// per line for programs, and any number of them at once through FanOut.
// Every call comes from the exchange thread, in the order things happened.
#pragma once

#include "input/variable_file.h"
#include "output/outcomes.h"
#include "output/run_stats.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <utility>
#include <vector>

class QTextStream;

namespace os350host {

// One variable as shown after a cycle.
struct VariableRow {
    const HostVariable *variable = nullptr;
    QList<int> values;
    bool fresh = true;
    QString note; // why it is not fresh: "not read this cycle", "station demoted", ...
    // False for a variable with an interval that was not due in this cycle:
    // its values are those of an earlier read.
    bool readThisCycle = true;
};

// The variables of a cycle, handed out one at a time so that a sink can
// write them out as it goes instead of building the whole list first.
class VariableSource {
  public:
    virtual ~VariableSource() = default;
    virtual int size() const = 0;
    // The variable alone, without reading its values.
    virtual const HostVariable &variable(int index) const = 0;
    virtual VariableRow row(int index) const = 0;
    // Every variable's values, in order, appended to `values` with the end
    // of each variable's values appended to `ends`, and the variables that
    // are not fresh appended to `notFresh` by index with their notes: what
    // row() gives for each, taken in one pass. A source that can read its
    // values in bulk, without a row per variable, does it here.
    virtual void takeValues(std::vector<int> &values, std::vector<int> &ends,
                            std::vector<std::pair<int, QString>> &notFresh) const {
        const int n = size();
        ends.reserve(ends.size() + std::size_t(n));
        for (int i = 0; i < n; ++i) {
            const VariableRow r = row(i);
            values.insert(values.end(), r.values.begin(), r.values.end());
            ends.push_back(int(values.size()));
            if (!r.fresh)
                notFresh.emplace_back(i, r.note);
        }
    }
};

struct CycleReport {
    int cycle = 0;
    double ms = 0;
    int notFresh = 0; // variables not fresh in this cycle
};

struct FailureReport {
    int code = 0; // the driver's result code; 0: the request is repeated
    QString reason;
    QString detail;
    bool retry = false;
    int tryNumber = 0;
    int tries = 0; // retry limit + 1
    int station = 0;
    int area = 0;
    int address = 0;
    bool write = false;
    int bytes = 0;
    int expected = 0;
    int exception = -1;
    QString exceptionText;
};

// A write's progress (see WriteState).
struct WriteReport {
    int id = 0;
    QString name;
    WriteState state = WriteState::Queued;
    int station = 0;
    int requests = 0;     // requests the write was split into
    int confirmed = 0;    // of them confirmed so far
    QString reason;       // why it failed or was refused
    bool planned = false; // given on the command line
};

// A one-off read's outcome (see OnceOutcome).
struct OnceReport {
    int id = 0;
    QString name;
    // The variable read, for its typed value; null when the request named
    // no variable.
    const HostVariable *variable = nullptr;
    OnceOutcome outcome = OnceOutcome::Failure;
    int callbackOutcome = 0; // 1 or 2 as the callback gave it; 0 without callback
    QList<int> values;
    QString reason;
    bool planned = false;
};

struct TraceReport {
    double ms = 0;
    QString direction; // tx, rx, flushed, echo, discarded, late
    QByteArray bytes;
};

// A station taken out of the cyclic reads or given back to them.
// States: "demoted", "probe" (one read sent to see whether it is back),
// "restored".
struct StationReport {
    int station = 0;
    QString state;
    int backoffMs = 0; // demoted: time until the next probe
    QString reason;
};

// The link. States: "lost", "retry" (a reopen failed), "restored".
struct LinkReport {
    QString state;
    QString link;
    QString reason;
    int attempt = 0;
    int retryInMs = 0;
    double downMs = 0;
};

// A line capture's counts at the end of a run (--capture).
struct CaptureSummary {
    bool on = false;
    QString file;  // the last file written
    int files = 0; // files begun
    qint64 packets = 0, dropped = 0;
    QString error; // what stopped the capture; empty if nothing did
};

struct SummaryReport {
    int cycles = 0;
    const StreamingStats *cycleMs = nullptr;
    const StreamingStats *turnaroundMs = nullptr;
    const std::map<int, StationCounters> *stations = nullptr;
    std::vector<int> demoted; // stations demoted at the end
    LinkCounters link;
    int intervalOverruns = 0;
    ReadRequestCounters readRequests;
    int writesConfirmed = 0, writesSent = 0, writesFailed = 0, writesPending = 0;
    int oncesSucceeded = 0, oncesFailed = 0, oncesPending = 0;
    int exitStatus = 0;
    CaptureSummary capture;
};

class Reporter {
  public:
    virtual ~Reporter() = default;
    virtual void cycle(const CycleReport &report, const VariableSource &variables) = 0;
    virtual void failure(const FailureReport &report) = 0;
    virtual void write(const WriteReport &report) = 0;
    virtual void once(const OnceReport &report) = 0;
    virtual void trace(const TraceReport &report) = 0;
    virtual void station(const StationReport &report) = 0;
    virtual void link(const LinkReport &report) = 0;
    // A one-time message for the user (for example that a line never echoed).
    virtual void notice(const QString &text) = 0;
    virtual void summary(const SummaryReport &report) = 0;
};

// Hands every report to each of its sinks in turn. The sinks are not owned.
class FanOut : public Reporter {
  public:
    void add(Reporter *sink) {
        if (sink)
            sinks_.push_back(sink);
    }
    void cycle(const CycleReport &r, const VariableSource &v) override {
        for (Reporter *s : sinks_)
            s->cycle(r, v);
    }
    void failure(const FailureReport &r) override {
        for (Reporter *s : sinks_)
            s->failure(r);
    }
    void write(const WriteReport &r) override {
        for (Reporter *s : sinks_)
            s->write(r);
    }
    void once(const OnceReport &r) override {
        for (Reporter *s : sinks_)
            s->once(r);
    }
    void trace(const TraceReport &r) override {
        for (Reporter *s : sinks_)
            s->trace(r);
    }
    void station(const StationReport &r) override {
        for (Reporter *s : sinks_)
            s->station(r);
    }
    void link(const LinkReport &r) override {
        for (Reporter *s : sinks_)
            s->link(r);
    }
    void notice(const QString &text) override {
        for (Reporter *s : sinks_)
            s->notice(text);
    }
    void summary(const SummaryReport &r) override {
        for (Reporter *s : sinks_)
            s->summary(r);
    }

  private:
    std::vector<Reporter *> sinks_;
};

// Everything but the output per cycle, for long runs whose values go
// elsewhere (MQTT).
class WithoutCycles : public Reporter {
  public:
    explicit WithoutCycles(Reporter &inner) : inner_(inner) {}
    void cycle(const CycleReport &, const VariableSource &) override {}
    void failure(const FailureReport &r) override { inner_.failure(r); }
    void write(const WriteReport &r) override { inner_.write(r); }
    void once(const OnceReport &r) override { inner_.once(r); }
    void trace(const TraceReport &r) override { inner_.trace(r); }
    void station(const StationReport &r) override { inner_.station(r); }
    void link(const LinkReport &r) override { inner_.link(r); }
    void notice(const QString &text) override { inner_.notice(text); }
    void summary(const SummaryReport &r) override { inner_.summary(r); }

  private:
    Reporter &inner_;
};

// The reporter for a text stream: JSON lines with `json`, else tables.
std::unique_ptr<Reporter> makeStreamReporter(bool json, QTextStream &out);

} // namespace os350host
