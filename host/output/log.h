// SPDX-License-Identifier: MIT
// The host's diagnostics: one line each on standard error, for people on a
// terminal and for the journal under systemd. On a terminal, a pipe or a
// file a line reads "os350-host: TEXT"; when standard error is the
// journal's stream (JOURNAL_STREAM names its device and inode) it reads
// "<N>TEXT", N the line's priority as sd-daemon.h numbers them, so that
// journald files it at that level and adds the program's name itself.
//
// Data (the tables of the cycles, JSON lines, the summary) stays on standard
// output; LogReporter splits a session's reports between the two.
#pragma once

#include "output/reporter.h"
#include "output/table_reporter.h"

#include <QByteArray>
#include <QString>
#include <QTextStream>

namespace os350host {

enum class LogLevel {
    Error = 3,   // the host cannot go on (a start refused, a fatal failure)
    Warning = 4, // something is wrong and the host works around it (link lost)
    Info = 6,    // the rest (a link or broker back, notes)
};

namespace log {

// True when `fd` is the stream that `journalStream` ("DEVICE:INODE", as
// systemd sets JOURNAL_STREAM) names.
bool isJournalStream(int fd, const QByteArray &journalStream);
// One line as written: "<N>" and the text for the journal, else
// "os350-host: " and the text; a newline at the end.
QByteArray formatLine(LogLevel level, const QString &text, bool journal);
// Decides once, from JOURNAL_STREAM and standard error, how lines are
// written; before that, as for a terminal.
void init();
// Writes each line of `text` with one write(2) call, so that lines from
// several threads do not mix.
void write(LogLevel level, const QString &text);

} // namespace log

// A session's reports split for a service: the cycles, failed exchanges,
// writes, one-off reads, traces and the summary go to `data` (standard
// output); link and station events and notices are written as log lines,
// worded as the tables word them.
class LogReporter : public Reporter {
  public:
    explicit LogReporter(Reporter &data);
    void cycle(const CycleReport &r, const VariableSource &v) override { data_.cycle(r, v); }
    void failure(const FailureReport &r) override { data_.failure(r); }
    void write(const WriteReport &r) override { data_.write(r); }
    void once(const OnceReport &r) override { data_.once(r); }
    void trace(const TraceReport &r) override { data_.trace(r); }
    void station(const StationReport &r) override;
    void link(const LinkReport &r) override;
    void notice(const QString &text) override;
    void summary(const SummaryReport &r) override { data_.summary(r); }

  private:
    void emitText(LogLevel level);
    Reporter &data_;
    QString text_;
    QTextStream stream_{&text_};
    TableReporter words_{stream_};
};

} // namespace os350host
