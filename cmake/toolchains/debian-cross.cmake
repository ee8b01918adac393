# Cross build for a Debian 12 board with Debian's cross compiler against a sysroot of Debian's
# packages of that architecture (scripts/cross-test makes it). Included by the file of each
# architecture, which sets DCF_CROSS_ARCH (Debian's name), DCF_CROSS_TRIPLET (the compiler's
# prefix), DCF_CROSS_MULTIARCH (the library folder's name) and DCF_CROSS_PROCESSOR, and after it
# CMAKE_CROSSCOMPILING_EMULATOR: how a program of the architecture runs here, for the test
# discovery and the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DCF_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${DCF_CROSS_MULTIARCH})

# The sysroot: -DDCF_SYSROOT, else DCF_SYSROOT from the environment, else scripts/cross-test's.
if(NOT DCF_SYSROOT)
  if(DEFINED ENV{DCF_SYSROOT})
    set(DCF_SYSROOT "$ENV{DCF_SYSROOT}")
  else()
    get_filename_component(DCF_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../build/cross/${DCF_CROSS_ARCH}/sysroot" ABSOLUTE)
  endif()
endif()
set(DCF_SYSROOT "${DCF_SYSROOT}" CACHE PATH "Root of the board's libraries and headers")
# The compiler checks of try_compile load this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DCF_SYSROOT)
if(NOT EXISTS "${DCF_SYSROOT}/usr/include/${DCF_CROSS_MULTIARCH}")
  message(FATAL_ERROR "No ${DCF_CROSS_ARCH} sysroot at ${DCF_SYSROOT}: scripts/cross-test "
    "${DCF_CROSS_ARCH} makes it")
endif()

set(CMAKE_C_COMPILER ${DCF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DCF_CROSS_TRIPLET}-g++)
set(CMAKE_SYSROOT "${DCF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${DCF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the board's .pc files and puts the sysroot before the paths they name.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DCF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${DCF_SYSROOT}/usr/lib/${DCF_CROSS_MULTIARCH}/pkgconfig:${DCF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The sysroot's own folders are the compiler's: never named again (an -isystem of its include
# folder would come before the compiler's headers).
set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "${DCF_SYSROOT}/usr/include")
set(ENV{PKG_CONFIG_SYSTEM_LIBRARY_PATH}
  "${DCF_SYSROOT}/usr/lib/${DCF_CROSS_MULTIARCH}:${DCF_SYSROOT}/lib/${DCF_CROSS_MULTIARCH}")


# qemu-user's program for the architecture (package qemu-user) as the emulator, with the sysroot
# as the root of the programs' loader and libraries.
macro(dcf_cross_emulator program)
  find_program(DCF_QEMU NAMES ${program} ${program}-static)
  if(NOT DCF_QEMU)
    message(FATAL_ERROR "${program} not found: install the package qemu-user")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DCF_QEMU}" -L "${DCF_SYSROOT}")
endmacro()
