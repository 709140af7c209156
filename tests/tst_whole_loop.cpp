// SPDX-License-Identifier: MIT
// From the host's variable list to values read back: the read list is built
// from variables of every area, every frame is answered from a scripted
// PLC's memory, and every variable must then read the PLC's value; host
// writes must reach the PLC as the right frames.
#include "driver/ostrel_os350.h"

#include "tests/support/driver_fixture.h"
#include "tests/support/exchange.h"
#include "tests/support/scripted_plc.h"

#include <QtTest>

#include <memory>

using os350test::ScriptedPlc;

namespace {

struct Variable {
    int areaType;
    int address; // 1-based, as the host writes it
    int count;
    int station;
};

// Variables of every area, inside the single-station cache's areas, some
// overlapping, some far apart, some longer than one block.
const Variable variables[] = {
    {0, 1, 5, 1},    {0, 20, 12, 1},   {1, 9, 1, 1},   {1, 60, 40, 1},  {2, 100, 30, 1},
    {2, 130, 3, 1},  {2, 900, 100, 1}, {3, 7, 9, 1},   {4, 250, 6, 1},  {5, 1, 4, 1},
    {5, 3, 30, 1},   {6, 10, 3, 1},    {7, 10, 3, 1},  {7, 500, 70, 1}, {7, 1000, 24, 1},
    {8, 200, 50, 1}, {9, 1, 1, 1},     {9, 250, 7, 1},
};

int modbusValue(ScriptedPlc &plc, int station, int areaType, int address) {
    const int at = address + ScriptedPlc::areaOffset(areaType);
    if (areaType >= 5)
        return plc.holding(station, at);
    return ScriptedPlc::areaIsInputs(areaType) ? plc.input(station, at) : plc.coil(station, at);
}

void fillPlc(ScriptedPlc &plc, int station) {
    for (int a = 0; a < 12000; ++a) {
        plc.setCoil(station, a, (a * 7 + station) % 3 == 0);
        plc.setInput(station, a, (a * 5 + station) % 4 == 1);
    }
    for (int a = 0; a < 65536; ++a)
        plc.setHolding(station, a, std::uint16_t(a * 31 + station * 1000));
}

} // namespace

class WholeLoopTest : public QObject, public os350test::DriverFixture {
    Q_OBJECT

    ScriptedPlc plc;

