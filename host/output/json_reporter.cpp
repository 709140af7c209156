// SPDX-License-Identifier: MIT
#include "output/json_reporter.h"

#include "output/json_writer.h"
#include "output/typed_json.h"

#include <QFileDevice>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <string>

namespace os350host {

namespace {

// A long cycle line goes out in pieces of about this size, so that it costs
// the memory of a piece.
constexpr int pieceBytes = 1 << 16;

// Gives two upper-case hex digits per byte with a space between: the bytes 0x01 0xA0 become "01
// A0", and no bytes give an empty string.
QString hexText(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// Null or empty statistics give {}, so the key the caller has just written still gets a value, and
// no mean or median is asked of a series without samples.
void writeSpread(JsonWriter &w, const StreamingStats *s) {
    w.beginObject();
    if (s && s->count() > 0) {
        w.field("count", double(s->count()));
        w.field("max", s->max());
        w.field("mean", s->mean());
        w.field("median", s->median());
        w.field("min", s->min());
    }
    w.endObject();
}

} // namespace

// A text stream without a device writes into a string. Then direct_ is set and every line is made
// and written within the call itself; otherwise lines and cycles go through queue_, which hands
// them back to this object. The stream is held by reference and must outlive the reporter.
JsonReporter::JsonReporter(QTextStream &out)
    : out_(out), direct_(out.device() == nullptr), queue_(*this) {}

// What is still queued needs out_ and this object's own methods to get written, so it is drained
// before the members go.
JsonReporter::~JsonReporter() {
    queue_.drain();
}

void JsonReporter::flush() {
    queue_.drain();
}

qint64 JsonReporter::droppedCycles() const {
    return queue_.droppedCycles();
}

// The line builders return a bare object; the newline is added here, once, for the direct and the
// queued path alike. putLine() therefore writes what it gets as it is.
void JsonReporter::post(QByteArray object) {
    object.append('\n');
    if (direct_)
        emitText(object);
    else
        queue_.postLine(std::move(object));
}

// On the writer thread.
void JsonReporter::emitText(const QByteArray &utf8) {
    // Straight to the device when there is one, without a round trip
    // through UTF-16.
    if (QIODevice *device = out_.device()) {
        // The text stream has a buffer of its own. Text already put into it has to reach the
        // device first, or it would come out after this line.
        out_.flush();
        device->write(utf8);
        // Each line goes out when it is written, also into a pipe.
        if (auto *file = qobject_cast<QFileDevice *>(device))
            file->flush();
    } else {
        // A string-backed stream takes characters and not bytes, so the UTF-8 is decoded here; the
        // flush moves the text from the stream's buffer into the string.
        out_ << QString::fromUtf8(utf8);
        out_.flush();
    }
}

void JsonReporter::putLine(const QByteArray &line) {
    emitText(line);
}

// The variables of a run do not change: they are copied once and shared
// with every snapshot, which then carries only values.
void JsonReporter::keepVariables(const VariableSource &variables) {
    // Decides whether the copy at hand still fits: same count, same address of the first variable,
    // same first and last name. The names are compared because another set could come to lie at
    // the same address. A change in between is not looked for, so the set must not be edited in
    // place during a run.
    const int n = variables.size();
    const HostVariable *first = n > 0 ? &variables.variable(0) : nullptr;
    if (variables_ && int(variables_->size()) == n && first == firstSeen_ &&
        (n == 0 || (variables_->front().name == first->name &&
                    variables_->back().name == variables.variable(n - 1).name)))
        return;
    // A new vector is filled instead of the old one being changed: snapshots still in the queue
    // share the old one and may be read on the writer thread at this moment.
    auto copy = std::make_shared<std::vector<HostVariable>>();
    copy->reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
        copy->push_back(variables.variable(i));
    variables_ = std::move(copy);
    // Kept for comparing addresses only and never dereferenced, so it may outlive the variable it
    // points to.
    firstSeen_ = first;
}

// On the exchange thread: the values are copied, the line is made and
// written on the writer thread.
void JsonReporter::cycle(const CycleReport &report, const VariableSource &variables) {
    // Has to come before the snapshot takes variables_, since the values copied below are matched
    // to the variables by index.
    keepVariables(variables);
    std::unique_ptr<CycleSnapshot> snapshot = queue_.spareCycle();
    snapshot->report = report;
    snapshot->variables = variables_;
    variables.takeValues(snapshot->values, snapshot->valueEnds, snapshot->notFresh);
    if (direct_)
        putCycle(*snapshot);
    else
        queue_.postCycle(std::move(snapshot));
}

// On the writer thread. The fields of every object come in sorted order, as
// QJsonObject keeps them.
void JsonReporter::putCycle(const CycleSnapshot &cycle) {
    // The line is built in a member, so putCycle() must not run twice at the same time. With
    // direct_ set it runs on the caller's thread, else on the writer's.
    QByteArray &text = text_;
    text.clear();
    JsonWriter w(&text);
    w.beginObject();
    w.field("cycle", cycle.report.cycle);
    w.key("event").valueAscii("cycle");
    w.field("ms", cycle.report.ms);
    w.field("notFresh", cycle.report.notFresh);
    w.key("variables").beginArray();
    const std::vector<HostVariable> &vars = *cycle.variables;
    // notFresh holds pairs of variable index and note, in ascending order of index, so one
    // iterator can walk beside the loop. With the single entry (2, "x"), variables 0 and 1 are
    // fresh, 2 is not, and from 3 on the iterator is at the end and all are fresh. An entry out of
    // order would hold up the iterator, and the later ones would pass as fresh.
    auto stale = cycle.notFresh.begin();
    // The values of all variables lie in one flat array, and valueEnds[i] is the index just past
    // those of variable i. With ends 2, 3, 7 the first variable has values 0 to 1, the second
    // value 2 and the third values 3 to 6. An end equal to begin means no values.
    int begin = 0;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const HostVariable &v = vars[i];
        const bool fresh = stale == cycle.notFresh.end() || stale->first != int(i);
        w.beginObject();
        w.field("address", v.addressText);
        w.field("area", v.areaType);
        w.field("fresh", fresh);
        w.field("name", v.name);
        if (!fresh) {
            if (!stale->second.isEmpty())
                w.field("note", stale->second);
            // Moves on only after the note has been used, and only for a variable that matched;
            // this keeps the iterator in step with i.
            ++stale;
        }
        w.field("station", v.station);
        const int end = cycle.valueEnds[i];
        const int *raw = cycle.values.data() + begin;
        // The typed fields belong between "station" and "values" to keep the keys sorted.
        writeTypedFields(w, v, raw, end - begin);
        w.key("values");
        w.intArray(raw, cycle.values.data() + end);
        begin = end;
        w.endObject();
        // Checked only between whole variables, so a piece may exceed pieceBytes by up to one
        // variable's object. The pieces carry no newline and join into one JSON line.
        if (text.size() >= pieceBytes) {
            emitText(text);
            text.clear();
        }
    }
    w.endArray();
    w.endObject();
    // Only the last piece ends the line. It is never empty: even if the loop has just cleared the
    // text, the closing brackets are in it.
    text.append('\n');
    emitText(text);
    // A buffer that has grown past 262144 bytes (4 * 65536), as one variable with very many values
    // can cause, is released instead of being held until the next cycle.
    if (text.capacity() > 4 * pieceBytes)
        text = QByteArray();
}

// The keys are written in the order of the calls, so a new field has to be put in its sorted place
// by hand, here and in the other line builders.
QByteArray JsonReporter::failureLine(const FailureReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    w.field("address", r.address);
    w.field("area", r.area);
    w.field("bytes", r.bytes);
    w.field("code", r.code);
    w.key("event").valueAscii("failure");
    // A negative exception stands for none, and both keys are then left out; 0 would be written.
    if (r.exception >= 0) {
        w.field("exception", r.exception);
        w.field("exceptionText", r.exceptionText);
    }
    w.field("expected", r.expected);
    w.key("operation").valueAscii(r.write ? "write" : "read");
    w.field("reason", r.reason);
    w.field("retry", r.retry);
    w.field("station", r.station);
    w.field("tries", r.tries);
    w.field("try", r.tryNumber);
    w.endObject();
    return text;
}

QByteArray JsonReporter::writeLine(const WriteReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    w.field("confirmed", r.confirmed);
    w.key("event").valueAscii("write");
    w.field("id", r.id);
    w.field("name", r.name);
    w.field("planned", r.planned);
    // The key is missing, not empty, when there is no reason.
    if (!r.reason.isEmpty())
        w.field("reason", r.reason);
    w.field("requests", r.requests);
    w.key("state").valueAscii(writeStateAscii(r.state));
    w.field("station", r.station);
    w.endObject();
    return text;
}

QByteArray JsonReporter::onceLine(const OnceReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    w.field("callback", r.callbackOutcome);
    w.key("event").valueAscii("once");
    w.field("id", r.id);
    w.field("name", r.name);
    w.key("outcome").valueAscii(onceOutcomeAscii(r.outcome));
    w.field("planned", r.planned);
    if (!r.reason.isEmpty())
        w.field("reason", r.reason);
    // The typed value of a read that gave the variable's values.
    if (r.variable && !r.values.isEmpty())
        writeTypedFields(w, *r.variable, r.values);
    // Written in every case, as an empty array when the read brought nothing, while the typed
    // value above needs both a variable and at least one value.
    w.key("values");
    w.intArray(r.values);
    w.endObject();
    return text;
}

QByteArray JsonReporter::traceLine(const TraceReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    w.field("bytes", hexText(r.bytes));
    w.field("direction", r.direction);
    w.key("event").valueAscii("trace");
    w.field("ms", r.ms);
    w.endObject();
    return text;
}

QByteArray JsonReporter::stationLine(const StationReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    // Left out unless a wait is set, so readers must not count on the key being there.
    if (r.backoffMs > 0)
        w.field("backoffMs", r.backoffMs);
    w.key("event").valueAscii("station");
    if (!r.reason.isEmpty())
        w.field("reason", r.reason);
    w.field("state", r.state);
    w.field("station", r.station);
    w.endObject();
    return text;
}

QByteArray JsonReporter::linkLine(const LinkReport &r) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    if (r.attempt > 0)
        w.field("attempt", r.attempt);
    // The length of the outage goes with the "restored" state alone, and there it is written even
    // when it is 0. The attempt and the retry time depend on their own values instead and are left
    // out at 0.
    if (r.state == QLatin1String("restored"))
        w.field("downMs", r.downMs);
    w.key("event").valueAscii("link");
    w.field("link", r.link);
    if (!r.reason.isEmpty())
        w.field("reason", r.reason);
    if (r.retryInMs > 0)
        w.field("retryInMs", r.retryInMs);
    w.field("state", r.state);
    w.endObject();
    return text;
}

