// SPDX-License-Identifier: MIT
// Copies between records that leave alone what is already equal.
//
// Strings and byte arrays that already share one buffer are not assigned
// again, so a copy over a record that held the same item changes no
// reference count.
#pragma once

#include "driver/records.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os350 {

// Whether the first `n` bytes of two objects are the same, compared eight at
// a time with no early exit (the compiler turns it into a few vector
// compares).
template <std::size_t n> inline bool sameBytes(const void *a, const void *b) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    std::uint64_t differ = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t u, v;
        std::memcpy(&u, x + i, 8);
        std::memcpy(&v, y + i, 8);
        differ |= u ^ v;
    }
    for (; i < n; ++i)
        differ |= std::uint64_t(x[i] ^ y[i]);
    return differ == 0;
}

// Assigns `from` to `to` unless `to` already shows the same buffer. An
// implicitly shared Qt string or byte array is nothing but its pointers (and,
// with Qt 6, its size), so equal object bytes mean the same buffer and the
// same value; any other pair is copied. The copy is made by the inline copy
// and swap, so that the release of the old value happens in code a thread
// checker sees.
template <typename Shared> inline void assignShared(Shared &to, const Shared &from) {
    if (!sameBytes<sizeof(Shared)>(&to, &from)) {
        Shared copy(from);
        to.swap(copy);
    }
}

// Every field of `from` into `to` but data.
inline void copyItemFields(VarRecord &to, const VarRecord &from) {
    to.hostKey = from.hostKey;
    to.hostSubKey = from.hostSubKey;
    to.operation = from.operation;
    to.encapsulated = from.encapsulated;
    to.linkId = from.linkId;
    to.status = from.status;
    assignShared(to.name, from.name);
    assignShared(to.addressText, from.addressText);
    to.areaType = from.areaType;
    to.address = from.address;
    to.station = from.station;
    to.count = from.count;
    to.aux1 = from.aux1;
    to.aux2 = from.aux2;
}

// Every field of `from` into `to`, data included.
inline void copyItem(VarRecord &to, const VarRecord &from) {
    // Most often the same item over its own last copy: then one compare of
    // the whole records finds nothing to do.
    if (sameBytes<sizeof(VarRecord)>(&to, &from))
        return;
    copyItemFields(to, from);
    assignShared(to.data, from.data);
}

// Every field of `from` into `to` but data, which `to` gets empty: the copy
// of a finished item into the last-result record.
inline void copyItemWithoutData(VarRecord &to, const VarRecord &from) {
    copyItemFields(to, from);
    if (!to.data.isNull()) {
        QByteArray none;
        to.data.swap(none);
    }
}

} // namespace os350
