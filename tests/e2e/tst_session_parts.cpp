// SPDX-License-Identifier: MIT
// The parts a host session is made of, tested in-process without a driver,
// a line or a real clock: the books of writes and one-off reads, the
// picture of the driver's lists, station health and the link keeper.
#include "run/driver_lists.h"
#include "run/exchange_tally.h"
#include "run/link_keeper.h"
#include "run/request_checks.h"
#include "run/run_books.h"
#include "run/station_health.h"

#include <QtTest>

#include <cmath>
#include <cstdint>
#include <deque>

using namespace os350host;

namespace {

constexpr qint64 ms = 1000000; // nanoseconds

// Keeps every report it is given, in order.
class Recorder : public Reporter {
  public:
    void cycle(const CycleReport &, const VariableSource &) override {}
    void failure(const FailureReport &) override {}
    void write(const WriteReport &r) override { writes.append(r); }
    void once(const OnceReport &r) override { onces.append(r); }
    void trace(const TraceReport &) override {}
    void station(const StationReport &r) override { stations.append(r); }
    void link(const LinkReport &r) override { links.append(r); }
    void notice(const QString &) override {}
    void summary(const SummaryReport &) override {}

    QList<WriteState> writeStates() const {
        QList<WriteState> s;
        for (const WriteReport &r : writes)
            s.append(r.state);
        return s;
    }
    QStringList stationStates() const {
        QStringList s;
        for (const StationReport &r : stations)
            s.append(QStringLiteral("%1:%2").arg(r.station).arg(r.state));
        return s;
    }

    QList<WriteReport> writes;
    QList<OnceReport> onces;
    QList<StationReport> stations;
    QList<LinkReport> links;
};

// Time that moves only when slept.
class ManualClock : public RunClock {
  public:
    qint64 nowNs() const override { return now; }
    void sleepMs(int m) override {
        sleeps.append(m);
        now += m * ms;
    }
    qint64 now = 0;
    QList<int> sleeps;
};

// A link whose opens succeed or fail as the test says.
class ScriptedLink : public Link {
  public:
    bool open(QString *error) override {
        ++opens;
        const bool ok = results.empty() || results.front();
        if (!results.empty())
            results.pop_front();
        if (!ok)
            *error = QStringLiteral("no device (try %1)").arg(opens);
        isOpen = ok;
        return ok;
    }
    void close() override { isOpen = false; }
    bool write(const QByteArray &) override { return isOpen; }
    bool read(QByteArray *, int, int) override { return isOpen; }
    QByteArray takeStaleInput() override { return {}; }
    QString describe() const override { return QStringLiteral("scripted"); }
    QString errorString() const override { return QString(); }

    std::deque<bool> results; // of the next opens; empty: they succeed
    int opens = 0;
    bool isOpen = false;
};

HostVariable variable(const QString &name, int area, int address, int count, int station) {
    HostVariable v;
    v.name = name;
    v.areaType = area;
    v.address = address;
    v.addressText = QString::number(address + 1);
    v.count = count;
    v.station = station;
    return v;
}

QString items(const std::vector<DriverItem> &list) {
    QStringList s;
    for (const DriverItem &d : list)
        s.append(
            QStringLiteral("%1/%2@%3+%4").arg(d.station).arg(d.id).arg(d.address).arg(d.count));
    return s.join(QLatin1Char(' '));
}

} // namespace

class TstSessionParts : public QObject {
    Q_OBJECT

    const HostVariable words_ = variable(QStringLiteral("words"), 7, 100, 4, 1);
    const HostVariable bits_ = variable(QStringLiteral("bits"), 1, 3, 2, 2);

    WriteJob writeJob(int id, int station, bool planned = false) const {
        WriteJob job;
        job.id = id;
        job.variable = &words_;
        job.count = 4;
        job.station = station;
        job.planned = planned;
        return job;
    }
    OnceJob onceJob(int id, bool planned = false) const {
        OnceJob job;
        job.id = id;
        job.variable = &words_;
        job.planned = planned;
        return job;
    }

  private slots:
    // ---- the books of writes and one-off reads

