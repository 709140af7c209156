// SPDX-License-Identifier: MIT
#include "session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>

namespace os350host {

namespace {

// The session whose callback the driver calls; one runs at a time.
Session *activeSession = nullptr;
std::vector<std::pair<int, int>> *activeCallbacks = nullptr;

QString hex(const QByteArray &bytes) {
    QString text;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i)
            text += QLatin1Char(' ');
        text += QStringLiteral("%1").arg(quint8(bytes.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

// What a result code says, in plain words.
QString codeReason(int status) {
    const int c = status >= 100 ? status - 100 : status;
    QString reason;
    if (c >= 11 && c <= 22)
        reason = QStringLiteral("bad reply");
    else if (c >= 41 && c <= 52)
        reason = QStringLiteral("no reply");
    else if (c >= 71 && c <= 82)
        reason = QStringLiteral("wrong length");
    else
        reason = QStringLiteral("unknown result");
    if (status >= 100)
        reason += QStringLiteral(", other link");
    return reason;
}

// The median and the ends of a set of times.
QJsonObject spread(QList<double> values) {
    QJsonObject o;
    if (values.isEmpty())
        return o;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const double median = n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
    o[QStringLiteral("min")] = values.first();
    o[QStringLiteral("median")] = median;
    o[QStringLiteral("max")] = values.last();
    return o;
}

QString spreadText(const QJsonObject &o) {
    if (o.isEmpty())
        return QStringLiteral("none");
    return QStringLiteral("min %1 / median %2 / max %3 ms")
        .arg(o.value(QStringLiteral("min")).toDouble(), 0, 'f', 2)
        .arg(o.value(QStringLiteral("median")).toDouble(), 0, 'f', 2)
        .arg(o.value(QStringLiteral("max")).toDouble(), 0, 'f', 2);
}

bool parseValue(const QString &text, bool bit, int *value) {
    const QString t = text.trimmed().toLower();
    if (bit) {
        if (t == QLatin1String("1") || t == QLatin1String("on") || t == QLatin1String("true"))
            *value = 1;
        else if (t == QLatin1String("0") || t == QLatin1String("off") ||
                 t == QLatin1String("false"))
            *value = 0;
        else
            return false;
        return true;
    }
    bool ok = false;
    const int v = t.startsWith(QLatin1String("0x")) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
    if (!ok || v < -32768 || v > 65535)
        return false;
    *value = v & 0xFFFF;
    return true;
}

} // namespace

Session::Session(DriverApi &api, Link &link, const QList<HostVariable> &variables,
                 const SessionOptions &options, QTextStream &out)
    : api_(api), link_(link), variables_(variables), options_(options), out_(out) {
    descs_ = toHostVarDescs(variables_);
}

Session::~Session() {
    if (activeSession == this) {
        activeSession = nullptr;
        activeCallbacks = nullptr;
    }
}

bool Session::prepare(QString *error) {
    auto findVariable = [&](const QString &name) -> const HostVariable * {
        for (const HostVariable &v : variables_)
            if (v.name == name)
                return &v;
        return nullptr;
    };
    for (const QString &w : options_.writes) {
        const int eq = int(w.indexOf(QLatin1Char('=')));
        if (eq <= 0) {
            *error = QStringLiteral("--write %1: expected NAME=VALUE").arg(w);
            return false;
        }
        PlannedWrite p;
        const QString name = w.left(eq);
        p.variable = findVariable(name);
        if (!p.variable) {
            *error = QStringLiteral("--write %1: no variable named '%2'").arg(w, name);
            return false;
        }
        if (options_.driver.writeMode == 2 && !isWritableArea(p.variable->areaType)) {
            *error = QStringLiteral("--write %1: area %2 cannot be written (only 1, 2, 4, 6, 7 "
                                    "and 9)")
                         .arg(w)
                         .arg(p.variable->areaType);
            return false;
        }
        const QStringList values = w.mid(eq + 1).split(QLatin1Char(','));
        if (values.size() > p.variable->count) {
            *error = QStringLiteral("--write %1: %2 values for a variable of %3")
                         .arg(w)
                         .arg(values.size())
                         .arg(p.variable->count);
            return false;
        }
        const bool bit = isBitArea(p.variable->areaType);
        for (const QString &text : values) {
            int v = 0;
            if (!parseValue(text, bit, &v)) {
                *error =
                    QStringLiteral("--write %1: '%2' is not %3")
                        .arg(w, text,
                             bit ? QStringLiteral("0 or 1") : QStringLiteral("a 16-bit number"));
                return false;
            }
            if (bit) {
                p.data.append(char(v));
            } else {
                p.data.append(char(v & 0xFF));
                p.data.append(char(v >> 8));
            }
        }
        p.count = int(values.size());
        writes_.push_back(p);
    }
    for (const QString &name : options_.onces) {
        PlannedOnce o;
        o.variable = findVariable(name);
        if (!o.variable) {
            *error = QStringLiteral("--once %1: no variable of that name").arg(name);
            return false;
        }
        onces_.push_back(o);
    }
    return true;
}

void Session::callback(int, int hostKey, int hostSubKey, int outcome) {
    // Runs inside DataCom with the driver's list lock held: only note it.
    if (activeCallbacks && hostKey == OnceKey)
        activeCallbacks->emplace_back(hostSubKey, outcome);
}

void Session::line(const QString &text) {
    out_ << text << '\n';
    out_.flush();
}

void Session::json(const QJsonObject &object) {
    out_ << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) << '\n';
    out_.flush();
}

void Session::trace(Master::Direction direction, const QByteArray &bytes) {
    static const char *const names[] = {"tx", "rx", "flushed", "echo"};
    const char *name = names[int(direction)];
    const double ms = double(clock_.nsecsElapsed()) / 1e6;
    if (options_.json) {
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("trace");
        o[QStringLiteral("ms")] = ms;
        o[QStringLiteral("direction")] = QString::fromLatin1(name);
        o[QStringLiteral("bytes")] = hex(bytes);
        json(o);
    } else {
        line(QStringLiteral("%1 ms  %2  %3")
                 .arg(ms, 10, 'f', 3)
                 .arg(QString::fromLatin1(name).leftJustified(7))
                 .arg(hex(bytes)));
    }
}

QString Session::valuesText(const HostVariable &v, QList<int> *values) {
    QByteArray out;
    api_.getRegisterData(0, v.areaType, &v.addressText, v.station, &out, v.count);
    QStringList parts;
    for (int i = 0; i < v.count; ++i) {
        int value = 0;
        if (isBitArea(v.areaType))
            value = i < out.size() ? quint8(out.at(i)) : 0;
        else if (2 * i + 1 < out.size())
            value = quint8(out.at(2 * i)) | quint8(out.at(2 * i + 1)) << 8;
        values->append(value);
        parts.append(QString::number(value));
    }
    return parts.join(QLatin1Char(' '));
}

bool Session::outstanding() const {
    for (const PlannedWrite &w : writes_)
        if (!w.reported)
            return true;
    for (const PlannedOnce &o : onces_)
        if (!o.done)
            return true;
    return false;
}

void Session::queueHostRequests() {
    hostRequestsQueued_ = true;
    for (std::size_t i = 0; i < writes_.size(); ++i) {
        PlannedWrite &w = writes_[i];
        const HostVariable &v = *w.variable;
        const int result = api_.setRegisterData(&v.name, v.areaType, &v.addressText, v.station,
                                                &w.data, w.count, WriteKey, int(i));
        if (options_.driver.writeMode != 2) {
            w.reported = true;
            w.items = 0;
        } else if (isBitArea(v.areaType)) {
            w.items = w.count;
        } else {
            const int b = qMax(1, options_.driver.blockSize);
            w.items = (w.count + b - 1) / b;
        }
        if (result == 0) {
            w.failed = w.reported = true;
            ++hostFailures_;
        }
        if (options_.json) {
            QJsonObject o;
            o[QStringLiteral("event")] = QStringLiteral("write");
            o[QStringLiteral("name")] = v.name;
            o[QStringLiteral("state")] = result == 0 ? QStringLiteral("refused")
                                         : options_.driver.writeMode == 2
                                             ? QStringLiteral("queued")
                                             : QStringLiteral("cached");
            o[QStringLiteral("requests")] = w.items;
            json(o);
        } else {
            line(result == 0 ? QStringLiteral("write %1: refused by the driver").arg(v.name)
                 : options_.driver.writeMode == 2
                     ? QStringLiteral("write %1: queued as %2 write request(s)")
                           .arg(v.name)
                           .arg(w.items)
                     : QStringLiteral("write %1: stored in the driver's cache only (write mode %2)")
                           .arg(v.name)
                           .arg(options_.driver.writeMode));
        }
    }
    for (std::size_t i = 0; i < onces_.size(); ++i) {
        PlannedOnce &o = onces_[i];
        const HostVariable &v = *o.variable;
        VarRecord item;
        item.hostKey = OnceKey;
        item.hostSubKey = int(i);
        item.name = v.name;
        item.addressText = v.addressText;
        item.areaType = v.areaType;
        item.count = v.count;
        item.station = v.station;
        item.encapsulated = info_.encapsulated;
        item.linkId = info_.linkId;
        if (api_.addListOnceReadVar(&item, 0) == 0) {
            o.done = true;
            ++hostFailures_;
            line(QStringLiteral("once %1: refused by the driver").arg(v.name));
        } else {
            o.queued = true;
        }
    }
}

void Session::reportWrites() {
    for (PlannedWrite &w : writes_) {
        if (w.reported || (!w.failed && w.confirmed < w.items))
            continue;
        w.reported = true;
        if (w.failed)
            ++hostFailures_;
        if (options_.json) {
            QJsonObject o;
            o[QStringLiteral("event")] = QStringLiteral("write");
            o[QStringLiteral("name")] = w.variable->name;
            o[QStringLiteral("state")] =
                w.failed ? QStringLiteral("failed") : QStringLiteral("confirmed");
            json(o);
        } else {
            line(QStringLiteral("write %1: %2")
                     .arg(w.variable->name, w.failed ? QStringLiteral("failed")
                                                     : QStringLiteral("confirmed by the PLC")));
        }
    }
}

// A give-up makes the driver drop the pending writes and one-off reads (of
// the failed station with several stations, all of them otherwise) without
// a callback; the host says so.
void Session::dropPendingAfterGiveUp(int station) {
    for (PlannedWrite &w : writes_)
        if (!w.reported && w.items > 0 && (!info_.multiStation || w.variable->station == station))
            w.failed = true;
    for (PlannedOnce &o : onces_) {
        if (o.done || !o.queued || (info_.multiStation && o.variable->station != station))
            continue;
        o.done = true;
        ++hostFailures_;
        line(options_.json ? QStringLiteral("{\"event\":\"once\",\"name\":\"%1\",\"outcome\":"
                                            "\"dropped\"}")
                                 .arg(o.variable->name)
                           : QStringLiteral("once %1: dropped by the driver after a give-up")
                                 .arg(o.variable->name));
    }
    reportWrites();
}

void Session::reportFailure(const RequestRecord &request, const ExchangeResult &exchange,
                            int status) {
    const VarRecord &item = request.item;
    const int got = int(exchange.reply.size());
    const int expected = request.expectedLength;
    QString reason;
    int exception = -1;
    if (status != 0) {
        reason = codeReason(status);
    } else if (got == 0) {
        reason = QStringLiteral("no reply");
    } else if (expected != -1 && got != expected) {
        reason = QStringLiteral("wrong length");
    } else {
        reason = QStringLiteral("bad reply");
    }
    if (isExceptionReply(exchange.reply))
        exception = quint8(exchange.reply.at(2));
    const QString detail = reason == QLatin1String("bad reply")
                               ? QStringLiteral("bad CRC or not a reply")
                               : QStringLiteral("%1 of %2 bytes").arg(got).arg(expected);
    const bool retry = status == 0;
    if (options_.json) {
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("failure");
        o[QStringLiteral("code")] = status;
        o[QStringLiteral("reason")] = reason;
        o[QStringLiteral("retry")] = retry;
        o[QStringLiteral("try")] = retry ? info_.retryCount : info_.retryLimit + 1;
        o[QStringLiteral("station")] = item.station;
        o[QStringLiteral("area")] = item.areaType;
        o[QStringLiteral("address")] = item.address;
        o[QStringLiteral("bytes")] = got;
        o[QStringLiteral("expected")] = expected;
        if (exception >= 0) {
            o[QStringLiteral("exception")] = exception;
            o[QStringLiteral("exceptionText")] = exceptionText(exception);
        }
        json(o);
        return;
    }
    QString text = retry ? QStringLiteral("station %1: %2 (%3), try %4 of %5, repeating")
                               .arg(item.station)
                               .arg(reason, detail)
                               .arg(info_.retryCount)
                               .arg(info_.retryLimit + 1)
                         : QStringLiteral("station %1: gave up, code %2: %3 (%4)")
                               .arg(item.station)
                               .arg(status)
                               .arg(reason, detail);
    if (exception >= 0)
        text += QStringLiteral("; Modbus exception %1: %2")
                    .arg(exception)
                    .arg(exceptionText(exception));
    text += QStringLiteral(" [%1 area %2, address %3]")
                .arg(item.operation == 1 ? QStringLiteral("write") : QStringLiteral("read"))
                .arg(item.areaType)
                .arg(item.address);
    line(text);
}

void Session::finishCycle() {
    ++cycles_;
    const qint64 now = clock_.nsecsElapsed();
    const double ms = double(now - cycleStartNs_) / 1e6;
    cycleStartNs_ = now;
    cycleMs_.append(ms);
    auto stale = [&](const HostVariable &v) {
        const int end = v.address + v.count;
        for (const FailedBlock &b : failedThisCycle_)
            if (b.areaType == v.areaType && (!info_.multiStation || b.station == v.station) &&
                v.address < b.end && b.first < end)
                return true;
        return false;
    };
    if (options_.json) {
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("cycle");
        o[QStringLiteral("cycle")] = cycles_;
        o[QStringLiteral("ms")] = ms;
        QJsonArray vars;
        for (const HostVariable &v : variables_) {
            QList<int> values;
            valuesText(v, &values);
            QJsonObject jv;
            jv[QStringLiteral("name")] = v.name;
            jv[QStringLiteral("area")] = v.areaType;
            jv[QStringLiteral("address")] = v.addressText;
            jv[QStringLiteral("station")] = v.station;
            QJsonArray jvalues;
            for (int x : values)
                jvalues.append(x);
            jv[QStringLiteral("values")] = jvalues;
            jv[QStringLiteral("fresh")] = !stale(v);
            vars.append(jv);
        }
        o[QStringLiteral("variables")] = vars;
        json(o);
    } else {
        line(QStringLiteral("cycle %1  (%2 ms)").arg(cycles_).arg(ms, 0, 'f', 1));
        int width = 4;
        for (const HostVariable &v : variables_)
            width = qMax(width, int(v.name.size()));
        line(QStringLiteral("  %1  area  address  station  values")
                 .arg(QStringLiteral("name").leftJustified(width)));
        for (const HostVariable &v : variables_) {
            QList<int> values;
            const QString text = valuesText(v, &values);
            line(QStringLiteral("  %1  %2  %3  %4  %5%6")
                     .arg(v.name.leftJustified(width))
                     .arg(QString::number(v.areaType).leftJustified(4))
                     .arg(v.addressText.leftJustified(7))
                     .arg(QString::number(v.station).leftJustified(7))
                     .arg(text)
                     .arg(stale(v) ? QStringLiteral("   (not read this cycle)") : QString()));
        }
    }
    failedThisCycle_.clear();
    if (onCycle)
        onCycle(cycles_);
}

int Session::run(const std::atomic<bool> &stop) {
    clock_.start();
    info_ = ComInfo{};
    info_.blockSize = options_.driver.blockSize;
    info_.defaultStation = options_.driver.defaultStation;
    info_.retryLimit = options_.driver.retryLimit;
    info_.multiStation = options_.driver.multiStation ? 1 : 0;
    info_.encapsulated = options_.driver.encapsulated ? 1 : 0;
    info_.linkId = options_.driver.linkId;
    info_.writeMode = options_.driver.writeMode;
    activeSession = this;
    activeCallbacks = &callbacks_;
    api_.setComInfo(&info_);
    api_.registCallBackFuncIntf(&Session::callback, 0);
    readItems_ = api_.reCreatReadVarList(&descs_);
    if (readItems_ <= 0) {
        line(QStringLiteral("the driver made no read requests of the variables"));
        return 1;
    }

    if (onStart)
        onStart();
    Master master(link_, options_.timing);
    if (options_.trace)
        master.setTrace([this](Master::Direction d, const QByteArray &b) { trace(d, b); });
    cycleStartNs_ = clock_.nsecsElapsed();
    int idle = 0;
    while (!stop.load()) {
        if (options_.cycles > 0 && cycles_ >= options_.cycles && !outstanding())
            break;
        RequestRecord *pending = api_.comCommunication();
        if (!pending) {
            // Nothing to send now; do not spin.
            if (++idle > 2)
                QThread::msleep(5);
            continue;
        }
        idle = 0;
        const RequestRecord request = *pending; // valid only until DataCom finishes it
        const ExchangeResult exchange =
            master.exchange(request.frame.left(request.frameLength), request.expectedLength);
        if (exchange.linkFailed) {
            line(QStringLiteral("link failed: %1").arg(link_.describe()));
            return 1;
        }
        const VarRecord *result = api_.dataCom(&exchange.reply, int(exchange.reply.size()));
        const int status = result->status;

        StationCounters &c = counters_[request.item.station];
        ++c.requests;
        if (exchange.turnaroundUs >= 0)
            turnaroundMs_.append(double(exchange.turnaroundUs) / 1000.0);
        if (status == 1 || status == 100) {
            ++c.good;
        } else {
            const int got = int(exchange.reply.size());
            if (isExceptionReply(exchange.reply))
                ++c.exceptions[quint8(exchange.reply.at(2))];
            else if (got == 0)
                ++c.noReply;
            else if (request.expectedLength != -1 && got != request.expectedLength)
                ++c.wrongLength;
            else
                ++c.badReply;
            if (status == 0)
                ++c.retries;
            else
                ++c.giveUps;
            reportFailure(request, exchange, status);
        }

        for (const auto &cb : callbacks_) {
            if (cb.first < 0 || cb.first >= int(onces_.size()))
                continue;
            PlannedOnce &o = onces_[std::size_t(cb.first)];
            o.done = true;
            QList<int> values;
            const QString text = cb.second == 1 ? valuesText(*o.variable, &values) : QString();
            if (cb.second != 1)
                ++hostFailures_;
            if (options_.json) {
                QJsonObject j;
                j[QStringLiteral("event")] = QStringLiteral("once");
                j[QStringLiteral("name")] = o.variable->name;
                j[QStringLiteral("outcome")] =
                    cb.second == 1 ? QStringLiteral("success") : QStringLiteral("failure");
                QJsonArray jv;
                for (int x : values)
                    jv.append(x);
                j[QStringLiteral("values")] = jv;
                json(j);
            } else {
                line(cb.second == 1 ? QStringLiteral("once %1: callback outcome 1 (success): %2")
                                          .arg(o.variable->name, text)
                                    : QStringLiteral("once %1: callback outcome 2 (failure)")
                                          .arg(o.variable->name));
            }
        }
        callbacks_.clear();

        if (status == 0)
            continue; // the same request goes again
        const bool failed = status != 1 && status != 100;
        const VarRecord &item = request.item;
        if (item.operation == 1 && item.hostKey == WriteKey && item.hostSubKey >= 0 &&
            item.hostSubKey < int(writes_.size())) {
            PlannedWrite &w = writes_[std::size_t(item.hostSubKey)];
            if (failed)
                w.failed = true;
            else
                ++w.confirmed;
            reportWrites();
        } else if (item.operation == 0 && item.hostKey == CyclicKey) {
            if (failed) {
                const bool bit = isBitArea(item.areaType);
                failedThisCycle_.push_back({item.station, item.areaType, item.address,
                                            item.address + (bit ? 8 : 1) * item.count});
            }
            if (++itemsThisCycle_ >= readItems_) {
                itemsThisCycle_ = 0;
                finishCycle();
                if (!hostRequestsQueued_ && (!writes_.empty() || !onces_.empty()))
                    queueHostRequests();
            }
        }
        if (failed)
            dropPendingAfterGiveUp(item.station);
    }
    return hostFailures_ > 0 ? 3 : 0;
}

void Session::printSummary() {
    const QJsonObject cycleSpread = spread(cycleMs_);
    const QJsonObject turnSpread = spread(turnaroundMs_);
    if (options_.json) {
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("summary");
        o[QStringLiteral("cycles")] = cycles_;
        o[QStringLiteral("cycleMs")] = cycleSpread;
        o[QStringLiteral("turnaroundMs")] = turnSpread;
        QJsonArray stations;
        for (const auto &entry : counters_) {
            const StationCounters &c = entry.second;
            QJsonObject s;
            s[QStringLiteral("station")] = entry.first;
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
            stations.append(s);
        }
        o[QStringLiteral("stations")] = stations;
        json(o);
        return;
    }
    line(QStringLiteral("summary: %1 cycle(s)").arg(cycles_));
    line(QStringLiteral("  cycle time   %1").arg(spreadText(cycleSpread)));
    line(QStringLiteral("  turnaround   %1").arg(spreadText(turnSpread)));
    line(QStringLiteral("  station  requests  good  no-reply  wrong-length  bad-reply  retries  "
                        "give-ups  exceptions"));
    for (const auto &entry : counters_) {
        const StationCounters &c = entry.second;
        QStringList ex;
        for (const auto &e : c.exceptions)
            ex.append(QStringLiteral("%1 (%2) x%3")
                          .arg(e.first)
                          .arg(exceptionText(e.first))
                          .arg(e.second));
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
    }
}

} // namespace os350host
