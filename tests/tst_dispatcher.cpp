// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_dispatcher : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_dispatcher)
#include "tst_dispatcher.moc"
