// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_reply_validation : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_reply_validation)
#include "tst_reply_validation.moc"
