// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_host_data_access : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_host_data_access)
#include "tst_host_data_access.moc"
