// SPDX-License-Identifier: MIT
// The driver library end to end: loaded at run time by the reference host's
// code, polling and writing the simulated PLC's libmodbus stations over a
// pseudo-terminal, with every check made against the stations' own memory.
#include "driver_api.h"
#include "links.h"
#include "session.h"
#include "simulated_plc.h"
#include "variable_file.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace os350host;

namespace {

DriverApi &driver() {
    static DriverApi api;
    static const bool loaded = [] {
        QString error;
        const bool ok = api.load(QStringLiteral(OS350_LIBRARY_PATH), &error);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }();
    Q_UNUSED(loaded);
    return api;
}

// The value the slave holds for position i of a variable, in the host's
// units (0 or 1 for a bit).
int slaveValue(const SimulatedPlc &plc, const HostVariable &v, int i) {
    const int at = v.address + i + modbusOffset(v.areaType);
    if (!isBitArea(v.areaType))
        return plc.holding(v.station, at);
    return isDiscreteInputArea(v.areaType) ? plc.input(v.station, at) : plc.coil(v.station, at);
}

// The values the driver's cache holds for a variable.
QList<int> cachedValues(const HostVariable &v) {
    QByteArray out;
    driver().getRegisterData(0, v.areaType, &v.addressText, v.station, &out, v.count);
    QList<int> values;
    for (int i = 0; i < v.count; ++i)
        values.append(isBitArea(v.areaType)
                          ? quint8(out.at(i))
                          : quint8(out.at(2 * i)) | quint8(out.at(2 * i + 1)) << 8);
    return values;
}

// Compares every variable's cached values with the slave's memory; returns
// the first difference in words, or an empty string.
QString firstDifference(const SimulatedPlc &plc, const QList<HostVariable> &variables) {
    for (const HostVariable &v : variables) {
        const QList<int> cached = cachedValues(v);
        for (int i = 0; i < v.count; ++i)
            if (cached.at(i) != slaveValue(plc, v, i))
                return QStringLiteral("%1 (station %2) position %3: cache %4, slave %5")
                    .arg(v.name)
                    .arg(v.station)
                    .arg(i)
                    .arg(cached.at(i))
                    .arg(slaveValue(plc, v, i));
    }
    return QString();
}

QList<HostVariable> parse(const QString &text, int defaultStation = 1) {
    QList<HostVariable> variables;
    QString error;
    if (!parseVariables(text, QStringLiteral("test"), defaultStation, &variables, &error))
        qFatal("%s", qPrintable(error));
    return variables;
}

// The simulated PLC, the host's link to it and one session, output in JSON.
struct Rig {
    SimulatedPlc plc;
    std::unique_ptr<PtyLink> link;
    QString output;
    QTextStream out{&output};
    std::unique_ptr<Session> session;
    std::atomic<bool> stop{false};

    Rig(const SimulatedPlcOptions &plcOptions, const QList<HostVariable> &variables,
        SessionOptions options)
        : plc(plcOptions) {
        QString error;
        if (!plc.start(&error))
            qFatal("%s", qPrintable(error));
        link = std::make_unique<PtyLink>(plc.takeMasterFd(), QStringLiteral("test line"));
        if (!link->open(&error))
            qFatal("%s", qPrintable(error));
        options.json = true;
        session = std::make_unique<Session>(driver(), *link, variables, options, out);
        if (!session->prepare(&error))
            qFatal("%s", qPrintable(error));
    }
    int run() { return session->run(stop); }

    QList<QJsonObject> events(const QString &kind) const {
        QList<QJsonObject> list;
        for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value(QStringLiteral("event")).toString() == kind)
                list.append(o);
        }
        return list;
    }
    StationCounters counters(int station) const {
        const auto &all = session->counters();
        const auto it = all.find(station);
        return it == all.end() ? StationCounters() : it->second;
    }
};

