/*
 * Loads a driver library at run time and binds its entry points to the function pointers of
 * DriverApi. The library is opened first, then each name is resolved in turn; a failure at either
 * step returns false, with a message if the caller passed a place for one.
 */
#include "driver_api.h"

namespace os350host {

namespace {

// Fn is deduced from the pointer passed in, so its declared signature must match the library's
// function: the cast checks nothing.
template <typename Fn>
bool resolve(QLibrary &library, const char *name, Fn *target, QString *error) {
    *target = reinterpret_cast<Fn>(library.resolve(name));
    if (!*target && error)
        *error = QStringLiteral("%1: entry point %2 not found")
                     .arg(library.fileName(), QString::fromLatin1(name));
    return *target != nullptr;
}

} // namespace

bool DriverApi::load(const QString &path, QString *error) {
    library_.setFileName(path);
    library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library_.load()) {
        if (error)
            *error =
                QStringLiteral("cannot load the driver library: %1").arg(library_.errorString());
        return false;
    }
    // The chain stops at the first name not found, so the message names that one and the later
    // pointers are not assigned.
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
