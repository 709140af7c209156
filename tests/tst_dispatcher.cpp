// SPDX-License-Identifier: MIT
// The exchange loop on one driver object: which list the scheduler serves,
// the result code of each reply, retries and giving up, multi-frame items,
// the once-read callback and the calls made from inside it, the purge after
// a give-up, the cyclic round and the items that no frame can be made for.
#include "driver/ostrel_os350.h"
#include "encoding/checksums.h"

#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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
    // The write reply is built from the expected length alone: station, function code and CRC take
    // 4 bytes, so an expected length of 8 leaves 4 body bytes. The body stays zero whatever was
    // written, and the tests still count this as a good reply, so the outcome rests on length,
    // station, function and CRC as built here, not on a matching address or value.
    if (r.item.operation == 1) {
        bytes.append(char(r.item.areaType <= 4 ? 5 : 6));
        bytes.append(QByteArray(r.expectedLength - 4, '\0'));
    } else {
        // Areas up to 4 are bit areas and use function 1, the others are word areas and use
        // function 3. The writes above split at the same area number, with 5 and 6.
        bytes.append(char(r.item.areaType <= 4 ? 1 : 3));
        bytes.append(char(r.replyDataLength));
        // Station, function code, byte count and the two CRC bytes make up the 5 that is taken
        // off, so an expected length of 9 gives a payload of 4 bytes. A longer payload passed in
        // is cut to that size, which keeps the reply at the length the driver checks for.
        payload.resize(r.expectedLength - 5);
        bytes.append(payload);
    }
    return withCrc(bytes);
}

// A read item as the builder names it; its name and address text follow
// from its address.
VarRecord readItem(const os350test::ItemBuilder &fields) {
    // The builder converts to a record here, and the fields set below replace whatever the builder
    // held for them.
    VarRecord r = fields;
    r.operation = 0;
    r.name = QStringLiteral("r%1").arg(r.address);
    // Address text counts from one while the address counts from zero: address 10 gets the name
    // "r10" and the text "11". Tests that pass text to the driver rely on the same shift, such as
    // "21" for address 20.
    r.addressText = QString::number(r.address + 1);
    return r;
}

// The same for a write item.
VarRecord writeItem(const os350test::ItemBuilder &fields) {
    // Going through readItem gives a write the same address text as a read of that address; after
    // that just the operation and the name differ.
    VarRecord r = readItem(fields);
    r.operation = 1;
    r.name = QStringLiteral("w%1").arg(r.address);
    return r;
}

// One callback call as text: callbackArg, hostKey, hostSubKey, outcome.
QString call(int arg, int hostKey, int hostSubKey, int outcome) {
    // Text is compared instead of four numbers so that a failed check prints the whole call
    // sequence. An answered read with host keys 5 and 6 reads "77 5 6 1"; outcome 1 stands for
    // success and 2 for failure.
    return QStringLiteral("%1 %2 %3 %4").arg(arg).arg(hostKey).arg(hostSubKey).arg(outcome);
}

// The callback has no context argument, so its calls are kept here, and
// what it does besides is set here.
QStringList calls;
// Empty means that a callback is merely recorded. Tests assign lambdas that capture their own
// local variables by reference, so the function must be cleared before those variables go out of
// scope.
std::function<void()> insideCallback;

// The call is recorded before the extra work runs, so the record is there even if that work starts
// another thread or calls back into the driver. A plain function is used because the driver takes
// a function pointer, which can't carry captured state.
void recordCall(int arg, int hostKey, int hostSubKey, int outcome) {
    calls << call(arg, hostKey, hostSubKey, outcome);
    if (insideCallback)
        insideCallback();
}

// Runs `work` on a thread of its own and waits for it; a call that hangs ends
// the test run instead of blocking it.
void onOwnThread(const std::function<void()> &work, const char *what) {
    std::promise<void> done;
    // The future is taken before the thread starts, so the wait below has something to wait on
    // from the first moment.
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        work();
        done.set_value();
    });
    // The wait ends the process on a timeout rather than returning. Returning would destroy a
    // thread that is still joinable, which terminates anyway but without a message, and the stuck
    // work would go on using references to this stack frame.
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        qFatal("%s: still running after 30 s, deadlocked", what);
    // Joining after the future is ready takes no noticeable time, since setting the promise is the
    // thread's last step. It is still needed before the thread object is destroyed.
    thread.join();
}

// What sets off the completion callback.
enum Trigger { Answered, GivenUp, NoFrame, DroppedByGiveUp };

// How a reply goes wrong.
constexpr int Good = 0, NoReply = 1, Short = 2, Long = 3, NegativeLength = 4, BadCrc = 5,
              NullReply = 6, NullNoLength = 7, NegativeAnyLength = 8, NegativeExpected = 9;

} // namespace

