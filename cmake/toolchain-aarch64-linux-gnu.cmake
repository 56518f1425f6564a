# Cross build for AArch64 Linux with Debian's aarch64-linux-gnu toolchain (g++-aarch64-linux-gnu).
# Programs built for the target (the tests, and the test listing that gtest_discover_tests runs)
# run under qemu-user (no binfmt registration needed), with the target's loader and libraries
# taken from /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(JOV_CROSS_TRIPLE aarch64-linux-gnu)
set(JOV_CROSS_SYSROOT /usr/${JOV_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${JOV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${JOV_CROSS_TRIPLE}-g++)

find_program(JOV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
# run-aarch64 also lets a test program start itself anew (death tests) under the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-aarch64 ${JOV_QEMU_AARCH64}
    ${JOV_CROSS_SYSROOT})

# Libraries built for the target outside the tree (GoogleTest) are installed into a prefix
# passed as JOV_CROSS_PREFIX; it is searched besides the target's own tree.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JOV_CROSS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${JOV_CROSS_SYSROOT})
if(JOV_CROSS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${JOV_CROSS_PREFIX})
endif()
# Libraries, headers and packages come only from there, never from the host; programs run during
# the build (nm, readelf, the host tools) come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
