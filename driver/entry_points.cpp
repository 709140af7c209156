// SPDX-License-Identifier: MIT
// The exported functions: thin wrappers over the library's one driver object.
#include "driver/entry_points.h"

#include "driver/ostrel_os350.h"
#include "lists/address_text.h"

namespace {

// Built when the library is loaded, destroyed when it is unloaded.
Ostrel_OS350 driver;

} // namespace

extern "C" {

ComInfo *OS350_CALL SetComInfo(ComInfo *info) {
    return driver.setComInfo(info);
}

int OS350_CALL RegistCallBackFuncIntf(OS350Callback callback, int user) {
    return driver.registCallBackFuncIntf(callback, user);
}

int OS350_CALL FlashLocalRegister(int arg0, int arg1, int arg2) {
    return driver.flashLocalRegister(arg0, arg1, arg2);
}

int OS350_CALL QueryFinishFlag() {
    return 1;
}

int OS350_CALL PLCAddressChangeIntef(int, const QString *addressText) {
    return addressText ? os350::addressFromText(*addressText) : -1;
}

RequestRecord *OS350_CALL ComCommunication() {
    return driver.comCommunication();
}

VarRecord *OS350_CALL DataCom(const QByteArray *reply, int length) {
    return driver.dataCom(reply, length);
}

int OS350_CALL AddListWriteVar(const VarRecord *item, int appendDirect) {
    return driver.addListWriteVar(item, appendDirect);
}

int OS350_CALL AddListOnceReadVar(VarRecord *item, int appendDirect) {
    return driver.addListOnceReadVar(item, appendDirect);
}

int OS350_CALL ReCreatReadVarList(const QList<HostVarDesc> *list) {
    return driver.reCreatReadVarList(list);
}

int OS350_CALL AddListReadVar(const VarRecord *item) {
    return driver.addListReadVar(item);
}

int OS350_CALL GetRegisterData(int, int areaType, const QString *addressText, int station,
                               QByteArray *out, int count) {
    return driver.getRegisterData(areaType, addressText, station, out, count);
}

int OS350_CALL SetRegisterData(const QString *name, int areaType, const QString *addressText,
                               int station, const QByteArray *data, int count, int hostKey,
                               int hostSubKey) {
    return driver.setRegisterData(name, areaType, addressText, station, data, count, hostKey,
                                  hostSubKey);
}

} // extern "C"
