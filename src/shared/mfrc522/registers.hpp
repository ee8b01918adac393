#pragma once

#include <cstdint>

// The MFRC522 registers, chip commands and card commands the reader's driver uses, named as the
// chip's data sheet and ISO/IEC 14443-3 type A name them.
namespace dcf::mfrc522::reg {

inline constexpr uint8_t CommandReg = 0x01;
inline constexpr uint8_t ComIEnReg = 0x02;
inline constexpr uint8_t ComIrqReg = 0x04;
inline constexpr uint8_t DivIrqReg = 0x05;
inline constexpr uint8_t ErrorReg = 0x06;
inline constexpr uint8_t Status2Reg = 0x08;
inline constexpr uint8_t FIFODataReg = 0x09;
inline constexpr uint8_t FIFOLevelReg = 0x0A;
inline constexpr uint8_t ControlReg = 0x0C;
inline constexpr uint8_t BitFramingReg = 0x0D;
inline constexpr uint8_t ModeReg = 0x11;
inline constexpr uint8_t TxControlReg = 0x14;
inline constexpr uint8_t TxASKReg = 0x15;
inline constexpr uint8_t CRCResultRegH = 0x21;
inline constexpr uint8_t CRCResultRegL = 0x22;
inline constexpr uint8_t RFCfgReg = 0x26;
inline constexpr uint8_t TModeReg = 0x2A;
inline constexpr uint8_t TPrescalerReg = 0x2B;
inline constexpr uint8_t TReloadRegH = 0x2C;
inline constexpr uint8_t TReloadRegL = 0x2D;
inline constexpr uint8_t VersionReg = 0x37;

}  // namespace dcf::mfrc522::reg
