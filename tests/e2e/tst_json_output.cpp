// SPDX-License-Identifier: MIT
// The host's JSON output: the writer, every event line and every MQTT
// payload against what QJsonDocument makes of the same objects, byte for
// byte; and the queue to the writer thread, whose policy is shown with a
// writer that blocks until the test lets it go.
#include "mqtt/mqtt_messages.h"
#include "output/json_reporter.h"
#include "output/json_writer.h"
#include "output/output_queue.h"
#include "support/json_reference.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

using namespace os350host;

// Makes QList<int> known to QVariant, in which QtTest stores the cells of its data tables. Without
// it the column "values" in mqttVariablePayload_data could not be added or fetched.
Q_DECLARE_METATYPE(QList<int>)

namespace {

using json_reference::compact;
using json_reference::toArray;

// Builds the string from raw UTF-16 code units and checks nothing, so U+0000 and unpaired
// surrogates get in as they are. units({'x', 0xD800, 'y'}) has three units. Text read with
// fromUtf8 can't hold a lone surrogate, because the decoder replaces bad input.
QString units(std::initializer_list<char16_t> list) {
    QString s;
    for (char16_t u : list)
        s.append(QChar(u));
    return s;
}

// Names that need every kind of care, shared by the tables of events.
QList<QPair<const char *, QString>> awkwardTexts() {
    // The first half of each pair becomes the name of a table row, the second is the text under
    // test. In the last row the bad bytes have already become replacement characters when the
    // writer sees them, so it tests something else than the lone surrogates above it.
    return {
        {"empty", QString()},
        {"plain", QStringLiteral("pump_1")},
        {"quote and backslash", QStringLiteral("a\"b\\c")},
        {"controls", units({0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x1F})},
        {"DEL and slash", units({0x7F, '/', '<', '>'})},
        {"two-byte UTF-8", QString::fromUtf8("Drück 1°C")},
        {"line separators", units({0x2028, 0x2029, 0x85})},
        {"BOM and non-characters", units({0xFEFF, 0xFFFE, 0xFFFF})},
        {"pair above U+FFFF", QString::fromUtf8("\xF0\x9F\x94\xA5 hot")},
        {"lone high surrogate", units({'x', 0xD800, 'y'})},
        {"lone high surrogate at the end", units({'x', 0xDBFF})},
        {"lone low surrogate", units({0xDC00, 'z'})},
        {"high, high, low", units({0xD800, 0xD800, 0xDC01})},
        {"invalid UTF-8 read in", QString::fromUtf8("\xFF\xFE ok \xC3")},
    };
}

// A variable source of fixed rows: values, freshness and notes as given.
class Rows : public VariableSource {
  public:
    // The two lists run in parallel: index i in both describes one variable. Code that appends to
    // them directly, as typedValuesInTheLines does, must append to both, or row() reads past the
    // end of the shorter one.
    QList<HostVariable> variables;
    QList<VariableRow> rows;
    int size() const override { return int(variables.size()); }
    const HostVariable &variable(int index) const override { return variables.at(index); }
    VariableRow row(int index) const override {
        // The row is copied and its pointer set on each call, not when it is added, because
        // appending to variables can move the elements. The pointer in the returned row holds
        // until variables is changed again.
        VariableRow r = rows.at(index);
        r.variable = &variables.at(index);
        return r;
    }
    // The count is taken from the values, so the two can't disagree, and an empty list gives a
    // variable with count 0. The type fields of HostVariable stay at their defaults.
    void add(const QString &name, int area, const QString &address, int station,
             const QList<int> &values, bool fresh = true, const QString &note = QString()) {
        HostVariable v;
        v.name = name;
        v.areaType = area;
        v.addressText = address;
        v.station = station;
        v.count = int(values.size());
        variables.append(v);
        VariableRow r;
        r.values = values;
        r.fresh = fresh;
        r.note = note;
        rows.append(r);
    }
};

// The order in which the keys are set does not matter, since QJsonObject keeps them sorted;
// "cycle" comes out before "event". Each variable comes from the host's own variableObject, which
// typedValuesInTheLines checks against objects written by hand. The line feed belongs to the
// expected bytes, because this is compared with the stream and not with a line returned by a
// function.
QByteArray referenceCycle(const CycleReport &report, const VariableSource &rows) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("cycle");
    o[QStringLiteral("cycle")] = report.cycle;
    o[QStringLiteral("ms")] = report.ms;
    o[QStringLiteral("notFresh")] = report.notFresh;
    QJsonArray array;
    for (int i = 0; i < rows.size(); ++i)
        array.append(JsonReporter::variableObject(rows.row(i)));
    o[QStringLiteral("variables")] = array;
    return compact(o) + '\n';
}

// A null pointer and statistics without samples both give the empty object {}, so min, median and
// the rest are never asked of an empty set.
QJsonObject referenceSpread(const StreamingStats *s) {
    QJsonObject o;
    if (!s || s->count() == 0)
        return o;
    o[QStringLiteral("min")] = s->min();
    o[QStringLiteral("median")] = s->median();
    o[QStringLiteral("max")] = s->max();
    o[QStringLiteral("mean")] = s->mean();
    o[QStringLiteral("count")] = double(s->count());
    return o;
}

