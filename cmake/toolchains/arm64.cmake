# 64-bit ARM (Debian arm64).
set(DCF_CROSS_ARCH arm64)
set(DCF_CROSS_TRIPLET aarch64-linux-gnu)
set(DCF_CROSS_MULTIARCH aarch64-linux-gnu)
set(DCF_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
dcf_cross_emulator(qemu-aarch64)