SessionOptions baseOptions(int cycles) {
    SessionOptions o;
    o.cycles = cycles;
    o.driver.blockSize = 16;
    o.driver.retryLimit = 2;
    // No reply is lost without a fault injected: a long timeout only keeps
    // a stalled machine from turning into repeats.
    o.timing.replyTimeoutMs = 5000;
    return o;
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QString error;
        DriverApi probe;
        QVERIFY2(probe.load(QStringLiteral(OS350_LIBRARY_PATH), &error), qPrintable(error));
    }

    // Every variable of the example file, one of each area type, reads the
    // slave's values.
    void everyAreaReadsTheSlave() {
        QList<HostVariable> variables;
        QString error;
        QVERIFY2(readVariableFile(QStringLiteral(OS350_EXAMPLE_VARIABLES), 1, &variables, &error),
                 qPrintable(error));
        QSet<int> areas;
        for (const HostVariable &v : variables)
            areas.insert(v.areaType);
        QCOMPARE(areas.size(), 10);

        Rig rig(SimulatedPlcOptions(), variables, baseOptions(2));
        QCOMPARE(rig.run(), 0);
        QCOMPARE(rig.session->completedCycles(), 2);
        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // The cycle table shows the same values.
        const QJsonObject last = rig.events(QStringLiteral("cycle")).last();
        const QJsonArray shown = last.value(QStringLiteral("variables")).toArray();
        QCOMPARE(shown.size(), variables.size());
        for (int n = 0; n < variables.size(); ++n) {
            const QJsonArray values =
                shown.at(n).toObject().value(QStringLiteral("values")).toArray();
            for (int i = 0; i < variables.at(n).count; ++i)
                QCOMPARE(values.at(i).toInt(), slaveValue(rig.plc, variables.at(n), i));
        }
        const StationCounters c = rig.counters(1);
        QVERIFY(c.requests > 0);
        QCOMPARE(c.good, c.requests);
    }

    // Writes in write mode 2 go out as function 5 (one per bit), 6 (one
    // word) and 16 (several words, in chunks of the block size) and land in
    // the slave's memory, not only in the driver's cache; the positions next
    // to them keep their values.
    void writesLandInTheSlave() {
        const QList<HostVariable> variables = parse(QStringLiteral("coil,1,3,2\n"
                                                                   "marker,2,40,4\n"
                                                                   "output,4,9,2\n"
                                                                   "setpoint,6,5,1\n"
                                                                   "data,7,100,12\n"
                                                                   "parameter,9,7,3\n"));
        SessionOptions options = baseOptions(2);
        options.driver.blockSize = 4;
        options.writes = QStringList{QStringLiteral("coil=1"),
                                     QStringLiteral("marker=0,1,1"),
                                     QStringLiteral("output=1,0"),
                                     QStringLiteral("setpoint=0x1234"),
                                     QStringLiteral("data=1,2,3,4,5,6,7,8,9,10"),
                                     QStringLiteral("parameter=65535,-2,300")};
        Rig rig(SimulatedPlcOptions(), variables, options);
        // The slave's registers before, to see that the writes change them.
        QCOMPARE(int(rig.plc.holding(1, 8004)), int(SimulatedPlc::initialHolding(1, 8004)));
        QCOMPARE(rig.run(), 0);

        // Checked in the slave.
        QCOMPARE(rig.plc.coil(1, 2), true);
        QCOMPARE(rig.plc.coil(1, 3), SimulatedPlc::initialCoil(1, 3)); // not written
        const bool marker[] = {false, true, true};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(rig.plc.coil(1, 2039 + i), marker[i]);
        QCOMPARE(rig.plc.coil(1, 2042), SimulatedPlc::initialCoil(1, 2042));
        QCOMPARE(rig.plc.coil(1, 7008), true);
        QCOMPARE(rig.plc.coil(1, 7009), false);
        QCOMPARE(int(rig.plc.holding(1, 8004)), 0x1234);
        for (int k = 0; k < 10; ++k)
            QCOMPARE(int(rig.plc.holding(1, 99 + k)), k + 1);
        QCOMPARE(int(rig.plc.holding(1, 109)), int(SimulatedPlc::initialHolding(1, 109)));
        QCOMPARE(int(rig.plc.holding(1, 5006)), 65535);
        QCOMPARE(int(rig.plc.holding(1, 5007)), 65534);
        QCOMPARE(int(rig.plc.holding(1, 5008)), 300);

        // The requests the slave carried out: 1 + 3 + 2 single coils, one
        // single register, and 16 for 4 + 4 + 2 data words and 3 parameters.
        const SimulatedPlc::Counters served = rig.plc.counters();
        QCOMPARE(served.functions.at(5), 6);
        QCOMPARE(served.functions.at(6), 1);
        QCOMPARE(served.functions.at(16), 4);
        const QList<QJsonObject> writes = rig.events(QStringLiteral("write"));
        int confirmed = 0;
        for (const QJsonObject &w : writes)
            confirmed += w.value(QStringLiteral("state")).toString() == QLatin1String("confirmed");
        QCOMPARE(confirmed, 6);

        // Read back from the slave by the cycle after the writes.
        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(rig.counters(1).good, rig.counters(1).requests);
    }

    // Three stations with the same variables: each keeps its own values, and
    // a write to one station changes that station only.
    void stationsNeverMix() {
        QString text;
        for (int s = 1; s <= 3; ++s)
            text += QStringLiteral("in%1,0,1,12,%1\ncoil%1,1,5,9,%1\nin3_%1,3,300,8,%1\n"
                                   "reg%1,5,1,6,%1\nhold%1,7,2000,20,%1\nparam%1,9,40,4,%1\n")
                        .arg(s);
        const QList<HostVariable> variables = parse(text);
        SessionOptions options = baseOptions(3);
        options.driver.multiStation = true;
        options.writes =
            QStringList{QStringLiteral("hold2=7,8,9"), QStringLiteral("coil2=0,0,0,0")};
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2, 3};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);

        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // The stations' patterns differ, so equal values would show a mix-up.
        QVERIFY(rig.plc.holding(1, 0) != rig.plc.holding(2, 0));
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(int(rig.plc.holding(2, 1999 + k)), 7 + k);
            QCOMPARE(int(rig.plc.holding(1, 1999 + k)),
                     int(SimulatedPlc::initialHolding(1, 1999 + k)));
            QCOMPARE(int(rig.plc.holding(3, 1999 + k)),
                     int(SimulatedPlc::initialHolding(3, 1999 + k)));
        }
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(rig.plc.coil(2, 4 + i), false);
            QCOMPARE(rig.plc.coil(1, 4 + i), SimulatedPlc::initialCoil(1, 4 + i));
            QCOMPARE(rig.plc.coil(3, 4 + i), SimulatedPlc::initialCoil(3, 4 + i));
        }
        for (int s = 1; s <= 3; ++s) {
            QVERIFY(rig.counters(s).requests > 0);
            QCOMPARE(rig.counters(s).good, rig.counters(s).requests);
        }
    }

    // A station that never answers: each of its requests is tried
    // retryLimit + 1 times, the repeats report "no reply" with code 0 and
    // the last one gives up with 41; the other stations are polled all the
    // while and read right.
    void absentStationIsGivenUp() {
        QString text;
        for (int s = 1; s <= 3; ++s)
            text += QStringLiteral("coil%1,1,1,8,%1\nhold%1,7,10,4,%1\n").arg(s);
        const QList<HostVariable> variables = parse(text);
        SessionOptions options = baseOptions(2);
        options.driver.multiStation = true;
        options.timing.replyTimeoutMs = 250;
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2, 3};
        plcOptions.silentStations = {3};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);
        QCOMPARE(rig.session->completedCycles(), 2);

        const StationCounters absent = rig.counters(3);
        QCOMPARE(absent.giveUps, 2 * 2); // two items, two cycles
        QCOMPARE(absent.requests, 3 * absent.giveUps);
        QCOMPARE(absent.retries, 2 * absent.giveUps);
        QCOMPARE(absent.noReply, absent.requests);
        QCOMPARE(absent.good, 0);
        int retries = 0, giveUps = 0;
        for (const QJsonObject &f : rig.events(QStringLiteral("failure"))) {
            if (f.value(QStringLiteral("station")).toInt() != 3)
                continue;
            QCOMPARE(f.value(QStringLiteral("reason")).toString(), QStringLiteral("no reply"));
            const int code = f.value(QStringLiteral("code")).toInt();
            if (f.value(QStringLiteral("retry")).toBool()) {
                QCOMPARE(code, 0);
                ++retries;
            } else {
                QCOMPARE(code, 41); // no reply, host key 0
                ++giveUps;
            }
        }
        QCOMPARE(retries, absent.retries);
        QCOMPARE(giveUps, absent.giveUps);

        for (int s = 1; s <= 2; ++s) {
            QCOMPARE(rig.counters(s).giveUps, 0);
            QVERIFY(rig.counters(s).good >= 2 * 2);
        }
        QList<HostVariable> present;
        for (const HostVariable &v : variables)
            if (v.station != 3)
                present.append(v);
        const QString diff = firstDifference(rig.plc, present);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // The tables mark the absent station's variables as not read.
        for (const QJsonValue &v : rig.events(QStringLiteral("cycle"))
                                       .last()
                                       .value(QStringLiteral("variables"))
                                       .toArray()) {
            const QJsonObject o = v.toObject();
            QCOMPARE(o.value(QStringLiteral("fresh")).toBool(),
                     o.value(QStringLiteral("station")).toInt() != 3);
        }
    }

    // With replies damaged and lost on the way back, the cache is sampled
    // from another thread during the whole run: it shows either nothing yet
    // (zero) or the slave's value, never anything else; at the end every
    // value is right. Every damaged reply is seen as a bad reply.
    void damagedRepliesNeverReachTheCache() {
        QList<HostVariable> variables;
        QString error;
        QVERIFY2(readVariableFile(QStringLiteral(OS350_EXAMPLE_VARIABLES), 1, &variables, &error),
                 qPrintable(error));
        SessionOptions options = baseOptions(8);
        options.driver.retryLimit = 8;
        options.timing.replyTimeoutMs = 300;
        SimulatedPlcOptions plcOptions;
        plcOptions.corruptShare = 0.3;
        plcOptions.dropShare = 0.05;
        plcOptions.draws = 7;
        Rig rig(plcOptions, variables, options);

        // The slave's values do not change in this test: read them once.
        QList<QList<int>> expected;
        for (const HostVariable &v : variables) {
            QList<int> values;
            for (int i = 0; i < v.count; ++i)
                values.append(slaveValue(rig.plc, v, i));
            expected.append(values);
        }
        std::atomic<bool> done{false};
        std::atomic<int> samples{0};
        QString wrong;
        std::thread sampler;
        // Sampling starts once the driver has its settings, as a host's
        // other threads do.
        rig.session->onStart = [&] {
            sampler = std::thread([&] {
                while (!done.load()) {
                    for (int n = 0; n < variables.size(); ++n) {
                        const QList<int> cached = cachedValues(variables.at(n));
                        for (int i = 0; i < cached.size(); ++i)
                            if (cached.at(i) != 0 && cached.at(i) != expected.at(n).at(i) &&
                                wrong.isEmpty())
                                wrong =
                                    QStringLiteral("%1 position %2 showed %3, the slave holds %4")
                                        .arg(variables.at(n).name)
                                        .arg(i)
                                        .arg(cached.at(i))
                                        .arg(expected.at(n).at(i));
                    }
                    ++samples;
                    std::this_thread::yield();
                }
            });
        };
        const int status = rig.run();
        done = true;
        QVERIFY(sampler.joinable());
        sampler.join();
        QCOMPARE(status, 0);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QVERIFY(samples.load() > 0);

        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        const SimulatedPlc::Counters served = rig.plc.counters();
        const StationCounters seen = rig.counters(1);
        QVERIFY(served.corrupted > 0);
        QVERIFY(served.dropped > 0);
        // Every damaged reply is a bad reply, unless it came too late and
        // was flushed as stale input, which counts as no reply.
        QVERIFY(seen.badReply > 0);
        QVERIFY(seen.badReply <= served.corrupted);
        QVERIFY(seen.badReply + seen.noReply >= served.corrupted + served.dropped);
        QCOMPARE(seen.wrongLength, 0);
        QCOMPARE(seen.retries, seen.requests - seen.good - seen.giveUps);
    }

    // A reply that is a Modbus exception is named in the failure report,
    // counted by its code, and given up with the wrong-length code (five
    // bytes where a read reply was expected).
    void exceptionRepliesAreNamed() {
        const QList<HostVariable> variables =
            parse(QStringLiteral("inside,7,1,4\npast_end,7,995,10\n"));
        SessionOptions options = baseOptions(1);
        options.driver.retryLimit = 1;
        SimulatedPlcOptions plcOptions;
        plcOptions.memorySize = 1000;
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);

        const QList<QJsonObject> failures = rig.events(QStringLiteral("failure"));
        QCOMPARE(failures.size(), 2); // one repeat, then the give-up
        for (const QJsonObject &f : failures) {
            QCOMPARE(f.value(QStringLiteral("exception")).toInt(), 2);
            QCOMPARE(f.value(QStringLiteral("exceptionText")).toString(),
                     QStringLiteral("illegal data address"));
            QCOMPARE(f.value(QStringLiteral("reason")).toString(), QStringLiteral("wrong length"));
            QCOMPARE(f.value(QStringLiteral("bytes")).toInt(), 5);
        }
        QCOMPARE(failures.last().value(QStringLiteral("code")).toInt(), 71);
        QCOMPARE(rig.counters(1).exceptions.at(2), 2);
        QCOMPARE(rig.counters(1).wrongLength, 0);
        const QString diff = firstDifference(rig.plc, variables.mid(0, 1));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }

    // The encapsulated framing: the simulated PLC runs as a gateway that
    // unwraps each frame into its Modbus request; reads of every area and
    // writes of bits, one word and several words all arrive.
    void encapsulatedFramesThroughTheGateway() {
        QList<HostVariable> variables;
        QString error;
        QVERIFY2(readVariableFile(QStringLiteral(OS350_EXAMPLE_VARIABLES), 1, &variables, &error),
                 qPrintable(error));
        SessionOptions options = baseOptions(2);
        options.driver.encapsulated = true;
        options.writes =
            QStringList{QStringLiteral("markers=0,1"), QStringLiteral("setpoints=4242"),
                        QStringLiteral("parameters=1,2,3")};
        SimulatedPlcOptions plcOptions;
        plcOptions.gateway = true;
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);

        QCOMPARE(rig.plc.coil(1, 2099), false);
        QCOMPARE(rig.plc.coil(1, 2100), true);
        QCOMPARE(int(rig.plc.holding(1, 8009)), 4242);
        for (int k = 0; k < 3; ++k)
            QCOMPARE(int(rig.plc.holding(1, 5019 + k)), k + 1);
        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));

        const SimulatedPlc::Counters served = rig.plc.counters();
        QCOMPARE(served.rejected, 0);
        QCOMPARE(served.encapsulated, served.frames);
        QCOMPARE(served.encapsulated, rig.counters(1).requests);
        QCOMPARE(served.functions.at(5), 2);
        QCOMPARE(served.functions.at(6), 1);
        QCOMPARE(served.functions.at(16), 1);
        QCOMPARE(rig.counters(1).good, rig.counters(1).requests);
    }
};

QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_e2e_host.moc"
