// SPDX-License-Identifier: MIT
// The driver's entry points, resolved by name from a library loaded at run
// time, as any third-party host would do it. Only the public headers are
// used: the function types come from the declarations in entry_points.h.
#pragma once

#include "entry_points.h"

#include <QLibrary>
#include <QString>

namespace os350host {

class DriverApi {
  public:
    // Loads the library at `path` and resolves every entry point. On failure
    // `error` says which step failed and nothing may be called.
    bool load(const QString &path, QString *error);
    QString fileName() const { return library_.fileName(); }

    decltype(&::SetComInfo) setComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) registCallBackFuncIntf = nullptr;
    decltype(&::FlashLocalRegister) flashLocalRegister = nullptr;
    decltype(&::QueryFinishFlag) queryFinishFlag = nullptr;
    decltype(&::PLCAddressChangeIntef) plcAddressChangeIntef = nullptr;
    decltype(&::ComCommunication) comCommunication = nullptr;
    decltype(&::DataCom) dataCom = nullptr;
    decltype(&::AddListWriteVar) addListWriteVar = nullptr;
    decltype(&::AddListOnceReadVar) addListOnceReadVar = nullptr;
    decltype(&::ReCreatReadVarList) reCreatReadVarList = nullptr;
    decltype(&::AddListReadVar) addListReadVar = nullptr;
    decltype(&::GetRegisterData) getRegisterData = nullptr;
    decltype(&::SetRegisterData) setRegisterData = nullptr;

  private:
    // The library stays loaded for the life of the process: the driver's
    // static object and the Qt data it shares with us must outlive every
    // pointer the host still holds.
    QLibrary library_;
};

} // namespace os350host
