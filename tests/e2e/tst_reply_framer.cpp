// SPDX-License-Identifier: MIT
// The host's reply framer, replayed from byte scripts with no clock: which
// bytes after a request are its reply, which its local echo, and which are
// thrown away.
//
// A script is hex bytes with three marks: "/" ends a chunk (what one read
// from the line delivers), "." is the line falling silent, "!" is the
// reply's time running out. Each row gives the framer's state after each
// step (A awaiting the reply, E maybe the echo, R receiving, D discarding,
// C complete, T timed out) and how many bytes it asks the line for before
// each step.
//
// The frames' CRCs were computed apart from the code under test, with
// Python:
//   def crc(b):
//       c = 0xFFFF
//       for x in b:
//           c ^= x
//           for _ in range(8):
//               c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
//       return bytes(b) + bytes([c & 0xFF, c >> 8])
#include "line/reply_framer.h"

#include <QtTest>

using namespace os350host;
using State = ReplyFramer::State;
using Ending = ReplyFramer::Ending;

namespace {

// Station 1, read 2 holding registers from 0, and its reply.
const QByteArray readRequest = "01 03 00 00 00 02 c4 0b";
const QByteArray readReply = "01 03 04 00 01 00 02 2a 32";
const QByteArray readException = "01 83 02 c0 f1";          // illegal data address
const QByteArray damagedException = "01 83 02 c0 f0";       // last CRC byte wrong
const QByteArray otherFunctionException = "01 84 02 c2 c1"; // to a function 4 request
const QByteArray otherStationReply = "02 03 04 00 01 00 02 19 32";
const QByteArray otherFunctionReply = "01 04 04 00 01 00 02 2b 85";
const QByteArray otherLengthReply = "01 03 02 00 09 78 42"; // one register
// Station 1, write 77 to register 200 (function 6): its reply is a copy.
const QByteArray writeRequest = "01 06 00 c8 00 4d c8 01";
const QByteArray otherValueReply = "01 06 00 c8 00 4e 88 00";
const QByteArray writeException = "01 86 02 c3 a1";
// Station 1, write 2 registers from 10 (function 16), and its reply.
const QByteArray writeManyRequest = "01 10 00 0a 00 02 04 00 01 00 02 a3 d1";
const QByteArray writeManyReply = "01 10 00 0a 00 02 61 ca";
const QByteArray otherAddressReply = "01 10 00 0b 00 02 30 0a";
// An encapsulated read request for station 5 (length, host key, operation,
// link id, station, ...), answered in Modbus form.
const QByteArray encapsulatedRead =
    "16 00 00 00 05 00 07 00 00 00 00 00 0a 00 00 00 00 00 00 00 00 00";
const QByteArray station5Reply = "05 03 04 00 01 00 02 6f f2";
const QByteArray station4Reply = "04 03 04 00 01 00 02 7f 32";

QByteArray hex(const QByteArray &spaced) {
    return QByteArray::fromHex(QByteArray(spaced).replace(' ', ""));
}

char letter(State s) {
    switch (s) {
    case State::AwaitingReply:
        return 'A';
    case State::MaybeEcho:
        return 'E';
    case State::Receiving:
        return 'R';
    case State::Discarding:
        return 'D';
    case State::Complete:
        return 'C';
    case State::TimedOut:
        return 'T';
    }
    return '?';
}

const char *name(Ending e) {
    switch (e) {
    case Ending::None:
        return "none";
    case Ending::Length:
        return "length";
    case Ending::Exception:
        return "exception";
    case Ending::Silence:
        return "silence";
    case Ending::Deadline:
        return "deadline";
    }
    return "?";
}

QString describe(const QList<ReplyFramer::Event> &events) {
    QStringList out;
    for (const ReplyFramer::Event &e : events) {
        switch (e.kind) {
        case ReplyFramer::Event::Echo:
            out << QStringLiteral("echo");
            break;
        case ReplyFramer::Event::NoEcho:
            out << QStringLiteral("no echo");
            break;
        case ReplyFramer::Event::Discarded:
            out << QStringLiteral("drop ") + QString::fromLatin1(e.bytes.toHex(' '));
            break;
        }
    }
    return out.join(QStringLiteral("; "));
}

} // namespace