// Takes the number of dropped cycles as an argument because the report does not carry it. The
// result has no line feed, as it is compared with the return value of summaryLine.
QByteArray referenceSummary(const SummaryReport &r, qint64 dropped) {
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("cycles")] = r.cycles;
    o[QStringLiteral("droppedCycles")] = double(dropped);
    o[QStringLiteral("cycleMs")] = referenceSpread(r.cycleMs);
    o[QStringLiteral("turnaroundMs")] = referenceSpread(r.turnaroundMs);
    o[QStringLiteral("intervalOverruns")] = r.intervalOverruns;
    o[QStringLiteral("exit")] = r.exitStatus;
    QJsonArray stations;
    // Without a map of stations the key is still there, with an empty array. With one, the
    // stations follow in ascending number, the order of std::map.
    if (r.stations)
        for (const auto &entry : *r.stations) {
            // A station counts as demoted when its number is in r.demoted; the counters themselves
            // don't say so. With demoted = {17}, stations 1 and 247 get false and 17 gets true.
            bool demoted = false;
            for (int d : r.demoted)
                demoted = demoted || d == entry.first;
            stations.append(JsonReporter::stationObject(entry.first, entry.second, demoted));
        }
    o[QStringLiteral("stations")] = stations;
    o[QStringLiteral("link")] = JsonReporter::linkObject(r.link);
    QJsonObject writes;
    writes[QStringLiteral("confirmed")] = r.writesConfirmed;
    writes[QStringLiteral("sent")] = r.writesSent;
    writes[QStringLiteral("failed")] = r.writesFailed;
    writes[QStringLiteral("pending")] = r.writesPending;
    o[QStringLiteral("writes")] = writes;
    QJsonObject onces;
    onces[QStringLiteral("success")] = r.oncesSucceeded;
    onces[QStringLiteral("failure")] = r.oncesFailed;
    onces[QStringLiteral("pending")] = r.oncesPending;
    o[QStringLiteral("onces")] = onces;
    QJsonObject reads;
    reads[QStringLiteral("last")] = r.readRequests.last;
    reads[QStringLiteral("mean")] = r.readRequests.mean;
    reads[QStringLiteral("planned")] = r.readRequests.planned;
    reads[QStringLiteral("splits")] = r.readRequests.splits;
    o[QStringLiteral("readRequests")] = reads;
    return compact(o);
}

// A gate the writer thread waits at until the test opens it.
class Gate {
  public:
    // The arrival is counted and announced before the wait, so waitArrived can return while this
    // thread is still held. The wait gives up the mutex, which lets the other two methods in. Once
    // the gate is open it stays open, and later callers pass at once.
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Returns only when n calls of waitOpen have begun. The test then knows that the other thread
    // is inside the sink or device and holds its entry. The count never falls, so a call made
    // after the arrival returns at once.
    void waitArrived(int n) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }
    // Wakes all waiters, because waitOpen and waitArrived share one condition variable and a
    // single wake-up could go to the wrong one. Each waiter checks its own condition again.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    // Guards arrived_ and open_; both are read and changed only with it held.
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Records what the writer thread writes; stops at the gate before the
// first entry.
class GatedSink : public OutputQueue::Sink {
  public:
    Gate gate;
    QStringList written; // read by the test after a drain
    // Lines and cycles both go through pass(), so the very first entry is held whichever kind it
    // is. It is recorded only after the gate opens, so nothing is in the list before that.
    void putLine(const QByteArray &line) override {
        pass();
        written.append(QString::fromUtf8(line));
    }
    // Keeps just the cycle's number. That is enough to show which cycles got through and where
    // they stand among the lines.
    void putCycle(const CycleSnapshot &cycle) override {
        pass();
        written.append(QStringLiteral("cycle %1").arg(cycle.report.cycle));
    }

  private:
    // The flag is cleared before the wait, so just one entry stops here. It needs no lock as long
    // as one thread at a time delivers entries.
    void pass() {
        if (first_) {
            first_ = false;
            gate.waitOpen();
        }
    }
    bool first_ = true;
};

// A device whose first write waits at a gate: a reader that stopped reading.
class GatedDevice : public QIODevice {
  public:
    Gate gate;
    QByteArray data;
    // Opened here because QIODevice refuses writes while it is closed; a test can put a text
    // stream on the device straight away.
    GatedDevice() { open(QIODevice::WriteOnly); }

  protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Blocks the calling thread inside the first write, before any byte is stored. It then reports
    // the full size as written, so the caller sees no short write and no error.
    qint64 writeData(const char *bytes, qint64 size) override {
        if (first_) {
            first_ = false;
            gate.waitOpen();
        }
        data.append(bytes, int(size));
        return size;
    }

  private:
    bool first_ = true;
};

// Takes a snapshot from the queue and sets only the cycle number, the one field that GatedSink
// reads. Ownership passes to the caller, who hands it back with postCycle.
std::unique_ptr<CycleSnapshot> cycleNumber(OutputQueue &queue, int n) {
    std::unique_ptr<CycleSnapshot> c = queue.spareCycle();
    c->report.cycle = n;
    return c;
}

} // namespace

// QtTest runs each private slot as a test, and a slot whose name ends in _data first fills the
// table for the slot of the same name. The test then runs once for each row, and QFETCH reads the
// row's cells by column name.
class JsonOutputTest : public QObject {
    Q_OBJECT

