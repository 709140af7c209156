// SPDX-License-Identifier: MIT
// What a variable's bits or registers mean: its type, the order of the
// words and bytes of a value that spans several registers, and the scale
// and offset that turn the raw number into the engineer's value:
//
//     value = raw * scale + offset
//
// A variable of a bit area holds booleans, one per bit. A variable of a
// word area holds 16-bit integers (what a word is without a type), 32- and
// 64-bit integers, IEEE 754 floats of 32 or 64 bits, or a string packed two
// bytes per register. With a type the variable's count is the number of
// values of that type (for a string, its length in bytes); the registers
// it spans follow from it.
#pragma once

#include <QString>
#include <QStringView>

namespace os350host {

enum class ValueType {
    Bool,    // one bit of a bit area
    Int16,   // one register, two's complement
    UInt16,  // one register: a word as the driver keeps it
    Int32,   // two registers
    UInt32,  // two registers
    Int64,   // four registers
    UInt64,  // four registers
    Float32, // two registers, IEEE 754 binary32
    Float64, // four registers, IEEE 754 binary64
    String,  // two bytes per register, up to the first NUL
};

// How the bytes of a value lie in its registers. Modbus sends each register
// high byte first; BigEndian keeps that order across registers too (the
// first register holds the most significant word).
enum class WordOrder {
    BigEndian,    // "big-endian":    AB CD  (most significant word and byte first)
    WordSwapped,  // "word-swapped":  CD AB  (least significant word first)
    ByteSwapped,  // "byte-swapped":  BA DC  (bytes of each register swapped)
    LittleEndian, // "little-endian": DC BA  (least significant byte first)
};

// The names as the variable file writes them; parse* accept them in any
// case and return false for anything else.
const char *valueTypeName(ValueType type);
bool parseValueType(QStringView text, ValueType *type);
const char *wordOrderName(WordOrder order);
bool parseWordOrder(QStringView text, WordOrder *order);

// Registers one value of `type` spans: 1, 2 or 4; 0 for Bool (a bit) and
// String (its length decides).
int registersPerValue(ValueType type);
bool isIntegerType(ValueType type);
bool isFloatType(ValueType type);

// The conversion of one variable. Without a type column (`typed` false) a
// variable is what it always was: UInt16 words or Bool bits, scale 1,
// offset 0, and writes take the raw forms they always took.
struct ValueFormat {
    ValueType type = ValueType::UInt16;
    WordOrder order = WordOrder::BigEndian;
    double scale = 1;
    double offset = 0;
    int decimals = -1; // digits after the point in output; -1: as the value is
    bool typed = false;
    // Whether the value is the raw number unchanged (scale 1, offset 0).
    bool unscaled() const { return scale == 1 && offset == 0; }
};

} // namespace os350host
