#include "src/stm32/stmhex.hpp"

#define DCF_TEXT_OF(x) #x
#define DCF_TEXT(x) DCF_TEXT_OF(x)

// The image file is taken into the program's read-only data byte for byte at build time. Its
// start is a symbol of its own (global, hidden in the program): a local label would be reached as
// the section plus an offset, which an arm64 GOT entry does not keep, so that it read as the
// start of the section. The size is the build's constant, which the assembler checks against the
// bytes it took: STM_HEX is then a constant, set before any code runs, where the difference of
// two labels would be computed at start-up, after the initialisers of files that ran before.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl dcf_stm_hex_begin\n"
    ".hidden dcf_stm_hex_begin\n"
    ".type dcf_stm_hex_begin, %object\n"
    "dcf_stm_hex_begin:\n"
    ".incbin \"" DCF_STM_HEX_FILE
    "\"\n"
    "dcf_stm_hex_end:\n"
    ".if dcf_stm_hex_end - dcf_stm_hex_begin - " DCF_TEXT(DCF_STM_HEX_SIZE) "\n"
    ".error \"the power-stage image is not the size the build measured\"\n"
    ".endif\n"
    ".size dcf_stm_hex_begin, dcf_stm_hex_end - dcf_stm_hex_begin\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const char dcf_stm_hex_begin[];

namespace dcf::morlan::stm32 {

constinit const std::string_view STM_HEX_VERSION = DCF_STM_HEX_VERSION;
constinit const std::string_view STM_HEX(dcf_stm_hex_begin, DCF_STM_HEX_SIZE);

}  // namespace dcf::morlan::stm32
