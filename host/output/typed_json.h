// SPDX-License-Identifier: MIT
// A variable's typed value in the JSON lines and in the table (see
// typed_values.h for how the registers become values).
#pragma once

#include "input/variable_file.h"
#include "output/json_writer.h"

#include <QJsonValue>
#include <QList>
#include <QString>

namespace os350host {

// Writes the keys "value" and, when a float value is NaN or infinite,
// "valueNote" ("value is NaN", "value 2 is +infinity; value 3 is NaN"), in
// that order, at the writer's position (the caller then writes "values";
// keys sort value < valueNote < values). "value" is a scalar when the
// variable has one value (a string is one value), else an array.
//  - Without a type, "value" holds the same numbers as "values" (bits as 0
//    and 1): one integer for a count of 1, else an array.
//  - Booleans as true/false; unscaled integers exactly, 64-bit ones too (a
//    uint64 above 2^63-1 as its digits: the one place the line differs from
//    what QJsonDocument makes, which has only the nearest double for it);
//    Real numbers rounded to the variable's decimals; NaN and infinities as
//    null, with the note.
//  - A string through the writer's escaping; a byte that is not part of
//    well-formed UTF-8 is shown as the four characters \xNN (upper-case
//    hex), one per byte.
// Values whose registers are missing from `raw` (rawCount short of
// v.count) are left out; a single value that is missing is null.
void writeTypedFields(JsonWriter &w, const HostVariable &v, const int *raw, int rawCount);
void writeTypedFields(JsonWriter &w, const HostVariable &v, const QList<int> &raw);

// The same "value" as QJsonValue holds it, and the note ("valueNote") in
// `note` (empty without one): what QJsonDocument makes of it is what
// writeTypedFields writes, but for a uint64 above 2^63-1, here the nearest
// double.
QJsonValue typedJsonValue(const HostVariable &v, const int *raw, int rawCount, QString *note);
QJsonValue typedJsonValue(const HostVariable &v, const QList<int> &raw, QString *note);

// The value as text for the table, with the unit: "21.5 °C", "1 2 3",
// "\"AB\"", "true false"; NaN and infinities as NaN, inf and -inf. Without
// a type, the raw numbers (and the unit, when the variable has one).
QString typedText(const HostVariable &v, const int *raw, int rawCount);
QString typedText(const HostVariable &v, const QList<int> &raw);

// A string's bytes as text, each byte that is not part of well-formed UTF-8
// shown as \xNN.
QString textOfBytes(const QByteArray &bytes);

} // namespace os350host
