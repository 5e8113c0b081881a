# Cross-compiling torvane for 64-bit Windows (console) with Debian's mingw-w64.
#
# The -posix compilers are used: GCC 12's win32-threads variant has no
# std::thread, which the socket and POP3 tests need. Programs link statically,
# so they depend on nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TORVANE_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and from the prefix the
# Windows dependencies were built into (TORVANE_WINDOWS_DEPS, set by
# scripts/build-windows); programs such as the compiler itself come from the
# host.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TORVANE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${TORVANE_MINGW_TRIPLE} ${TORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