    // Runs the exchange loop for `exchanges` requests, every one answered.
    void run(int exchanges) {
        QStringList problems;
        for (int n = 0; n < exchanges; ++n) {
            const os350test::Exchange e = os350test::exchangeOnce(*driver, plc, problems);
            if (e.sent)
                QVERIFY2(e.status == 1, qPrintable(QString::number(e.status)));
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    QList<HostVarDesc> hostList(bool manyStations) {
        QList<HostVarDesc> list;
        for (const Variable &v : variables) {
            for (int station = 1; station <= (manyStations ? 2 : 1); ++station) {
                HostVarDesc d{};
                d.areaType = std::uint8_t(v.areaType);
                d.station = std::uint8_t(station);
                d.addressText = QString::number(v.address);
                d.name = QStringLiteral("v%1_%2").arg(v.areaType).arg(v.address);
                d.count = v.count;
                list.append(d);
            }
        }
        return list;
    }

  private slots:
    void init() {
        reset();
        info.blockSize = 16;
        info.defaultStation = 1;
        info.retryLimit = 1;
        info.writeMode = 2;
        plc = ScriptedPlc();
        fillPlc(plc, 1);
        fillPlc(plc, 2);
    }

    void everyVariableReadsThePlc_data() {
        QTest::addColumn<bool>("manyStations");
        QTest::newRow("one station") << false;
        QTest::newRow("several stations") << true;
    }
    void everyVariableReadsThePlc() {
        QFETCH(bool, manyStations);
        info.multiStation = manyStations;
        const QList<HostVarDesc> list = hostList(manyStations);
        const int items = driver->reCreatReadVarList(&list);
        QVERIFY(items > 0);
        QCOMPARE(info.cycleComplete, 0);
        run(items + 2);
        QCOMPARE(info.cycleComplete, 1);

        for (const HostVarDesc &d : list) {
            const int station = manyStations ? d.station : 1;
            QByteArray out;
            QCOMPARE(driver->getRegisterData(d.areaType, &d.addressText, station, &out, d.count),
                     1);
            const int first = d.addressText.toInt() - 1;
            for (int i = 0; i < d.count; ++i) {
                const int expected = modbusValue(plc, station, d.areaType, first + i);
                const int got = d.areaType <= 4 ? std::uint8_t(out.at(i))
                                                : std::uint8_t(out.at(2 * i)) |
                                                      std::uint8_t(out.at(2 * i + 1)) << 8;
                QVERIFY2(got == expected,
                         qPrintable(QStringLiteral("%1 station %2 position %3: %4, not %5")
                                        .arg(d.name)
                                        .arg(station)
                                        .arg(i)
                                        .arg(got)
                                        .arg(expected)));
            }
        }
    }

    // Queued writes go out as one frame per bit and as word chunks of the
    // block size, and the PLC ends up holding the values.
    void writesReachThePlc_data() {
        QTest::addColumn<bool>("manyStations");
        QTest::newRow("one station") << false;
        QTest::newRow("several stations") << true;
    }
    void writesReachThePlc() {
        QFETCH(bool, manyStations);
        info.multiStation = manyStations;
        info.blockSize = 4;
        const int station = manyStations ? 2 : 1;
        const QString name = QStringLiteral("w");

        QByteArray words;
        for (int k = 0; k < 10; ++k) {
            words.append(char(0x10 + k));
            words.append(char(0xA0 + k));
        }
        const QString wordAddress = QStringLiteral("41");
        QCOMPARE(driver->setRegisterData(&name, 9, &wordAddress, station, &words, 10, 1, 2), 3);
        const QByteArray bits = QByteArray::fromHex("010001");
        const QString bitAddress = QStringLiteral("6");
        QCOMPARE(driver->setRegisterData(&name, 2, &bitAddress, station, &bits, 3, 1, 3), 6);

        plc.log.clear();
        // Five writes in a row, a turn for the (empty) cyclic list, the sixth.
        run(7);
        QVERIFY(driver->writeList.isEmpty());
        QCOMPARE(int(plc.log.size()), 6);
        // Function 16 with 4, 4 and 2 registers from Modbus address 5040.
        const int quantities[] = {4, 4, 2};
        for (int c = 0; c < 3; ++c) {
            const QByteArray &frame = plc.log.at(std::size_t(c));
            QCOMPARE(int(std::uint8_t(frame.at(0))), station);
            QCOMPARE(int(std::uint8_t(frame.at(1))), 16);
            QCOMPARE(std::uint8_t(frame.at(2)) << 8 | std::uint8_t(frame.at(3)), 5040 + 4 * c);
            QCOMPARE(int(std::uint8_t(frame.at(5))), quantities[c]);
        }
        // Function 5, one bit each, from Modbus address 2005.
        for (int i = 0; i < 3; ++i) {
            const QByteArray &frame = plc.log.at(std::size_t(3 + i));
            QCOMPARE(int(std::uint8_t(frame.at(1))), 5);
            QCOMPARE(std::uint8_t(frame.at(2)) << 8 | std::uint8_t(frame.at(3)), 2005 + i);
            QCOMPARE(std::uint8_t(frame.at(4)), std::uint8_t(bits.at(i) == 1 ? 0xFF : 0x00));
        }
        for (int k = 0; k < 10; ++k)
            QCOMPARE(int(plc.holding(station, 5040 + k)), (0xA0 + k) << 8 | (0x10 + k));
        QCOMPARE(plc.coil(station, 2005), true);
        QCOMPARE(plc.coil(station, 2006), false);
        QCOMPARE(plc.coil(station, 2007), true);

        // Read back through the cyclic list: the cache holds what the PLC holds.
        QList<HostVarDesc> list;
        HostVarDesc d{};
        d.areaType = 9;
        d.station = std::uint8_t(station);
        d.addressText = wordAddress;
        d.count = 10;
        list.append(d);
        const int items = driver->reCreatReadVarList(&list);
        run(items + 1);
        QByteArray out;
        QCOMPARE(driver->getRegisterData(9, &wordAddress, station, &out, 10), 1);
        QCOMPARE(out, words);
    }
};

QTEST_APPLESS_MAIN(WholeLoopTest)
#include "tst_whole_loop.moc"
