// SPDX-License-Identifier: MIT
// Symbol visibility and calling convention of the driver's public interface.
//
// The library is built with every symbol hidden; OS350_EXPORT marks the few
// that a host may resolve. OS350_CALL is the caller-cleans-stack convention
// that 32-bit Windows hosts expect; elsewhere it is the platform default.
// OS350_STATIC is set for code that links the driver's static core instead
// of the DLL (the unit tests): on Windows it must not import the symbols.
#pragma once

#if defined(_WIN32)
#if defined(OS350_BUILDING_LIBRARY)
#define OS350_EXPORT __declspec(dllexport)
#elif defined(OS350_STATIC)
#define OS350_EXPORT
#else
#define OS350_EXPORT __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define OS350_CALL __cdecl
#else
#define OS350_CALL
#endif
#else
#define OS350_EXPORT __attribute__((visibility("default")))
#define OS350_CALL
#endif
