// SPDX-License-Identifier: MIT
// Loads the library, drives a few hundred exchanges through its entry
// points, unloads it, and does it again: run under LeakSanitizer, nothing the
// driver allocated may outlive an unload.
#include "driver/entry_points.h"
#include "encoding/checksums.h"
#include "tests/support/library_loader.h"

#include <QtTest>

namespace {

struct Api {
    decltype(&SetComInfo) setComInfo;
    decltype(&RegistCallBackFuncIntf) regist;
    decltype(&ComCommunication) comCommunication;
    decltype(&DataCom) dataCom;
    decltype(&AddListWriteVar) addWrite;
    decltype(&AddListOnceReadVar) addOnceRead;
    decltype(&ReCreatReadVarList) rebuild;
    decltype(&GetRegisterData) get;
    decltype(&SetRegisterData) set;
};

template <typename F> void resolve(const os350test::Library &library, F &f, const char *name) {
    f = library.function<F>(name);
    QVERIFY2(f, name);
}

int completions = 0;
void completed(int, int, int, int) {
    ++completions;
}

// A good reply of the expected length to a request: a read's payload is a
// counter, a write is echoed.
QByteArray answer(const RequestRecord &request, int serial) {
    QByteArray reply;
    if (request.expectedLength <= 0)
        return reply;
    if (request.replyDataLength == 0) {
        reply = request.frame.left(6);
    } else {
        reply.append(request.frame.at(0));
        reply.append(request.frame.at(1));
        reply.append(char(request.replyDataLength));
        for (int i = 0; i < request.replyDataLength; ++i)
            reply.append(char(serial + i));
    }
    const int crc =
        os350::crc16Modbus(reinterpret_cast<const std::uint8_t *>(reply.constData()), reply.size());
    reply.append(char(crc & 0xFF));
    reply.append(char(crc >> 8));
    return reply;
}

} // namespace

class TeardownTest : public QObject {
    Q_OBJECT

  private slots:
    void loadDriveUnload_data() {
        QTest::addColumn<int>("multiStation");
        QTest::newRow("one station") << 0;
        QTest::newRow("several stations") << 1;
    }
    void loadDriveUnload() {
        QFETCH(int, multiStation);
        for (int round = 0; round < 4; ++round) {
            os350test::Library library(OS350_LIBRARY_PATH);
            QVERIFY2(library.isLoaded(), library.errorText().constData());
            Api api{};
            resolve(library, api.setComInfo, "SetComInfo");
            resolve(library, api.regist, "RegistCallBackFuncIntf");
            resolve(library, api.comCommunication, "ComCommunication");
            resolve(library, api.dataCom, "DataCom");
            resolve(library, api.addWrite, "AddListWriteVar");
            resolve(library, api.addOnceRead, "AddListOnceReadVar");
            resolve(library, api.rebuild, "ReCreatReadVarList");
            resolve(library, api.get, "GetRegisterData");
            resolve(library, api.set, "SetRegisterData");

            ComInfo info{};
            info.blockSize = 8;
            info.defaultStation = 1;
            info.retryLimit = 1;
            info.writeMode = 2;
            info.multiStation = multiStation;
            api.setComInfo(&info);
            api.regist(completed, 0);

            // A fresh driver: the value the last round left in the cache
            // went with the unloaded library.
            const QString marked = QStringLiteral("1000");
            QByteArray mark;
            QCOMPARE(api.get(0, 7, &marked, 1, &mark, 1), 1);
            QCOMPARE(mark, QByteArray(2, 0));

            QList<HostVarDesc> variables;
            for (int t = 0; t < 10; ++t) {
                HostVarDesc d{};
                d.areaType = std::uint8_t(t);
                d.station = std::uint8_t(1 + t % 3);
                d.addressText = QString::number(3 + t);
                d.name = QStringLiteral("v%1").arg(t);
                d.count = 12;
                variables.append(d);
            }
            QVERIFY(api.rebuild(&variables) > 0);

            const QString name = QStringLiteral("w");
            completions = 0;
            for (int n = 0; n < 300; ++n) {
                if (n % 20 == 0) {
                    const QString address = QString::number(1 + n % 30);
                    const QByteArray values(6, char(n));
                    api.set(&name, 7, &address, 1 + n % 3, &values, 3, n, 0);
                    VarRecord once;
                    once.addressText = address;
                    once.areaType = n % 10;
                    once.count = 4;
                    once.station = 1 + n % 3;
                    once.hostKey = n;
                    api.addOnceRead(&once, 0);
                }
                RequestRecord *request = api.comCommunication();
                if (!request)
                    continue;
                // Every seventh exchange gets no reply, so repeats and
                // give-ups are part of the run.
                const QByteArray reply = n % 7 == 3 ? QByteArray() : answer(*request, n);
                QVERIFY(api.dataCom(&reply, reply.size()) != nullptr);
            }
            QVERIFY(completions > 0);
            QByteArray out;
            const QString first = QStringLiteral("3");
            QCOMPARE(api.get(0, 7, &first, 1, &out, 12), 1);
            QCOMPARE(out.size(), 24);

            info.writeMode = 0; // stored straight into the cache
            const QByteArray value("\x5A\xA5", 2);
            QCOMPARE(api.set(&name, 7, &marked, 1, &value, 1, 0, 0), 1);
            QCOMPARE(api.get(0, 7, &marked, 1, &mark, 1), 1);
            QCOMPARE(mark, value);
            QVERIFY2(library.unload(), library.errorText().constData());
        }
    }
};

QTEST_APPLESS_MAIN(TeardownTest)
#include "tst_teardown.moc"
