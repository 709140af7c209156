#include "driver/ostrel_os350.h"

#include "driver/record_copy.h"

namespace {

// The driver whose completion callback is running on this thread, if any.
thread_local const Ostrel_OS350 *runningCallback = nullptr;

// Marks the callback of `driver` as running on this thread for its lifetime.
class CallbackScope {
  public:
    explicit CallbackScope(const Ostrel_OS350 *driver) : outer_(runningCallback) {
        runningCallback = driver;
    }
    ~CallbackScope() { runningCallback = outer_; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

  private:
    const Ostrel_OS350 *outer_;
};

} // namespace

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

void Ostrel_OS350::copyToLastResult(const VarRecord &item) {
    os350::copyItemWithoutData(lastResult, item);
}

void Ostrel_OS350::notifyOnceRead(const VarRecord &item, int outcome) {
    const OS350Callback cb = callback.load(std::memory_order_acquire);
    if (!cb || !comInfo)
        return;
    CallbackScope scope(this);
    cb(comInfo->callbackArg, item.hostKey, item.hostSubKey, outcome);
}

bool Ostrel_OS350::insideOwnCallback() const {
    return runningCallback == this;
}
