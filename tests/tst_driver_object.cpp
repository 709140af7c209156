// SPDX-License-Identifier: MIT
// The driver object: its state after construction, the small entry points,
// address conversion, and how encoded requests join the send queue.
#include "driver/ostrel_os350.h"
#include "encoding/framing.h"
#include "lists/address_text.h"

#include "tests/support/driver_fixture.h"

#include "tests/support/bytes.h"
#include "tests/support/items.h"

#include <QtTest>

#include <memory>

namespace {

using os350test::bytes::hex;

using os350test::item;

// An item as the builder names it, at station 1 with host keys 5 and 6,
// named "v" at address text "1".
VarRecord driverItem(const os350test::ItemBuilder &fields) {
    return os350test::ItemBuilder(fields)
        .hostKey(5)
        .hostSubKey(6)
        .name(QStringLiteral("v"))
        .addressText(QStringLiteral("1"))
        .station(1);
}

bool allZero(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

} // namespace

class DriverObjectTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

  private slots:
    void init() { reset(false); }

    void freshDriver() {
        QCOMPARE(driver->comInfo, nullptr);
        QVERIFY(driver->readList.isEmpty() && driver->writeList.isEmpty() &&
                driver->onceReadList.isEmpty() && driver->spareList.isEmpty() &&
                driver->sendQueue.isEmpty() && driver->stationBlocks.isEmpty());
        QVERIFY(driver->callback == nullptr);
        QCOMPARE(driver->currentList, 100);
        QCOMPARE(driver->writeBurst, 0);
        QCOMPARE(driver->onceReadBurst, 0);
        QCOMPARE(driver->cyclePosition, 0);
        QCOMPARE(driver->lastExchangeFailed.load(), false);
        QVERIFY(driver->lastResult.name.isEmpty() && driver->lastResult.addressText.isEmpty() &&
                driver->lastResult.data.isEmpty());
        // The ten areas lie back to back and are all zero.
        const char *first = reinterpret_cast<const char *>(driver->bitArea0);
        const char *end = reinterpret_cast<const char *>(driver->wordArea9 + 256);
        QCOMPARE(end - first, qsizetype(224 + 2 * (32 + 32 + 1024 + 256 + 256)));
        QVERIFY(allZero(first, std::size_t(end - first)));
        QCOMPARE(driver->flashArg0 | driver->flashArg1 | driver->flashArg2, 0);
    }

    void smallEntryPoints() {
        info.reserved40 = 7;
        info.reserved52 = 8;
        info.blockSize = 64;
        QCOMPARE(driver->setComInfo(&info), &info);
        QCOMPARE(info.reserved40, 0);
        QCOMPARE(info.reserved52, 0);
        QCOMPARE(info.blockSize, 64);

        // A second block takes over at once; lists are kept.
        driver->writeList.append(
            driverItem(item().write().area(7).address(0).count(1).data(hex("0100"))));
        ComInfo other{};
        other.reserved40 = 3;
        QCOMPARE(driver->setComInfo(&other), &other);
        QCOMPARE(driver->comInfo, &other);
        QCOMPARE(other.reserved40, 0);
        QCOMPARE(driver->writeList.size(), 1);

        auto cb = [](int, int, int, int) {};
        QCOMPARE(driver->registCallBackFuncIntf(cb, 42), 42);
        QVERIFY(driver->callback == static_cast<OS350Callback>(cb));
        QCOMPARE(driver->callbackUser.load(), 42);
        QCOMPARE(driver->registCallBackFuncIntf(nullptr, -3), -3);
        QVERIFY(driver->callback == nullptr);

        QCOMPARE(driver->flashLocalRegister(1, 2, 3), 3);
        QCOMPARE(driver->flashArg0, 1);
        QCOMPARE(driver->flashArg2, 3);
    }

