// SPDX-License-Identifier: MIT
// The host's line discipline (Master) in process, over a scripted link: each
// request written makes the link's script put reply chunks on the "line" at
// given delays. Reply acceptance, frame end on silence, the guard interval
// after a timeout, the flush before a request, the local echo in each mode,
// encapsulated replies, broadcast and link failure.
//
// The delays are far apart from the timeouts they are tested against (tens
// of milliseconds against the inter-character timeout of 20 ms and reply
// timeouts of 300 ms and more), so a slow machine does not change a result.
#include "line/master.h"
#include "support/timing_limits.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>

using namespace os350host;

namespace {

QByteArray withCrc(QByteArray body) {
    const quint16 crc = crc16(body);
    body.append(char(crc & 0xFF));
    body.append(char(crc >> 8));
    return body;
}

QByteArray readRequest(int station, int address, int count, int function = 3) {
    QByteArray b;
    b.append(char(station));
    b.append(char(function));
    b.append(char(address >> 8));
    b.append(char(address & 0xFF));
    b.append(char(count >> 8));
    b.append(char(count & 0xFF));
    return withCrc(b);
}

QByteArray readReply(int station, int count, int first = 0, int function = 3) {
    QByteArray b;
    b.append(char(station));
    b.append(char(function));
    b.append(char(2 * count));
    for (int i = 0; i < count; ++i) {
        b.append(char((first + i) >> 8));
        b.append(char((first + i) & 0xFF));
    }
    return withCrc(b);
}

QByteArray writeSingle(int station, int address, int value) {
    QByteArray b;
    b.append(char(station));
    b.append(char(6));
    b.append(char(address >> 8));
    b.append(char(address & 0xFF));
    b.append(char(value >> 8));
    b.append(char(value & 0xFF));
    return withCrc(b);
}

QByteArray exceptionReply(int station, int function, int code) {
    QByteArray b;
    b.append(char(station));
    b.append(char(function | 0x80));
    b.append(char(code));
    return withCrc(b);
}

struct Chunk {
    int atMs; // after the write
    QByteArray bytes;
};

// A link whose other end is a script: for each frame written it gives the
// chunks that arrive and when.
class ScriptedLink : public Link {
  public:
    std::function<QList<Chunk>(const QByteArray &)> script;
    QByteArray pending; // arrived, not read
    QList<QByteArray> written;
    bool failReads = false;

    bool open(QString *) override { return true; }
    void close() override {}
    ScriptedLink() { clock_.start(); }
    bool write(const QByteArray &bytes) override {
        written.append(bytes);
        // Chunks still due from earlier requests stay on the line.
        const qint64 now = clock_.elapsed();
        for (const Chunk &c : script ? script(bytes) : QList<Chunk>())
            scheduled_.append({now + c.atMs, c.bytes});
        std::stable_sort(scheduled_.begin(), scheduled_.end(),
                         [](const Due &a, const Due &b) { return a.at < b.at; });
        return true;
    }
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override {
        return readFor(into, maxBytes, qint64(timeoutMs) * 1000);
    }
    bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) override {
        if (failReads)
            return false;
        QElapsedTimer t;
        t.start();
        for (;;) {
            arrive();
            if (!pending.isEmpty()) {
                into->append(pending.left(maxBytes));
                pending.remove(0, maxBytes);
                return true;
            }
            if (t.nsecsElapsed() / 1000 >= timeoutUs)
                return true;
            QThread::usleep(200);
        }
    }
    QByteArray takeStaleInput() override {
        arrive();
        const QByteArray stale = pending;
        pending.clear();
        return stale;
    }
    QString describe() const override { return QStringLiteral("scripted"); }
    QString errorString() const override {
        return failReads ? QStringLiteral("the device vanished") : QString();
    }

  private:
    struct Due {
        qint64 at;
        QByteArray bytes;
    };
    void arrive() {
        while (!scheduled_.isEmpty() && clock_.elapsed() >= scheduled_.first().at)
            pending += scheduled_.takeFirst().bytes;
    }
    QElapsedTimer clock_;
    QList<Due> scheduled_;
};

// A line flooded with garbage while `flooding` is set (a write ends it):
// every read gives 512 bytes at once, so the line never falls silent.
class FloodedLink : public ScriptedLink {
  public:
    bool flooding = false;
    qint64 flooded = 0; // bytes handed out while flooding
    bool write(const QByteArray &bytes) override {
        flooding = false;
        return ScriptedLink::write(bytes);
    }
    bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) override {
        if (!flooding)
            return ScriptedLink::readFor(into, maxBytes, timeoutUs);
        into->append(flood(qMin(maxBytes, 512)));
        QThread::usleep(50);
        return true;
    }
    QByteArray takeStaleInput() override {
        return flooding ? flood(512) : ScriptedLink::takeStaleInput();
    }

  private:
    QByteArray flood(int n) {
        flooded += n;
        return QByteArray(n, char(0x5a));
    }
};

