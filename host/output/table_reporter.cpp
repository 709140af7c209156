// SPDX-License-Identifier: MIT
#include "output/table_reporter.h"

#include "line/master.h"
#include "output/typed_json.h"

#include <QStringList>

namespace os350host {

namespace {

QString hexText(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// Without any time the statistics would all read 0, which looks like a measurement, so a null or
// empty one says "none" instead.
QString spreadText(const StreamingStats *s) {
    if (!s || s->count() == 0)
        return QStringLiteral("none");
    return QStringLiteral("min %1 / median %2 / max %3 ms")
        .arg(s->min(), 0, 'f', 2)
        .arg(s->median(), 0, 'f', 2)
        .arg(s->max(), 0, 'f', 2);
}

// A typed variable shows its value; a raw one only when it has a unit.
bool hasValueColumn(const HostVariable &v) {
    return v.format.typed || !v.unit.isEmpty();
}

} // namespace

void TableReporter::line(const QString &text) {
    out_ << text << '\n';
    // Flushed line by line, so that an event shows at once, together with any text still buffered
    // before it.
    out_.flush();
}

// Rows are written as they come; the stream is flushed once per cycle.
void TableReporter::cycle(const CycleReport &report, const VariableSource &variables) {
    const int n = variables.size();
    // The name column is sized once, in the first cycle, through variable(), which reads no
    // values. It starts at 4, the length of the heading "name". A longer name in a later cycle
    // would be printed whole and push its row to the right, since leftJustified does not cut.
    if (nameWidth_ < 0) {
        nameWidth_ = 4;
        for (int i = 0; i < n; ++i)
            nameWidth_ = qMax(nameWidth_, int(variables.variable(i).name.size()));
    }
    // Also settled once: the search stops at the first variable with a value column, and the
    // answer decides only the heading. Each row below asks again for its own variable.
    if (anyValue_ < 0) {
        anyValue_ = 0;
        for (int i = 0; i < n && !anyValue_; ++i)
            anyValue_ = hasValueColumn(variables.variable(i));
    }
    out_ << QStringLiteral("cycle %1  (%2 ms)").arg(report.cycle).arg(report.ms, 0, 'f', 1) << '\n';
    out_ << QStringLiteral("  %1  area  address  station  values%2")
                .arg(QStringLiteral("name").leftJustified(nameWidth_))
                .arg(anyValue_ ? QStringLiteral("  = value") : QString())
         << '\n';
    for (int i = 0; i < n; ++i) {
        const VariableRow row = variables.row(i);
        const HostVariable &v = *row.variable;
        QStringList parts;
        for (int x : row.values)
            parts.append(QString::number(x));
        // A typed variable's value (or a raw one's unit) beside the raw values.
        const QString value =
            hasValueColumn(v) ? QStringLiteral("  = ") + typedText(v, row.values) : QString();
        // The widths 4, 7 and 7 are the lengths of the headings "area", "address" and "station".
        // Raw values and typed value go in through one arg call, which fills %5 and %6 together,
        // so neither text is searched for the other's marker. The note, in brackets, follows only
        // when the values are not fresh.
        out_ << QStringLiteral("  %1  %2  %3  %4  %5%6%7")
                    .arg(v.name.leftJustified(nameWidth_))
                    .arg(QString::number(v.areaType).leftJustified(4))
                    .arg(v.addressText.leftJustified(7))
                    .arg(QString::number(v.station).leftJustified(7))
                    .arg(parts.join(QLatin1Char(' ')), value)
                    .arg(row.fresh ? QString() : QStringLiteral("   (%1)").arg(row.note))
             << '\n';
    }
    out_.flush();
}

// A failure that will be repeated shows its try, for example "try 2 of 4" with a retry limit of 3,
// and no result code, which is still 0 then. Only giving up shows the code.
void TableReporter::failure(const FailureReport &r) {
    QString text = r.retry ? QStringLiteral("station %1: %2 (%3), try %4 of %5, repeating")
                                 .arg(r.station)
                                 .arg(r.reason, r.detail)
                                 .arg(r.tryNumber)
                                 .arg(r.tries)
                           : QStringLiteral("station %1: gave up, code %2: %3 (%4)")
                                 .arg(r.station)
                                 .arg(r.code)
                                 .arg(r.reason, r.detail);
    text += QStringLiteral(" [%1 area %2, address %3]")
                .arg(r.write ? QStringLiteral("write") : QStringLiteral("read"))
                .arg(r.area)
                .arg(r.address);
    line(text);
}

void TableReporter::write(const WriteReport &r) {
    QString text;
    switch (r.state) {
    case WriteState::Queued:
        text =
            QStringLiteral("write %1: queued as %2 write request(s)").arg(r.name).arg(r.requests);
        break;
    case WriteState::Confirmed:
        text = QStringLiteral("write %1: confirmed by the PLC").arg(r.name);
        break;
    // Kept apart from Confirmed: nobody answers a broadcast, so sending is all that can be
    // reported.
    case WriteState::Sent:
        text = QStringLiteral("write %1: sent as a broadcast (station 0), no confirmation")
                   .arg(r.name);
        break;
    case WriteState::Cached:
        text = QStringLiteral("write %1: stored in the driver's cache only (%2)")
                   .arg(r.name, r.reason);
        break;
    // The counts tell how far a split write got: "2 of 3" means that two parts were confirmed
    // although the write as a whole failed.
    case WriteState::Failed:
        text = QStringLiteral("write %1: failed, %2 of %3 request(s) confirmed: %4")
                   .arg(r.name)
                   .arg(r.confirmed)
                   .arg(r.requests)
                   .arg(r.reason);
        break;
    case WriteState::Refused:
        text = QStringLiteral("write %1: %2: %3").arg(r.name, writeStateText(r.state), r.reason);
        break;
    }
    line(text);
}

void TableReporter::once(const OnceReport &r) {
    QString text;
    // The outcome is tested before the callback's own number, so a success is always worded as
    // callback outcome 1.
    if (r.outcome == OnceOutcome::Success) {
        QStringList parts;
        for (int x : r.values)
            parts.append(QString::number(x));
        text = QStringLiteral("once %1: callback outcome 1 (success): %2")
                   .arg(r.name, parts.join(QLatin1Char(' ')));
        // The request may have named no variable; then there is no format or unit to apply, and
        // the raw values stand alone.
        if (r.variable && hasValueColumn(*r.variable))
            text += QStringLiteral(" = ") + typedText(*r.variable, r.values);
    } else if (r.callbackOutcome == 2) {
        text = QStringLiteral("once %1: callback outcome 2 (failure)").arg(r.name);
        if (!r.reason.isEmpty())
            text += QStringLiteral(": ") + r.reason;
    } else {
        // Neither a success nor a callback outcome 2, for example a request that ended without a
        // callback (0): the OnceOutcome itself gives the wording.
        text = QStringLiteral("once %1: %2: %3").arg(r.name, onceOutcomeText(r.outcome), r.reason);
    }
    line(text);
}

// Times are right-aligned in 10 characters with 3 decimals, directions padded to 7, the length of
// "flushed". The longer "discarded" is printed whole and moves its bytes two columns to the right.
void TableReporter::trace(const TraceReport &r) {
    line(QStringLiteral("%1 ms  %2  %3")
             .arg(r.ms, 10, 'f', 3)
             .arg(r.direction.leftJustified(7))
             .arg(hexText(r.bytes)));
}

// The state is compared as text, so an unknown one still gets a line, with the state as it came
// and the reason. Dividing by 1000.0 keeps the fraction: a backoff of 1500 ms shows as 1.5 s.
void TableReporter::station(const StationReport &r) {
    if (r.state == QLatin1String("demoted"))
        line(QStringLiteral("station %1: demoted (%2); left out of the cyclic reads, next probe "
                            "in %3 s")
                 .arg(r.station)
                 .arg(r.reason)
                 .arg(r.backoffMs / 1000.0, 0, 'f', 1));
    else if (r.state == QLatin1String("probe"))
        line(QStringLiteral("station %1: probing with one read").arg(r.station));
    else if (r.state == QLatin1String("restored"))
        line(QStringLiteral("station %1: answered again, back in the cyclic reads").arg(r.station));
    else
        line(QStringLiteral("station %1: %2 %3").arg(r.station).arg(r.state, r.reason));
}

// Each state uses only the fields that go with it: the wait until the next try for "retry", the
// time without a link for "restored". Other states fall through to a plain line.
void TableReporter::link(const LinkReport &r) {
    if (r.state == QLatin1String("lost"))
        line(QStringLiteral("link lost: %1: %2; values are not fresh until it is back")
                 .arg(r.link, r.reason));
    else if (r.state == QLatin1String("retry"))
        line(QStringLiteral("link: reopen %1 failed: %2; next try in %3 s")
                 .arg(r.attempt)
                 .arg(r.reason)
                 .arg(r.retryInMs / 1000.0, 0, 'f', 1));
    else if (r.state == QLatin1String("restored"))
        line(QStringLiteral("link restored: %1 after %2 s")
                 .arg(r.link)
                 .arg(r.downMs / 1000.0, 0, 'f', 1));
    else
        line(QStringLiteral("link %1: %2").arg(r.state, r.reason));
}

void TableReporter::notice(const QString &text) {
    line(QStringLiteral("note: ") + text);
}

// The cycle count, both time lines and the station heading are printed in every summary; the other
// parts appear only when they have something to tell, so a quiet run stays short.
void TableReporter::summary(const SummaryReport &r) {
    line(QStringLiteral("summary: %1 cycle(s)").arg(r.cycles));
    line(QStringLiteral("  cycle time   %1").arg(spreadText(r.cycleMs)));
    line(QStringLiteral("  turnaround   %1").arg(spreadText(r.turnaroundMs)));
    if (r.intervalOverruns > 0)
        line(QStringLiteral("  cycles longer than --interval: %1").arg(r.intervalOverruns));
    if (r.capture.on)
        line(QStringLiteral("  capture      %1 packet(s) in %2 file(s), the last %3; %4 dropped%5")
                 .arg(r.capture.packets)
                 .arg(r.capture.files)
                 .arg(r.capture.file)
                 .arg(r.capture.dropped)
                 .arg(r.capture.error.isEmpty() ? QString()
                                                : QStringLiteral("; stopped: ") + r.capture.error));
    // Also shown before any cycle has completed, as long as the read list holds requests.
    if (r.cycles > 0 || r.readRequests.planned > 0)
        line(QStringLiteral("  read requests  %1 in the last cycle, mean %2; %3 in the read list%4")
                 .arg(r.readRequests.last)
                 .arg(r.readRequests.mean, 0, 'f', 1)
                 .arg(r.readRequests.planned)
                 .arg(r.readRequests.splits > 0
                          ? QStringLiteral(", %1 read(s) split after an exception")
                                .arg(r.readRequests.splits)
                          : QString()));
    line(QStringLiteral("  station  requests  good  no-reply  wrong-length  bad-reply  retries  "
                        "give-ups  exceptions"));
    // Without a station map only the heading is left. The map is ordered, so stations come in
    // rising number.
    if (r.stations) {
        for (const auto &entry : *r.stations) {
            const StationCounters &c = entry.second;
            QStringList ex;
            for (const auto &e : c.exceptions)
                ex.append(QStringLiteral("%1 (exception %2) x%3")
                              .arg(exceptionText(e.first))
                              .arg(e.first)
                              .arg(e.second));
            // Each padding equals the length of its heading above, for example 7 for "station" and
            // 12 for "wrong-length". A change to a heading has to be repeated here.
            line(QStringLiteral("  %1  %2  %3  %4  %5  %6  %7  %8  %9")
                     .arg(QString::number(entry.first).leftJustified(7))
                     .arg(QString::number(c.requests).leftJustified(8))
                     .arg(QString::number(c.good).leftJustified(4))
                     .arg(QString::number(c.noReply).leftJustified(8))
                     .arg(QString::number(c.wrongLength).leftJustified(12))
                     .arg(QString::number(c.badReply).leftJustified(9))
                     .arg(QString::number(c.retries).leftJustified(7))
                     .arg(QString::number(c.giveUps).leftJustified(8))
                     .arg(ex.isEmpty() ? QStringLiteral("none") : ex.join(QStringLiteral(", "))));
            // Any one of the three counts brings up the line, which then shows all three, zeros
            // included.
            if (c.discardedBytes || c.lateBytes || c.staleBytes)
                line(QStringLiteral("           bytes thrown away: %1 not matching, %2 late, %3 "
                                    "stale")
                         .arg(c.discardedBytes)
                         .arg(c.lateBytes)
                         .arg(c.staleBytes));
            if (c.demotions)
                line(QStringLiteral("           demoted %1 time(s), restored %2, probes %3")
                         .arg(c.demotions)
                         .arg(c.restorations)
                         .arg(c.probes));
        }
    }
    if (!r.demoted.empty()) {
        QStringList s;
        for (int d : r.demoted)
            s.append(QString::number(d));
        line(QStringLiteral("  demoted at the end: station(s) %1")
                 .arg(s.join(QStringLiteral(", "))));
    }
    // A link that failed at the start may have no loss counted, so failedAtStart and down bring up
    // the line as well.
    if (r.link.losses || r.link.failedAtStart || r.link.down)
        line(QStringLiteral("  link: lost %1 time(s), %2 reopen attempt(s), %3 reopened, %4 s "
                            "down%5")
                 .arg(r.link.losses)
                 .arg(r.link.reopenAttempts)
                 .arg(r.link.reopens)
                 .arg(r.link.downMs / 1000.0, 0, 'f', 1)
                 .arg(r.link.down ? QStringLiteral(", down at the end") : QString()));
    // Pending writes count too, so a run that ends with only unfinished writes still shows them.
    if (r.writesConfirmed + r.writesSent + r.writesFailed + r.writesPending > 0)
        line(QStringLiteral("  writes: %1 confirmed, %2 sent as broadcast, %3 failed, %4 "
                            "unfinished")
                 .arg(r.writesConfirmed)
                 .arg(r.writesSent)
                 .arg(r.writesFailed)
                 .arg(r.writesPending));
    if (r.oncesSucceeded + r.oncesFailed + r.oncesPending > 0)
        line(QStringLiteral("  one-off reads: %1 succeeded, %2 failed, %3 unfinished")
                 .arg(r.oncesSucceeded)
                 .arg(r.oncesFailed)
                 .arg(r.oncesPending));
}

} // namespace os350host
