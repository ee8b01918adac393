# 32-bit x86 (Debian i386): a 32-bit time_t, run natively by this machine's kernel through its
# 32-bit system call ABI, with the sysroot's loader and libraries.
set(DCF_CROSS_ARCH i386)
set(DCF_CROSS_TRIPLET i686-linux-gnu)
set(DCF_CROSS_MULTIARCH i386-linux-gnu)
set(DCF_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "${DCF_SYSROOT}/lib/i386-linux-gnu/ld-linux.so.2" --library-path
  "${DCF_SYSROOT}/lib/i386-linux-gnu:${DCF_SYSROOT}/usr/lib/i386-linux-gnu")
