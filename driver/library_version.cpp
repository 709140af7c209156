// SPDX-License-Identifier: MIT
// The library's identification text, kept in its read-only data so that a
// tool or a host can read it out of the file without loading it, e.g.
//   strings libostrel_os350-qt6.so.0.1 | grep '^ostrel_os350 '
// gives "ostrel_os350 0.1.0 (Qt 6.4.2)". It is not an exported symbol.
#include "os350_version.h"

#include <QtGlobal>

static_assert(QT_VERSION_MAJOR == OS350_QT_MAJOR, "the version header belongs to another Qt");

namespace {

#if defined(__GNUC__)
__attribute__((used))
#endif
const char libraryId[] = "ostrel_os350 " OS350_VERSION_STRING " (Qt " QT_VERSION_STR ")";

} // namespace
