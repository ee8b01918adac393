# 32-bit x86: a 32-bit time_t, run natively by this machine's kernel through its 32-bit system
# call ABI, with the sysroot's (Debian i386's) loader and libraries. Only for the tests: its
# floating point is SSE2's, which Debian's i386 baseline (i686) does not assume, so that doubles
# are rounded at every step as on the board's VFP, not held at the x87's 80 bits.
set(DCF_CROSS_ARCH i386)
set(DCF_CROSS_TRIPLET i686-linux-gnu)
set(DCF_CROSS_MULTIARCH i386-linux-gnu)
set(DCF_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/i386-run" "${DCF_SYSROOT}")
