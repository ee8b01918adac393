#include "src/stm32/stmhex.hpp"

// The image file is taken into the program's read-only data byte for byte at build time.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "dcf_stm_hex_begin:\n"
    ".incbin \"" DCF_STM_HEX_FILE
    "\"\n"
    "dcf_stm_hex_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char dcf_stm_hex_begin[];
extern "C" const char dcf_stm_hex_end[];

namespace dcf::morlan::stm32 {

const std::string_view STM_HEX_VERSION = DCF_STM_HEX_VERSION;
const std::string_view STM_HEX(dcf_stm_hex_begin,
                               static_cast<std::size_t>(dcf_stm_hex_end - dcf_stm_hex_begin));

}  // namespace dcf::morlan::stm32
