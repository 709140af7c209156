// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_read_list_builder : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_read_list_builder)
#include "tst_read_list_builder.moc"
