// SPDX-License-Identifier: MIT
// Counts the heap allocations made by this program while counting is on.
//
// malloc, calloc and realloc are replaced for the whole process (Qt's
// containers allocate through them, not through operator new), and every
// call is forwarded to the C library. Single-threaded use only.
#pragma once

#include <cstddef>

namespace benchalloc {

// Starts counting from zero.
void start();
// Stops counting and returns the allocations made since start().
std::size_t stop();

} // namespace benchalloc
