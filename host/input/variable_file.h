// SPDX-License-Identifier: MIT
// The host's variable file: one variable per line, comma separated,
//
//     name, area type, address, count[, station]
//
// or, after a header line that names them, further columns in any order
// after the first four: station, type, order, scale, offset, decimals,
// unit, interval, deadband, min, max, device_class, state_class (see
// docs/variables.md). With a type the count is the number of values of
// the type (a string's length in bytes) and HostVariable::count the
// registers they span.
//
// with the area type 0..9, the address as the driver takes it (1-based
// decimal text), the count in bits (areas 0..4) or words (areas 5..9) and an
// optional station (0..247, else the default station; 0 is a broadcast, for
// writable areas only, and never polled). Blank lines and lines starting
// with '#' are skipped; a first line starting with "name" is taken as a
// header. Lines end in LF, CR LF or CR alone; the text is UTF-8 (a leading
// byte order mark is skipped). A file is read up to maxVariableFileBytes.
#pragma once

#include "areas.h"
#include "input/value_types.h"
#include "records.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace os350host {

// The largest variable file the host reads: far above the million lines of
// the largest lists seen (about 30 MB), far below what a broken device or
// the wrong file could hand over.
constexpr qint64 maxVariableFileBytes = qint64(64) * 1024 * 1024;

// Station 0 addresses every station at once: writes only, no reply.
constexpr int broadcastStation = 0;
// Addresses of one Modbus area: 0 .. 65535.
constexpr qint64 modbusAddressSpace = 65536;

struct HostVariable {
    QString name;
    int areaType = 0;
    QString addressText; // as written in the file, 1-based
    int address = 0;     // 0-based
    int count = 0;
    int station = 0;
    int line = 0; // line in the file, for messages

    // What the bits or registers mean (see value_types.h). `count` above
    // stays the number of bits or registers the variable spans, what the
    // driver reads and writes; `valueCount` is the number of typed values
    // in them (1 for a string).
    ValueFormat format;
    int valueCount = 0;
    // A string's length in bytes as the file gives it (its registers hold
    // one byte more when it is odd); 0 for the other types.
    int stringLength = 0;
    QString unit; // shown beside the value, and given to Home Assistant
    // How often the variable is read, in milliseconds; 0: every cycle.
    int intervalMs = 0;
    int intervalColumn = 0; // the interval's column in the file, for messages
    // With MQTT, a change of the typed value smaller than this is not
    // published (the refresh still is); 0: every change.
    double deadband = 0;
    // Limits of a typed write, inclusive; given when has* is set.
    bool hasMinimum = false, hasMaximum = false;
    double minimum = 0, maximum = 0;
    // Home Assistant's device class and state class; empty: none.
    QString deviceClass, stateClass;
};

// The area types requests can write, for messages: "1, 2, 4, 6, 7 and 9".
QString writableAreasText();
// Whether the host polls the variable: a broadcast variable is write-only.
inline bool isPolled(const HostVariable &v) {
    return v.station != broadcastStation;
}

// A range of Modbus addresses (coils, inputs or registers), end exclusive.
struct ModbusSpan {
    qint64 first = 0;
    qint64 end = 0;
};
// What the driver asks of the PLC for a variable with several stations: a
// poll reads bits in whole bytes from the byte boundary below the address,
// one byte more than the bits touch when they end on a byte boundary; a
// write touches exactly the variable's bits or words. Both after the area's address offset.
ModbusSpan multiStationReadSpan(const HostVariable &v);
ModbusSpan writeSpan(const HostVariable &v);

// Parses one file. On failure returns false with `error` naming the file, the
// line, the column (the 1-based field of the line) and what is wrong:
// "vars.csv:12:5: unknown type 'flaot' (...)". A file larger than maxVariableFileBytes is refused
// unread; a device or pipe is read only up to that size.
bool readVariableFile(const QString &path, int defaultStation, QList<HostVariable> *out,
                      QString *error);
// Parses the text of a file; `fileName` is used in messages only.
bool parseVariables(const QString &text, const QString &fileName, int defaultStation,
                    QList<HostVariable> *out, QString *error);
// The same for the raw bytes of a file, which must be UTF-8 text.
bool parseVariableBytes(const QByteArray &bytes, const QString &fileName, int defaultStation,
                        QList<HostVariable> *out, QString *error);

// Checks the variables against the driver settings: with one station every
// variable must be at the default station and inside the single-station
// cache, whose positions past an area's end are not kept; with several
// stations whatever the driver asks of the PLC for a variable must lie in the
// Modbus address space (0 to 65535) after the area's offset.
bool checkVariables(const QList<HostVariable> &variables, const QString &fileName,
                    bool multiStation, int defaultStation, QString *error);

// Checks the variables' own intervals against the base cycle (--interval,
// in ms): a variable cannot be read more often than every cycle, so an
// interval below the base cycle is an error naming its line and column.
// With a base cycle of 0 (cycles one after another) any interval is fine.
bool checkIntervals(const QList<HostVariable> &variables, const QString &fileName,
                    int baseIntervalMs, QString *error);

// The driver's descriptions of the variables, one per variable in the same
// order (broadcast ones included: leaving them out of the read list, see
// isPolled, is the caller's).
QList<HostVarDesc> toHostVarDescs(const QList<HostVariable> &variables);

} // namespace os350host
