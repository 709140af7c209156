// SPDX-License-Identifier: MIT
// The host's read planning for several stations and its schedule of
// per-variable intervals, in-process with no driver, line or clock.
//
// The expected reads follow from the driver's several-station rules worked
// out by hand: words are read from a description's address for its count;
// bits from the byte boundary below the address, (address mod 8 + count) / 8
// + 1 bytes.
#include "run/read_plan.h"
#include "run/read_schedule.h"

#include <QtTest>

#include <random>

using namespace os350host;

namespace {

constexpr qint64 ms = 1000000; // nanoseconds

HostVariable var(int station, int area, int address, int count, int intervalMs = 0) {
    HostVariable v;
    v.name = QStringLiteral("v%1_%2_%3").arg(station).arg(area).arg(address);
    v.station = station;
    v.areaType = area;
    v.address = address;
    v.addressText = QString::number(address + 1);
    v.count = count;
    v.intervalMs = intervalMs;
    return v;
}

int offsetOf(int area) {
    return os350::areaTable[area].addressOffset;
}

std::vector<int> allOf(const QList<HostVariable> &variables) {
    std::vector<int> polled;
    for (int i = 0; i < variables.size(); ++i)
        polled.push_back(i);
    return polled;
}

// The plan as text: per read "station.area:address+count", '*' for a read
// of its own, then its members by index.
QString planText(const ReadPlan &plan) {
    QStringList reads;
    for (const PlannedRead &r : plan.reads()) {
        QStringList members;
        for (int k = 0; k < r.memberCount; ++k)
            members.append(QString::number(plan.members()[std::size_t(r.firstMember + k)]));
        reads.append(QStringLiteral("%1.%2:%3+%4%5[%6]")
                         .arg(r.station)
                         .arg(r.areaType)
                         .arg(r.address)
                         .arg(r.count)
                         .arg(r.merged ? QStringLiteral("*") : QString())
                         .arg(members.join(QLatin1Char(','))));
    }
    return reads.join(QLatin1Char(' '));
}

} // namespace

Q_DECLARE_METATYPE(QList<HostVariable>)

class ReadPlanTest : public QObject {
    Q_OBJECT

