// SPDX-License-Identifier: MIT
// The capture reader and the replay link against small captures written
// here with libpcap (pcap_open_dead, pcap_dump) and encodeCaptureRecord:
// the bad files refused with their reason, the captured bytes delivered in
// their order and classified again by the master as they were, a request
// that differs found at its exchange, a captured link failure replayed.
//
// The frames are Modbus RTU frames of station 1 whose CRCs were computed
// once with Python (the CRC-16 of the Modbus protocol, polynomial 0xA001,
// low byte first) and pasted here.
#include "capture/capture_reader.h"
#include "capture/replay_link.h"
#include "line/master.h"
#include "options.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pcap/pcap.h>

#include <cmath>

using namespace os350host;

namespace {

// Read 2 holding registers from address 0, and its reply 0x0102 0x0304.
const QByteArray readA = QByteArray::fromHex("01030000 0002c40b");
const QByteArray replyA = QByteArray::fromHex("010304010203045b3c");
// Read 1 holding register from address 10 (reply 0xabcd), and from address 20.
const QByteArray readB = QByteArray::fromHex("0103000a0001a408");
const QByteArray replyB = QByteArray::fromHex("010302abcd06e1");
const QByteArray readC = QByteArray::fromHex("010300140001c40e");
const QByteArray replyC = QByteArray::fromHex("0103021234b533");

struct Packet {
    double atMs; // into the capture
    CaptureEvent event;
    std::uint32_t exchange;
    QByteArray bytes;
    int version = captureFormatVersion;
};

CaptureDirection directionOf(CaptureEvent e) {
    return e == CaptureEvent::Request || e == CaptureEvent::LinkDown || e == CaptureEvent::LinkUp
               ? CaptureDirection::HostToLine
               : CaptureDirection::LineToHost;
}

// Writes `packets` as a capture of `linkType`, its clock starting at an
// arbitrary second.
bool writeCapture(const QString &path, const QList<Packet> &packets,
                  int linkType = captureLinkType) {
    pcap_t *dead = pcap_open_dead(linkType, captureSnapLength);
    if (!dead)
        return false;
    pcap_dumper_t *dumper = pcap_dump_open(dead, QFile::encodeName(path).constData());
    if (!dumper) {
        pcap_close(dead);
        return false;
    }
    for (const Packet &p : packets) {
        CaptureRecord r;
        r.direction = directionOf(p.event);
        r.event = p.event;
        r.exchange = p.exchange;
        r.bytes = p.bytes;
        QByteArray data = encodeCaptureRecord(r);
        data[0] = char(p.version);
        pcap_pkthdr header{};
        const qint64 us = 1700000000LL * 1000000 + qint64(std::llround(p.atMs * 1000));
        header.ts.tv_sec = time_t(us / 1000000);
        header.ts.tv_usec = suseconds_t(us % 1000000);
        header.caplen = header.len = bpf_u_int32(data.size());
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header,
                  reinterpret_cast<const u_char *>(data.constData()));
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

MasterTiming fastTiming() {
    MasterTiming t;
    t.replyTimeoutMs = 150;
    t.guardMs = 300;
    t.charTimeoutMs = 10;
    t.baud = 115200;
    return t;
}

} // namespace

class ReplayLinkTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }

    LineCapture read(const QList<Packet> &packets) {
        const QString file = path("capture.pcap");
        if (!writeCapture(file, packets))
            qFatal("cannot write %s", qPrintable(file));
        LineCapture capture;
        QString error;
        if (!readLineCapture(file, &capture, &error))
            qFatal("%s", qPrintable(error));
        return capture;
    }

  private slots:
    // --replay takes the place of the line; --replay-mismatch goes with it.
    void replayOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error"); // empty: parses
        QTest::addColumn<bool>("skip");
        QTest::newRow("replay") << QStringList{"--replay", "c.pcap"} << QString() << false;
        QTest::newRow("skip") << QStringList{"--replay", "c.pcap", "--replay-mismatch", "SKIP"}
                              << QString() << true;
        QTest::newRow("stop") << QStringList{"--replay", "c.pcap", "--replay-mismatch", "stop"}
                              << QString() << false;
        QTest::newRow("another mode")
            << QStringList{"--replay", "c.pcap", "--replay-mismatch", "ignore"}
            << "--replay-mismatch ignore: expected stop or skip" << false;
        QTest::newRow("mode alone") << QStringList{"--replay-mismatch", "skip"}
                                    << "--replay-mismatch needs --replay" << false;
        for (const char *link : {"--serial", "--tcp"})
            QTest::newRow(link) << QStringList{"--replay", "c.pcap", link, "x:1"}
                                << "--replay replaces the line: not with --serial, --tcp or "
                                   "--simulate"
                                << false;
        QTest::newRow("--simulate")
            << QStringList{"--replay", "c.pcap", "--simulate"}
            << "--replay replaces the line: not with --serial, --tcp or --simulate" << false;
        QTest::newRow("--sim-drop") << QStringList{"--replay", "c.pcap", "--sim-drop", "5"}
                                    << "--sim-drop is an option of the simulated PLC" << false;
    }
    void replayOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QFETCH(bool, skip);
        const ParsedOptions p = parseOptions(
            QStringList{QStringLiteral("os350-host"), QStringLiteral("v.csv")} << arguments);
        QCOMPARE(p.error, error);
        QCOMPARE(p.ok, error.isEmpty());
        if (!p.ok)
            return;
        QCOMPARE(p.options.link, LinkKind::Replay);
        QCOMPARE(p.options.replayFile, QStringLiteral("c.pcap"));
        QCOMPARE(p.options.replayMismatch, skip ? ReplayMismatch::Skip : ReplayMismatch::Stop);
    }

    void badCapturesAreRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not a pcap") << "text"
                                    << "not a readable capture";
        QTest::newRow("another link type") << "ethernet"
                                           << "link type 1, not";
        QTest::newRow("cut in a packet") << "truncated"
                                         << "packet 2: truncated dump file";
        QTest::newRow("another format version") << "version"
                                                << "packet 2: format version 2, not 1";
        QTest::newRow("empty") << "empty"
                               << "the capture holds no packets";
        QTest::newRow("no request") << "no request"
                                    << "the capture holds no request";
        QTest::newRow("missing file") << "missing"
                                      << "not a readable capture";
    }
    void badCapturesAreRefused() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString file = path("bad.pcap");
        QFile::remove(file);
        const QList<Packet> good = {{0, CaptureEvent::LinkUp, 0, {}},
                                    {5, CaptureEvent::Request, 1, readA},
                                    {20, CaptureEvent::Reply, 1, replyA}};
        if (kind == QLatin1String("text")) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("name, area, address, count\nh, 5, 1, 2\n");
        } else if (kind == QLatin1String("ethernet")) {
            QVERIFY(writeCapture(file, good, DLT_EN10MB));
        } else if (kind == QLatin1String("truncated")) {
            QVERIFY(writeCapture(file, good));
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // The file header (24), the first packet (16 + 8) and the second
            // one's header and 3 of its 16 bytes.
            QVERIFY(f.resize(24 + 16 + 8 + 16 + 3));
        } else if (kind == QLatin1String("version")) {
            QList<Packet> other = good;
            other[1].version = 2;
            QVERIFY(writeCapture(file, other));
        } else if (kind == QLatin1String("empty")) {
            QVERIFY(writeCapture(file, {}));
        } else if (kind == QLatin1String("no request")) {
            QVERIFY(writeCapture(file, {good.first()}));
        }
        LineCapture capture;
        QString error;
        QVERIFY(!readLineCapture(file, &capture, &error));
        QVERIFY2(error.startsWith(QStringLiteral("--replay ") + file + QStringLiteral(": ")),
                 qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(capture.packets.empty());
    }

    // The master, against the replay, takes what it took in the captured
    // run: the stray bytes flushed before a request, an echo stripped and
    // the reply after it, a timeout and the late reply thrown away in the
    // guard interval.
    void theMasterClassifiesTheBytesAgain() {
        const QByteArray stray = QByteArray::fromHex("ffee");
        ReplayLink link(read({{0, CaptureEvent::LinkUp, 0, {}},
                              {2, CaptureEvent::Stray, 1, stray},
                              {3, CaptureEvent::Request, 1, readA},
                              {4, CaptureEvent::Echo, 1, readA},
                              {30, CaptureEvent::Reply, 1, replyA},
                              {60, CaptureEvent::Request, 2, readB},
                              {210, CaptureEvent::Timeout, 2, {}},
                              {310, CaptureEvent::Late, 2, replyB},
                              {700, CaptureEvent::Request, 3, readC},
                              {720, CaptureEvent::Reply, 3, replyC}}),
                        ReplayMismatch::Stop, QStringLiteral("replay"));
        int ends = 0;
        link.onEnd = [&ends] { ++ends; };
        QString error;
        QVERIFY(link.open(&error));
        Master master(link, fastTiming());

        const ExchangeResult a = master.exchange(readA, int(replyA.size()));
        QCOMPARE(a.stale, stray);
        QVERIFY(a.echoStripped);
        QCOMPARE(a.reply, replyA);
        QVERIFY(!a.timedOut);

        const ExchangeResult b = master.exchange(readB, int(replyB.size()));
        QVERIFY(b.timedOut);
        QVERIFY(b.reply.isEmpty());
        QCOMPARE(b.late, int(replyB.size()));
        QVERIFY(b.stale.isEmpty());
        QCOMPARE(ends, 0);

        const ExchangeResult c = master.exchange(readC, int(replyC.size()));
        QCOMPARE(c.reply, replyC);
        QVERIFY(c.stale.isEmpty()); // the late reply never reaches the next exchange
        QCOMPARE(ends, 1);          // the capture's last request went
        QCOMPARE(link.matched(), 3);
        QCOMPARE(link.mismatches(), 0);
        QCOMPARE(link.requestsLeft(), 0);
    }

    // Late bytes the captured run saw just as its guard interval ended (a
    // wake-up after they came, 0.3 ms past the guard counted from the
    // timeout it saw): thrown away as late again, never flushed as stray
    // bytes before the next request.
    void lateBytesAtTheGuardsEnd() {
        const MasterTiming timing = fastTiming();
        const double timeoutMs = timing.replyTimeoutMs + 0.1;
        ReplayLink link(
            read({{0, CaptureEvent::Request, 1, readB},
                  {timeoutMs, CaptureEvent::Timeout, 1, {}},
                  {timeoutMs + timing.guardMs + 0.3, CaptureEvent::Late, 1, replyB},
                  {timeoutMs + 2 * timing.guardMs + 1, CaptureEvent::Request, 2, readC},
                  {timeoutMs + 2 * timing.guardMs + 5, CaptureEvent::Reply, 2, replyC}}),
            ReplayMismatch::Stop, QStringLiteral("replay"));
        QString error;
        QVERIFY(link.open(&error));
        Master master(link, timing);
        const ExchangeResult b = master.exchange(readB, int(replyB.size()));
        QVERIFY(b.timedOut);
        QCOMPARE(b.late, int(replyB.size()));
        const ExchangeResult c = master.exchange(readC, int(replyC.size()));
        QVERIFY(c.stale.isEmpty());
        QCOMPARE(c.reply, replyC);
    }

    // Bytes of an exchange are never delivered before its request: a read
    // before the request is written gets nothing, however long it waits.
    void nothingBeforeItsRequest() {
        ReplayLink link(read({{0, CaptureEvent::Request, 1, readA},
                              {1, CaptureEvent::Reply, 1, replyA},
                              {2, CaptureEvent::Request, 2, readB},
                              {3, CaptureEvent::Reply, 2, replyB}}),
                        ReplayMismatch::Stop, QStringLiteral("replay"));
        QString error;
        QVERIFY(link.open(&error));
        QByteArray got;
        QVERIFY(link.write(readA));
        QVERIFY(link.readFor(&got, 256, 200000));
        QCOMPARE(got, replyA);
        got.clear();
        QVERIFY(link.readFor(&got, 256, 50000));
        QVERIFY(got.isEmpty());
        QVERIFY(link.takeStaleInput().isEmpty());
        QVERIFY(link.write(readB));
        // At most the bytes asked for, the rest on the next read.
        QVERIFY(link.readFor(&got, 3, 200000));
        QCOMPARE(got, replyB.left(3));
        QVERIFY(link.readFor(&got, 256, 0));
        QCOMPARE(got, replyB);
    }

    // A request other than the captured one: where it is, silence for it,
    // and then the end of the run (stop) or the next equal request looked
    // for (skip).
    void mismatchAtItsExchange_data() {
        QTest::addColumn<bool>("skip");
        QTest::newRow("stop") << false;
        QTest::newRow("skip") << true;
    }
    void mismatchAtItsExchange() {
        QFETCH(bool, skip);
        ReplayLink link(read({{0, CaptureEvent::Request, 7, readA},
                              {10, CaptureEvent::Reply, 7, replyA},
                              {1500, CaptureEvent::Request, 8, readB},
                              {1510, CaptureEvent::Reply, 8, replyB},
                              {1600, CaptureEvent::Request, 9, readC},
                              {1610, CaptureEvent::Reply, 9, replyC}}),
                        skip ? ReplayMismatch::Skip : ReplayMismatch::Stop,
                        QStringLiteral("replay"));
        int ends = 0;
        QStringList messages;
        link.onEnd = [&ends] { ++ends; };
        link.onMessage = [&messages](const QString &m) { messages << m; };
        QString error;
        QVERIFY(link.open(&error));
        QByteArray got;
        QVERIFY(link.write(readA));
        QVERIFY(link.readFor(&got, 256, 200000));
        QCOMPARE(got, replyA);

        const QByteArray other = QByteArray::fromHex("010300140002840f");
        got.clear();
        QVERIFY(link.write(other));
        QVERIFY(link.readFor(&got, 256, 30000));
        QVERIFY(got.isEmpty()); // silence
        QCOMPARE(link.mismatches(), 1);
        QVERIFY(!link.unusable());
        const ReplayLink::Mismatch &m = link.firstMismatch();
        QCOMPARE(m.request, 2);
        QCOMPARE(m.exchange, 8u);
        QCOMPARE(m.captured, readB);
        QCOMPARE(m.built, other);
        QCOMPARE(m.captureOffsetUs, 1500000);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().contains(
                     QStringLiteral("request 2 (captured exchange 8, 1.500000 s into the capture")),
                 qPrintable(messages.first()));
        QVERIFY2(messages.first().contains(QStringLiteral(
                     "captured 01 03 00 0a 00 01 a4 08, built 01 03 00 14 00 02 84 0f")),
                 qPrintable(messages.first()));
        QCOMPARE(ends, skip ? 0 : 1);

        got.clear();
        QVERIFY(link.write(readC));
        QVERIFY(link.readFor(&got, 256, 200000));
        if (skip) {
            // Exchange 8 passed over, exchange 9 played: the capture's last.
            QCOMPARE(got, replyC);
            QCOMPARE(link.matched(), 2);
            QCOMPARE(messages.size(), 2);
            QVERIFY2(messages.last().contains(QStringLiteral("1 captured request(s) skipped")),
                     qPrintable(messages.last()));
            QCOMPARE(ends, 1);
            QCOMPARE(link.requestsLeft(), 0);
        } else {
            QVERIFY(got.isEmpty());
            QCOMPARE(link.matched(), 1);
            QCOMPARE(link.requestsLeft(), 2);
        }
    }

    // The first request differs: the capture is of another run, whatever
    // the mode.
    void firstRequestDiffers() {
        ReplayLink link(read({{0, CaptureEvent::LinkUp, 0, {}},
                              {1, CaptureEvent::Request, 1, readA},
                              {2, CaptureEvent::Reply, 1, replyA}}),
                        ReplayMismatch::Skip, QStringLiteral("replay"));
        int ends = 0;
        link.onEnd = [&ends] { ++ends; };
        QString error;
        QVERIFY(link.open(&error));
        QVERIFY(link.write(readB));
        QVERIFY(link.unusable());
        QCOMPARE(ends, 1);
        QVERIFY2(link.unusableText().contains(QStringLiteral("another variable file")),
                 qPrintable(link.unusableText()));
        QVERIFY(link.unusableText().contains(QStringLiteral("captured exchange 1")));
    }

    // A link failure of the capture fails the exchange at its place; the
    // link reopens at the capture's link-up and the request, sent again,
    // gets its reply.
    void linkFailureIsReplayed() {
        ReplayLink link(read({{0, CaptureEvent::LinkUp, 0, {}},
                              {1, CaptureEvent::Request, 1, readA},
                              {20, CaptureEvent::LinkDown, 1, {}},
                              {900, CaptureEvent::LinkUp, 1, {}},
                              {901, CaptureEvent::Request, 2, readA},
                              {910, CaptureEvent::Reply, 2, replyA}}),
                        ReplayMismatch::Stop, QStringLiteral("replay"));
        QString error;
        QVERIFY(link.open(&error));
        Master master(link, fastTiming());
        const ExchangeResult lost = master.exchange(readA, int(replyA.size()));
        QVERIFY(lost.linkFailed);
        QVERIFY2(lost.linkError.contains(QStringLiteral("packet 3")), qPrintable(lost.linkError));
        link.close();
        QVERIFY(link.open(&error));
        const ExchangeResult back = master.exchange(readA, int(replyA.size()));
        QVERIFY(!back.linkFailed);
        QCOMPARE(back.reply, replyA);
        QCOMPARE(link.matched(), 2);
    }
};

QTEST_GUILESS_MAIN(ReplayLinkTest)
#include "tst_replay_link.moc"
