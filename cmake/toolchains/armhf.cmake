# The board: 32-bit ARM, hard-float (Debian armhf).
set(DCF_CROSS_ARCH armhf)
set(DCF_CROSS_TRIPLET arm-linux-gnueabihf)
set(DCF_CROSS_MULTIARCH arm-linux-gnueabihf)
set(DCF_CROSS_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
dcf_cross_emulator(qemu-arm)
