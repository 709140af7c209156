// SPDX-License-Identifier: MIT
// Counts the heap allocations made by this program while counting is on.
//
// malloc, calloc and realloc are replaced for the whole process (Qt's
// containers allocate through them, not through operator new), and every
// call is forwarded to the C library. Needs the GNU C library, and a build
// without AddressSanitizer or ThreadSanitizer, which replace them
// themselves; elsewhere nothing is replaced and available() is false.
// Single-threaded use only.
#pragma once

#include <cstddef>

namespace benchalloc {

// Whether allocations are counted in this build.
bool available();
// Starts counting from zero.
void start();
// Stops counting and returns the allocations made since start().
std::size_t stop();

} // namespace benchalloc
