// SPDX-License-Identifier: MIT
// The exchange loop on one thread, against a scripted PLC with a noisy line,
// while other host threads queue writes and once-reads, rebuild the cyclic
// read list, swap the completion callback (also racing the exchange thread
// on its own, with callbacks that call back into the driver) and read the
// register cache. Nothing may deadlock (a
// watchdog ends the run instead of letting it hang), the lists stay within their bounds, the cache
// never shows half of a reply, and once the other threads have stopped the loop drains every list
// and delivers the last values. Built with ThreadSanitizer this also checks the locking for races.
#include "driver/ostrel_os350.h"

#include "driver/result_codes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/exchange.h"
#include "tests/support/items.h"
#include "tests/support/scripted_plc.h"

#include <QtTest>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using os350test::Fault;
using os350test::ScriptedPlc;

namespace {

constexpr int exchanges = 20000;
// Words 0..7 of area 5 at each live station: the PLC gives them all one
// value, raised as the run goes on, so that every reply carries eight equal
// words and later replies never carry smaller ones.
constexpr int generationWords = 8;
// Registers of area 7 that the writer thread writes, per live station.
constexpr int writeBase = 200;
constexpr int wordTargets = 8;
// Coils of area 2 that the writer thread writes, per live station.
constexpr int bitTargets = 4;
// The direct (unmerged) appends each adding thread makes at most.
constexpr int directLimit = 300;
constexpr int deadStation = 3;

// Completion callbacks, counted; the callback thread switches between them.
std::atomic<int> completionsA{0};
std::atomic<int> completionsB{0};
std::atomic<int> badOutcomes{0};
// The final once-reads of the drain (host key 11), one per live station.
std::atomic<int> finalCompletions{0};

void countCompletion(std::atomic<int> &counter, int hostKey, int outcome) {
    ++counter;
    if (outcome != 1 && outcome != 2)
        ++badOutcomes;
    if (hostKey == 11 && outcome == 1)
        ++finalCompletions;
}
void completionA(int, int hostKey, int, int outcome) {
    countCompletion(completionsA, hostKey, outcome);
}
void completionB(int, int hostKey, int, int outcome) {
    countCompletion(completionsB, hostKey, outcome);
}

// Problems seen on the worker threads, reported by the test thread.
class Problems {
  public:
    void add(const QString &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (list_.size() < 20)
            list_ << text;
    }
    QStringList list() {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

  private:
    std::mutex mutex_;
    QStringList list_;
};

// Ends the process if the test does not finish in time, so that a deadlock
// fails the run instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                  qFatal("still running after %d s: the threads are deadlocked",
                         int(limit.count()));
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Host threads keep pace with the exchange thread by counting its turns, not
// by the clock. After each batch of calls a host thread waits until the
// exchange thread has finished another window of turns (a thread that fell
// behind goes on at once, owing nothing). So each thread makes about one
// batch per window on every platform: enough calls to race the locking of
// every few turns, never so many that the exchange thread spends its time
// waiting for the locks. Sleeps could not promise that: a sleep of 100 us
// returns at once where sleeps are counted in whole milliseconds (MinGW's
// threads, so also under wine), and the host threads hammer the locks; with
// a timer tick of 15.6 ms it lasts a whole tick, and the exchanges are over
// before the host threads have made more than a batch or two. Waiting threads
// block instead of spinning, so on one or two cores they leave the processor
// to the threads that work.
//
// The pacer's mutex orders each window before the batches it starts. That
// hides nothing from ThreadSanitizer: every exchange turn takes the driver's
// locks, and so does every host call but a callback registration, which
// stores atomics only; accesses a window apart are in effect ordered by those
// locks already. What it checks are host calls against the turns they overlap.
class Pacer {
  public:
    // Exchange thread: after each turn of the loop.
    void turnDone() {
        if (++turns_ % turnsPerWindow != 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++windows_;
        }
        changed_.notify_all();
        // On one core the woken host threads run now, not only once this
        // thread's time slice is over, thousands of turns later.
        std::this_thread::yield();
    }
    // Exchange thread, when it stops: no host thread waits any more.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Host thread, after a batch of calls: `seen` is the window of its last
    // batch (0 before the first).
    void pace(int &seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || windows_ != seen; });
        seen = windows_;
    }

  private:
    static constexpr int turnsPerWindow = 16;
    int turns_ = 0; // the exchange thread's alone
    std::mutex mutex_;
    std::condition_variable changed_;
    int windows_ = 0;
    bool finished_ = false;
};