  private slots:
    void plansReads_data() {
        QTest::addColumn<QList<HostVariable>>("variables");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("gap");
        QTest::addColumn<QString>("alone"); // indices read by themselves
        QTest::addColumn<QString>("expected");

        QTest::newRow("touching words merge, in address order")
            << QList<HostVariable>{var(1, 7, 2, 2), var(1, 7, 0, 2)} << 32 << 0 << QString()
            << "1.7:0+4*[1,0]";
        QTest::newRow("overlapping and identical words merge")
            << QList<HostVariable>{var(1, 7, 0, 4), var(1, 7, 2, 4), var(1, 7, 2, 4)} << 32 << 0
            << QString() << "1.7:0+6*[0,1,2]";
        QTest::newRow("a gap of one word stays apart without --read-gap")
            << QList<HostVariable>{var(1, 7, 0, 2), var(1, 7, 3, 2)} << 32 << 0 << QString()
            << "1.7:0+2[0] 1.7:3+2[1]";
        QTest::newRow("a gap of one word is bridged with a gap of 1")
            << QList<HostVariable>{var(1, 7, 0, 2), var(1, 7, 3, 2)} << 32 << 1 << QString()
            << "1.7:0+5*[0,1]";
        QTest::newRow("a gap of two words is not bridged with a gap of 1")
            << QList<HostVariable>{var(1, 7, 0, 2), var(1, 7, 4, 2)} << 32 << 1 << QString()
            << "1.7:0+2[0] 1.7:4+2[1]";
        // 16 two-word variables fill a block of 32; the 17th opens the next.
        QList<HostVariable> seventeen;
        for (int i = 0; i < 17; ++i)
            seventeen.append(var(1, 7, 2 * i, 2));
        QTest::newRow("a read ends at the block size")
            << seventeen << 32 << 0 << QString()
            << "1.7:0+32*[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15] 1.7:32+2[16]";
        QTest::newRow("a variable larger than a block stays alone and holds those inside it")
            << QList<HostVariable>{var(1, 7, 10, 2), var(1, 7, 0, 40), var(1, 7, 38, 4)} << 32 << 0
            << QString() << "1.7:0+40[1,0] 1.7:38+4[2]";
        QTest::newRow("a variable of exactly a block merges with nothing past it")
            << QList<HostVariable>{var(1, 7, 0, 32), var(1, 7, 32, 1)} << 32 << 0 << QString()
            << "1.7:0+32[0] 1.7:32+1[1]";
        QTest::newRow("stations and areas never share a read")
            << QList<HostVariable>{var(2, 7, 2, 2), var(1, 7, 0, 2), var(1, 9, 2, 2),
                                   var(1, 7, 2, 2)}
            << 32 << 0 << QString() << "1.7:0+4*[1,3] 1.9:2+2[2] 2.7:2+2[0]";
        QTest::newRow("a variable read alone after a split shares no read")
            << QList<HostVariable>{var(1, 7, 0, 2), var(1, 7, 2, 2), var(1, 7, 4, 2)} << 32 << 0
            << "1"
            << "1.7:2+2[1] 1.7:0+2[0] 1.7:4+2[2]";
        // Bits: bits 3-4 read byte 0, bits 12-13 byte 1: the bytes touch.
        QTest::newRow("bits whose bytes touch merge")
            << QList<HostVariable>{var(1, 1, 3, 2), var(1, 1, 12, 2)} << 32 << 0 << QString()
            << "1.1:3+11*[0,1]";
        QTest::newRow("bits three bytes apart stay apart")
            << QList<HostVariable>{var(1, 1, 3, 2), var(1, 1, 30, 1)} << 32 << 0 << QString()
            << "1.1:3+2[0] 1.1:30+1[1]";
        QTest::newRow("bits 25 apart are bridged with a gap of 25")
            << QList<HostVariable>{var(1, 1, 3, 2), var(1, 1, 30, 1)} << 32 << 25 << QString()
            << "1.1:3+28*[0,1]";
        // 8 bits from bit 0 end on a byte boundary: 2 bytes, more than a
        // block of 1 byte, so alone; bits 8-15 read bytes 1 and 2, one past
        // what it reads.
        QTest::newRow("the extra byte makes a byte's bits longer than a block of 1")
            << QList<HostVariable>{var(1, 0, 0, 8), var(1, 0, 8, 8)} << 1 << 0 << QString()
            << "1.0:0+8[0] 1.0:8+8[1]";
        QTest::newRow("bits inside one byte merge within a block of 1")
            << QList<HostVariable>{var(1, 0, 0, 3), var(1, 0, 4, 3)} << 1 << 0 << QString()
            << "1.0:0+7*[0,1]";
        // Bits 0-6 and 9-14: bytes 0 and 1, two bytes with a block of 2;
        // bits 16-23 then end on a boundary and would need bytes 0 to 3.
        QTest::newRow("bits merge up to the block size in bytes")
            << QList<HostVariable>{var(1, 0, 0, 7), var(1, 0, 9, 6), var(1, 0, 16, 8)} << 2 << 0
            << QString() << "1.0:0+15*[0,1] 1.0:16+8[2]";
        // The top of the address space: area 9 has offset 5000, so its
        // registers end at 60536; a variable past that stays alone (the
        // driver skips it), the others merge up to the end.
        QTest::newRow("words at the top of the address space")
            << QList<HostVariable>{var(1, 9, 60532, 2), var(1, 9, 60534, 2), var(1, 9, 60535, 2)}
            << 32 << 0 << QString() << "1.9:60535+2[2] 1.9:60532+4*[0,1]";
        // Coils 65520 and 65527..65534 read bytes 8190 and 8191, the last
        // two; coils 65528..65535 would read byte 8192 as well: alone.
        QTest::newRow("bits at the top of the address space")
            << QList<HostVariable>{var(1, 1, 65520, 1), var(1, 1, 65527, 8), var(1, 1, 65528, 8)}
            << 32 << 0 << QString() << "1.1:65528+8[2] 1.1:65520+15*[0,1]";
        QTest::newRow("no length and no area type stay as they are")
            << QList<HostVariable>{var(1, 7, 0, 0), var(1, 12, 0, 2), var(1, 7, 0, 2)} << 32 << 0
            << QString() << "1.7:0+0[0] 1.12:0+2[1] 1.7:0+2[2]";
    }
    void plansReads() {
        QFETCH(QList<HostVariable>, variables);
        QFETCH(int, blockSize);
        QFETCH(int, gap);
        QFETCH(QString, alone);
        QFETCH(QString, expected);
        std::vector<char> flags(std::size_t(variables.size()), 0);
        for (const QString &i : alone.split(QLatin1Char(','), Qt::SkipEmptyParts))
            flags[std::size_t(i.toInt())] = 1;
        ReadPlan plan;
        plan.plan(variables, allOf(variables), flags, {blockSize, gap});
        QCOMPARE(planText(plan), expected);
    }