    // Each row: the requests a write was split into, how each finished, and
    // the one final state reported after "queued".
    void writeGetsOneFinalState_data() {
        QTest::addColumn<int>("station");
        QTest::addColumn<QList<bool>>("finished"); // true: confirmed
        QTest::addColumn<int>("lost");             // requests dropped unsent
        QTest::addColumn<int>("final");            // WriteState
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("confirmed");
        QTest::newRow("every request confirmed")
            << 1 << QList<bool>{true, true} << 0 << int(WriteState::Confirmed) << QString() << 2;
        QTest::newRow("broadcast: sent, nobody confirms")
            << 0 << QList<bool>{true, true} << 0 << int(WriteState::Sent) << QString() << 2;
        QTest::newRow("the first give-up is the reason")
            << 1 << QList<bool>{true, false, false} << 0 << int(WriteState::Failed)
            << QStringLiteral("gave up 1") << 1;
        QTest::newRow("a request dropped unsent fails it")
            << 1 << QList<bool>{true} << 1 << int(WriteState::Failed) << QStringLiteral("dropped")
            << 1;
    }
    void writeGetsOneFinalState() {
        QFETCH(int, station);
        QFETCH(QList<bool>, finished);
        QFETCH(int, lost);
        QFETCH(int, final);
        QFETCH(QString, reason);
        QFETCH(int, confirmed);
        Recorder out;
        RunBooks books(out, nullptr);
        books.addWrite(writeJob(7, station));
        books.releasePlanned();
        const int requests = int(finished.size()) + lost;
        books.handOver(
            [&](WriteJob &job) {
                job.items = job.pendingItems = requests;
                return Handover::Taken;
            },
            [](OnceJob &) { return Handover::Wait; });
        QCOMPARE(out.writeStates(), QList<WriteState>{WriteState::Queued});
        QCOMPARE(out.writes.first().requests, requests);
        int failures = 0;
        for (bool ok : finished) {
            books.writeDone(7, ok, QStringLiteral("gave up %1").arg(++failures));
            if (ok)
                --failures;
            books.reportFinished();
        }
        for (int i = 0; i < lost; ++i)
            books.writeLost(7, QStringLiteral("dropped"));
        books.reportFinished();
        // Late news of a write already reported changes nothing.
        books.writeDone(7, true, QString());
        books.reportFinished();
        QCOMPARE(out.writeStates(), (QList<WriteState>{WriteState::Queued, WriteState(final)}));
        QCOMPARE(out.writes.last().reason, reason);
        QCOMPARE(out.writes.last().confirmed, confirmed);
        QVERIFY(!books.outstanding());
        const RunBooks::Totals &t = books.totals();
        QCOMPARE(t.writesConfirmed + t.writesSent + t.writesFailed, 1);
    }

    void writeRefusedOrCachedByTheDriver() {
        Recorder out;
        RunBooks books(out, nullptr);
        books.addWrite(writeJob(1, 1, true));
        books.addWrite(writeJob(2, 1, true));
        books.releasePlanned();
        QList<Handover> answers{Handover::Refused, Handover::Cached};
        books.handOver(
            [&](WriteJob &job) {
                job.reason = QStringLiteral("write mode 1");
                return answers.takeFirst();
            },
            [](OnceJob &) { return Handover::Wait; });
        QCOMPARE(out.writeStates(), (QList<WriteState>{WriteState::Cached, WriteState::Refused}));
        QCOMPARE(out.writes.at(0).reason, QStringLiteral("write mode 1"));
        QCOMPARE(out.writes.at(1).reason, QStringLiteral("refused by the driver"));
        QCOMPARE(out.writes.at(1).requests, 0);
        // A cached write is neither confirmed nor failed; the refused one
        // is a planned failure.
        QCOMPARE(books.totals().writesFailed, 1);
        QCOMPARE(books.totals().writesConfirmed, 0);
        QCOMPARE(books.plannedFailures(), 1);
        QVERIFY(!books.outstanding());
    }

    // Waiting items go in order: the first that must wait holds up the
    // rest, and planned ones wait for the first cycle.
    void handOverKeepsOrder() {
        Recorder out;
        RunBooks books(out, nullptr);
        books.addWrite(writeJob(1, 1, true));
        books.addWrite(writeJob(2, 1));
        QList<int> tried;
        bool room = false;
        const auto write = [&](WriteJob &job) {
            tried.append(job.id);
            if (!room)
                return Handover::Wait;
            job.items = job.pendingItems = 1;
            return Handover::Taken;
        };
        const auto once = [](OnceJob &) { return Handover::Wait; };
        books.handOver(write, once);
        QVERIFY(tried.isEmpty()); // the planned one is first and not released
        books.releasePlanned();
        books.handOver(write, once);
        QCOMPARE(tried, QList<int>{1}); // no room: the second is not tried
        room = true;
        books.handOver(write, once);
        QCOMPARE(tried, (QList<int>{1, 1, 2}));
        QCOMPARE(books.plannedPending(), 1);
        QCOMPARE(books.writesPending(), 2);
    }