// Each test puts items straight into the driver's lists or adds them through its entry points,
// then plays the part of the serial line: comCommunication hands out a request, replyTo makes an
// answer from it, and dataCom takes the answer back. After that the test looks at the lists, the
// caches, lastResult and the recorded callbacks. The driver's settings are in info, which the
// tests change between the two calls to provoke a particular path. A request must be fetched
// before it can be answered, because dataCom works on whatever is in flight.
class DispatcherTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    int dataCom(const QByteArray &reply) {
        // The result points at the driver's lastResult, which the next exchange overwrites, so the
        // status is copied out at once. Status 1 is a good reply, 0 means that the request will be
        // repeated, and larger values are described at the result code table.
        return driver->dataCom(&reply, int(reply.size()))->status;
    }

    // Serves the next request and answers it well; -1 when there is none.
    int answerNext(const QByteArray &payload = {}) {
        // The value -1 can't be mistaken for an exchange, as the codes checked in these tests are
        // 0 or more. It covers both an empty set of lists and an item that was dropped because no
        // frame could be made for it.
        RequestRecord *r = driver->comCommunication();
        return r ? dataCom(replyTo(*r, payload)) : -1;
    }

    // Serves the next request and answers it with a bad CRC.
    int failNext() {
        RequestRecord *r = driver->comCommunication();
        if (!r)
            return -1;
        QByteArray reply = replyTo(*r);
        // Exclusive-or with a value other than zero changes the byte whatever it was, so the CRC
        // is wrong for any request. The length stays right, which takes the reply past the length
        // test and on to the CRC check, whose code starts at 11.
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0x5A);
        return dataCom(reply);
    }

    // The list's order is kept, so one comparison checks both which items are left and how the
    // round has turned. An empty list gives an empty string.
    static QString addressesOf(const QList<VarRecord> &list) {
        QStringList parts;
        for (const VarRecord &r : list)
            parts << QString::number(r.address);
        return parts.join(QLatin1Char(' '));
    }

  private slots:
    // QtTest runs this before each test function and again before each data row, so no row sees
    // the lists, settings or calls of the one before.
    void init() {
        reset();
        info.blockSize = 64;
        info.defaultStation = 1;
        // The callback is registered with 0 but is expected to be called with 77: its first
        // argument comes from the settings, not from the value given at registration. The two
        // differ on purpose so that a mix-up shows.
        info.callbackArg = 77;
        driver->registCallBackFuncIntf(recordCall, 0);
        calls.clear();
        insideCallback = nullptr;
    }

    // This also runs after a check has failed and returned early from a test, where the test's own
    // clearing line was never reached. Otherwise the next callback could run a lambda whose
    // captured locals are gone.
    void cleanup() { insideCallback = nullptr; }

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
        // Three base codes explain the table: 41 for no reply, 71 for a wrong length and 11 for a
        // reply that fails its check. A host key of 0 to 11 is added and another link adds 100, so
        // a short reply with key 3 is 71 + 3 = 74, and no reply under another link with key 4 is
        // 100 + 41 + 4 = 145. Success is 1, or 100 for another link.
        QTest::newRow("read, good") << 0 << 3 << false << Good << 1;
        QTest::newRow("read, no reply") << 0 << 0 << false << NoReply << 41;
        QTest::newRow("read, no reply, key 3") << 0 << 3 << false << NoReply << 44;
        QTest::newRow("read, no reply, key 11") << 0 << 11 << false << NoReply << 52;
        QTest::newRow("read, short, key 3") << 0 << 3 << false << Short << 74;
        QTest::newRow("read, long") << 0 << 0 << false << Long << 71;
        // Keys 12 and -1 lie just outside the range that is added, so both rows give the bare 71.
        QTest::newRow("read, short, key 12") << 0 << 12 << false << Short << 71;
        QTest::newRow("read, short, key -1") << 0 << -1 << false << Short << 71;
        QTest::newRow("read, negative length, key 2") << 0 << 2 << false << NegativeLength << 73;
        // A negative length that passes the length test, for a request that
        // accepts any length or expects that very length, fails the reply
        // check instead.
        QTest::newRow("read, negative length, any length accepted")
            << 0 << 2 << false << NegativeAnyLength << 13;
        QTest::newRow("read, negative length as expected")
            << 0 << 2 << false << NegativeExpected << 13;
        QTest::newRow("write, negative length, any length accepted")
            << 1 << 12 << false << NegativeAnyLength << 11;
        QTest::newRow("other link, negative length, any length accepted")
            << 0 << 4 << true << NegativeAnyLength << 115;
        QTest::newRow("other link, negative length as expected")
            << 1 << 4 << true << NegativeExpected << 115;
        QTest::newRow("read, bad CRC, key 5") << 0 << 5 << false << BadCrc << 16;
        QTest::newRow("read, bad CRC, key 11") << 0 << 11 << false << BadCrc << 22;
        QTest::newRow("read, bad CRC, key 12") << 0 << 12 << false << BadCrc << 11;
        // The length is judged before the pointer. A null reply with a plausible length gets as
        // far as the reply check and gives 11, while a null reply of length 0 counts as no reply:
        // 41 + 1 = 42 in the next row.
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
        // With no repeats allowed the first failure is also the last, so its code shows in the
        // status straight away. A higher limit would return 0 here and keep the request in flight.
        info.retryLimit = 0;
        info.linkId = 2;
        VarRecord item = operation == 1 ? writeItem(os350test::item()
                                                        .area(7)
                                                        .address(10)
                                                        .count(1)
                                                        .data(hex("3412"))
                                                        .station(1)
                                                        .hostKey(hostKey)
                                                        .hostSubKey(-1))
                                        : readItem(os350test::item()
                                                       .area(7)
                                                       .address(10)
                                                       .count(2)
                                                       .station(1)
                                                       .hostKey(hostKey)
                                                       .hostSubKey(9));
        // The item and the settings carry the same link number when the request is made. The link
        // is then changed in the settings alone, further down.
        item.linkId = 2;
        // A read carries data here too: lastResult must not give it back.
        item.data = hex("3412");
        if (operation == 1)
            driver->addListWriteVar(&item, 0);
        else
            driver->addListOnceReadVar(&item, 1);

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        // The word is noted after the request was made and before the reply arrives. By then a
        // write has already put its value into the cache, so a later check against this snapshot
        // shows that the reply, good or bad, changes nothing for a write.
        const std::uint16_t writtenThrough = driver->wordArea7[10];
        // The change comes while the request is in flight: the item was made under link 2 and its
        // answer arrives under link 3. Changed any earlier, the request would not have been made
        // under the same conditions as in the other rows.
        if (otherLink)
            info.linkId = 3;
        // Payload words come with the high byte first, so these bytes are the words 0xABCD and
        // 0x1357. Item data is the other way round: "3412" is the word 0x1234.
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
            // The bytes remain those of a good reply and just the length argument is wrong, so the
            // failure can come from nothing but the length.
            length = -1;
            break;
        case BadCrc:
            // One bit of the function code is flipped and the CRC is left as it was, so the two no
            // longer agree while the length still does.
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
            // The pointer refers to the record in the send queue, so changing it here changes what
            // dataCom compares the length with. An expected length of -1 accepts any length, which
            // lets the negative length through to the reply check: 11 + 2 = 13 for key 2.
            r->expectedLength = -1;
            length = -1;
            break;
        case NegativeExpected:
            // Here the length passes because it equals the expected one, -5, and not because any
            // length is accepted.
            r->expectedLength = -5;
            length = -5;
            break;
        }

        VarRecord *result = driver->dataCom(sent, length);
        QCOMPARE(result, &driver->lastResult);
        QCOMPARE(result->status, code);
        // Code 100 counts as success as well: the exchange went well, although its result belongs
        // to another link and isn't used.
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
        // The item was given data before it was queued, in the read rows too, so an empty field
        // here shows that the data was left out on purpose and not that there was none.
        QVERIFY(result->data.isEmpty());

        // Only a good read of the current link is stored and reported as a
        // success; a failed once-read of the current link reports failure.
        const bool stored = operation == 0 && code == 1;
        // For a write, and for a read that failed or belongs to another link, the word must equal
        // the snapshot. For a stored read it must be the first payload word.
        QCOMPARE(driver->wordArea7[10], stored ? std::uint16_t(0xABCD) : writtenThrough);
        QCOMPARE(driver->wordArea7[11], stored ? std::uint16_t(0x1357) : std::uint16_t(0));
        QStringList expected;
        if (operation == 0 && !otherLink)
            expected << call(77, hostKey, 9, success ? 1 : 2);
        // Writes and requests of another link leave the expected list empty, so this also checks
        // that nothing was reported for them.
        QCOMPARE(calls, expected);
    }

    // With no request in flight only the status is set.
    void emptyQueueOnlySetsStatus() {
        // A write is pending but never fetched, so no request is in flight. It is there to show
        // that dataCom doesn't finish an item that was merely waiting.
        driver->writeList.append(writeItem(os350test::item()
                                               .area(7)
                                               .address(0)
                                               .count(1)
                                               .data(hex("0100"))
                                               .station(1)
                                               .hostSubKey(-1)));
        // The last result, its status, the scheduler's position and the settings get values that
        // an untouched driver would hardly have. If dataCom reset or overwrote one of them, the
        // comparison below would show it.
        driver->copyToLastResult(readItem(
            os350test::item().area(5).address(3).count(1).station(2).hostKey(8).hostSubKey(9)));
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
        // Comparing the bytes covers the whole settings structure, so a field added later is
        // checked without a change here.
        QVERIFY(std::memcmp(&info, &infoBefore, sizeof info) == 0);
        QCOMPARE(driver->writeList.size(), 1);
        QCOMPARE(driver->cyclePosition, 2);
        QCOMPARE(driver->currentList, 1);
        // No reply at all gives the same status 1: with an empty queue neither the pointer nor the
        // length turns the call into a failure.
        QCOMPARE(driver->dataCom(nullptr, 0)->status, 1);
    }

    // retryLimit 2: two failures keep the same request in flight with status
    // 0; the third gives the item up with the code of that last failure.
    void retriesKeepTheRequest() {
        info.retryLimit = 2;
        VarRecord once = readItem(
            os350test::item().area(7).address(0).count(1).station(1).hostKey(3).hostSubKey(4));
        driver->addListOnceReadVar(&once, 1);
        driver->readList.append(
            readItem(os350test::item().area(5).address(0).count(1).station(1).hostSubKey(-1)));

        RequestRecord *first = driver->comCommunication();
        QVERIFY(first);
        // The frame is copied because the pointer leads to the driver's own record. Comparing that
        // record with itself later would prove nothing.
        const QByteArray frame = first->frame;
        const QByteArray empty;
        QCOMPARE(dataCom(empty), 0);
        QCOMPARE(info.retryCount, 1);
        // The same address coming back means that the queued record is reused for the repeat; it
        // is neither encoded again nor taken from the list again.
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
        // Each of the three failures is of a different kind so that the final code tells which one
        // counted. With key 3, no reply would give 44 and a short reply 74; the failed check gives
        // 11 + 3 = 14.
        QCOMPARE(dataCom(bad), 14);
        QCOMPARE(info.retryCount, 0);
        QVERIFY(driver->sendQueue.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        QCOMPARE(calls, QStringList() << call(77, 3, 4, 2));
        // The cyclic list is served next, with its own full retries.
        RequestRecord *next = driver->comCommunication();
        QVERIFY(next);
        QCOMPARE(next->item.areaType, 5);
        // Status 0 shows that the count started again from zero. Had it stayed at 2, this first
        // failure of the new request would have given it up.
        QCOMPARE(dataCom(empty), 0);
    }

    // Repeats are counted per request: a success between failures gives the
    // next request its full number of repeats again.
    void successRestoresFullRetries() {
        info.retryLimit = 1;
        const VarRecord w1 = writeItem(os350test::item()
                                           .area(7)
                                           .address(0)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(1)
                                           .hostSubKey(-1));
        const VarRecord w2 = writeItem(os350test::item()
                                           .area(7)
                                           .address(1)
                                           .count(1)
                                           .data(hex("0200"))
                                           .station(1)
                                           .hostSubKey(-1));
        driver->addListWriteVar(&w1, 0);
        driver->addListWriteVar(&w2, 0);

        // With a limit of 1 the first failure uses up the only repeat and returns 0. The good
        // answer that follows is for the same request, and it both removes the first write and
        // sets the count back.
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
        // Both variants follow the same steps on different lists, so the checks below work on this
        // reference instead of naming a list.
        QList<VarRecord> &list = encapsulatedWrite ? driver->writeList : driver->onceReadList;
        list.append(encapsulatedWrite ? writeItem(os350test::item()
                                                      .area(8)
                                                      .address(0)
                                                      .count(1)
                                                      .data(hex("3412"))
                                                      .station(1)
                                                      .hostKey(5)
                                                      .hostSubKey(-1))
                                      : readItem(os350test::item()
                                                     .area(7)
                                                     .address(0)
                                                     .count(1)
                                                     .station(1)
                                                     .hostKey(5)
                                                     .hostSubKey(6)));
        list.append(encapsulatedWrite ? writeItem(os350test::item()
                                                      .area(7)
                                                      .address(40)
                                                      .count(1)
                                                      .data(hex("0100"))
                                                      .station(1)
                                                      .hostSubKey(-1))
                                      : readItem(os350test::item()
                                                     .area(7)
                                                     .address(40)
                                                     .count(1)
                                                     .station(1)
                                                     .hostKey(7)
                                                     .hostSubKey(8)));

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        // The counters are set after the first frame was made, since making a frame in the plain
        // framing sets them itself. Set any earlier, the value 3 would be lost there.
        info.framesPerRequest = 3;
        info.framesDone = 0;
        if (!encapsulatedWrite) {
            // The record is copied by value first, because r points into the queue that is about
            // to grow and appending may move its elements. For the same reason the loop fetches r
            // again and doesn't go on using the old pointer.
            const RequestRecord copy = *r;
            driver->sendQueue.append(copy);
            driver->sendQueue.append(copy);
        }
        for (int frame = 1; frame <= 3; ++frame) {
            // For the once-read this hands out the next queued frame. For the encapsulated write
            // the queue is empty after each reply, so the item is encoded again from the head of
            // its list, where it stays until the third reply.
            r = driver->comCommunication();
            QVERIFY(r);
            QCOMPARE(r->item.address, 0);
            QCOMPARE(dataCom(replyTo(*r)), 1);
            QCOMPARE(info.framesDone, frame);
            QCOMPARE(list.size(), frame < 3 ? 2 : 1);
            // The callback comes with the last frame and not with the earlier ones. The
            // encapsulated variant is a write, for which nothing is reported at all.
            QCOMPARE(int(calls.size()), frame == 3 && !encapsulatedWrite ? 1 : 0);
        }
        QCOMPARE(driver->lastResult.hostKey, 5);
        QCOMPARE(driver->comCommunication()->item.address, 40);
    }

    // A give-up in the middle of a multi-frame item drops its other frames.
    void failedFrameDropsTheRest() {
        info.retryLimit = 0;
        driver->onceReadList.append(readItem(
            os350test::item().area(7).address(0).count(1).station(1).hostKey(5).hostSubKey(6)));
        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        info.framesPerRequest = 3;
        // As above, the copy is made before the queue grows. Together with the frame already
        // there, three frames are in flight for one item.
        const RequestRecord copy = *r;
        driver->sendQueue.append(copy);
        driver->sendQueue.append(copy);
        QCOMPARE(answerNext(), 1);
        // The first frame was good and returned 1, the second fails and gives 11 + 5 = 16. One
        // frame is still queued at this point; left there, it would be sent for an item that has
        // already been reported as failed.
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
        // The trace: five writes use up their burst, no once-read is waiting, so the cyclic read
        // has its turn. That turn resets both bursts, five more writes follow, and then only the
        // cyclic read is left.
        QTest::newRow("ten writes, a cyclic read")
            << 10 << 0 << 1 << QStringLiteral("WWWWWRWWWWWRR");
        // With no cyclic read the sixth turn returns nothing although five writes are still
        // waiting. It resets the bursts, so the call after it goes on with the writes; a caller
        // must not take an empty turn to mean that the lists are empty.
        QTest::newRow("ten writes alone") << 10 << 0 << 0 << QStringLiteral("WWWWW-WWWWW--");
        QTest::newRow("seven once-reads alone") << 0 << 7 << 0 << QStringLiteral("OOOOO-OO-");
        // Five writes and five once-reads are followed by the first cyclic read. After the reset
        // the sixth write and the sixth once-read are served, and then the two cyclic reads take
        // turns.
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
            driver->writeList.append(writeItem(os350test::item()
                                                   .area(7)
                                                   .address(i)
                                                   .count(1)
                                                   .data(hex("0100"))
                                                   .station(1)
                                                   .hostSubKey(-1)));
        for (int i = 0; i < onceReads; ++i)
            driver->onceReadList.append(readItem(os350test::item()
                                                     .area(7)
                                                     .address(100 + i)
                                                     .count(1)
                                                     .station(1)
                                                     .hostKey(i)
                                                     .hostSubKey(0)));
        for (int i = 0; i < cyclic; ++i)
            driver->readList.append(readItem(
                os350test::item().area(7).address(200 + i).count(1).station(1).hostSubKey(-1)));

        QString got;
        int nextWrite = 0, nextOnce = 0, nextCyclic = 0;
        for (int step = 0; step < served.size(); ++step) {
            // The flag is cleared before each step so that a 1 can only have been set by the call
            // that follows, and not by an earlier step or by a round completed in dataCom.
            info.cycleComplete = 0;
            RequestRecord *r = driver->comCommunication();
            QCOMPARE(info.cycleComplete, r ? 0 : 1);
            if (!r) {
                got += QLatin1Char('-');
                // An empty turn leaves both burst counts at zero, which is what lets the waiting
                // writes go on in the next call.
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
                // The remainder is taken before 200 is added: with three cyclic reads the
                // addresses run 200, 201, 202, 200, 201. The separate address ranges, from 0, 100
                // and 200, also tell from which list an item really came.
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
        driver->writeList.append(writeItem(os350test::item()
                                               .area(7)
                                               .address(0)
                                               .count(1)
                                               .data(hex("0100"))
                                               .station(1)
                                               .hostSubKey(-1)));
        RequestRecord *first = driver->comCommunication();
        QVERIFY(first);
        const QByteArray frame = first->frame;
        // A second write is put at the head of the list and the framing is switched. Had the
        // driver looked at the list or encoded again, either the item or the frame would come out
        // different.
        driver->writeList.prepend(writeItem(os350test::item()
                                                .area(9)
                                                .address(5)
                                                .count(1)
                                                .data(hex("0200"))
                                                .station(1)
                                                .hostSubKey(-1)));
        info.encapsulated = 1;
        QCOMPARE(driver->comCommunication(), first);
        QCOMPARE(first->frame, frame);
        QCOMPARE(driver->sendQueue.size(), 1);
        // Handing the request out again doesn't count as another turn: the burst still stands at
        // the one write that was taken from the list.
        QCOMPARE(driver->writeBurst, 1);

        // This thread holds the lock while another one makes the call, so the call can return in
        // time only if it doesn't need the lock.
        driver->listMutex.lock();
        auto again = std::async(std::launch::async, [this] { return driver->comCommunication(); });
        const bool returned = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The lock is released before the result is checked. A failed check returns from the test,
        // and the future's destructor would then wait for a call that could never get the lock.
        driver->listMutex.unlock();
        QVERIFY2(returned, "ComCommunication waited for the list lock");
        QCOMPARE(again.get(), first);
    }

    // The counts and the flag start from values that must change, while the current list must stay
    // at 2: a turn that serves nothing doesn't claim to have served a list.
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
        VarRecord a = readItem(
            os350test::item().area(7).address(0).count(1).station(1).hostKey(5).hostSubKey(6));
        a.addressText = QStringLiteral("1");
        VarRecord b = a;
        // Only the text is changed; the copied address is still 0. The address 10 checked further
        // down therefore shows that the driver works out the address from the text when the item
        // is added.
        b.addressText = QStringLiteral("11");
        VarRecord c = a;
        c.hostSubKey = 7;
        // The return value is the length of the list after adding, so duplicates are not merged
        // when they are queued. They are told apart later, when the result is to be reported.
        QCOMPARE(driver->addListOnceReadVar(&a, 0), 1);
        QCOMPARE(driver->addListOnceReadVar(&b, 0), 2);
        QCOMPARE(driver->addListOnceReadVar(&c, 0), 3);

        QCOMPARE(answerNext(), 1);
        // The first answer is silent because another read with host keys 5 and 6 is still queued.
        // The keys decide this and not the address: the two reads are at addresses 0 and 10.
        QVERIFY(calls.isEmpty());
        QCOMPARE(driver->lastResult.address, 0);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1));
        QCOMPARE(driver->lastResult.address, 10);
        // The setting is changed between two answers to show that it is read when the callback is
        // made, not when the item was queued.
        info.callbackArg = -4;
        QCOMPARE(answerNext(), 1);
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1) << call(-4, 5, 7, 1));
    }

    // Of the once-reads a give-up drops, those of the current link report
    // their failure, and of several with the same host keys only the last
    // one does, counting the item given up and the reads still queued.
    void droppedOnceReadsReport_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("failingKey"); // -1: a write fails
        QTest::addColumn<QStringList>("reported");
        QTest::addColumn<QString>("onceReadsLeft");
        // The dropped reads report in list order. The read with keys 5 and 6 comes last because
        // its earlier duplicates keep silent and the one at address 5 speaks for them.
        const QStringList all = {call(77, 8, 1, 2), call(77, 8, 2, 2), call(77, 5, 6, 2)};
        QTest::newRow("one station, a write fails") << 0 << -1 << all << QString();
        // The failed write is of station 1, so addresses 0 to 3 are dropped and 4 and 5 stay. Only
        // keys 8 and 1 report: the two reads with keys 5 and 6 have a duplicate still waiting at
        // address 5, and the read of another link is never reported.
        QTest::newRow("several stations, a write fails")
            << 1 << -1 << QStringList{call(77, 8, 1, 2)} << QStringLiteral("4 5");
        QTest::newRow("one station, a read of a queued variable fails")
            << 0 << 5 << all << QString();
        QTest::newRow("one station, a read of another variable fails")
            << 0 << 9 << QStringList{call(77, 9, 9, 2)} + all << QString();
    }
    void droppedOnceReadsReport() {
        QFETCH(int, multiStation);
        QFETCH(int, failingKey);
        QFETCH(QStringList, reported);
        QFETCH(QString, onceReadsLeft);
        info.multiStation = multiStation;
        info.retryLimit = 0;
        info.linkId = 2;
        if (failingKey < 0) {
            VarRecord w = writeItem(os350test::item()
                                        .area(7)
                                        .address(9)
                                        .count(1)
                                        .data(hex("0100"))
                                        .station(1)
                                        .hostSubKey(-1));
            w.linkId = 2;
            driver->writeList << w;
        } else {
            VarRecord g = readItem(os350test::item()
                                       .area(7)
                                       .address(9)
                                       .count(1)
                                       .station(1)
                                       .hostKey(failingKey)
                                       .hostSubKey(failingKey == 5 ? 6 : 9));
            g.linkId = 2;
            driver->onceReadList << g;
        }
        // At addresses 0..5: A and B read one variable, C is of another
        // link, E and F are of station 2, and F reads A's variable again.
        const struct {
            int hostKey, hostSubKey, station, linkId;
        } queued[] = {{5, 6, 1, 2}, {5, 6, 1, 2}, {5, 7, 1, 1},
                      {8, 1, 1, 2}, {8, 2, 2, 2}, {5, 6, 2, 2}};
        // The address doubles as the index into the table above, so the list of addresses left
        // over tells directly which entries survived.
        int address = 0;
        for (const auto &q : queued) {
            VarRecord r = readItem(os350test::item()
                                       .area(7)
                                       .address(address++)
                                       .count(1)
                                       .station(q.station)
                                       .hostKey(q.hostKey)
                                       .hostSubKey(q.hostSubKey));
            r.linkId = q.linkId;
            driver->onceReadList << r;
        }
        driver->writeList << writeItem(os350test::item()
                                           .area(7)
                                           .address(20)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(2)
                                           .hostSubKey(-1));

        // The exact code depends on the host key and the link and isn't the point here. Eleven is
        // the smallest failure code, so this just makes sure that the item was given up, not
        // repeated (0) or missing (-1).
        QVERIFY(failNext() >= 11);
        QCOMPARE(calls, reported);
        QCOMPARE(addressesOf(driver->onceReadList), onceReadsLeft);
        // The write of station 2 shows the same rule for the other list: it goes with a single
        // station and stays when several stations are told apart.
        QVERIFY(driver->writeList.isEmpty() == (multiStation == 0));
    }

    // From inside the callback, on the exchange thread, the calls that need
    // the list lock do nothing and return at once (0, null, or the
    // last-result record as it is); the others work as anywhere else.
    // Calls the entry point named in a test row with items and values of
    // its own (host key 99, address 20); `read` receives what GetRegisterData
    // gives.
    qlonglong callEntry(const QString &callName, QByteArray *read = nullptr) {
        const VarRecord w = writeItem(os350test::item()
                                          .area(7)
                                          .address(20)
                                          .count(1)
                                          .data(hex("3412"))
                                          .station(1)
                                          .hostKey(99)
                                          .hostSubKey(-1));
        VarRecord r = readItem(
            os350test::item().area(7).address(20).count(1).station(1).hostKey(99).hostSubKey(0));
        const QString name = QStringLiteral("n");
        const QString text = QStringLiteral("21");
        // DataCom is expected to hand back the address of the same record as always, so the
        // pointer is enough for the comparison made below.
        const VarRecord *lastBefore = &driver->lastResult;
        if (callName == QLatin1String("AddListWriteVar"))
            return driver->addListWriteVar(&w, 0);
        if (callName == QLatin1String("AddListWriteVar direct"))
            return driver->addListWriteVar(&w, 1);
        if (callName == QLatin1String("AddListOnceReadVar"))
            return driver->addListOnceReadVar(&r, 0);
        if (callName == QLatin1String("AddListOnceReadVar direct"))
            return driver->addListOnceReadVar(&r, 1);
        if (callName == QLatin1String("ReCreatReadVarList")) {
            QList<HostVarDesc> list;
            HostVarDesc d{};
            d.addressText = text;
            d.areaType = 7;
            d.count = 1;
            list << d;
            return driver->reCreatReadVarList(&list);
        }
        if (callName == QLatin1String("AddListReadVar"))
            return driver->addListReadVar(&r);
        // Both write modes run through this one branch. The mode is not an argument; the test
        // reads it from the row's name and puts it into the settings beforehand.
        if (callName.startsWith(QLatin1String("SetRegisterData"))) {
            const QByteArray value = hex("3412");
            return driver->setRegisterData(&name, 7, &text, 1, &value, 1, 99, 0);
        }
        if (callName == QLatin1String("GetRegisterData")) {
            // Text "11" is address 10, the word that the once-read in the calling test has just
            // asked for. This shows whether the value is already in the cache while the callback
            // runs.
            const QString at = QStringLiteral("11");
            QByteArray unused;
            // Callers that don't care about the value pass no buffer, and the local one stands in
            // for it, so the driver always gets a valid pointer.
            return driver->getRegisterData(7, &at, 1, read ? read : &unused, 1);
        }
        if (callName == QLatin1String("RegistCallBackFuncIntf"))
            return driver->registCallBackFuncIntf(recordCall, 42);
        if (callName == QLatin1String("FlashLocalRegister"))
            return driver->flashLocalRegister(1, 2, 3);
        if (callName == QLatin1String("ComCommunication"))
            return driver->comCommunication() != nullptr;
        if (callName == QLatin1String("DataCom")) {
            // The reply is well formed, a read answer of station 1 with one word. If the driver
            // took it as an answer, it would do so without complaint, so its doing nothing isn't
            // owed to a bad frame.
            const QByteArray reply = withCrc(hex("0103020000"));
            return driver->dataCom(&reply, int(reply.size())) == lastBefore;
        }
        // A misspelt row name stops the run here instead of passing as a call that did nothing.
        qFatal("no entry point named %s", qPrintable(callName));
        return -1;
    }
    void callsFromInsideTheCallback_data() {
        QTest::addColumn<int>("trigger");
        QTest::addColumn<QString>("callName");
        QTest::addColumn<qlonglong>("expected");
        const struct {
            const char *name;
            Trigger trigger;
        } triggers[] = {{"answered", Answered},
                        {"given up", GivenUp},
                        {"no frame", NoFrame},
                        {"dropped by a give-up", DroppedByGiveUp}};
        // Zero is the answer of calls that would need the list lock, and of ComCommunication
        // returning null. SetRegisterData in mode 0 and GetRegisterData work on the cache and
        // succeed, the registration gives back its user value 42, and 1 for DataCom means that the
        // last-result record came back.
        const struct {
            const char *name;
            qlonglong expected;
        } callsMade[] = {{"AddListWriteVar", 0},
                         {"AddListWriteVar direct", 0},
                         {"AddListOnceReadVar", 0},
                         {"AddListOnceReadVar direct", 0},
                         {"ReCreatReadVarList", 0},
                         {"AddListReadVar", 0},
                         {"SetRegisterData writeMode 2", 0},
                         {"SetRegisterData writeMode 0", 1},
                         {"GetRegisterData", 1},
                         {"RegistCallBackFuncIntf", 42},
                         {"FlashLocalRegister", 3},
                         {"ComCommunication", 0},
                         {"DataCom", 1}};
        // Each of the 4 triggers is combined with each of the 13 calls, which makes 52 rows. The
        // callback is reached on a different path for each trigger, so a call that behaves on one
        // path isn't enough.
        for (const auto &t : triggers)
            for (const auto &c : callsMade)
                QTest::addRow("%s, %s", t.name, c.name)
                    << int(t.trigger) << QString::fromLatin1(c.name) << c.expected;
    }
    void callsFromInsideTheCallback() {
        QFETCH(int, trigger);
        QFETCH(QString, callName);
        QFETCH(qlonglong, expected);
        info.retryLimit = 0;
        info.writeMode = callName.endsWith(QLatin1String("writeMode 2")) ? 2 : 0;
        // The write is served before the once-read and fails. The once-read is never sent; it is
        // dropped along with the write, and that is where its callback comes from.
        if (trigger == DroppedByGiveUp)
            driver->writeList << writeItem(os350test::item()
                                               .area(7)
                                               .address(0)
                                               .count(1)
                                               .data(hex("0100"))
                                               .station(1)
                                               .hostSubKey(-1));
        // Area 10 has no frame in the plain framing, so in that case the callback comes from
        // within comCommunication and not from dataCom.
        driver->onceReadList << readItem(os350test::item()
                                             .area(trigger == NoFrame ? 10 : 7)
                                             .address(10)
                                             .count(1)
                                             .station(1)
                                             .hostKey(5)
                                             .hostSubKey(6));
        // Two cyclic reads are there as something to lose: recreating the read list from inside
        // the callback would replace them, and adding to it would make three.
        driver->readList
            << readItem(os350test::item().area(7).address(300).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(301).count(1).station(1).hostSubKey(-1));

        // The call, with items and values of its own (host key 99, address 20).
        qlonglong result = -1;
        QByteArray read;
        auto callInside = [&] { result = callEntry(callName, &read); };
        insideCallback = callInside;

        // The exchange runs on its own thread because a call that waited for the lock held by its
        // own thread would never return.
        onOwnThread(
            [&] {
                if (trigger == Answered)
                    answerNext(hex("ABCD"));
                else if (trigger == NoFrame)
                    driver->comCommunication();
                else
                    failNext();
            },
            qPrintable(callName));
        insideCallback = nullptr;

        // Exactly one callback is expected for each trigger, so a call made inside it must not set
        // off another one.
        QCOMPARE(calls, QStringList() << call(77, 5, 6, trigger == Answered ? 1 : 2));
        QCOMPARE(result, expected);
        // Nothing of the call's own reached a list, and only a direct store
        // reached the cache.
        for (const QList<VarRecord> *list :
             {&driver->writeList, &driver->onceReadList, &driver->readList})
            for (const VarRecord &r : *list)
                QVERIFY(r.hostKey != 99 && r.address != 20);
        QCOMPARE(driver->readList.size(), 2);
        const bool stored = callName == QLatin1String("SetRegisterData writeMode 0");
        // Mode 0 stores the value straight into the cache, low byte first: "3412" becomes 0x1234.
        // In mode 2 the value would have to go through the write list, which isn't available here,
        // so the word stays 0.
        QCOMPARE(driver->wordArea7[20], std::uint16_t(stored ? 0x1234 : 0));
        // The reply word 0xABCD comes back with its low byte first, as CDAB. The new value is thus
        // in the cache before the callback runs; after a failure the word is still zero.
        if (callName == QLatin1String("GetRegisterData"))
            QCOMPARE(read, trigger == Answered ? hex("CDAB") : hex("0000"));
        // The exchange itself finished as usual (the once-read has host key
        // 5, the write 0).
        QVERIFY(driver->sendQueue.isEmpty());
        QVERIFY(driver->onceReadList.isEmpty());
        // The once-read given up has key 5, so 11 + 5 = 16, and the write has key 0, so 11.
        // Without a frame no exchange was finished, so there is no status to look at.
        if (trigger != NoFrame)
            QCOMPARE(driver->lastResult.status, trigger == Answered  ? 1
                                                : trigger == GivenUp ? 16
                                                                     : 11);
    }

    // While the callback runs, another thread's call waits for the list lock
    // and then works as usual.
    void callsFromAnotherThreadWait_data() {
        QTest::addColumn<QString>("callName");
        QTest::newRow("AddListWriteVar") << QStringLiteral("AddListWriteVar");
        QTest::newRow("AddListOnceReadVar") << QStringLiteral("AddListOnceReadVar");
        QTest::newRow("ReCreatReadVarList") << QStringLiteral("ReCreatReadVarList");
        QTest::newRow("AddListReadVar") << QStringLiteral("AddListReadVar");
        QTest::newRow("SetRegisterData writeMode 2") << QStringLiteral("SetRegisterData");
    }
    void callsFromAnotherThreadWait() {
        QFETCH(QString, callName);
        // Mode 2 sends SetRegisterData through the write list, which needs the lock. In mode 0 it
        // would write to the cache and not wait.
        info.writeMode = 2;
        driver->onceReadList << readItem(
            os350test::item().area(7).address(10).count(1).station(1).hostKey(5).hostSubKey(6));
        auto callOutside = [this, callName] { return int(callEntry(callName)); };
        // The future must outlive the callback. The destructor of a future from std::async waits
        // for its task, and the task waits for the lock that the callback's thread holds, so a
        // future local to the callback would deadlock.
        std::future<int> outside;
        bool waited = false;
        insideCallback = [&] {
            outside = std::async(std::launch::async, callOutside);
            // The other thread cannot get the lock while the callback runs.
            waited = outside.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
        };
        onOwnThread([this] { answerNext(); }, qPrintable(callName));
        insideCallback = nullptr;

        // The future is still without a task if the callback was never made; getting its result
        // would then be an error of its own rather than a clear test failure.
        QVERIFY(outside.valid());
        QVERIFY2(waited, "the other thread's call did not wait for the callback");
        QCOMPARE(outside.get(), 1);
        // In mode 2 SetRegisterData ends up in the write list just like AddListWriteVar. The two
        // calls not named here both fill the cyclic read list.
        const QList<VarRecord> &list = callName == QLatin1String("AddListWriteVar") ||
                                               callName == QLatin1String("SetRegisterData")
                                           ? driver->writeList
                                       : callName == QLatin1String("AddListOnceReadVar")
                                           ? driver->onceReadList
                                           : driver->readList;
        QCOMPARE(list.size(), 1);
        // For the calls that pass text, address 20 comes from "21"; for those that pass an item,
        // its own address and text agree on the same place.
        QCOMPARE(list.first().address, 20);
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1));
    }

    // Registering a callback takes no lock: it returns while another thread
    // holds the list lock, and the next callback goes to the new function.
    void registrationTakesNoListLock() {
        driver->listMutex.lock();
        auto registered = std::async(std::launch::async, [this] {
            return driver->registCallBackFuncIntf(
                [](int arg, int hostKey, int hostSubKey, int outcome) {
                    // The lambda has no captures, so it converts to the plain function pointer
                    // that the driver takes. It can still reach the recorded calls because they
                    // are not local to the test. The added word tells its calls from those of the
                    // function registered before.
                    calls << call(arg, hostKey, hostSubKey, outcome) + QStringLiteral(" new");
                },
                17);
        });
        const bool returned =
            registered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // As in the in-flight test, the lock is released before a check can leave the function.
        driver->listMutex.unlock();
        QVERIFY2(returned, "RegistCallBackFuncIntf waited for the list lock");
        QCOMPARE(registered.get(), 17);
        QCOMPARE(driver->callbackUser.load(), 17);
        driver->onceReadList << readItem(
            os350test::item().area(7).address(10).count(1).station(1).hostKey(5).hostSubKey(6));
        QCOMPARE(answerNext(), 1);
        // The first argument is still 77, from the settings, although 17 was registered. The
        // registered value is kept by the driver and returned, but it isn't what this callback
        // receives.
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1) + QStringLiteral(" new"));
    }

    // Without a registered callback nothing is called, whatever the outcome.
    void nullCallbackIsNeverCalled() {
        // The three once-reads go through the three ways a report can arise: an answer, an item
        // that no frame can be made for, and a give-up. A path that didn't look for a null
        // function pointer would crash here.
        driver->registCallBackFuncIntf(nullptr, 0);
        info.retryLimit = 0;
        driver->onceReadList.append(readItem(
            os350test::item().area(7).address(0).count(1).station(1).hostKey(5).hostSubKey(6)));
        driver->onceReadList.append(readItem(
            os350test::item().area(10).address(0).count(1).station(1).hostKey(5).hostSubKey(7)));
        driver->onceReadList.append(readItem(
            os350test::item().area(7).address(1).count(1).station(1).hostKey(5).hostSubKey(8)));
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->comCommunication(), nullptr); // area 10: no frame
        QCOMPARE(failNext(), 16);
        QVERIFY(calls.isEmpty());
    }

    // A give-up takes the pending writes and once-reads with it: all of them
    // with one station, those of the failed item's station with several. The
    // cyclic read list is never purged; the purged once-reads report their
    // failure, the purged writes nothing.
    void giveUpPurges_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<bool>("cyclicFails");
        QTest::addColumn<QString>("writesLeft");
        QTest::addColumn<QString>("onceReadsLeft");
        QTest::addColumn<QString>("cyclicAfter");
        QTest::addColumn<QStringList>("reported");
        const QStringList both = {call(77, 1, 0, 2), call(77, 2, 0, 2)};
        const QStringList second = {call(77, 2, 0, 2)};
        // With one station nothing pending survives, whichever station the items name. The cyclic
        // list keeps its order because none of its reads was served.
        QTest::newRow("one station, write fails")
            << 0 << false << QString() << QString() << QStringLiteral("300 301") << both;
        // The failed write is of station 2. It goes together with the write at address 2 and the
        // once-read at 101, while the write at 1 and the once-read at 100, both of station 1,
        // stay.
        QTest::newRow("several stations, write fails")
            << 1 << false << QStringLiteral("1") << QStringLiteral("100")
            << QStringLiteral("300 301") << second;
        QTest::newRow("one station, cyclic read fails")
            << 0 << true << QString() << QString() << QStringLiteral("301 300") << both;
        // Here the write at address 0 is of station 1, so it stays as well. The failed read isn't
        // removed either; it moves to the end of its list, which turns 300 301 into 301 300.
        QTest::newRow("several stations, cyclic read fails")
            << 1 << true << QStringLiteral("0 1") << QStringLiteral("100")
            << QStringLiteral("301 300") << second;
    }
    void giveUpPurges() {
        QFETCH(int, multiStation);
        QFETCH(bool, cyclicFails);
        QFETCH(QString, writesLeft);
        QFETCH(QString, onceReadsLeft);
        QFETCH(QString, cyclicAfter);
        QFETCH(QStringList, reported);
        info.multiStation = multiStation;
        info.retryLimit = 0;
        // The failing item is of station 2.
        driver->writeList << writeItem(os350test::item()
                                           .area(7)
                                           .address(0)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(cyclicFails ? 1 : 2)
                                           .hostSubKey(-1))
                          << writeItem(os350test::item()
                                           .area(7)
                                           .address(1)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(1)
                                           .hostSubKey(-1))
                          << writeItem(os350test::item()
                                           .area(7)
                                           .address(2)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(2)
                                           .hostSubKey(-1));
        driver->onceReadList
            << readItem(
                   os350test::item().area(7).address(100).count(1).station(1).hostKey(1).hostSubKey(
                       0))
            << readItem(
                   os350test::item().area(7).address(101).count(1).station(2).hostKey(2).hostSubKey(
                       0));
        driver->readList
            << readItem(os350test::item().area(7).address(300).count(1).station(2).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(301).count(1).station(1).hostSubKey(-1));
        // Writes and once-reads are waiting and would be served first. Setting both bursts to
        // their limit of five makes the next turn that of the cyclic list.
        if (cyclicFails) {
            driver->writeBurst = 5;
            driver->onceReadBurst = 5;
        }

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        // The expectations hold only if the item about to fail is of station 2, so this is made
        // sure before the failure is caused.
        QCOMPARE(r->item.station, 2);
        QCOMPARE(failNext(), 11);
        QCOMPARE(driver->lastResult.station, 2);
        QCOMPARE(addressesOf(driver->writeList), writesLeft);
        QCOMPARE(addressesOf(driver->onceReadList), onceReadsLeft);
        QCOMPARE(addressesOf(driver->readList), cyclicAfter);
        QCOMPARE(calls, reported);
    }

    // lastResult carries every field of the finished item but its data.
    void lastResultOfAWrite() {
        // The expected record is kept without data, because that is the one field lastResult
        // leaves out. The address text "4" has to agree with address 3, or the item would come
        // back changed.
        const os350test::ItemBuilder fields = os350test::item()
                                                  .write()
                                                  .hostKey(4)
                                                  .hostSubKey(5)
                                                  .linkId(0)
                                                  .name(QStringLiteral("motor speed"))
                                                  .addressText(QStringLiteral("4"))
                                                  .station(1)
                                                  .area(7)
                                                  .address(3)
                                                  .count(2)
                                                  .aux1(6)
                                                  .aux2(7);
        // Data is added to a copy of the builder, so the original stays usable for the comparison
        // at the end.
        const VarRecord w = os350test::ItemBuilder(fields).data(hex("34127856"));
        driver->addListWriteVar(&w, 0);
        QCOMPARE(answerNext(), 1);
        const VarRecord &last = driver->lastResult;
        QVERIFY(last.data.isEmpty());
        // Besides the missing data the status is the one difference: it is set to 1 by the good
        // reply. Comparing the whole description catches a field that is forgotten when the item
        // is copied.
        QCOMPARE(os350test::describe(last),
                 os350test::describe(os350test::ItemBuilder(fields).status(1)));
    }

    // The round is complete once more items of the current link have been
    // finished than the cyclic list holds; a failure starts it again. Items
    // of another link are not counted.
    void cycleCompletion() {
        info.retryLimit = 0;
        driver->readList
            << readItem(os350test::item().area(7).address(0).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(1).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(2).count(1).station(1).hostSubKey(-1));
        info.cycleComplete = 0;
        // With three cyclic reads the position climbs to 3 without completing the round. It takes
        // the fourth good answer to go past the length of the list, set the flag and return the
        // position to 0.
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

        // The failure clears the flag, and with it counting starts again, so the next good answer
        // brings the position to 1.
        QCOMPARE(failNext(), 11);
        QCOMPARE(info.cycleComplete, 0);
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(answerNext(), 1);
        QCOMPARE(driver->cyclePosition, 1);

        // The items were made under link 0, so from here on they belong to another link. Their
        // answers give 100 and leave both the position and the flag alone.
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
        // The second write is an ordinary one. It shows that the item before it doesn't block the
        // list.
        driver->writeList << writeItem(os350test::item()
                                           .area(areaType)
                                           .address(4)
                                           .count(1)
                                           .data(hex("0112"))
                                           .station(1)
                                           .hostSubKey(-1))
                          << writeItem(os350test::item()
                                           .area(7)
                                           .address(9)
                                           .count(1)
                                           .data(hex("3412"))
                                           .station(1)
                                           .hostSubKey(-1));
        QCOMPARE(driver->comCommunication(), nullptr);
        QVERIFY(driver->sendQueue.isEmpty());
        QCOMPARE(addressesOf(driver->writeList), QStringLiteral("9"));
        // The dropped write counts towards the burst of five as if it had been sent.
        QCOMPARE(driver->writeBurst, 1);
        // For a bit area the first data byte, 01, sets the bit at address 4, which is 0x10 in byte
        // 0.
        if (areaType >= 0 && areaType <= 4)
            QCOMPARE(os350test::bitArea(*driver, areaType).data[0], std::uint8_t(0x10));
        // For a word area the bytes 01 12 are one word with the low byte first, 0x1201, stored at
        // index 4. Areas 10 and -1 have no cache, so there is nothing to check for them.
        if (areaType >= 5 && areaType <= 9)
            QCOMPARE(os350test::wordArea(*driver, areaType).data[4], std::uint16_t(0x1201));

        RequestRecord *next = driver->comCommunication();
        QVERIFY(next);
        QCOMPARE(next->item.address, 9);
        QCOMPARE(dataCom(replyTo(*next)), 1);
        QVERIFY(driver->writeList.isEmpty());
    }

    // A once-read the framing cannot serve is dropped and reported as failed,
    // unless another queued once-read of the same variable will report or
    // it was made under another link.
    void unframeableOnceReadIsDropped_data() {
        QTest::addColumn<int>("nextSubKey");
        QTest::addColumn<int>("linkId");
        QTest::addColumn<bool>("reported");
        // The settings are on link 0. What decides the report is whether the second read repeats
        // host keys 5 and 6, in which case it will report for both, and whether the item's own
        // link matches.
        QTest::newRow("another variable queued") << 7 << 0 << true;
        QTest::newRow("the same variable queued") << 6 << 0 << false;
        QTest::newRow("made under another link") << 7 << 1 << false;
    }
    void unframeableOnceReadIsDropped() {
        QFETCH(int, nextSubKey);
        QFETCH(int, linkId);
        QFETCH(bool, reported);
        VarRecord unframeable = readItem(
            os350test::item().area(10).address(0).count(1).station(1).hostKey(5).hostSubKey(6));
        // Only the first item gets the link number. The second stays on the current link, so its
        // own success is reported in all rows.
        unframeable.linkId = linkId;
        driver->onceReadList
            << unframeable
            << readItem(
                   os350test::item().area(7).address(3).count(1).station(1).hostKey(5).hostSubKey(
                       nextSubKey));
        QCOMPARE(driver->comCommunication(), nullptr);
        QCOMPARE(addressesOf(driver->onceReadList), QStringLiteral("3"));
        // As with writes, an item dropped without a frame uses up one turn of its burst.
        QCOMPARE(driver->onceReadBurst, 1);
        QStringList expected;
        if (reported)
            expected << call(77, 5, 6, 2);
        QCOMPARE(calls, expected);

        // The next item is served normally, and its report is added after the one for the dropped
        // item, if there was one.
        QCOMPARE(answerNext(), 1);
        expected << call(77, 5, nextSubKey, 1);
        QCOMPARE(calls, expected);
        QVERIFY(driver->onceReadList.isEmpty());
    }

    // A cyclic read the framing cannot serve goes to the end of the round so
    // that the others are still polled.
    void unframeableCyclicReadMovesOn() {
        driver->readList
            << readItem(os350test::item().area(-1).address(0).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(1).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(7).address(2).count(1).station(1).hostSubKey(-1));
        QCOMPARE(driver->comCommunication(), nullptr);
        // The read without a frame went from the head to the end. If it stayed at the head, each
        // cyclic turn would find it again and the other two would never be read.
        QCOMPARE(addressesOf(driver->readList), QStringLiteral("1 2 0"));
        QCOMPARE(answerNext(hex("ABCD")), 1);
        QCOMPARE(driver->wordArea7[1], std::uint16_t(0xABCD));
        QCOMPARE(answerNext(), 1);
        // Two answered reads have moved on as well, so the round is back where it started and the
        // first item will be tried again.
        QCOMPARE(addressesOf(driver->readList), QStringLiteral("0 1 2"));
    }

    // With the settings pointer null, both entry points must return without touching the lists.
    // The write stays queued and no list is named: 100 is none of the numbers 0, 1 and 2 that
    // stand for the three lists.
    void withoutSettings() {
        driver->setComInfo(nullptr);
        driver->writeList << writeItem(os350test::item()
                                           .area(7)
                                           .address(0)
                                           .count(1)
                                           .data(hex("0100"))
                                           .station(1)
                                           .hostSubKey(-1));
        driver->readList << readItem(
            os350test::item().area(7).address(0).count(1).station(1).hostSubKey(-1));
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
        // A write to area 8 gets a frame in this framing, while the plain framing drops it.
        driver->writeList << writeItem(os350test::item()
                                           .area(8)
                                           .address(4)
                                           .count(1)
                                           .data(hex("3412"))
                                           .station(1)
                                           .hostSubKey(-1));
        driver->onceReadList << readItem(
            os350test::item().area(7).address(10).count(2).station(1).hostKey(5).hostSubKey(6));
        driver->readList
            << readItem(os350test::item().area(1).address(8).count(1).station(1).hostSubKey(-1))
            << readItem(os350test::item().area(10).address(0).count(1).station(1).hostSubKey(-1));

        RequestRecord *r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 1);
        QCOMPARE(r->frameLength, 24);
        // The first byte of an encapsulated frame repeats the length of the whole frame, here 24
        // for a write and 22 for the reads below.
        QCOMPARE(int(std::uint8_t(r->frame.at(0))), 24);
        // The expected length is that of the Modbus reply with its CRC, not of the encapsulated
        // request, which is why replyTo works unchanged here.
        QCOMPARE(r->expectedLength, 8);
        QCOMPARE(dataCom(replyTo(*r)), 1);
        // The value comes from the item's data, "3412" with the low byte first. The echo made by
        // replyTo contains only zeros in its body.
        QCOMPARE(driver->wordArea8[4], std::uint16_t(0x1234));

        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 2);
        QCOMPARE(r->frameLength, 22);
        QCOMPARE(int(std::uint8_t(r->frame.at(0))), 22);
        QCOMPARE(dataCom(replyTo(*r, hex("12345678"))), 1);
        // Two words are read from address 10, so the four payload bytes fill two neighbouring
        // entries, high byte first.
        QCOMPARE(driver->wordArea7[10], std::uint16_t(0x1234));
        QCOMPARE(driver->wordArea7[11], std::uint16_t(0x5678));
        QCOMPARE(calls, QStringList() << call(77, 5, 6, 1));

        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(driver->currentList, 0);
        QCOMPARE(r->frameLength, 22);
        QCOMPARE(dataCom(replyTo(*r, hex("81"))), 1);
        // Bit address 8 is the first bit of the second byte, so the reply byte lands in entry 1.
        // It is stored whole although a single bit was asked for.
        QCOMPARE(driver->bitArea1[1], std::uint8_t(0x81));

        // Any area type gets a frame in this framing.
        r = driver->comCommunication();
        QVERIFY(r);
        QCOMPARE(r->item.areaType, 10);
        QCOMPARE(r->frameLength, 22);
    }
};

// No application object is created. The tests call the driver directly and wait on standard
// library futures, so they need neither an event loop nor a display.
QTEST_APPLESS_MAIN(DispatcherTest)
#include "tst_dispatcher.moc"
