// SPDX-License-Identifier: MIT
// A variable's bits and registers as the values of its type, and typed
// values back into registers for a write (see value_types.h and
// docs/variables.md).
//
// Reading: the registers of each value are put together in the variable's
// word and byte order, taken as the type, then scaled:
//
//     value = raw * scale + offset
//
// An integer with scale 1 and offset 0 stays an exact 64-bit integer; a
// scaled integer and a float are doubles, rounded to the variable's
// decimals when it has them. A float32 without decimals is first taken as the shortest
// decimal that reads back as the same float32 (0.1f is 0.1, not
// 0.10000000149011612). A string is its bytes up to the first NUL.
//
// Writing: the inverse, value -> (value - offset) / scale, rounded to the
// nearest raw integer for an integer type, with the variable's order.
// A write is refused, with a reason, when a value lies outside the raw
// type or outside the variable's min/max, or cannot be represented.
//
// Nothing here allocates per numeric value: decodeTyped appends to the
// caller's vector, which keeps its capacity between calls.
#pragma once

#include "input/variable_file.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <vector>

namespace os350host {

struct TypedValue {
    enum Kind { Bool, Integer, Unsigned, Real, Text } kind = Integer;
    bool b = false;
    qint64 i = 0;
    quint64 u = 0;
    double d = 0;
    QByteArray text;       // a string's bytes up to the first NUL
    double number() const; // as a double (Bool 0/1; Text: NaN)
};

// The number of values decodeTyped gives for `v`: its valueCount with a
// type, else one per bit or register.
int typedValueCount(const HostVariable &v);

// raw: what the cache gives (0/1 per bit, 0..65535 per word), rawCount =
// v.count. Appends typedValueCount(v) values (fewer when rawCount is short
// of the registers of the last ones): order applied, then value = raw *
// scale + offset; an unscaled integer stays Integer/Unsigned (exact 64-bit);
// a scaled one, or a float, is Real rounded to v.format.decimals when
// given. Without a type each bit is a Bool and each word an Unsigned.
void decodeTyped(const HostVariable &v, const int *raw, int rawCount, std::vector<TypedValue> *out);
// The same for the raw values in a list.
void decodeTyped(const HostVariable &v, const QList<int> &raw, std::vector<TypedValue> *out);

// The values of a list as one array: the list's own with Qt 6, a copy in
// `scratch` with Qt 5 (whose QList<int> does not keep them side by side).
const int *contiguousValues(const QList<int> &values, std::vector<int> *scratch);

// A typed write: values -> raw (one 0/1 per bit, 0..65535 per word, as
// Session::submitWrite takes them). Inverse scale, round to nearest, the
// variable's order. Refuses (false, reason in *error, *raw untouched) a
// value outside the raw type, outside min/max, or not representable
// (string too long or not valid UTF-8, NaN/inf for an integer, a
// non-number for a number). From one value up to the variable's value
// count: fewer write the first values; a string is padded with NUL to its
// length.
//
// encodeTypedText takes what `--write NAME=...` gives after '=': for a
// string variable the whole text is the string; otherwise comma-separated
// values, spaces around each ignored: numbers in decimal (with a fraction
// or an exponent, also nan and inf, for floats and scaled values), 0x and
// hex digits for an unscaled integer type (the value's bits: 0xFFFF is -1
// for an int16), true/false/on/off/1/0 for bools.
bool encodeTypedText(const QString &text, const HostVariable &v, QList<int> *raw, QString *error);
// encodeTypedJson takes a JSON number, bool, string (a number in text, or
// the string of a string variable) or an array of them.
bool encodeTypedJson(const QJsonValue &given, const HostVariable &v, QList<int> *raw,
                     QString *error);
// Without a type both keep the raw rules of parseWriteValues (values.h):
// -32768..65535 or 0x hex per word, 0/1/on/off/false/true per bit.

} // namespace os350host
