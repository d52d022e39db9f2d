# Cross build for the terminal's board: one ARM926EJ-S core (ARMv5TE) without a floating-point unit,
# Debian's armel ABI (soft float). Programs run under qemu-arm emulating that very core, so that an
# instruction the board lacks (ldrex/strex, Thumb-2, VFP) fails the run instead of passing unseen.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(TORVI_BOARD_CPU_FLAGS "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -marm")
set(CMAKE_C_FLAGS_INIT "${TORVI_BOARD_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TORVI_BOARD_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${TORVI_BOARD_CPU_FLAGS}")

# The run-time root is the cross toolchain's own C and C++ libraries (libc6-armel-cross and friends);
# the libraries the tests add (OpenSSL as the cipher oracle) are Debian's armel packages unpacked by
# scripts/install-deps into TORVI_ARMEL_ROOT, since armel multiarch packages cannot be installed
# beside the host's newer C library.
if(NOT DEFINED TORVI_ARMEL_ROOT)
  if(DEFINED ENV{TORVI_ARMEL_ROOT})
    set(TORVI_ARMEL_ROOT "$ENV{TORVI_ARMEL_ROOT}")
  else()
    set(TORVI_ARMEL_ROOT /var/cache/torvi-armel/root)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TORVI_ARMEL_ROOT)
set(TORVI_ARMEL_RUNTIME /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH ${TORVI_ARMEL_RUNTIME})
if(IS_DIRECTORY "${TORVI_ARMEL_ROOT}")
  list(APPEND CMAKE_FIND_ROOT_PATH "${TORVI_ARMEL_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -cpu arm926: the board's core. -L: the dynamic loader and libraries come from the cross toolchain's
# root; -E: the unpacked packages' libraries are found through the program's own library path.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926 -L ${TORVI_ARMEL_RUNTIME})
if(IS_DIRECTORY "${TORVI_ARMEL_ROOT}/usr/lib/arm-linux-gnueabi")
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
       -E LD_LIBRARY_PATH=${TORVI_ARMEL_ROOT}/usr/lib/arm-linux-gnueabi)
endif()