  private slots:
    void strings_data() {
        QTest::addColumn<QString>("text");
        for (const auto &t : awkwardTexts())
            QTest::newRow(t.first) << t.second;
        // Puts each of the 32 control characters between two letters, so that an escape which
        // swallows or damages its neighbour shows up as well. The hexadecimal code in the row's
        // name tells which one failed.
        for (char16_t u = 0; u < 0x20; ++u)
            QTest::newRow(qPrintable(QStringLiteral("control U+%1").arg(int(u), 4, 16, QChar('0'))))
                << units({'a', u, 'b'});
        // From here on the rows sit at the borders of UTF-8 length: U+07FF is the last code point
        // of two bytes and U+0800 the first of three. U+D7FF and U+E000 enclose the surrogates,
        // and U+10FFFF, the last code point, is the pair 0xDBFF, 0xDFFF with four bytes.
        QTest::newRow("U+0080") << units({0x80});
        QTest::newRow("U+07FF, U+0800") << units({0x7FF, 0x800});
        QTest::newRow("U+D7FF, U+E000") << units({0xD7FF, 0xE000});
        QTest::newRow("U+10FFFF") << units({0xDBFF, 0xDFFF});
        QTest::newRow("long ASCII run") << QString(300, QChar('x'));
    }
    // As a value and as a key.
    void strings() {
        QFETCH(QString, text);
        QByteArray mine;
        JsonWriter w(&mine);
        // For the text "a" this gives ["a",{"a":1}]. The object after the first value also shows
        // that the commas between elements are set when a nested container follows.
        w.beginArray().value(text).beginObject().key(text).value(1).endObject().endArray();
        QJsonObject keyed;
        keyed[text] = 1;
        QCOMPARE(mine, compact(QJsonArray{text, keyed}));
    }

    void numbers_data() {
        QTest::addColumn<double>("number");
        // Up to this size a double holds every whole number; above it only even ones at first,
        // which is why the next row up is 2^53 + 2. The rows around it, and those near 2^63 and
        // 2^64, cover whole numbers that may or may not fit an integer type.
        const double big = 9007199254740992.0; // 2^53
        const QList<QPair<const char *, double>> rows = {
            {"zero", 0.0},
            {"negative zero", -0.0},
            {"one", 1.0},
            {"half", 0.5},
            {"a tenth", 0.1},
            {"a third", 1.0 / 3},
            {"negative fraction", -123.456},
            {"a million", 1e6},
            {"1e15", 1e15},
            {"2^53 - 1", big - 1},
            {"2^53", big},
            {"-2^53", -big},
            {"2^53 + 2", big + 2},
            {"1e16", 1e16},
            {"1e17", 1e17},
            {"2^63", 9223372036854775808.0},
            {"2^64 - 2048", 18446744073709549568.0},
            {"2^64", 18446744073709551616.0},
            {"1e20", 1e20},
            {"1e21", 1e21},
            {"1e-5", 1e-5},
            {"1e-7", 1e-7},
            {"subnormal", 2.5e-320},
            {"largest", std::numeric_limits<double>::max()},
            {"smallest normal", std::numeric_limits<double>::min()},
            {"a cycle time", 8.674537},
            {"infinity", std::numeric_limits<double>::infinity()},
            {"minus infinity", -std::numeric_limits<double>::infinity()},
            {"NaN", std::numeric_limits<double>::quiet_NaN()},
        };
        for (const auto &r : rows)
            QTest::newRow(r.first) << r.second;
    }
    void numbers() {
        QFETCH(double, number);
        QByteArray mine;
        // The temporary writer lives until the end of this statement, so the whole chain has run
        // before the bytes are compared.
        JsonWriter(&mine).beginArray().value(number).endArray();
        QCOMPARE(mine, compact(QJsonArray{number}));
    }

    void integers_data() {
        QTest::addColumn<qint64>("number");
        QTest::newRow("zero") << qint64(0);
        QTest::newRow("minus one") << qint64(-1);
        QTest::newRow("65535") << qint64(65535);
        QTest::newRow("int max") << qint64(std::numeric_limits<int>::max());
        QTest::newRow("int min") << qint64(std::numeric_limits<int>::min());
        QTest::newRow("a time stamp") << qint64(1798000000123);
        QTest::newRow("2^53") << (qint64(1) << 53);
        // 2^53 + 1 is 9007199254740993, the first whole number a double can't hold; by way of a
        // double it would become ...992. The reference keeps or rounds it depending on how Qt's
        // JSON classes store a qint64, and the writer has to give the same.
        QTest::newRow("2^53 + 1") << (qint64(1) << 53) + 1;
        QTest::newRow("-(2^53 + 1)") << -((qint64(1) << 53) + 1);
        QTest::newRow("qint64 max") << std::numeric_limits<qint64>::max();
        QTest::newRow("qint64 min") << std::numeric_limits<qint64>::min();
    }
    void integers() {
        QFETCH(qint64, number);
        QByteArray mine;
        JsonWriter w(&mine);
        w.beginArray().value(number);
        QJsonArray reference{number};
        // A number that also fits an int is written a second time as an int, so that type is
        // covered too. 65535 gives [65535,65535], while 2^53 gives an array of one element.
        if (number >= std::numeric_limits<int>::min() &&
            number <= std::numeric_limits<int>::max()) {
            w.value(int(number));
            reference.append(int(number));
        }
        w.endArray();
        QCOMPARE(mine, compact(reference));
    }

