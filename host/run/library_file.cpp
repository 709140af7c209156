// SPDX-License-Identifier: MIT
#include "run/library_file.h"

#include "os350_version.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <elf.h>

#include <cstring>
#include <type_traits>

namespace os350host {

namespace {

// Larger files are not driver libraries; the limit keeps a wrong path from
// reading a disk image into memory.
constexpr qint64 maxLibrarySize = 256 * 1024 * 1024;

// Copies the record out instead of casting a pointer into the file, because an offset taken from a
// file need not be aligned for T.
template <typename T> bool readAt(const QByteArray &bytes, quint64 offset, T *out) {
    static_assert(std::is_trivially_copyable<T>::value, "plain ELF records only");
    // Subtracting after the first test avoids the wrap that offset + sizeof(T) could have with a
    // huge offset. With 100 bytes, offset 90 and a 64-byte record, 10 bytes are left and the read
    // is refused.
    if (offset > quint64(bytes.size()) || quint64(bytes.size()) - offset < sizeof(T))
        return false;
    std::memcpy(out, bytes.constData() + offset, sizeof(T));
    return true;
}

// A NUL-terminated string at `offset` inside [begin, end) of the file.
bool stringAt(const QByteArray &bytes, quint64 begin, quint64 end, quint64 offset, QString *out) {
    // The range is cut to the file first, so a section that claims to reach past the end is
    // searched only as far as bytes exist. Range 50 to 200 in a 120-byte file becomes 50 to 120,
    // and offset 70 is refused.
    end = qMin<quint64>(end, quint64(bytes.size()));
    if (begin > end || offset >= end - begin)
        return false;
    const char *start = bytes.constData() + begin + offset;
    // The search stops at the end of the range, so a string without its NUL there is refused
    // rather than read on into what follows.
    const void *nul = std::memchr(start, 0, std::size_t(end - begin - offset));
    if (!nul)
        return false;
    *out = QString::fromLatin1(start, int(static_cast<const char *>(nul) - start));
    return true;
}

// DT_NEEDED entries from the section table: the dynamic section and the
// string table it links to. Every offset is checked against the file.
template <typename Ehdr, typename Shdr, typename Dyn>
bool readNeeded(const QByteArray &bytes, QStringList *needed) {
    Ehdr eh;
    // The loop below steps through the table by sizeof(Shdr), so a file with another entry size
    // would be read at wrong places.
    if (!readAt(bytes, 0, &eh) || eh.e_shentsize != sizeof(Shdr))
        return false;
    for (quint64 i = 0; i < eh.e_shnum; ++i) {
        Shdr dynamic;
        if (!readAt(bytes, eh.e_shoff + i * sizeof(Shdr), &dynamic))
            return false;
        if (dynamic.sh_type != SHT_DYNAMIC)
            continue;
        Shdr strings;
        // sh_link is the index of the string table's section header and must lie inside the table
        // before it is used as an offset.
        if (dynamic.sh_link >= eh.e_shnum ||
            !readAt(bytes, eh.e_shoff + quint64(dynamic.sh_link) * sizeof(Shdr), &strings))
            return false;
        // The division drops an incomplete entry at the end of the section.
        const quint64 count = dynamic.sh_size / sizeof(Dyn);
        for (quint64 k = 0; k < count; ++k) {
            Dyn d;
            if (!readAt(bytes, dynamic.sh_offset + k * sizeof(Dyn), &d))
                return false;
            // DT_NULL ends the dynamic array; entries after it carry no meaning.
            if (d.d_tag == DT_NULL)
                break;
            QString name;
            // A name that cannot be read is left out without failing the whole file.
            if (d.d_tag == DT_NEEDED &&
                stringAt(bytes, strings.sh_offset, strings.sh_offset + strings.sh_size,
                         d.d_un.d_val, &name))
                needed->append(name);
        }
        // The first dynamic section decides, and true with an empty list is possible for a library
        // that needs no other.
        return true;
    }
    return false;
}

} // namespace

LibraryFileInfo inspectLibraryBytes(const QByteArray &bytes) {
    LibraryFileInfo info;
    info.readable = true;

    // The identification text: the first "ostrel_os350 X.Y.Z (Qt A.B.C)"
    // that stands alone between NUL bytes.
    static const QRegularExpression idPattern(
        QStringLiteral("^ostrel_os350 (\\d+\\.\\d+\\.\\d+) \\(Qt ((\\d+)\\.\\d+\\.\\d+)\\)$"));
    static const QByteArray marker("ostrel_os350 ");
    int idMajor = 0;
    for (qsizetype at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + 1)) {
        // Text in the middle of a longer string is passed over, and the search goes on one byte
        // further.
        if (at > 0 && bytes.at(at - 1) != '\0')
            continue;
        QString text;
        // The closing NUL must come within 128 bytes of the marker, which bounds the text handed
        // to the pattern.
        if (!stringAt(bytes, quint64(at), quint64(at) + 128, 0, &text))
            continue;
        const QRegularExpressionMatch m = idPattern.match(text);
        if (!m.hasMatch())
            continue;
        info.id = text;
        // Group 3 lies inside group 2: "ostrel_os350 0.1.0 (Qt 6.4.2)" gives version 0.1.0, Qt
        // version 6.4.2 and major 6.
        info.version = m.captured(1);
        info.qtVersion = m.captured(2);
        idMajor = m.captured(3).toInt();
        break;
    }