    // While the link is down, requests from other threads that were not
    // handed over fail once they have waited the limit; the host's own and
    // those the driver holds do not.
    void waitingRequestsExpire() {
        Recorder out;
        RunBooks books(out, nullptr);
        WriteJob late = writeJob(1, 1);
        late.arrivedNs = 0;
        WriteJob held = writeJob(2, 1);
        held.arrivedNs = 0;
        OnceJob read = onceJob(3);
        read.arrivedNs = 5 * ms;
        books.addWrite(held);
        books.releasePlanned();
        books.handOver(
            [](WriteJob &job) {
                job.items = job.pendingItems = 1;
                return Handover::Taken;
            },
            [](OnceJob &) { return Handover::Wait; });
        books.addWrite(late);
        books.addOnce(read);
        books.addWrite(writeJob(4, 1, true)); // the host's own: never expires
        out.writes.clear();
        books.expire(9 * ms, 10 * ms, QStringLiteral("link down"));
        QVERIFY(out.writes.isEmpty());
        books.expire(10 * ms, 10 * ms, QStringLiteral("link down"));
        QCOMPARE(out.writes.size(), 1);
        QCOMPARE(out.writes.first().id, 1);
        QCOMPARE(out.writes.first().state, WriteState::Failed);
        QCOMPARE(out.writes.first().reason, QStringLiteral("link down"));
        QVERIFY(out.onces.isEmpty());
        books.expire(15 * ms, 10 * ms, QStringLiteral("link down"));
        books.expire(20 * ms, 10 * ms, QStringLiteral("link down"));
        QCOMPARE(out.writes.size(), 1);
        QCOMPARE(out.onces.size(), 1);
        QCOMPARE(out.onces.first().outcome, OnceOutcome::Failure);
        QCOMPARE(out.onces.first().callbackOutcome, 0);
        QCOMPARE(books.writesPending(), 2); // the held one and the host's own
        QCOMPARE(books.totals().writesFailed, 1);
        QCOMPARE(books.totals().oncesFailed, 1);
    }

    // A one-off read has one outcome: the first callback, or failure when
    // the driver lets go of every block without one, or refused.
    void onceGetsOneOutcome_data() {
        QTest::addColumn<QString>("script"); // c1/c2: callback 1 or 2, g: one block gone
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("callback");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QList<int>>("values");
        QTest::newRow("success, then blocks gone")
            << "c1 g g" << int(OnceOutcome::Success) << 1 << QString() << QList<int>{4, 5, 6, 7};
        QTest::newRow("failure; a second callback is ignored")
            << "g c2 c1 g" << int(OnceOutcome::Failure) << 2 << QString() << QList<int>{};
        QTest::newRow("blocks gone without callback")
            << "g g" << int(OnceOutcome::Failure) << 0
            << QStringLiteral("the driver finished it without a callback") << QList<int>{};
    }
    void onceGetsOneOutcome() {
        QFETCH(QString, script);
        QFETCH(int, outcome);
        QFETCH(int, callback);
        QFETCH(QString, reason);
        QFETCH(QList<int>, values);
        Recorder out;
        RunBooks books(out, [](const HostVariable &) { return QList<int>{4, 5, 6, 7}; });
        books.addOnce(onceJob(9, true));
        books.releasePlanned();
        books.handOver([](WriteJob &) { return Handover::Wait; },
                       [](OnceJob &job) {
                           job.pendingBlocks = 2;
                           return Handover::Taken;
                       });
        QVERIFY(out.onces.isEmpty());
        for (const QString &step : script.split(QLatin1Char(' '))) {
            if (step == QLatin1String("g"))
                books.onceBlocksGone(9, 1);
            else
                books.onceAnswered(9, step == QLatin1String("c1"));
            books.reportFinished();
        }
        QCOMPARE(out.onces.size(), 1);
        const OnceReport &r = out.onces.first();
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(r.callbackOutcome, callback);
        QCOMPARE(r.reason, reason);
        QCOMPARE(r.values, values);
        QVERIFY(r.planned);
        QVERIFY(!books.outstanding());
        QCOMPARE(books.plannedFailures(), outcome == int(OnceOutcome::Success) ? 0 : 1);
    }

    void onceRefusedByTheDriver() {
        Recorder out;
        RunBooks books(out, nullptr);
        books.addOnce(onceJob(3));
        books.releasePlanned();
        books.handOver([](WriteJob &) { return Handover::Wait; },
                       [](OnceJob &) { return Handover::Refused; });
        QCOMPARE(out.onces.size(), 1);
        QCOMPARE(out.onces.first().outcome, OnceOutcome::Refused);
        QCOMPARE(out.onces.first().reason, QStringLiteral("refused by the driver"));
        QVERIFY(!books.outstanding());
        books.refuseOnce(4, QStringLiteral("x"), QStringLiteral("the run has ended"));
        QCOMPARE(out.onces.last().outcome, OnceOutcome::Refused);
        QCOMPARE(books.totals().oncesFailed, 2);
    }

    // ---- the checks a request passes

