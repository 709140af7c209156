// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_concurrency : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_concurrency)
#include "tst_concurrency.moc"
