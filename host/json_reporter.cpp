// SPDX-License-Identifier: MIT
#include "json_reporter.h"

#include "master.h"

#include <QFileDevice>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace os350host {

namespace {

// Turns each report into a line of JSON: the event methods fill an object whose "event" field
// names its kind and pass it to put(), which serialises it and adds the newline. cycle() instead
// assembles its line as text and sends it in pieces, so nothing else may be written to the same
// output until it returns. Both ways end in the write() that takes bytes, which goes to the
// stream's device or, without one, to the stream. variableObject(), stationObject() and
// linkObject() only build objects and leave the output alone.
QString hexText(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// A null pointer or statistics without a sample give an empty object, so a reader of the summary
// finds "cycleMs":{} instead of zeros that look measured.
QJsonObject spread(const StreamingStats *s) {
    QJsonObject o;
    if (!s || s->count() == 0)
        return o;
    o[QStringLiteral("min")] = s->min();
    o[QStringLiteral("median")] = s->median();
    o[QStringLiteral("max")] = s->max();
    o[QStringLiteral("mean")] = s->mean();
    // A double holds whole numbers exactly up to 2^53.
    o[QStringLiteral("count")] = double(s->count());
    return o;
}

// The compact form has no line breaks, and those inside texts are escaped, so an object stays on
// one line. cycle() also relies on the closing brace being the last byte.
QByteArray compact(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// The flush matters for a stream without a device, where the text could otherwise stay in the
// stream's buffer; with a device, write() has flushed already.
void JsonReporter::put(const QJsonObject &object) {
    write(compact(object) + '\n');
    out_.flush();
}

// row.variable must point to a variable. The address goes out as the text from the variable file,
// so it is a JSON string and 1-based.
QJsonObject JsonReporter::variableObject(const VariableRow &row) {
    const HostVariable &v = *row.variable;
    QJsonArray values;
    for (int x : row.values)
        values.append(x);
    QJsonObject o;
    o[QStringLiteral("name")] = v.name;
    o[QStringLiteral("area")] = v.areaType;
    o[QStringLiteral("address")] = v.addressText;
    o[QStringLiteral("station")] = v.station;
    o[QStringLiteral("values")] = values;
    o[QStringLiteral("fresh")] = row.fresh;
    // A note on a fresh row is dropped.
    if (!row.fresh && !row.note.isEmpty())
        o[QStringLiteral("note")] = row.note;
    return o;
}

void JsonReporter::write(const QByteArray &utf8) {
    // Straight to the device when there is one, without a round trip
    // through UTF-16.
    if (QIODevice *device = out_.device()) {
        // The next write goes past the stream, so text still in its buffer has to leave first or
        // the output would change order.
        out_.flush();
        device->write(utf8);
        // Each line goes out when it is written, also into a pipe.
        if (auto *file = qobject_cast<QFileDevice *>(device))
            file->flush();
    } else {
        // Each piece is decoded by itself, so a caller must not cut the bytes inside a multi-byte
        // character. cycle() cuts only after a whole object.
        out_ << QString::fromUtf8(utf8);
    }
}

// The cycle event is written out variable by variable, so that a list of
// any length costs the memory of one variable. The object's own fields are
// serialised by QJsonDocument; its last field, "variables", sorts after all
// of them, so the line is exactly what QJsonDocument would make of the
// whole object.
void JsonReporter::cycle(const CycleReport &report, const VariableSource &variables) {
    QJsonObject head;
    head[QStringLiteral("event")] = QStringLiteral("cycle");
    head[QStringLiteral("cycle")] = report.cycle;
    head[QStringLiteral("ms")] = report.ms;
    head[QStringLiteral("notFresh")] = report.notFresh;
    QByteArray text = compact(head);
    // For example {"cycle":7,"event":"cycle","ms":12,"notFresh":0} loses its brace and goes on
    // with ,"variables":[ after the 0. The leading comma is right because the head always has
    // fields.
    text.chop(1); // the closing brace
    text += ",\"variables\":[";
    const int n = variables.size();
    for (int i = 0; i < n; ++i) {
        // The test is on the index, not on the text being empty: text is also empty right after a
        // piece was sent, and the comma is needed there.
        if (i)
            text += ',';
        text += compact(variableObject(variables.row(i)));
        // Pieces are sent from 65536 bytes on. The check comes after a whole object, so a piece
        // can be longer than that by nearly one object.
        if (text.size() >= 1 << 16) {
            write(text);
            text.clear();
        }
    }
    // Closes the array and the object that the head opened. Without variables the line ends in
    // "variables":[]}.
    text += "]}\n";
    write(text);
    out_.flush();
}

void JsonReporter::failure(const FailureReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("failure");
    o[QStringLiteral("code")] = r.code;
    o[QStringLiteral("reason")] = r.reason;
    o[QStringLiteral("retry")] = r.retry;
    o[QStringLiteral("try")] = r.tryNumber;
    o[QStringLiteral("tries")] = r.tries;
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("area")] = r.area;
    o[QStringLiteral("address")] = r.address;
    o[QStringLiteral("operation")] = r.write ? QStringLiteral("write") : QStringLiteral("read");
    o[QStringLiteral("bytes")] = r.bytes;
    o[QStringLiteral("expected")] = r.expected;
    // A negative code means that there was no exception reply; 0 would still be written.
    if (r.exception >= 0) {
        o[QStringLiteral("exception")] = r.exception;
        o[QStringLiteral("exceptionText")] = r.exceptionText;
    }
    put(o);
}

void JsonReporter::write(const WriteReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("write");
    o[QStringLiteral("id")] = r.id;
    o[QStringLiteral("name")] = r.name;
    o[QStringLiteral("state")] = writeStateText(r.state);
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("requests")] = r.requests;
    o[QStringLiteral("confirmed")] = r.confirmed;
    o[QStringLiteral("planned")] = r.planned;
    if (!r.reason.isEmpty())
        o[QStringLiteral("reason")] = r.reason;
    put(o);
}

// Unlike the reason, the values are written even when there are none, as an empty array.
void JsonReporter::once(const OnceReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("once");
    o[QStringLiteral("id")] = r.id;
    o[QStringLiteral("name")] = r.name;
    o[QStringLiteral("outcome")] = onceOutcomeText(r.outcome);
    o[QStringLiteral("callback")] = r.callbackOutcome;
    o[QStringLiteral("planned")] = r.planned;
    QJsonArray values;
    for (int x : r.values)
        values.append(x);
    o[QStringLiteral("values")] = values;
    if (!r.reason.isEmpty())
        o[QStringLiteral("reason")] = r.reason;
    put(o);
}

void JsonReporter::trace(const TraceReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("trace");
    o[QStringLiteral("ms")] = r.ms;
    o[QStringLiteral("direction")] = r.direction;
    // The bytes 0x01 and 0xA3 become "01 A3".
    o[QStringLiteral("bytes")] = hexText(r.bytes);
    put(o);
}

void JsonReporter::station(const StationReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("station");
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("state")] = r.state;
    // A backoff of 0 is left out, so a reader must take a missing field as no wait.
    if (r.backoffMs > 0)
        o[QStringLiteral("backoffMs")] = r.backoffMs;
    if (!r.reason.isEmpty())
        o[QStringLiteral("reason")] = r.reason;
    put(o);
}

