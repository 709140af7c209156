// SPDX-License-Identifier: MIT
#include "driver/ostrel_os350.h"

#include "driver/record_copy.h"

namespace {

// Marks the callback of a driver as running on this thread for its lifetime.
class CallbackScope {
  public:
    CallbackScope(std::atomic<bool> &running, std::atomic<std::thread::id> &thread)
        : running_(running) {
        thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        running_.store(true, std::memory_order_release);
    }
    ~CallbackScope() { running_.store(false, std::memory_order_release); }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

  private:
    std::atomic<bool> &running_;
};

} // namespace

// Members are built in declaration order (lists, then the two locks, then
// lastResult) and destroyed in the reverse order: lastResult first, then the
// locks, then the lists from stationBlocks back to readList.
Ostrel_OS350::Ostrel_OS350() {
    // Room for the request in flight and a few after it, so that the queue's
    // turn from one request to the next never allocates.
    sendQueue.reserve(8);
}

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
    // No lock: this may be called from inside the callback itself, which runs
    // with listMutex held. The exchange thread reads only the function, with
    // one atomic load per call, so it never sees half of a registration.
    callbackUser.store(user, std::memory_order_relaxed);
    callback.store(cb, std::memory_order_release);
    return user;
}

int Ostrel_OS350::flashLocalRegister(int arg0, int arg1, int arg2) {
    flashArg0 = arg0;
    flashArg1 = arg1;
    flashArg2 = arg2;
    return arg2;
}

void Ostrel_OS350::notifyOnceRead(const VarRecord &item, int outcome) {
    const OS350Callback cb = callback.load(std::memory_order_acquire);
    if (!cb || !comInfo)
        return;
    CallbackScope scope(callbackRunning, callbackThread);
    cb(comInfo->callbackArg, item.hostKey, item.hostSubKey, outcome);
}
