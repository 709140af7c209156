// Placeholder, replaced by the real test.
#include <QtTest>
class Stub_item_lists : public QObject {
    Q_OBJECT
  private slots:
    void placeholder() {}
};
QTEST_APPLESS_MAIN(Stub_item_lists)
#include "tst_item_lists.moc"
