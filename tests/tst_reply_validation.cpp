// SPDX-License-Identifier: MIT
// Reply validation: a reply is good when its first `count` bytes end in the
// Modbus CRC-16 of the bytes before them; the request's operation then says
// whether it answers a read or a write. A broadcast expects no reply.
#include "encoding/checksums.h"
#include "encoding/reply_validation.h"

#include "tests/support/bytes.h"

#include <QtTest>

#include <cstdint>
#include <limits>

namespace {

using os350test::bytes::hex;
using os350test::bytes::withCrc;

RequestRecord request(int station, int operation) {
    RequestRecord r;
    r.item.station = station;
    r.item.operation = operation;
    return r;
}

// One row, named by the reply's bytes and the arguments.
void row(const QByteArray &reply, int count, int station, int operation, int expected) {
    const QByteArray name = reply.isEmpty() ? QByteArray("(none)") : reply.toHex(' ').toUpper();
    QTest::addRow("%s count %d station %d op %d", name.constData(), count, station, operation)
        << reply << count << station << operation << expected;
}

} // namespace

class ReplyValidationTest : public QObject {
    Q_OBJECT

  private slots:
    void validateReply_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("expected");
        const QByteArray good = hex("010302000A3843");
        QCOMPARE(good, withCrc(hex("010302000A")));

        // A broadcast answered by nothing is done, whatever the operation or
        // the bytes lying in the buffer.
        row(QByteArray(), 0, 0, 0, os350::ReplyWriteValid);
        row(QByteArray(), 0, 0, 1, os350::ReplyWriteValid);
        row(hex("FFFF"), 0, 0, 7, os350::ReplyWriteValid);
        // Station 0 with a reply is checked like any other.
        row(good, 7, 0, 0, os350::ReplyReadValid);

        row(good, 7, 1, 0, os350::ReplyReadValid);
        row(good, 7, 1, 1, os350::ReplyWriteValid);
        row(good, 7, 1, 2, os350::ReplyInvalid);
        row(good, 7, 1, -1, os350::ReplyInvalid);
        row(hex("010302000A3844"), 7, 1, 0, os350::ReplyInvalid); // CRC high byte
        row(hex("010302000A3943"), 7, 1, 0, os350::ReplyInvalid); // CRC low byte
        row(hex("010302000B3843"), 7, 1, 0, os350::ReplyInvalid); // payload
        row(hex("010302000A4338"), 7, 1, 0, os350::ReplyInvalid); // CRC bytes swapped

        // Fewer bytes than the count: never good.
        row(hex("010302000A38"), 7, 1, 0, os350::ReplyInvalid);
        row(good, 8, 1, 0, os350::ReplyInvalid);
        row(QByteArray(), 2, 1, 0, os350::ReplyInvalid);
        // More bytes than the count: only the first count bytes matter.
        row(good + hex("DEAD"), 7, 1, 0, os350::ReplyReadValid);
        row(withCrc(hex("01")) + good, 3, 1, 1, os350::ReplyWriteValid);
        row(good, 5, 1, 0, os350::ReplyInvalid);

        // Two bytes carry the CRC of nothing.
        row(hex("FFFF"), 2, 1, 0, os350::ReplyReadValid);
        row(hex("FFFF00"), 2, 1, 1, os350::ReplyWriteValid);
        row(hex("FEFF"), 2, 1, 0, os350::ReplyInvalid);

        // Station and function code are not compared with the request's; an
        // exception reply with a good CRC passes too.
        row(withCrc(hex("070302000A")), 7, 1, 0, os350::ReplyReadValid);
        row(withCrc(hex("01100000000A")), 8, 1, 1, os350::ReplyWriteValid);
        row(withCrc(hex("018302")), 5, 1, 0, os350::ReplyReadValid);

        // No room for a CRC.
        row(good, 0, 1, 0, os350::ReplyInvalid);
        row(QByteArray(), 0, 1, 1, os350::ReplyInvalid);
        row(hex("FF"), 1, 1, 0, os350::ReplyInvalid);
        row(good, -1, 1, 0, os350::ReplyInvalid);
        row(good, -7, 0, 0, os350::ReplyInvalid);
        row(good, std::numeric_limits<int>::min(), 1, 1, os350::ReplyInvalid);
    }
    void validateReply() {
        QFETCH(QByteArray, reply);
        QFETCH(int, count);
        QFETCH(int, station);
        QFETCH(int, operation);
        QFETCH(int, expected);
        QCOMPARE(int(os350::validateReply(reply, count, request(station, operation))), expected);
    }

    // Every single-bit error within the counted bytes is caught.
    void singleBitErrorsAreRejected() {
        const QByteArray good = withCrc(hex("0103041234567800"));
        const RequestRecord read = request(1, 0);
        QCOMPARE(int(os350::validateReply(good, int(good.size()), read)),
                 int(os350::ReplyReadValid));
        for (int i = 0; i < good.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray bad = good;
                bad[i] = char(bad.at(i) ^ (1 << bit));
                QVERIFY2(os350::validateReply(bad, int(bad.size()), read) == os350::ReplyInvalid,
                         qPrintable(QStringLiteral("byte %1 bit %2").arg(i).arg(bit)));
            }
        }
    }
};

QTEST_APPLESS_MAIN(ReplyValidationTest)
#include "tst_reply_validation.moc"