    // The size test makes the reads at EI_DATA and EI_CLASS below stay inside the array.
    if (bytes.size() > EI_NIDENT && bytes.startsWith(QByteArray(ELFMAG, SELFMAG))) {
        const bool little = bytes.at(EI_DATA) == ELFDATA2LSB;
        // readNeeded() copies records without swapping bytes, so only files in the host's own byte
        // order are parsed. For others elf stays false and the identification text alone gives the
        // Qt major.
        const bool nativeOrder = little == (Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
        if (nativeOrder && bytes.at(EI_CLASS) == ELFCLASS64)
            info.elf = readNeeded<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(bytes, &info.needed);
        else if (nativeOrder && bytes.at(EI_CLASS) == ELFCLASS32)
            info.elf = readNeeded<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(bytes, &info.needed);
    }
    // What the loader will bring in decides; the text is the fallback.
    for (const QString &name : info.needed) {
        // The closing dot makes the whole library name match, as in "libQt5Core.so.5", and not
        // just its beginning.
        if (name.startsWith(QLatin1String("libQt5Core.")))
            info.qtMajor = 5;
        else if (name.startsWith(QLatin1String("libQt6Core.")))
            info.qtMajor = 6;
    }
    if (info.qtMajor == 0)
        info.qtMajor = idMajor;
    return info;
}

LibraryFileInfo inspectLibraryFile(const QString &path) {
    QFile file(path);
    // The size is checked before readAll() takes the content into memory. The default result
    // returned here has readable false, which printVersion() tells apart from a file without
    // identification text.
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxLibrarySize)
        return {};
    return inspectLibraryBytes(file.readAll());
}

QString libraryMismatch(const LibraryFileInfo &info, const QString &path, int hostQtMajor) {
    // An unknown major is no mismatch: a library that reveals nothing about its Qt is let through.
    if (info.qtMajor == 0 || info.qtMajor == hostQtMajor)
        return {};
    return QStringLiteral("%1 is built for Qt %2, but this os350-host uses Qt %3: load the "
                          "library built for Qt %3 (%4) or use an os350-host built for Qt %2")
        .arg(path)
        .arg(info.qtMajor)
        .arg(hostQtMajor)
        .arg(QStringLiteral(OS350_LIBRARY_SONAME));
}

int printVersion(const QString &libraryPath, std::FILE *out) {
    // qVersion() is the Qt running now, while the mismatch test below uses QT_VERSION_MAJOR, the
    // one compiled against.
    std::fprintf(out, "os350-host %s (Qt %s)\n", OS350_VERSION_STRING, qVersion());
    // A bare library name is looked up here relative to the working directory, unlike the loader's
    // own search, so not finding it does not prove that loading would fail.
    if (!QFileInfo::exists(libraryPath)) {
        std::fprintf(out, "library: %s (not found as a file; the loader's search path decides)\n",
                     qPrintable(libraryPath));
        return 1;
    }
    const QString path = QFileInfo(libraryPath).absoluteFilePath();
    std::fprintf(out, "library: %s\n", qPrintable(path));
    const LibraryFileInfo info = inspectLibraryFile(path);
    if (!info.readable) {
        std::fprintf(out, "library version: unknown (the file cannot be read)\n");
        return 1;
    }
    // Missing text alone does not change the return value; only the mismatch test below can still
    // make it 1.
    if (info.id.isEmpty())
        std::fprintf(out, "library version: unknown (no identification text in the file)\n");
    else
        std::fprintf(out, "library version: %s (Qt %s)\n", qPrintable(info.version),
                     qPrintable(info.qtVersion));
    const QString mismatch = libraryMismatch(info, path, QT_VERSION_MAJOR);
    if (!mismatch.isEmpty()) {
        std::fprintf(out, "%s\n", qPrintable(mismatch));
        return 1;
    }
    return 0;
}

} // namespace os350host
