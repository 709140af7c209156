#include "ostrel_os350.h"

// Members are built in declaration order (lists, then the two locks, then
// lastResult) and destroyed in the reverse order: lastResult first, then the
// locks, then the lists from stationBlocks back to readList.
Ostrel_OS350::Ostrel_OS350() = default;

Ostrel_OS350::~Ostrel_OS350() = default;

ComInfo *Ostrel_OS350::setComInfo(ComInfo *info) {
    comInfo = info;
    if (info) {
        info->reserved52 = 0;
        info->reserved40 = 0;
    }
    return info;
}

int Ostrel_OS350::registCallBackFuncIntf(OS350Callback cb, int user) {
    // The exchange thread reads callback under listMutex.
    os350::Lock lock(listMutex);
    callback = cb;
    callbackUser = user;
    return user;
}

int Ostrel_OS350::flashLocalRegister(int arg0, int arg1, int arg2) {
    flashArg0 = arg0;
    flashArg1 = arg1;
    flashArg2 = arg2;
    return arg2;
}

void Ostrel_OS350::copyToLastResult(const VarRecord &item) {
    lastResult = item;
    lastResult.data = QByteArray();
}

void Ostrel_OS350::notifyOnceRead(const VarRecord &item, int outcome) {
    if (callback && comInfo)
        callback(comInfo->callbackArg, item.hostKey, item.hostSubKey, outcome);
}

bool Ostrel_OS350::onceReadQueued(int hostKey, int hostSubKey) const {
    for (const VarRecord &r : onceReadList)
        if (r.hostKey == hostKey && r.hostSubKey == hostSubKey)
            return true;
    return false;
}
