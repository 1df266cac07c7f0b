# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64): a static lorva_prog.exe that needs no DLL beyond
# Windows' own.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LORVA_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX threads flavour, whose C++ runtime has std::thread.
find_program(CMAKE_CXX_COMPILER NAMES ${LORVA_MINGW_PREFIX}-g++-posix ${LORVA_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${LORVA_MINGW_PREFIX}-gcc-posix ${LORVA_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${LORVA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LORVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC checks printf formats on this target by msvcrt's rules, but libstdc++
# links MinGW's C99 printf (__USE_MINGW_ANSI_STDIO), which takes %zu and %lld:
# its warnings would be false. The Linux build checks the same formats.
set(CMAKE_CXX_FLAGS_INIT "-Wno-format")
