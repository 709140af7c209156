// SPDX-License-Identifier: MIT
// The byte layout of the records a host reads and writes in place.
#include "driver/records.h"

#include <QtTest>

#include <cstddef>

// Checks with offsetof and sizeof that the record structs keep the positions a host relies on.
// ComInfo is tested against fixed 4-byte slots on every build. The structs holding Qt strings are
// tested twice: relative to sizeof(QString) and sizeof(QByteArray) on every build, and against
// absolute numbers only where OS350_HOST_LAYOUT is set. A field added, moved or resized shifts
// those after it and shows up as a failing row named after the field.
class RecordsLayoutTest : public QObject {
    Q_OBJECT

  private slots:
    void comInfoOffsets_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("expected");
// n is the one-based position of a 4-byte slot: blockSize in slot 5 is expected at 4 * (5 - 1) =
// 16, callbackArg in slot 19 at 72.
#define ROW(field, n) QTest::newRow(#field) << int(offsetof(ComInfo, field)) << 4 * (n - 1)
        ROW(blockSize, 5);
        ROW(defaultStation, 7);
        ROW(retryLimit, 8);
        ROW(retryCount, 9);
        ROW(multiStation, 10);
        ROW(reserved40, 11);
        ROW(framesPerRequest, 12);
        ROW(framesDone, 13);
        ROW(reserved52, 14);
        ROW(encapsulated, 15);
        ROW(linkId, 16);
        ROW(writeMode, 17);
        ROW(cycleComplete, 18);
        ROW(callbackArg, 19);
#undef ROW
    }
    void comInfoOffsets() {
        QFETCH(int, offset);
        QFETCH(int, expected);
        QCOMPARE(offset, expected);
    }

    // Fields follow one another at their natural alignment, whatever the
    // width of a pointer and of a Qt string in this build.
    void recordOrder() {
        const std::size_t s = sizeof(QString), b = sizeof(QByteArray);
        QCOMPARE(offsetof(HostVarDesc, areaType), std::size_t(1));
        QCOMPARE(offsetof(HostVarDesc, station), std::size_t(2));
        QCOMPARE(offsetof(HostVarDesc, host3to7), std::size_t(3));
        QCOMPARE(offsetof(HostVarDesc, addressText), std::size_t(8));
        QCOMPARE(offsetof(HostVarDesc, name), 8 + s);
        QCOMPARE(offsetof(HostVarDesc, count), 8 + 2 * s);

        QCOMPARE(offsetof(VarRecord, status), std::size_t(20));
        // The name may start up to one alignment step after the six 4-byte fields, so padding is
        // allowed but no further field.
        QVERIFY(offsetof(VarRecord, name) >= 24 &&
                offsetof(VarRecord, name) < 24 + alignof(QString));
        QCOMPARE(offsetof(VarRecord, addressText), offsetof(VarRecord, name) + s);
        QCOMPARE(offsetof(VarRecord, areaType), offsetof(VarRecord, name) + 2 * s);
        QCOMPARE(offsetof(VarRecord, aux2), offsetof(VarRecord, areaType) + 20);
        QVERIFY(offsetof(VarRecord, data) >= offsetof(VarRecord, aux2) + 4);

        QCOMPARE(offsetof(RequestRecord, frameLength), b);
        QCOMPARE(offsetof(RequestRecord, replyDataLength), b + 12);
        QVERIFY(offsetof(RequestRecord, item) >= b + 16);
        // sizeof(VarRecord) includes any padding at its end, so reserved0 starts after the padded
        // item.
        QCOMPARE(offsetof(RequestRecord, reserved0),
                 offsetof(RequestRecord, item) + sizeof(VarRecord));
        QCOMPARE(offsetof(RequestRecord, reserved2), offsetof(RequestRecord, reserved0) + 8);
    }

    // The absolute offsets of a 32-bit host with a 4-byte Qt string (the
    // 32-bit Windows and x86 builds against Qt 5); records.h also asserts
    // them at compile time.
    void hostOffsets_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("expected");
// The rows compile on every build, but their numbers hold only for 4-byte strings: VarRecord's
// data is at 24 + 2 * 4 + 6 * 4 = 56, and RequestRecord's reserved0 at 20 + 60 = 80.
#define ROW(type, field, n) QTest::newRow(#type "." #field) << int(offsetof(type, field)) << n
        ROW(HostVarDesc, addressText, 8);
        ROW(HostVarDesc, name, 12);
        ROW(HostVarDesc, count, 16);
        ROW(VarRecord, status, 20);
        ROW(VarRecord, name, 24);
        ROW(VarRecord, addressText, 28);
        ROW(VarRecord, areaType, 32);
        ROW(VarRecord, aux2, 52);
        ROW(VarRecord, data, 56);
        ROW(RequestRecord, frameLength, 4);
        ROW(RequestRecord, replyDataLength, 16);
        ROW(RequestRecord, item, 20);
        ROW(RequestRecord, reserved0, 80);
        ROW(RequestRecord, reserved2, 88);
#undef ROW
        // The total sizes catch a field appended at the end, which moves no offset.
        QTest::newRow("sizeof HostVarDesc") << int(sizeof(HostVarDesc)) << 20;
        QTest::newRow("sizeof VarRecord") << int(sizeof(VarRecord)) << 60;
        QTest::newRow("sizeof RequestRecord") << int(sizeof(RequestRecord)) << 92;
        QTest::newRow("sizeof ComInfo") << int(sizeof(ComInfo)) << 76;
    }
    void hostOffsets() {
#if OS350_HOST_LAYOUT
        QFETCH(int, offset);
        QFETCH(int, expected);
        QCOMPARE(offset, expected);
#else
        QSKIP("a build with 8-byte pointers or Qt strings");
#endif
    }
};

QTEST_APPLESS_MAIN(RecordsLayoutTest)
#include "tst_records_layout.moc"
