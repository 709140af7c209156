// SPDX-License-Identifier: MIT
// The line capture's packets and its writer: the header's bytes, packets
// that are not ours refused, files read back with libpcap, rotation and its
// names, a writer blocked on its file dropping and counting instead of
// slowing the caller, a full disk and a removed file reported once; the
// options, on the command line and in a --config file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "capture/capture_format.h"
#include "capture/capture_writer.h"
#include "options.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace os350host;

namespace {

// A packet as libpcap hands it back: its time in microseconds, the unit push() is given, and the
// record decoded from its bytes.
struct Packet {
    qint64 us = 0;
    CaptureRecord record;
};

// The packets of a pcap file, through libpcap; false with the reason.
bool readCapture(const QString &path, QList<Packet> *packets, QString *error) {
    // libpcap writes its reason here only when the open fails; later reasons come from the link
    // type check or from decodeCaptureRecord.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_open_offline(QFile::encodeName(path).constData(), errbuf);
    if (!p) {
        *error = QString::fromLocal8Bit(errbuf);
        return false;
    }
    bool ok = true;
    // The link type is stored once, in the file's header, so it is checked before any packet is
    // decoded. The failure leaves through pcap_close like every other path after the open.
    if (pcap_datalink(p) != captureLinkType) {
        *error = QStringLiteral("link type %1").arg(pcap_datalink(p));
        ok = false;
    }
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    // pcap_next_ex returns 1 for a packet and a negative value both at the end of a file and on a
    // read error, so ok says nothing about how many packets were there. That is why callers also
    // check the packets' count or numbers.
    while (ok && pcap_next_ex(p, &header, &data) == 1) {
        Packet packet;
        // Widening the seconds before the multiplication keeps it in 64 bits: 1 second and 5
        // microseconds become 1000005.
        packet.us = qint64(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
        // This constructor copies. The data belongs to libpcap and is valid only until the next
        // pcap_next_ex call or the close.
        const QByteArray bytes(reinterpret_cast<const char *>(data), int(header->caplen));
        ok = decodeCaptureRecord(bytes, &packet.record, error);
        // The packet is appended even when decoding failed; the loop then ends on ok, so on false
        // the last entry of the list may be only partly filled.
        packets->append(packet);
    }
    pcap_close(p);
    return ok;
}

// Direction, event and flags stay at CaptureRecord's defaults. The payload repeats the low byte of
// the number, so 300 fills it with 44. On disk the packet takes size + 8 bytes of record header +
// 16 of pcap's packet header.
CaptureRecord request(quint32 exchange, int size = 8) {
    CaptureRecord r;
    r.exchange = exchange;
    r.bytes = QByteArray(size, char(exchange & 0xFF));
    return r;
}

} // namespace

// Qt Test calls each private slot as a test, and runs a slot once for each row its _data partner
// adds. Tests that write files make their own QTemporaryDir, so no row sees files left by another.
class CaptureWriterTest : public QObject {
    Q_OBJECT

  private slots:
    // The header as Python's struct module packs it:
    // struct.pack('>BBBBI', version, direction, event, flags, exchange).hex()
    void encodesTheHeader_data() {
        // Direction, event and flags travel as plain int columns and are cast to the record's
        // types in the test, which spares registering the enums with Qt's meta type system.
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("event");
        QTest::addColumn<int>("flags");
        QTest::addColumn<quint32>("exchange");
        QTest::addColumn<QByteArray>("header");
        // Read by byte: 01 version, 01 direction, 04 event, 01 flags, then 01020304, the exchange
        // number with its highest byte first. Four different bytes there make a swapped order
        // show.
        QTest::newRow("late, truncated")
            << 1 << 4 << 1 << quint32(0x01020304) << QByteArray::fromHex("0101040101020304");
        // The number has its top bit set, so a decoder that went through a signed or narrower type
        // would not give it back.
        QTest::newRow("request, large number")
            << 0 << 0 << 0 << quint32(0xFFFFFFFE) << QByteArray::fromHex("01000000fffffffe");
        QTest::newRow("link up") << 0 << 8 << 0 << quint32(7)
                                 << QByteArray::fromHex("0100080000000007");
    }
    void encodesTheHeader() {
        QFETCH(int, direction);
        QFETCH(int, event);
        QFETCH(int, flags);
        QFETCH(quint32, exchange);
        QFETCH(QByteArray, header);
        CaptureRecord r;
        r.direction = CaptureDirection(direction);
        r.event = CaptureEvent(event);
        r.flags = std::uint8_t(flags);
        r.exchange = exchange;
        // The payload follows the 8 header bytes unchanged and without a length field: 5 bytes
        // here make a packet of 13.
        r.bytes = QByteArray::fromHex("0103020001");
        const QByteArray packet = encodeCaptureRecord(r);
        // Compared with bytes made outside this code first. The round trip below would not notice
        // a mistake that encoder and decoder share.
        QCOMPARE(packet, header + r.bytes);
        CaptureRecord back;
        QString error;
        QVERIFY2(decodeCaptureRecord(packet, &back, &error), qPrintable(error));
        QCOMPARE(int(back.direction), direction);
        QCOMPARE(int(back.event), event);
        QCOMPARE(int(back.flags), flags);
        QCOMPARE(back.exchange, exchange);
        QCOMPARE(back.bytes, r.bytes);
    }

