// SPDX-License-Identifier: MIT
// The host's variable file: one variable per line, comma separated,
//
//     name, area type, address, count[, station]
//
// with the area type 0..9, the address as the driver takes it (1-based
// decimal text), the count in bits (areas 0..4) or words (areas 5..9) and an
// optional station (1..247, else the default station). Blank lines and lines
// starting with '#' are skipped; a first line starting with "name" is taken
// as a header.
#pragma once

#include "records.h"

#include <QList>
#include <QString>

namespace os350host {

struct HostVariable {
    QString name;
    int areaType = 0;
    QString addressText; // as written in the file, 1-based
    int address = 0;     // 0-based
    int count = 0;
    int station = 0;
    int line = 0; // line in the file, for messages
};

inline bool isBitArea(int areaType) {
    return areaType >= 0 && areaType <= 4;
}
// Areas the driver can write (function 5 for bits, 6 and 16 for words).
inline bool isWritableArea(int areaType) {
    return areaType == 1 || areaType == 2 || areaType == 4 || areaType == 6 || areaType == 7 ||
           areaType == 9;
}
// Modbus address offset of an area and whether its bits are discrete inputs.
int modbusOffset(int areaType);
bool isDiscreteInputArea(int areaType);
// Positions the driver's single-station cache keeps for an area.
int singleStationAreaSize(int areaType);

// Parses one file. On failure returns false with `error` naming the file, the
// line and what is wrong.
bool readVariableFile(const QString &path, int defaultStation, QList<HostVariable> *out,
                      QString *error);
// Parses the text of a file; `fileName` is used in messages only.
bool parseVariables(const QString &text, const QString &fileName, int defaultStation,
                    QList<HostVariable> *out, QString *error);

// Checks the variables against the driver settings: with one station every
// variable must be at the default station and inside the single-station
// cache, whose positions past an area's end are not kept.
bool checkVariables(const QList<HostVariable> &variables, const QString &fileName,
                    bool multiStation, int defaultStation, QString *error);

QList<HostVarDesc> toHostVarDescs(const QList<HostVariable> &variables);

} // namespace os350host
