// SPDX-License-Identifier: MIT
// Upper bounds on elapsed time, checked only in the builds where they mean
// something: the build defines OS350_TIMING_LIMITS without the sanitizers,
// and runs the tests that hold such bounds one at a time (ctest label
// "timing"). Under the sanitizers the test checks the behaviour alone.
#pragma once

#include <QString>
#include <QtTest>

#ifdef OS350_TIMING_LIMITS
#define OS350_VERIFY_WITHIN(elapsedMs, limitMs)                                                    \
    QVERIFY2(                                                                                      \
        (elapsedMs) < (limitMs),                                                                   \
        qPrintable(                                                                                \
            QStringLiteral("%1 ms, limit %2 ms").arg(double(elapsedMs)).arg(double(limitMs))))
#else
#define OS350_VERIFY_WITHIN(elapsedMs, limitMs) static_cast<void>(elapsedMs)
#endif
