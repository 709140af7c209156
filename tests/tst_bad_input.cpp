// SPDX-License-Identifier: MIT
// Every bad host input in one table: null pointers, calls before the
// settings, area types, counts and address texts out of range, block sizes
// below 1, and replies of odd lengths. Each row names its call and the result
// it must give; none may crash or touch memory outside the driver's storage.
#include "driver/ostrel_os350.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <climits>
#include <functional>
#include <memory>

namespace {

using os350test::bytes::withCrc;

struct Fixture : os350test::DriverFixture {
    Fixture() {
        reset();
        info.blockSize = 8;
        info.defaultStation = 1;
        info.writeMode = 2;
    }
    // Queues one read of 1 word (a 7-byte reply) and returns its request.
    RequestRecord *readInFlight(int areaType = 7) {
        VarRecord r = os350test::item().station(1).area(areaType).count(1).linkId(info.linkId);
        driver->addListReadVar(&r);
        return driver->comCommunication();
    }
    int dataCom(const QByteArray *reply, int length) {
        return driver->dataCom(reply, length)->status;
    }
};

const QString text(const char *s) {
    return QString::fromLatin1(s);
}

// A once-read at the address text, of the builder's fields: one word of
// area 7 unless named otherwise.
VarRecord onceRead(const char *address,
                   const os350test::ItemBuilder &fields = os350test::item().area(7).count(1)) {
    return os350test::ItemBuilder(fields).addressText(text(address));
}

int getWord(Fixture &f, const char *address, int areaType = 7, int count = 1) {
    const QString a = text(address);
    QByteArray out("unchanged");
    const int result = f.driver->getRegisterData(areaType, &a, 1, &out, count);
    if (result == 0 && out != QByteArray("unchanged"))
        return -100; // a refused call must leave `out` alone
    return result;
}

int setValues(Fixture &f, int areaType, const char *address, int count,
              QByteArray data = QByteArray(8, '\1')) {
    const QString name = text("n"), a = text(address);
    return f.driver->setRegisterData(&name, areaType, &a, 1, &data, count, 0, 0);
}

struct Case {
    const char *name;
    std::function<long long(Fixture &)> run;
    long long expected;
};

const Case cases[] = {
    // Before the settings are handed over.
    {"ComCommunication before SetComInfo",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         return (long long)(f.driver->comCommunication() != nullptr);
     },
     0},
    {"DataCom before SetComInfo gives status 1",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         return f.dataCom(nullptr, 5);
     },
     1},
    {"GetRegisterData before SetComInfo",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         return getWord(f, "1");
     },
     0},
    {"SetRegisterData before SetComInfo",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         return setValues(f, 7, "1", 1);
     },
     0},
    {"AddListOnceReadVar before SetComInfo",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         VarRecord r = onceRead("1");
         return f.driver->addListOnceReadVar(&r, 0);
     },
     0},
    {"ReCreatReadVarList before SetComInfo",
     [](Fixture &f) {
         f.driver->setComInfo(nullptr);
         QList<HostVarDesc> list;
         list.append(HostVarDesc{});
         return f.driver->reCreatReadVarList(&list);
     },
     0},
    // Null pointers.
    {"AddListWriteVar null item", [](Fixture &f) { return f.driver->addListWriteVar(nullptr, 0); },
     0},
    {"AddListWriteVar null item, direct",
     [](Fixture &f) { return f.driver->addListWriteVar(nullptr, 1); }, 0},
    {"AddListOnceReadVar null item",
     [](Fixture &f) { return f.driver->addListOnceReadVar(nullptr, 0); }, 0},
    {"AddListReadVar null item", [](Fixture &f) { return f.driver->addListReadVar(nullptr); }, 0},
    {"ReCreatReadVarList null list",
     [](Fixture &f) { return f.driver->reCreatReadVarList(nullptr); }, 0},
    {"GetRegisterData null address",
     [](Fixture &f) {
         QByteArray out;
         return f.driver->getRegisterData(7, nullptr, 1, &out, 1);
     },
     0},
    {"GetRegisterData null out",
     [](Fixture &f) {
         const QString a = text("1");
         return f.driver->getRegisterData(7, &a, 1, nullptr, 1);
     },
     0},
    {"SetRegisterData null name",
     [](Fixture &f) {
         const QString a = text("1");
         const QByteArray d(2, '\0');
         return f.driver->setRegisterData(nullptr, 7, &a, 1, &d, 1, 0, 0);
     },
     0},
    {"SetRegisterData null data",
     [](Fixture &f) {
         const QString n = text("n"), a = text("1");
         return f.driver->setRegisterData(&n, 7, &a, 1, nullptr, 1, 0, 0);
     },
     0},
    {"SetRegisterData null address",
     [](Fixture &f) {
         const QString n = text("n");
         const QByteArray d(2, '\0');
         return f.driver->setRegisterData(&n, 7, nullptr, 1, &d, 1, 0, 0);
     },
     0},
    {"DataCom null reply, matching length: bad reply",
     [](Fixture &f) {
         f.readInFlight();
         return f.dataCom(nullptr, 7);
     },
     11},
    {"DataCom null reply, length 0: no reply",
     [](Fixture &f) {
         f.readInFlight();
         return f.dataCom(nullptr, 0);
     },
     41},
    {"once-read completes with a null callback",
     [](Fixture &f) {
         f.driver->registCallBackFuncIntf(nullptr, 0);
         VarRecord r = onceRead("1");
         f.driver->addListOnceReadVar(&r, 0);
         f.driver->comCommunication();
         const QByteArray reply = withCrc(QByteArray::fromHex("01030200 2a"));
         return f.dataCom(&reply, reply.size());
     },
     1},
    // Area types outside 0..9.
    {"SetRegisterData area -1", [](Fixture &f) { return setValues(f, -1, "1", 1); }, 0},
    {"SetRegisterData area 10", [](Fixture &f) { return setValues(f, 10, "1", 1); }, 0},
    {"GetRegisterData area 10 leaves out", [](Fixture &f) { return getWord(f, "1", 10); }, 1},
    {"GetRegisterData area -1 leaves out", [](Fixture &f) { return getWord(f, "1", -1); }, 1},
    {"cyclic read of area 10 gets no frame",
     [](Fixture &f) { return (long long)(f.readInFlight(10) != nullptr); }, 0},
    {"cyclic read of area -1 gets no frame",
     [](Fixture &f) { return (long long)(f.readInFlight(-1) != nullptr); }, 0},
    {"encapsulated read of area 10 still frames",
     [](Fixture &f) {
         f.info.encapsulated = 1;
         return f.readInFlight(10)->frameLength;
     },
     22},
    // Counts.
    {"GetRegisterData count 0", [](Fixture &f) { return getWord(f, "1", 7, 0); }, 1},
    {"GetRegisterData count -1", [](Fixture &f) { return getWord(f, "1", 7, -1); }, 1},
    {"GetRegisterData count 2^31-1", [](Fixture &f) { return getWord(f, "1", 7, INT_MAX); }, 0},
    {"GetRegisterData up to address 65536", [](Fixture &f) { return getWord(f, "65536", 7, 1); },
     1},
    {"GetRegisterData past address 65536", [](Fixture &f) { return getWord(f, "65536", 7, 2); }, 0},
    {"SetRegisterData count 0", [](Fixture &f) { return setValues(f, 7, "1", 0); }, 0},
    {"SetRegisterData count -1", [](Fixture &f) { return setValues(f, 7, "1", -1); }, 0},
    {"SetRegisterData count 2^31-1", [](Fixture &f) { return setValues(f, 7, "1", INT_MAX); }, 0},
    {"SetRegisterData bits count 2^31-1", [](Fixture &f) { return setValues(f, 2, "1", INT_MAX); },
     0},
    {"SetRegisterData direct count -1 stores nothing",
     [](Fixture &f) {
         f.info.writeMode = 0;
         return setValues(f, 7, "1", -1) * 10 + f.driver->wordArea7[0];
     },
     10},
    {"once-read of 2^31-1 words is refused",
     [](Fixture &f) {
         f.info.blockSize = 1;
         VarRecord r = onceRead("1", os350test::item().area(7).count(INT_MAX));
         return f.driver->addListOnceReadVar(&r, 0) * 10 + f.driver->onceReadList.size();
     },
     0},
    {"write of 2^31-1 words gets no frame and leaves",
     [](Fixture &f) {
         VarRecord w = os350test::item().write().station(1).area(7).count(INT_MAX);
         f.driver->addListWriteVar(&w, 0);
         return (long long)(f.driver->comCommunication() != nullptr) * 10 +
                f.driver->writeList.size();
     },
     0},
    // Address texts.
    {"address \"\"", [](Fixture &f) { return getWord(f, ""); }, 0},
    {"address \"0\"", [](Fixture &f) { return getWord(f, "0"); }, 0},
    {"address \"-5\"", [](Fixture &f) { return getWord(f, "-5"); }, 0},
    {"address \"abc\"", [](Fixture &f) { return getWord(f, "abc"); }, 0},
    {"address \"99999999999\"", [](Fixture &f) { return getWord(f, "99999999999"); }, 0},
    {"once-read address \"abc\"",
     [](Fixture &f) {
         VarRecord r = onceRead("abc");
         return f.driver->addListOnceReadVar(&r, 0);
     },
     0},
    {"SetRegisterData address \"0\"", [](Fixture &f) { return setValues(f, 7, "0", 1); }, 0},
    // Block sizes below 1.
    {"block size 0: once-read",
     [](Fixture &f) {
         f.info.blockSize = 0;
         VarRecord r = onceRead("1");
         return f.driver->addListOnceReadVar(&r, 0);
     },
     0},
    {"block size -1: read list rebuild",
     [](Fixture &f) {
         f.info.blockSize = -1;
         VarRecord r;
         f.driver->addListReadVar(&r);
         QList<HostVarDesc> list;
         list.append(HostVarDesc{});
         list[0].addressText = text("1");
         list[0].areaType = 7;
         list[0].count = 1;
         return f.driver->reCreatReadVarList(&list) * 10 + f.driver->readList.size();
     },
     0},
    {"block size 0: word write",
     [](Fixture &f) {
         f.info.blockSize = 0;
         return setValues(f, 7, "1", 4);
     },
     0},
    // Replies of odd lengths to a read expecting 7 bytes.
    {"reply of length 0",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply;
         return f.dataCom(&reply, 0);
     },
     41},
    {"reply of length 1",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply(1, '\1');
         return f.dataCom(&reply, 1);
     },
     71},
    {"reply of length 2",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply = QByteArray::fromHex("ffff");
         return f.dataCom(&reply, 2);
     },
     71},
    {"reply of length -1",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply(7, '\0');
         return f.dataCom(&reply, -1);
     },
     71},
    {"length 7 with a 3-byte buffer",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply(3, '\1');
         return f.dataCom(&reply, 7);
     },
     11},
    {"length 100 with a 7-byte buffer",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply = withCrc(QByteArray::fromHex("0103020001"));
         return f.dataCom(&reply, 100);
     },
     71},
    {"reply longer than expected",
     [](Fixture &f) {
         f.readInFlight();
         const QByteArray reply = withCrc(QByteArray::fromHex("0103020001")) + QByteArray(50, 'x');
         return f.dataCom(&reply, reply.size());
     },
     71},
    {"DataCom with nothing in flight",
     [](Fixture &f) {
         const QByteArray reply(7, '\0');
         return f.dataCom(&reply, 7);
     },
     1},
};

} // namespace

class BadInputTest : public QObject {
    Q_OBJECT

  private slots:
    void badInput_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(sizeof cases / sizeof cases[0]); ++i)
            QTest::newRow(cases[i].name) << i;
    }
    void badInput() {
        QFETCH(int, index);
        Fixture f;
        // The storage after the static areas stays as it was.
        f.driver->flashLocalRegister(0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A);
        QCOMPARE(cases[index].run(f), cases[index].expected);
        QCOMPARE(f.driver->flashArg0 & f.driver->flashArg1 & f.driver->flashArg2, 0x5A5A5A5A);
        QVERIFY(f.driver->lastResult.data.isEmpty());
    }
};

QTEST_APPLESS_MAIN(BadInputTest)
#include "tst_bad_input.moc"
