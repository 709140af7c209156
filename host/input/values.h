// SPDX-License-Identifier: MIT
// Values for a write to one of the host's variables, given as text (on the
// command line, or by another program): comma-separated, one per bit or
// word, spaces around each ignored.
//
//   bits   0 or 1, also off/on and false/true (any case), decimal or 0x hex
//   words  decimal -32768 to 65535 (a negative number stands for its 16-bit
//          two's complement, -1 is 65535), or 0x followed by hex digits only,
//          up to 0xFFFF
//
// From one value up to the variable's count: fewer write the first bits or
// words of the variable.
#pragma once

#include "input/variable_file.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace os350host {

// Parses `text` for a write to `v`. On success `values` holds the values as
// they go into the PLC: 0 or 1 per bit, 0 to 65535 per word. On failure
// returns false, leaves `values` as it was and says in `error` what is wrong
// (the caller adds where the text came from). Whether the area can be
// written at all is the caller's check (it depends on the write mode).
bool parseWriteValues(const QString &text, const HostVariable &v, QList<int> *values,
                      QString *error);

// The same checks for values that come as numbers (from an MQTT request):
// one value up to the variable's count, bits 0 or 1, words -32768 to 65535.
// On success `values` holds them as they go into the PLC; the messages are
// the ones parseWriteValues gives for the same numbers written out.
bool checkWriteValues(const QList<int> &given, const HostVariable &v, QList<int> *values,
                      QString *error);

// The values in the driver's host layout: one byte per bit (1 = on), two
// bytes per word, low byte first.
QByteArray hostWriteData(const QList<int> &values, const HostVariable &v);

} // namespace os350host
