// SPDX-License-Identifier: MIT
// Parts of the reference host tested in-process: the command line, the
// statistics that must not grow, the run-control queue and the JSON lines.
#include "options.h"
#include "output/json_reporter.h"
#include "output/run_stats.h"
#include "run/run_control.h"
#include "run/session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <random>
#include <thread>

using namespace os350host;

namespace {

// Puts a program name in front, because parseOptions takes the whole argument list as a process
// receives it. Tests therefore pass just the words after the name.
ParsedOptions parse(const QStringList &arguments) {
    return parseOptions(QStringList{QStringLiteral("os350-host")} + arguments);
}

// A fixed list of variables for the reporters.
class FixedRows : public VariableSource {
  public:
    // Keeps a reference to the list, not a copy: the caller's list must outlive this object, and a
    // temporary must not be passed in.
    explicit FixedRows(const QList<HostVariable> &variables) : variables_(variables) {}
    int size() const override { return int(variables_.size()); }
    const HostVariable &variable(int index) const override { return variables_.at(index); }
    // Builds a predictable row from the index alone. Values are index * 10 + i, so index 1 with
    // count 2 gives 10 and 11. Even indexes are fresh; odd ones are not and carry a note, so two
    // neighbouring variables cover both shapes of row. The row points into the list, so changing
    // the list can leave that pointer dangling.
    VariableRow row(int index) const override {
        VariableRow r;
        r.variable = &variables_.at(index);
        for (int i = 0; i < r.variable->count; ++i)
            r.values.append(index * 10 + i);
        r.fresh = index % 2 == 0;
        if (!r.fresh)
            r.note = QStringLiteral("not read this cycle");
        return r;
    }