QByteArray JsonReporter::noticeLine(const QString &text) {
    QByteArray line;
    JsonWriter w(&line);
    w.beginObject();
    w.key("event").valueAscii("notice");
    w.field("text", text);
    w.endObject();
    return line;
}

// Streams the same keys that stationObject() puts into a QJsonObject; a counter added to one
// belongs in the other too. The byte counts go out as doubles, which are exact up to 2^53.
void JsonReporter::writeStation(JsonWriter &w, int station, const StationCounters &c,
                                bool demoted) {
    w.beginObject();
    w.field("badReply", c.badReply);
    w.field("demoted", demoted);
    w.field("demotions", c.demotions);
    w.field("discardedBytes", double(c.discardedBytes));
    // The codes are keys, in the order of their text: "10" before "2".
    std::vector<std::pair<std::string, int>> exceptions;
    for (const auto &e : c.exceptions)
        exceptions.emplace_back(std::to_string(e.first), e.second);
    // Pairs compare by their first member, here the code as text, so codes 2, 10 and 11 come out
    // as "10", "11", "2", as a QJsonObject would order them.
    std::sort(exceptions.begin(), exceptions.end());
    w.key("exceptions").beginObject();
    for (const auto &e : exceptions)
        w.field(e.first.c_str(), e.second);
    w.endObject();
    w.field("giveUps", c.giveUps);
    w.field("good", c.good);
    w.field("lateBytes", double(c.lateBytes));
    w.field("noReply", c.noReply);
    w.field("probes", c.probes);
    w.field("requests", c.requests);
    w.field("restorations", c.restorations);
    w.field("retries", c.retries);
    w.field("staleBytes", double(c.staleBytes));
    w.field("station", station);
    w.field("wrongLength", c.wrongLength);
    w.endObject();
}

