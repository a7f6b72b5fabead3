# Cross-compiling for 32-bit ARM Linux (hard float), e.g. the recorder's SoC:
#
#   sudo apt-get install g++-arm-linux-gnueabihf
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake \
#         -DDCF_BUILD_TESTS=OFF -DDCF_BUILD_BENCH=OFF
#   cmake --build build-arm
#
# With the tests (scripts/stages/arm.sh): a GoogleTest built with this file, found through
# -DCMAKE_PREFIX_PATH, and qemu-user to run them.
#
# Another toolchain of the same triplet (a vendor SDK) is picked with
# -DDCF_CROSS_PREFIX=/opt/sdk/bin/arm-linux-gnueabihf- and, for its libraries and headers,
# -DDCF_SYSROOT=/opt/sdk/sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DCF_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compiler's programs")
set(DCF_SYSROOT "" CACHE PATH "Sysroot of the target, if the toolchain does not bring its own")

set(CMAKE_C_COMPILER ${DCF_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${DCF_CROSS_PREFIX}g++)
if(DCF_SYSROOT)
  set(CMAKE_SYSROOT ${DCF_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${DCF_SYSROOT})
endif()

# Programs run on the build machine; libraries, headers and packages come from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built for the target run under user-mode emulation where it is installed
# (qemu-user), with the target's C library as their root: the sysroot, or Debian's cross one.
find_program(DCF_QEMU_ARM qemu-arm)
if(DCF_QEMU_ARM)
  if(DCF_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DCF_QEMU_ARM} -L ${DCF_SYSROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DCF_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
  endif()
endif()
