// SPDX-License-Identifier: MIT
// Asking for memory ahead of its use, where the compiler offers it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os350 {

// Fetches the cache lines of `bytes` bytes from `address` into the cache,
// for reading or for writing; elsewhere it does nothing. The address is
// taken as a number: a prefetch never faults, so the range may name memory
// past the end of its storage.
inline void prefetchLines(std::uintptr_t address, std::size_t bytes, bool forWrite = false) {
#if defined(__GNUC__) || defined(__clang__)
    // Every line the range can touch, however it is aligned: a fixed count
    // for a fixed size, so that the loop unrolls.
    constexpr std::uintptr_t lineSize = 64;
    for (std::uintptr_t offset = 0; offset < bytes + lineSize - 1; offset += lineSize) {
        const void *line = reinterpret_cast<const void *>(address + offset);
        if (forWrite)
            __builtin_prefetch(line, 1);
        else
            __builtin_prefetch(line, 0);
    }
#else
    (void)address;
    (void)bytes;
    (void)forWrite;
#endif
}

// The same for the cache line that holds `address`.
inline void prefetch(const void *address) {
    prefetchLines(reinterpret_cast<std::uintptr_t>(address), 1);
}

} // namespace os350
