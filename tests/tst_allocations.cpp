// SPDX-License-Identifier: MIT
// The steady exchange loop allocates nothing: with Qt 6, once the loop runs,
// ComCommunication and DataCom reuse the finished request's record and frame
// and the station blocks' storage, in both station modes and in both
// framings, whatever the length of the read list.
#include "driver/ostrel_os350.h"
#include "encoding/checksums.h"

#include "tests/support/alloc_counter.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/items.h"

#include <QtTest>

#include <cstdint>

namespace {

// The reply of `station` to a read of `count` holding registers.
QByteArray wordReply(int station, int count) {
    QByteArray reply;
    reply.append(char(station));
    reply.append(char(3));
    reply.append(char(2 * count));
    for (int k = 0; k < 2 * count; ++k)
        reply.append(char(k));
    const int crc = os350::crc16Modbus(reinterpret_cast<const std::uint8_t *>(reply.constData()),
                                       int(reply.size()));
    reply.append(char(crc & 0xFF));
    reply.append(char(crc >> 8));
    return reply;
}

} // namespace

class AllocationsTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

  private slots:
    void init() {
        if (QT_VERSION < QT_VERSION_CHECK(6, 0, 0))
            QSKIP("Qt 5's list allocates a node per element");
        if (!benchalloc::available())
            QSKIP("allocations are not counted in this build");
        reset();
        info.blockSize = 64;
        info.defaultStation = 1;
        info.retryLimit = 3;
    }

    void steadyExchange_data() {
        QTest::addColumn<int>("multiStation");
        QTest::addColumn<int>("encapsulated");
        QTest::addColumn<int>("items");
        for (int multi : {0, 1})
            for (int encapsulated : {0, 1})
                for (int items : {1, 3, 1000})
                    QTest::addRow("multiStation %d encapsulated %d items %d", multi, encapsulated,
                                  items)
                        << multi << encapsulated << items;
    }
    void steadyExchange() {
        QFETCH(int, multiStation);
        QFETCH(int, encapsulated);
        QFETCH(int, items);
        info.multiStation = multiStation;
        info.encapsulated = encapsulated;
        for (int i = 0; i < items; ++i) {
            const VarRecord item = os350test::item()
                                       .station(1)
                                       .area(7)
                                       .address((10 * i) % 1000)
                                       .count(10)
                                       .name(QStringLiteral("v"))
                                       .addressText(QStringLiteral("1"));
            driver->addListReadVar(&item);
        }
        const QByteArray reply = wordReply(1, 10);
        auto exchange = [&] {
            RequestRecord *request = driver->comCommunication();
            return request ? driver->dataCom(&reply, int(reply.size()))->status : -1;
        };
        // Two rounds of the list: every block and the queue's room exist.
        for (int i = 0; i < 2 * items + 10; ++i)
            QCOMPARE(exchange(), 1);
        int good = 0;
        benchalloc::start();
        for (int i = 0; i < 3 * items + 10; ++i)
            good += exchange() == 1 ? 1 : 0;
        const std::size_t allocations = benchalloc::stop();
        QCOMPARE(good, 3 * items + 10);
        QCOMPARE(allocations, std::size_t(0));
    }
};

QTEST_APPLESS_MAIN(AllocationsTest)
#include "tst_allocations.moc"