MasterTiming timing(int timeoutMs = 300) {
    MasterTiming t;
    t.replyTimeoutMs = timeoutMs;
    t.baud = 115200;
    t.turnaroundMs = 30;
    return t;
}

} // namespace

Q_DECLARE_METATYPE(QList<Chunk>)

class HostLineTest : public QObject {
    Q_OBJECT

  private slots:
    // Which bytes are taken for the reply to a read of 10 registers of
    // station 1, and which are discarded.
    void replyAcceptance_data() {
        QTest::addColumn<QList<Chunk>>("chunks");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("discarded");
        QTest::addColumn<bool>("timedOut");
        const QByteArray good = readReply(1, 10, 100);
        QTest::newRow("the reply") << QList<Chunk>{{5, good}} << good << 0 << false;
        QTest::newRow("another station's reply first")
            << QList<Chunk>{{5, readReply(2, 10, 200)}, {80, good}} << good << 25 << false;
        QTest::newRow("another function's reply first")
            << QList<Chunk>{{5, readReply(1, 10, 200, 4)}, {80, good}} << good << 25 << false;
        QTest::newRow("a reply of another length first")
            << QList<Chunk>{{5, readReply(1, 4, 200)}, {80, good}} << good << 13 << false;
        QTest::newRow("only another station's reply")
            << QList<Chunk>{{5, readReply(2, 10, 200)}} << QByteArray() << 25 << true;
        QTest::newRow("exception reply")
            << QList<Chunk>{{5, exceptionReply(1, 3, 2)}} << exceptionReply(1, 3, 2) << 0 << false;
        QTest::newRow("exception reply of another function")
            << QList<Chunk>{{5, exceptionReply(1, 4, 2)}} << QByteArray() << 5 << true;
        QTest::newRow("truncated reply ends on silence")
            << QList<Chunk>{{5, good.left(20)}} << good.left(20) << 0 << false;
        QTest::newRow("reply in bursts")
            << QList<Chunk>{{5, good.left(7)}, {12, good.mid(7, 9)}, {19, good.mid(16)}} << good
            << 0 << false;
    }
    void replyAcceptance() {
        QFETCH(QList<Chunk>, chunks);
        QFETCH(QByteArray, reply);
        QFETCH(int, discarded);
        QFETCH(bool, timedOut);
        ScriptedLink link;
        link.script = [&](const QByteArray &) { return chunks; };
        MasterTiming t = timing(400);
        t.guardMs = 10;
        Master master(link, t);
        QElapsedTimer clock;
        clock.start();
        const ExchangeResult r = master.exchange(readRequest(1, 0, 10), 25);
        QCOMPARE(r.reply.toHex(' '), reply.toHex(' '));
        QCOMPARE(r.discarded, discarded);
        QCOMPARE(r.timedOut, timedOut);
        QVERIFY(!r.linkFailed);
        // A reply that ended on silence or an exception costs far less than
        // the reply timeout.
        if (!timedOut)
            OS350_VERIFY_WITHIN(clock.elapsed(), 300);
    }

    // A reply that comes after the timeout falls in the guard interval: it
    // is counted late and the next request gets its own reply, although the
    // late one has the same station, function and length.
    void lateReplyFallsInTheGuard() {
        ScriptedLink link;
        int n = 0;
        link.script = [&](const QByteArray &) {
            ++n;
            return n == 1 ? QList<Chunk>{{150, readReply(1, 10, 111)}}
                          : QList<Chunk>{{5, readReply(1, 10, 222)}};
        };
        MasterTiming t = timing(100);
        t.guardMs = 200;
        Master master(link, t);
        const ExchangeResult first = master.exchange(readRequest(1, 0, 10), 25);
        QVERIFY(first.timedOut);
        QVERIFY(first.reply.isEmpty());
        QCOMPARE(first.late, 25);
        const ExchangeResult second = master.exchange(readRequest(1, 100, 10), 25);
        QCOMPARE(second.reply.toHex(' '), readReply(1, 10, 222).toHex(' '));
        QCOMPARE(second.stale.size(), 0);
        QCOMPARE(second.late, 0);
    }

