// SPDX-License-Identifier: MIT
#include "run/driver_api.h"

#include "run/library_file.h"

#include <QFileInfo>

#include <dlfcn.h>

namespace os350host {

namespace {

template <typename Fn>
bool resolve(QLibrary &library, const char *name, Fn *target, QString *error) {
    *target = reinterpret_cast<Fn>(library.resolve(name));
    if (!*target && error)
        *error = QStringLiteral("%1: entry point %2 not found")
                     .arg(library.fileName(), QString::fromLatin1(name));
    return *target != nullptr;
}

// Refuses a library file built for another Qt major than this host's.
bool fitsThisQt(const QString &path, QString *error) {
    const QString mismatch = libraryMismatch(inspectLibraryFile(path), path, QT_VERSION_MAJOR);
    if (!mismatch.isEmpty() && error)
        *error = mismatch;
    return mismatch.isEmpty();
}

} // namespace

bool DriverApi::load(const QString &path, QString *error) {
    // A library of another Qt major would bring its own Qt Core into the
    // process and crash at the first Qt object passed across: its file is
    // checked before it is loaded.
    const bool isFile = QFileInfo::exists(path);
    if (isFile && !fitsThisQt(path, error))
        return false;
    library_.setFileName(path);
    library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library_.load()) {
        if (error)
            *error =
                QStringLiteral("cannot load the driver library: %1").arg(library_.errorString());
        return false;
    }
    if (!isFile) {
        // Found through the loader's search path: check the file it took
        // before any entry point is called.
        Dl_info where{};
        const auto symbol = reinterpret_cast<void *>(library_.resolve("SetComInfo"));
        if (symbol && dladdr(symbol, &where) && where.dli_fname &&
            !fitsThisQt(QString::fromLocal8Bit(where.dli_fname), error)) {
            library_.unload();
            return false;
        }
    }
    return resolve(library_, "SetComInfo", &setComInfo, error) &&
           resolve(library_, "RegistCallBackFuncIntf", &registCallBackFuncIntf, error) &&
           resolve(library_, "FlashLocalRegister", &flashLocalRegister, error) &&
           resolve(library_, "QueryFinishFlag", &queryFinishFlag, error) &&
           resolve(library_, "PLCAddressChangeIntef", &plcAddressChangeIntef, error) &&
           resolve(library_, "ComCommunication", &comCommunication, error) &&
           resolve(library_, "DataCom", &dataCom, error) &&
           resolve(library_, "AddListWriteVar", &addListWriteVar, error) &&
           resolve(library_, "AddListOnceReadVar", &addListOnceReadVar, error) &&
           resolve(library_, "ReCreatReadVarList", &reCreatReadVarList, error) &&
           resolve(library_, "AddListReadVar", &addListReadVar, error) &&
           resolve(library_, "GetRegisterData", &getRegisterData, error) &&
           resolve(library_, "SetRegisterData", &setRegisterData, error);
}

} // namespace os350host
