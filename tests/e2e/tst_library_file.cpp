// SPDX-License-Identifier: MIT
// The host reads a library file's version and Qt major without loading it,
// and refuses a library built for another Qt major before it is loaded.
#include "os350_version.h"
#include "run/driver_api.h"
#include "run/library_file.h"

#include <QtTest>

#include <elf.h>

#include <cstring>

using namespace os350host;

namespace {

QByteArray idText(const char *text) {
    QByteArray bytes(64, '\x7f');
    bytes.append('\0');
    bytes.append(text);
    bytes.append('\0');
    bytes.append(QByteArray(64, 'x'));
    return bytes;
}

} // namespace

class LibraryFileTest : public QObject {
    Q_OBJECT

  private slots:
    void builtLibraryDescribesItself() {
        const LibraryFileInfo info = inspectLibraryFile(QStringLiteral(OS350_LIBRARY_PATH));
        QVERIFY(info.readable);
        QVERIFY(info.elf);
        QCOMPARE(info.version, QStringLiteral(OS350_VERSION_STRING));
        QCOMPARE(info.qtVersion, QStringLiteral(QT_VERSION_STR));
        QCOMPARE(info.qtMajor, QT_VERSION_MAJOR);
        const QString core = QStringLiteral("libQt%1Core.so.%1").arg(QT_VERSION_MAJOR);
        QVERIFY2(info.needed.contains(core), qPrintable(info.needed.join(QLatin1Char(' '))));
        QVERIFY(libraryMismatch(info, QStringLiteral("x"), QT_VERSION_MAJOR).isEmpty());
        QVERIFY(
            !libraryMismatch(info, QStringLiteral("x"), QT_VERSION_MAJOR == 5 ? 6 : 5).isEmpty());
    }

    // Whatever the bytes, inspection ends with a defined answer.
    void badFiles_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("qtMajor");
        QTest::addColumn<QString>("version");

        QTest::newRow("empty") << QByteArray() << 0 << QString();
        QTest::newRow("text") << QByteArray("not a library") << 0 << QString();
        QTest::newRow("id of Qt 5 only")
            << idText("ostrel_os350 0.1.0 (Qt 5.15.8)") << 5 << QStringLiteral("0.1.0");
        QTest::newRow("id inside other text")
            << QByteArray("xostrel_os350 0.1.0 (Qt 5.15.8)") << 0 << QString();
        QTest::newRow("id without its end")
            << QByteArray("\0ostrel_os350 0.1.0 (Qt 5.15.8)", 31) << 0 << QString();
        QTest::newRow("id malformed") << idText("ostrel_os350 0.1 (Qt 5)") << 0 << QString();

        QByteArray elf(sizeof(Elf64_Ehdr), '\0');
        std::memcpy(elf.data(), ELFMAG, SELFMAG);
        elf[EI_CLASS] = ELFCLASS64;
        elf[EI_DATA] = ELFDATA2LSB;
        QTest::newRow("ELF header only") << elf << 0 << QString();
        Elf64_Ehdr eh{};
        std::memcpy(&eh, elf.constData(), sizeof eh);
        eh.e_shoff = ~quint64(0) - 8; // section table beyond the file
        eh.e_shnum = 0xFFFF;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        QByteArray far = elf;
        std::memcpy(far.data(), &eh, sizeof eh);
        QTest::newRow("ELF sections beyond the file") << far << 0 << QString();

        // A real library cut short: the section table is gone.
        QFile file(QStringLiteral(OS350_LIBRARY_PATH));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        QTest::newRow("library cut to 4 KiB") << whole.left(4096) << 0 << QString();
    }
    void badFiles() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, qtMajor);
        QFETCH(QString, version);
        const LibraryFileInfo info = inspectLibraryBytes(bytes);
        QCOMPARE(info.qtMajor, qtMajor);
        QCOMPARE(info.version, version);
    }

    // A file that says it is built for the other Qt major is refused with a
    // message before the loader sees it (it is not even a library here, so
    // loading it would fail with another message).
    void otherQtIsRefusedBeforeLoading() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int other = QT_VERSION_MAJOR == 5 ? 6 : 5;
        const QString path = dir.filePath(QStringLiteral("libother.so"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(idText(
            QStringLiteral("ostrel_os350 0.1.0 (Qt %1.0.0)").arg(other).toLatin1().constData()));
        file.close();
        DriverApi api;
        QString error;
        QVERIFY(!api.load(path, &error));
        QVERIFY2(error.contains(QStringLiteral("built for Qt %1").arg(other)), qPrintable(error));
        QVERIFY(api.setComInfo == nullptr);
    }
};

QTEST_GUILESS_MAIN(LibraryFileTest)
#include "tst_library_file.moc"
