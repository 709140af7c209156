# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-i686-posix). Test programs run under wine when it is
# installed, so ctest works as on a native build.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
#         -DCMAKE_PREFIX_PATH=<Qt for win32-g++> -DOS350_QT_MAJOR=5
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(OS350_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model: std::thread and std::mutex need it, and Qt for
# win32-g++ is built with the same compiler.
set(CMAKE_C_COMPILER ${OS350_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OS350_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OS350_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only; programs (moc,
# wine) from the build machine. Packages are looked up in both, so that a Qt
# installed anywhere is found through CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${OS350_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(OS350_WINE wine)
if(OS350_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OS350_WINE})
endif()
