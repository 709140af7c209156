// SPDX-License-Identifier: MIT
// Loads a shared library at run time and resolves its symbols by name, the
// way a host loads the driver: LoadLibrary and GetProcAddress on Windows,
// dlopen and dlsym elsewhere.
#pragma once

#include <QDir>
#include <QString>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace os350test {

class Library {
  public:
    explicit Library(const char *path) {
#if defined(_WIN32)
        const QString native = QDir::toNativeSeparators(QString::fromUtf8(path));
        handle = LoadLibraryW(reinterpret_cast<const wchar_t *>(native.utf16()));
        if (!handle)
            error = QStringLiteral("LoadLibrary(%1) failed, error %2")
                        .arg(native)
                        .arg(static_cast<unsigned long>(GetLastError()));
#else
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            error = QString::fromLocal8Bit(dlerror());
#endif
    }
    ~Library() {
        unload();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool isLoaded() const {
        return handle != nullptr;
    }
    // Why loading or the last unload failed, for test messages.
    QByteArray errorText() const {
        return error.toLocal8Bit();
    }

    // The address of an exported symbol, or null.
    void *symbol(const char *name) const {
        if (!handle)
            return nullptr;
#if defined(_WIN32)
        return reinterpret_cast<void *>(GetProcAddress(handle, name));
#else
        return dlsym(handle, name);
#endif
    }
    template <typename F> F function(const char *name) const {
        return reinterpret_cast<F>(symbol(name));
    }

    // Drops this reference to the library; true when the system accepted it
    // (and there was one to drop).
    bool unload() {
        if (!handle)
            return false;
#if defined(_WIN32)
        const bool ok = FreeLibrary(handle) != 0;
        if (!ok)
            error = QStringLiteral("FreeLibrary failed, error %1")
                        .arg(static_cast<unsigned long>(GetLastError()));
#else
        const bool ok = dlclose(handle) == 0;
        if (!ok)
            error = QString::fromLocal8Bit(dlerror());
#endif
        handle = nullptr;
        return ok;
    }

  private:
#if defined(_WIN32)
    HMODULE handle = nullptr;
#else
    void *handle = nullptr;
#endif
    QString error;
};

} // namespace os350test
