// SPDX-License-Identifier: MIT
#include "input/value_types.h"

namespace os350host {

namespace {

struct TypeName {
    ValueType type;
    const char *name;
};
constexpr TypeName typeNames[] = {
    {ValueType::Bool, "bool"},     {ValueType::Int16, "int16"},     {ValueType::UInt16, "uint16"},
    {ValueType::Int32, "int32"},   {ValueType::UInt32, "uint32"},   {ValueType::Int64, "int64"},
    {ValueType::UInt64, "uint64"}, {ValueType::Float32, "float32"}, {ValueType::Float64, "float64"},
    {ValueType::String, "string"},
};

struct OrderName {
    WordOrder order;
    const char *name;
};
constexpr OrderName orderNames[] = {
    {WordOrder::BigEndian, "big-endian"},
    {WordOrder::WordSwapped, "word-swapped"},
    {WordOrder::ByteSwapped, "byte-swapped"},
    {WordOrder::LittleEndian, "little-endian"},
};

// ASCII case-insensitive comparison of `text` with a lower-case name.
bool sameName(QStringView text, const char *name) {
    qsizetype i = 0;
    for (; name[i]; ++i) {
        if (i >= text.size())
            return false;
        char16_t c = text[i].unicode();
        if (c >= 'A' && c <= 'Z')
            c = char16_t(c - 'A' + 'a');
        if (c != char16_t(name[i]))
            return false;
    }
    return i == text.size();
}

} // namespace

const char *valueTypeName(ValueType type) {
    for (const TypeName &t : typeNames)
        if (t.type == type)
            return t.name;
    return "?";
}

bool parseValueType(QStringView text, ValueType *type) {
    for (const TypeName &t : typeNames)
        if (sameName(text, t.name)) {
            *type = t.type;
            return true;
        }
    return false;
}

const char *wordOrderName(WordOrder order) {
    for (const OrderName &o : orderNames)
        if (o.order == order)
            return o.name;
    return "?";
}

bool parseWordOrder(QStringView text, WordOrder *order) {
    for (const OrderName &o : orderNames)
        if (sameName(text, o.name)) {
            *order = o.order;
            return true;
        }
    return false;
}

int registersPerValue(ValueType type) {
    switch (type) {
    case ValueType::Int16:
    case ValueType::UInt16:
        return 1;
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Float32:
        return 2;
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::Float64:
        return 4;
    case ValueType::Bool:
    case ValueType::String:
        break;
    }
    return 0;
}

bool isIntegerType(ValueType type) {
    switch (type) {
    case ValueType::Int16:
    case ValueType::UInt16:
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Int64:
    case ValueType::UInt64:
        return true;
    default:
        return false;
    }
}

bool isFloatType(ValueType type) {
    return type == ValueType::Float32 || type == ValueType::Float64;
}

} // namespace os350host