void JsonReporter::link(const LinkReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("link");
    o[QStringLiteral("state")] = r.state;
    o[QStringLiteral("link")] = r.link;
    if (!r.reason.isEmpty())
        o[QStringLiteral("reason")] = r.reason;
    if (r.attempt > 0)
        o[QStringLiteral("attempt")] = r.attempt;
    if (r.retryInMs > 0)
        o[QStringLiteral("retryInMs")] = r.retryInMs;
    // Here the state decides, not the number: an outage of 0 ms is still reported, while an
    // attempt or a retry time of 0 is left out above. The state must be exactly this text.
    if (r.state == QLatin1String("restored"))
        o[QStringLiteral("downMs")] = r.downMs;
    put(o);
}

void JsonReporter::notice(const QString &text) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("notice");
    o[QStringLiteral("text")] = text;
    put(o);
}

// The demoted flag comes from the caller; the object is the counters plus this one state.
QJsonObject JsonReporter::stationObject(int station, const StationCounters &c, bool demoted) {
    QJsonObject s;
    s[QStringLiteral("station")] = station;
    s[QStringLiteral("requests")] = c.requests;
    s[QStringLiteral("good")] = c.good;
    s[QStringLiteral("noReply")] = c.noReply;
    s[QStringLiteral("wrongLength")] = c.wrongLength;
    s[QStringLiteral("badReply")] = c.badReply;
    QJsonObject ex;
    // JSON keys are texts, so the pair (2, 5) becomes "2":5.
    for (const auto &e : c.exceptions)
        ex[QString::number(e.first)] = e.second;
    s[QStringLiteral("exceptions")] = ex;
    s[QStringLiteral("retries")] = c.retries;
    s[QStringLiteral("giveUps")] = c.giveUps;
    s[QStringLiteral("discardedBytes")] = double(c.discardedBytes);
    s[QStringLiteral("lateBytes")] = double(c.lateBytes);
    s[QStringLiteral("staleBytes")] = double(c.staleBytes);
    s[QStringLiteral("demotions")] = c.demotions;
    s[QStringLiteral("restorations")] = c.restorations;
    s[QStringLiteral("probes")] = c.probes;
    s[QStringLiteral("demoted")] = demoted;
    return s;
}