// The streamed counterpart of linkObject(), with the same keys.
void JsonReporter::writeLink(JsonWriter &w, const LinkCounters &l) {
    w.beginObject();
    w.field("down", l.down);
    w.field("downMs", l.downMs);
    w.field("losses", l.losses);
    w.field("reopenAttempts", l.reopenAttempts);
    w.field("reopens", l.reopens);
    w.endObject();
}

// The streamed counterpart of readRequestsObject(), with the same keys.
void JsonReporter::writeReadRequests(JsonWriter &w, const ReadRequestCounters &c) {
    w.beginObject();
    w.field("last", c.last);
    w.field("mean", c.mean);
    w.field("planned", c.planned);
    w.field("splits", c.splits);
    w.endObject();
}

// The dropped count is a parameter because it comes from the queue and not from the report;
// summary() reads it after draining.
QByteArray JsonReporter::summaryLine(const SummaryReport &r, qint64 droppedCycles) {
    QByteArray text;
    JsonWriter w(&text);
    w.beginObject();
    // Without a capture the whole object is missing. With one, "error" is there in any case, as
    // null when nothing went wrong.
    if (r.capture.on) {
        w.key("capture").beginObject();
        w.field("dropped", r.capture.dropped);
        w.key("error");
        if (r.capture.error.isEmpty())
            w.null();
        else
            w.value(r.capture.error);
        w.field("file", r.capture.file);
        w.field("files", r.capture.files);
        w.field("packets", r.capture.packets);
        w.endObject();
    }
    w.key("cycleMs");
    writeSpread(w, r.cycleMs);
    w.field("cycles", r.cycles);
    w.field("droppedCycles", droppedCycles);
    w.key("event").valueAscii("summary");
    w.field("exit", r.exitStatus);
    w.field("intervalOverruns", r.intervalOverruns);
    w.key("link");
    writeLink(w, r.link);
    w.key("onces").beginObject();
    w.field("failure", r.oncesFailed);
    w.field("pending", r.oncesPending);
    w.field("success", r.oncesSucceeded);
    w.endObject();
    w.key("readRequests");
    writeReadRequests(w, r.readRequests);
    w.key("stations").beginArray();
    // A null station map still gives an empty array, so "stations" is present in every summary.
    if (r.stations) {
        for (const auto &entry : *r.stations) {
            const bool demoted =
                std::find(r.demoted.begin(), r.demoted.end(), entry.first) != r.demoted.end();
            writeStation(w, entry.first, entry.second, demoted);
        }
    }
    w.endArray();
    w.key("turnaroundMs");
    writeSpread(w, r.turnaroundMs);
    w.key("writes").beginObject();
    w.field("confirmed", r.writesConfirmed);
    w.field("failed", r.writesFailed);
    w.field("pending", r.writesPending);
    w.field("sent", r.writesSent);
    w.endObject();
    w.endObject();
    return text;
}