    // Each row: a request, and what is wrong with it in the words the host
    // has always used (empty: it passes).
    void requestChecks_data() {
        QTest::addColumn<QString>("kind"); // text, values or once
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text"); // text: the values; values: numbers, spaced
        QTest::addColumn<QString>("error");
        QStringList many;
        for (int i = 0; i < 1100; ++i)
            many.append(QStringLiteral("1"));
        QTest::newRow("text: fine") << "text"
                                    << "words"
                                    << "1,0x10,-1" << QString();
        QTest::newRow("values: fine") << "values"
                                      << "words"
                                      << "1 16 65535" << QString();
        QTest::newRow("text: no such variable") << "text"
                                                << "nothing"
                                                << "1"
                                                << "--write nothing=1: no variable named 'nothing'";
        QTest::newRow("text: read-only area")
            << "text"
            << "inputs"
            << "1"
            << QStringLiteral("--write inputs=1: area 0 cannot be written (only %1)")
                   .arg(writableAreasText());
        QTest::newRow("text: too many values")
            << "text"
            << "words"
            << "1,2,3,4,5"
            << "--write words=1,2,3,4,5: 5 values for a variable of 4 word(s)";
        QTest::newRow("values: too many values")
            << "values"
            << "bits"
            << "1 0 1"
            << "--write bits=1,0,1: 3 values for a variable of 2 bit(s)";
        QTest::newRow("values: word out of range")
            << "values"
            << "words"
            << "1 70000"
            << "--write words=1,70000: '70000' is not a 16-bit number: decimal -32768 to "
               "65535, or 0x and hex digits up to 0xFFFF";
        QTest::newRow("values: not a bit")
            << "values"
            << "bits"
            << "2"
            << "--write bits=2: '2' is not a bit: 0 or 1 (or off/on, false/true)";
        QTest::newRow("values: none") << "values"
                                      << "words"
                                      << ""
                                      << "--write words=: no value given";
        QTest::newRow("text: more requests than the list holds")
            << "text"
            << "long" << many.join(QLatin1Char(','))
            << QStringLiteral("--write long=%1: 1100 requests, more than the driver's write list "
                              "holds (1024)")
                   .arg(many.join(QLatin1Char(',')));
        QTest::newRow("once: fine") << "once"
                                    << "words"
                                    << "" << QString();
        QTest::newRow("once: broadcast")
            << "once"
            << "broadcast"
            << ""
            << "--once broadcast: station 0 is a broadcast, it cannot be read";
        QTest::newRow("once: more requests than the list holds")
            << "once"
            << "long"
            << ""
            << "--once long: 1100 requests, more than the driver's once-read list holds (1024)";
        QTest::newRow("once: no such variable") << "once"
                                                << "nothing"
                                                << ""
                                                << "--once nothing: no variable of that name";
    }
    void requestChecks() {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, error);
        const QList<HostVariable> vars{words_, bits_,
                                       variable(QStringLiteral("inputs"), 0, 0, 8, 1),
                                       variable(QStringLiteral("long"), 7, 0, 1100, 1),
                                       variable(QStringLiteral("broadcast"), 7, 0, 1, 0)};
        DriverSettings driver;
        driver.blockSize = 1;
        driver.multiStation = true;
        const RequestChecks checks(vars, driver);
        QString got;
        bool ok = false;
        if (kind == QLatin1String("once")) {
            OnceJob job;
            ok = checks.once(checks.indexOf(name), name, &job, &got);
            if (ok)
                QCOMPARE(job.variable, &vars.at(checks.indexOf(name)));
        } else {
            WriteJob job;
            QList<int> values;
            if (kind == QLatin1String("text")) {
                ok = checks.writeFromText(name, text, &job, &values, &got);
            } else {
                for (const QString &n : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                    values.append(n.toInt());
                ok = checks.write(checks.indexOf(name), values, nullptr, &job, &got);
            }
            if (ok) {
                // Words in the driver's layout, low byte first; -1 is 65535.
                QCOMPARE(job.data, QByteArray("\x01\x00\x10\x00\xff\xff", 6));
                QCOMPARE(job.count, 3);
                QCOMPARE(job.station, 1);
            }
        }
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(got, error);
    }

    // ---- the picture of the driver's lists

