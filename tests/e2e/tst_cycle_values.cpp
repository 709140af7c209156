// SPDX-License-Identifier: MIT
// A cycle's values read in one pass (CycleValues) against each variable read
// alone, from the driver library's cache filled by the test: the same values
// in the same order, for variables side by side, overlapping, far apart, in
// every area, with address texts the driver reads its own way, and with
// several stations; and few driver calls where the cache allows them.
#include "areas.h"
#include "run/cycle_values.h"
#include "run/driver_api.h"
#include "support/loaded_driver.h"

#include <QtTest>

#include <vector>

using namespace os350host;

namespace {

DriverApi &driver() {
    return loadedDriver();
}

HostVariable variable(int areaType, int address1, int count, int station = 1,
                      const QString &text = QString()) {
    HostVariable v;
    v.name = QStringLiteral("v%1_%2_%3").arg(areaType).arg(address1).arg(station);
    v.areaType = areaType;
    v.address = address1 - 1;
    v.addressText = text.isNull() ? QString::number(address1) : text;
    v.count = count;
    v.station = station;
    return v;
}

using Variables = QList<HostVariable>;

} // namespace

Q_DECLARE_METATYPE(Variables)

class TstCycleValues : public QObject {
    Q_OBJECT

    ComInfo info_{};

    // Every position of every area the variables touch, at each of their
    // stations, holds a value of its own (another for another `salt`).
    void fill(const Variables &variables, int salt = 0) {
        for (const HostVariable &v : variables) {
            if (!os350::isAreaType(v.areaType) || v.count <= 0 || v.address < 0)
                continue;
            const bool bits = os350::isBitArea(v.areaType);
            QByteArray data;
            for (int i = 0; i < v.count; ++i) {
                // A number made from the position, area, station and salt,
                // so that neighbouring positions, other areas and other
                // stations hold other values: a value read from the wrong
                // place shows.
                const int mark = (v.address + i) * 37 + v.areaType * 11 + v.station * 5 + salt;
                if (bits) {
                    data.append(char(mark % 3 == 0));
                } else {
                    // The word's two bytes, taken from different bits of
                    // the number so that they differ from each other too.
                    data.append(char(mark & 0xFF));
                    data.append(char((mark >> 3) & 0xFF));
                }
            }
            const QString text = QString::number(v.address + 1);
            driver().setRegisterData(&v.name, v.areaType, &text, v.station, &data, v.count, 0, 0);
        }
    }

  private slots:
    void initTestCase() {
        QVERIFY(driver().getRegisterData != nullptr);
        info_.blockSize = 64;
        info_.defaultStation = 1;
        info_.retryLimit = 2;
        info_.writeMode = 1; // SetRegisterData stores into the cache
        driver().setComInfo(&info_);
    }

    void sameAsAlone_data() {
        QTest::addColumn<bool>("multiStation");
        QTest::addColumn<Variables>("variables");
        QTest::addColumn<int>("calls"); // driver calls of one read, -1: not checked

        Variables everyArea;
        for (int area = 0; area < os350::areaTypeCount; ++area)
            for (int address1 : {1, 2, 3, 9, 17, 30})
                everyArea.append(variable(area, address1, 1 + address1 % 3));
        QTest::newRow("one station, every area, side by side and overlapping")
            << false << everyArea << os350::areaTypeCount;

        Variables unsorted;
        for (int i = 0; i < 200; ++i)
            unsorted.append(variable(7, 1 + (i * 389) % 1000, 1 + i % 4));
        QTest::newRow("one station, out of order, gaps within and past a run")
            << false << unsorted << -1;

        QTest::newRow("one station, far apart: a call each")
            << false << Variables{variable(7, 1, 2), variable(7, 500, 2), variable(7, 1000, 3)}
            << 3;

        QTest::newRow("one station, past the end of the cache reads as 0")
            << false << Variables{variable(5, 30, 8), variable(5, 60000, 4), variable(0, 120, 20)}
            << -1;

        QTest::newRow("address texts the driver reads itself, alone")
            << false
            << Variables{variable(7, 5, 2, 1, QStringLiteral("005")),
                         variable(7, 6, 2, 1, QStringLiteral("+6")),
                         variable(7, 7, 2, 1, QStringLiteral("x")),
                         variable(7, 8, 2, 1, QStringLiteral("0")), variable(7, 9, 2)}
            << 5;

        QTest::newRow("no values: area past the table, no count, past 65536")
            << false
            << Variables{variable(12, 1, 3), variable(7, 1, 0), variable(7, 65530, 10),
                         variable(8, 1, 2)}
            << 3;

        Variables stations;
        for (int station = 1; station <= 3; ++station)
            for (int area : {0, 3, 7, 9})
                for (int address1 : {1, 8, 9, 100})
                    stations.append(variable(area, address1, 1 + address1 % 5, station));
        stations.append(variable(7, 1, 2, 0));
        QTest::newRow("several stations, a call each") << true << stations << int(stations.size());
    }
    void sameAsAlone() {
        QFETCH(bool, multiStation);
        QFETCH(Variables, variables);
        QFETCH(int, calls);
        info_.multiStation = multiStation ? 1 : 0;
        driver().setComInfo(&info_);
        fill(variables);

        CycleValues bulk(driver(), variables, multiStation);
        for (int round = 0; round < 2; ++round) {
            std::vector<int> values{-7}; // appended to, never cleared
            std::vector<int> ends{1};
            bulk.read(values, ends);
            QCOMPARE(int(ends.size()), int(variables.size()) + 1);
            int begin = 1;
            for (int i = 0; i < variables.size(); ++i) {
                const QList<int> alone = CycleValues::readOne(driver(), variables.at(i));
                const QList<int> got(values.begin() + begin, values.begin() + ends[i + 1]);
                QVERIFY2(got == alone, qPrintable(variables.at(i).name));
                begin = ends[i + 1];
            }
            QCOMPARE(values.front(), -7);
            if (calls >= 0)
                QCOMPARE(bulk.driverCalls(), calls);
            // The next round sees the values changed in the cache since.
            fill(variables, 1);
        }
    }
};

QTEST_GUILESS_MAIN(TstCycleValues)
#include "tst_cycle_values.moc"
