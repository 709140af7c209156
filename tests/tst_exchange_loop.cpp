// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_exchange_loop : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_exchange_loop)
#include "tst_exchange_loop.moc"