bool validStatus(int status) {
    return os350::resultBand(status) != os350::ResultBand::Unknown && !os350::isOtherLink(status);
}

QByteArray word(int value) {
    QByteArray bytes;
    bytes.append(char(value & 0xFF));
    bytes.append(char((value >> 8) & 0xFF));
    return bytes;
}

// Callbacks for the registration race: each counts its calls and checks that
// the calls needing the list lock are refused from inside it; one of them
// also registers another callback from inside.
std::atomic<Ostrel_OS350 *> racedDriver{nullptr};
std::atomic<int> racedA{0};
std::atomic<int> racedB{0};
std::atomic<int> notRefusedInside{0};
// Host key of the items the callbacks try to queue.
constexpr int insideKey = 9;

void callIntoTheDriver() {
    Ostrel_OS350 *d = racedDriver;
    VarRecord r = os350test::loopItem(
        os350test::item().operation(0).station(1).area(7).address(400).count(1).hostKey(insideKey));
    const VarRecord w = os350test::loopItem(os350test::item()
                                                .operation(1)
                                                .station(1)
                                                .area(7)
                                                .address(400)
                                                .count(1)
                                                .data(word(1))
                                                .hostKey(insideKey));
    const QString text = QStringLiteral("401");
    QList<HostVarDesc> none;
    none.append(HostVarDesc{});
    if (d->addListOnceReadVar(&r, 0) != 0 || d->addListOnceReadVar(&r, 1) != 0 ||
        d->addListWriteVar(&w, 0) != 0 || d->addListReadVar(&r) != 0 ||
        d->reCreatReadVarList(&none) != 0 ||
        d->setRegisterData(&w.name, 7, &text, 1, &w.data, 1, insideKey, 0) != 0)
        ++notRefusedInside;
}
void racedCallbackA(int, int, int, int outcome) {
    ++racedA;
    if (outcome != 1 && outcome != 2)
        ++badOutcomes;
    callIntoTheDriver();
}
void racedCallbackB(int, int, int, int outcome) {
    ++racedB;
    if (outcome != 1 && outcome != 2)
        ++badOutcomes;
    callIntoTheDriver();
    if (racedDriver.load()->registCallBackFuncIntf(racedCallbackA, -1) != -1)
        ++notRefusedInside;
}

} // namespace

class ConcurrencyTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    std::unique_ptr<ScriptedPlc> plc;
    Problems problems;
    std::vector<int> liveStations;

    // Generation values seen by the reader, per live station: -1 until the
    // first reply has been stored.
    struct Seen {
        int fromAreas = -1;
        int fromHostRead = -1;
    };

    // Checks one snapshot of the generation words: all equal (no half
    // reply), and not below the last snapshot. `values` holds -1 for a word
    // that has not been read yet.
    void checkGeneration(const std::array<int, generationWords> &values, int &last,
                         const char *source, int station) {
        for (int v : values) {
            if (v != values[0]) {
                problems.add(QStringLiteral("%1, station %2: words 0..7 differ (%3 and %4)")
                                 .arg(QLatin1String(source))
                                 .arg(station)
                                 .arg(values[0])
                                 .arg(v));
                return;
            }
        }
        if (values[0] < last)
            problems.add(QStringLiteral("%1, station %2: generation went back from %3 to %4")
                             .arg(QLatin1String(source))
                             .arg(station)
                             .arg(last)
                             .arg(values[0]));
        last = values[0];
    }

    // The generation words of a station in a copy of the block list; -1 for
    // a block that has no read value (missing, or still as created).
    static std::array<int, generationWords> generationInBlocks(const QList<StationBlock> &blocks,
                                                               int station) {
        std::array<int, generationWords> values;
        values.fill(-1);
        for (const StationBlock &b : blocks) {
            if (b.station == station && b.areaType == 5 && b.blockAddress >= 0 &&
                b.blockAddress < generationWords && b.values.size() == 2)
                values[std::size_t(b.blockAddress)] =
                    std::uint8_t(b.values.at(0)) | std::uint8_t(b.values.at(1)) << 8;
        }
        return values;
    }

    // The host's exchange thread: `count` turns of the loop, each told to `pacer`.
    void runExchanges(int count, Pacer &pacer, std::atomic<int> &repeats,
                      std::atomic<int> &successes, std::atomic<int> &giveUps) {
        for (int i = 0; i < count; pacer.turnDone(), ++i) {
            const int generation = i / 16;
            for (int s : liveStations)
                for (int w = 0; w < generationWords; ++w)
                    plc->setHolding(s, w, std::uint16_t(generation));
            QStringList found;
            const os350test::Exchange e = os350test::exchangeOnce(*driver, *plc, found);
            for (const QString &problem : std::as_const(found))
                problems.add(problem);
            if (!e.sent)
                continue;
            const int status = e.status;
            if (!validStatus(status))
                problems.add(QStringLiteral("status %1").arg(status));
            if (status == 0)
                ++repeats;
            else if (status == 1)
                ++successes;
            else
                ++giveUps;
        }
    }

  private slots:
    void init() {
        reset(false);
        plc = std::make_unique<ScriptedPlc>();
        completionsA = 0;
        completionsB = 0;
        badOutcomes = 0;
        finalCompletions = 0;
    }

    // The host swaps the completion callback as fast as it can while the
    // exchange thread finishes once-reads (some given up, taking others with
    // them) and another thread queues more. Registration takes no lock, the
    // exchange thread calls one whole registered function or none, and the
    // calls the callbacks make into the driver are refused without a hang.
    void callbackRegistrationRacesExchanges() {
        Watchdog watchdog(std::chrono::seconds(180));
        info.blockSize = 8;
        info.defaultStation = 1;
        info.retryLimit = 1;
        info.writeMode = 2;
        driver->setComInfo(&info);
        racedDriver = driver.get();
        racedA = 0;
        racedB = 0;
        notRefusedInside = 0;
        VarRecord cyclic = os350test::loopItem(
            os350test::item().operation(0).station(1).area(5).address(0).count(4));
        driver->addListReadVar(&cyclic);
        // Now and then two lost replies in a row give a request up.
        plc->faultPolicy = [](const QByteArray &, int index) {
            return (index / 2) % 23 == 7 ? Fault::NoReply : Fault::Good;
        };

        std::atomic<bool> stop{false};
        std::atomic<int> ready{0};
        Pacer pacer;
        std::thread onceReader([&] {
            int window = 0;
            ++ready;
            for (int op = 0; !stop; ++op) {
                VarRecord r = os350test::loopItem(os350test::item()
                                                      .operation(0)
                                                      .station(1)
                                                      .area(7)
                                                      .address(300 + 4 * (op % 8))
                                                      .count(4)
                                                      .hostKey(6)
                                                      .hostSubKey(op % 8));
                if (driver->addListOnceReadVar(&r, 0) < 1)
                    problems.add(QStringLiteral("once-read refused outside the callback"));
                if (op % 4 == 3)
                    pacer.pace(window);
            }
        });
        std::atomic<int> registrations{0};
        std::thread registrar([&] {
            int window = 0;
            ++ready;
            for (int op = 0; !stop; ++op) {
                const OS350Callback cb = op % 3 == 0   ? racedCallbackA
                                         : op % 3 == 1 ? racedCallbackB
                                                       : nullptr;
                if (driver->registCallBackFuncIntf(cb, op) != op)
                    problems.add(QStringLiteral("registration returned another value"));
                ++registrations;
                if (op % 32 == 31)
                    pacer.pace(window);
            }
        });
        std::atomic<int> repeats{0}, successes{0}, giveUps{0};
        std::thread exchangeThread([&] {
            while (ready < 2)
                std::this_thread::yield();
            runExchanges(exchanges / 2, pacer, repeats, successes, giveUps);
            stop = true;
            pacer.finish();
        });
        exchangeThread.join();
        onceReader.join();
        registrar.join();

        const QStringList seen = problems.list();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QStringLiteral("; "))));
        QCOMPARE(notRefusedInside.load(), 0);
        QCOMPARE(badOutcomes.load(), 0);
        QVERIFY(giveUps > 0);
        QVERIFY(racedA + racedB > 0);
        QVERIFY(registrations > 100);
        for (const QList<VarRecord> *list :
             {&driver->writeList, &driver->onceReadList, &driver->readList})
            for (const VarRecord &r : *list)
                QVERIFY(r.hostKey != insideKey);
        QCOMPARE(driver->readList.size(), 1);

        // The last registration is the one called.
        plc->faultPolicy = nullptr;
        QCOMPARE(driver->registCallBackFuncIntf(racedCallbackB, 7), 7);
        const int aBefore = racedA, bBefore = racedB;
        VarRecord last = os350test::loopItem(os350test::item()
                                                 .operation(0)
                                                 .station(1)
                                                 .area(7)
                                                 .address(500)
                                                 .count(1)
                                                 .hostKey(11)
                                                 .hostSubKey(1));
        QVERIFY(driver->addListOnceReadVar(&last, 0) > 0);
        for (int turns = 0; turns < 100 && racedB == bBefore; ++turns) {
            RequestRecord *request = driver->comCommunication();
            if (!request)
                continue;
            const QByteArray reply = plc->exchange(request->frame);
            driver->dataCom(&reply, int(reply.size()));
        }
        QVERIFY(racedB > bBefore);
        QCOMPARE(racedA.load(), aBefore);
        // B registered A from inside; A is called next.
        QVERIFY(driver->callback.load() == static_cast<OS350Callback>(racedCallbackA));
        QCOMPARE(driver->callbackUser.load(), -1);
        QCOMPARE(notRefusedInside.load(), 0);
    }

    void exchangeLoopAgainstHostThreads_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("encapsulated");
        QTest::newRow("one station") << 0 << 0;
        QTest::newRow("several stations, one dead") << 1 << 0;
        QTest::newRow("several stations, encapsulated framing") << 1 << 1;
    }

    void exchangeLoopAgainstHostThreads() {
        QFETCH(int, multiStation);
        QFETCH(int, encapsulated);
        Watchdog watchdog(std::chrono::seconds(180));

        info.blockSize = 8;
        info.defaultStation = 1;
        info.retryLimit = 1;
        info.multiStation = multiStation;
        info.encapsulated = encapsulated;
        info.writeMode = 2;
        info.callbackArg = 5;
        driver->setComInfo(&info);
        driver->registCallBackFuncIntf(completionA, 0);
        plc->encapsulated = encapsulated != 0;
        liveStations = multiStation ? std::vector<int>{1, 2} : std::vector<int>{1};
        // Stations the host threads address: a dead one as well when there
        // are several.
        std::vector<int> addressed = liveStations;
        if (multiStation) {
            addressed.push_back(deadStation);
            plc->setSilent(deadStation, true);
        }
        // Polled per station: the generation words, 16 coils and the
        // registers the writer writes; one read item each.
        QList<HostVarDesc> polled;
        auto poll = [&](int station, int areaType, int address, int count) {
            HostVarDesc d{};
            d.areaType = std::uint8_t(areaType);
            d.station = std::uint8_t(station);
            d.addressText = QString::number(address + 1);
            d.name = QStringLiteral("p%1").arg(polled.size());
            d.count = count;
            polled.append(d);
        };
        for (int s : addressed) {
            poll(s, 5, 0, generationWords);
            poll(s, 1, 0, 16);
            poll(s, 7, writeBase, wordTargets);
        }
        const int readItems = 3 * int(addressed.size());
        QCOMPARE(driver->reCreatReadVarList(&polled), readItems);
        // A noisy line: single damaged replies, and now and then three lost
        // in a row, which gives a request up.
        plc->faultPolicy = [](const QByteArray &, int index) {
            if ((index / 3) % 47 == 5)
                return Fault::NoReply;
            if (index % 13 == 4)
                return Fault::BadCrc;
            if (index % 17 == 9)
                return Fault::WrongLength;
            return Fault::Good;
        };

        std::atomic<bool> stop{false};
        std::atomic<int> ready{0};
        constexpr int hostThreads = 4;
        auto started = [&] { ++ready; };
        Pacer pacer;

        // Writes to a fixed set of targets per station, merged, through
        // SetRegisterData now and then, and appended directly a bounded
        // number of times. A merged add replaces the queued write to its
        // target behind the head or appends one, so the list holds at most
        // the head, one merged write per target and the direct appends.
        std::thread writer([&] {
            const int targets = int(addressed.size()) * (wordTargets + bitTargets);
            int direct = 0;
            int window = 0;
            started();
            for (int op = 0; !stop; ++op) {
                const int s = addressed[std::size_t(op / 3) % addressed.size()];
                const int t = op % (wordTargets + bitTargets);
                const bool bit = t >= wordTargets;
                const int address = bit ? t - wordTargets : writeBase + t;
                const VarRecord w = bit ? os350test::loopItem(os350test::item()
                                                                  .operation(1)
                                                                  .station(s)
                                                                  .area(2)
                                                                  .address(address)
                                                                  .count(1)
                                                                  .data(QByteArray(1, char(op & 1)))
                                                                  .hostKey(4))
                                        : os350test::loopItem(os350test::item()
                                                                  .operation(1)
                                                                  .station(s)
                                                                  .area(7)
                                                                  .address(address)
                                                                  .count(1)
                                                                  .data(word(op & 0xFFFF))
                                                                  .hostKey(4));
                int length;
                if (op % 8 == 0 && direct < directLimit) {
                    ++direct;
                    length = driver->addListWriteVar(&w, 1);
                } else if (op % 5 == 0) {
                    const QString text = QString::number(address + 1);
                    length =
                        driver->setRegisterData(&w.name, w.areaType, &text, s, &w.data, 1, 4, op);
                } else {
                    length = driver->addListWriteVar(&w, 0);
                }
                if (length < 1 || length > 1 + targets + direct)
                    problems.add(QStringLiteral("write list of %1 items").arg(length));
                if (op % 8 == 7)
                    pacer.pace(window);
            }
        });

        // Once-reads of a few variables, each split into blocks; a variable
        // already queued is not queued again, so the list holds at most
        // every block of every variable and the direct appends.
        std::thread onceReader([&] {
            // Per station, a word and a bit variable of each sub key: 20
            // words are 3 blocks of at most 8, 16 bits one block of 2 bytes.
            const int variables = 4;
            const int limit = int(addressed.size()) * variables * (3 + 1);
            int direct = 0;
            int window = 0;
            started();
            for (int op = 0; !stop; ++op) {
                const int s = addressed[std::size_t(op / 8) % addressed.size()];
                const int v = (op / 2) % variables;
                int length;
                if (op % 8 == 0 && direct < directLimit) {
                    ++direct;
                    VarRecord r = os350test::loopItem(os350test::item()
                                                          .operation(0)
                                                          .station(s)
                                                          .area(7)
                                                          .address(300)
                                                          .count(4)
                                                          .hostKey(6)
                                                          .hostSubKey(v));
                    length = driver->addListOnceReadVar(&r, 1);
                } else {
                    VarRecord r = op % 2 ? os350test::loopItem(os350test::item()
                                                                   .operation(0)
                                                                   .station(s)
                                                                   .area(7)
                                                                   .address(300 + 20 * v)
                                                                   .count(20)
                                                                   .hostKey(6)
                                                                   .hostSubKey(v))
                                         : os350test::loopItem(os350test::item()
                                                                   .operation(0)
                                                                   .station(s)
                                                                   .area(1)
                                                                   .address(16 * v)
                                                                   .count(16)
                                                                   .hostKey(7)
                                                                   .hostSubKey(v));
                    length = driver->addListOnceReadVar(&r, 0);
                    if (length < 1)
                        problems.add(QStringLiteral("once-read refused"));
                }
                if (length > limit + direct)
                    problems.add(QStringLiteral("once-read list of %1 items").arg(length));
                if (op % 8 == 7)
                    pacer.pace(window);
            }
        });

        // Reads the cache: copies of the static areas and the block list
        // under the cache lock, and the host's own read call.
        std::thread reader([&] {
            std::vector<Seen> seen(liveStations.size());
            int window = 0;
            started();
            while (!stop) {
                std::array<std::uint16_t, generationWords> words{};
                QList<StationBlock> blocks;
                {
                    os350::Lock lock(driver->cacheMutex);
                    std::copy(driver->wordArea5, driver->wordArea5 + generationWords,
                              words.begin());
                    blocks = driver->stationBlocks;
                }
                for (std::size_t k = 0; k < liveStations.size(); ++k) {
                    const int s = liveStations[k];
                    std::array<int, generationWords> values;
                    if (multiStation) {
                        values = generationInBlocks(blocks, s);
                    } else {
                        for (int w = 0; w < generationWords; ++w)
                            values[std::size_t(w)] = words[std::size_t(w)];
                    }
                    checkGeneration(values, seen[k].fromAreas, "cache copy", s);

                    const QString text = QStringLiteral("1");
                    QByteArray out;
                    if (driver->getRegisterData(5, &text, s, &out, generationWords) != 1 ||
                        out.size() != 2 * generationWords) {
                        problems.add(QStringLiteral("host read refused"));
                        continue;
                    }
                    for (int w = 0; w < generationWords; ++w)
                        values[std::size_t(w)] =
                            std::uint8_t(out.at(2 * w)) | std::uint8_t(out.at(2 * w + 1)) << 8;
                    checkGeneration(values, seen[k].fromHostRead, "host read", s);
                }
                pacer.pace(window);
            }
        });

        // Swaps the completion callback, now and then for none at all, and
        // now and then rebuilds the cyclic read list from the same
        // variables.
        std::thread registrar([&] {
            int window = 0;
            started();
            for (int op = 0; !stop; ++op) {
                const OS350Callback cb = op % 3 == 0   ? completionA
                                         : op % 3 == 1 ? completionB
                                                       : nullptr;
                if (driver->registCallBackFuncIntf(cb, op) != op)
                    problems.add(QStringLiteral("registration returned another value"));
                if (op % 16 == 0 && driver->reCreatReadVarList(&polled) != readItems)
                    problems.add(QStringLiteral("rebuilt read list of another length"));
                pacer.pace(window);
            }
        });

        std::atomic<int> repeats{0}, successes{0}, giveUps{0};
        std::thread exchangeThread([&] {
            while (ready < hostThreads)
                std::this_thread::yield();
            runExchanges(exchanges, pacer, repeats, successes, giveUps);
            stop = true;
            pacer.finish();
        });

        exchangeThread.join();
        writer.join();
        onceReader.join();
        reader.join();
        registrar.join();

        const QStringList seen = problems.list();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QStringLiteral("; "))));
        QCOMPARE(badOutcomes.load(), 0);
        // The line was noisy enough to exercise repeats and give-ups.
        QVERIFY(successes > 0);
        QVERIFY(repeats > 0);
        QVERIFY(giveUps > 0);
        QVERIFY(completionsA + completionsB > 0);

        // With the other threads gone and a clean line the lists run empty;
        // then the last values written reach the PLC and, after one more
        // round of cyclic reads, the cache.
        plc->faultPolicy = nullptr;
        driver->registCallBackFuncIntf(completionA, 0);
        auto turn = [&] {
            RequestRecord *request = driver->comCommunication();
            if (!request)
                return;
            const QByteArray reply = plc->exchange(request->frame);
            driver->dataCom(&reply, int(reply.size()));
        };
        auto drain = [&] {
            for (int turns = 0; turns < 100000; ++turns) {
                {
                    os350::Lock lock(driver->listMutex);
                    if (driver->writeList.isEmpty() && driver->onceReadList.isEmpty() &&
                        driver->sendQueue.isEmpty())
                        return true;
                }
                turn();
            }
            return false;
        };
        QVERIFY(drain());
        for (int s : liveStations) {
            for (int t = 0; t < wordTargets; ++t) {
                const VarRecord w = os350test::loopItem(os350test::item()
                                                            .operation(1)
                                                            .station(s)
                                                            .area(7)
                                                            .address(writeBase + t)
                                                            .count(1)
                                                            .data(word(0xF000 + 16 * s + t))
                                                            .hostKey(10));
                driver->addListWriteVar(&w, 0);
            }
            VarRecord once = os350test::loopItem(os350test::item()
                                                     .operation(0)
                                                     .station(s)
                                                     .area(7)
                                                     .address(300)
                                                     .count(8)
                                                     .hostKey(11)
                                                     .hostSubKey(90 + s));
            QVERIFY(driver->addListOnceReadVar(&once, 0) > 0);
        }
        const bool drained = drain();
        for (int i = 0; i < int(driver->readList.size()) * (info.retryLimit + 1); ++i)
            turn();
        QVERIFY(drained);
        QCOMPARE(finalCompletions.load(), int(liveStations.size()));
        for (int s : liveStations) {
            for (int t = 0; t < wordTargets; ++t) {
                const std::uint16_t expected = std::uint16_t(0xF000 + 16 * s + t);
                QCOMPARE(plc->holding(s, writeBase + t), expected);
                const QString text = QString::number(writeBase + t + 1);
                QByteArray out;
                QCOMPARE(driver->getRegisterData(7, &text, s, &out, 1), 1);
                QCOMPARE(out, word(expected));
            }
        }
    }
};

QTEST_APPLESS_MAIN(ConcurrencyTest)
#include "tst_concurrency.moc"