QJsonObject JsonReporter::linkObject(const LinkCounters &l) {
    QJsonObject link;
    link[QStringLiteral("losses")] = l.losses;
    link[QStringLiteral("reopenAttempts")] = l.reopenAttempts;
    link[QStringLiteral("reopens")] = l.reopens;
    link[QStringLiteral("downMs")] = l.downMs;
    link[QStringLiteral("down")] = l.down;
    return link;
}

void JsonReporter::summary(const SummaryReport &r) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("cycles")] = r.cycles;
    o[QStringLiteral("cycleMs")] = spread(r.cycleMs);
    o[QStringLiteral("turnaroundMs")] = spread(r.turnaroundMs);
    o[QStringLiteral("intervalOverruns")] = r.intervalOverruns;
    o[QStringLiteral("exit")] = r.exitStatus;
    QJsonArray stations;
    // Without station counters the summary still carries "stations", as an empty array.
    if (r.stations) {
        for (const auto &entry : *r.stations) {
            bool demoted = false;
            // A station counts as demoted when its number is anywhere in r.demoted. A number there
            // without counters in r.stations does not appear in the output.
            for (int d : r.demoted)
                demoted = demoted || d == entry.first;
            stations.append(stationObject(entry.first, entry.second, demoted));
        }
    }
    o[QStringLiteral("stations")] = stations;
    o[QStringLiteral("link")] = linkObject(r.link);
    QJsonObject writes;
    writes[QStringLiteral("confirmed")] = r.writesConfirmed;
    writes[QStringLiteral("sent")] = r.writesSent;
    writes[QStringLiteral("failed")] = r.writesFailed;
    writes[QStringLiteral("pending")] = r.writesPending;
    o[QStringLiteral("writes")] = writes;
    QJsonObject onces;
    onces[QStringLiteral("success")] = r.oncesSucceeded;
    onces[QStringLiteral("failure")] = r.oncesFailed;
    onces[QStringLiteral("pending")] = r.oncesPending;
    o[QStringLiteral("onces")] = onces;
    put(o);
}

} // namespace os350host