    // What the guard interval cannot catch: a late reply of the same form
    // that comes after it ends is taken for the next request's reply. The
    // README says so; this test keeps that statement true.
    void lateReplyAfterTheGuardIsTakenForTheNext() {
        ScriptedLink link;
        int n = 0;
        link.script = [&](const QByteArray &) {
            ++n;
            return n == 1 ? QList<Chunk>{{200, readReply(1, 10, 111)}} : QList<Chunk>{};
        };
        MasterTiming t = timing(100);
        t.guardMs = 30;
        Master master(link, t);
        QVERIFY(master.exchange(readRequest(1, 0, 10), 25).timedOut);
        // The second request goes out about 130 ms after the first; the first
        // one's reply comes 70 ms later, inside the second one's timeout.
        const ExchangeResult second = master.exchange(readRequest(1, 100, 10), 25);
        QCOMPARE(second.reply.toHex(' '), readReply(1, 10, 111).toHex(' '));
    }

    // Bytes that come in the inter-frame silence or are buffered are
    // flushed right before the next write, not left for its reply.
    void staleBytesAreFlushedBeforeTheWrite() {
        ScriptedLink link;
        int n = 0;
        link.script = [&](const QByteArray &) {
            ++n;
            // The reply, then garbage a moment later.
            return QList<Chunk>{{2, readReply(1, 10, n)}, {3, QByteArray("\xAA\xBB\xCC", 3)}};
        };
        Master master(link, timing());
        for (int i = 1; i <= 5; ++i) {
            QThread::msleep(5); // the host's own work between exchanges
            const ExchangeResult r = master.exchange(readRequest(1, 0, 10), 25);
            QCOMPARE(r.reply.toHex(' '), readReply(1, 10, i).toHex(' '));
            QCOMPARE(r.stale.size(), i == 1 ? 0 : 3);
        }
    }

    // A line that never falls silent before a request is given up on after
    // the reply timeout: the request goes all the same and its reply is
    // taken; of the bytes flushed the first maxFlushedBytes are kept and
    // every one is counted.
    void floodBeforeTheRequest() {
        FloodedLink link;
        link.script = [&](const QByteArray &) { return QList<Chunk>{{2, readReply(1, 10, 7)}}; };
        Master master(link, timing(200));
        QCOMPARE(master.exchange(readRequest(1, 0, 10), 25).reply.size(), 25);
        link.flooding = true; // right after the reply
        const ExchangeResult r = master.exchange(readRequest(1, 0, 10), 25);
        QCOMPARE(link.written.size(), 2);
        QCOMPARE(r.reply.toHex(' '), readReply(1, 10, 7).toHex(' '));
        QVERIFY2(link.flooded > 4 * Master::maxFlushedBytes,
                 qPrintable(QString::number(link.flooded)));
        QCOMPARE(r.stale.size(), Master::maxFlushedBytes);
        QCOMPARE(r.stale.size() + r.staleDropped, link.flooded);
    }