  private:
    const QList<HostVariable> &variables_;
};

// A link that is never opened: prepare() touches neither link nor driver.
class NoLink : public Link {
  public:
    // The calls that would move data report failure, so a test that did reach for the link could
    // not get a result from it by accident.
    bool open(QString *) override { return false; }
    void close() override {}
    QString errorString() const override { return QString(); }
    bool write(const QByteArray &) override { return false; }
    bool read(QByteArray *, int, int) override { return false; }
    QByteArray takeStaleInput() override { return {}; }
    QString describe() const override { return QStringLiteral("none"); }
};

// Takes the address counted from 1, as a variable file writes it, and stores both forms: address1
// = 7 gives addressText "7" and address 6. The two must stay one apart. Type, order and scale keep
// the defaults of HostVariable.
HostVariable variable(const QString &name, int area, int address1, int count) {
    HostVariable v;
    v.name = name;
    v.areaType = area;
    v.addressText = QString::number(address1);
    v.address = address1 - 1;
    v.count = count;
    v.station = 1;
    return v;
}

// Makes the value part of a long write: "7" with n = 3 gives "7,7,7". Joining a list leaves no
// trailing comma, which could otherwise read as one more, empty value.
QString repeated(const QString &value, int n) {
    QStringList list;
    for (int i = 0; i < n; ++i)
        list.append(value);
    return list.join(QLatin1Char(','));
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name without that ending. Renaming one of a pair means renaming both. Since the
// Q_OBJECT class lives in a .cpp file, the moc output has to be included at the end.
class HostPartsTest : public QObject {
    Q_OBJECT

  private slots:
    // Options that parse, and what they set.
    void goodOptions() {
        ParsedOptions p = parse({QStringLiteral("v.csv")});
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.variableFile, QStringLiteral("v.csv"));
        QCOMPARE(p.options.link, LinkKind::Simulated);
        QCOMPARE(p.options.session.timing.echo, EchoMode::Auto);
        // With no option given, both times stay at -1, which keeps "not given" apart from a time
        // the user chose, such as the 40 and 3 below.
        QCOMPARE(p.options.session.timing.guardMs, -1);
        QCOMPARE(p.options.session.timing.charTimeoutMs, -1);
        QCOMPARE(p.options.session.intervalMs, 0);
        QCOMPARE(p.options.session.cycles, 0);

        // One long command line sets many options at once, so the checks below also show that they
        // don't disturb each other. The value options come as two separate words, and the switch
        // --encapsulated stands between them without taking a value.
        p = parse({QStringLiteral("v.csv"),   QStringLiteral("--serial"),
                   QStringLiteral("/dev/x"),  QStringLiteral("--baud"),
                   QStringLiteral("9600"),    QStringLiteral("--parity"),
                   QStringLiteral("none"),    QStringLiteral("--echo"),
                   QStringLiteral("off"),     QStringLiteral("--guard"),
                   QStringLiteral("40"),      QStringLiteral("--char-timeout"),
                   QStringLiteral("3"),       QStringLiteral("--interval"),
                   QStringLiteral("250"),     QStringLiteral("--station"),
                   QStringLiteral("0"),       QStringLiteral("--encapsulated"),
                   QStringLiteral("--write"), QStringLiteral("a=1"),
                   QStringLiteral("--write"), QStringLiteral("b=2,3"),
                   QStringLiteral("--once"),  QStringLiteral("c")});
        QVERIFY2(p.ok, qPrintable(p.error));
        const HostOptions &o = p.options;
        QCOMPARE(o.link, LinkKind::Serial);
        QCOMPARE(o.serial.device, QStringLiteral("/dev/x"));
        QCOMPARE(o.session.timing.baud, 9600);
        // There is no option for this figure here: it follows from --parity none. Ten bits fit a
        // start bit, eight data bits and one stop bit, with no parity bit added.
        QCOMPARE(o.session.timing.bitsPerChar, 10);
        QCOMPARE(o.session.timing.echo, EchoMode::Off);
        QCOMPARE(o.session.timing.guardMs, 40);
        QCOMPARE(o.session.timing.charTimeoutMs, 3);
        QVERIFY(o.session.timing.encapsulated);
        QCOMPARE(o.session.intervalMs, 250);
        // Station 0 is a valid default and must not be taken for "no station given"; the accepted
        // range runs from 0 to 247.
        QCOMPARE(o.session.driver.defaultStation, 0);
        // A repeated option adds to the list instead of replacing the earlier value. The text is
        // kept unsplit, so the comma in "b=2,3" belongs to one write with two values.
        QCOMPARE(o.session.writes, (QStringList{QStringLiteral("a=1"), QStringLiteral("b=2,3")}));
        QCOMPARE(o.session.onces, QStringList{QStringLiteral("c")});

        // The old bare --echo means "on", wherever it stands.
        p = parse({QStringLiteral("--echo"), QStringLiteral("v.csv")});
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.session.timing.echo, EchoMode::On);
        // The word after a bare --echo must remain the variable file, although "off" in the long
        // command line above was taken as the option's value. The parser has to look at the next
        // word before it consumes it.
        QCOMPARE(p.options.variableFile, QStringLiteral("v.csv"));
        // Here no word follows --echo at all, the other case in which its value is missing.
        p = parse({QStringLiteral("v.csv"), QStringLiteral("--echo")});
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.session.timing.echo, EchoMode::On);