// Here and in the methods below the report becomes text before post() returns, on the calling
// thread, so nothing of it has to live on for the writer.
void JsonReporter::failure(const FailureReport &r) {
    post(failureLine(r));
}
void JsonReporter::write(const WriteReport &r) {
    post(writeLine(r));
}
void JsonReporter::once(const OnceReport &r) {
    post(onceLine(r));
}
void JsonReporter::trace(const TraceReport &r) {
    post(traceLine(r));
}
void JsonReporter::station(const StationReport &r) {
    post(stationLine(r));
}
void JsonReporter::link(const LinkReport &r) {
    post(linkLine(r));
}
void JsonReporter::notice(const QString &text) {
    post(noticeLine(text));
}

// Every cycle still queued is written first, so the count of dropped ones is
// final.
void JsonReporter::summary(const SummaryReport &r) {
    queue_.drain();
    post(summaryLine(r, queue_.droppedCycles()));
    // The second drain gets the summary itself out before the call returns; the first one came
    // before it was posted.
    queue_.drain();
}

// The order of the assignments does not matter here, as QJsonObject sorts its keys itself; that is
// also why the exception codes need no sorting of their own.
QJsonObject JsonReporter::stationObject(int station, const StationCounters &c, bool demoted) {
    QJsonObject s;
    s[QStringLiteral("station")] = station;
    s[QStringLiteral("requests")] = c.requests;
    s[QStringLiteral("good")] = c.good;
    s[QStringLiteral("noReply")] = c.noReply;
    s[QStringLiteral("wrongLength")] = c.wrongLength;
    s[QStringLiteral("badReply")] = c.badReply;
    QJsonObject ex;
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

QJsonObject JsonReporter::readRequestsObject(const ReadRequestCounters &c) {
    QJsonObject o;
    o[QStringLiteral("last")] = c.last;
    o[QStringLiteral("mean")] = c.mean;
    o[QStringLiteral("planned")] = c.planned;
    o[QStringLiteral("splits")] = c.splits;
    return o;
}

// row.variable must not be null. "value" is set even when the conversion leaves a remark, which
// then goes into "valueNote"; "note" is separate, says why the values are not fresh and is left
// out for a fresh row.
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
    QString note;
    o[QStringLiteral("value")] = typedJsonValue(v, row.values, &note);
    if (!note.isEmpty())
        o[QStringLiteral("valueNote")] = note;
    o[QStringLiteral("fresh")] = row.fresh;
    if (!row.fresh && !row.note.isEmpty())
        o[QStringLiteral("note")] = row.note;
    return o;
}

} // namespace os350host
