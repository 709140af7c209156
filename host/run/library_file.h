// SPDX-License-Identifier: MIT
// What a driver library file says about itself, read from the file without
// loading it: the identification text the library carries in its read-only
// data ("ostrel_os350 0.1.0 (Qt 6.4.2)") and the shared libraries its ELF
// dynamic section needs. A host checks them before loading a library, since
// a library built for another Qt major would mix two Qt Cores in one process
// and crash at the first Qt string that crosses the interface.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace os350host {

struct LibraryFileInfo {
    bool readable = false; // the file could be read
    bool elf = false;      // an ELF file whose dynamic section could be read
    QString id;            // the identification text, empty if none was found
    QString version;       // the library's version from the text, e.g. 0.1.0
    QString qtVersion;     // the Qt version it was built with, from the text
    int qtMajor = 0;       // Qt major it needs: its libQtNCore, else the text; 0 unknown
    QStringList needed;    // DT_NEEDED entries
};

LibraryFileInfo inspectLibraryBytes(const QByteArray &bytes);
LibraryFileInfo inspectLibraryFile(const QString &path);

// Empty when a host built with Qt `hostQtMajor` may load the library;
// otherwise why not, naming the file.
QString libraryMismatch(const LibraryFileInfo &info, const QString &path, int hostQtMajor);

// `os350-host --version`: the host's version and Qt, the library file it
// would load, and that library's version and Qt. Returns 0, or 1 when the
// library cannot be read or is built for another Qt major.
int printVersion(const QString &libraryPath, std::FILE *out);

} // namespace os350host