    // The cycle line, streamed variable by variable, also in several pieces.
    void cycleLine_data() {
        // The column is only partly a count: 1 selects the mixed table of awkward names in
        // cycleLine, while 0 and 3000 are the real number of variables.
        QTest::addColumn<int>("count");
        QTest::newRow("no variables") << 0;
        QTest::newRow("every awkward name") << 1;
        QTest::newRow("more than one piece") << 3000;
    }
    void cycleLine() {
        QFETCH(int, count);
        Rows rows;
        const auto texts = awkwardTexts();
        if (count == 1) {
            int i = 0;
            for (const auto &t : texts) {
                // Every third variable is fresh and has no note; of the others, those with an even
                // index get the awkward text as their note. So index 0 is fresh, 1 is stale
                // without a note and 2 is stale with one.
                const bool fresh = i % 3 == 0;
                rows.add(t.second, i % 10, t.second, i, {i, 65535, 0}, fresh,
                         fresh ? QString() : (i % 2 ? QString() : t.second));
                ++i;
            }
            // Covers an empty array of values beside the three-word rows above.
            rows.add(QStringLiteral("no values"), 0, QStringLiteral("1"), 0, {});
        }
        // The second half of the condition keeps the row with count 1 from adding a plain variable
        // here. Each name holds 40 characters that take two bytes in UTF-8, so 3000 names alone
        // bring over 240000 bytes. The note is given to fresh variables too.
        for (int i = 0; i < count && count > 1; ++i)
            rows.add(QStringLiteral("variable_%1_%2").arg(i).arg(QString(40, QChar(0xE9))), 7,
                     QString::number(i + 1), 1 + i % 3, {i, i * 7 & 0xFFFF}, i % 5 != 0,
                     QStringLiteral("not read this cycle"));
        CycleReport report;
        report.cycle = 42;
        report.ms = 12.345678;
        report.notFresh = 7;
        // Through the writer thread, as to standard output.
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QTextStream out(&buffer);
        JsonReporter json(out);
        json.cycle(report, rows);
        // The line is produced on another thread, so the buffer may be read only after this call
        // has waited for it.
        json.flush();
        QCOMPARE(buffer.data(), referenceCycle(report, rows));
        // A second cycle of the same variables, with other values.
        for (VariableRow &r : rows.rows)
            for (int &v : r.values)
                v ^= 1;
        report.cycle = 43;
        // Clearing the bytes does not move the buffer's write position. Without seek(0) the second
        // line would land at the old end, behind a gap of other bytes, and the comparison would
        // fail.
        buffer.buffer().clear();
        buffer.seek(0);
        json.cycle(report, rows);
        json.flush();
        QCOMPARE(buffer.data(), referenceCycle(report, rows));
    }

    // Typed variables in the cycle line and the once line: "value" (and
    // "valueNote") beside "values", the whole line what QJsonDocument makes
    // of the object written out by hand.
    void typedValuesInTheLines() {
        // One row of expectations: raw holds the words or bits as read from the device, value what
        // they should come to. A null note means that the key "valueNote" must be absent.
        struct Case {
            const char *line; // the variable file's line after the name
            QList<int> raw;
            QJsonValue value;
            const char *note;
        };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // One value is expected bare, several as an array. In the first case the words 0x41AC,
        // 0x0000 form 0x41AC0000, which is 21.5. With scale 0.01, offset -1 and one decimal,
        // 0x0899 is 2201, then 22.01, then 21.01 and so 21; 0x8000 is -32768, then -328.68 and so
        // -328.7. In the first string the zero byte ends the text, so the 0xFF behind it is not
        // expected.
        const QList<Case> cases = {
            {"7,1,1,float32", {0x41AC, 0}, 21.5, nullptr},
            {"7,1,2,float32,little-endian",
             {0, 0xC07F, 0, 0x807F},
             QJsonArray{nan, std::numeric_limits<double>::infinity()},
             "value 1 is NaN; value 2 is +infinity"},
            {"7,1,1,float64",
             {0xFFF0, 0, 0, 0},
             QJsonValue(QJsonValue::Null),
             "value is -infinity"},
            // 2^53 + 1: exact with Qt 6; Qt 5 holds the nearest double.
            {"7,1,1,int64", {0x0020, 0, 0, 1}, QJsonValue(qint64(9007199254740993)), nullptr},
            {"7,1,1,uint64",
             {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF},
             QJsonValue(std::numeric_limits<qint64>::max()),
             nullptr},
            {"7,1,3,int16,,0.01,-1,1",
             {0x0899, 0xFFFF, 0x8000},
             QJsonArray{21, -1, -328.7},
             nullptr},
            {"7,1,6,string", {0x2241, 0x5C0A, 0x00FF}, QStringLiteral("\"A\\\n"), nullptr},
            {"7,1,4,string,byte-swapped", {0xFF41, 0x00C3}, QStringLiteral("A\\xFF\\xC3"), nullptr},
            {"1,1,3,bool", {1, 0, 1}, QJsonArray{true, false, true}, nullptr},
            {"1,1,1", {1}, 1, nullptr},
            {"7,1,2", {0, 65535}, QJsonArray{0, 65535}, nullptr},
        };
        // The header names all the columns, but a line may stop early: "1,1,1" leaves the type and
        // everything after it out.
        QByteArray file = "name,area,address,count,type,order,scale,offset,decimals\n";
        for (int i = 0; i < cases.size(); ++i)
            file += "v" + QByteArray::number(i) + "," + cases.at(i).line + "\n";
        Rows rows;
        QString error;
        QList<HostVariable> parsed;
        // A parse error ends the test here with the parser's message, before the code below
        // indexes into parsed.
        QVERIFY2(parseVariableBytes(file, QStringLiteral("f"), 1, &parsed, &error),
                 qPrintable(error));
        QJsonArray expected;
        for (int i = 0; i < cases.size(); ++i) {
            const HostVariable &v = parsed.at(i);
            // Here v.count is the number of raw words or bits, not the count in the file: the line
            // "7,1,1,float32" asks for one value and needs two words.
            QCOMPARE(int(cases.at(i).raw.size()), v.count);
            // The parsed variable is added directly and not through add(), which has no arguments
            // for its type, order and scaling. The row keeps its default freshness, and the
            // expected object says true.
            rows.variables.append(v);
            VariableRow r;
            r.values = cases.at(i).raw;
            rows.rows.append(r);
            QJsonObject o;
            o[QStringLiteral("name")] = v.name;
            o[QStringLiteral("area")] = v.areaType;
            o[QStringLiteral("address")] = v.addressText;
            o[QStringLiteral("station")] = v.station;
            o[QStringLiteral("fresh")] = true;
            o[QStringLiteral("values")] = toArray(r.values);
            o[QStringLiteral("value")] = cases.at(i).value;
            if (cases.at(i).note)
                o[QStringLiteral("valueNote")] = QLatin1String(cases.at(i).note);
            expected.append(o);
        }
        CycleReport report;
        report.cycle = 1;
        QString text;
        QTextStream out(&text);
        JsonReporter json(out);
        json.cycle(report, rows);
        json.flush();
        QJsonObject whole;
        whole[QStringLiteral("event")] = QStringLiteral("cycle");
        whole[QStringLiteral("cycle")] = 1;
        whole[QStringLiteral("ms")] = 0;
        whole[QStringLiteral("notFresh")] = 0;
        whole[QStringLiteral("variables")] = expected;
        QCOMPARE(text.toUtf8(), compact(whole) + '\n');
        // The host's own QJsonObject of a variable is the same.
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(compact(JsonReporter::variableObject(rows.row(i))),
                     compact(expected.at(i).toObject()));

        // A once line of a typed variable.
        OnceReport once;
        once.id = 2;
        // Case 1 is used because its values are NaN and infinity, so the line needs both "value"
        // and "valueNote". The report only points to the variable, so parsed has to outlive it.
        once.name = parsed.at(1).name;
        once.variable = &parsed.at(1);
        once.outcome = OnceOutcome::Success;
        once.callbackOutcome = 1;
        once.values = cases.at(1).raw;
        QJsonObject oo;
        oo[QStringLiteral("event")] = QStringLiteral("once");
        oo[QStringLiteral("id")] = 2;
        oo[QStringLiteral("name")] = once.name;
        oo[QStringLiteral("outcome")] = onceOutcomeText(once.outcome);
        oo[QStringLiteral("callback")] = 1;
        oo[QStringLiteral("planned")] = false;
        oo[QStringLiteral("values")] = toArray(once.values);
        oo[QStringLiteral("value")] = cases.at(1).value;
        oo[QStringLiteral("valueNote")] = QLatin1String(cases.at(1).note);
        QCOMPARE(JsonReporter::onceLine(once), compact(oo));
    }