    // The descriptions the driver gets: a variable's own, or one of the
    // plan's covering several, whose request the failure report names.
    void descriptionsAndTheirRequests() {
        const QList<HostVariable> variables{var(3, 7, 10, 2), var(3, 7, 12, 2), var(3, 1, 13, 3),
                                            var(3, 1, 21, 2)};
        const QList<HostVarDesc> own = toHostVarDescs(variables);
        ReadPlan plan;
        plan.plan(variables, allOf(variables), {}, {32, 0});
        const QList<HostVarDesc> d = plan.descriptions(own);
        QCOMPARE(d.size(), 2);
        // Area 1 sorts first.
        QCOMPARE(d.at(0).areaType, quint8(1));
        QCOMPARE(d.at(0).addressText, QStringLiteral("14"));
        QCOMPARE(d.at(0).count, 10);
        QCOMPARE(d.at(0).station, quint8(3));
        QCOMPARE(d.at(1).addressText, QStringLiteral("11"));
        QCOMPARE(d.at(1).count, 4);
        // Bits 13 to 22 are read as bytes 1 and 2: from bit 8, 2 bytes.
        QCOMPARE(plan.findMerged(3, 1, 8, 2), 0);
        QCOMPARE(plan.findMerged(3, 7, 10, 4), 1);
        QCOMPARE(plan.findMerged(3, 7, 10, 2), -1);
        QCOMPARE(plan.findMerged(2, 7, 10, 4), -1);
        const RequestSpan bits = multiStationRequest(1, 13, 10);
        QCOMPARE(bits.address, 8);
        QCOMPARE(bits.count, 2);

        // A variable alone keeps its own description, text and name.
        ReadPlan single;
        single.plan(variables, {0}, {}, {32, 0});
        QCOMPARE(single.descriptions(own).at(0).addressText, variables.at(0).addressText);
        QCOMPARE(single.descriptions(own).at(0).name, variables.at(0).name);
    }

    // Random variables: every polled variable is in exactly one read, every
    // read covers its members, is one request of at most the block size
    // (or a variable longer than that, alone), and stays inside the Modbus
    // address space after the area's offset.
    void plannedReadsCoverTheirVariables() {
        std::mt19937 draw(20270103);
        for (int round = 0; round < 200; ++round) {
            const int blockSize = 1 + int(draw() % 40);
            const int gap = int(draw() % 4) == 0 ? int(draw() % 20) : 0;
            QList<HostVariable> variables;
            const int n = 1 + int(draw() % 60);
            for (int i = 0; i < n; ++i) {
                const int area = int(draw() % 10);
                const int top = (os350::isBitArea(area) ? 65536 : 65536 - offsetOf(area));
                const int size =
                    1 + int(draw() % (blockSize * (os350::isBitArea(area) ? 9 : 1) + 2));
                const int base = draw() % 2 ? 0 : top - 200;
                const int address = std::max(0, base + int(draw() % 200));
                const HostVariable v = var(1 + int(draw() % 3), area, address, size);
                if (multiStationReadSpan(v).end > 65536)
                    continue; // refused by the variable file's check
                variables.append(v);
            }
            ReadPlan plan;
            plan.plan(variables, allOf(variables), {}, {blockSize, gap});
            std::vector<int> seen(std::size_t(variables.size()), 0);
            for (const PlannedRead &r : plan.reads()) {
                const bool bits = os350::isBitArea(r.areaType);
                const RequestSpan s = multiStationRequest(r.areaType, r.address, r.count);
                const qint64 readEnd =
                    offsetOf(r.areaType) + s.address + qint64(s.count) * (bits ? 8 : 1);
                QVERIFY2(readEnd <= 65536, qPrintable(planText(plan)));
                if (r.memberCount > 1 && r.merged)
                    QVERIFY(s.count <= blockSize);
                for (int k = 0; k < r.memberCount; ++k) {
                    const int i = plan.members()[std::size_t(r.firstMember + k)];
                    ++seen[std::size_t(i)];
                    const HostVariable &v = variables.at(i);
                    QCOMPARE(v.station, r.station);
                    QCOMPARE(v.areaType, r.areaType);
                    const RequestSpan own = multiStationRequest(v.areaType, v.address, v.count);
                    QVERIFY(own.address >= s.address);
                    QVERIFY(own.address + own.count * (bits ? 8 : 1) <=
                            s.address + s.count * (bits ? 8 : 1));
                }
            }
            for (int c : seen)
                QCOMPARE(c, 1);
        }
    }