    void splitsIntoRequests_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QString>("requests");
        QTest::newRow("write bits: one per bit")
            << true << 1 << 5 << 3 << 8 << "1/1@5+1 1/1@6+1 1/1@7+1";
        QTest::newRow("write words: blocks, the last shorter")
            << true << 7 << 100 << 10 << 4 << "1/1@100+4 1/1@104+4 1/1@108+2";
        QTest::newRow("read words: blocks")
            << false << 7 << 100 << 5 << 2 << "1/1@100+2 1/1@102+2 1/1@104+1";
        // Bits 13 to 32 lie in bytes 1 to 4: two blocks of two bytes, from bit 8.
        QTest::newRow("read bits: from the byte of the first bit")
            << false << 1 << 13 << 20 << 2 << "1/1@8+2 1/1@24+2";
        QTest::newRow("read bits: within one byte") << false << 1 << 3 << 2 << 4 << "1/1@0+1";
        QTest::newRow("read bits: across a byte boundary")
            << false << 1 << 7 << 2 << 4 << "1/1@0+2";
    }
    void splitsIntoRequests() {
        QFETCH(bool, write);
        QFETCH(int, area);
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(int, blockSize);
        QFETCH(QString, requests);
        const std::vector<DriverItem> got =
            write ? DriverLists::writeItems(1, 1, area, address, count, blockSize)
                  : DriverLists::onceItems(OnceKey, 1, 1, area, address, count, blockSize);
        QCOMPARE(items(got), requests);
        if (!write)
            QCOMPARE(DriverLists::onceItemCount(area, address, count, blockSize), int(got.size()));
    }

    // A write to a place that still has one queued waits; so does one
    // that would take the list past its limit.
    void writeFitsWholeAndUnmerged() {
        DriverLists lists;
        const auto first = DriverLists::writeItems(1, 1, 7, 100, 4, 2);
        QVERIFY(lists.writeFits(first));
        for (const DriverItem &d : first)
            lists.addWrite(d);
        QVERIFY(!lists.writeFits(DriverLists::writeItems(2, 1, 7, 102, 2, 2)));
        QVERIFY(lists.writeFits(DriverLists::writeItems(2, 2, 7, 102, 2, 2))); // other station
        QVERIFY(lists.writeFits(DriverLists::writeItems(2, 1, 7, 102, 1, 2))); // other length
        QVERIFY(lists.writeFits(DriverLists::writeItems(3, 1, 1, 0, DriverLists::limit - 2, 1)));
        QVERIFY(!lists.writeFits(DriverLists::writeItems(3, 1, 1, 0, DriverLists::limit - 1, 1)));
        QVERIFY(lists.onceFits(DriverLists::limit));
        QVERIFY(!lists.onceFits(DriverLists::limit + 1));
    }

    // The lists lose what the driver finishes or drops, in order.
    void followsTheDriver() {
        DriverLists lists;
        for (const DriverItem &d : DriverLists::writeItems(1, 1, 7, 0, 4, 2))
            lists.addWrite(d);
        for (const DriverItem &d : DriverLists::writeItems(2, 2, 7, 0, 2, 2))
            lists.addWrite(d);
        for (const DriverItem &d : DriverLists::onceItems(OnceKey, 5, 1, 7, 0, 4, 2))
            lists.addOnce(d);
        lists.addOnce({ProbeKey, 2, 2, 7, 0, 1});
        for (const DriverItem &d : DriverLists::onceItems(OnceKey, 6, 2, 7, 0, 2, 2))
            lists.addOnce(d);

        DriverItem head;
        QVERIFY(lists.popWriteHead(&head));
        QCOMPARE(head.id, 1);
        // The once-read head is read 5; a finish of another item takes nothing.
        QVERIFY(!lists.popOnceHead(OnceKey, 6, &head));
        QCOMPARE(lists.onceCount(), 4);
        QVERIFY(lists.popOnceHead(OnceKey, 5, &head));
        QCOMPARE(head.address, 0);
        // The callback of read 5: its other block goes too.
        QCOMPARE(lists.dropOnce(OnceKey, 5), 1);
        QCOMPARE(lists.dropOnce(OnceKey, 5), 0);

        // Station 2 gave up: its write and its probe and read go.
        const DriverLists::Dropped dropped = lists.dropStation(2, false);
        QCOMPARE(items(dropped.writes), QStringLiteral("2/2@0+2"));
        QCOMPARE(items(dropped.onces), QStringLiteral("2/2@0+1 2/6@0+2"));
        QCOMPARE(dropped.onces.front().key, int(ProbeKey));
        QCOMPARE(lists.writeCount(), 1);
        QCOMPARE(lists.onceCount(), 0);

        // With one station on the line a give-up drops everything.
        lists.addOnce({OnceKey, 8, 1, 7, 0, 1});
        const DriverLists::Dropped all = lists.dropStation(5, true);
        QCOMPARE(items(all.writes), QStringLiteral("1/1@2+2"));
        QCOMPARE(items(all.onces), QStringLiteral("1/8@0+1"));
        QVERIFY(lists.empty());
        QVERIFY(!lists.popWriteHead(&head));

        lists.addWrite({WriteKey, 9, 1, 7, 0, 1});
        lists.addOnce({OnceKey, 10, 1, 7, 0, 1});
        const DriverLists::Dropped rest = lists.takeAll();
        QCOMPARE(int(rest.writes.size() + rest.onces.size()), 2);
        QVERIFY(lists.empty());
    }

    // ---- station health

    void demotionNeedsAnotherLiveStation_data() {
        QTest::addColumn<bool>("multiStation");
        QTest::addColumn<int>("silentTries");
        QTest::addColumn<int>("station");
        QTest::addColumn<bool>("demoted");
        QTest::newRow("silent on every try") << true << 3 << 2 << true;
        QTest::newRow("a try with bytes") << true << 2 << 2 << false;
        QTest::newRow("one station on the line") << false << 3 << 2 << false;
        QTest::newRow("broadcast") << true << 3 << 0 << false;
        QTest::newRow("no variable of the station") << true << 3 << 4 << false;
    }
    void demotionNeedsAnotherLiveStation() {
        QFETCH(bool, multiStation);
        QFETCH(int, silentTries);
        QFETCH(int, station);
        QFETCH(bool, demoted);
        const QList<HostVariable> vars{words_, bits_, variable(QStringLiteral("b"), 7, 0, 1, 0)};
        std::map<int, StationCounters> counters;
        counters[station].silentTries = silentTries;
        Recorder out;
        StationHealth health(vars, multiStation, 2, counters, out);
        QCOMPARE(health.considerDemotion(station, 0), demoted);
        QCOMPARE(health.isDemoted(station), demoted);
        QCOMPARE(counters[station].demotions, demoted ? 1 : 0);
        QCOMPARE(out.stations.size(), demoted ? 1 : 0);
    }

    // The last live station is never demoted: something must be polled.
    void lastLiveStationStays() {
        const QList<HostVariable> vars{words_, bits_};
        std::map<int, StationCounters> counters;
        counters[1].silentTries = counters[2].silentTries = 3;
        Recorder out;
        StationHealth health(vars, true, 2, counters, out);
        QVERIFY(health.considerDemotion(2, 0));
        QVERIFY(!health.considerDemotion(1, 0));
        QVERIFY(!health.considerDemotion(2, 0)); // already
        QCOMPARE(health.demoted(), std::set<int>{2});
    }

    // Probes after a back-off that doubles up to its most; an answer
    // restores the station.
    void probesBackOffThenRestore() {
        const QList<HostVariable> vars{words_, bits_};
        std::map<int, StationCounters> counters;
        counters[2].silentTries = 3;
        Recorder out;
        StationHealth health(vars, true, 2, counters, out);
        QVERIFY(health.considerDemotion(2, 0));
        QCOMPARE(out.stations.first().backoffMs, Backoff::probeFirstMs);
        QCOMPARE(out.stations.first().reason, QStringLiteral("gave up without any reply"));
        QVERIFY(health.probesDue(Backoff::probeFirstMs * ms - 1).empty());
        qint64 now = Backoff::probeFirstMs * ms;
        QCOMPARE(health.probesDue(now), std::vector<int>{2});
        QCOMPARE(health.probeVariable(2), &vars.at(1));
        // The driver refused the probe: the same back-off again.
        health.probeRefused(2, now);
        QVERIFY(health.probesDue(now + Backoff::probeFirstMs * ms - 1).empty());
        now += Backoff::probeFirstMs * ms;
        int expected = Backoff::probeFirstMs;
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(health.probesDue(now), std::vector<int>{2});
            health.probeSent(2);
            QVERIFY(health.isProbing(2));
            QVERIFY(health.probesDue(now + qint64(Backoff::probeMostMs) * ms).empty());
            QVERIFY(!health.probeAnswered(2, false, now));
            expected = qMin(expected * 2, int(Backoff::probeMostMs));
            QCOMPARE(out.stations.last().backoffMs, expected);
            QCOMPARE(out.stations.last().reason, QStringLiteral("no reply to the probe"));
            now += qint64(expected) * ms;
        }
        QCOMPARE(expected, int(Backoff::probeMostMs));
        // A probe that left the list without an outcome is sent again when due.
        health.probeSent(2);
        health.probeLost(2);
        QCOMPARE(health.probesDue(now), std::vector<int>{2});
        health.probeSent(2);
        QVERIFY(health.probeAnswered(2, true, now));
        QVERIFY(!health.isDemoted(2));
        QVERIFY(!health.anyDemoted());
        QCOMPARE(out.stations.last().state, QStringLiteral("restored"));
        QCOMPARE(counters[2].probes, 9);
        QCOMPARE(counters[2].restorations, 1);
        QCOMPARE(counters[2].silentTries, 0);
        // Only a probing station takes an answer.
        QVERIFY(!health.probeAnswered(2, true, now));
        QCOMPARE(out.stationStates().first(), QStringLiteral("2:demoted"));
        QCOMPARE(out.stationStates().at(1), QStringLiteral("2:probe"));
    }

    // ---- the link keeper

    void openAtTheStart() {
        ManualClock clock;
        ScriptedLink link;
        Recorder out;
        link.results = {false};
        LinkKeeper finite(link, clock, out);
        QVERIFY(!finite.open(false));
        QCOMPARE(finite.startError(), QStringLiteral("no device (try 1)"));
        QVERIFY(finite.counters().failedAtStart);
        QVERIFY(out.links.isEmpty());
        QVERIFY(clock.sleeps.isEmpty());

        link.results = {false, true};
        link.opens = 0;
        LinkKeeper endless(link, clock, out);
        QVERIFY(endless.open(true));
        QVERIFY(endless.startError().isEmpty());
        QVERIFY(endless.counters().failedAtStart);
        QCOMPARE(endless.counters().reopens, 1);
        QVERIFY(!endless.down());
    }

    // ---- the reasons of failures

    // Exceptions by their name and code, the names as the Modbus
    // application protocol gives them; 7, 9 and codes past 11 it does not
    // define.
    void exceptionNames_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        const QList<QPair<int, const char *>> rows = {
            {1, "illegal function"},
            {2, "illegal data address"},
            {3, "illegal data value"},
            {4, "server device failure"},
            {5, "acknowledge"},
            {6, "server device busy"},
            {7, "unknown exception"},
            {8, "memory parity error"},
            {9, "unknown exception"},
            {10, "gateway path unavailable"},
            {11, "gateway target device failed to respond"},
            {12, "unknown exception"},
            {255, "unknown exception"},
        };
        for (const auto &r : rows)
            QTest::newRow(qPrintable(QString::number(r.first)))
                << r.first
                << QStringLiteral("%1 (exception %2)").arg(QLatin1String(r.second)).arg(r.first);
    }
    void exceptionNames() {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(exceptionReason(code), name);
    }

    // An exception reply (the driver gives it a wrong-length code) is told
    // by its exception; any other failure by its code.
    void failureReasons_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("reason");
        // Station 1, function 0x83 (read holding registers) with exception
        // 2, CRC 0xC0F1 low byte first (Modbus RTU CRC-16 of 01 83 02).
        const QByteArray exception = QByteArray::fromHex("018302c0f1");
        QTest::newRow("exception, given up")
            << 71 << exception << QStringLiteral("illegal data address (exception 2)");
        QTest::newRow("exception, repeated")
            << 0 << exception << QStringLiteral("illegal data address (exception 2)");
        QTest::newRow("exception, other link")
            << 171 << exception << QStringLiteral("illegal data address (exception 2), other link");
        QTest::newRow("no reply") << 41 << QByteArray() << QStringLiteral("no reply");
        QTest::newRow("wrong length, not an exception")
            << 71 << QByteArray::fromHex("0103020001") << QStringLiteral("wrong length");
    }
    void failureReasons() {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, reason);
        QCOMPARE(failureReason(status, reply), reason);
    }

    // The pauses of the back-off: each within its bounds (at least half the
    // first pause, at most a cap that doubles from the first to the most),
    // spread over them, and the same for the same sequence number only.
    void jitteredBackoffBoundsAndSpread() {
        const auto draw = [](std::uint64_t draws, int n) {
            JitteredBackoff b(500, 30000, draws);
            QList<int> pauses;
            for (int i = 0; i < n; ++i)
                pauses.append(b.next());
            return pauses;
        };
        const QList<int> caps = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
        for (std::uint64_t draws = 1; draws <= 200; ++draws) {
            const QList<int> pauses = draw(draws, int(caps.size()));
            for (int i = 0; i < caps.size(); ++i)
                QVERIFY2(pauses.at(i) >= 250 && pauses.at(i) <= caps.at(i),
                         qPrintable(QStringLiteral("sequence %1, pause %2: %3")
                                        .arg(draws)
                                        .arg(i + 1)
                                        .arg(pauses.at(i))));
        }
        QCOMPARE(draw(7, 20), draw(7, 20));
        QVERIFY(draw(7, 20) != draw(8, 20));
        // At the cap, 10000 draws from [250, 30000]: the mean near the
        // middle, each tenth of the range taken about as often.
        JitteredBackoff b(500, 30000, 350);
        for (int i = 0; i < 8; ++i)
            b.next();
        QCOMPARE(b.capMs(), 30000);
        std::vector<int> tenths(10);
        double sum = 0;
        int least = 30000, most = 0;
        for (int i = 0; i < 10000; ++i) {
            const int p = b.next();
            sum += p;
            least = std::min(least, p);
            most = std::max(most, p);
            ++tenths[std::size_t(std::min(9, (p - 250) * 10 / (30000 - 250)))];
        }
        QVERIFY(std::abs(sum / 10000 - 15125) < 500);
        QVERIFY(least < 250 + 300 && most > 30000 - 300);
        for (int n : tenths)
            QVERIFY2(n > 850 && n < 1150, qPrintable(QString::number(n)));
        b.reset();
        QCOMPARE(b.capMs(), 500);
    }

    // A peer up 0.4 s and down 0.6 s, lost as it goes down: the tries of
    // 1000 sequences, each within 30 s of the loss, get through for nearly all
    // of them; pauses that only double never do (every try comes 0.5 s
    // into a down time).
    void jitterMeetsAPeerWithARhythm() {
        const auto upAt = [](qint64 t) { return t % 1000 >= 600; };
        int reopened = 0;
        for (std::uint64_t draws = 1; draws <= 1000; ++draws) {
            JitteredBackoff b(Backoff::linkFirstMs, Backoff::linkMostMs, draws);
            for (qint64 t = b.next(); t <= 30000; t += b.next())
                if (upAt(t)) {
                    ++reopened;
                    break;
                }
        }
        QVERIFY2(reopened >= 900, qPrintable(QString::number(reopened)));
        int pause = Backoff::linkFirstMs;
        for (qint64 t = pause; t <= 30000; t += pause) {
            QVERIFY(!upAt(t));
            pause = std::min(pause * 2, Backoff::linkMostMs);
        }
    }

    // Reopens with a pause drawn within the back-off's bounds, told as
    // lost, one retry per failed try with its reason, and restored; the
    // waits go by the clock given.
    void recoverBacksOff() {
        ManualClock clock;
        ScriptedLink link;
        Recorder out;
        link.results = {false, false, false, false, false, false, false, true};
        LinkKeeper keeper(link, clock, out, 99);
        int whileDown = 0, restored = 0;
        keeper.whileDown = [&] {
            ++whileDown;
            QVERIFY(keeper.down());
        };
        keeper.onRestored = [&] { ++restored; };
        QVERIFY(keeper.lost(QStringLiteral("cable pulled")));
        QCOMPARE(out.links.first().state, QStringLiteral("lost"));
        QCOMPARE(out.links.first().reason, QStringLiteral("cable pulled"));
        QCOMPARE(out.links.size(), 9); // lost, seven retries, restored
        // The pause before each try; the first is not told.
        qint64 waited = clock.now / ms;
        const QList<int> caps = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
        for (int i = 1; i + 1 < out.links.size(); ++i) {
            const LinkReport &r = out.links.at(i);
            QCOMPARE(r.state, QStringLiteral("retry"));
            QCOMPARE(r.attempt, i);
            QCOMPARE(r.reason, QStringLiteral("no device (try %1)").arg(i));
            QVERIFY(r.retryInMs >= 250 && r.retryInMs <= caps.at(i - 1));
            waited -= r.retryInMs;
        }
        // What is left is the first pause.
        QVERIFY(waited >= 250 && waited <= 500);
        const LinkReport &back = out.links.last();
        QCOMPARE(back.state, QStringLiteral("restored"));
        QCOMPARE(back.attempt, 8);
        QCOMPARE(back.downMs, double(clock.now / ms));
        for (int s : clock.sleeps)
            QVERIFY(s > 0 && s <= LinkKeeper::stepMs);
        QCOMPARE(whileDown, clock.sleeps.size());
        QCOMPARE(restored, 1);
        QCOMPARE(keeper.counters().losses, 1);
        QCOMPARE(keeper.counters().reopenAttempts, 8);
        QCOMPARE(keeper.counters().reopens, 1);
        QCOMPARE(keeper.counters().downMs, double(clock.now / ms));
        QVERIFY(!keeper.down());
        QVERIFY(keeper.downReason().isEmpty());
        QVERIFY(link.isOpen);
    }

    // A stop during the back-off ends the recovery with the link down.
    void stopWhileDown() {
        ManualClock clock;
        ScriptedLink link;
        Recorder out;
        link.results = {false, false, false};
        LinkKeeper keeper(link, clock, out);
        // The first try comes within 500 ms, the second 250 ms after it
        // at the soonest.
        keeper.stopping = [&] { return clock.now >= 500 * ms; };
        QVERIFY(!keeper.recover(QStringLiteral("gone")));
        QVERIFY(keeper.down());
        QCOMPARE(keeper.downReason(), QStringLiteral("no device (try 1)"));
        QCOMPARE(keeper.counters().reopenAttempts, 1);
        // Seen at the end of the wait's step that passed 500 ms.
        QVERIFY(keeper.counters().downMs >= 500 &&
                keeper.counters().downMs < 500 + LinkKeeper::stepMs);
        QCOMPARE(out.links.last().state, QStringLiteral("retry"));
        // A plain wait stops early too.
        QVERIFY(!keeper.waitMs(100));
        keeper.stopping = nullptr;
        const qint64 before = clock.now;
        QVERIFY(keeper.waitMs(45));
        QCOMPARE(clock.now - before, 45 * ms);
        QVERIFY(keeper.waitMs(0));
    }
};

QTEST_GUILESS_MAIN(TstSessionParts)
#include "tst_session_parts.moc"
