// SPDX-License-Identifier: MIT
// Planned reads and per-variable intervals end to end: os350-host run as a
// user runs it against its simulated PLC (random variable files, a station
// whose register map ends inside a planned read), and a session in this
// process whose variables have intervals.
#include "areas.h"
#include "input/variable_file.h"
#include "line/links.h"
#include "run/session.h"
#include "simulated/simulated_plc.h"
#include "support/loaded_driver.h"
#include "support/test_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <random>
#include <set>
#include <tuple>

using namespace os350host;

namespace {

const QString host = QStringLiteral(OS350_HOST_PATH);

struct Run {
    int exitCode = -1;
    QString out, err;
    QList<QJsonObject> events(const QString &kind) const {
        QList<QJsonObject> list;
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value(QStringLiteral("event")).toString() == kind)
                list.append(o);
        }
        return list;
    }
};

Run runHost(const QStringList &arguments) {
    TestProcess p;
    p.start(host, arguments);
    Run r;
    if (!p.waitForFinished(60000)) {
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QString &text) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The simulated PLC's memory (see simulated_plc.h) at variable position i,
// in the host's units: what a read of the variable alone gives.
int plcValue(const HostVariable &v, int i) {
    const os350::AreaInfo &area = os350::areaTable[v.areaType];
    const int at = v.address + i + area.addressOffset;
    const int s = v.station;
    if (!area.bits)
        return (s * 4096 + at) % 65536;
    if (area.readFunction == os350::ReadDiscreteInputs)
        return (at + s) % 4 == 1 ? 1 : 0;
    return (at + s) % 3 == 0 ? 1 : 0;
}

// The requests the driver makes for the variables with several stations
// when each is handed to it as it is: its blocks, identical ones once.
int unplannedRequests(const QList<HostVariable> &variables, int blockSize) {
    std::set<std::tuple<int, int, int, int>> blocks;
    for (const HostVariable &v : variables) {
        const bool bits = os350::isBitArea(v.areaType);
        const int start = bits ? v.address / 8 * 8 : v.address;
        const int length = bits ? (v.address % 8 + v.count) / 8 + 1 : v.count;
        for (int k = 0; k * blockSize < length; ++k)
            blocks.insert({v.station, v.areaType, start + k * blockSize * (bits ? 8 : 1),
                           std::min(blockSize, length - k * blockSize)});
    }
    return int(blocks.size());
}

// A random variable file for several stations: clusters of variables in a
// few areas of up to three stations, touching, overlapping and apart, sizes
// around the block size, bits at odd addresses, some at the top of the
// address space; each inside what the host accepts.
QList<HostVariable> randomVariables(std::mt19937 &draw, int blockSize, QString *text) {
    QList<HostVariable> variables;
    *text = QStringLiteral("name,area,address,count,station\n");
    const int clusters = 1 + int(draw() % 5);
    for (int c = 0; c < clusters; ++c) {
        const int area = int(draw() % 10);
        const int station = 1 + int(draw() % 3);
        const bool bits = os350::isBitArea(area);
        const int top = 65536 - os350::areaTable[area].addressOffset;
        int at = draw() % 4 == 0 ? top - 150 : int(draw() % 2000);
        const int n = 1 + int(draw() % 25);
        for (int i = 0; i < n; ++i) {
            const int unit = bits ? 8 : 1;
            const int size = draw() % 5 == 0 ? blockSize * unit - 1 + int(draw() % 3)
                                             : 1 + int(draw() % (3 * unit));
            HostVariable v;
            v.name = QStringLiteral("v%1").arg(variables.size());
            v.areaType = area;
            v.station = station;
            v.address = std::max(0, at);
            v.addressText = QString::number(v.address + 1);
            v.count = size;
            if (multiStationReadSpan(v).end <= 65536) {
                variables.append(v);
                *text += QStringLiteral("%1,%2,%3,%4,%5\n")
                             .arg(v.name, QString::number(area), v.addressText)
                             .arg(size)
                             .arg(station);
            }
            // Next: overlapping, touching or a little apart.
            at += int(draw() % 3) == 0 ? size / 2 : size + int(draw() % 4) * (bits ? 3 : 1);
        }
    }
    return variables;
}

// A Modbus read request's station, function, address and quantity.
struct ReadRequest {
    int station = 0, function = 0, address = 0, quantity = 0;
};
QList<ReadRequest> readRequests(const Run &run) {
    QList<ReadRequest> list;
    for (const QJsonObject &t : run.events(QStringLiteral("trace"))) {
        if (t.value(QStringLiteral("direction")).toString() != QLatin1String("tx"))
            continue;
        const QByteArray b =
            QByteArray::fromHex(t.value(QStringLiteral("bytes")).toString().toLatin1());
        if (b.size() != 8 || quint8(b.at(1)) > 4)
            continue;
        list.append({quint8(b.at(0)), quint8(b.at(1)), quint8(b.at(2)) << 8 | quint8(b.at(3)),
                     quint8(b.at(4)) << 8 | quint8(b.at(5))});
    }
    return list;
}

QJsonObject variableIn(const QJsonObject &cycle, const QString &name) {
    for (const QJsonValue &v : cycle.value(QStringLiteral("variables")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return {};
}

QList<HostVariable> parse(const QString &text) {
    QList<HostVariable> variables;
    QString error;
    if (!parseVariables(text, QStringLiteral("test"), 1, &variables, &error))
        qFatal("%s", qPrintable(error));
    return variables;
}

} // namespace

class PlanTest : public QObject {
    Q_OBJECT

  private slots:
    // Random variable files: every variable's values are the PLC's, the
    // same without a gap and with one; the wire carries fewer requests than
    // the driver makes of the variables as they are, every one within the
    // block size and the address space; the summary counts them.
    void randomFilesReadTheSameValues() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::mt19937 draw(20270103);
        int planned = 0, unplanned = 0;
        for (int round = 0; round < 12; ++round) {
            const int blockSize = 1 + int(draw() % 40);
            QString text;
            const QList<HostVariable> variables = randomVariables(draw, blockSize, &text);
            QVERIFY(!variables.isEmpty());
            const QString file = writeFile(dir, QStringLiteral("v%1.csv").arg(round), text);
            QVERIFY(parse(text).size() == variables.size());
            QList<QJsonObject> lastCycles;
            for (const int gap : {0, 1 + int(draw() % 12)}) {
                const QString what =
                    QStringLiteral("round %1, block %2, gap %3").arg(round).arg(blockSize).arg(gap);
                const Run run =
                    runHost({QStringLiteral("--simulate"), QStringLiteral("--multi-station"),
                             QStringLiteral("--json"), QStringLiteral("--trace"),
                             QStringLiteral("--cycles"), QStringLiteral("2"),
                             QStringLiteral("--block-size"), QString::number(blockSize),
                             QStringLiteral("--read-gap"), QString::number(gap), file});
                QVERIFY2(run.exitCode == 0, qPrintable(what + QLatin1Char(' ') + run.err));
                const QList<QJsonObject> cycles = run.events(QStringLiteral("cycle"));
                QCOMPARE(cycles.size(), 2);
                for (const HostVariable &v : variables) {
                    const QJsonObject row = variableIn(cycles.last(), v.name);
                    QVERIFY2(row.value(QStringLiteral("fresh")).toBool(), qPrintable(what));
                    const QJsonArray values = row.value(QStringLiteral("values")).toArray();
                    QCOMPARE(values.size(), v.count);
                    for (int i = 0; i < v.count; ++i)
                        QVERIFY2(
                            values.at(i).toInt() == plcValue(v, i),
                            qPrintable(
                                QStringLiteral("%1: %2 position %3").arg(what, v.name).arg(i)));
                }
                lastCycles.append(cycles.last());
                const QList<ReadRequest> requests = readRequests(run);
                for (const ReadRequest &r : requests) {
                    const bool bits = r.function == 1 || r.function == 2;
                    QVERIFY2(r.quantity <= blockSize * (bits ? 8 : 1), qPrintable(what));
                    QVERIFY2(r.address + r.quantity <= 65536, qPrintable(what));
                }
                const QJsonObject reads = run.events(QStringLiteral("summary"))
                                              .first()
                                              .value(QStringLiteral("readRequests"))
                                              .toObject();
                const int perCycle = reads.value(QStringLiteral("last")).toInt();
                QCOMPARE(requests.size(), 2 * perCycle);
                QCOMPARE(reads.value(QStringLiteral("planned")).toInt(), perCycle);
                const int alone = unplannedRequests(variables, blockSize);
                QVERIFY2(perCycle <= alone, qPrintable(what));
                if (gap == 0) {
                    planned += perCycle;
                    unplanned += alone;
                }
            }
            // The values are the same, the cycle numbers too; only the
            // times differ.
            QCOMPARE(lastCycles.at(0).value(QStringLiteral("variables")),
                     lastCycles.at(1).value(QStringLiteral("variables")));
        }
        QVERIFY2(
            planned < unplanned,
            qPrintable(
                QStringLiteral("%1 requests planned, %2 without").arg(planned).arg(unplanned)));
    }

    // A station whose register map ends inside a planned read: the read
    // gets an exception reply, is split into its variables' reads from the
    // next cycle on (the notice once), and only its variable past the map
    // stays not fresh; the read of the other neighbours stays merged.
    void holeSplitsOnlyItsRead() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = writeFile(dir, QStringLiteral("hole.csv"),
                                       QStringLiteral("name,area,address,count,station\n"
                                                      "a,7,1,2,1\n"
                                                      "b,7,3,2,1\n"
                                                      "c,7,97,2,1\n"
                                                      "d,7,99,2,1\n"
                                                      "e,7,101,2,1\n"));
        const Run run =
            runHost({QStringLiteral("--simulate"), QStringLiteral("--multi-station"),
                     QStringLiteral("--sim-memory"), QStringLiteral("100"),
                     QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--json"),
                     QStringLiteral("--cycles"), QStringLiteral("4"), file});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QList<QJsonObject> notices = run.events(QStringLiteral("notice"));
        QCOMPARE(notices.size(), 1);
        const QString notice = notices.first().value(QStringLiteral("text")).toString();
        QVERIFY2(notice.startsWith(QStringLiteral("station 1, area 7, addresses 97 to 102: "
                                                  "exception 2")),
                 qPrintable(notice));
        const QList<QJsonObject> cycles = run.events(QStringLiteral("cycle"));
        QCOMPARE(cycles.size(), 4);
        const QStringList names{"a", "b", "c", "d", "e"};
        for (int k = 0; k < cycles.size(); ++k) {
            QString fresh;
            for (const QString &name : names)
                fresh += variableIn(cycles.at(k), name).value(QStringLiteral("fresh")).toBool()
                             ? QLatin1Char('1')
                             : QLatin1Char('0');
            QCOMPARE(fresh, k == 0 ? QStringLiteral("11000") : QStringLiteral("11110"));
        }
        // The failures: the merged read once (from address 96), then e's.
        QStringList failed;
        for (const QJsonObject &f : run.events(QStringLiteral("failure")))
            failed.append(QString::number(f.value(QStringLiteral("address")).toInt()));
        QCOMPARE(failed, QStringList({"96", "100", "100", "100"}));
        const QJsonObject reads = run.events(QStringLiteral("summary"))
                                      .first()
                                      .value(QStringLiteral("readRequests"))
                                      .toObject();
        // a and b in one read, then c, d and e alone.
        QCOMPARE(reads.value(QStringLiteral("last")).toInt(), 4);
        QCOMPARE(reads.value(QStringLiteral("planned")).toInt(), 4);
        QCOMPARE(reads.value(QStringLiteral("splits")).toInt(), 1);
        QCOMPARE(reads.value(QStringLiteral("mean")).toDouble(), (2 + 4 * 3) / 4.0);
    }

    // Variables at intervals of none, 300 ms, 1000 ms and exactly the base
    // cycle of 100 ms, each read by a request of its own: which cycles
    // read which is told by the requests on the line per cycle, and they
    // are fresh in every cycle. A 1000 ms variable past the PLC's register
    // map is not: its read failed, and it stays not fresh until the next.
    void intervalsPickTheCycles_data() {
        QTest::addColumn<bool>("multiStation");
        QTest::newRow("several stations") << true;
        QTest::newRow("one station") << false;
    }
    void intervalsPickTheCycles() {
        QFETCH(bool, multiStation);
        QList<HostVariable> variables = parse(QStringLiteral("none,7,1,2\n"
                                                             "every300,7,101,2\n"
                                                             "every1000,7,201,2\n"
                                                             "base,7,301,2\n"
                                                             "missing,7,401,2\n"));
        const int intervals[] = {0, 300, 1000, 100, 1000};
        for (int i = 0; i < variables.size(); ++i)
            variables[i].intervalMs = intervals[i];
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1};
        plcOptions.memorySize = 400;
        SimulatedPlc plc(plcOptions);
        QString error;
        QVERIFY2(plc.start(&error), qPrintable(error));
        PtyLink link(plc.takeMasterFd(), QStringLiteral("test line"));
        SessionOptions options;
        options.cycles = 12;
        options.intervalMs = 100;
        options.json = true;
        options.driver.blockSize = 16;
        options.driver.retryLimit = 0;
        options.driver.multiStation = multiStation;
        options.timing.replyTimeoutMs = 5000;
        QString output;
        QTextStream out(&output);
        Session session(loadedDriver(), link, variables, options, out);
        QVERIFY2(session.prepare(&error), qPrintable(error));
        QList<int> frames;
        int before = 0;
        session.onCycle = [&](int) {
            const int now = plc.counters().frames;
            frames.append(now - before);
            before = now;
        };
        std::atomic<bool> stop{false};
        QCOMPARE(session.run(stop), 0);
        session.printSummary();
        out.flush();
        // Cycle k starts at (k - 1) * 100 ms: the 300 ms variable is read in
        // cycles 1, 4, 7 and 10, the 1000 ms ones in 1 and 11.
        QCOMPARE(frames, QList<int>({5, 2, 2, 3, 2, 2, 3, 2, 2, 3, 4, 2}));
        int cycles = 0;
        for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value(QStringLiteral("event")).toString() != QLatin1String("cycle"))
                continue;
            ++cycles;
            QCOMPARE(o.value(QStringLiteral("notFresh")).toInt(), 1);
            QStringList notes;
            for (const QJsonValue &v : o.value(QStringLiteral("variables")).toArray())
                if (!v.toObject().value(QStringLiteral("fresh")).toBool())
                    notes.append(v.toObject().value(QStringLiteral("name")).toString() +
                                 QLatin1Char(':') +
                                 v.toObject().value(QStringLiteral("note")).toString());
            QCOMPARE(notes, QStringList(cycles == 1 || cycles == 11
                                            ? QStringLiteral("missing:not read this cycle")
                                            : QStringLiteral("missing:last read failed")));
        }
        QCOMPARE(cycles, 12);
        QCOMPARE(session.readRequests().last, 2);
        QCOMPARE(session.readRequests().mean, (5 + 2 * 7 + 3 * 3 + 4) / 12.0);
    }

    // Without a base cycle, a cycle in which nothing would be due is not
    // run: the host waits until something is, so every cycle reads.
    void withoutABaseCycleEveryCycleReads() {
        QList<HostVariable> variables = parse(QStringLiteral("slow,7,1,2\n"));
        variables[0].intervalMs = 150;
        SimulatedPlcOptions plcOptions;
        plcOptions.stations = {1};
        SimulatedPlc plc(plcOptions);
        QString error;
        QVERIFY2(plc.start(&error), qPrintable(error));
        PtyLink link(plc.takeMasterFd(), QStringLiteral("test line"));
        SessionOptions options;
        options.cycles = 3;
        options.json = true;
        options.driver.multiStation = true;
        options.timing.replyTimeoutMs = 5000;
        QString output;
        QTextStream out(&output);
        Session session(loadedDriver(), link, variables, options, out);
        QVERIFY2(session.prepare(&error), qPrintable(error));
        QList<int> frames;
        int before = 0;
        session.onCycle = [&](int) {
            const int now = plc.counters().frames;
            frames.append(now - before);
            before = now;
        };
        std::atomic<bool> stop{false};
        QCOMPARE(session.run(stop), 0);
        QCOMPARE(frames, QList<int>({1, 1, 1}));
    }
};

QTEST_GUILESS_MAIN(PlanTest)
#include "tst_e2e_plan.moc"
