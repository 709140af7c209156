// SPDX-License-Identifier: MIT
// The record copies that leave alone what is already equal: after a copy the
// destination shows the source's values, sharing its buffers, whatever it
// held before (the same buffers, equal text in another buffer, a null or an
// empty string, other text); data is copied or emptied as each copy says.
#include "driver/record_copy.h"

#include <QtTest>

namespace {

VarRecord sample() {
    VarRecord r;
    r.hostKey = 3;
    r.hostSubKey = -1;
    r.operation = 1;
    r.encapsulated = 0;
    r.linkId = 7;
    r.status = 0;
    r.name = QStringLiteral("pump.speed");
    r.addressText = QStringLiteral("40001");
    r.areaType = 7;
    r.address = 40000 % 1024;
    r.station = 2;
    r.count = 10;
    r.aux1 = 11;
    r.aux2 = 12;
    r.data = QByteArray::fromHex("3412");
    return r;
}

// A string of the same text in a buffer of its own.
QString ownCopy(const QString &s) {
    return s.isNull() ? QString() : QString(s.constData(), s.size());
}

// What the destination holds before the copy.
enum class Before { SameRecord, EqualTextOtherBuffers, NullStrings, EmptyStrings, OtherText };

VarRecord destination(Before kind, const VarRecord &from) {
    VarRecord to = from;
    switch (kind) {
    case Before::SameRecord:
        break;
    case Before::EqualTextOtherBuffers:
        to.name = ownCopy(from.name);
        to.addressText = ownCopy(from.addressText);
        to.data = QByteArray(from.data.constData(), from.data.size());
        break;
    case Before::NullStrings:
        to.name = QString();
        to.addressText = QString();
        to.data = QByteArray();
        break;
    case Before::EmptyStrings:
        to.name = QString(QLatin1String(""));
        to.addressText = QString(QLatin1String(""));
        to.data = QByteArray("");
        break;
    case Before::OtherText:
        to.name = QStringLiteral("valve.state");
        to.addressText = QStringLiteral("40002");
        to.data = QByteArray::fromHex("7856");
        to.hostKey = 9;
        to.address = 1;
        to.aux2 = 0;
        break;
    }
    return to;
}

void compareFields(const VarRecord &to, const VarRecord &from) {
    QCOMPARE(to.hostKey, from.hostKey);
    QCOMPARE(to.hostSubKey, from.hostSubKey);
    QCOMPARE(to.operation, from.operation);
    QCOMPARE(to.encapsulated, from.encapsulated);
    QCOMPARE(to.linkId, from.linkId);
    QCOMPARE(to.status, from.status);
    QCOMPARE(to.areaType, from.areaType);
    QCOMPARE(to.address, from.address);
    QCOMPARE(to.station, from.station);
    QCOMPARE(to.count, from.count);
    QCOMPARE(to.aux1, from.aux1);
    QCOMPARE(to.aux2, from.aux2);
    // The same text, null-ness included, in the source's own buffer.
    QCOMPARE(to.name, from.name);
    QCOMPARE(to.name.isNull(), from.name.isNull());
    QCOMPARE(to.name.constData(), from.name.constData());
    QCOMPARE(to.addressText, from.addressText);
    QCOMPARE(to.addressText.isNull(), from.addressText.isNull());
    QCOMPARE(to.addressText.constData(), from.addressText.constData());
}

} // namespace

Q_DECLARE_METATYPE(Before)

class TestRecordCopy : public QObject {
    Q_OBJECT

  private slots:
    // The source is the sample, or the sample with null or empty strings, so
    // that null against empty is tried both ways.
    void copies_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<Before>("before");
        const char *sources[] = {"sample", "null strings", "empty strings"};
        const std::pair<const char *, Before> befores[] = {
            {"same record", Before::SameRecord},
            {"equal text, other buffers", Before::EqualTextOtherBuffers},
            {"null strings", Before::NullStrings},
            {"empty strings", Before::EmptyStrings},
            {"other text and ints", Before::OtherText},
        };
        for (int s = 0; s < 3; ++s)
            for (const auto &b : befores)
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 over %2")
                                   .arg(QLatin1String(sources[s]), QLatin1String(b.first))))
                    << s << b.second;
    }
    void copies() {
        QFETCH(int, source);
        QFETCH(Before, before);
        VarRecord from = sample();
        if (source == 1)
            from = destination(Before::NullStrings, from);
        else if (source == 2)
            from = destination(Before::EmptyStrings, from);

        VarRecord full = destination(before, from);
        os350::copyItem(full, from);
        compareFields(full, from);
        QCOMPARE(full.data, from.data);
        QCOMPARE(full.data.isNull(), from.data.isNull());
        QCOMPARE(full.data.constData(), from.data.constData());

        VarRecord last = destination(before, from);
        last.status = 100;
        os350::copyItemWithoutData(last, from);
        compareFields(last, from);
        QVERIFY(last.data.isNull());
    }
};

QTEST_APPLESS_MAIN(TestRecordCopy)
#include "tst_record_copy.moc"
