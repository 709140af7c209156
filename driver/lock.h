// SPDX-License-Identifier: MIT
// Scoped lock for the driver's two mutexes.
//
// Under ThreadSanitizer the lock and unlock are also announced to the
// sanitizer: Qt's contended-mutex path runs inside the uninstrumented Qt
// library, where the sanitizer cannot see the ordering it provides.
#pragma once

#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#define OS350_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OS350_TSAN 1
#endif
#endif

#if defined(OS350_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace os350 {

class Lock {
  public:
    explicit Lock(QMutex &mutex) : mutex_(mutex) {
        mutex_.lock();
#if defined(OS350_TSAN)
        __tsan_acquire(&mutex_);
#endif
    }
    ~Lock() {
#if defined(OS350_TSAN)
        __tsan_release(&mutex_);
#endif
        mutex_.unlock();
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    QMutex &mutex_;
};

} // namespace os350