class ReplyFramerTest : public QObject {
    Q_OBJECT

  private slots:
    void script_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("expectedLength");
        QTest::addColumn<int>("echo");
        QTest::addColumn<bool>("encapsulated");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("states"); // after each step
        QTest::addColumn<QString>("wants");  // wantBytes() before each step
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("loneCopy");

        const int unknown = int(LineEcho::Unknown), no = int(LineEcho::No),
                  yes = int(LineEcho::Yes);
        auto row = [](const char *context, const QByteArray &request, int expectedLength, int echo,
                      const QByteArray &script, const char *states, const char *wants,
                      const QByteArray &reply, const char *ending, bool timedOut,
                      const char *events, bool loneCopy = false, bool encapsulated = false) {
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(context),
                                                                  QString::fromLatin1(script))))
                << request << expectedLength << echo << encapsulated << script
                << QString::fromLatin1(states) << QString::fromLatin1(wants) << reply
                << QString::fromLatin1(ending) << timedOut << QString::fromLatin1(events)
                << loneCopy;
        };

        // Reads, on a line whose echo is not known yet: the first frame
        // that fits and is no copy of the request shows there is no echo.
        row("read", readRequest, 9, unknown, readReply, "C", "9", readReply, "length", false,
            "no echo");
        row("read", readRequest, 9, unknown, "01 03 / 04 00 01 / 00 02 2a 32", "E R C", "9 7 4",
            readReply, "length", false, "no echo");
        row("read", readRequest, 9, unknown, readReply + " aa bb", "C", "9", readReply, "length",
            false, "no echo; drop aa bb");
        row("read, truncated", readRequest, 9, unknown, "01 03 04 00 01 / .", "R C", "9 4",
            "01 03 04 00 01", "silence", false, "no echo");
        row("read", readRequest, 9, unknown, readException, "C", "9", readException, "exception",
            false, "no echo");
        // Two bytes cannot show whether the frame fits: no word on the echo.
        row("read, exception in two chunks", readRequest, 9, unknown, "01 83 / 02 c0 f1", "R C",
            "9 7", readException, "exception", false, "");
        // A damaged exception reply is still this request's: taken on the
        // silence, not left to the timeout.
        row("read", readRequest, 9, unknown, damagedException + " / .", "R C", "9 4",
            damagedException, "silence", false, "no echo");
        row("read, exception to another function", readRequest, 9, unknown,
            otherFunctionException + " / . / !", "D A T", "9 4096 9", "", "none", true,
            "drop 01 84 02 c2 c1");
        row("read, other station first", readRequest, 9, unknown,
            otherStationReply + " / . / " + readReply, "D A C", "9 4096 9", readReply, "length",
            false, "drop 02 03 04 00 01 00 02 19 32");
        row("read, other function first", readRequest, 9, unknown,
            otherFunctionReply + " / . / " + readReply, "D A C", "9 4096 9", readReply, "length",
            false, "drop 01 04 04 00 01 00 02 2b 85");
        row("read, other length first", readRequest, 9, unknown,
            otherLengthReply + " / . / " + readReply, "D A C", "9 4096 9", readReply, "length",
            false, "drop 01 03 02 00 09 78 42");
        // Bytes of a stray frame are thrown away however they come, until
        // the silence.
        row("read, stray frame in chunks", readRequest, 9, unknown, "02 03 / 04 00 / . / !",
            "D D A T", "9 4096 4096 9", "", "none", true, "drop 02 03 04 00");
        row("read, nothing", readRequest, 9, unknown, "!", "T", "9", "", "none", true, "");
        // Still under way when the time is up: taken, and timed out.
        row("read, under way at the deadline", readRequest, 9, unknown, "01 03 04 00 / !", "R C",
            "9 5", "01 03 04 00", "deadline", true, "no echo");
        row("read, stray under way at the deadline", readRequest, 9, unknown, "02 03 / !", "D T",
            "9 4096", "", "none", true, "drop 02 03");

        // The echo of a read request is stripped in every mode.
        row("read, echo", readRequest, 9, unknown, readRequest + " " + readReply, "C", "9",
            readReply, "length", false, "echo");
        row("read, echo", readRequest, 9, unknown, "01 03 00 00 / 00 02 c4 0b / " + readReply,
            "E A C", "9 5 9", readReply, "length", false, "echo");
        row("read, echo known", readRequest, 9, yes, readRequest + " / " + readReply, "A C", "17 9",
            readReply, "length", false, "echo");
        row("read, echo known absent", readRequest, 9, no, readRequest + " / " + readReply, "A C",
            "9 9", readReply, "length", false, "echo");
        // A cut-off copy of the request proves nothing either way.
        row("read, cut-off echo", readRequest, 9, unknown, "01 03 00 00 / . / !", "E A T", "9 5 9",
            "", "none", true, "drop 01 03 00 00");
        row("read, echo then truncated reply", readRequest, 9, unknown,
            readRequest + " 01 03 04 / .", "R C", "9 6", "01 03 04", "silence", false, "echo");

        // A function 6 write's reply equals its request.
        row("write, no echo", writeRequest, 8, no, writeRequest, "C", "8", writeRequest, "length",
            false, "");
        row("write, no echo", writeRequest, 8, no, otherValueReply + " / . / !", "D A T",
            "8 4096 8", "", "none", true, "drop 01 06 00 c8 00 4e 88 00");
        row("write, no echo", writeRequest, 8, no, writeException, "C", "8", writeException,
            "exception", false, "");
        row("write, echo", writeRequest, 8, yes, writeRequest + " / " + writeRequest, "A C", "16 8",
            writeRequest, "length", false, "echo");
        row("write, echo, no reply", writeRequest, 8, yes, writeRequest + " / !", "A T", "16 8", "",
            "none", true, "echo");
        // Where the echo is not known yet one copy is held: a second copy or
        // another reply shows it was the echo; a lone copy confirms nothing.
        row("write, echo not known", writeRequest, 8, unknown, writeRequest + " / !", "A T", "8 8",
            "", "none", true, "", true);
        row("write, echo not known", writeRequest, 8, unknown, writeRequest + " / " + writeRequest,
            "A C", "8 8", writeRequest, "length", false, "echo");
        row("write, echo not known", writeRequest, 8, unknown, writeRequest + " " + writeRequest,
            "C", "8", writeRequest, "length", false, "echo");
        row("write, echo not known", writeRequest, 8, unknown,
            writeRequest + " / " + writeException, "A C", "8 8", writeException, "exception", false,
            "echo");
        row("write, echo not known", writeRequest, 8, unknown, writeRequest + " / 01 06 00 / .",
            "A R C", "8 8 5", "01 06 00", "silence", false, "echo");
        // A cut-off copy ended by the silence is taken as a short reply.
        row("write, echo not known, cut-off copy", writeRequest, 8, unknown, "01 06 00 c8 / .",
            "E C", "8 4", "01 06 00 c8", "silence", false, "");

        // A function 16 write's reply names the address and quantity written.
        row("write many", writeManyRequest, 8, unknown, writeManyReply, "C", "8", writeManyReply,
            "length", false, "no echo");
        row("write many", writeManyRequest, 8, unknown,
            otherAddressReply + " / . / " + writeManyReply, "D A C", "8 4096 8", writeManyReply,
            "length", false, "drop 01 10 00 0b 00 02 30 0a");
        row("write many, echo", writeManyRequest, 8, unknown,
            writeManyRequest + " / " + writeManyReply, "A C", "8 8", writeManyReply, "length",
            false, "echo");

        // Any length: the silence ends the reply.
        row("any length", readRequest, -1, no, readReply + " / .", "R C", "256 247", readReply,
            "silence", false, "no echo");

        // Encapsulated: the station is byte 4 of the request.
        row("encapsulated", encapsulatedRead, 9, no, station4Reply + " / . / " + station5Reply,
            "D A C", "9 4096 9", station5Reply, "length", false, "drop 04 03 04 00 01 00 02 7f 32",
            false, true);
    }

    void script() {
        QFETCH(QByteArray, request);
        QFETCH(int, expectedLength);
        QFETCH(int, echo);
        QFETCH(bool, encapsulated);
        QFETCH(QByteArray, script);
        ReplyFramer framer(hex(request), expectedLength, LineEcho(echo), encapsulated);
        QStringList states, wants;
        QList<ReplyFramer::Event> events;
        QByteArray chunk;
        auto step = [&](State s) {
            states << QString(QChar::fromLatin1(letter(s)));
            QCOMPARE(framer.state(), s);
            events += framer.takeEvents();
        };
        auto feed = [&] {
            if (chunk.isEmpty())
                return;
            wants << QString::number(framer.wantBytes());
            step(framer.feed(hex(chunk)));
            chunk.clear();
        };
        for (const QByteArray &token : script.split(' ')) {
            if (token == "/") {
                feed();
            } else if (token == ".") {
                feed();
                wants << QString::number(framer.wantBytes());
                step(framer.silence());
            } else if (token == "!") {
                feed();
                wants << QString::number(framer.wantBytes());
                step(framer.timeUp());
            } else if (!token.isEmpty()) {
                chunk += token + ' ';
            }
        }
        feed();

        QTEST(states.join(' '), "states");
        QTEST(wants.join(' '), "wants");
        QFETCH(QByteArray, reply);
        QCOMPARE(framer.reply().toHex(' '), hex(reply).toHex(' '));
        QTEST(QString::fromLatin1(name(framer.ending())), "ending");
        QTEST(framer.timedOut(), "timedOut");
        QTEST(describe(events), "events");
        QTEST(framer.heldLoneCopy(), "loneCopy");
        // Nothing moves a finished framer.
        const State final = framer.state();
        QCOMPARE(framer.feed(hex(readReply)), final);
        QCOMPARE(framer.silence(), final);
        QCOMPARE(framer.timeUp(), final);
        QCOMPARE(framer.reply().toHex(' '), hex(reply).toHex(' '));
        QVERIFY(framer.takeEvents().isEmpty());
    }

    // A stray frame that never ends (a flood of garbage) is handed out in
    // pieces of at most maxHeldBytes plus one chunk, every byte counted;
    // once the line falls silent the reply that follows is taken.
    void endlessStrayFrameIsHandedOutInPieces() {
        ReplyFramer framer(hex(readRequest), 9, LineEcho::No, false);
        const QByteArray chunk(1000, char(0x5a));
        qint64 discarded = 0;
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(framer.feed(chunk), State::Discarding);
            for (const ReplyFramer::Event &e : framer.takeEvents()) {
                QCOMPARE(e.kind, ReplyFramer::Event::Discarded);
                QVERIFY(e.bytes.size() < ReplyFramer::maxHeldBytes + chunk.size());
                discarded += e.bytes.size();
            }
            QVERIFY(framer.frameUnderWay());
        }
        QCOMPARE(framer.silence(), State::AwaitingReply);
        for (const ReplyFramer::Event &e : framer.takeEvents())
            discarded += e.bytes.size();
        QCOMPARE(discarded, qint64(100) * chunk.size());
        QCOMPARE(framer.feed(hex(readReply)), State::Complete);
        QCOMPARE(framer.reply(), hex(readReply));
    }

    // The CRC the exception check relies on, against the values above.
    void crc_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("01 03 00 00 00 02 c4 0b") << readRequest;
        QTest::newRow("01 83 02 c0 f1") << readException;
        QTest::newRow("01 10 00 0a 00 02 04 00 01 00 02 a3 d1") << writeManyRequest;
    }
    void crc() {
        QFETCH(QByteArray, frame);
        const QByteArray bytes = hex(frame);
        const quint16 crc = crc16(bytes.left(bytes.size() - 2));
        QCOMPARE(int(quint8(bytes.at(bytes.size() - 2))), crc & 0xFF);
        QCOMPARE(int(quint8(bytes.at(bytes.size() - 1))), crc >> 8);
    }
};

QTEST_GUILESS_MAIN(ReplyFramerTest)
#include "tst_reply_framer.moc"