    // Which cycles read which variables on a base cycle of 100 ms, cycles
    // starting on time (and 2 ms late, the slack's case), and whether the
    // ones not read are fresh.
    void intervalsChooseTheCycles_data() {
        QTest::addColumn<int>("lateMs");
        QTest::newRow("on time") << 0;
        QTest::newRow("2 ms late each") << 2;
        QTest::newRow("2 ms early each") << -2;
    }
    void intervalsChooseTheCycles() {
        QFETCH(int, lateMs);
        const QList<HostVariable> variables{var(1, 7, 0, 1, 0), var(1, 7, 1, 1, 300),
                                            var(1, 7, 2, 1, 1000), var(1, 7, 3, 1, 100),
                                            var(1, 7, 4, 1, 300)};
        ReadSchedule s(variables, 100);
        QVERIFY(s.hasIntervals());
        // Cycle k starts at (k - 1) * 100 ms: the 300 ms ones are read in
        // cycles 1, 4, 7, 10, the 1000 ms one in 1 and 11; those of none
        // and of exactly the base cycle in every one.
        const QStringList expected{"11111", "10010", "10010", "11011", "10010", "10010",
                                   "11011", "10010", "10010", "11011", "10110", "10010"};
        bool lastDue[5] = {};
        for (int k = 0; k < expected.size(); ++k) {
            const qint64 start = k * 100 * ms + (k ? lateMs * ms : 0);
            const bool changed = s.begin(start);
            QString due;
            for (int i = 0; i < variables.size(); ++i)
                due += s.isDue(i) ? QLatin1Char('1') : QLatin1Char('0');
            QCOMPARE(due, expected.at(k));
            bool differs = false;
            for (int i = 0; i < variables.size(); ++i) {
                differs = differs || lastDue[i] != s.isDue(i);
                lastDue[i] = s.isDue(i);
            }
            QCOMPARE(changed, k == 0 || differs);
            for (int i = 0; i < variables.size(); ++i)
                if (!s.isDue(i))
                    QCOMPARE(s.notDueReason(i, start + 20 * ms), nullptr);
            s.finish([](int) { return true; });
        }
    }

    // A variable not due is fresh only while its last read was good and
    // lies within its interval and the slack.
    void freshnessBetweenReads() {
        const QList<HostVariable> variables{var(1, 7, 0, 1, 0), var(1, 7, 1, 1, 1000)};
        ReadSchedule s(variables, 100);
        QCOMPARE(s.slackNs(), 50 * ms);
        s.begin(0);
        s.finish([](int i) { return i != 1; }); // the 1000 ms read failed
        s.begin(100 * ms);
        QVERIFY(!s.isDue(1));
        QCOMPARE(QString::fromLatin1(s.notDueReason(1, 120 * ms)),
                 QStringLiteral("last read failed"));
        // Read well in the cycle of 1000 ms: fresh until 2050 ms, its
        // interval and the slack after that read started.
        for (int k = 2; k <= 10; ++k)
            s.begin(k * 100 * ms);
        QVERIFY(s.isDue(1));
        s.finish([](int) { return true; });
        s.begin(1100 * ms);
        QVERIFY(!s.isDue(1));
        QCOMPARE(s.notDueReason(1, 2050 * ms), nullptr);
        QCOMPARE(QString::fromLatin1(s.notDueReason(1, 2051 * ms)),
                 QStringLiteral("not read within its interval"));
        // Without a base cycle nothing is due until the next group is.
        ReadSchedule none(QList<HostVariable>{var(1, 7, 0, 1, 500)}, 0);
        none.begin(0);
        QCOMPARE(none.nextDueNs(), qint64(-1));
        none.finish([](int) { return true; });
        none.begin(10 * ms);
        QVERIFY(!none.isDue(0));
        QCOMPARE(none.nextDueNs(), 499 * ms);
        QVERIFY(!ReadSchedule(QList<HostVariable>{var(1, 7, 0, 1, 100)}, 100).hasIntervals());
    }
};

QTEST_GUILESS_MAIN(ReadPlanTest)
#include "tst_read_plan.moc"