    void eventLines_data() {
        // The texts run with number 0, and two more rows vary the number with a plain text. The
        // two columns are not combined.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("number");
        for (const auto &t : awkwardTexts())
            QTest::newRow(t.first) << t.second << 0;
        QTest::newRow("large numbers") << QStringLiteral("x") << std::numeric_limits<int>::max();
        QTest::newRow("negative numbers") << QStringLiteral("y") << -1;
    }
    // Every event line but the cycle, each with its optional fields absent
    // and present.
    void eventLines() {
        QFETCH(QString, text);
        QFETCH(int, number);
        for (int variant = 0; variant < 2; ++variant) {
            const bool with = variant == 1;

            FailureReport f;
            f.code = number;
            f.reason = text;
            // The detail is filled in, but no key is expected for it: the failure line leaves it
            // out.
            f.detail = text;
            f.retry = with;
            f.tryNumber = number;
            f.tries = 3;
            f.station = number;
            f.area = 7;
            f.address = number;
            f.write = with;
            f.bytes = number;
            f.expected = 8;
            // Minus one stands for no exception. The test for presence is "not negative", so a
            // code of 0 would be written.
            f.exception = with ? 2 : -1;
            f.exceptionText = text;
            QJsonObject fo;
            fo[QStringLiteral("event")] = QStringLiteral("failure");
            fo[QStringLiteral("code")] = f.code;
            fo[QStringLiteral("reason")] = f.reason;
            fo[QStringLiteral("retry")] = f.retry;
            fo[QStringLiteral("try")] = f.tryNumber;
            fo[QStringLiteral("tries")] = f.tries;
            fo[QStringLiteral("station")] = f.station;
            fo[QStringLiteral("area")] = f.area;
            fo[QStringLiteral("address")] = f.address;
            fo[QStringLiteral("operation")] =
                f.write ? QStringLiteral("write") : QStringLiteral("read");
            fo[QStringLiteral("bytes")] = f.bytes;
            fo[QStringLiteral("expected")] = f.expected;
            if (f.exception >= 0) {
                fo[QStringLiteral("exception")] = f.exception;
                fo[QStringLiteral("exceptionText")] = f.exceptionText;
            }
            QCOMPARE(JsonReporter::failureLine(f), compact(fo));

            WriteReport w;
            w.id = number;
            w.name = text;
            w.state = with ? WriteState::Confirmed : WriteState::Queued;
            w.station = number;
            w.requests = 2;
            w.confirmed = number;
            // The mark at the end keeps the reason from being empty when the text is. Presence
            // goes by isEmpty(), so otherwise the row "empty" would never show the field. The
            // reports below do the same with other marks.
            w.reason = with ? text + QStringLiteral("!") : QString();
            w.planned = with;
            QJsonObject wo;
            wo[QStringLiteral("event")] = QStringLiteral("write");
            wo[QStringLiteral("id")] = w.id;
            wo[QStringLiteral("name")] = w.name;
            wo[QStringLiteral("state")] = writeStateText(w.state);
            wo[QStringLiteral("station")] = w.station;
            wo[QStringLiteral("requests")] = w.requests;
            wo[QStringLiteral("confirmed")] = w.confirmed;
            wo[QStringLiteral("planned")] = w.planned;
            if (!w.reason.isEmpty())
                wo[QStringLiteral("reason")] = w.reason;
            QCOMPARE(JsonReporter::writeLine(w), compact(wo));

            OnceReport o;
            // The report's variable is not set, so unlike the typed once line this one is expected
            // without "value" and "valueNote".
            o.id = number;
            o.name = text;
            o.outcome = with ? OnceOutcome::Success : OnceOutcome::Refused;
            o.callbackOutcome = with ? 2 : 0;
            o.values = with ? QList<int>{number, 0, 65535} : QList<int>{};
            o.reason = with ? text + QStringLiteral("?") : QString();
            o.planned = with;
            QJsonObject oo;
            oo[QStringLiteral("event")] = QStringLiteral("once");
            oo[QStringLiteral("id")] = o.id;
            oo[QStringLiteral("name")] = o.name;
            oo[QStringLiteral("outcome")] = onceOutcomeText(o.outcome);
            oo[QStringLiteral("callback")] = o.callbackOutcome;
            oo[QStringLiteral("planned")] = o.planned;
            oo[QStringLiteral("values")] = toArray(o.values);
            if (!o.reason.isEmpty())
                oo[QStringLiteral("reason")] = o.reason;
            QCOMPARE(JsonReporter::onceLine(o), compact(oo));

            TraceReport t;
            t.ms = with ? 1234.5678 : 0;
            t.direction = text;
            // The length is given because the third byte is zero and would end a plain C string
            // after two bytes. The line should show "01 03 00 FF"; without bytes it shows an empty
            // string.
            t.bytes = with ? QByteArray("\x01\x03\x00\xff", 4) : QByteArray();
            QJsonObject to;
            to[QStringLiteral("event")] = QStringLiteral("trace");
            to[QStringLiteral("ms")] = t.ms;
            to[QStringLiteral("direction")] = t.direction;
            to[QStringLiteral("bytes")] = QString::fromLatin1(t.bytes.toHex(' ').toUpper());
            QCOMPARE(JsonReporter::traceLine(t), compact(to));

            StationReport s;
            s.station = number;
            s.state = text;
            s.backoffMs = with ? 2000 : 0;
            s.reason = with ? text + QStringLiteral(".") : QString();
            QJsonObject so;
            so[QStringLiteral("event")] = QStringLiteral("station");
            so[QStringLiteral("station")] = s.station;
            so[QStringLiteral("state")] = s.state;
            if (s.backoffMs > 0)
                so[QStringLiteral("backoffMs")] = s.backoffMs;
            if (!s.reason.isEmpty())
                so[QStringLiteral("reason")] = s.reason;
            QCOMPARE(JsonReporter::stationLine(s), compact(so));

            LinkReport l;
            l.state = with ? QStringLiteral("restored") : text;
            l.link = text;
            l.reason = with ? text + QStringLiteral(":") : QString();
            l.attempt = with ? 3 : 0;
            l.retryInMs = with ? 500 : 0;
            // Set in both variants, though the key is expected only with the state "restored". The
            // first variant thus shows that a time left in the report is not written for other
            // states.
            l.downMs = 1500.25;
            QJsonObject lo;
            lo[QStringLiteral("event")] = QStringLiteral("link");
            lo[QStringLiteral("state")] = l.state;
            lo[QStringLiteral("link")] = l.link;
            if (!l.reason.isEmpty())
                lo[QStringLiteral("reason")] = l.reason;
            if (l.attempt > 0)
                lo[QStringLiteral("attempt")] = l.attempt;
            if (l.retryInMs > 0)
                lo[QStringLiteral("retryInMs")] = l.retryInMs;
            if (l.state == QLatin1String("restored"))
                lo[QStringLiteral("downMs")] = l.downMs;
            QCOMPARE(JsonReporter::linkLine(l), compact(lo));

            QJsonObject no;
            no[QStringLiteral("event")] = QStringLiteral("notice");
            no[QStringLiteral("text")] = text;
            QCOMPARE(JsonReporter::noticeLine(text), compact(no));
        }
    }

