// The exchange loop on one driver object: which list the scheduler serves,
// the result code of each reply, retries and giving up, multi-frame items,
// the once-read callback, the purge after a give-up, the cyclic round and
// the items that no frame can be made for.
#include "driver/ostrel_os350.h"
#include "encoding/checksums.h"

#include "tests/support/bytes.h"

#include <QtTest>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>

namespace {

using os350test::bytes::hex;
using os350test::bytes::withCrc;

// A good Modbus reply to a request, whatever framing the request went out
// in: station, function code, byte count and payload for a read (the
// payload padded with zeros to the size expected), an echo of address and
// value for a write, nothing for a broadcast.
QByteArray replyTo(const RequestRecord &r, QByteArray payload = {}) {
    if (r.expectedLength <= 0)
        return {};
    QByteArray bytes;
    bytes.append(char(r.item.station));
    if (r.item.operation == 1) {
        bytes.append(char(r.item.areaType <= 4 ? 5 : 6));
        bytes.append(QByteArray(r.expectedLength - 4, '\0'));
    } else {
        bytes.append(char(r.item.areaType <= 4 ? 1 : 3));
        bytes.append(char(r.replyDataLength));
        payload.resize(r.expectedLength - 5);
        bytes.append(payload);
    }
    return withCrc(bytes);
}

VarRecord readItem(int areaType, int address, int count, int station = 1, int hostKey = 0,
                   int hostSubKey = -1) {
    VarRecord r;
    r.hostKey = hostKey;
    r.hostSubKey = hostSubKey;
    r.operation = 0;
    r.name = QStringLiteral("r%1").arg(address);
    r.addressText = QString::number(address + 1);
    r.areaType = areaType;
    r.address = address;
    r.count = count;
    r.station = station;
    return r;
}

VarRecord writeItem(int areaType, int address, int count, QByteArray data, int station = 1,
                    int hostKey = 0) {
    VarRecord r = readItem(areaType, address, count, station, hostKey);
    r.operation = 1;
    r.name = QStringLiteral("w%1").arg(address);
    r.data = data;
    return r;
}

// One callback call as text: callbackArg, hostKey, hostSubKey, outcome.
QString call(int arg, int hostKey, int hostSubKey, int outcome) {
    return QStringLiteral("%1 %2 %3 %4").arg(arg).arg(hostKey).arg(hostSubKey).arg(outcome);
}

// The callback has no context argument, so its calls are kept here.
QStringList calls;

void recordCall(int arg, int hostKey, int hostSubKey, int outcome) {
    calls << call(arg, hostKey, hostSubKey, outcome);
}

// How a reply goes wrong.
constexpr int Good = 0, NoReply = 1, Short = 2, Long = 3, NegativeLength = 4, BadCrc = 5,
              NullReply = 6, NullNoLength = 7, NegativeAnyLength = 8;

} // namespace

class DispatcherTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Ostrel_OS350> driver;
    ComInfo info{};

    int dataCom(const QByteArray &reply) {
        return driver->dataCom(&reply, int(reply.size()))->status;
    }

    // Serves the next request and answers it well; -1 when there is none.
    int answerNext(const QByteArray &payload = {}) {
        RequestRecord *r = driver->comCommunication();
        return r ? dataCom(replyTo(*r, payload)) : -1;
    }

    // Serves the next request and answers it with a bad CRC.
    int failNext() {
        RequestRecord *r = driver->comCommunication();
        if (!r)
            return -1;
        QByteArray reply = replyTo(*r);
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0x5A);
        return dataCom(reply);
    }

    static QString addressesOf(const QList<VarRecord> &list) {
        QStringList parts;
        for (const VarRecord &r : list)
            parts << QString::number(r.address);
        return parts.join(QLatin1Char(' '));
    }

  private slots:
    void init() {
        driver = std::make_unique<Ostrel_OS350>();
        info = ComInfo{};
        info.blockSize = 64;
        info.defaultStation = 1;
        info.callbackArg = 77;
        driver->setComInfo(&info);
        driver->registCallBackFuncIntf(recordCall, 0);
        calls.clear();
    }

    // One exchange with retryLimit 0, so a failure gives the item up at once.
    // Failure codes are offset by a hostKey of 0..11 and, for a request made
    // under another link, by 100; such a request is never stored or reported
    // through the callback, but still leaves its list.
    void resultCodes_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("hostKey");
        QTest::addColumn<bool>("otherLink");
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("code");
        QTest::newRow("read, good") << 0 << 3 << false << Good << 1;
        QTest::newRow("read, no reply") << 0 << 0 << false << NoReply << 41;
        QTest::newRow("read, no reply, key 3") << 0 << 3 << false << NoReply << 44;
        QTest::newRow("read, no reply, key 11") << 0 << 11 << false << NoReply << 52;
        QTest::newRow("read, short, key 3") << 0 << 3 << false << Short << 74;
        QTest::newRow("read, long") << 0 << 0 << false << Long << 71;
        QTest::newRow("read, short, key 12") << 0 << 12 << false << Short << 71;
        QTest::newRow("read, short, key -1") << 0 << -1 << false << Short << 71;
        QTest::newRow("read, negative length, key 2") << 0 << 2 << false << NegativeLength << 73;
        // Even a request that accepts any length takes no negative one.
        QTest::newRow("read, negative length, any length accepted")
            << 0 << 2 << false << NegativeAnyLength << 73;
        QTest::newRow("read, bad CRC, key 5") << 0 << 5 << false << BadCrc << 16;
        QTest::newRow("read, bad CRC, key 11") << 0 << 11 << false << BadCrc << 22;
        QTest::newRow("read, bad CRC, key 12") << 0 << 12 << false << BadCrc << 11;
        QTest::newRow("read, null reply") << 0 << 0 << false << NullReply << 11;
        QTest::newRow("read, null reply, no length") << 0 << 1 << false << NullNoLength << 42;
        QTest::newRow("write, good") << 1 << 3 << false << Good << 1;
        QTest::newRow("write, no reply") << 1 << 0 << false << NoReply << 41;
        QTest::newRow("write, short, key 3") << 1 << 3 << false << Short << 74;
        QTest::newRow("write, bad CRC, key 1") << 1 << 1 << false << BadCrc << 12;
        QTest::newRow("other link, read, good") << 0 << 3 << true << Good << 100;
        QTest::newRow("other link, write, good") << 1 << 3 << true << Good << 100;
        QTest::newRow("other link, no reply, key 4") << 0 << 4 << true << NoReply << 145;
        QTest::newRow("other link, no reply, key 12") << 0 << 12 << true << NoReply << 141;
        QTest::newRow("other link, short, key 4") << 0 << 4 << true << Short << 175;
        QTest::newRow("other link, negative length") << 1 << 0 << true << NegativeLength << 171;
        QTest::newRow("other link, bad CRC, key 4") << 0 << 4 << true << BadCrc << 115;
        QTest::newRow("other link, null reply, key 11") << 0 << 11 << true << NullReply << 122;
    }
    void resultCodes() {
        QFETCH(int, operation);
        QFETCH(int, hostKey);
        QFETCH(bool, otherLink);
        QFETCH(int, fault);
        QFETCH(int, code);
        info.retryLimit = 0;
        info.linkId = 2;
        VarRecord item = operation == 1 ? writeItem(7, 10, 1, hex("3412"), 1, hostKey)
                                        : readItem(7, 10, 2, 1, hostKey, 9);
        item.linkId = 2;
        // A read carries data here too: lastResult must not give it back.
        item.data = hex("3412");
        if (operation == 1)
            driver->addListWriteVar(&item, 0);
        else
            driver->addListOnceReadVar(&item, 1);

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        const std::uint16_t writtenThrough = driver->wordArea7[10];
        if (otherLink)
            info.linkId = 3;
        const QByteArray good = replyTo(*r, hex("ABCD1357"));
        QByteArray reply = good;
        int length = int(good.size());
        const QByteArray *sent = &reply;
        switch (fault) {
        case Good:
            break;
        case NoReply:
            reply.clear();
            length = 0;
            break;
        case Short:
            reply.chop(1);
            length = int(reply.size());
            break;
        case Long:
            reply.append('\0');
            length = int(reply.size());
            break;
        case NegativeLength:
            length = -1;
            break;
        case BadCrc:
            reply[1] = char(reply.at(1) ^ 0x10);
            break;
        case NullReply:
            sent = nullptr;
            break;
        case NullNoLength:
            sent = nullptr;
            length = 0;
            break;
        case NegativeAnyLength:
            r->expectedLength = -1;
            length = -1;
            break;
        }

        VarRecord *result = driver->dataCom(sent, length);
        QCOMPARE(result, &driver->lastResult);
        QCOMPARE(result->status, code);
        const bool success = code == 1 || code == 100;
        QCOMPARE(driver->lastExchangeFailed.load(), !success);
        QCOMPARE(info.retryCount, 0);
        QVERIFY(driver->sendQueue.isEmpty());
        // Answered or given up, the item has left its list.
        QVERIFY(driver->writeList.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(result->hostKey, hostKey);
        QCOMPARE(result->operation, operation);
        QCOMPARE(result->address, 10);
        QVERIFY(result->data.isEmpty());

        // Only a good read of the current link is stored and reported as a
        // success; a failed once-read of the current link reports failure.
        const bool stored = operation == 0 && code == 1;
        QCOMPARE(driver->wordArea7[10], stored ? std::uint16_t(0xABCD) : writtenThrough);
        QCOMPARE(driver->wordArea7[11], stored ? std::uint16_t(0x1357) : std::uint16_t(0));
        QStringList expected;
        if (operation == 0 && !otherLink)
            expected << call(77, hostKey, 9, success ? 1 : 2);
        QCOMPARE(calls, expected);
    }

    // With no request in flight only the status is set.
    void emptyQueueOnlySetsStatus() {
        driver->writeList.append(writeItem(7, 0, 1, hex("0100")));
        driver->copyToLastResult(readItem(5, 3, 1, 2, 8, 9));
        driver->lastResult.status = 55;
        driver->cyclePosition = 2;
        driver->currentList = 1;
        info.framesDone = 4;
        info.cycleComplete = 1;
        const VarRecord lastBefore = driver->lastResult;
        const ComInfo infoBefore = info;

        const QByteArray reply = withCrc(hex("0106"));
        VarRecord *result = driver->dataCom(&reply, int(reply.size()));
        QCOMPARE(result, &driver->lastResult);
        QCOMPARE(result->status, 1);
        QCOMPARE(result->hostKey, lastBefore.hostKey);
        QCOMPARE(result->name, lastBefore.name);
        QCOMPARE(result->address, lastBefore.address);
        QCOMPARE(result->station, lastBefore.station);
        QVERIFY(std::memcmp(&info, &infoBefore, sizeof info) == 0);
        QCOMPARE(driver->writeList.size(), 1);
        QCOMPARE(driver->cyclePosition, 2);
        QCOMPARE(driver->currentList, 1);
        QCOMPARE(driver->dataCom(nullptr, 0)->status, 1);
    }

    // retryLimit 2: two failures keep the same request in flight with status
    // 0; the third gives the item up with the code of that last failure.
    void retriesKeepTheRequest() {
        info.retryLimit = 2;
        VarRecord once = readItem(7, 0, 1, 1, 3, 4);
        driver->addListOnceReadVar(&once, 1);
        driver->readList.append(readItem(5, 0, 1));

        RequestRecord *first = driver->comCommunication();
        QVERIFY(first);
        const QByteArray frame = first->frame;
        const QByteArray empty;
        QCOMPARE(dataCom(empty), 0);
        QCOMPARE(info.retryCount, 1);
        QCOMPARE(driver->comCommunication(), first);
        QCOMPARE(first->frame, frame);
        QCOMPARE(dataCom(replyTo(*first).left(5)), 0);
        QCOMPARE(info.retryCount, 2);
        QCOMPARE(driver->comCommunication(), first);
        QCOMPARE(driver->onceReadList.size(), 1);
        QVERIFY(calls.isEmpty());
        QCOMPARE(info.cycleComplete, 0);
        QVERIFY(driver->lastExchangeFailed);

        QByteArray bad = replyTo(*first);
        bad[0] = char(bad.at(0) ^ 1);
        QCOMPARE(dataCom(bad), 14);
        QCOMPARE(info.retryCount, 0);
        QVERIFY(driver->sendQueue.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(calls, QStringList() << call(77, 3, 4, 2));
        // The cyclic list is served next, with its own full retries.
        RequestRecord *next = driver->comCommunication();
        QVERIFY(next);
        QCOMPARE(next->item.areaType, 5);
        QCOMPARE(dataCom(empty), 0);
    }

    // Repeats are counted per request: a success between failures gives the
    // next request its full number of repeats again.
    void successRestoresFullRetries() {
        info.retryLimit = 1;
        const VarRecord w1 = writeItem(7, 0, 1, hex("0100"));
        const VarRecord w2 = writeItem(7, 1, 1, hex("0200"));
        driver->addListWriteVar(&w1, 0);
        driver->addListWriteVar(&w2, 0);

        QCOMPARE(failNext(), 0);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(info.retryCount, 0);
        QCOMPARE(addressesOf(driver->writeList), QStringLiteral("1"));
        // Without the reset this failure would be the second and give up.
        QCOMPARE(failNext(), 0);
        QCOMPARE(driver->writeList.size(), 1);
        QCOMPARE(answerNext(), 1);
        QVERIFY(driver->writeList.isEmpty());
        QCOMPARE(info.retryCount, 0);
    }

    // An item whose request takes three frames is finished by the third good
    // reply: the first two return 1 and leave the item at the head of its
    // list. Either the frames are queued together, or (the encapsulated write
    // encoder leaves the frame counters alone) the item is encoded anew.
    void multiFrameItem_data() {
        QTest::addColumn<bool>("encapsulatedWrite");
        QTest::newRow("three queued frames of a once-read") << false;
        QTest::newRow("encapsulated write encoded three times") << true;
    }
    void multiFrameItem() {
        QFETCH(bool, encapsulatedWrite);
        info.encapsulated = encapsulatedWrite ? 1 : 0;
        QList<VarRecord> &list = encapsulatedWrite ? driver->writeList : driver->onceReadList;
        list.append(encapsulatedWrite ? writeItem(8, 0, 1, hex("3412"), 1, 5)
                                      : readItem(7, 0, 1, 1, 5, 6));
        list.append(encapsulatedWrite ? writeItem(7, 40, 1, hex("0100"))
                                      : readItem(7, 40, 1, 1, 7, 8));

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        info.framesPerRequest = 3;
        info.framesDone = 0;
        if (!encapsulatedWrite) {
            const RequestRecord copy = *r;
            driver->sendQueue.append(copy);
            driver->sendQueue.append(copy);
        }
        for (int frame = 1; frame <= 3; ++frame) {
            r = driver->comCommunication();
            QVERIFY(r);
            QCOMPARE(r->item.address, 0);
            QCOMPARE(dataCom(replyTo(*r)), 1);
            QCOMPARE(info.framesDone, frame);
            QCOMPARE(list.size(), frame < 3 ? 2 : 1);
            QCOMPARE(int(calls.size()), frame == 3 && !encapsulatedWrite ? 1 : 0);
        }
        QCOMPARE(driver->lastResult.hostKey, 5);
        QCOMPARE(driver->comCommunication()->item.address, 40);
    }

    // A give-up in the middle of a multi-frame item drops its other frames.
    void failedFrameDropsTheRest() {
        info.retryLimit = 0;
        driver->onceReadList.append(readItem(7, 0, 1, 1, 5, 6));
        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        info.framesPerRequest = 3;
        const RequestRecord copy = *r;
        driver->sendQueue.append(copy);
        driver->sendQueue.append(copy);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(failNext(), 16);
        QVERIFY(driver->sendQueue.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 2));
        QCOMPARE(driver->comCommunication(), nullptr);
    }

    // The lists served call after call, each request answered well: W write,
    // O once-read, R cyclic read, - nothing returned. At most five writes,
    // then five once-reads, run before a cyclic read; with no cyclic read
    // the turn that would be its returns nothing and marks the cycle done.
    void burstOrder_data() {
        QTest::addColumn<int>("writes");
        QTest::addColumn<int>("onceReads");
        QTest::addColumn<int>("cyclic");
        QTest::addColumn<QString>("served");
        QTest::newRow("ten writes, a cyclic read")
            << 10 << 0 << 1 << QStringLiteral("WWWWWRWWWWWRR");
        QTest::newRow("ten writes alone") << 10 << 0 << 0 << QStringLiteral("WWWWW-WWWWW--");
        QTest::newRow("seven once-reads alone") << 0 << 7 << 0 << QStringLiteral("OOOOO-OO-");
        QTest::newRow("six of each, two cyclic reads")
            << 6 << 6 << 2 << QStringLiteral("WWWWWOOOOORWORR");
        QTest::newRow("six writes, two once-reads") << 6 << 2 << 0 << QStringLiteral("WWWWWOO-W-");
        QTest::newRow("cyclic reads alone") << 0 << 0 << 3 << QStringLiteral("RRRRR");
    }
    void burstOrder() {
        QFETCH(int, writes);
        QFETCH(int, onceReads);
        QFETCH(int, cyclic);
        QFETCH(QString, served);
        for (int i = 0; i < writes; ++i)
            driver->writeList.append(writeItem(7, i, 1, hex("0100")));
        for (int i = 0; i < onceReads; ++i)
            driver->onceReadList.append(readItem(7, 100 + i, 1, 1, i, 0));
        for (int i = 0; i < cyclic; ++i)
            driver->readList.append(readItem(7, 200 + i, 1));

        QString got;
        int nextWrite = 0, nextOnce = 0, nextCyclic = 0;
        for (int step = 0; step < served.size(); ++step) {
            info.cycleComplete = 0;
            RequestRecord *r = driver->comCommunication();
            QCOMPARE(info.cycleComplete, r ? 0 : 1);
            if (!r) {
                got += QLatin1Char('-');
                QCOMPARE(driver->writeBurst, 0);
                QCOMPARE(driver->onceReadBurst, 0);
                continue;
            }
            // Each list is served from its head, in order.
            int expectedAddress = 0;
            switch (driver->currentList) {
            case 1:
                got += QLatin1Char('W');
                expectedAddress = nextWrite++;
                break;
            case 2:
                got += QLatin1Char('O');
                expectedAddress = 100 + nextOnce++;
                break;
            case 0:
                got += QLatin1Char('R');
                expectedAddress = 200 + nextCyclic++ % cyclic;
                break;
            default:
                QFAIL("no list named");
            }
            QCOMPARE(r->item.address, expectedAddress);
            QCOMPARE(dataCom(replyTo(*r)), 1);
        }
        QCOMPARE(got, served);
    }

    // While a request is in flight the lists are not looked at: the same
    // record comes back, without taking the list lock.
    void inFlightRequestIsHandedOutAgain() {
        driver->writeList.append(writeItem(7, 0, 1, hex("0100")));
        RequestRecord *first = driver->comCommunication();
        QVERIFY(first);
        const QByteArray frame = first->frame;
        driver->writeList.prepend(writeItem(9, 5, 1, hex("0200")));
        info.encapsulated = 1;
        QCOMPARE(driver->comCommunication(), first);
        QCOMPARE(first->frame, frame);
        QCOMPARE(driver->sendQueue.size(), 1);
        QCOMPARE(driver->writeBurst, 1);

        driver->listMutex.lock();
        auto again = std::async(std::launch::async, [this] { return driver->comCommunication(); });
        const bool returned = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        driver->listMutex.unlock();
        QVERIFY2(returned, "ComCommunication waited for the list lock");
        QCOMPARE(again.get(), first);
    }

    void nothingToSend() {
        driver->writeBurst = 3;
        driver->onceReadBurst = 4;
        driver->currentList = 2;
        info.cycleComplete = 0;
        QCOMPARE(driver->comCommunication(), nullptr);
        QCOMPARE(info.cycleComplete, 1);
        QCOMPARE(driver->writeBurst, 0);
        QCOMPARE(driver->onceReadBurst, 0);
        QCOMPARE(driver->currentList, 2);
        QVERIFY(driver->sendQueue.isEmpty());
    }

    // Of several pending once-reads of one variable only the last reports;
    // the callback gets (callbackArg, hostKey, hostSubKey, outcome).
    void duplicateOnceReadsReportOnce() {
        VarRecord a = readItem(7, 0, 1, 1, 5, 6);
        a.addressText = QStringLiteral("1");
        VarRecord b = a;
        b.addressText = QStringLiteral("11");
        VarRecord c = a;
        c.hostSubKey = 7;
        QCOMPARE(driver->addListOnceReadVar(&a, 0), 1);
        QCOMPARE(driver->addListOnceReadVar(&b, 0), 2);
        QCOMPARE(driver->addListOnceReadVar(&c, 0), 3);

        QCOMPARE(answerNext(), 1);
        QVERIFY(calls.isEmpty());
        QCOMPARE(driver->lastResult.address, 0);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1));
        QCOMPARE(driver->lastResult.address, 10);
        info.callbackArg = -4;
        QCOMPARE(answerNext(), 1);
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1) << call(-4, 5, 7, 1));
    }

    // Without a registered callback nothing is called, whatever the outcome.
    void nullCallbackIsNeverCalled() {
        driver->registCallBackFuncIntf(nullptr, 0);
        info.retryLimit = 0;
        driver->onceReadList.append(readItem(7, 0, 1, 1, 5, 6));
        driver->onceReadList.append(readItem(10, 0, 1, 1, 5, 7));
        driver->onceReadList.append(readItem(7, 1, 1, 1, 5, 8));
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->comCommunication(), nullptr); // area 10: no frame
        QCOMPARE(failNext(), 16);
        QVERIFY(calls.isEmpty());
    }

    // A give-up takes the pending writes and once-reads with it: all of them
    // with one station, those of the failed item's station with several. The
    // cyclic read list is never purged, and purged reads are not reported.
    void giveUpPurges_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<bool>("cyclicFails");
        QTest::addColumn<QString>("writesLeft");
        QTest::addColumn<QString>("onceReadsLeft");
        QTest::addColumn<QString>("cyclicAfter");
        QTest::newRow("one station, write fails")
            << 0 << false << QString() << QString() << QStringLiteral("300 301");
        QTest::newRow("several stations, write fails")
            << 1 << false << QStringLiteral("1") << QStringLiteral("100")
            << QStringLiteral("300 301");
        QTest::newRow("one station, cyclic read fails")
            << 0 << true << QString() << QString() << QStringLiteral("301 300");
        QTest::newRow("several stations, cyclic read fails")
            << 1 << true << QStringLiteral("0 1") << QStringLiteral("100")
            << QStringLiteral("301 300");
    }
    void giveUpPurges() {
        QFETCH(int, multiStation);
        QFETCH(bool, cyclicFails);
        QFETCH(QString, writesLeft);
        QFETCH(QString, onceReadsLeft);
        QFETCH(QString, cyclicAfter);
        info.multiStation = multiStation;
        info.retryLimit = 0;
        // The failing item is of station 2.
        driver->writeList << writeItem(7, 0, 1, hex("0100"), cyclicFails ? 1 : 2)
                          << writeItem(7, 1, 1, hex("0100"), 1)
                          << writeItem(7, 2, 1, hex("0100"), 2);
        driver->onceReadList << readItem(7, 100, 1, 1, 1, 0) << readItem(7, 101, 1, 2, 2, 0);
        driver->readList << readItem(7, 300, 1, 2) << readItem(7, 301, 1, 1);
        if (cyclicFails) {
            driver->writeBurst = 5;
            driver->onceReadBurst = 5;
        }

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(r->item.station, 2);
        QCOMPARE(failNext(), 11);
        QCOMPARE(driver->lastResult.station, 2);
        QCOMPARE(addressesOf(driver->writeList), writesLeft);
        QCOMPARE(addressesOf(driver->onceReadList), onceReadsLeft);
        QCOMPARE(addressesOf(driver->readList), cyclicAfter);
        QVERIFY(calls.isEmpty());
    }

    // lastResult carries every field of the finished item but its data.
    void lastResultOfAWrite() {
        VarRecord w = writeItem(7, 3, 2, hex("34127856"), 1, 4);
        w.hostSubKey = 5;
        w.linkId = 0;
        w.aux1 = 6;
        w.aux2 = 7;
        w.name = QStringLiteral("motor speed");
        w.addressText = QStringLiteral("4");
        driver->addListWriteVar(&w, 0);
        QCOMPARE(answerNext(), 1);
        const VarRecord &last = driver->lastResult;
        QCOMPARE(last.status, 1);
        QVERIFY(last.data.isEmpty());
        QCOMPARE(last.hostKey, 4);
        QCOMPARE(last.hostSubKey, 5);
        QCOMPARE(last.operation, 1);
        QCOMPARE(last.name, w.name);
        QCOMPARE(last.addressText, w.addressText);
        QCOMPARE(last.areaType, 7);
        QCOMPARE(last.address, 3);
        QCOMPARE(last.station, 1);
        QCOMPARE(last.count, 2);
        QCOMPARE(last.aux1, 6);
        QCOMPARE(last.aux2, 7);
    }

    // The round is complete once more items of the current link have been
    // finished than the cyclic list holds; a failure starts it again. Items
    // of another link are not counted.
    void cycleCompletion() {
        info.retryLimit = 0;
        driver->readList << readItem(7, 0, 1) << readItem(7, 1, 1) << readItem(7, 2, 1);
        info.cycleComplete = 0;
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(answerNext(), 1);
            QCOMPARE(driver->cyclePosition, i);
            QCOMPARE(info.cycleComplete, 0);
        }
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(info.cycleComplete, 1);
        // Counting stops while the round is marked complete.
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->cyclePosition, 0);

        QCOMPARE(failNext(), 11);
        QCOMPARE(info.cycleComplete, 0);
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->cyclePosition, 1);

        info.linkId = 1;
        QCOMPARE(answerNext(), 100);
        QCOMPARE(driver->cyclePosition, 1);
        QCOMPARE(info.cycleComplete, 0);
        // A request of another link still moves round.
        QCOMPARE(addressesOf(driver->readList), QStringLiteral("2 0 1"));
    }

    // A write that cannot be framed is dropped at once after its value has
    // gone to the cache; the call returns nothing and the next write is
    // served by the call after.
    void unframeableWriteIsDropped_data() {
        QTest::addColumn<int>("areaType");
        QTest::newRow("area 8") << 8;
        QTest::newRow("area 5") << 5;
        QTest::newRow("area 0") << 0;
        QTest::newRow("area 3") << 3;
        QTest::newRow("area 10") << 10;
        QTest::newRow("area -1") << -1;
    }
    void unframeableWriteIsDropped() {
        QFETCH(int, areaType);
        driver->writeList << writeItem(areaType, 4, 1, hex("0112"))
                          << writeItem(7, 9, 1, hex("3412"));
        QCOMPARE(driver->comCommunication(), nullptr);
        QVERIFY(driver->sendQueue.isEmpty());
        QCOMPARE(addressesOf(driver->writeList), QStringLiteral("9"));
        QCOMPARE(driver->writeBurst, 1);
        int size = 0;
        if (areaType >= 0 && areaType <= 4)
            QCOMPARE(driver->bitArea(areaType, &size)[0], std::uint8_t(0x10));
        if (areaType >= 5 && areaType <= 9)
            QCOMPARE(driver->wordArea(areaType, &size)[4], std::uint16_t(0x1201));

        RequestRecord *next = driver->comCommunication();
        QVERIFY(next);
        QCOMPARE(next->item.address, 9);
        QCOMPARE(dataCom(replyTo(*next)), 1);
        QVERIFY(driver->writeList.isEmpty());
    }

    // A once-read the framing cannot serve is dropped and reported as failed,
    // unless another queued once-read of the same variable will report.
    void unframeableOnceReadIsDropped_data() {
        QTest::addColumn<int>("nextSubKey");
        QTest::addColumn<bool>("reported");
        QTest::newRow("another variable queued") << 7 << true;
        QTest::newRow("the same variable queued") << 6 << false;
    }
    void unframeableOnceReadIsDropped() {
        QFETCH(int, nextSubKey);
        QFETCH(bool, reported);
        driver->onceReadList << readItem(10, 0, 1, 1, 5, 6) << readItem(7, 3, 1, 1, 5, nextSubKey);
        QCOMPARE(driver->comCommunication(), nullptr);
        QCOMPARE(addressesOf(driver->onceReadList), QStringLiteral("3"));
        QCOMPARE(driver->onceReadBurst, 1);
        QStringList expected;
        if (reported)
            expected << call(77, 5, 6, 2);
        QCOMPARE(calls, expected);

        QCOMPARE(answerNext(), 1);
        expected << call(77, 5, nextSubKey, 1);
        QCOMPARE(calls, expected);
        QVERIFY(driver->onceReadList.isEmpty());
    }

    // A cyclic read the framing cannot serve goes to the end of the round so
    // that the others are still polled.
    void unframeableCyclicReadMovesOn() {
        driver->readList << readItem(-1, 0, 1) << readItem(7, 1, 1) << readItem(7, 2, 1);
        QCOMPARE(driver->comCommunication(), nullptr);
        QCOMPARE(addressesOf(driver->readList), QStringLiteral("1 2 0"));
        QCOMPARE(answerNext(hex("ABCD")), 1);
        QCOMPARE(driver->wordArea7[1], std::uint16_t(0xABCD));
        QCOMPARE(answerNext(), 1);
        QCOMPARE(addressesOf(driver->readList), QStringLiteral("0 1 2"));
    }

    void withoutSettings() {
        driver->setComInfo(nullptr);
        driver->writeList << writeItem(7, 0, 1, hex("0100"));
        driver->readList << readItem(7, 0, 1);
        QCOMPARE(driver->comCommunication(), nullptr);
        QVERIFY(driver->sendQueue.isEmpty());
        QCOMPARE(driver->writeList.size(), 1);
        QCOMPARE(driver->currentList, 100);
        const QByteArray reply = withCrc(hex("0106"));
        QCOMPARE(driver->dataCom(&reply, int(reply.size())), &driver->lastResult);
    }

    // The encapsulated framing serves the same lists; replies still come in
    // Modbus form with a CRC.
    void encapsulatedFraming() {
        info.encapsulated = 1;
        info.retryLimit = 0;
        driver->writeList << writeItem(8, 4, 1, hex("3412"));
        driver->onceReadList << readItem(7, 10, 2, 1, 5, 6);
        driver->readList << readItem(1, 8, 1) << readItem(10, 0, 1);

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 1);
        QCOMPARE(r->frameLength, 24);
        QCOMPARE(int(std::uint8_t(r->frame.at(0))), 24);
        QCOMPARE(r->expectedLength, 8);
        QCOMPARE(dataCom(replyTo(*r)), 1);
        QCOMPARE(driver->wordArea8[4], std::uint16_t(0x1234));

        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 2);
        QCOMPARE(r->frameLength, 22);
        QCOMPARE(int(std::uint8_t(r->frame.at(0))), 22);
        QCOMPARE(dataCom(replyTo(*r, hex("12345678"))), 1);
        QCOMPARE(driver->wordArea7[10], std::uint16_t(0x1234));
        QCOMPARE(driver->wordArea7[11], std::uint16_t(0x5678));
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1));

        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 0);
        QCOMPARE(r->frameLength, 22);
        QCOMPARE(dataCom(replyTo(*r, hex("81"))), 1);
        QCOMPARE(driver->bitArea1[1], std::uint8_t(0x81));

        // Any area type gets a frame in this framing.
        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(r->item.areaType, 10);
        QCOMPARE(r->frameLength, 22);
    }
};

QTEST_APPLESS_MAIN(DispatcherTest)
#include "tst_dispatcher.moc"