    void refusesOtherPackets_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("shorter");
        // One byte short of the 8-byte header; the version byte is right, so the length alone must
        // refuse it.
        QTest::newRow("seven bytes")
            << QByteArray::fromHex("01000000000000") << QStringLiteral("shorter");
        // From here on the packets have the full 8 bytes and a single wrong field each, so the
        // reason must name that field and its value.
        QTest::newRow("version 2")
            << QByteArray::fromHex("0200000000000001") << QStringLiteral("format version 2");
        QTest::newRow("direction 2")
            << QByteArray::fromHex("0102000000000001") << QStringLiteral("unknown direction 2");
        // The first number past 8, the highest event that encodesTheHeader sends through the
        // decoder.
        QTest::newRow("event 9") << QByteArray::fromHex("0100090000000001")
                                 << QStringLiteral("unknown event 9");
    }
    void refusesOtherPackets() {
        QFETCH(QByteArray, packet);
        QFETCH(QString, reason);
        CaptureRecord r;
        QString error;
        QVERIFY(!decodeCaptureRecord(packet, &r, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    void fileNames_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        // A fileBytes of 0 means no rotation: the path is used as given, with no number.
        QTest::newRow("no rotation") << "d/line.pcap" << qint64(0) << 0 << "d/line.pcap";
        QTest::newRow("first") << "d/line.pcap" << qint64(1000) << 0 << "d/line.000.pcap";
        QTest::newRow("twelfth") << "d/line.pcap" << qint64(1000) << 12 << "d/line.012.pcap";
        // Three digits are the least width, not a limit. Past 999 the number grows, so names stay
        // distinct but no longer sort by age as text.
        QTest::newRow("past 999") << "line.pcap" << qint64(1000) << 1234 << "line.1234.pcap";
        // Only a dot in the last part of the path can start an extension. Splitting at the last
        // dot of the whole path would put the number inside the folder's name.
        QTest::newRow("no extension") << "d.x/line" << qint64(1000) << 3 << "d.x/line.003";
        // A leading dot marks a hidden file and does not start an extension, so the number goes at
        // the end.
        QTest::newRow("hidden name") << "d/.line" << qint64(1000) << 1 << "d/.line.001";
    }
    void fileNames() {
        QFETCH(QString, path);
        QFETCH(qint64, fileBytes);
        QFETCH(int, index);
        QFETCH(QString, name);
        CaptureSettings s;
        s.path = path;
        s.fileBytes = fileBytes;
        QCOMPARE(CaptureWriter::fileName(s, index), name);
    }

    // The options, each also as a line of a --config file.
    void options_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("config"); // empty: no --config
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<int>("files");
        QTest::newRow("file") << QStringList{"--capture", "l.pcap"} << QByteArray() << "l.pcap"
                              << qint64(0) << 0;
        // The option counts in megabytes of 1000000 bytes, not 1048576: 10 gives 10000000.
        QTest::newRow("size and count")
            << QStringList{"--capture", "l.pcap", "--capture-size", "10", "--capture-files", "5"}
            << QByteArray() << "l.pcap" << qint64(10000000) << 5;
        // The upper bounds are themselves accepted. The size comes to 1048576000000 bytes, far
        // past 32 bits, which is why the product starts from a qint64.
        QTest::newRow("largest") << QStringList{"--capture", "l.pcap",          "--capture-size",
                                                "1048576",   "--capture-files", "100000"}
                                 << QByteArray() << "l.pcap" << qint64(1048576) * 1000000 << 100000;
        // Here capture is switched on by the file alone. The missing capture-files leaves the
        // count at 0, which rotates() uses for no limit.
        QTest::newRow("config file")
            << QStringList{} << QByteArray("capture = /var/log/l.pcap\ncapture-size = 2\n")
            << "/var/log/l.pcap" << qint64(2000000) << 0;
        // The override works option by option: the count is 3 instead of the file's 9, while path
        // and size still come from the file.
        QTest::newRow("command line wins")
            << QStringList{"--capture-files", "3"}
            << QByteArray("capture = a.pcap\ncapture-size = 2\ncapture-files = 9\n") << "a.pcap"
            << qint64(2000000) << 3;
    }
    void options() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, config);
        QFETCH(QString, path);
        QFETCH(qint64, fileBytes);
        QFETCH(int, files);
        QTemporaryDir dir;
        QStringList args{QStringLiteral("os350-host"), QStringLiteral("v.csv")};
        if (!config.isEmpty()) {
            QFile f(dir.filePath(QStringLiteral("host.conf")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(config);
            // Closing flushes QFile's buffer; parseOptions opens the file by name and would
            // otherwise find it empty.
            f.close();
            args << QStringLiteral("--config") << f.fileName();
        }
        const ParsedOptions p = parseOptions(args + arguments);
        QVERIFY2(p.ok, qPrintable(p.error));
        QVERIFY(p.options.captureOn);
        QCOMPARE(p.options.capture.path, path);
        QCOMPARE(p.options.capture.fileBytes, fileBytes);
        QCOMPARE(p.options.capture.files, files);
        // The same command line without the row's options must leave capture off, which shows that
        // captureOn above came from the row.
        QVERIFY(!parseOptions({QStringLiteral("os350-host"), QStringLiteral("v.csv")})
                     .options.captureOn);
    }

    void optionsRefused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // The size and count rows go down a chain: a count needs a size, and both need a file. A
        // dependent option given alone is an error and is not silently ignored.
        QTest::newRow("size without file")
            << QStringList{"--capture-size", "5"} << "--capture-size needs --capture";
        QTest::newRow("count without file")
            << QStringList{"--capture-files", "5"} << "--capture-files needs --capture";
        QTest::newRow("count without size") << QStringList{"--capture", "l", "--capture-files", "5"}
                                            << "--capture-files needs --capture-size";
        // 0 is what the settings use for no rotation, but it cannot be asked for that way; leaving
        // the option out is the way to get it.
        QTest::newRow("size 0") << QStringList{"--capture", "l", "--capture-size", "0"}
                                << "--capture-size 0: expected megabytes from 1 to 1048576";
        // One past the largest size that options() accepts. Only the start of the message is
        // compared here, since the row above checks the range's wording.
        QTest::newRow("size too large")
            << QStringList{"--capture", "l", "--capture-size", "1048577"}
            << "--capture-size 1048577";
        QTest::newRow("size text")
            << QStringList{"--capture", "l", "--capture-size", "1.5"} << "--capture-size 1.5";
        // With a single file, each rotation would overwrite the file just finished, so the range
        // begins at 2.
        QTest::newRow("one file") << QStringList{"--capture",       "l", "--capture-size", "1",
                                                 "--capture-files", "1"}
                                  << "--capture-files 1: expected a number from 2 to 100000";
        QTest::newRow("too many files")
            << QStringList{"--capture", "l", "--capture-size", "1", "--capture-files", "100001"}
            << "--capture-files 100001";
        // An equals sign with nothing after it is a value, an empty one. In the next row the value
        // is missing altogether, and there only the option's name is looked for in the message.
        QTest::newRow("empty name")
            << QStringList{"--capture="} << "--capture: expected a file name";
        QTest::newRow("no name") << QStringList{"--capture"} << "--capture";
    }
    void optionsRefused() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const ParsedOptions p = parseOptions(
            QStringList{QStringLiteral("os350-host"), QStringLiteral("v.csv")} + arguments);
        QVERIFY(!p.ok);
        QVERIFY2(p.error.contains(message), qPrintable(p.error));
    }

    // Packets of 16 + 8 + 100 bytes into files of 500 bytes: a file ends
    // with the packet that takes it past 500 (24 + 4 * 124 = 520), so 4
    // packets a file. With 3 files the fourth overwrites the first.
    void rotates_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("unlimited")
            << 0
            << QStringList{"c.000.pcap", "c.001.pcap", "c.002.pcap", "c.003.pcap", "c.004.pcap"};
        // The same five files are begun as in the row above, but their numbers wrap at 3, so only
        // three names exist at the end.
        QTest::newRow("three files") << 3 << QStringList{"c.000.pcap", "c.001.pcap", "c.002.pcap"};
    }
    void rotates() {
        QFETCH(int, files);
        QFETCH(QStringList, names);
        QTemporaryDir dir;
        CaptureSettings s;
        s.path = dir.filePath(QStringLiteral("c.pcap"));
        s.fileBytes = 500;
        s.files = files;
        CaptureWriter w(s);
        QString error;
        QVERIFY2(w.open(&error), qPrintable(error));
        // 18 packets: four files of 4 and a fifth of 2.
        for (quint32 n = 1; n <= 18; ++n)
            QVERIFY(w.push(request(n, 100), qint64(n) * 1000));
        // push() only queues. close() lets the writer finish what it has taken, so the counts and
        // the files are final only after it.
        w.close();
        const CaptureStats stats = w.stats();
        QCOMPARE(stats.packets, qint64(18));
        QCOMPARE(stats.dropped, qint64(0));
        // This counts files begun, not files present: it is 5 in the row with three names too.
        QCOMPARE(stats.files, 5);
        QStringList present = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(present, names);
        // Every packet is in the newest file that took its number, in order.
        QMap<quint32, QString> where;
        for (const QString &name : present) {
            QList<Packet> packets;
            QVERIFY2(readCapture(dir.filePath(name), &packets, &error), qPrintable(error));
            QVERIFY(!packets.isEmpty());
            // Within a file the numbers must rise by exactly 1. A gap would be a lost packet, and
            // a jump back would mean that remains of an overwritten file were still there.
            for (int i = 1; i < packets.size(); ++i)
                QCOMPARE(packets[i].record.exchange, packets[i - 1].record.exchange + 1);
            for (const Packet &p : packets) {
                QCOMPARE(p.us, qint64(p.record.exchange) * 1000);
                where[p.record.exchange] = name;
            }
            // A full file has 520 bytes, and 520 - 124 = 396 is within the limit. The fifth, with
            // two packets, has 24 + 2 * 124 = 272.
            const qint64 size = QFileInfo(dir.filePath(name)).size();
            // Past the size by its last packet only (or the last file, below it).
            QVERIFY2(size - 124 <= 500, qPrintable(name));
        }
        if (files == 0) {
            QCOMPARE(where.size(), 18);
            for (quint32 n = 1; n <= 18; ++n)
                QCOMPARE(where[n], names[int((n - 1) / 4)]);
        } else {
            // 000: 13 to 16 (overwritten once), 001: 17 and 18 (overwritten),
            // 002: 9 to 12; 1 to 8 are gone.
            QCOMPARE(where.keys(), (QList<quint32>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
            // Packets 13 to 16 make the fourth file, index 3, which wraps to 0; 17 and 18 make
            // index 4, which wraps to 1. Index 2 was not reached a second time and keeps 9 to 12.
            QCOMPARE(where[13], QStringLiteral("c.000.pcap"));
            QCOMPARE(where[17], QStringLiteral("c.001.pcap"));
            QCOMPARE(where[9], QStringLiteral("c.002.pcap"));
        }
    }

    // The writer stuck in a write to a pipe that nobody reads: pushes never
    // wait for it; past the queue's bound they are dropped and counted. Once
    // the pipe is read again, every packet taken arrives, in order.
    void dropsWhenTheWriterIsStuck() {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("line.pcap"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // The reading end comes first because opening a pipe for writing waits, or fails, until a
        // reader has it open. O_NONBLOCK lets this open return at once although no writer exists
        // yet.
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        CaptureSettings s;
        s.path = fifo;
        // A small bound, so that the queue fills soon after the pipe does.
        s.queueRecords = 32;
        s.flushIntervalMs = 1;
        CaptureWriter w(s);
        QString error;
        QVERIFY2(w.open(&error), qPrintable(error));
        // 1000-byte packets: the pipe (64 KiB) takes some 65, then the
        // writer blocks in write(2) for good, the queue fills and the rest
        // is dropped.
        qint64 pushed = 0, taken = 0;
        // The second condition ends the loop if nothing is ever dropped; the check for 2000 drops
        // below then fails instead of the test hanging.
        while (w.stats().dropped < 2000 && pushed < 10000000) {
            // The numbers start at 1 and go up for refused pushes too, so a dropped packet leaves
            // a gap in the numbers that arrive.
            taken += w.push(request(quint32(pushed + 1), 1000), pushed + 1) ? 1 : 0;
            ++pushed;
        }
        // Each push is either taken or dropped, with no third outcome, so the writer's count must
        // match the one kept here.
        QCOMPARE(w.stats().dropped, pushed - taken);
        QVERIFY(w.stats().dropped >= 2000);
        // Well above what the pipe and a queue of 32 can hold together; a queue that ignored its
        // bound would go past it.
        QVERIFY2(taken < 1000, qPrintable(QString::number(taken)));
        // Drain the pipe while the writer finishes.
        QByteArray all;
        // Reading needs its own thread, since close() below waits for a writer that waits for room
        // in the pipe. The flags are cleared first: with O_NONBLOCK still set, a momentarily empty
        // pipe would make read return -1, which the loop would take for the end.
        std::thread drain([&] {
            ::fcntl(reader, F_SETFL, 0);
            char buf[65536];
            for (;;) {
                // On a blocking pipe 0 comes only when the last writing end is closed, so the loop
                // runs until the writer has closed its file.
                const ssize_t n = ::read(reader, buf, sizeof buf);
                if (n <= 0)
                    break;
                all.append(buf, int(n));
            }
        });
        // close() must come before join(): the thread ends only when the writer's end of the pipe
        // closes, so joining first would wait forever.
        w.close();
        drain.join();
        ::close(reader);
        // The bytes read from the pipe are gone from it, so they go into a regular file that
        // readCapture can open by name.
        const QString copy = dir.filePath(QStringLiteral("copy.pcap"));
        QFile f(copy);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(all);
        f.close();
        QList<Packet> packets;
        QVERIFY2(readCapture(copy, &packets, &error), qPrintable(error));
        // Three counts must agree: the packets read back, the pushes that returned true and the
        // writer's own figure. A push that returned true is a promise that the packet gets
        // written.
        QCOMPARE(qint64(packets.size()), taken);
        QCOMPARE(w.stats().packets, taken);
        QCOMPARE(w.stats().dropped, pushed - taken);
        for (int i = 1; i < packets.size(); ++i)
            QVERIFY(packets[i].record.exchange > packets[i - 1].record.exchange);
        // The first push met an empty queue, so nothing could have dropped it.
        QCOMPARE(packets.first().record.exchange, quint32(1));
    }

    // Files that cannot be made or written are refused at the start.
    void refusedAtTheStart_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder missing") << "missing/c.pcap"
                                        << "No such file or directory";
        QTest::newRow("a folder") << "folder"
                                  << "Is a directory";
        // Opening /dev/full succeeds and only writing to it fails. To refuse it here, open() must
        // get bytes through to the file before it returns, not leave them in a buffer.
        QTest::newRow("disk full") << "full.pcap"
                                   << "No space left on device";
    }
    void refusedAtTheStart() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The folder and the link are made for every row, though each row uses at most one of
        // them.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QVERIFY(
            QFile::link(QStringLiteral("/dev/full"), dir.filePath(QStringLiteral("full.pcap"))));
        CaptureSettings s;
        s.path = dir.filePath(name);
        CaptureWriter w(s);
        QString error;
        QVERIFY(!w.open(&error));
        // The message begins with the option and the path, so the user can tell which argument to
        // change.
        QVERIFY2(error.startsWith(QStringLiteral("--capture ") + s.path), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // The second file of a rotation lands on a full disk (/dev/full behind
    // its name): told once, the capture stops, later packets are dropped and
    // counted; the first file keeps what it took.
    void fullDiskIsToldOnce() {
        QTemporaryDir dir;
        QVERIFY(
            QFile::link(QStringLiteral("/dev/full"), dir.filePath(QStringLiteral("c.001.pcap"))));
        CaptureSettings s;
        s.path = dir.filePath(QStringLiteral("c.pcap"));
        s.fileBytes = 500;
        CaptureWriter w(s);
        QStringList problems;
        std::mutex m;
        // Set before open(), so no report can be missed. The lock is there because the writer may
        // report from its own thread; the list is read without it only after close().
        w.onProblem = [&](const QString &text) {
            std::lock_guard<std::mutex> lock(m);
            problems.append(text);
        };
        QString error;
        QVERIFY2(w.open(&error), qPrintable(error));
        // Four packets make 520 bytes and end c.000.pcap. The error is then awaited without a
        // fifth push, so the writer must begin the next file as soon as one is full, not when
        // another packet comes.
        for (quint32 n = 1; n <= 4; ++n)
            QVERIFY(w.push(request(n, 100), n));
        // The pushes return before the writer reaches the full disk. Without this wait, packet 5
        // could still be taken and the loop below would fail.
        QVERIFY(QTest::qWaitFor([&] { return !w.stats().error.isEmpty(); }, 5000));
        for (quint32 n = 5; n <= 50; ++n)
            QVERIFY(!w.push(request(n, 100), n));
        w.close();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(QStringLiteral("No space left on device")),
                 qPrintable(problems.first()));
        QVERIFY2(problems.first().contains(QStringLiteral("c.001.pcap")),
                 qPrintable(problems.first()));
        const CaptureStats stats = w.stats();
        QCOMPARE(stats.packets, qint64(4));
        // Packets 5 to 50 were refused, 46 in all, and yet there was just one report.
        QCOMPARE(stats.dropped, qint64(46));
        QVERIFY(stats.error.contains(QStringLiteral("No space left on device")));
        QList<Packet> packets;
        QVERIFY2(readCapture(dir.filePath(QStringLiteral("c.000.pcap")), &packets, &error),
                 qPrintable(error));
        QCOMPARE(packets.size(), 4);
    }

    // A file removed while written is begun again under its name (told
    // once); when its folder is gone too, the capture stops with the reason.
    void removedFileAndFolder() {
        QTemporaryDir top;
        // A folder inside the temporary one, so it can be deleted later while the outer one stays
        // for QTemporaryDir to clean up.
        const QString dir = top.filePath(QStringLiteral("d"));
        QVERIFY(QDir().mkdir(dir));
        CaptureSettings s;
        s.path = dir + QStringLiteral("/c.pcap");
        s.flushIntervalMs = 5;
        CaptureWriter w(s);
        QStringList problems;
        std::mutex m;
        w.onProblem = [&](const QString &text) {
            std::lock_guard<std::mutex> lock(m);
            problems.append(text);
        };
        QString error;
        QVERIFY2(w.open(&error), qPrintable(error));
        QVERIFY(w.push(request(1), 1));
        // Packet 1 must be written before the file is removed; still queued, it could land in the
        // new file and upset the count below.
        QVERIFY(QTest::qWaitFor([&] { return w.stats().packets == 1; }, 5000));
        // Nothing is pushed during these rounds, so the writer has to notice the missing name by
        // itself, even when idle. The second round shows that a repeat is not reported again.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(QFile::remove(s.path));
            QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(s.path); }, 5000));
        }
        QVERIFY(w.push(request(2), 2));
        QVERIFY(QTest::qWaitFor([&] { return w.stats().packets == 2; }, 5000));
        QList<Packet> packets;
        // Read while the writer still has the file open: once a packet is counted in stats(), it
        // must be readable from the file.
        QVERIFY2(readCapture(s.path, &packets, &error), qPrintable(error));
        // Packet 1 went with the first removed file. The new one starts with its own pcap header
        // and holds packet 2 alone.
        QCOMPARE(packets.size(), 1);
        QCOMPARE(packets.first().record.exchange, quint32(2));
        {
            // The writer is still running here, so the list is read under the lock.
            std::lock_guard<std::mutex> lock(m);
            QCOMPARE(problems.size(), 1); // two removals, told once
            QVERIFY2(problems.first().contains(QStringLiteral("was removed")),
                     qPrintable(problems.first()));
        }
        // With the folder gone the file cannot be made again under its name, which turns a removal
        // the writer recovers from into one that stops it.
        QVERIFY(QDir(dir).removeRecursively());
        QVERIFY(QTest::qWaitFor([&] { return !w.stats().error.isEmpty(); }, 5000));
        QVERIFY2(w.stats().error.contains(QStringLiteral("No such file or directory")),
                 qPrintable(w.stats().error));
        QVERIFY(!w.push(request(3), 3));
        w.close();
        // The first report was the removal, the second is the stop. The lock is no longer needed
        // after close().
        QCOMPARE(problems.size(), 2);
        QCOMPARE(w.stats().dropped, qint64(1));
        // The file from open() and the two made again after the removals; the failed attempt in
        // the deleted folder is not counted.
        QCOMPARE(w.stats().files, 3);
    }
};

// A main with QCoreApplication, so the test runs without a display. The .moc is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CaptureWriterTest)
#include "tst_capture_writer.moc"