    // The summary, with exception codes whose keys sort as text ("10"
    // before "2"), counters past 2^53 and statistics empty and not.
    void summaryLine_data() {
        QTest::addColumn<bool>("full");
        QTest::newRow("empty run") << false;
        QTest::newRow("stations, exceptions, statistics") << true;
    }
    void summaryLine() {
        QFETCH(bool, full);
        StreamingStats cycles, turnaround;
        std::map<int, StationCounters> stations;
        SummaryReport r;
        if (full) {
            // The samples run from 0.37 to 740. Reference and reporter ask the same statistics
            // object, so the test compares how the figures are written and not how they are worked
            // out.
            for (int i = 1; i <= 2000; ++i)
                cycles.add(i * 0.37);
            turnaround.add(1.0 / 3);
            StationCounters a;
            a.requests = 100;
            a.good = 90;
            a.noReply = 4;
            a.wrongLength = 3;
            a.badReply = 3;
            // Sorted as text these codes come out as "1", "10", "2", "255", while by number 2
            // would precede 10.
            a.exceptions = {{2, 5}, {10, 1}, {1, 7}, {255, 2}};
            a.retries = 9;
            a.giveUps = 1;
            a.discardedBytes = qint64(1) << 60;
            a.lateBytes = 12345;
            // 2^53 + 1 does not fit a double exactly, unlike the 2^60 above. So one counter shows
            // plain size and the other the rounding, which must match that of the reference.
            a.staleBytes = (qint64(1) << 53) + 1;
            a.demotions = 1;
            a.restorations = 1;
            a.probes = 2;
            stations[1] = a;
            // A station with all counters at their defaults, and the one marked as demoted below.
            stations[17] = StationCounters();
            stations[247] = a;
            r.demoted = {17};
            r.link.losses = 2;
            r.link.reopenAttempts = 5;
            r.link.reopens = 2;
            r.link.downMs = 2500.125;
            r.link.down = true;
            r.cycles = 2000;
            r.intervalOverruns = 3;
            r.writesConfirmed = 1;
            r.writesSent = 2;
            r.writesFailed = 3;
            r.writesPending = 4;
            r.oncesSucceeded = 5;
            r.oncesFailed = 6;
            r.oncesPending = 7;
            r.readRequests = {33, 32.0 + 2.0 / 3, 32, 2};
            r.exitStatus = 3;
        }
        // The report only points to the statistics and the map, so these locals must live as long
        // as it is used. They are set for the empty run too, where the spreads come out as {} and
        // the stations as [].
        r.cycleMs = &cycles;
        r.turnaroundMs = &turnaround;
        r.stations = &stations;
        const qint64 dropped = full ? 12 : 0;
        QCOMPARE(JsonReporter::summaryLine(r, dropped), referenceSummary(r, dropped));
        // The gateway's statistics carry the same station and link objects.
        for (const auto &entry : stations) {
            // Here the objects go into an array of the caller's writer, which also checks the
            // comma between them. In the empty run the map has no entries and this loop does
            // nothing.
            QByteArray mine;
            JsonWriter w(&mine);
            w.beginArray();
            JsonReporter::writeStation(w, entry.first, entry.second, entry.first == 17);
            JsonReporter::writeLink(w, r.link);
            w.endArray();
            QCOMPARE(mine, compact(QJsonArray{JsonReporter::stationObject(entry.first, entry.second,
                                                                          entry.first == 17),
                                              JsonReporter::linkObject(r.link)}));
        }
    }