    // Local echo: the line hands each request back before the reply. In
    // every mode the write is confirmed by the station's reply only.
    void echoingLine_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("notice");
        QTest::newRow("auto") << int(EchoMode::Auto) << false;
        QTest::newRow("on") << int(EchoMode::On) << false;
        QTest::newRow("off") << int(EchoMode::Off) << true;
    }
    void echoingLine() {
        QFETCH(int, mode);
        QFETCH(bool, notice);
        ScriptedLink link;
        bool stationAnswers = true;
        link.script = [&](const QByteArray &frame) {
            QList<Chunk> chunks{{0, frame}};
            if (!stationAnswers)
                return chunks;
            if (quint8(frame.at(1)) == 3)
                chunks.append({30, readReply(1, 10, 7)});
            else
                chunks.append({30, frame}); // a function 6 reply equals its request
            return chunks;
        };
        MasterTiming t = timing();
        t.echo = EchoMode(mode);
        Master master(link, t);
        const ExchangeResult read = master.exchange(readRequest(1, 0, 10), 25);
        QCOMPARE(read.reply.toHex(' '), readReply(1, 10, 7).toHex(' '));
        QVERIFY(read.echoStripped);
        QCOMPARE(master.echoState(), 1);
        QCOMPARE(!master.takeNotice().isEmpty(), notice);

        const QByteArray write = writeSingle(1, 200, 77);
        const ExchangeResult confirmed = master.exchange(write, 8);
        QCOMPARE(confirmed.reply.toHex(' '), write.toHex(' '));
        QVERIFY(confirmed.echoStripped);

        // A station that does not answer: only the echo comes back, and it
        // confirms nothing.
        stationAnswers = false;
        const ExchangeResult unanswered = master.exchange(write, 8);
        QVERIFY(unanswered.reply.isEmpty());
        QVERIFY(unanswered.timedOut);
    }

    // A line without echo: --echo on stops stripping after three exchanges
    // without one, and says so once; then a write's reply confirms it.
    void lineWithoutEcho_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("readsBeforeNotice");
        QTest::newRow("auto") << int(EchoMode::Auto) << 0;
        QTest::newRow("on") << int(EchoMode::On) << Master::noEchoLimit;
        QTest::newRow("off") << int(EchoMode::Off) << 0;
    }
    void lineWithoutEcho() {
        QFETCH(int, mode);
        QFETCH(int, readsBeforeNotice);
        ScriptedLink link;
        link.script = [&](const QByteArray &frame) {
            if (quint8(frame.at(1)) == 3)
                return QList<Chunk>{{5, readReply(1, 10, 9)}};
            return QList<Chunk>{{5, frame}};
        };
        MasterTiming t = timing();
        t.echo = EchoMode(mode);
        Master master(link, t);
        for (int i = 1; i <= 4; ++i) {
            const ExchangeResult r = master.exchange(readRequest(1, 0, 10), 25);
            QCOMPARE(r.reply.toHex(' '), readReply(1, 10, 9).toHex(' '));
            QVERIFY(!r.echoStripped);
            const QString notice = master.takeNotice();
            QCOMPARE(!notice.isEmpty(), i == readsBeforeNotice);
        }
        QCOMPARE(master.echoState(), 0);
        const QByteArray write = writeSingle(1, 200, 77);
        const ExchangeResult r = master.exchange(write, 8);
        QCOMPARE(r.reply.toHex(' '), write.toHex(' '));
        QVERIFY(!r.echoStripped);
    }

    // Before any read has shown whether the line echoes, a lone copy of a
    // function 6 write cannot be told from its echo: it confirms nothing. Two
    // copies settle it.
    void writeBeforeTheEchoIsKnown() {
        ScriptedLink link;
        int copies = 1;
        link.script = [&](const QByteArray &frame) {
            QList<Chunk> chunks{{0, frame}};
            if (copies == 2)
                chunks.append({30, frame});
            return chunks;
        };
        Master master(link, timing());
        const QByteArray write = writeSingle(1, 200, 77);
        const ExchangeResult lone = master.exchange(write, 8);
        QVERIFY(lone.reply.isEmpty());
        QVERIFY(lone.timedOut);
        QVERIFY(!master.takeNotice().isEmpty());
        QCOMPARE(master.echoState(), -1);
        copies = 2;
        const ExchangeResult both = master.exchange(write, 8);
        QCOMPARE(both.reply.toHex(' '), write.toHex(' '));
        QVERIFY(both.echoStripped);
        QCOMPARE(master.echoState(), 1);
    }

    // Encapsulated requests carry the station at byte 4 and read or write at
    // byte 2; the reply comes in Modbus form.
    void encapsulatedReplies() {
        QByteArray frame(22, '\0');
        frame[0] = 22;
        frame[2] = 0; // read
        frame[4] = 5; // station
        frame[6] = 7; // area
        frame[12] = 10;
        ScriptedLink link;
        link.script = [&](const QByteArray &) {
            return QList<Chunk>{{5, readReply(4, 10, 1)}, {60, readReply(5, 10, 2)}};
        };
        MasterTiming t = timing();
        t.encapsulated = true;
        Master master(link, t);
        const ExchangeResult r = master.exchange(frame, 25);
        QCOMPARE(r.reply.toHex(' '), readReply(5, 10, 2).toHex(' '));
        QCOMPARE(r.discarded, 25);
    }

    // A broadcast waits the turnaround only and takes no reply.
    void broadcastWaitsTheTurnaround() {
        ScriptedLink link;
        MasterTiming t = timing(5000);
        t.turnaroundMs = 40;
        Master master(link, t);
        QElapsedTimer clock;
        clock.start();
        const ExchangeResult r = master.exchange(writeSingle(0, 10, 1), 0);
        QVERIFY(clock.elapsed() >= 40);
        OS350_VERIFY_WITHIN(clock.elapsed(), 2000);
        QVERIFY(r.reply.isEmpty());
        QVERIFY(!r.timedOut);
    }

    void linkFailureGivesTheReason() {
        ScriptedLink link;
        link.failReads = true;
        Master master(link, timing());
        const ExchangeResult r = master.exchange(readRequest(1, 0, 10), 25);
        QVERIFY(r.linkFailed);
        QCOMPARE(r.linkError, QStringLiteral("the device vanished"));
    }

    void defaultTimeouts() {
        MasterTiming t;
        t.replyTimeoutMs = 500;
        QCOMPARE(t.charTimeoutUs(), qint64(20000)); // the floor, at 19,200 baud
        QCOMPARE(t.guardUs(), qint64(250000));      // half the reply timeout
        t.baud = 300;
        QCOMPARE(t.charTimeoutUs(), qint64(128333)); // 3.5 characters of 11 bits
        t.charTimeoutMs = 5;
        t.guardMs = 0;
        QCOMPARE(t.charTimeoutUs(), qint64(5000));
        QCOMPARE(t.guardUs(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(HostLineTest)
#include "tst_host_line.moc"
