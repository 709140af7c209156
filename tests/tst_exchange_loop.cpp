// SPDX-License-Identifier: MIT
// The whole exchange loop, played as a host plays it: ComCommunication, the
// frame to a scripted PLC, its reply (or a damaged one) to DataCom, over
// whole cycles. Checks the frames on the line, the result codes, the
// completion callbacks, the order of the lists, the PLC's memory and the
// driver's register cache, in single- and multi-station mode and with both
// framings.
#include "driver/ostrel_os350.h"
#include "tests/support/scripted_plc.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/exchange.h"
#include "tests/support/items.h"

#include <QtTest>

#include <memory>
#include <vector>

using os350test::Fault;
using os350test::ScriptedPlc;
using os350test::withCrc;

Q_DECLARE_METATYPE(Fault)

namespace {

struct Completion {
    int arg, hostKey, hostSubKey, outcome;
    bool operator==(const Completion &o) const {
        return arg == o.arg && hostKey == o.hostKey && hostSubKey == o.hostSubKey &&
               outcome == o.outcome;
    }
};

// Every completion callback, in order.
std::vector<Completion> completions;

void recordCompletion(int arg, int hostKey, int hostSubKey, int outcome) {
    completions.push_back({arg, hostKey, hostSubKey, outcome});
}

char *toString(const std::vector<Completion> &list) {
    QByteArray text = "[";
    for (const Completion &c : list)
        text += QByteArray(" (") + QByteArray::number(c.arg) + "," + QByteArray::number(c.hostKey) +
                "," + QByteArray::number(c.hostSubKey) + "," + QByteArray::number(c.outcome) + ")";
    return qstrdup(text + " ]");
}

using os350test::bytes::hex;

int byteAt(const QByteArray &bytes, int i) {
    return std::uint8_t(bytes.at(i));
}

int word16At(const QByteArray &bytes, int i) {
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}

VarRecord readItem(const os350test::ItemBuilder &fields) {
    return os350test::loopItem(os350test::ItemBuilder(fields).read());
}

VarRecord writeItem(const os350test::ItemBuilder &fields) {
    return os350test::loopItem(os350test::ItemBuilder(fields).write());
}

// What a Modbus RTU request asks for, in a few characters: "r3 @10 x4" reads
// four registers from 10, "w5 @7003 =0000" switches a coil off, "-" is no
// request at all.
QString describe(const QByteArray &frame) {
    if (frame.isEmpty())
        return QStringLiteral("-");
    const int function = byteAt(frame, 1);
    const int address = word16At(frame, 2);
    const int field = word16At(frame, 4);
    if (function == 5 || function == 6)
        return QStringLiteral("w%1 @%2 =%3")
            .arg(function)
            .arg(address)
            .arg(QString::number(field, 16).rightJustified(4, QLatin1Char('0')).toUpper());
    return QStringLiteral("%1%2 @%3 x%4")
        .arg(function == 16 ? QLatin1Char('w') : QLatin1Char('r'))
        .arg(function)
        .arg(address)
        .arg(field);
}

} // namespace

class ExchangeLoopTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    std::unique_ptr<ScriptedPlc> plc;
    // What the loop helpers found wrong; checked after every test.
    QStringList loopProblems;

    using Exchange = os350test::Exchange;

    // One turn of the host's loop. With nothing to send, DataCom is not
    // called and the frame is empty.
    Exchange exchange() { return os350test::exchangeOnce(*driver, *plc, loopProblems); }

    // Turns of the loop until the write and once-read lists are empty (and
    // nothing is in flight), at most `limit`.
    std::vector<Exchange> drain(int limit = 200) {
        std::vector<Exchange> trace;
        while (int(trace.size()) < limit) {
            {
                os350::Lock lock(driver->listMutex);
                if (driver->writeList.isEmpty() && driver->onceReadList.isEmpty() &&
                    driver->sendQueue.isEmpty())
                    break;
            }
            trace.push_back(exchange());
        }
        return trace;
    }

    // Cached values, read as a host thread would: under the cache lock.
    bool cachedBit(int areaType, int address) {
        os350::Lock lock(driver->cacheMutex);
        int size = 0;
        const std::uint8_t *area = os350test::bitArea(*driver, areaType, &size);
        return (area[address / 8] >> (address % 8)) & 1;
    }
    std::uint16_t cachedWord(int areaType, int address) {
        os350::Lock lock(driver->cacheMutex);
        int size = 0;
        return os350test::wordArea(*driver, areaType, &size)[address];
    }
    // A station block's values; null when there is no such block.
    QByteArray blockValues(int station, int areaType, int blockAddress) {
        os350::Lock lock(driver->cacheMutex);
        for (const StationBlock &b : driver->stationBlocks)
            if (b.station == station && b.areaType == areaType && b.blockAddress == blockAddress)
                return b.values.isEmpty() ? QByteArray("") : b.values.bytes();
        return QByteArray();
    }

    // Whether the cache holds, for every bit or word a read item covers,
    // the value in the PLC's memory behind it.
    bool cacheMatchesPlc(const VarRecord &r) {
        const int offset = ScriptedPlc::areaOffset(r.areaType);
        const bool multi = info.multiStation != 0;
        if (r.areaType <= 4) {
            for (int b = r.address; b < r.address + 8 * r.count; ++b) {
                const bool plcBit = ScriptedPlc::areaIsInputs(r.areaType)
                                        ? plc->input(r.station, offset + b)
                                        : plc->coil(r.station, offset + b);
                bool cached;
                if (multi) {
                    const QByteArray v = blockValues(r.station, r.areaType, b / 8 * 8);
                    cached = v.size() == 1 && ((byteAt(v, 0) >> (b % 8)) & 1);
                } else {
                    cached = cachedBit(r.areaType, b);
                }
                if (cached != plcBit) {
                    qWarning("station %d area %d bit %d: cache %d, PLC %d", r.station, r.areaType,
                             b, cached, plcBit);
                    return false;
                }
            }
            return true;
        }
        for (int w = r.address; w < r.address + r.count; ++w) {
            const int plcWord = plc->holding(r.station, offset + w);
            int cached;
            if (multi) {
                const QByteArray v = blockValues(r.station, r.areaType, w);
                cached = v.size() == 2 ? byteAt(v, 0) | byteAt(v, 1) << 8 : -1;
            } else {
                cached = cachedWord(r.areaType, w);
            }
            if (cached != plcWord) {
                qWarning("station %d area %d word %d: cache %04x, PLC %04x", r.station, r.areaType,
                         w, cached, plcWord);
                return false;
            }
        }
        return true;
    }

    QList<int> readListHostKeys() {
        os350::Lock lock(driver->listMutex);
        QList<int> keys;
        for (const VarRecord &r : driver->readList)
            keys.append(r.hostKey);
        return keys;
    }

    QList<int> stationsIn(const QList<VarRecord> &list) {
        os350::Lock lock(driver->listMutex);
        QList<int> stations;
        for (const VarRecord &r : list)
            stations.append(r.station);
        return stations;
    }

    int queueOnceRead(int station, int areaType, const char *addressText, int count, int hostKey,
                      int hostSubKey) {
        VarRecord r = os350test::loopItem(os350test::item()
                                              .operation(0)
                                              .station(station)
                                              .area(areaType)
                                              .address(0)
                                              .count(count)
                                              .hostKey(hostKey)
                                              .hostSubKey(hostSubKey));
        r.addressText = QString::fromLatin1(addressText);
        return driver->addListOnceReadVar(&r, 0);
    }

  private slots:
    void init() {
        reset();
        plc = std::make_unique<ScriptedPlc>();
        info.blockSize = 32;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.callbackArg = 77;
        driver->registCallBackFuncIntf(recordCompletion, 0);
        completions.clear();
        loopProblems.clear();
    }
    void cleanup() {
        QVERIFY2(loopProblems.isEmpty(), qPrintable(loopProblems.join(QStringLiteral("; "))));
    }

    // Rounds of a cyclic read list over bit and word areas: the frames carry
    // each area's function code and offset, every value the PLC holds reaches
    // the cache, the list comes back to its order after each round, and
    // cycleComplete is set once more items than the list holds have been
    // answered since the last failure.
    void cyclicRoundsFillTheCache() {
        const QList<VarRecord> items = {
            readItem(
                os350test::item().station(1).area(1).address(8).count(2).hostKey(1)), // coils 8..23
            readItem(os350test::item().station(1).area(3).address(16).count(1).hostKey(
                2)), // discrete inputs 2016..2023
            readItem(os350test::item().station(1).area(7).address(10).count(4).hostKey(
                3)), // registers 10..13
            readItem(os350test::item().station(1).area(6).address(0).count(2).hostKey(
                4)), // registers 8000..8001
            readItem(os350test::item().station(1).area(9).address(3).count(1).hostKey(
                5)), // register 5003
            readItem(os350test::item().station(1).area(4).address(0).count(1).hostKey(
                6)), // coils 7000..7007
        };
        const QList<QByteArray> frames = {
            withCrc(hex("010100080010")), withCrc(hex("010207E00008")),
            withCrc(hex("0103000A0004")), withCrc(hex("01031F400002")),
            withCrc(hex("0103138B0001")), withCrc(hex("01011B580008")),
        };
        driver->readList = items;
        const QList<int> order = readListHostKeys();
        auto load = [&](int pattern) {
            for (int b = 0; b < 16; ++b)
                plc->setCoil(1, 8 + b, (b * 7 + pattern) % 3 == 0);
            for (int b = 0; b < 8; ++b) {
                plc->setInput(1, 2016 + b, (b + pattern) % 2 == 0);
                plc->setCoil(1, 7000 + b, (b * 5 + pattern) % 4 == 1);
            }
            for (int w : {10, 11, 12, 13, 8000, 8001, 5003})
                plc->setHolding(1, w, std::uint16_t(pattern * 0x1111 + w));
        };

        int answered = 0;
        for (int round = 1; round <= 3; ++round) {
            load(round);
            for (int i = 0; i < items.size(); ++i) {
                const Exchange e = exchange();
                ++answered;
                QCOMPARE(e.frame, frames.at(i));
                QCOMPARE(e.status, 1);
                // lastResult is the answered item with its status.
                VarRecord finished = items.at(i);
                finished.status = 1;
                QCOMPARE(os350test::describe(e.result), os350test::describe(finished));
                QCOMPARE(info.cycleComplete, answered > items.size() ? 1 : 0);
            }
            QCOMPARE(readListHostKeys(), order);
            for (const VarRecord &r : items)
                QVERIFY(cacheMatchesPlc(r));
        }
        QCOMPARE(plc->log.size(), std::size_t(3 * items.size()));

        // A failure clears cycleComplete; the repeat that succeeds starts the
        // count of answered items afresh.
        plc->faults = {Fault::BadCrc};
        Exchange e = exchange();
        QCOMPARE(e.status, 0);
        QCOMPARE(info.cycleComplete, 0);
        QCOMPARE(e.frame, frames.at(0));
        for (int i = 0; i < items.size(); ++i) {
            e = exchange();
            QCOMPARE(e.frame, frames.at(i));
            QCOMPARE(e.status, 1);
            QCOMPARE(info.cycleComplete, 0);
        }
        e = exchange();
        QCOMPARE(e.frame, frames.at(0));
        QCOMPARE(info.cycleComplete, 1);
    }

    // Ten writes and a cyclic read: five writes, the read, five writes (one
    // of them to an area that cannot be written, which sends nothing and
    // leaves its list), the read. Every written value ends up in the PLC's
    // memory and in the cache, and lastResult names each finished write
    // without its data.
    void writesReachThePlc() {
        driver->readList = {
            readItem(os350test::item().station(1).area(7).address(0).count(8).hostKey(50))};
        plc->setCoil(1, 7003, true);
        const QList<VarRecord> writes = {
            writeItem(
                os350test::item().station(1).area(1).address(5).count(1).data(hex("01")).hostKey(
                    1)),
            writeItem(
                os350test::item().station(1).area(2).address(9).count(1).data(hex("01")).hostKey(
                    2)),
            writeItem(
                os350test::item().station(1).area(4).address(3).count(1).data(hex("02")).hostKey(
                    3)),
            writeItem(os350test::item()
                          .station(1)
                          .area(7)
                          .address(2)
                          .count(1)
                          .data(hex("3412"))
                          .hostKey(4)),
            writeItem(os350test::item()
                          .station(1)
                          .area(9)
                          .address(1)
                          .count(3)
                          .data(hex("110022003300"))
                          .hostKey(5)),
            writeItem(os350test::item()
                          .station(1)
                          .area(6)
                          .address(4)
                          .count(2)
                          .data(hex("cdab01ef"))
                          .hostKey(6)),
            writeItem(os350test::item()
                          .station(1)
                          .area(8)
                          .address(0)
                          .count(1)
                          .data(hex("7856"))
                          .hostKey(7)),
            writeItem(os350test::item()
                          .station(1)
                          .area(7)
                          .address(6)
                          .count(2)
                          .data(hex("aa00bb00"))
                          .hostKey(8)),
            writeItem(
                os350test::item().station(1).area(1).address(100).count(1).data(hex("01")).hostKey(
                    9)),
            writeItem(os350test::item()
                          .station(1)
                          .area(7)
                          .address(0)
                          .count(1)
                          .data(hex("ff00"))
                          .hostKey(10)),
        };
        for (const VarRecord &w : writes)
            driver->addListWriteVar(&w, 1);

        const QStringList expected = {
            QStringLiteral("w5 @5 =FF00"),    QStringLiteral("w5 @2009 =FF00"),
            QStringLiteral("w5 @7003 =0000"), QStringLiteral("w6 @2 =1234"),
            QStringLiteral("w16 @5001 x3"),   QStringLiteral("r3 @0 x8"),
            QStringLiteral("w16 @8004 x2"),   QStringLiteral("-"),
            QStringLiteral("w16 @6 x2"),      QStringLiteral("w5 @100 =FF00"),
            QStringLiteral("w6 @0 =00FF"),    QStringLiteral("r3 @0 x8"),
            QStringLiteral("r3 @0 x8"),
        };
        QStringList trace;
        int write = 0;
        for (int i = 0; i < expected.size(); ++i) {
            const Exchange e = exchange();
            trace << describe(e.frame);
            if (e.frame.isEmpty()) {
                ++write;
                continue;
            }
            QCOMPARE(e.status, 1);
            if (byteAt(e.frame, 1) != 3) {
                // The finished write with its status and without its data.
                VarRecord finished = writes.at(write);
                finished.status = 1;
                finished.data.clear();
                QCOMPARE(os350test::describe(e.result), os350test::describe(finished));
                QVERIFY(e.result.data.isEmpty());
                ++write;
            }
        }
        QCOMPARE(trace, expected);
        QVERIFY(driver->writeList.isEmpty());

        QVERIFY(plc->coil(1, 5));
        QVERIFY(plc->coil(1, 2009));
        QVERIFY(!plc->coil(1, 7003));
        QVERIFY(plc->coil(1, 100));
        QCOMPARE(plc->holding(1, 2), std::uint16_t(0x1234));
        QCOMPARE(plc->holding(1, 5001), std::uint16_t(0x11));
        QCOMPARE(plc->holding(1, 5003), std::uint16_t(0x33));
        QCOMPARE(plc->holding(1, 8004), std::uint16_t(0xABCD));
        QCOMPARE(plc->holding(1, 8005), std::uint16_t(0xEF01));
        QCOMPARE(plc->holding(1, 6), std::uint16_t(0xAA));
        QCOMPARE(plc->holding(1, 7), std::uint16_t(0xBB));
        QCOMPARE(plc->holding(1, 0), std::uint16_t(0xFF));
        QCOMPARE(plc->holding(1, 2000), std::uint16_t(0));

        // The written values are in the cache: by write-through, and for
        // registers 0..7 as read back from the PLC.
        QVERIFY(cacheMatchesPlc(driver->readList.first()));
        QVERIFY(cachedBit(1, 5) && cachedBit(2, 9) && cachedBit(1, 100) && !cachedBit(4, 3));
        QCOMPARE(cachedWord(9, 2), std::uint16_t(0x22));
        QCOMPARE(cachedWord(6, 5), std::uint16_t(0xEF01));
        QCOMPARE(cachedWord(8, 0), std::uint16_t(0x5678));

        // With nothing at all to send, no request and cycleComplete is set.
        driver->readList.clear();
        info.cycleComplete = 0;
        QVERIFY(exchange().frame.isEmpty());
        QCOMPARE(info.cycleComplete, 1);
    }

    // A write to station 0 is a broadcast: every station applies it, no
    // reply comes, and the host's empty reply finishes it.
    void broadcastWriteNeedsNoReply() {
        plc->station(1);
        plc->station(2);
        const VarRecord w = writeItem(os350test::item()
                                          .station(0)
                                          .area(7)
                                          .address(9)
                                          .count(2)
                                          .data(hex("01000200"))
                                          .hostKey(3));
        driver->addListWriteVar(&w, 0);
        const Exchange e = exchange();
        QCOMPARE(describe(e.frame), QStringLiteral("w16 @9 x2"));
        QCOMPARE(e.status, 1);
        QCOMPARE(e.result.hostKey, 3);
        QVERIFY(driver->writeList.isEmpty());
        for (int s : {1, 2}) {
            QCOMPARE(plc->holding(s, 9), std::uint16_t(1));
            QCOMPARE(plc->holding(s, 10), std::uint16_t(2));
        }
    }

    // Once-reads are split into blocks, served ahead of the cyclic read, and
    // reported once per variable (by its last block) with outcome 1; their
    // values reach the cache. A reply to a request made before the host
    // switched links is not stored and not reported.
    void onceReadsReportCompletion() {
        info.blockSize = 64;
        driver->readList = {
            readItem(os350test::item().station(1).area(5).address(0).count(2).hostKey(50))};
        for (int w = 0; w < 160; ++w)
            plc->setHolding(1, w, std::uint16_t(0xC000 + w));
        for (int b = 8; b < 24; ++b)
            plc->setCoil(1, b, b % 3 == 0);
        for (int b = 2016; b < 2024; ++b)
            plc->setInput(1, b, b % 2 == 1);

        QCOMPARE(queueOnceRead(1, 7, "11", 150, 4, 9), 3);
        QCOMPARE(queueOnceRead(1, 1, "14", 6, 5, 1), 4);
        QCOMPARE(queueOnceRead(1, 3, "20", 3, 6, 0), 5);

        QStringList trace;
        for (int i = 0; i < 6; ++i) {
            const Exchange e = exchange();
            trace << describe(e.frame);
            QCOMPARE(e.status, 1);
        }
        QCOMPARE(trace, QStringList({QStringLiteral("r3 @10 x64"), QStringLiteral("r3 @74 x64"),
                                     QStringLiteral("r3 @138 x22"), QStringLiteral("r1 @8 x16"),
                                     QStringLiteral("r2 @2016 x8"), QStringLiteral("r3 @0 x2")}));
        const std::vector<Completion> expected = {{77, 4, 9, 1}, {77, 5, 1, 1}, {77, 6, 0, 1}};
        QCOMPARE(completions, expected);
        QVERIFY(driver->onceReadList.isEmpty());
        QVERIFY(
            cacheMatchesPlc(readItem(os350test::item().station(1).area(7).address(10).count(150))));
        QVERIFY(
            cacheMatchesPlc(readItem(os350test::item().station(1).area(1).address(8).count(2))));
        QVERIFY(
            cacheMatchesPlc(readItem(os350test::item().station(1).area(3).address(16).count(1))));

        // The host switches links while a once-read is in flight.
        QCOMPARE(queueOnceRead(1, 7, "201", 1, 8, 0), 1);
        RequestRecord *request = driver->comCommunication();
        QVERIFY(request);
        plc->setHolding(1, 200, 0x4242);
        info.linkId = 1;
        const QByteArray reply = plc->exchange(request->frame);
        QCOMPARE(driver->dataCom(&reply, int(reply.size()))->status, 100);
        QCOMPARE(completions.size(), expected.size());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(cachedWord(7, 200), std::uint16_t(0));
        // So is every item made under the old link.
        plc->setHolding(1, 0, 0x5151);
        QCOMPARE(exchange().status, 100);
        QCOMPARE(cachedWord(5, 0), std::uint16_t(0xC000));
    }

    // A damaged or missing reply is repeated retryLimit times (status 0,
    // the same frame again); the next failure gives the item up with the
    // failure code, reports a failed once-read, and drops every pending
    // write and once-read, also those the host added while the item was in
    // flight; each dropped once-read reports its failure too. The cyclic
    // item stays in its list, and the loop goes on.
    void failuresRepeatThenGiveUp_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("retryLimit");
        QTest::addColumn<int>("failing"); // 1 write, 2 once-read, 0 cyclic read
        QTest::addColumn<int>("code");
        const struct {
            const char *name;
            Fault fault;
            int base;
        } faults[] = {{"bad crc", Fault::BadCrc, 11},
                      {"no reply", Fault::NoReply, 41},
                      {"wrong length", Fault::WrongLength, 71}};
        // The failing items' host keys: 3 for the write, 11 for the
        // once-read, 12 (no offset) for the cyclic read.
        for (const auto &f : faults) {
            QTest::addRow("write, %s", f.name) << f.fault << 2 << 1 << f.base + 3;
            QTest::addRow("once-read, %s", f.name) << f.fault << 2 << 2 << f.base + 11;
            QTest::addRow("cyclic read, %s", f.name) << f.fault << 2 << 0 << f.base;
        }
        QTest::newRow("write, no reply, no repeats") << Fault::NoReply << 0 << 1 << 44;
        QTest::newRow("once-read, bad crc, no repeats") << Fault::BadCrc << 0 << 2 << 22;
        QTest::newRow("cyclic read, wrong length, no repeats")
            << Fault::WrongLength << 0 << 0 << 71;
    }
    void failuresRepeatThenGiveUp() {
        QFETCH(Fault, fault);
        QFETCH(int, retryLimit);
        QFETCH(int, failing);
        QFETCH(int, code);
        info.retryLimit = retryLimit;
        info.blockSize = 16;
        driver->readList = {
            readItem(os350test::item().station(1).area(8).address(0).count(4).hostKey(
                12))}; // registers 2000..2003
        const VarRecord w1 = writeItem(
            os350test::item().station(1).area(7).address(0).count(1).data(hex("0100")).hostKey(3));
        const VarRecord w2 = writeItem(
            os350test::item().station(1).area(7).address(1).count(1).data(hex("0200")).hostKey(4));
        driver->addListWriteVar(&w1, 0);
        driver->addListWriteVar(&w2, 0);
        queueOnceRead(1, 7, "21", 2, 11, 1); // registers 20..21
        queueOnceRead(1, 7, "31", 1, 7, 2);  // register 30
        const int failingAddress = failing == 1 ? 0 : failing == 2 ? 20 : 2000;
        const int failingKey = failing == 1 ? 3 : failing == 2 ? 11 : 12;
        plc->faultPolicy = [&](const QByteArray &request, int) {
            return word16At(request, 2) == failingAddress ? fault : Fault::Good;
        };

        int tries = 0;
        int outcome = -1;
        for (int turn = 0; turn < 20 && outcome < 0; ++turn) {
            RequestRecord *request = driver->comCommunication();
            QVERIFY(request);
            const QByteArray frame = request->frame;
            const bool failed = word16At(frame, 2) == failingAddress;
            if (failed && tries == 0) {
                // Items the host adds while the failing one is in flight.
                const VarRecord late = writeItem(os350test::item()
                                                     .station(1)
                                                     .area(7)
                                                     .address(3)
                                                     .count(1)
                                                     .data(hex("0900"))
                                                     .hostKey(5));
                driver->addListWriteVar(&late, 0);
                queueOnceRead(1, 7, "41", 1, 9, 0);
            }
            const QByteArray reply = plc->exchange(frame);
            const int status = driver->dataCom(&reply, int(reply.size()))->status;
            if (!failed) {
                QCOMPARE(status, 1);
                continue;
            }
            if (++tries <= retryLimit) {
                QCOMPARE(status, 0);
                QCOMPARE(info.cycleComplete, 0);
                QCOMPARE(driver->sendQueue.size(), 1);
                QCOMPARE(driver->sendQueue.first().frame, frame);
            } else {
                outcome = status;
            }
        }
        QCOMPARE(tries, retryLimit + 1);
        QCOMPARE(outcome, code);
        QCOMPARE(driver->lastResult.hostKey, failingKey);
        QVERIFY(driver->sendQueue.isEmpty());
        QVERIFY(driver->writeList.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(driver->readList.size(), 1);
        QCOMPARE(info.retryCount, 0);

        // The given-up once-read reports first, then the dropped ones in the
        // order they were queued.
        std::vector<Completion> expected;
        if (failing == 1 || failing == 2)
            expected = {{77, 11, 1, 2}, {77, 7, 2, 2}, {77, 9, 0, 2}};
        if (failing == 0)
            expected = {{77, 11, 1, 1}, {77, 7, 2, 1}, {77, 9, 0, 2}};
        QCOMPARE(completions, expected);

        // The loop goes on with the cyclic read once the line is good again;
        // nothing dropped is ever sent.
        plc->faultPolicy = nullptr;
        plc->setHolding(1, 2000, 0x2222);
        const std::size_t sent = plc->log.size();
        const Exchange e = exchange();
        QCOMPARE(describe(e.frame), QStringLiteral("r3 @2000 x4"));
        QCOMPARE(e.status, 1);
        QVERIFY(!driver->lastExchangeFailed);
        QCOMPARE(cachedWord(8, 0), std::uint16_t(0x2222));
        for (std::size_t i = 0; i < sent; ++i)
            QVERIFY(word16At(plc->log[i], 2) != 3);
        QCOMPARE(plc->holding(1, 3), std::uint16_t(0));
    }

    // Repeats are counted per request: on a line where every request fails
    // once and then gets through, retryLimit 1 is enough for all of them.
    void repeatsAreCountedPerRequest() {
        info.retryLimit = 1;
        for (int i = 0; i < 6; ++i) {
            const VarRecord w = os350test::loopItem(os350test::item()
                                                        .operation(1)
                                                        .station(1)
                                                        .area(7)
                                                        .address(i)
                                                        .count(1)
                                                        .data(QByteArray(1, char(i + 1)) + '\0')
                                                        .hostKey(i));
            driver->addListWriteVar(&w, 1);
        }
        queueOnceRead(1, 7, "11", 1, 2, 0);
        for (int i = 0; i < 7; ++i)
            plc->faults.insert(plc->faults.end(), {Fault::BadCrc, Fault::Good});

        QList<int> statuses;
        for (const Exchange &e : drain())
            if (!e.frame.isEmpty())
                statuses << e.status;
        QCOMPARE(statuses, QList<int>({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
        for (int i = 0; i < 6; ++i)
            QCOMPARE(plc->holding(1, i), std::uint16_t(i + 1));
        QCOMPARE(completions, std::vector<Completion>({{77, 2, 0, 1}}));
    }

    // Several stations, one of which never answers: each of its requests is
    // given up, taking only its own station's pending writes and once-reads
    // with it (the once-reads report their failure), while the other
    // station's items are all served and its station blocks follow the PLC
    // round after round.
    void deadStationLeavesTheOthersRunning() {
        info.multiStation = 1;
        info.retryLimit = 1;
        info.blockSize = 16;
        plc->setSilent(2, true);
        const QList<VarRecord> live = {
            readItem(os350test::item().station(1).area(7).address(0).count(2).hostKey(1)),
            readItem(os350test::item().station(1).area(1).address(8).count(2).hostKey(3))};
        driver->readList = {
            live.at(0),
            readItem(os350test::item().station(2).area(7).address(0).count(2).hostKey(2)),
            live.at(1)};
        const VarRecord deadWrite = writeItem(
            os350test::item().station(2).area(7).address(5).count(1).data(hex("0500")).hostKey(4));
        const VarRecord liveWrite = writeItem(
            os350test::item().station(1).area(7).address(5).count(1).data(hex("0600")).hostKey(5));
        const VarRecord deadWrite2 = writeItem(
            os350test::item().station(2).area(7).address(6).count(1).data(hex("0700")).hostKey(6));
        for (const VarRecord *w : {&deadWrite, &liveWrite, &deadWrite2})
            driver->addListWriteVar(w, 1);
        queueOnceRead(2, 7, "21", 1, 7, 0);
        queueOnceRead(1, 7, "21", 1, 8, 0);
        plc->setHolding(1, 20, 0x2020);

        // The dead station's write: one repeat, then given up with its
        // station's other items.
        QCOMPARE(exchange().status, 0);
        QCOMPARE(exchange().status, 41 + 4);
        QCOMPARE(stationsIn(driver->writeList), QList<int>({1}));
        QCOMPARE(stationsIn(driver->onceReadList), QList<int>({1}));
        QCOMPARE(completions, std::vector<Completion>({{77, 7, 0, 2}}));

        Exchange e = exchange();
        QCOMPARE(describe(e.frame), QStringLiteral("w6 @5 =0006"));
        QCOMPARE(e.status, 1);
        QCOMPARE(plc->holding(1, 5), std::uint16_t(6));
        QCOMPARE(plc->holding(2, 5), std::uint16_t(0));
        e = exchange();
        QCOMPARE(e.status, 1);
        QCOMPARE(completions, std::vector<Completion>({{77, 7, 0, 2}, {77, 8, 0, 1}}));
        QCOMPARE(blockValues(1, 7, 20), hex("2020"));

        for (int round = 1; round <= 4; ++round) {
            plc->setHolding(1, 0, std::uint16_t(0x100 * round));
            plc->setHolding(1, 1, std::uint16_t(0x100 * round + 1));
            for (int b = 8; b < 24; ++b)
                plc->setCoil(1, b, (b + round) % 3 == 0);
            // A, B (one repeat, then given up), C; in round 2 the host adds a
            // write for the live station and a once-read for the dead one
            // while B is in flight: the write is served next, the once-read
            // goes with B.
            int deadTries = 0;
            const int turns = round == 2 ? 5 : 4;
            for (int turn = 0; turn < turns; ++turn) {
                RequestRecord *request = driver->comCommunication();
                QVERIFY(request);
                const bool dead = request->item.station == 2;
                if (dead && deadTries == 0 && round == 2) {
                    const VarRecord w = writeItem(os350test::item()
                                                      .station(1)
                                                      .area(7)
                                                      .address(9)
                                                      .count(1)
                                                      .data(hex("0900"))
                                                      .hostKey(9));
                    driver->addListWriteVar(&w, 0);
                    queueOnceRead(2, 7, "31", 1, 10, 0);
                }
                const QByteArray reply = plc->exchange(request->frame);
                const int status = driver->dataCom(&reply, int(reply.size()))->status;
                if (!dead) {
                    QCOMPARE(status, 1);
                    continue;
                }
                QCOMPARE(status, ++deadTries <= 1 ? 0 : 41 + 2);
                if (deadTries == 2 && round == 2) {
                    QCOMPARE(stationsIn(driver->writeList), QList<int>({1}));
                    QVERIFY(driver->onceReadList.isEmpty());
                }
            }
            QCOMPARE(deadTries, 2);
            QVERIFY(driver->writeList.isEmpty());
            for (const VarRecord &r : live)
                QVERIFY(cacheMatchesPlc(r));
        }
        QCOMPARE(plc->holding(1, 9), std::uint16_t(9));
        QCOMPARE(plc->holding(2, 9), std::uint16_t(0));
        QCOMPARE(blockValues(1, 7, 0), hex("0004"));
        QCOMPARE(blockValues(1, 1, 8).size(), 1);
        QCOMPARE(blockValues(1, 1, 16).size(), 1);
        // Nothing the dead station never sent is in the cache; a round that
        // always holds a failure never completes.
        QVERIFY(blockValues(2, 7, 0).isNull());
        QCOMPARE(info.cycleComplete, 0);
        // The once-read queued for the dead station in round 2 went with B.
        QCOMPARE(completions,
                 std::vector<Completion>({{77, 7, 0, 2}, {77, 8, 0, 1}, {77, 10, 0, 2}}));
    }

    // The encapsulated framing: each frame carries the item's own area type,
    // address and count (no offsets) and, for writes, its data as stored;
    // the PLC answers in Modbus RTU form; writes reach any area, and read
    // values reach the cache.
    void encapsulatedFraming() {
        info.encapsulated = 1;
        plc->encapsulated = true;
        const QList<VarRecord> reads = {
            readItem(os350test::item().station(1).area(3).address(8).count(1).hostKey(
                1)), // discrete inputs 2008..2015
            readItem(os350test::item().station(1).area(8).address(4).count(2).hostKey(
                2)), // registers 2004..2005
            readItem(os350test::item().station(1).area(5).address(0).count(3).hostKey(
                3)), // registers 0..2
        };
        driver->readList = reads;
        const QList<VarRecord> writes = {
            writeItem(os350test::item()
                          .station(1)
                          .area(9)
                          .address(2)
                          .count(2)
                          .data(hex("34127856"))
                          .hostKey(4)),
            writeItem(
                os350test::item().station(1).area(0).address(3).count(1).data(hex("01")).hostKey(
                    5)),
            writeItem(os350test::item()
                          .station(1)
                          .area(4)
                          .address(9)
                          .count(3)
                          .data(hex("010001"))
                          .hostKey(6)),
            writeItem(os350test::item()
                          .station(1)
                          .area(5)
                          .address(1)
                          .count(1)
                          .data(hex("cdab"))
                          .hostKey(7)),
        };
        for (const VarRecord &w : writes)
            driver->addListWriteVar(&w, 1);
        queueOnceRead(1, 7, "101", 2, 8, 3);
        for (int b = 2008; b < 2016; ++b)
            plc->setInput(1, b, b % 3 == 0);
        plc->setHolding(1, 2004, 0x2004);
        plc->setHolding(1, 2005, 0x2005);
        plc->setHolding(1, 100, 0x0100);
        plc->setHolding(1, 101, 0x0101);
        plc->faults = {Fault::Good, Fault::BadCrc};

        std::vector<VarRecord> served;
        for (const VarRecord &w : writes)
            served.push_back(w);
        served.push_back(
            readItem(os350test::item().station(1).area(7).address(100).count(2).hostKey(8)));
        for (const VarRecord &r : reads)
            served.push_back(r);
        std::vector<int> statuses;
        for (std::size_t i = 0; i < served.size(); ++i) {
            Exchange e = exchange();
            statuses.push_back(e.status);
            if (i == 1) {
                // The damaged reply is repeated, in the same framing.
                QCOMPARE(e.status, 0);
                const QByteArray first = e.frame;
                e = exchange();
                QCOMPARE(e.frame, first);
            }
            QCOMPARE(e.status, 1);
            const VarRecord &r = served.at(i);
            const QByteArray &f = e.frame;
            const int size = int(f.size());
            QCOMPARE(byteAt(f, 0), size);
            int sum = 0;
            for (int k = 0; k < size - 1; ++k)
                sum += byteAt(f, k);
            QCOMPARE(byteAt(f, size - 1), sum & 0xFF);
            QCOMPARE(byteAt(f, 1), r.hostKey);
            QCOMPARE(byteAt(f, 2), r.operation);
            QCOMPARE(byteAt(f, 4), 1);
            QCOMPARE(word16At(f, 5), r.areaType);
            QCOMPARE(word16At(f, 7) << 16 | word16At(f, 9), r.address);
            QCOMPARE(word16At(f, 11), r.count);
            QCOMPARE(f.mid(21, size - 22), r.data);
        }
        QCOMPARE(plc->holding(1, 5002), std::uint16_t(0x1234));
        QCOMPARE(plc->holding(1, 5003), std::uint16_t(0x5678));
        QVERIFY(plc->input(1, 3));
        QVERIFY(plc->coil(1, 7009) && !plc->coil(1, 7010) && plc->coil(1, 7011));
        QCOMPARE(plc->holding(1, 1), std::uint16_t(0xABCD));
        QCOMPARE(completions, std::vector<Completion>({{77, 8, 3, 1}}));
        QVERIFY(
            cacheMatchesPlc(readItem(os350test::item().station(1).area(7).address(100).count(2))));
        for (const VarRecord &r : reads)
            QVERIFY(cacheMatchesPlc(r));
        QCOMPARE(cachedWord(5, 1), std::uint16_t(0xABCD));
    }
};

QTEST_APPLESS_MAIN(ExchangeLoopTest)
#include "tst_exchange_loop.moc"