    void mqttVariablePayload_data() {
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<bool>("bits");
        QTest::addColumn<bool>("fresh");
        QTest::addColumn<qint64>("ts");
        QTest::newRow("one word") << QList<int>{7} << false << true << qint64(1798000000123);
        QTest::newRow("words, not fresh")
            << QList<int>{0, 65535, 32768} << false << false << qint64(0);
        QTest::newRow("no values") << QList<int>{} << false << true << qint64(1);
        // Empty lists are tested as words and as bits, since the flag alone tells the two apart.
        // The longer rows have 8 bits, and 17, which is one more than a multiple of eight.
        QTest::newRow("no bits") << QList<int>{} << true << true << qint64(1);
        QTest::newRow("one bit") << QList<int>{1} << true << true << qint64(-1);
        QTest::newRow("8 bits") << QList<int>{1, 0, 1, 0, 0, 0, 0, 1} << true << false << qint64(2);
        QTest::newRow("17 bits") << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1}
                                 << true << true << qint64(3);
        QTest::newRow("time stamp past 2^53")
            << QList<int>{1} << false << true << (qint64(1) << 60) + 1;
    }
    void mqttVariablePayload() {
        QFETCH(QList<int>, values);
        QFETCH(bool, bits);
        QFETCH(bool, fresh);
        QFETCH(qint64, ts);
        QCOMPARE(mqtt::variablePayload(values, bits, fresh, ts),
                 json_reference::variablePayload(values, bits, fresh, ts));
    }

    void mqttResultPayloads_data() {
        QTest::addColumn<QString>("reason");
        for (const auto &t : awkwardTexts())
            QTest::newRow(t.first) << t.second;
    }
    // Every state of a set request and every result of a get request,
    // with and without values.
    void mqttResultPayloads() {
        QFETCH(QString, reason);
        const qint64 ts = 1798000000123;
        using mqtt::WriteState;
        // WriteState means the name from mqtt here, because of the using declaration above; other
        // tests in this class use the name without it. Each text is checked with six states, each
        // with and without values.
        for (WriteState state : {WriteState::Queued, WriteState::Confirmed, WriteState::Failed,
                                 WriteState::Refused, WriteState::Sent, WriteState::Cached}) {
            for (const QList<int> &values : {QList<int>{}, QList<int>{1, 65535}})
                QCOMPARE(mqtt::setResultPayload(state, reason, values, ts),
                         json_reference::setResultPayload(state, reason, values, ts));
        }
        // The awkward text serves as the result as well, because the result is passed as free text
        // and needs the same escaping as the reason.
        for (const QString &result : {QStringLiteral("success"), QStringLiteral("failure"),
                                      QStringLiteral("refused"), reason}) {
            for (const QList<int> &values : {QList<int>{}, QList<int>{0, 1}})
                QCOMPARE(mqtt::getResultPayload(result, reason, values, ts),
                         json_reference::getResultPayload(result, reason, values, ts));
        }
    }

    // While the writer is busy, a newer cycle replaces the one waiting; the
    // lines stay, in order, and the newest cycle goes after all of them.
    // Posting never waits for the writer.
    void newestWaitingCycleWins() {
        // Declared outside the block so that it outlives the queue, whose thread calls into it.
        GatedSink sink;
        {
            OutputQueue queue(sink);
            queue.postCycle(cycleNumber(queue, 1));
            // Without this wait cycle 1 might still be in the queue when cycle 2 is posted and be
            // replaced by it. The number of dropped cycles would then depend on timing.
            sink.gate.waitArrived(1); // the writer holds cycle 1
            queue.postLine("a");
            queue.postCycle(cycleNumber(queue, 2));
            queue.postLine("b");
            // Cycle 3 takes the place of 2, and cycle 4 that of 3, which makes two dropped. Cycle
            // 4 was posted after "b" and before "c", and that is where it is expected in the
            // output.
            queue.postCycle(cycleNumber(queue, 3));
            queue.postCycle(cycleNumber(queue, 4));
            queue.postLine("c");
            // Read while the writer is still held, but compared only after the gate is open. A
            // failing QCOMPARE leaves the function, and the queue would then be destroyed with its
            // writer stuck at the gate.
            const qint64 dropped = queue.droppedCycles();
            sink.gate.open();
            queue.drain();
            QCOMPARE(dropped, qint64(2));
            QCOMPARE(sink.written, (QStringList{QStringLiteral("cycle 1"), QStringLiteral("a"),
                                                QStringLiteral("b"), QStringLiteral("cycle 4"),
                                                QStringLiteral("c")}));
            // Once the writer keeps up, nothing is dropped.
            queue.postCycle(cycleNumber(queue, 5));
            // Empties the queue before the next cycle is posted; otherwise 6 could replace 5 and
            // the count would rise.
            queue.drain();
            queue.postCycle(cycleNumber(queue, 6));
            queue.drain();
            QCOMPARE(queue.droppedCycles(), qint64(2));
            QCOMPARE(sink.written.mid(5),
                     (QStringList{QStringLiteral("cycle 5"), QStringLiteral("cycle 6")}));
        }
    }

    // Lines are never dropped: past the limit of waiting bytes, posting one
    // waits for the writer.
    void linesWaitForRoom() {
        GatedSink sink;
        // The limit is four bytes. The test relies on the entry in the writer's hands not counting
        // towards it: if "held" did, posting "1234" would block this thread before it could open
        // the gate.
        OutputQueue queue(sink, 4);
        queue.postLine("held"); // taken by the writer, which stops at the gate
        sink.gate.waitArrived(1);
        queue.postLine("1234"); // fills the limit
        // Atomic because the posting thread sets it while the test reads it.
        std::atomic<bool> posted{false};
        std::thread poster([&] {
            queue.postLine("5");
            posted = true;
        });
        // Gives the other thread time to reach the full queue. On a slow machine it may not have
        // started yet, but then the flag is false as well, so the delay can't make the test fail
        // wrongly.
        QThread::msleep(50);
        const bool postedEarly = posted;
        sink.gate.open();
        // Joined before the check, because a failing QVERIFY returns, and destroying a thread that
        // is still joinable ends the program.
        poster.join();
        QVERIFY(!postedEarly);
        queue.drain();
        QCOMPARE(sink.written, (QStringList{QStringLiteral("held"), QStringLiteral("1234"),
                                            QStringLiteral("5")}));
    }

    // Through the reporter: a reader that stops reading costs cycles, never
    // a line; the summary comes last and counts the cycles dropped.
    void slowReaderGetsNewestCycleAndSummary() {
        GatedDevice device;
        QTextStream out(&device);
        Rows rows;
        rows.add(QStringLiteral("v"), 7, QStringLiteral("1"), 1, {1});
        std::map<int, StationCounters> stations;
        StreamingStats none;
        {
            JsonReporter json(out);
            CycleReport c;
            c.cycle = 1;
            json.cycle(c, rows);
            // The writer is now inside the device's first write with cycle 1, so the cycles posted
            // below can only wait or be replaced.
            device.gate.waitArrived(1);
            WriteReport w;
            w.id = 1;
            w.name = QStringLiteral("v");
            w.state = WriteState::Confirmed;
            // Cycle 2 waits, 3 replaces it, 4 replaces 3 and 5 replaces 4, which makes three
            // dropped. The write line is posted after cycle 3, so cycle 5 has to come out behind
            // it.
            for (int n = 2; n <= 5; ++n) {
                c.cycle = n;
                json.cycle(c, rows);
                if (n == 3)
                    json.write(w);
            }
            const qint64 dropped = json.droppedCycles();
            device.gate.open();
            QCOMPARE(dropped, qint64(3));
            SummaryReport s;
            s.cycleMs = &none;
            s.turnaroundMs = &none;
            s.stations = &stations;
            // The device's bytes are read right after this with no flush between, so the call must
            // not return before the summary and all that was waiting are written.
            json.summary(s);
            const QList<QByteArray> lines = device.data.split('\n');
            // Also protects the lines below: with a different number of pieces the test ends here
            // and does not index past the list.
            QCOMPARE(lines.size(), 5); // four lines and the empty rest
            QVERIFY(lines[0].startsWith("{\"cycle\":1,"));
            QCOMPARE(lines[1], JsonReporter::writeLine(w));
            QVERIFY(lines[2].startsWith("{\"cycle\":5,"));
            // Calls summaryLine with the count of three written out, which shows that the reporter
            // put its own number of dropped cycles into the summary.
            QCOMPARE(lines[3], JsonReporter::summaryLine(s, 3));
        }
    }
};

// Supplies main() with an application object that needs no display. The generated moc file is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(JsonOutputTest)
#include "tst_json_output.moc"