    void addressFromText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("address");
        QTest::newRow("1") << QStringLiteral("1") << 0;
        QTest::newRow("100") << QStringLiteral("100") << 99;
        QTest::newRow("65536") << QStringLiteral("65536") << 65535;
        QTest::newRow("2147483647") << QStringLiteral("2147483647") << 2147483646;
        QTest::newRow("0") << QStringLiteral("0") << -1;
        QTest::newRow("-5") << QStringLiteral("-5") << -1;
        QTest::newRow("empty") << QString() << -1;
        QTest::newRow("abc") << QStringLiteral("abc") << -1;
        QTest::newRow("12abc") << QStringLiteral("12abc") << -1;
        QTest::newRow("0x10") << QStringLiteral("0x10") << -1;
        QTest::newRow("99999999999") << QStringLiteral("99999999999") << -1;
    }
    void addressFromText() {
        QFETCH(QString, text);
        QFETCH(int, address);
        QCOMPARE(os350::addressFromText(text), address);
    }

    void lastResultNeverCarriesData() {
        const VarRecord write =
            driverItem(item().write().area(7).address(3).count(1).data(hex("3412")));
        driver->copyToLastResult(write);
        // Every other field is the item's.
        const VarRecord expected = driverItem(item().write().area(7).address(3).count(1));
        QCOMPARE(os350test::describe(driver->lastResult), os350test::describe(expected));
        QVERIFY(driver->lastResult.data.isEmpty());
    }

    void readIsQueuedWithFrameCounters() {
        driver->setComInfo(&info);
        info.framesPerRequest = 3;
        info.framesDone = 2;
        driver->encodeRead(os350::modbusRtuFraming,
                           driverItem(item().read().area(5).address(0).count(10)));
        QCOMPARE(driver->sendQueue.size(), 1);
        QCOMPARE(driver->sendQueue.first().frame, hex("01030000000AC5CD"));
        QCOMPARE(driver->sendQueue.first().item.hostKey, 5);
        QCOMPARE(info.framesPerRequest, 1);
        QCOMPARE(info.framesDone, 0);

        // An area type the framing cannot read: nothing queued, counters kept.
        info.framesPerRequest = 3;
        driver->encodeRead(os350::modbusRtuFraming,
                           driverItem(item().read().area(10).address(0).count(1)));
        QCOMPARE(driver->sendQueue.size(), 1);
        QCOMPARE(info.framesPerRequest, 3);

        // The encapsulated framing reads any area type.
        driver->encodeRead(os350::encapsulatedFraming,
                           driverItem(item().read().area(10).address(0).count(1)));
        QCOMPARE(driver->sendQueue.size(), 2);
        QCOMPARE(driver->sendQueue.last().frameLength, 22);
        QCOMPARE(info.framesPerRequest, 1);
    }

    // The Modbus write encoder stores values in the cache unless the last
    // exchange failed, whether or not the area can be written.
    void modbusWriteThrough_data() {
        QTest::addColumn<int>("areaType");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("stored");
        QTest::newRow("area 7") << 7 << false << true << true;
        QTest::newRow("area 7 after failure") << 7 << true << true << false;
        QTest::newRow("area 8, not writable") << 8 << false << false << true;
        QTest::newRow("area 5 after failure") << 5 << true << false << false;
    }
    void modbusWriteThrough() {
        QFETCH(int, areaType);
        QFETCH(bool, failed);
        QFETCH(bool, queued);
        QFETCH(bool, stored);
        driver->setComInfo(&info);
        info.framesPerRequest = 3;
        info.framesDone = 2;
        driver->lastExchangeFailed = failed;
        driver->encodeWrite(
            os350::modbusRtuFraming,
            driverItem(item().write().area(areaType).address(4).count(1).data(hex("3412"))));
        QCOMPARE(driver->sendQueue.size(), queued ? 1 : 0);
        QCOMPARE(info.framesPerRequest, queued ? 1 : 3);
        QCOMPARE(info.framesDone, queued ? 0 : 2);
        QCOMPARE(os350test::wordArea(*driver, areaType).data[4],
                 std::uint16_t(stored ? 0x1234 : 0));
    }

    // The encapsulated write encoder always stores through and leaves the
    // frame counters to the host.
    void encapsulatedWriteThrough() {
        driver->setComInfo(&info);
        info.framesPerRequest = 3;
        info.framesDone = 2;
        driver->lastExchangeFailed = true;
        driver->encodeWrite(
            os350::encapsulatedFraming,
            driverItem(item().write().area(8).address(4).count(1).data(hex("3412"))));
        QCOMPARE(driver->sendQueue.size(), 1);
        QCOMPARE(driver->sendQueue.first().frameLength, 24);
        QCOMPARE(info.framesPerRequest, 3);
        QCOMPARE(info.framesDone, 2);
        QCOMPARE(driver->wordArea8[4], std::uint16_t(0x1234));
    }

    void encodersWithoutSettingsDoNothing() {
        driver->encodeRead(os350::modbusRtuFraming,
                           driverItem(item().read().area(5).address(0).count(1)));
        driver->encodeWrite(
            os350::modbusRtuFraming,
            driverItem(item().write().area(7).address(0).count(1).data(hex("3412"))));
        driver->encodeRead(os350::encapsulatedFraming,
                           driverItem(item().read().area(5).address(0).count(1)));
        driver->encodeWrite(
            os350::encapsulatedFraming,
            driverItem(item().write().area(7).address(0).count(1).data(hex("3412"))));
        QVERIFY(driver->sendQueue.isEmpty());
        QCOMPARE(driver->wordArea7[0], std::uint16_t(0));
    }
};

QTEST_APPLESS_MAIN(DriverObjectTest)
#include "tst_driver_object.moc"
