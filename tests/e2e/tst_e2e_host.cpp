// SPDX-License-Identifier: MIT
// The driver library end to end: loaded at run time by the reference host's
// code, polling and writing the simulated PLC's libmodbus stations over a
// pseudo-terminal, with every check made against the stations' own memory.
#include "areas.h"
#include "input/variable_file.h"
#include "line/links.h"
#include "run/driver_api.h"
#include "run/session.h"
#include "simulated/simulated_plc.h"
#include "support/loaded_driver.h"
#include "support/test_process.h"
#include "support/timing_limits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace os350host;

namespace {

DriverApi &driver() {
    return loadedDriver();
}

// The value the slave holds for position i of a variable, in the host's
// units (0 or 1 for a bit).
int slaveValue(const SimulatedPlc &plc, const HostVariable &v, int i) {
    const os350::AreaInfo &area = os350::areaTable[v.areaType];
    const int at = v.address + i + area.addressOffset;
    if (!area.bits)
        return plc.holding(v.station, at);
    return area.readFunction == os350::ReadDiscreteInputs ? plc.input(v.station, at)
                                                          : plc.coil(v.station, at);
}

// The values the driver's cache holds for a variable.
QList<int> cachedValues(const HostVariable &v) {
    QByteArray out;
    driver().getRegisterData(0, v.areaType, &v.addressText, v.station, &out, v.count);
    QList<int> values;
    for (int i = 0; i < v.count; ++i)
        values.append(os350::isBitArea(v.areaType)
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
    std::unique_ptr<Link> link;
    QString output;
    QTextStream out{&output};
    std::unique_ptr<Session> session;
    std::atomic<bool> stop{false};

    // `wrap` may put another link around the simulated PLC's line.
    Rig(const SimulatedPlcOptions &plcOptions, const QList<HostVariable> &variables,
        SessionOptions options,
        const std::function<std::unique_ptr<Link>(std::unique_ptr<Link>)> &wrap = nullptr)
        : plc(plcOptions) {
        QString error;
        if (!plc.start(&error))
            qFatal("%s", qPrintable(error));
        // The session opens the link.
        link = std::make_unique<PtyLink>(plc.takeMasterFd(), QStringLiteral("test line"));
        if (wrap)
            link = wrap(std::move(link));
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

// A link that can be unplugged and plugged in again while a session runs:
// unplugged, every read and write fails and so does opening it.
class UnpluggableLink : public Link {
  public:
    explicit UnpluggableLink(std::unique_ptr<Link> line) : line_(std::move(line)) {}
    std::atomic<bool> unplugged{false};
    std::atomic<int> opens{0};
    bool open(QString *error) override {
        ++opens;
        if (unplugged.load()) {
            *error = QStringLiteral("cable unplugged");
            return false;
        }
        return line_->open(error);
    }
    void close() override {}
    QString errorString() const override { return QStringLiteral("cable unplugged"); }
    bool write(const QByteArray &bytes) override {
        return !unplugged.load() && line_->write(bytes);
    }
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override {
        return !unplugged.load() && line_->read(into, maxBytes, timeoutMs);
    }
    QByteArray takeStaleInput() override { return line_->takeStaleInput(); }
    QString describe() const override { return QStringLiteral("unpluggable line"); }

  private:
    std::unique_ptr<Link> line_;
};

QStringList states(const QList<QJsonObject> &events) {
    QStringList list;
    for (const QJsonObject &e : events)
        list.append(e.value(QStringLiteral("state")).toString());
    return list;
}

// The write and once events of one variable.
QList<QJsonObject> eventsOf(const QList<QJsonObject> &events, const QString &name) {
    QList<QJsonObject> list;
    for (const QJsonObject &e : events)
        if (e.value(QStringLiteral("name")).toString() == name)
            list.append(e);
    return list;
}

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

    // A station that never answers among live ones: its first request is
    // tried retryLimit + 1 times (repeats "no reply" with code 0, the last
    // one gives up with 41), then the station is demoted: its variables are
    // no longer polled and are shown as not fresh, while the other
    // stations are polled all the while and read right.
    void absentStationIsDemoted() {
        QString text;
        for (int s = 1; s <= 3; ++s)
            text += QStringLiteral("coil%1,1,1,8,%1\nhold%1,7,10,4,%1\n").arg(s);
        const QList<HostVariable> variables = parse(text);
        SessionOptions options = baseOptions(4);
        options.driver.multiStation = true;
        options.timing.replyTimeoutMs = 250;
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2, 3};
        plcOptions.silentStations = {3};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);
        QCOMPARE(rig.session->completedCycles(), 4);

        // Four cycles of the live stations take far less than the first
        // probe's back-off: station 3 cost one give-up and nothing more.
        const StationCounters absent = rig.counters(3);
        QCOMPARE(absent.giveUps, 1);
        QCOMPARE(absent.requests, 3);
        QCOMPARE(absent.retries, 2);
        QCOMPARE(absent.noReply, 3);
        QCOMPARE(absent.good, 0);
        QCOMPARE(absent.demotions, 1);
        QCOMPARE(absent.probes, 0);
        int retries = 0, giveUps = 0;
        for (const QJsonObject &f : rig.events(QStringLiteral("failure"))) {
            QCOMPARE(f.value(QStringLiteral("station")).toInt(), 3);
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
        QCOMPARE(retries, 2);
        QCOMPARE(giveUps, 1);
        const QList<QJsonObject> stationEvents = rig.events(QStringLiteral("station"));
        QCOMPARE(stationEvents.size(), 1);
        QCOMPARE(stationEvents.first().value(QStringLiteral("station")).toInt(), 3);
        QCOMPARE(stationEvents.first().value(QStringLiteral("state")).toString(),
                 QStringLiteral("demoted"));

        for (int s = 1; s <= 2; ++s) {
            QCOMPARE(rig.counters(s).giveUps, 0);
            QVERIFY(rig.counters(s).good >= 4 * 2);
        }
        QList<HostVariable> present;
        for (const HostVariable &v : variables)
            if (v.station != 3)
                present.append(v);
        const QString diff = firstDifference(rig.plc, present);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // Every table marks the absent station's variables as not fresh.
        for (const QJsonObject &cycle : rig.events(QStringLiteral("cycle"))) {
            QCOMPARE(cycle.value(QStringLiteral("notFresh")).toInt(), 2);
            for (const QJsonValue &v : cycle.value(QStringLiteral("variables")).toArray()) {
                const QJsonObject o = v.toObject();
                const bool live = o.value(QStringLiteral("station")).toInt() != 3;
                QCOMPARE(o.value(QStringLiteral("fresh")).toBool(), live);
                if (!live)
                    QCOMPARE(o.value(QStringLiteral("note")).toString(),
                             QStringLiteral("station demoted"));
            }
        }
    }

    // A demoted station is probed with one read after the back-off; a probe
    // without reply doubles the back-off, a reply brings the station back
    // into the cyclic reads with its values.
    void demotedStationIsProbedAndRestored() {
        QString text;
        for (int s = 1; s <= 2; ++s)
            text += QStringLiteral("hold%1,7,10,4,%1\n").arg(s);
        const QList<HostVariable> variables = parse(text);
        SessionOptions options = baseOptions(0);
        options.driver.multiStation = true;
        options.driver.retryLimit = 1;
        options.timing.replyTimeoutMs = 100;
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2};
        plcOptions.silentStations = {2};
        Rig rig(plcOptions, variables, options);
        QElapsedTimer clock;
        clock.start();
        rig.session->onCycle = [&](int) {
            // The first probe has failed: the station answers from now on.
            if (rig.output.contains(QLatin1String("\"backoffMs\":4000")))
                rig.plc.setSilent(2, false);
            const StationCounters c = rig.counters(2);
            if ((c.restorations == 1 && c.good >= 2) || clock.elapsed() > 30000)
                rig.stop = true;
        };
        QCOMPARE(rig.run(), 0);
        const StationCounters c = rig.counters(2);
        QCOMPARE(c.demotions, 1);
        QCOMPARE(c.probes, 2);
        QCOMPARE(c.restorations, 1);
        QVERIFY(rig.session->demotedStations().empty());
        QStringList states;
        for (const QJsonObject &e : rig.events(QStringLiteral("station")))
            states.append(e.value(QStringLiteral("state")).toString() +
                          QString::number(e.value(QStringLiteral("backoffMs")).toInt()));
        QCOMPARE(states, (QStringList{QStringLiteral("demoted2000"), QStringLiteral("probe0"),
                                      QStringLiteral("demoted4000"), QStringLiteral("probe0"),
                                      QStringLiteral("restored0")}));
        // Back in the cyclic reads: the last table shows its values, fresh.
        const QJsonObject last = rig.events(QStringLiteral("cycle")).last();
        QCOMPARE(last.value(QStringLiteral("notFresh")).toInt(), 0);
        const QString diff = firstDifference(rig.plc, variables);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }

    // The read that ends cycle 1 gives up (its registers lie past the
    // station's memory): the write and the one-off read queued right after
    // it are still sent by the driver and succeed, and that is what the
    // host reports, once each, after they were queued.
    void hostRequestsAfterAGiveUpStillGo() {
        const QList<HostVariable> variables = parse(QStringLiteral("c,1,1,8\ntail,7,995,10\n"));
        SessionOptions options = baseOptions(2);
        options.driver.retryLimit = 0;
        options.writes = QStringList{QStringLiteral("tail=7")};
        options.onces = QStringList{QStringLiteral("c")};
        SimulatedPlcOptions plcOptions;
        plcOptions.memorySize = 1000;
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);
        QCOMPARE(int(rig.plc.holding(1, 994)), 7);
        QCOMPARE(states(rig.events(QStringLiteral("write"))),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("confirmed")}));
        const QList<QJsonObject> onces = rig.events(QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("success"));
        QCOMPARE(onces.first().value(QStringLiteral("callback")).toInt(), 1);
        // Nothing is reported before the first cycle is over.
        const int firstCycle = int(rig.output.indexOf(QLatin1String("\"event\":\"cycle\"")));
        const int firstWrite = int(rig.output.indexOf(QLatin1String("\"event\":\"write\"")));
        QVERIFY(firstCycle >= 0 && firstWrite > firstCycle);
    }

    // Writes to a station that does not answer: the first request of the
    // first write gives up and the driver drops every other queued request
    // of that station. The first write's other requests fail with it; the
    // other writes and the one-off read did nothing wrong and go to the
    // driver again: the second write gives up for itself, the third and the
    // read, dropped a second time, fail with that reason. Each write is reported failed
    // once, with its own reason, and the writes to the live station are
    // confirmed. Exit status 3.
    void writesToASilentStationFail() {
        const QList<HostVariable> variables = parse(
            QStringLiteral("hold1,7,10,4,1\nhold2,7,10,12,2\nflag2,1,1,2,2\nmore2,7,40,2,2\n"));
        SessionOptions options = baseOptions(2);
        options.driver.multiStation = true;
        options.driver.blockSize = 4;
        options.driver.retryLimit = 1;
        options.timing.replyTimeoutMs = 150;
        options.writes =
            QStringList{QStringLiteral("hold2=1,2,3,4,5,6,7,8,9,10"), QStringLiteral("flag2=1,1"),
                        QStringLiteral("more2=3,4"), QStringLiteral("hold1=5")};
        options.onces = QStringList{QStringLiteral("hold2")};
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2};
        plcOptions.silentStations = {2};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 3);
        const QList<QJsonObject> writes = rig.events(QStringLiteral("write"));
        const QList<QJsonObject> hold2 = eventsOf(writes, QStringLiteral("hold2"));
        QCOMPARE(states(hold2), (QStringList{QStringLiteral("queued"), QStringLiteral("failed")}));
        QCOMPARE(hold2.first().value(QStringLiteral("requests")).toInt(), 3);
        QCOMPARE(hold2.last().value(QStringLiteral("confirmed")).toInt(), 0);
        QVERIFY2(hold2.last()
                     .value(QStringLiteral("reason"))
                     .toString()
                     .contains(QLatin1String("gave up, code 42")),
                 qPrintable(hold2.last().value(QStringLiteral("reason")).toString()));
        const QList<QJsonObject> flag2 = eventsOf(writes, QStringLiteral("flag2"));
        QCOMPARE(states(flag2), (QStringList{QStringLiteral("queued"), QStringLiteral("failed")}));
        QCOMPARE(flag2.last().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("station 2 gave up, code 42: no reply"));
        // Handed back after hold2's give-up, dropped again after flag2's.
        const QList<QJsonObject> more2 = eventsOf(writes, QStringLiteral("more2"));
        QCOMPARE(states(more2), (QStringList{QStringLiteral("queued"), QStringLiteral("failed")}));
        QCOMPARE(more2.last().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("dropped by the driver a second time: station 2 gave up on "
                                "another request, code 42: no reply"));
        const QList<QJsonObject> hold1 = eventsOf(writes, QStringLiteral("hold1"));
        QCOMPARE(states(hold1),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("confirmed")}));
        QCOMPARE(int(rig.plc.holding(1, 9)), 5);
        const QList<QJsonObject> onces = rig.events(QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("failure"));
        // Dropped by the driver with the writes twice, and reported by its
        // callback the second time.
        QCOMPARE(onces.first().value(QStringLiteral("callback")).toInt(), 2);
        QCOMPARE(onces.first().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("dropped by the driver a second time: station 2 gave up on "
                                "another request, code 42: no reply"));
        // Station 2 was tried: the first request of each write twice,
        // nothing more of the writes (the rest were dropped), and its reads.
        QCOMPARE(rig.plc.counters().functions.count(16), std::size_t(0));
    }

    // Two writes queued for one station, and a one-off read: the first
    // write is refused with an exception (its registers lie past the
    // station's memory), and the driver drops what was queued after it.
    // The second write and the read are handed to the driver again: the
    // write is confirmed and carried out, the read succeeds. The first
    // write fails with the exception by name, and nothing is reported
    // dropped.
    void innocentRequestsGoOutAfterAnException() {
        const QList<HostVariable> variables =
            parse(QStringLiteral("c,7,1,4\nbad,7,995,10\ngood,7,20,2\n"));
        SessionOptions options = baseOptions(2);
        options.driver.retryLimit = 1;
        options.writes = QStringList{QStringLiteral("bad=1,2,3,4,5,6,7,8,9,10"),
                                     QStringLiteral("good=4660,22136")};
        options.onces = QStringList{QStringLiteral("c")};
        SimulatedPlcOptions plcOptions;
        plcOptions.memorySize = 1000;
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 3);

        const QList<QJsonObject> writes = rig.events(QStringLiteral("write"));
        const QList<QJsonObject> bad = eventsOf(writes, QStringLiteral("bad"));
        QCOMPARE(states(bad), (QStringList{QStringLiteral("queued"), QStringLiteral("failed")}));
        QCOMPARE(bad.last().value(QStringLiteral("reason")).toString(),
                 QStringLiteral("station 1 gave up, code 72: illegal data address (exception 2)"));
        const QList<QJsonObject> good = eventsOf(writes, QStringLiteral("good"));
        QCOMPARE(states(good),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("confirmed")}));
        QCOMPARE(good.last().value(QStringLiteral("confirmed")).toInt(), 1);
        QCOMPARE(int(rig.plc.holding(1, 19)), 4660);
        QCOMPARE(int(rig.plc.holding(1, 20)), 22136);
        QVERIFY(!rig.output.contains(QLatin1String("dropped")));

        const QList<QJsonObject> onces = rig.events(QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("success"));
        QCOMPARE(onces.first().value(QStringLiteral("callback")).toInt(), 1);

        // The write's exception: once repeated, then given up, by name.
        int writeFailures = 0;
        for (const QJsonObject &f : rig.events(QStringLiteral("failure"))) {
            if (f.value(QStringLiteral("operation")).toString() != QLatin1String("write"))
                continue;
            ++writeFailures;
            QCOMPARE(f.value(QStringLiteral("reason")).toString(),
                     QStringLiteral("illegal data address (exception 2)"));
            QCOMPARE(f.value(QStringLiteral("exception")).toInt(), 2);
        }
        QCOMPARE(writeFailures, 2);
    }

    // Two writes to the same place while another write is queued: the
    // driver would replace the queued one with the newer one without a
    // word; the host holds the newer one (and the ones after it) back until
    // the first is done, so every write goes out, in the order given, and
    // each is confirmed once.
    void writesToOnePlaceGoInOrder() {
        const QList<HostVariable> variables =
            parse(QStringLiteral("head,7,1,1\nx,7,10,1\ny,7,20,1\n"));
        SessionOptions options = baseOptions(2);
        options.writes = QStringList{QStringLiteral("head=1"), QStringLiteral("x=5"),
                                     QStringLiteral("x=6"), QStringLiteral("y=7")};
        Rig rig(SimulatedPlcOptions(), variables, options);
        QCOMPARE(rig.run(), 0);
        QCOMPARE(int(rig.plc.holding(1, 9)), 6);
        QCOMPARE(int(rig.plc.holding(1, 19)), 7);
        QCOMPARE(rig.plc.counters().functions.at(6), 4);
        QStringList confirmed;
        for (const QJsonObject &w : rig.events(QStringLiteral("write")))
            if (w.value(QStringLiteral("state")).toString() == QLatin1String("confirmed"))
                confirmed.append(w.value(QStringLiteral("name")).toString() +
                                 QString::number(w.value(QStringLiteral("id")).toInt()));
        QCOMPARE(confirmed, (QStringList{QStringLiteral("head0"), QStringLiteral("x1"),
                                         QStringLiteral("x2"), QStringLiteral("y3")}));
    }

    // Station 0 is a broadcast: the write goes out once, every station
    // carries it out, none answers, and the host reports it as sent without
    // confirmation. With every variable at station 0 nothing is polled.
    void broadcastWriteOnlyRun() {
        const QList<HostVariable> variables = parse(QStringLiteral("set,7,10,2\n"), 0);
        SessionOptions options = baseOptions(0);
        options.driver.defaultStation = 0;
        options.timing.turnaroundMs = 20;
        options.writes = QStringList{QStringLiteral("set=11,12")};
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);
        for (int s = 1; s <= 2; ++s) {
            QCOMPARE(int(rig.plc.holding(s, 9)), 11);
            QCOMPARE(int(rig.plc.holding(s, 10)), 12);
        }
        QCOMPARE(states(rig.events(QStringLiteral("write"))),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("sent")}));
        const SimulatedPlc::Counters served = rig.plc.counters();
        QCOMPARE(served.frames, 1);
        QCOMPARE(served.answered, 0);
        QCOMPARE(served.functions.count(3), std::size_t(0));
        QCOMPARE(rig.session->completedCycles(), 0);
    }

    // A station-0 variable among polled ones is written as a broadcast and
    // never read; its row says so.
    void broadcastVariableIsNeverPolled() {
        QList<HostVariable> variables = parse(QStringLiteral("hold1,7,10,4,1\n"));
        HostVariable all = variables.first();
        all.name = QStringLiteral("all");
        all.addressText = QStringLiteral("100");
        all.address = 99;
        all.count = 1;
        all.station = 0;
        variables.append(all);
        SessionOptions options = baseOptions(3);
        options.driver.multiStation = true;
        options.timing.turnaroundMs = 20;
        options.writes = QStringList{QStringLiteral("all=99")};
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1, 2};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 0);
        QCOMPARE(int(rig.plc.holding(1, 99)), 99);
        QCOMPARE(int(rig.plc.holding(2, 99)), 99);
        QCOMPARE(states(rig.events(QStringLiteral("write"))),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("sent")}));
        QCOMPARE(rig.counters(0).requests, 1); // the broadcast, nothing else
        for (const QJsonObject &cycle : rig.events(QStringLiteral("cycle")))
            for (const QJsonValue &v : cycle.value(QStringLiteral("variables")).toArray())
                if (v.toObject().value(QStringLiteral("station")).toInt() == 0)
                    QCOMPARE(v.toObject().value(QStringLiteral("note")).toString(),
                             QStringLiteral("broadcast, never read"));
    }

    // Another thread steers a running session: a write and a one-off read
    // are queued and reported with the ids the submission gave, a bad
    // request is refused at once, and a stop ends the run; after it every
    // submission is refused.
    void runControlFromAnotherThread() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\ncoil,1,3,2\n"));
        Rig rig(SimulatedPlcOptions(), variables, baseOptions(0));
        std::atomic<bool> started{false}, answered{false};
        std::atomic<int> writeId{-1}, onceId{-1};
        QString badError;
        RunControl::Submit bad = RunControl::Submit::Accepted;
        rig.session->onStart = [&] { started = true; };
        rig.session->onCycle = [&](int) {
            // Exchange thread: the output is written here.
            if (writeId.load() >= 0 && onceId.load() >= 0 &&
                rig.output.contains(QLatin1String("\"state\":\"confirmed\"")) &&
                rig.output.contains(QLatin1String("\"outcome\":\"success\"")))
                answered = true;
        };
        std::thread steering([&] {
            while (!started.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int id = -1;
            QString error;
            if (rig.session->submitWrite(QStringLiteral("data"), QStringLiteral("4,3,2,1"), &id,
                                         &error) == RunControl::Submit::Accepted)
                writeId = id;
            if (rig.session->control().submitOnce(1, &id) == RunControl::Submit::Accepted)
                onceId = id;
            bad = rig.session->submitWrite(QStringLiteral("nothing"), QStringLiteral("1"), &id,
                                           &badError);
            for (int i = 0; i < 20000 && !answered.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rig.session->control().requestStop();
        });
        const int status = rig.run();
        steering.join();
        QCOMPARE(status, 0);
        QCOMPARE(bad, RunControl::Submit::Invalid);
        QVERIFY2(badError.contains(QLatin1String("no variable named 'nothing'")),
                 qPrintable(badError));
        QVERIFY(answered.load());
        for (int k = 0; k < 4; ++k)
            QCOMPARE(int(rig.plc.holding(1, 99 + k)), 4 - k);
        const QList<QJsonObject> writes = rig.events(QStringLiteral("write"));
        QCOMPARE(states(writes),
                 (QStringList{QStringLiteral("queued"), QStringLiteral("confirmed")}));
        for (const QJsonObject &w : writes) {
            QCOMPARE(w.value(QStringLiteral("id")).toInt(), writeId.load());
            QCOMPARE(w.value(QStringLiteral("planned")).toBool(), false);
        }
        const QList<QJsonObject> onces = rig.events(QStringLiteral("once"));
        QCOMPARE(onces.size(), 1);
        QCOMPARE(onces.first().value(QStringLiteral("id")).toInt(), onceId.load());
        int id = -1;
        QCOMPARE(rig.session->control().submitOnce(1, &id), RunControl::Submit::Closed);
    }

    // Requests that come straight through the run control carry the
    // variable's index and its values: the run checks them again, refuses
    // a bad one with its id and the same words as for the text form, and
    // carries out the rest once each.
    void typedRequestsThroughRunControl() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\ncoil,1,3,2\n"));
        Rig rig(SimulatedPlcOptions(), variables, baseOptions(3));
        int good = -1, wide = -1, nowhere = -1, read = -1, readNowhere = -1;
        rig.session->onStart = [&] {
            RunControl &c = rig.session->control();
            QCOMPARE(c.submitWrite(0, {4, 3, 2, 1}, &good), RunControl::Submit::Accepted);
            QCOMPARE(c.submitWrite(0, {1, 70000}, &wide), RunControl::Submit::Accepted);
            QCOMPARE(c.submitWrite(7, {1}, &nowhere), RunControl::Submit::Accepted);
            QCOMPARE(c.submitOnce(1, &read), RunControl::Submit::Accepted);
            QCOMPARE(c.submitOnce(-1, &readNowhere), RunControl::Submit::Accepted);
        };
        QCOMPARE(rig.run(), 0);
        for (int k = 0; k < 4; ++k)
            QCOMPARE(int(rig.plc.holding(1, 99 + k)), 4 - k);
        std::map<int, QStringList> writes;
        for (const QJsonObject &w : rig.events(QStringLiteral("write")))
            writes[w.value(QStringLiteral("id")).toInt()].append(
                w.value(QStringLiteral("state")).toString() + QLatin1Char(':') +
                w.value(QStringLiteral("reason")).toString());
        QCOMPARE(writes[good],
                 (QStringList{QStringLiteral("queued:"), QStringLiteral("confirmed:")}));
        QCOMPARE(writes[wide],
                 QStringList{QStringLiteral("refused:--write data=1,70000: '70000' is not a 16-bit "
                                            "number: decimal -32768 to 65535, or 0x and hex "
                                            "digits up to 0xFFFF")});
        QCOMPARE(writes[nowhere], QStringList{QStringLiteral("refused:no variable of index 7")});
        std::map<int, QString> onces;
        for (const QJsonObject &o : rig.events(QStringLiteral("once")))
            onces[o.value(QStringLiteral("id")).toInt()] +=
                o.value(QStringLiteral("outcome")).toString() + QLatin1Char(':') +
                o.value(QStringLiteral("reason")).toString();
        QCOMPARE(onces[read], QStringLiteral("success:"));
        QCOMPARE(onces[readNowhere],
                 QStringLiteral("refused:--once #-1: no variable of that name"));
        QCOMPARE(int(onces.size()), 2);
    }

    // The link fails in the middle of a run: the host says why, reopens it
    // after 0.5 s and then twice as long each time, and goes on where it
    // was once it works; the request in flight goes again, nothing is
    // counted as a failed exchange, and the summary counts the outage.
    void lostLinkIsReopened() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\ncoil,1,3,2\n"));
        UnpluggableLink *line = nullptr;
        Rig rig(SimulatedPlcOptions(), variables, baseOptions(0), [&](std::unique_ptr<Link> inner) {
            auto l = std::make_unique<UnpluggableLink>(std::move(inner));
            line = l.get();
            return l;
        });
        std::thread plugger;
        int unpluggedAt = -1;
        rig.session->onCycle = [&](int cycle) {
            if (cycle == 2) {
                unpluggedAt = cycle;
                line->unplugged = true;
                plugger = std::thread([line] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                    line->unplugged = false;
                });
            }
            if (cycle >= 5)
                rig.stop = true;
        };
        QCOMPARE(rig.run(), 0);
        plugger.join();
        QCOMPARE(unpluggedAt, 2);
        // Lost, then failed reopens (the line is unplugged for 1.2 s, the
        // first try comes within 0.5 s), then back.
        const QList<QJsonObject> link = rig.events(QStringLiteral("link"));
        const QStringList seen = states(link);
        QVERIFY2(seen.size() >= 3, qPrintable(seen.join(QLatin1Char(' '))));
        QCOMPARE(seen.first(), QStringLiteral("lost"));
        QCOMPARE(seen.last(), QStringLiteral("restored"));
        QCOMPARE(seen.count(QStringLiteral("retry")), seen.size() - 2);
        QCOMPARE(link.at(0).value(QStringLiteral("reason")).toString(),
                 QStringLiteral("cable unplugged"));
        // Each pause drawn between 0.25 s and a cap doubling from 1 s.
        int cap = 1000;
        for (int i = 1; i + 1 < link.size(); ++i, cap = qMin(2 * cap, 30000)) {
            const int pause = link.at(i).value(QStringLiteral("retryInMs")).toInt();
            QVERIFY2(pause >= 250 && pause <= cap, qPrintable(QString::number(pause)));
        }
        QVERIFY(link.last().value(QStringLiteral("downMs")).toDouble() >= 1000);
        QCOMPARE(rig.events(QStringLiteral("failure")).size(), 0);
        const LinkCounters c = rig.session->linkCounters();
        QCOMPARE(c.losses, 1);
        QCOMPARE(c.reopenAttempts, int(seen.size()) - 1);
        QCOMPARE(c.reopens, 1);
        QVERIFY(!c.down);
        QCOMPARE(rig.counters(1).good, rig.counters(1).requests);
        QCOMPARE(
            rig.events(QStringLiteral("cycle")).last().value(QStringLiteral("notFresh")).toInt(),
            0);
    }

    // A link that cannot be opened at the start: a run of --cycles N ends at
    // once with the reason; a run until stopped retries until it opens.
    void linkThatCannotBeOpenedAtStart() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\n"));
        UnpluggableLink *line = nullptr;
        auto wrap = [&](std::unique_ptr<Link> inner) {
            auto l = std::make_unique<UnpluggableLink>(std::move(inner));
            l->unplugged = true;
            line = l.get();
            return l;
        };
        {
            Rig finite(SimulatedPlcOptions(), variables, baseOptions(2), wrap);
            // A request that waits for the run gets an answer when it ends.
            int id = -1;
            QString error;
            QCOMPARE(finite.session->submitWrite(QStringLiteral("data"), QStringLiteral("1"), &id,
                                                 &error),
                     RunControl::Submit::Accepted);
            QCOMPARE(finite.run(), 1);
            const QList<QJsonObject> writes = finite.events(QStringLiteral("write"));
            QCOMPARE(writes.size(), 1);
            QCOMPARE(writes.first().value(QStringLiteral("id")).toInt(), id);
            QCOMPARE(writes.first().value(QStringLiteral("state")).toString(),
                     QStringLiteral("refused"));
            QCOMPARE(writes.first().value(QStringLiteral("reason")).toString(),
                     QStringLiteral("the run has ended"));
            QCOMPARE(finite.session->startError(), QStringLiteral("cable unplugged"));
            QCOMPARE(line->opens.load(), 1);
            QCOMPARE(finite.events(QStringLiteral("link")).size(), 0);
        }
        Rig endless(SimulatedPlcOptions(), variables, baseOptions(0), wrap);
        std::thread plugger([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            line->unplugged = false;
        });
        endless.session->onCycle = [&](int cycle) {
            if (cycle >= 2)
                endless.stop = true;
        };
        QCOMPARE(endless.run(), 0);
        plugger.join();
        QVERIFY(endless.session->startError().isEmpty());
        QCOMPARE(states(endless.events(QStringLiteral("link"))).first(), QStringLiteral("lost"));
        QCOMPARE(states(endless.events(QStringLiteral("link"))).last(), QStringLiteral("restored"));
        QVERIFY(endless.session->linkCounters().failedAtStart);
        QCOMPARE(endless.session->completedCycles(), 2);
    }

    // --interval: cycles start a period apart (shown by the run taking at
    // least the periods between them), and the cycle time is the time the
    // reads took, not the period.
    void intervalPacesTheCycles() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\n"));
        SessionOptions options = baseOptions(4);
        options.intervalMs = 150;
        Rig rig(SimulatedPlcOptions(), variables, options);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(rig.run(), 0);
        QVERIFY(clock.elapsed() >= 3 * 150 - 20);
        const QList<QJsonObject> cycles = rig.events(QStringLiteral("cycle"));
        QCOMPARE(cycles.size(), 4);
        for (const QJsonObject &c : cycles)
            OS350_VERIFY_WITHIN(c.value(QStringLiteral("ms")).toDouble(), 150);
    }

    // A run in which every exchange failed ends with status 1.
    void everyExchangeFailed() {
        const QList<HostVariable> variables = parse(QStringLiteral("data,7,100,4\n"));
        SessionOptions options = baseOptions(1);
        options.driver.retryLimit = 0;
        options.timing.replyTimeoutMs = 50;
        SimulatedPlcOptions plcOptions;
        plcOptions.silentStations = {1};
        Rig rig(plcOptions, variables, options);
        QCOMPARE(rig.run(), 1);
        QCOMPARE(rig.counters(1).good, 0);
        QCOMPARE(rig.counters(1).giveUps, 1);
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

    // A TCP peer that is up 0.4 s and down 0.6 s, over and over, drops the
    // link as it goes down. Pauses that only double (0.5, 1, 2, 4, 8, 16 s)
    // put every try at the same point of its cycle, in the down part: none
    // gets through in 30 s. With jittered pauses the link is reopened within
    // 30 s, each failed try told once, with its reason. Timing-bound (the
    // peer's rhythm is real time): labelled "peers".
    void reopenFindsAPeerThatComesAndGoes() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString portFile = dir.filePath(QStringLiteral("port"));
        TestProcess peer;
        peer.setProgram(QStringLiteral("/usr/bin/python3"));
        peer.setArguments({QStringLiteral(OS350_PEERS_DIR "/flapping_listener.py"),
                           QStringLiteral("--port-file"), portFile});
        peer.start();
        QVERIFY(peer.waitForStarted(5000));
        QByteArray said;
        QElapsedTimer wait;
        wait.start();
        while (!said.contains("ready") && wait.elapsed() < 10000 && peer.waitForReadyRead(100))
            said += peer.readAllStandardOutput();
        said += peer.readAllStandardOutput();
        QVERIFY2(said.contains("ready"), peer.readAllStandardError().constData());
        QFile f(portFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const quint16 port = quint16(f.readAll().trimmed().toUInt());
        QVERIFY(port > 0);

        // Connected while the peer is up; lost as it goes down.
        TcpLink link(QStringLiteral("127.0.0.1"), port, 200);
        QString error;
        wait.restart();
        while (!link.open(&error) && wait.elapsed() < 3000)
            QThread::msleep(5);
        QVERIFY2(wait.elapsed() < 3000, qPrintable(error));
        QByteArray in;
        wait.restart();
        while (link.read(&in, 256, 20) && wait.elapsed() < 3000) {
        }
        QVERIFY(wait.elapsed() < 3000);

        struct Links : Reporter {
            void cycle(const CycleReport &, const VariableSource &) override {}
            void failure(const FailureReport &) override {}
            void write(const WriteReport &) override {}
            void once(const OnceReport &) override {}
            void trace(const TraceReport &) override {}
            void station(const StationReport &) override {}
            void link(const LinkReport &r) override { reports.append(r); }
            void notice(const QString &) override {}
            void summary(const SummaryReport &) override {}
            QList<LinkReport> reports;
        } out;
        SteadyClock clock;
        // A sequence whose first two pauses (276 and 533 ms) put the second try
        // in the middle of the peer's up time, 200 ms from either edge, so
        // that the scenario does not hang on luck; how often a try meets
        // such a peer over many sequences is counted in tst_session_parts.
        LinkKeeper keeper(link, clock, out, 22);
        const qint64 limitNs = 30000LL * 1000000;
        keeper.stopping = [&] { return clock.nowNs() >= limitNs; };
        QVERIFY2(keeper.lost(QStringLiteral("closed by the peer")),
                 qPrintable(QStringLiteral("%1 tries in 30 s, none got through")
                                .arg(keeper.counters().reopenAttempts)));
        const int tries = keeper.counters().reopenAttempts;
        QCOMPARE(keeper.counters().reopens, 1);
        // Lost, one retry per failed try, restored.
        QCOMPARE(int(out.reports.size()), tries + 1);
        QCOMPARE(out.reports.first().state, QStringLiteral("lost"));
        for (int i = 1; i < tries; ++i) {
            QCOMPARE(out.reports.at(i).state, QStringLiteral("retry"));
            QCOMPARE(out.reports.at(i).attempt, i);
            QVERIFY(!out.reports.at(i).reason.isEmpty());
        }
        QCOMPARE(out.reports.last().state, QStringLiteral("restored"));
        QCOMPARE(out.reports.last().attempt, tries);
        qInfo("reopened at try %d after %.0f ms", tries, out.reports.last().downMs);
    }

    // A reply that is a Modbus exception is named in the failure report by
    // its name and code, counted by its code, and given up with the
    // driver's wrong-length code (five bytes where a read reply was
    // expected).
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
            QCOMPARE(f.value(QStringLiteral("reason")).toString(),
                     QStringLiteral("illegal data address (exception 2)"));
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
