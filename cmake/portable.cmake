# The portable build (scripts/build-portable): clang-19 for one target against
# a root of an older Debian's C library, linked with lld. The root and the
# target triple are handed in:
#   -DTOLV_PORTABLE_ROOT=DIR -DTOLV_PORTABLE_TARGET=x86_64-linux-gnu|aarch64-linux-gnu
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${TOLV_PORTABLE_TARGET}")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLV_PORTABLE_ROOT TOLV_PORTABLE_TARGET)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOLV_PORTABLE_TARGET})

set(CMAKE_SYSROOT ${TOLV_PORTABLE_ROOT})
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${TOLV_PORTABLE_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${TOLV_PORTABLE_TARGET})
# Hardened as Debian builds its packages (hardening=+all).
set(TOLV_HARDENING "-fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  string(APPEND TOLV_HARDENING " -fcf-protection")
endif()
set(CMAKE_C_FLAGS_INIT "${TOLV_HARDENING}")
set(CMAKE_CXX_FLAGS_INIT "${TOLV_HARDENING}")
# g++ --sysroot would still take the build machine's own C library at link time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -pie -Wl,-z,relro -Wl,-z,now")
set(CMAKE_AR llvm-ar-19 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-19 CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${TOLV_PORTABLE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