        // --version and --help are accepted without a variable file, which is an error in other
        // command lines (see the "no file" row below).
        p = parse({QStringLiteral("--version")});
        QVERIFY(p.ok && p.options.version);
        p = parse({QStringLiteral("--help")});
        QVERIFY(p.ok && p.options.help);
        p = parse({QStringLiteral("v.csv"), QStringLiteral("--tcp"), QStringLiteral("[::1]:502")});
        QVERIFY2(p.ok, qPrintable(p.error));
        // An IPv6 host contains colons itself, so the port is what follows the closing bracket.
        // The brackets stay part of tcpHost, and code that connects has to expect them.
        QCOMPARE(p.options.tcpHost, QStringLiteral("[::1]"));
        QCOMPARE(int(p.options.tcpPort), 502);
    }

    // Options refused, with the message naming the option and the value.
    void badOptions_data() {
        // The column names and types must match the QFETCH lines in badOptions. The message column
        // holds only a part of the expected error, so the wording around it may change.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString v = QStringLiteral("v.csv");
        QTest::newRow("no file") << QStringList{} << "expected one variable file";
        QTest::newRow("two files") << QStringList{v, v} << "expected one variable file";
        QTest::newRow("unknown") << QStringList{v, QStringLiteral("--bogus")} << "bogus";
        // The value is attached with "=", so it belongs to --echo without doubt and is refused. As
        // a separate word, "maybe" could be read as the variable file instead.
        QTest::newRow("echo value")
            << QStringList{v, QStringLiteral("--echo=maybe")} << "--echo maybe: expected auto";
        QTest::newRow("interval text")
            << QStringList{v, QStringLiteral("--interval"), QStringLiteral("fast")}
            << "--interval fast: expected a number";
        // The value begins with a dash but must be reported as the value of --interval, not as an
        // unknown option.
        QTest::newRow("interval negative")
            << QStringList{v, QStringLiteral("--interval"), QStringLiteral("-5")}
            << "--interval -5";
        QTest::newRow("guard too long")
            << QStringList{v, QStringLiteral("--guard"), QStringLiteral("60001")}
            << "--guard 60001";
        QTest::newRow("char timeout")
            << QStringList{v, QStringLiteral("--char-timeout"), QStringLiteral("x")}
            << "--char-timeout x";
        // One above the highest station, 247. The message has to state the allowed range as well
        // as the value.
        QTest::newRow("station 248")
            << QStringList{v, QStringLiteral("--station"), QStringLiteral("248")}
            << "--station 248: expected a number from 0 to 247";
        QTest::newRow("block size")
            << QStringList{v, QStringLiteral("--block-size"), QStringLiteral("0")}
            << "--block-size 0";
        // 2147483648 is one more than the largest 32-bit int, 2147483647. It must be refused and
        // not wrap round to a negative count.
        QTest::newRow("cycles overflow")
            << QStringList{v, QStringLiteral("--cycles"), QStringLiteral("2147483648")}
            << "--cycles 2147483648";
        QTest::newRow("parity") << QStringList{v, QStringLiteral("--parity"),
                                               QStringLiteral("mark")}
                                << "--parity mark";
        QTest::newRow("two links")
            << QStringList{v, QStringLiteral("--serial"), QStringLiteral("/dev/x"),
                           QStringLiteral("--tcp"), QStringLiteral("h:1")}
            << "choose one link";
        // The port does not fit in 16 bits, whose largest value is 65535. Cut down to 16 bits it
        // would become 70000 - 65536 = 4464, a valid looking port.
        QTest::newRow("tcp port") << QStringList{v, QStringLiteral("--tcp"),
                                                 QStringLiteral("host:70000")}
                                  << "--tcp host:70000: expected HOST:PORT";
        // An option for the simulated PLC is refused together with a real link instead of being
        // ignored, so the user learns that it would have no effect.
        QTest::newRow("sim option on serial")
            << QStringList{v, QStringLiteral("--serial"), QStringLiteral("/dev/x"),
                           QStringLiteral("--sim-drop"), QStringLiteral("5")}
            << "--sim-drop is an option of the simulated PLC";
        QTest::newRow("sim stations")
            << QStringList{v, QStringLiteral("--sim-stations"), QStringLiteral("1,0")}
            << "--sim-stations 1,0";
    }
    void badOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const ParsedOptions p = parse(arguments);
        QVERIFY(!p.ok);
        QVERIFY2(p.error.contains(message), qPrintable(p.error));
        // The error must stay on one line.
        QVERIFY(!p.error.contains(QLatin1Char('\n')));
    }

    // The help text names the new options and the exit codes.
    void helpNamesExitCodes() {
        const QString help = helpText();
        for (const char *o : {"--echo", "--guard", "--char-timeout", "--interval", "--version"})
            QVERIFY2(help.contains(QLatin1String(o)), o);
        // The spaces are part of the search: they find the code standing alone in its column. A
        // plain "0" would also match inside numbers such as 19200.
        for (const char *code : {"  0  ", "  1  ", "  2  ", "  3  "})
            QVERIFY2(help.contains(QLatin1String(code)), code);
    }

    // Each default is written once, as the option's value, and the help
    // text shows it from there: no placeholder is left, none is empty.
    void helpShowsTheDefaults() {
        const QString help = helpText();
        for (const char *shown : {"baud rate (default 19200)", "(default even)", "(default auto)",
                                  "(default 10000)", "topic prefix (default os350)"})
            QVERIFY2(help.contains(QLatin1String(shown)), shown);
        // Besides a placeholder left in place, a default could have been filled in with nothing.
        // The three texts below catch that where the default is followed by a bracket, a colon or
        // a semicolon.
        QVERIFY(!help.contains(QLatin1String("{default}")));
        QVERIFY(!help.contains(QLatin1String("(default )")));
        QVERIFY(!help.contains(QLatin1String("(default :")));
        QVERIFY(!help.contains(QLatin1String("(default ;")));
    }

    // --write and --write-raw keep the order they were given in, each
    // marked with its kind.
    void writeOptionsInOrder() {
        // Both kinds write to a, so their order decides which value stays. That is why they share
        // one list instead of having one each.
        const ParsedOptions p =
            parse({QStringLiteral("v.csv"), QStringLiteral("--write"), QStringLiteral("a=1.5"),
                   QStringLiteral("--write-raw"), QStringLiteral("a=1,2"),
                   QStringLiteral("--write"), QStringLiteral("b=on")});
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.session.writes,
                 (QStringList{QStringLiteral("a=1.5"), QStringLiteral("a=1,2"),
                              QStringLiteral("b=on")}));
        // rawWrites runs parallel to writes: entry i tells whether writes[i] is raw. Code that
        // adds to or removes from one list must do the same to the other.
        QCOMPARE(p.options.session.rawWrites, (std::vector<bool>{false, true, false}));
    }

    // Typed writes given as text, on the command line and by another
    // program: the registers that go to the driver, or the refusal.
    void typedWritesFromText_data() {
        QTest::addColumn<QString>("write");
        QTest::addColumn<bool>("raw");
        QTest::addColumn<QList<int>>("registers"); // empty: refused
        QTest::addColumn<QString>("error");
        // 21.5 as a float32 is 0x41AC0000. Word-swapped puts the low word first, hence 0x0000 and
        // then 0x41AC.
        QTest::newRow("float32 word-swapped")
            << "t=21.5" << false << QList<int>{0x0000, 0x41AC} << QString();
        // The scale divides on the way out: -1.5 / 0.1 = -15, which in 16-bit two's complement is
        // 65536 - 15 = 0xFFF1.
        QTest::newRow("scaled int16") << "s=-1.5" << false << QList<int>{0xFFF1} << QString();
        QTest::newRow("raw words to a float32") << "t=1,2" << true << QList<int>{1, 2} << QString();
        QTest::newRow("an untyped word as always")
            << "w=-1" << false << QList<int>{0xFFFF} << QString();
        QTest::newRow("a float to an integer")
            << "s=1.25" << false << QList<int>{0x000D} << QString(); // 12.5 rounds away from 0
        QTest::newRow("not a number") << "t=warm" << false << QList<int>{}
                                      << "--write t=warm: 'warm' is not a number for float32";
        // 4000 / 0.1 = 40000, above 32767, the largest int16. The range is checked after scaling,
        // so the message shows the raw figure too.
        QTest::newRow("outside the raw range")
            << "s=4000" << false << QList<int>{} << "--write s=4000: '4000' is raw 40000";
        QTest::newRow("a raw value too large")
            << "t=70000" << true << QList<int>{} << "--write-raw t=70000: '70000' is not a 16-bit";
        // The limit is counted in words, not in the file's count column: t has count 1, but one
        // float32 fills two registers.
        QTest::newRow("too many raw values") << "t=1,2,3" << true << QList<int>{}
                                             << "--write-raw t=1,2,3: 3 values for a variable "
                                                "of 2 word(s)";
        QTest::newRow("read-only area") << "r=1" << false << QList<int>{} << "cannot be written";
    }
    void typedWritesFromText() {
        QFETCH(QString, write);
        QFETCH(bool, raw);
        QFETCH(QList<int>, registers);
        QFETCH(QString, error);
        QList<HostVariable> variables;
        QString why;
        // A real variable file is parsed, so type, order and scale come in the way they do for a
        // user. t fills addresses 1 and 2, which is why s begins at 3. The row for w leaves out
        // the last three columns and stays a plain word; r lies in an area that cannot be written.
        QVERIFY(parseVariableBytes("name,area,address,count,type,order,scale\n"
                                   "t,7,1,1,float32,word-swapped\ns,7,3,1,int16,,0.1\n"
                                   "w,7,4,1\nr,5,1,1,int16\n",
                                   QStringLiteral("f"), 1, &variables, &why));
        // On the command line.
        {
            SessionOptions options;
            options.writes = QStringList{write};
            options.rawWrites = {raw};
            DriverApi api;
            NoLink link;
            QString text;
            QTextStream out(&text);
            Session session(api, link, variables, options, out);
            QString message;
            // Writes given on the command line are checked in prepare(), before the link is used,
            // so NoLink is enough. prepare() must succeed exactly for the rows without an expected
            // error.
            QCOMPARE(session.prepare(&message), error.isEmpty());
            QVERIFY2(message.contains(error), qPrintable(message));
        }
        // By another program, through the run control: the registers queued.
        if (raw)
            return;
        // Only typed rows get this far: submitWrite() takes a name and a text and has no mark for
        // raw words. The session is new and prepare() is not called, so submitting must not depend
        // on it.
        SessionOptions options;
        DriverApi api;
        NoLink link;
        QString text;
        QTextStream out(&text);
        Session session(api, link, variables, options, out);
        // Splits at the first "=", so "t=21.5" becomes the name "t" and the text "21.5".
        const int eq = int(write.indexOf(QLatin1Char('=')));
        QString message;
        const RunControl::Submit submitted =
            session.submitWrite(write.left(eq), write.mid(eq + 1), nullptr, &message);
        if (!error.isEmpty()) {
            QCOMPARE(submitted, RunControl::Submit::Invalid);
            // The expected errors are worded for the command line and begin with "--write t=warm:
            // ", which a caller that gave no option does not get. The text after the first ": " is
            // compared. An error without ": " gives -1 + 2 = 1, so "cannot be written" is looked
            // for without its first letter.
            QVERIFY2(message.contains(error.mid(error.indexOf(QLatin1String(": ")) + 2)),
                     qPrintable(message));
            return;
        }
        QCOMPARE(submitted, RunControl::Submit::Accepted);
        RunControl::Request request;
        // The queue already holds converted registers, not text. A bad value is therefore refused
        // to the caller at once, and whoever takes the request has nothing left to parse.
        QVERIFY(session.control().take(&request));
        QCOMPARE(request.values, registers);
    }

    // A write or one-off read that needs more requests than the driver's
    // list holds (1024) is refused before the run: the driver would drop
    // the rest without a word, and a one-off read's callback would report
    // the last block it kept.
    void requestsBeyondTheDriverLists_data() {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("once");
        QTest::addColumn<QString>("error");
        // These bits cost one request each, whatever the block size: 1024 just fit the list, and
        // 1025 in the next row are one too many even with a block size of 32.
        QTest::newRow("1024 bits")
            << 32 << "bits=" + repeated(QStringLiteral("1"), 1024) << QString() << QString();
        QTest::newRow("1025 bits") << 32 << "bits=" + repeated(QStringLiteral("1"), 1025)
                                   << QString() << "1025 requests, more than the driver's write";
        QTest::newRow("2000 words in 1s")
            << 1 << "words=" + repeated(QStringLiteral("7"), 2000) << QString() << "2000 requests";
        // The block size decides for words: 2000 / 2 = 1000 requests fit into 1024, while blocks
        // of 1 in the row above need 2000.
        QTest::newRow("2000 words in 2s")
            << 2 << "words=" + repeated(QStringLiteral("7"), 2000) << QString() << QString();
        // Reads are counted in bytes: the 8200 bits of this variable are 8200 / 8 = 1025 bytes.
        // Blocks of 1 need 1025 requests; blocks of 8 need 129, the last one only partly filled.
        QTest::newRow("once of 1025 bytes") << 1 << QString() << "bits"
                                            << "1025 requests";
        QTest::newRow("once in 8-byte blocks") << 8 << QString() << "bits" << QString();
    }
    void requestsBeyondTheDriverLists() {
        QFETCH(int, blockSize);
        QFETCH(QString, write);
        QFETCH(QString, once);
        QFETCH(QString, error);
        const QList<HostVariable> variables = {variable(QStringLiteral("bits"), 1, 1, 8200),
                                               variable(QStringLiteral("words"), 7, 1, 2000)};
        // rawWrites stays empty here, so prepare() has to cope with a write that has no raw mark
        // of its own.
        SessionOptions options;
        options.driver.multiStation = true;
        options.driver.blockSize = blockSize;
        if (!write.isEmpty())
            options.writes = QStringList{write};
        if (!once.isEmpty())
            options.onces = QStringList{once};
        DriverApi api;
        NoLink link;
        QString text;
        QTextStream out(&text);
        Session session(api, link, variables, options, out);
        QString message;
        QCOMPARE(session.prepare(&message), error.isEmpty());
        QVERIFY2(message.contains(error), qPrintable(message));
    }

    // Exact figures for a short run; within 1 % past the kept values; the
    // same memory after a hundred thousand values as after two thousand.
    void statisticsStayFlat() {
        StreamingStats few;
        for (double x : {5.0, 1.0, 3.0, 2.0})
            few.add(x);
        QCOMPARE(few.count(), qint64(4));
        QCOMPARE(few.min(), 1.0);
        QCOMPARE(few.max(), 5.0);
        // An even count takes the mean of the two middle values: sorted 1, 2, 3, 5 gives (2 + 3) /
        // 2 = 2.5. The mean is 11 / 4 = 2.75.
        QCOMPARE(few.median(), 2.5);
        QCOMPARE(few.mean(), 2.75);

        StreamingStats many;
        // The fixed seed repeats the same random sequence in each run, so a failure can be
        // reproduced. The lognormal spread gives positive times with a long tail, a harder case
        // for an estimated median than even values.
        std::mt19937 random(7);
        std::lognormal_distribution<double> times(0.5, 0.8);
        std::vector<double> all;
        std::size_t footprint = 0;
        for (int i = 0; i < 100000; ++i) {
            const double x = times(random);
            all.push_back(x);
            many.add(x);
            // Taken after 2001 values, when the storage is expected to have reached its final
            // size. Measured earlier, it could still grow and the comparison below would fail.
            if (i == 2000)
                footprint = many.footprint();
        }
        QCOMPARE(many.footprint(), footprint);
        std::sort(all.begin(), all.end());
        // With 100000 values the middle pair has the indexes 49999 and 50000, counted from 0. The
        // full list exists only in the test, to get the true median.
        const double exact = (all[49999] + all[50000]) / 2;
        QVERIFY2(std::abs(many.median() - exact) <= 0.01 * exact,
                 qPrintable(QStringLiteral("%1 vs %2").arg(many.median()).arg(exact)));
        QCOMPARE(many.min(), all.front());
        QCOMPARE(many.max(), all.back());
        // Values outside the histogram's range still count.
        StreamingStats edge;
        for (double x : {0.0, -1.0, 1e9, 0.0})
            edge.add(x);
        // Sorted, the values are -1, 0, 0, 1e9, so the median is 0. Had zero and the negative
        // value been dropped, it would be 1e9.
        QCOMPARE(edge.median(), 0.0);
        QCOMPARE(edge.max(), 1e9);
    }

    // A full queue refuses at once and keeps nothing of the refused
    // request; stop always gets through; a closed queue refuses everything.
    void runControlQueueIsBounded() {
        RunControl control(3);
        int id = -1;
        QCOMPARE(control.submitWrite(10, {1}, &id), RunControl::Submit::Accepted);
        QCOMPARE(id, 0);
        QCOMPARE(control.submitOnce(11, &id), RunControl::Submit::Accepted);
        QCOMPARE(control.submitWrite(12, {2, 3}, &id), RunControl::Submit::Accepted);
        id = -1;
        QCOMPARE(control.submitOnce(13, &id), RunControl::Submit::Full);
        // A refused submit leaves the caller's id alone, so a caller must look at the result
        // before using the id.
        QCOMPARE(id, -1);
        QCOMPARE(control.pending(), 3);
        // Called while the queue is full: stop is kept apart from the requests and needs no free
        // place. It doesn't empty the queue either, as the takes below show.
        control.requestStop();
        QVERIFY(control.stopRequested());
        RunControl::Request r;
        QVERIFY(control.take(&r));
        QCOMPARE(r.kind, RunControl::Kind::Write);
        QCOMPARE(r.index, 10);
        QCOMPARE(r.values, QList<int>{1});
        QVERIFY(control.take(&r));
        QCOMPARE(r.kind, RunControl::Kind::Once);
        QCOMPARE(r.id, 1);
        QCOMPARE(control.submitOnce(14, &id), RunControl::Submit::Accepted);
        // Ids 0, 1 and 2 went to the three accepted requests. The refused one used up none, so the
        // next is 3, even though places have become free.
        QCOMPARE(id, 3); // ids are never reused
        control.close();
        // Two of the three places are taken, so there is room: the refusal comes from closing
        // alone. The id pointer may be left out.
        QCOMPARE(control.submitWrite(15, {1}), RunControl::Submit::Closed);
        // What was queued before can still be taken, to be answered.
        QVERIFY(control.take(&r));
        QCOMPARE(r.index, 12);
        QCOMPARE(r.values, (QList<int>{2, 3}));
        QVERIFY(control.take(&r));
        QCOMPARE(r.index, 14);
        QCOMPARE(r.kind, RunControl::Kind::Once);
        QVERIFY(!control.take(&r));
    }

    // Producers on several threads and one consumer: every accepted request
    // arrives once, in each producer's order; every refusal is a full queue.
    void runControlAcrossThreads() {
        RunControl control(16);
        std::atomic<int> accepted{0}, refused{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    // The request carries its origin: index is the producer's number and the value
                    // its running count, which lets the consumer check the order for each
                    // producer.
                    const auto s = control.submitWrite(t, {i});
                    if (s == RunControl::Submit::Accepted)
                        ++accepted;
                    else if (s == RunControl::Submit::Full)
                        ++refused;
                }
            });
        int taken = 0;
        // Starts at -1 so that a producer's first value, 0, counts as later.
        int last[4] = {-1, -1, -1, -1};
        bool ordered = true;
        std::atomic<bool> done{false};
        // Joining happens on a thread of its own so that this one can consume while the producers
        // still run. done is set only after all of them have ended, so nothing is queued once it
        // is seen as true.
        std::thread finisher([&] {
            for (std::thread &p : producers)
                p.join();
            done = true;
        });
        RunControl::Request r;
        for (;;) {
            if (control.take(&r)) {
                ++taken;
                const int t = r.index, i = r.values.value(0);
                // Values must rise but may skip, since refused requests leave gaps. The result is
                // collected in a flag because a failing QVERIFY returns at once, and destroying a
                // thread that is not joined ends the program.
                ordered = ordered && i > last[t];
                last[t] = i;
            } else if (done.load()) {
                // A producer may have queued its last request between the failed take above and
                // the reading of done. Only a take that fails after done was seen proves the queue
                // empty; without this second try a request could be lost.
                if (!control.take(&r))
                    break;
                ++taken;
            } else {
                control.waitFor(1);
            }
        }
        // Must come before the checks: after it the counters are final and no thread still uses
        // the local variables.
        finisher.join();
        QVERIFY(ordered);
        QCOMPARE(taken, accepted.load());
        // 4 producers with 500 requests each make 2000. A result other than Accepted or Full is
        // not counted, so it would show up here as a shortfall.
        QCOMPARE(accepted.load() + refused.load(), 2000);
    }

    // The cycle line is written variable by variable and is exactly the
    // object QJsonDocument makes; names with quotes, backslashes and other
    // scripts come back unchanged.
    void jsonCycleLineIsStreamedAndEscaped() {
        QList<HostVariable> variables;
        const QStringList names = {QStringLiteral("se\"t"), QStringLiteral("back\\slash"),
                                   QStringLiteral("tab\there"), QString::fromUtf8("Drück €"),
                                   QStringLiteral("plain")};
        for (int i = 0; i < names.size(); ++i) {
            HostVariable v;
            v.name = names.at(i);
            v.areaType = 7;
            v.addressText = QString::number(i + 1);
            v.address = i;
            v.count = 2;
            v.station = 1;
            variables.append(v);
        }
        FixedRows rows(variables);
        QString text;
        QTextStream out(&text);
        JsonReporter json(out);
        CycleReport report;
        report.cycle = 3;
        report.ms = 1.5;
        report.notFresh = 2;
        // The reporter writes into text through the stream, and the flush makes sure that all of
        // it has arrived before text is read.
        json.cycle(report, rows);
        json.flush();

        QJsonObject whole;
        whole[QStringLiteral("event")] = QStringLiteral("cycle");
        whole[QStringLiteral("cycle")] = 3;
        whole[QStringLiteral("ms")] = 1.5;
        whole[QStringLiteral("notFresh")] = 2;
        QJsonArray array;
        for (int i = 0; i < rows.size(); ++i)
            array.append(JsonReporter::variableObject(rows.row(i)));
        whole[QStringLiteral("variables")] = array;
        // QJsonObject keeps its keys sorted, so the order in which they are set above has no
        // effect. The streamed line has to write them in that order too: cycle, event, ms,
        // notFresh, variables. A new field must go in at its sorted place, and the line ends with
        // one newline.
        QCOMPARE(text, QString::fromUtf8(QJsonDocument(whole).toJson(QJsonDocument::Compact)) +
                           QLatin1Char('\n'));
        QJsonParseError error{};
        const QJsonObject back = QJsonDocument::fromJson(text.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray vars = back.value(QStringLiteral("variables")).toArray();
        QCOMPARE(vars.size(), names.size());
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(vars.at(i).toObject().value(QStringLiteral("name")).toString(), names.at(i));

        // The once line, the one that broke on a quote before.
        text.clear();
        OnceReport once;
        once.id = 4;
        once.name = names.first();
        once.outcome = OnceOutcome::Success;
        once.callbackOutcome = 1;
        once.values = {1, 2};
        json.once(once);
        json.flush();
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o.value(QStringLiteral("name")).toString(), names.first());
        QCOMPARE(o.value(QStringLiteral("event")).toString(), QStringLiteral("once"));
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(HostPartsTest)
#include "tst_host_parts.moc"
