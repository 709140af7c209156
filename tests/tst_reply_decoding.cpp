// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_reply_decoding : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_reply_decoding)
#include "tst_reply_decoding.moc"
