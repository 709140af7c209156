// SPDX-License-Identifier: MIT
// os350-host --capture against real peers (the libmodbus RTU server and the
// project's misbehaving station on socat pseudo-terminals or TCP), the
// capture then opened with tshark and the Lua dissector of
// tools/wireshark: every request and reply decoded by Wireshark's Modbus RTU
// dissector with its function, address and CRC status, replies paired with
// their requests, the host's events (echo, stray, late, timeout, the link's
// changes) where the line put them, the Lua fields equal to the header's
// bytes as libpcap reads them, and timestamps that never go back.
//
// Timing-bound: run once, in the plain build (label "peers").
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "capture/capture_format.h"
#include "support/test_process.h"

#include <pcap/pcap.h>

#include <memory>

using namespace os350host;

namespace {

// An absolute path, so the search path does not decide which interpreter runs the station script.
// init() looks for it together with the other tools.
const QString python = QStringLiteral("/usr/bin/python3");

// A helper process tied to a scope. A failed QVERIFY returns from the test at once, and the
// destructor then still stops the process. Where a test holds two, they are destroyed in reverse
// order of declaration, so the one that depends on the other is declared last.
struct Child {
    std::unique_ptr<TestProcess> process = std::make_unique<TestProcess>();

    // Returns true once the program runs and its standard output has contained `readyLine`. With
    // an empty `readyLine` only the start is waited for, and the caller must find another sign of
    // readiness, as is done for socat by waiting for its links. `error` is set only when the
    // result is false.
    bool start(const QString &program, const QStringList &arguments, const QByteArray &readyLine,
               QString *error) {
        process->setProgram(program);
        process->setArguments(arguments);
        process->start();
        if (!process->waitForStarted(5000)) {
            *error = program + QStringLiteral(": ") + process->errorString();
            return false;
        }
        // Output is gathered over the rounds, because the ready line can arrive in pieces. Waiting
        // at most 100 ms a round lets the loop notice a process that ended, and the 15 second
        // limit, even when nothing is printed.
        QByteArray output;
        QElapsedTimer t;
        t.start();
        while (!readyLine.isEmpty() && t.elapsed() < 15000) {
            process->waitForReadyRead(100);
            output += process->readAllStandardOutput();
            if (output.contains(readyLine))
                return true;
            // Looked at only after the output has been searched, so a program that printed its
            // ready line and then ended still counts as started. The error text comes from its
            // standard error.
            if (process->state() != QProcess::Running) {
                *error = program + QStringLiteral(" ended: ") +
                         QString::fromLocal8Bit(process->readAllStandardError());
                return false;
            }
        }
        if (readyLine.isEmpty())
            return true;
        *error = program + QStringLiteral(" did not get ready");
        return false;
    }
    ~Child() { process->stop(3000); }
};

// Polls every 20 ms until the path exists or `ms` have passed. QFileInfo::exists follows symbolic
// links, so a socat link counts only when the terminal it points to is there too. Nothing is said
// about the contents of the file.
bool waitForFile(const QString &path, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (QFileInfo::exists(path))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// One packet of the capture: what libpcap reads, and what tshark shows.
struct Frame {
    // Microseconds since the epoch, from the packet header's seconds and microseconds.
    qint64 us = 0;
    CaptureRecord record;
    QStringList fields; // tshark's, in the order of tsharkFields
};

// The order is that of the -e arguments, hence of the columns tshark prints, and must stay in step
// with enum Field. A field added here needs its enumerator at the same position.
const QStringList tsharkFields = {
    QStringLiteral("frame.number"),           QStringLiteral("os350capture.version"),
    QStringLiteral("os350capture.direction"), QStringLiteral("os350capture.event"),
    QStringLiteral("os350capture.flags"),     QStringLiteral("os350capture.exchange"),
    QStringLiteral("mbrtu.unit_id"),          QStringLiteral("modbus.func_code"),
    QStringLiteral("mbrtu.crc16.status"),     QStringLiteral("modbus.reference_num"),
    QStringLiteral("modbus.request_frame"),
};
// Indexes into Frame::fields, unscoped so that they serve as plain integers. Counting from 0, Crc
// is 8, and entry 8 of tsharkFields is mbrtu.crc16.status.
enum Field {
    Number,
    Version,
    Direction,
    Event,
    Flags,
    Exchange,
    Unit,
    Function,
    Crc,
    Address,
    RequestFrame
};
// mbrtu.crc16.status: Wireshark's checksum status, 1 good.
const QString crcGood = QStringLiteral("1");

QString luaScript() {
    return QStringLiteral(OS350_SOURCE_DIR "/tools/wireshark/os350_capture.lua");
}

// Reads the capture twice, first with libpcap for times and raw records, then with tshark for the
// decoded fields, and joins the two by position. That works only because both list the packets in
// file order, and the counts are compared before joining. Frames are appended, so the caller
// passes an empty list.
bool readCapture(const QString &path, QList<Frame> *frames, QString *error) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_open_offline(QFile::encodeName(path).constData(), errbuf);
    if (!p) {
        *error = QString::fromLocal8Bit(errbuf);
        return false;
    }
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    // `ok` also guards the loop: with another link type no packet is read, and the first record
    // that does not decode ends the reading.
    bool ok = pcap_datalink(p) == captureLinkType;
    while (ok && pcap_next_ex(p, &header, &data) == 1) {
        Frame f;
        // The cast comes before the multiplication, so the product has 64 bits whatever the width
        // of tv_sec. For example, 2 s and 500 µs give 2000500.
        f.us = qint64(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
        // The QByteArray constructor copies the bytes. This matters because libpcap's data pointer
        // is valid only until the next packet is read or the file is closed.
        ok = decodeCaptureRecord(
            QByteArray(reinterpret_cast<const char *>(data), int(header->caplen)), &f.record,
            error);
        frames->append(f);
    }
    // Closed before `ok` is looked at, so the handle is released on the failing path as well.
    pcap_close(p);
    if (!ok)
        return false;
    // tshark, as docs/capture.md says to run it.
    TestProcess tshark;
    tshark.setProgram(QStringLiteral("tshark"));
    // The user_dlts entry tells Wireshark that link type 147 carries an 8-byte header for the
    // os350capture dissector, followed by a payload for mbrtu. CRC checking is switched on
    // explicitly, since the status column is tested. occurrence=f prints only the first value of a
    // field, so a packet with several values still fills one column.
    QStringList args = {QStringLiteral("-r"),
                        path,
                        QStringLiteral("-X"),
                        QStringLiteral("lua_script:") + luaScript(),
                        QStringLiteral("-o"),
                        QStringLiteral("uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"8\","
                                       "\"os350capture\",\"0\",\"\""),
                        QStringLiteral("-o"),
                        QStringLiteral("mbrtu.crc_verification:TRUE"),
                        QStringLiteral("-T"),
                        QStringLiteral("fields"),
                        QStringLiteral("-E"),
                        QStringLiteral("occurrence=f")};
    for (const QString &f : tsharkFields)
        args << QStringLiteral("-e") << f;
    tshark.setArguments(args);
    tshark.start();
    if (!tshark.waitForFinished(60000) || tshark.exitCode() != 0) {
        *error = QStringLiteral("tshark: ") + QString::fromLocal8Bit(tshark.readAllStandardError());
        return false;
    }
    // trimmed() takes off the final newline, which would otherwise split into an extra empty line.
    // Empty output still splits into one empty element, so a capture without packets fails the
    // count check below rather than passing as zero lines.
    const QList<QByteArray> lines = tshark.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() != frames->size()) {
        *error = QStringLiteral("tshark shows %1 frames, libpcap reads %2")
                     .arg(lines.size())
                     .arg(frames->size());
        return false;
    }
    for (int i = 0; i < lines.size(); ++i) {
        (*frames)[i].fields = QString::fromUtf8(lines[i]).split(QLatin1Char('\t'));
        // trimmed() also removes the tabs at the end of the last line when its last columns are
        // empty, as they are for a packet without a Modbus frame. Padding makes indexing with any
        // Field enumerator valid for that packet too.
        while ((*frames)[i].fields.size() < tsharkFields.size())
            (*frames)[i].fields.append(QString());
    }
    return true;
}

QString eventOf(const Frame &f) {
    return captureEventName(f.record.event);
}

} // namespace

