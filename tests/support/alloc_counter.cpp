// SPDX-License-Identifier: MIT
#include "tests/support/alloc_counter.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OS350_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OS350_NO_ALLOC_COUNT 1
#endif
#endif
#if !defined(__GLIBC__) && !defined(OS350_NO_ALLOC_COUNT)
// __GLIBC__ is defined by the C library's headers, so <cstdlib> has to be included before this
// test.
#define OS350_NO_ALLOC_COUNT 1
#endif

#if defined(OS350_NO_ALLOC_COUNT)

namespace benchalloc {

bool available() {
    return false;
}
void start() {}
std::size_t stop() {
    return 0;
}

} // namespace benchalloc

#else

#include <cstdlib>
#include <new>

extern "C" {
// The C library's own entry points; a replacement that called malloc by name would call itself
// without end.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace {

// Both start from constants, so they are valid even for allocations made before main().
bool counting = false;
std::size_t allocations = 0;

} // namespace

namespace benchalloc {

bool available() {
    return true;
}

void start() {
    allocations = 0;
    counting = true;
}

std::size_t stop() {
    counting = false;
    return allocations;
}

} // namespace benchalloc

extern "C" {

void *malloc(std::size_t size) {
    if (counting)
        ++allocations;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    if (counting)
        ++allocations;
    return __libc_calloc(count, size);
}

// Counts one per call, even when the block is resized in place; failed calls count too.
void *realloc(void *p, std::size_t size) {
    if (counting)
        ++allocations;
    return __libc_realloc(p, size);
}

// Frees leave the count alone, so stop() reports calls made, not blocks still held.
void free(void *p) {
    __libc_free(p);
}

} // extern "C"

// operator new goes through malloc in libstdc++, but say so explicitly so
// that no other allocator is picked up.
void *operator new(std::size_t size) {
    // malloc(0) may return null, which would look like exhaustion here, so zero bytes become one.
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Forwarding counts an array once: new char[16] reaches malloc(16) through operator new.
void *operator new[](std::size_t size) {
    return operator new(size);
}

void operator delete(void *p) noexcept {
    free(p);
}

void operator delete[](void *p) noexcept {
    free(p);
}

void operator delete(void *p, std::size_t) noexcept {
    free(p);
}

void operator delete[](void *p, std::size_t) noexcept {
    free(p);
}

#endif
