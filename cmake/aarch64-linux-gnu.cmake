# Cross build for 64-bit Arm hosts with Debian's cross compilers and the
# arm64 libraries installed beside the build machine's own (multiarch, see
# scripts/install-deps-arm64). Test programs run through qemu-user.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER /usr/bin/aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/aarch64-linux-gnu-g++)
# Link-time optimisation needs the archiver that understands GCC's LTO objects.
set(CMAKE_AR /usr/bin/aarch64-linux-gnu-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/aarch64-linux-gnu-gcc-ranlib CACHE FILEPATH "")

# Without the arm64 pkg-config, libcurl's module finds the build machine's
# headers and the build fails on 32-bit glibc stubs.
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# Libraries and headers only from the arm64 side; programs (python3, the
# build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No -L: with a guest library prefix qemu's threads spin forever. The arm64
# loader and libraries sit at their multiarch paths, where the binaries
# find them without it. scripts/arm64-test hands in a newer qemu than
# Debian 12's (TOLV_QEMU), whose forks from threaded programs can deadlock.
set(TOLV_QEMU /usr/bin/qemu-aarch64-static CACHE FILEPATH "qemu-user for aarch64, to run test programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLV_QEMU})
