// Facts of the LPC111x / LPC11Cxx chips that the programmer, the simulated
// chip and the RAM loader all rely on, each named once. Where the chip
// maker's manual leaves a value open, the constant is the one place to
// change it.
#pragma once

#include <cstdint>

#include "common/lpc_facts_c.h"

// The copy sizes of "C" and IAP 51, the largest first.
constexpr uint32_t LPC_COPY_SIZES[] = {4096, 1024, 512, 256};

// The ISP protocol.
constexpr uint32_t LPC_UNLOCK_CODE = 23130;
constexpr int LPC_UU_LINE_BYTES = 45;  // bytes on one uuencoded data line
constexpr int LPC_UU_BLOCK_LINES = 20; // lines between two checksum lines
constexpr uint32_t LPC_UU_BLOCK_BYTES = LPC_UU_LINE_BYTES * LPC_UU_BLOCK_LINES; // 900
// The rates "B" accepts, and its stop bits.
constexpr uint32_t LPC_ISP_BAUD_RATES[] = {9600, 19200, 38400, 57600, 115200};
constexpr uint32_t LPC_ISP_STOP_BITS[] = {1, 2};
// Software flow control: the ROM sends XOFF to pause the host, XON to resume.
constexpr char LPC_XON = 0x11;
constexpr char LPC_XOFF = 0x13;

// A UART rate and the divisors that give it (common/lpc_uart_divisors.h
// decides which are legal).
struct lpc_uart_rate {
    uint32_t baud;
    uint32_t divisor;  // DLM x 256 + DLL
    uint32_t fraction; // FDR: MULVAL in bits 7:4, DIVADDVAL in bits 3:0
};

// The fastest clock each FLASHCFG access time allows (bits 1:0: 1, 2 or 3
// clocks).
constexpr uint32_t LPC_FLASH_ACCESS_MAX_HZ[] = {20000000, 40000000, 50000000};