// Qt Test calls the private slots as tests on one object, so they share dir_ and the file names in
// it. variables() and runHost() therefore replace what an earlier test left. The helpers above the
// slots are ordinary methods and are not run as tests.
class CaptureScenarios : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // The outcome of one host run. Problems met on the way are collected as text in `errors`
    // instead of failing the test, together with what the host wrote to its standard error.
    struct Run {
        int exitCode = -1;
        QJsonObject summary;
        QString errors;
        QList<Frame> frames;
    };

    // Writes the text to the same file at each call and returns its path. The QFile is closed by
    // its destructor on return, so the contents are flushed before the host is started with that
    // path. qFatal ends the whole test program, since no scenario can run without this file.
    QString variables(const QString &text) {
        const QString path = dir_.filePath(QStringLiteral("variables.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        f.write(text.toUtf8());
        return path;
    }

    Run runHost(const QStringList &arguments) {
        Run r;
        const QString capture = dir_.filePath(QStringLiteral("line.pcap"));
        // Without this, a host that wrote no capture would be judged by the packets of an earlier
        // test.
        QFile::remove(capture);
        TestProcess p;
        p.setProgram(QStringLiteral(OS350_HOST_PATH));
        p.setArguments(arguments +
                       QStringList{QStringLiteral("--json"), QStringLiteral("--capture"), capture});
        p.start();
        if (!p.waitForFinished(120000))
            r.errors = QStringLiteral("the host did not finish");
        // A crash gives -1, which none of the expected exit codes equals.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.errors += QString::fromLocal8Bit(p.readAllStandardError());
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            // A line that is not a JSON object, such as the empty one after the last newline,
            // gives an empty object, whose event is an empty string, and is passed over. If there
            // were several summaries, the last would be kept.
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("summary"))
                r.summary = o;
        }
        QString error;
        if (!readCapture(capture, &r.frames, &error))
            r.errors += error;
        return r;
    }

    // What holds for every capture: the Lua fields are the header's bytes,
    // time never goes back, the first packet is the link coming up, requests
    // are numbered 1, 2, 3 ... and decode with a good CRC, each reply is
    // paired with the request of its number and has its function, and the
    // summary counts every packet, none dropped.
    void checkCapture(const Run &run, const QList<int> &functions) {
        // A failed check in here returns from this helper only. Qt Test records the failure, but
        // the calling test goes on with its own checks.
        QVERIFY2(!run.frames.isEmpty(), qPrintable(run.errors));
        QCOMPARE(eventOf(run.frames.first()), QStringLiteral("link-up"));
        // Number 0 stands for no request yet, as the numbering of requests starts at 1.
        QCOMPARE(run.frames.first().record.exchange, 0u);
        QMap<quint32, QList<int>> requestFrames; // exchange -> the request's frame and its echo's
        QMap<quint32, QString> requestFunction;
        quint32 lastRequest = 0;
        for (int i = 0; i < run.frames.size(); ++i) {
            const Frame &f = run.frames[i];
            const QString where = QStringLiteral("frame %1 (%2)").arg(i + 1).arg(eventOf(f));
            QCOMPARE(f.fields[Number].toInt(), i + 1);
            QCOMPARE(f.fields[Version], QStringLiteral("1"));
            QCOMPARE(f.fields[Direction].toInt(), int(f.record.direction));
            QCOMPARE(f.fields[Event].toInt(), int(f.record.event));
            // Base 0 makes toInt follow the prefix, so both 0x10 and 16 are read as 16, whichever
            // way tshark prints the field.
            QCOMPARE(f.fields[Flags].toInt(nullptr, 0), int(f.record.flags));
            QCOMPARE(f.fields[Exchange].toUInt(), f.record.exchange);
            // Equal times are accepted: two packets can fall into the same microsecond.
            if (i > 0)
                QVERIFY2(f.us >= run.frames[i - 1].us, qPrintable(where));
            if (f.record.event == CaptureEvent::Request) {
                QCOMPARE(int(f.record.direction), int(CaptureDirection::HostToLine));
                // No gaps and no repeats are allowed. With lastRequest starting at 0 the first
                // request must be 1, and a request sent again after a failure must also have a
                // number of its own.
                QCOMPARE(f.record.exchange, lastRequest + 1);
                lastRequest = f.record.exchange;
                QVERIFY2(functions.contains(f.fields[Function].toInt()), qPrintable(where));
                QCOMPARE(f.fields[Unit], QStringLiteral("1"));
                QVERIFY2(f.fields[Crc] == crcGood, qPrintable(where));
                // The address as the frame carries it (bytes 2 and 3). Wireshark
                // cannot tell a function 5 or 6 write from its reply (they are
                // alike) and decodes no address for it.
                const int function = f.fields[Function].toInt();
                // The address is sent high byte first. The casts to quint8 are needed because char
                // may be signed: address 200 travels as 00 C8, and C8 read as a signed char would
                // be -56 instead of 200.
                if (function != 5 && function != 6)
                    QCOMPARE(f.fields[Address].toInt(),
                             (quint8(f.record.bytes.at(2)) << 8) | quint8(f.record.bytes.at(3)));
                // Stored as i + 1, because Wireshark numbers frames from 1 and
                // modbus.request_frame is compared with these numbers.
                requestFrames[f.record.exchange].append(i + 1);
                requestFunction[f.record.exchange] = f.fields[Function];
            } else if (f.record.event == CaptureEvent::Echo) {
                requestFrames[f.record.exchange].append(i + 1);
            } else if (f.record.event == CaptureEvent::Reply) {
                QCOMPARE(int(f.record.direction), int(CaptureDirection::LineToHost));
                // Checked before the lookups below, because operator[] of a QMap adds an empty
                // entry for an unknown key, and a reply without a request would then be compared
                // with an empty function.
                QVERIFY2(requestFrames.contains(f.record.exchange), qPrintable(where));
                QCOMPARE(f.fields[Function], requestFunction[f.record.exchange]);
                QVERIFY2(f.fields[Crc] == crcGood, qPrintable(where));
                // Paired with its request (or the echo of it, the same frame
                // again); a write of function 5 or 6 is paired with nothing.
                const int function = f.fields[Function].toInt();
                if (function != 5 && function != 6)
                    QVERIFY2(
                        requestFrames[f.record.exchange].contains(f.fields[RequestFrame].toInt()),
                        qPrintable(where));
            } else if (f.record.event == CaptureEvent::Timeout ||
                       f.record.event == CaptureEvent::LinkDown ||
                       f.record.event == CaptureEvent::LinkUp) {
                // These events mark a moment and carry no bytes of the line. Late, stray and
                // discarded packets have no branch here: they get only the checks common to all
                // packets, and the tests that provoke them look closer.
                QVERIFY2(f.record.bytes.isEmpty(), qPrintable(where));
            }
            QCOMPARE(int(f.record.flags), 0);
        }
        // Keeps a capture with no requests from passing because the loop had nothing to check.
        QVERIFY(lastRequest > 0);
        const QJsonObject c = run.summary.value(QStringLiteral("capture")).toObject();
        QCOMPARE(c.value(QStringLiteral("packets")).toInt(), int(run.frames.size()));
        QCOMPARE(c.value(QStringLiteral("dropped")).toInt(), 0);
        // isNull() is true for a JSON null but false for a key that is absent, so the summary must
        // contain "error" and it must be null.
        QVERIFY(c.value(QStringLiteral("error")).isNull());
    }

    // The pointers lead into run.frames and keep the order of the capture. They are valid only
    // while `run` exists and its list is not changed.
    QList<const Frame *> framesOf(const Run &run, CaptureEvent event) {
        QList<const Frame *> list;
        for (const Frame &f : run.frames)
            if (f.record.event == event)
                list.append(&f);
        return list;
    }

    // The misbehaving station on a pseudo-terminal pair.
    bool startBadStation(Child &socat, Child &station, const QStringList &faults,
                         QStringList *link) {
        // The station opens the end called `a` and the host the end called `b`. Both processes
        // belong to the caller, so that the line stays up after this function returns.
        const QString a = dir_.filePath(QStringLiteral("station")),
                      b = dir_.filePath(QStringLiteral("host"));
        QString error;
        // The raw mode and echo=0 keep the terminal driver from changing bytes or sending them
        // back, so an echo in the capture can only come from the station. socat is given no ready
        // line; the two links appearing show that the pair can be opened.
        if (!socat.start(QStringLiteral("socat"),
                         {QStringLiteral("pty,raw,echo=0,link=") + a,
                          QStringLiteral("pty,raw,echo=0,link=") + b},
                         QByteArray(), &error) ||
            !waitForFile(a, 5000) || !waitForFile(b, 5000))
            return false;
        if (!station.start(python,
                           QStringList{QStringLiteral(OS350_PEERS_DIR "/bad_station.py"),
                                       QStringLiteral("--device"), a}
                               << faults,
                           "ready", &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        *link = {QStringLiteral("--serial"), b, QStringLiteral("--parity"), QStringLiteral("none")};
        return true;
    }

    // Addresses in this file count from 1 and those on the wire from 0, so 1, 101 and 201 appear
    // in requests as 0, 100 and 200. The gaps between the variables keep them in separate
    // requests.
    const QString twoBlocks = QStringLiteral("name, area, address, count\n"
                                             "low, 7, 1, 10\n"
                                             "high, 7, 101, 10\n"
                                             "w, 7, 201, 1\n");

  private slots:
    // Runs before each test function, and before each row of a data-driven one.
    void init() {
        for (const QString &tool : {QStringLiteral("socat"), QStringLiteral("tshark"), python})
            if (QStandardPaths::findExecutable(tool).isEmpty() && !QFileInfo::exists(tool)) {
                const QString what =
                    tool + QStringLiteral(" is not installed (scripts/test.sh installs it)");
                // A missing tool skips the test on a developer's machine but fails it where CI is
                // "true", so that a build there cannot pass with these scenarios left out.
                if (qgetenv("CI") == "true")
                    QFAIL(qPrintable(what));
                QSKIP(qPrintable(what));
            }
        QVERIFY(dir_.isValid());
    }

    // The libmodbus server at 115200 baud: reads of two blocks and a write,
    // every request answered.
    void libmodbusServer() {
        // The server is declared after socat and so stopped before it, while its terminal still
        // exists.
        Child socat, server;
        const QString a = dir_.filePath(QStringLiteral("station")),
                      b = dir_.filePath(QStringLiteral("host"));
        QString error;
        QVERIFY2(socat.start(QStringLiteral("socat"),
                             {QStringLiteral("pty,raw,echo=0,link=") + a,
                              QStringLiteral("pty,raw,echo=0,link=") + b},
                             QByteArray(), &error),
                 qPrintable(error));
        QVERIFY(waitForFile(a, 5000) && waitForFile(b, 5000));
        QVERIFY2(server.start(QStringLiteral(OS350_PEER_LIBMODBUS_SERVER),
                              {a, QStringLiteral("--parity"), QStringLiteral("N"),
                               QStringLiteral("--baud"), QStringLiteral("115200")},
                              "ready", &error),
                 qPrintable(error));
        // The line speed and parity match those given to the server. The write of w makes the run
        // contain more than polling.
        const Run run =
            runHost({variables(twoBlocks), QStringLiteral("--serial"), b,
                     QStringLiteral("--parity"), QStringLiteral("none"), QStringLiteral("--baud"),
                     QStringLiteral("115200"), QStringLiteral("--write"), QStringLiteral("w=77"),
                     QStringLiteral("--cycles"), QStringLiteral("5")});
        QCOMPARE(run.exitCode, 0);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> requests = framesOf(run, CaptureEvent::Request);
        QCOMPARE(framesOf(run, CaptureEvent::Reply).size(), requests.size());
        // Frames 2, 3, ...: request, reply, request, reply: nothing else.
        QCOMPARE(run.frames.size(), 1 + 2 * requests.size());
        QSet<int> addresses, functions;
        for (const Frame *f : requests) {
            // Wireshark gives no address for a function 6 request, and the empty field converts to
            // 0. This adds nothing new to the set, since the block "low" is read at address 0
            // anyway.
            addresses.insert(f->fields[Address].toInt());
            functions.insert(f->fields[Function].toInt());
        }
        QCOMPARE(addresses, (QSet<int>{0, 100, 200}));
        QVERIFY(functions.contains(3));
        // Either function is accepted, as both can write a single register.
        QVERIFY(functions.contains(6) || functions.contains(16));
    }

    // An echoing line: each request's echo (its very bytes, its number)
    // between the request and its reply.
    void echo() {
        Child socat, station;
        QStringList link;
        QVERIFY(startBadStation(socat, station, {QStringLiteral("--echo")}, &link));
        const Run run = runHost(
            QStringList{variables(twoBlocks), QStringLiteral("--cycles"), QStringLiteral("3")}
            << link);
        QCOMPARE(run.exitCode, 0);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> requests = framesOf(run, CaptureEvent::Request);
        // Covers the requests the loop below leaves out: it stops two frames before the end so
        // that i + 1 and i + 2 stay inside the list.
        QCOMPARE(framesOf(run, CaptureEvent::Echo).size(), requests.size());
        for (int i = 1; i + 2 < run.frames.size(); ++i) {
            const Frame &f = run.frames[i];
            if (f.record.event != CaptureEvent::Request)
                continue;
            QCOMPARE(eventOf(run.frames[i + 1]), QStringLiteral("echo"));
            QCOMPARE(run.frames[i + 1].record.bytes, f.record.bytes);
            QCOMPARE(run.frames[i + 1].record.exchange, f.record.exchange);
            QCOMPARE(eventOf(run.frames[i + 2]), QStringLiteral("reply"));
        }
    }

    // Replies after the reply timeout: a timeout packet with the request's
    // number, then the reply as late bytes of that number, which Wireshark
    // still decodes with a good CRC.
    void lateReplies() {
        Child socat, station;
        QStringList link;
        QVERIFY(startBadStation(socat, station, {QStringLiteral("--delay"), QStringLiteral("400")},
                                &link));
        // The station holds its replies back for 400 ms. That is past the 250 ms timeout but
        // within the 600 ms given as guard, so the bytes come in while they can still be matched
        // to the request that timed out.
        const Run run = runHost(QStringList{variables(twoBlocks), QStringLiteral("--timeout"),
                                            QStringLiteral("250"), QStringLiteral("--guard"),
                                            QStringLiteral("600"), QStringLiteral("--retries"),
                                            QStringLiteral("0"), QStringLiteral("--cycles"),
                                            QStringLiteral("1")}
                                << link);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> requests = framesOf(run, CaptureEvent::Request);
        const QList<const Frame *> timeouts = framesOf(run, CaptureEvent::Timeout);
        const QList<const Frame *> late = framesOf(run, CaptureEvent::Late);
        // These sizes must be equal before the loop, which uses one index for all three lists. A
        // failed QCOMPARE returns, so the loop cannot read past the end of a shorter list.
        QCOMPARE(timeouts.size(), requests.size());
        QCOMPARE(late.size(), requests.size());
        QCOMPARE(framesOf(run, CaptureEvent::Reply).size(), 0);
        for (int i = 0; i < requests.size(); ++i) {
            QCOMPARE(timeouts[i]->record.exchange, requests[i]->record.exchange);
            QCOMPARE(late[i]->record.exchange, requests[i]->record.exchange);
            // Times are in microseconds, so 250000 is the 250 ms timeout. The check is a lower
            // bound only, which a slow machine cannot break.
            QVERIFY(late[i]->us - requests[i]->us >= 250000);
            QCOMPARE(late[i]->fields[Function], requests[i]->fields[Function]);
            QCOMPARE(late[i]->fields[Crc], crcGood);
        }
    }

    // Garbage after every reply: flushed before the next request and
    // captured as stray bytes with that request's number.
    void strayBytes() {
        Child socat, station;
        QStringList link;
        QVERIFY(startBadStation(socat, station,
                                {QStringLiteral("--garbage"), QStringLiteral("AA BB CC")}, &link));
        const Run run = runHost(
            QStringList{variables(twoBlocks), QStringLiteral("--cycles"), QStringLiteral("3")}
            << link);
        QCOMPARE(run.exitCode, 0);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> stray = framesOf(run, CaptureEvent::Stray);
        QVERIFY(!stray.isEmpty());
        for (int i = 0; i < run.frames.size(); ++i) {
            const Frame &f = run.frames[i];
            if (f.record.event != CaptureEvent::Stray)
                continue;
            // Only the end is compared, so other bytes may stand before the garbage in the same
            // packet.
            QVERIFY(f.record.bytes.endsWith(QByteArray::fromHex("AABBCC")));
            // A stray packet may not be the last one, because leftover bytes are captured when the
            // next request flushes them. The check also keeps the access to frame i + 1 in range.
            QVERIFY(i + 1 < run.frames.size());
            QCOMPARE(eventOf(run.frames[i + 1]), QStringLiteral("request"));
            QCOMPARE(run.frames[i + 1].record.exchange, f.record.exchange);
        }
    }

    // A station that never answers: a timeout packet for every request, and
    // nothing from the line.
    void silentStation() {
        Child socat, station;
        QStringList link;
        QVERIFY(startBadStation(socat, station, {QStringLiteral("--dead"), QStringLiteral("1")},
                                &link));
        const Run run = runHost(QStringList{variables(twoBlocks), QStringLiteral("--timeout"),
                                            QStringLiteral("100"), QStringLiteral("--retries"),
                                            QStringLiteral("1"), QStringLiteral("--cycles"),
                                            QStringLiteral("1")}
                                << link);
        // Here the run is expected to report failure: no read was answered, even after the retry.
        QCOMPARE(run.exitCode, 1);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> requests = framesOf(run, CaptureEvent::Request);
        QCOMPARE(framesOf(run, CaptureEvent::Timeout).size(), requests.size());
        // One link-up, then a request and a timeout for each attempt. With 4 requests, for
        // example, that makes 9 packets, and any byte from the line would raise the count.
        QCOMPARE(run.frames.size(), 1 + 2 * requests.size());
    }

    // scripts/capture-report.sh on a capture of a simulated PLC that drops
    // and damages replies: its counts are the ones read here from the
    // frames.
    void report() {
        // Needs no station process: the host simulates the PLC itself and is told to damage and
        // drop some replies.
        const Run run = runHost({variables(twoBlocks), QStringLiteral("--simulate"),
                                 QStringLiteral("--sim-corrupt"), QStringLiteral("30"),
                                 QStringLiteral("--sim-drop"), QStringLiteral("20"),
                                 QStringLiteral("--timeout"), QStringLiteral("100"),
                                 QStringLiteral("--cycles"), QStringLiteral("10")});
        QVERIFY2(!run.frames.isEmpty(), qPrintable(run.errors));
        QMap<QString, int> events;
        int crcErrors = 0;
        for (const Frame &f : run.frames) {
            ++events[eventOf(f)];
            // Status 0 means a bad CRC. Packets without a frame have an empty field and are not
            // counted.
            crcErrors += f.fields[Crc] == QLatin1String("0");
        }
        // At least one timeout and one CRC error must have occurred, otherwise the comparisons
        // with the script's output would only match zeros.
        QVERIFY(events[QStringLiteral("timeout")] > 0);
        QVERIFY(crcErrors > 0);
        TestProcess script;
        script.setProgram(QStringLiteral(OS350_SOURCE_DIR "/scripts/capture-report.sh"));
        script.setArguments({dir_.filePath(QStringLiteral("line.pcap"))});
        script.start();
        QVERIFY(script.waitForFinished(60000));
        QCOMPARE(script.exitCode(), 0);
        const QString out = QString::fromUtf8(script.readAllStandardOutput());
        // Returns the rest of the first line that starts with `head`, with runs of spaces reduced
        // to one, so the column layout of the report does not matter. Without such a line the
        // result is empty and the comparisons fail.
        const auto lineOf = [&out](const QString &head) {
            for (const QString &line : out.split(QLatin1Char('\n')))
                if (line.startsWith(head))
                    return line.mid(head.size()).simplified();
            return QString();
        };
        // The text after the number matters: "12 over" does not match "120 over", whereas the bare
        // number would. The space after the CRC error count below serves the same purpose.
        QVERIFY2(lineOf(QStringLiteral("packets"))
                     .startsWith(QString::number(run.frames.size()) + QStringLiteral(" over")),
                 qPrintable(out));
        // Built in the fixed order of this name list, leaving out events that did not occur. The
        // whole line is compared as one string, so the script must print the events in the same
        // order.
        QStringList expected;
        for (const char *name : {"request", "reply", "echo", "discarded", "late", "stray",
                                 "timeout", "link-down", "link-up"})
            if (events[QLatin1String(name)] > 0)
                expected << QStringLiteral("%1 %2")
                                .arg(QLatin1String(name))
                                .arg(events[QLatin1String(name)]);
        QCOMPARE(lineOf(QStringLiteral("events")), expected.join(QLatin1Char(' ')));
        QVERIFY2(lineOf(QStringLiteral("CRC errors")).startsWith(QString::number(crcErrors) + ' '),
                 qPrintable(out));
        QCOMPARE(lineOf(QStringLiteral("timeouts")),
                 QString::number(events[QStringLiteral("timeout")]));
        QVERIFY2(lineOf(QStringLiteral("turnaround"))
                     .startsWith(
                         QStringLiteral("%1 replies: min ").arg(events[QStringLiteral("reply")])),
                 qPrintable(out));
    }

    // A capture that cannot be made stops the host before the link opens.
    void refusedAtTheStart_data() {
        // Each row gives a capture path relative to dir_ and a piece of the expected message. The
        // path "." is dir_ itself, an existing folder where a file is wanted.
        QTest::addColumn<QString>("capture");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder missing") << "missing/line.pcap"
                                        << "No such file or directory";
        QTest::newRow("a folder") << "."
                                  << "Is a directory";
        // The start of this row's name is significant: the test adds --capture-size when the name
        // begins with "rotation". The expected reason is then the numbered file name.
        QTest::newRow("rotation, folder missing") << "missing/line.pcap"
                                                  << "line.000.pcap";
    }
    void refusedAtTheStart() {
        QFETCH(QString, capture);
        QFETCH(QString, reason);
        TestProcess p;
        p.setProgram(QStringLiteral(OS350_HOST_PATH));
        QStringList args = {variables(twoBlocks),        QStringLiteral("--simulate"),
                            QStringLiteral("--cycles"),  QStringLiteral("1"),
                            QStringLiteral("--capture"), dir_.filePath(capture)};
        if (QString::fromLatin1(QTest::currentDataTag()).startsWith(QLatin1String("rotation")))
            args << QStringLiteral("--capture-size") << QStringLiteral("1");
        p.setArguments(args);
        p.start();
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 2);
        const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("--capture ")) && errors.contains(reason),
                 qPrintable(errors));
        // Nothing on standard output shows that the host stopped before reporting any cycle.
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // The capture's folder goes away in the middle of a run: told once, the
    // capture stops, the run goes on to its end; the summary has the error
    // and the packets dropped after it.
    void folderRemovedDuringTheRun() {
        // A folder of its own, so that removing it leaves variables.csv and the rest of dir_ in
        // place.
        const QString folder = dir_.filePath(QStringLiteral("captures"));
        QVERIFY(QDir().mkpath(folder));
        TestProcess p;
        p.setProgram(QStringLiteral(OS350_HOST_PATH));
        p.setArguments({variables(twoBlocks), QStringLiteral("--simulate"),
                        QStringLiteral("--json"), QStringLiteral("--interval"),
                        QStringLiteral("50"), QStringLiteral("--cycles"), QStringLiteral("60"),
                        QStringLiteral("--capture"), folder + QStringLiteral("/line.pcap")});
        p.start();
        QVERIFY(p.waitForStarted(5000));
        // The file must exist before the folder is removed, or this would become the refusal at
        // the start. The pause that follows gives the host time to capture some packets, which the
        // check for more than 0 packets needs.
        QVERIFY(waitForFile(folder + QStringLiteral("/line.pcap"), 10000));
        QThread::msleep(300);
        // On a POSIX system a file that is already open can still be written after its name is
        // gone. The expected "No such file or directory" therefore comes from using the path
        // again, not from writing to the open file.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
        // One line in all: the error is told once, however many packets are dropped after it.
        QCOMPARE(errors.trimmed().split(QLatin1Char('\n')).size(), 1);
        QVERIFY2(errors.contains(QStringLiteral("cannot be begun again")) &&
                     errors.contains(QStringLiteral("the run goes on")),
                 qPrintable(errors));
        QJsonObject summary;
        int cycles = 0;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QString event = o.value(QStringLiteral("event")).toString();
            cycles += event == QLatin1String("cycle");
            if (event == QLatin1String("summary"))
                summary = o;
        }
        // The loss of the capture must not shorten the run: all 60 cycles asked for are counted.
        QCOMPARE(summary.value(QStringLiteral("cycles")).toInt(), 60);
        const QJsonObject c = summary.value(QStringLiteral("capture")).toObject();
        QVERIFY2(c.value(QStringLiteral("error"))
                     .toString()
                     .contains(QStringLiteral("No such file or directory")),
                 qPrintable(c.value(QStringLiteral("error")).toString()));
        QVERIFY(c.value(QStringLiteral("packets")).toInt() > 0);
        QVERIFY(c.value(QStringLiteral("dropped")).toInt() > 0);
    }

    // A TCP gateway that drops the connection: link-down, then link-up, each
    // with the number of the last request written, and the requests go on.
    void linkDownAndUp() {
        Child station;
        const QString portFile = dir_.filePath(QStringLiteral("port"));
        // A port file left from before would satisfy waitForFile at once and give the host an old
        // port.
        QFile::remove(portFile);
        QString error;
        // Port 0 lets the system choose a free port, so the test cannot collide with another
        // service. The station passes the chosen number on through the port file.
        QVERIFY2(
            station.start(python,
                          {QStringLiteral(OS350_PEERS_DIR "/bad_station.py"),
                           QStringLiteral("--tcp"), QStringLiteral("0"),
                           QStringLiteral("--port-file"), portFile, QStringLiteral("--drop-after"),
                           QStringLiteral("4"), QStringLiteral("--down-ms"), QStringLiteral("300")},
                          "ready", &error),
            qPrintable(error));
        QVERIFY(waitForFile(portFile, 5000));
        QFile f(portFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString port = QString::fromLatin1(f.readAll()).trimmed();
        const Run run =
            runHost({variables(twoBlocks), QStringLiteral("--tcp"),
                     QStringLiteral("127.0.0.1:") + port, QStringLiteral("--timeout"),
                     QStringLiteral("300"), QStringLiteral("--cycles"), QStringLiteral("6")});
        QCOMPARE(run.exitCode, 0);
        checkCapture(run, {3, 6, 16});
        const QList<const Frame *> down = framesOf(run, CaptureEvent::LinkDown);
        const QList<const Frame *> up = framesOf(run, CaptureEvent::LinkUp);
        QVERIFY(!down.isEmpty());
        QCOMPARE(up.size(), down.size() + 1); // and the first, at the start
        // up[0] is the link coming up at the start, so the recovery from down[i] is up[i + 1]. The
        // size check above keeps that index in range.
        for (int i = 0; i < down.size(); ++i) {
            QVERIFY(down[i]->record.exchange > 0);
            QCOMPARE(up[i + 1]->record.exchange, down[i]->record.exchange);
            QVERIFY(up[i + 1]->us > down[i]->us);
        }
        // The last request has a higher number than the last link-down, which shows that polling
        // went on after the final reconnection.
        QVERIFY(framesOf(run, CaptureEvent::Request).last()->record.exchange >
                down.last()->record.exchange);
    }
};

// Makes the main function with a QCoreApplication, so no display is needed. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CaptureScenarios)
#include "tst_capture.moc"
