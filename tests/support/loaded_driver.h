// SPDX-License-Identifier: MIT
// The driver library as the host loads it, once per test process: the
// library the build made (OS350_LIBRARY_PATH), resolved by the host's own
// loader. A library that does not load leaves the entry points null, which
// the tests check first.
#pragma once

#include "run/driver_api.h"

#include <QString>
#include <QtGlobal>

inline os350host::DriverApi &loadedDriver() {
    static os350host::DriverApi api;
    static const bool loaded = [] {
        QString error;
        const bool ok = api.load(QStringLiteral(OS350_LIBRARY_PATH), &error);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }();
    Q_UNUSED(loaded);
    return api;
}
