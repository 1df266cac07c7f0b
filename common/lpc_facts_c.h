// Facts of the LPC111x / LPC11Cxx chips in C: the memory map, flash, the
// boot ROM's use of RAM, IAP, the status codes and the registers. The RAM
// loader's C code includes this header; common/lpc_facts.h includes it for
// the programmer and the simulated chip, and adds the ISP protocol's facts
// and the tables. Each fact is named once, here or there.
#ifndef LPC_FACTS_C_H
#define LPC_FACTS_C_H

#include <stdint.h>

// The clock the ISP and IAP run on after reset: the internal oscillator.
static const uint32_t LPC_IRC_HZ = 12000000;

// Memory map.
static const uint32_t LPC_FLASH_BASE = 0x00000000;
static const uint32_t LPC_RAM_BASE = 0x10000000;
static const uint32_t LPC_ROM_BASE = 0x1FFF0000;
static const uint32_t LPC_ROM_SIZE = 16 * 1024;
// The largest flash any supported part has (LPC1115: 64 KB).
static const uint32_t LPC_FLASH_SIZE_MAX = 64 * 1024;

// Flash.
static const uint32_t LPC_SECTOR_SIZE = 4096;
static const uint8_t LPC_ERASED_BYTE = 0xFF;
static const uint32_t LPC_ERASED_WORD = 0xFFFFFFFF;
// The smallest copy from RAM to flash ("C", IAP 51), and the alignment of its
// flash address. The other copy sizes are 512, 1024 and 4096 bytes
// (LPC_COPY_SIZES in lpc_facts.h).
static const uint32_t LPC_COPY_UNIT = 256;
// Flash operation times, about (data sheet): an erase command takes
// LPC_ERASE_MS whether it covers one sector or a run of consecutive ones; a
// copy takes LPC_PROGRAM_MS_PER_UNIT per LPC_COPY_UNIT bytes.
static const uint32_t LPC_ERASE_MS = 100;
static const uint32_t LPC_PROGRAM_MS_PER_UNIT = 1;

// Boot words. At reset the boot ROM takes the code as valid when the first
// eight words sum to 0; the word at 0x1C holds the checksum that makes them.
static const uint32_t LPC_VECTOR_WORDS = 8;
static const uint32_t LPC_VECTOR_TABLE_SIZE = LPC_VECTOR_WORDS * 4;
static const uint32_t LPC_VECTOR_CHECKSUM_ADDRESS = 0x1C;
// In ISP mode the boot ROM maps its own vectors over the start of flash, so
// "R" reads and "M" compares these bytes as the ROM's.
static const uint32_t LPC_BOOT_VECTORS_SIZE = 512;

// Code read protection: the word at LPC_CRP_ADDRESS selects a level.
static const uint32_t LPC_CRP_ADDRESS = 0x2FC;
static const uint32_t LPC_CRP1_WORD = 0x12345678;
static const uint32_t LPC_CRP2_WORD = 0x87654321;
static const uint32_t LPC_CRP3_WORD = 0x43218765;
static const uint32_t LPC_NO_ISP_WORD = 0x4E697370;

// The ISP's use of RAM: its own work area, and the top of RAM (IAP's 32 bytes
// and the ROM's stack below them). Under CRP1 "W" is refused below
// LPC_ISP_CRP1_LOWEST_WRITE.
static const uint32_t LPC_ISP_RAM_FIRST = 0x1000017C;
static const uint32_t LPC_ISP_RAM_LAST = 0x1000025B;
static const uint32_t LPC_IAP_RAM_TOP_BYTES = 32;
static const uint32_t LPC_ROM_RAM_TOP_RESERVE = 288; // IAP's 32 bytes and 256 bytes of stack
// Each IAP call uses up to this much stack below the caller's stack pointer
// (besides the top 32 bytes of RAM).
static const uint32_t LPC_IAP_STACK_BYTES = 128;
static const uint32_t LPC_ISP_CRP1_LOWEST_WRITE = 0x10000300;
// Where -flash stages its copies: above the ISP's work area.
static const uint32_t LPC_STAGING_ADDRESS = 0x10000300;
// RAM free below the ISP's work area, from LPC_RAM_BASE: what -write may stage.
static const uint32_t LPC_LOW_STAGING_BYTES = LPC_ISP_RAM_FIRST - LPC_RAM_BASE; // 380

// ISP and IAP status codes.
enum lpc_status_code {
    LPC_CMD_SUCCESS = 0,
    LPC_INVALID_COMMAND = 1,
    LPC_SRC_ADDR_ERROR = 2,
    LPC_DST_ADDR_ERROR = 3,
    LPC_SRC_ADDR_NOT_MAPPED = 4,
    LPC_DST_ADDR_NOT_MAPPED = 5,
    LPC_COUNT_ERROR = 6,
    LPC_INVALID_SECTOR = 7,
    LPC_SECTOR_NOT_BLANK = 8,
    LPC_SECTOR_NOT_PREPARED = 9,
    LPC_COMPARE_ERROR = 10,
    LPC_BUSY = 11,
    LPC_PARAM_ERROR = 12,
    LPC_ADDR_ERROR = 13,
    LPC_ADDR_NOT_MAPPED = 14,
    LPC_CMD_LOCKED = 15,
    LPC_INVALID_CODE = 16,
    LPC_INVALID_BAUD_RATE = 17,
    LPC_INVALID_STOP_BIT = 18,
    LPC_CODE_READ_PROTECTION_ENABLED = 19,
};

// IAP: a Thumb call to LPC_IAP_ENTRY with r0 pointing to the command table and
// r1 to the result table.
static const uint32_t LPC_IAP_ENTRY = 0x1FFF1FF1;
enum lpc_iap_command {
    LPC_IAP_PREPARE = 50,
    LPC_IAP_COPY = 51,
    LPC_IAP_ERASE = 52,
    LPC_IAP_BLANK_CHECK = 53,
    LPC_IAP_PART_ID = 54,
    LPC_IAP_BOOT_VERSION = 55,
    LPC_IAP_COMPARE = 56,
    LPC_IAP_REINVOKE_ISP = 57,
    LPC_IAP_READ_UID = 58,
};

// Peripherals and their registers (offsets from the block's base).
static const uint32_t LPC_UART0_BASE = 0x40008000;
static const uint32_t LPC_FLASHCTRL_BASE = 0x4003C000;
static const uint32_t LPC_IOCON_BASE = 0x40044000;
static const uint32_t LPC_SYSCON_BASE = 0x40048000;
static const uint32_t LPC_GPIO_BASE = 0x50000000;
static const uint32_t LPC_GPIO_PORT_STRIDE = 0x10000;
static const uint32_t LPC_GPIO_PORTS = 4;
static const uint32_t LPC_GPIO_DATA = 0x3FFC; // masked access below it: bits 13:2 select pins
static const uint32_t LPC_GPIO_DIR = 0x8000;

static const uint32_t LPC_GPIO_PINS = 12; // pins per port (port 3 has 6 on the largest package)

static const uint32_t LPC_SYSCON_SYSMEMREMAP = 0x000;
static const uint32_t LPC_SYSCON_SYSPLLCTRL = 0x008;
static const uint32_t LPC_SYSCON_SYSPLLSTAT = 0x00C;
static const uint32_t LPC_SYSCON_SYSPLLCLKSEL = 0x040;
static const uint32_t LPC_SYSCON_SYSPLLCLKUEN = 0x044;
static const uint32_t LPC_SYSCON_MAINCLKSEL = 0x070;
static const uint32_t LPC_SYSCON_MAINCLKUEN = 0x074;
static const uint32_t LPC_SYSCON_SYSAHBCLKDIV = 0x078;
static const uint32_t LPC_SYSCON_SYSAHBCLKCTRL = 0x080;
static const uint32_t LPC_SYSCON_UARTCLKDIV = 0x098;
static const uint32_t LPC_SYSCON_PDRUNCFG = 0x238;
static const uint32_t LPC_SYSCON_DEVICE_ID = 0x3F4;
static const uint32_t LPC_FLASHCTRL_FLASHCFG = 0x010;

// SYSMEMREMAP: what the first 512 bytes of the address space show.
static const uint32_t LPC_REMAP_BOOT_ROM = 0;
static const uint32_t LPC_REMAP_RAM = 1;
static const uint32_t LPC_REMAP_FLASH = 2;
// SYSAHBCLKCTRL clock enables.
static const uint32_t LPC_AHBCLK_FLASHREG = 1u << 3;
static const uint32_t LPC_AHBCLK_GPIO = 1u << 6;
static const uint32_t LPC_AHBCLK_UART = 1u << 12;
static const uint32_t LPC_AHBCLK_IOCON = 1u << 16;
// MAINCLKSEL and SYSPLLCLKSEL sources.
static const uint32_t LPC_MAINCLK_IRC = 0;
static const uint32_t LPC_MAINCLK_PLL_INPUT = 1;
static const uint32_t LPC_MAINCLK_WDT_OSC = 2;
static const uint32_t LPC_MAINCLK_PLL_OUTPUT = 3;
static const uint32_t LPC_PLLCLK_IRC = 0;
// SYSPLLCTRL: bits 4:0 MSEL (M = MSEL + 1), bits 6:5 PSEL (P = 2^PSEL); the
// output is M times the input, and the oscillator inside (2 x P x output) must
// run from 156 to 320 MHz.
static const uint32_t LPC_PLL_CCO_MIN_HZ = 156000000;
static const uint32_t LPC_PLL_CCO_MAX_HZ = 320000000;
static const uint32_t LPC_SYSPLLSTAT_LOCK = 1u << 0;
// The main clock the PLL makes from the IRC: M = 4, P = 2 (MSEL 3, PSEL 1),
// the oscillator inside at 192 MHz. It locks in about LPC_PLL_LOCK_US.
static const uint32_t LPC_PLL_MAIN_HZ = 48000000;
static const uint32_t LPC_SYSPLLCTRL_48MHZ = 0x23;
static const uint32_t LPC_SYSPLLCTRL_MSEL_MASK = 0x1F;
static const uint32_t LPC_SYSPLLCTRL_PSEL_SHIFT = 5;
static const uint32_t LPC_PLL_LOCK_US = 100;
// SEL registers take effect when their UEN register goes from 0 to 1.
static const uint32_t LPC_CLKUEN_UPDATE = 1;
// PDRUNCFG power-down bits (1 = powered down).
static const uint32_t LPC_PD_IRCOUT = 1u << 0;
static const uint32_t LPC_PD_IRC = 1u << 1;
static const uint32_t LPC_PD_SYSPLL = 1u << 7;
// PDRUNCFG's bits 15:8 must be written with this value.
static const uint32_t LPC_PDRUNCFG_FIXED_MASK = 0xFF00;
static const uint32_t LPC_PDRUNCFG_FIXED = 0xED00;
// FLASHCFG bits 1:0, the flash access time: 0, 1 or 2 for 1, 2 or 3 clocks.
static const uint32_t LPC_FLASHCFG_ACCESS_MASK = 0x3;
static const uint32_t LPC_FLASHCFG_3_CLOCKS = 2;
// The fastest clock of the family (LPC_FLASH_ACCESS_MAX_HZ in lpc_facts.h
// gives the fastest each FLASHCFG access time allows).
static const uint32_t LPC_CORE_MAX_HZ = 50000000;

// IOCON: the pins of UART0, and the function value that routes them to it.
static const uint32_t LPC_IOCON_PIO1_6 = 0x0A4;
static const uint32_t LPC_IOCON_PIO1_7 = 0x0A8;
static const uint32_t LPC_IOCON_FUNC_MASK = 0x7;
static const uint32_t LPC_IOCON_FUNC_UART = 1;
// The last pin register (RI_LOC); every offset from 0 to it is one word.
static const uint32_t LPC_IOCON_LAST = 0x0BC;
// The ISP pin: PIO0_1.
static const uint32_t LPC_ISP_PIN_PORT = 0;
static const uint32_t LPC_ISP_PIN = 1;

static const uint32_t LPC_UART_RBR_THR_DLL = 0x000;
static const uint32_t LPC_UART_IER_DLM = 0x004;
static const uint32_t LPC_UART_IIR_FCR = 0x008;
static const uint32_t LPC_UART_LCR = 0x00C;
static const uint32_t LPC_UART_LSR = 0x014;
static const uint32_t LPC_UART_SCR = 0x01C;
static const uint32_t LPC_UART_FDR = 0x028;
static const uint32_t LPC_UART_LCR_8N1 = 0x03;
static const uint32_t LPC_UART_LCR_WORD_MASK = 0x03; // 3 = 8 bits
static const uint32_t LPC_UART_LCR_PARITY = 0x08;
static const uint32_t LPC_UART_LCR_BREAK = 0x40;
static const uint32_t LPC_UART_LCR_DLAB = 0x80;
static const uint32_t LPC_UART_FCR_ENABLE = 0x01;
static const uint32_t LPC_UART_FCR_RX_RESET = 0x02;
static const uint32_t LPC_UART_FCR_TX_RESET = 0x04;
static const uint32_t LPC_UART_LSR_RDR = 0x01;
static const uint32_t LPC_UART_LSR_OE = 0x02;
static const uint32_t LPC_UART_LSR_FE = 0x08;
static const uint32_t LPC_UART_LSR_THRE = 0x20;
static const uint32_t LPC_UART_LSR_TEMT = 0x40;
static const uint32_t LPC_UART_FDR_RESET = 0x10;     // MULVAL 1, DIVADDVAL 0
static const uint32_t LPC_UART_FDR_MULVAL_SHIFT = 4; // MULVAL in bits 7:4
static const uint32_t LPC_UART_FDR_FIELD_MASK = 0xF; // each field is 4 bits
// Depth of the UART's receive and transmit FIFOs.
static const uint32_t LPC_UART_FIFO_BYTES = 16;
// A frame of 8N1: start bit, eight data bits, stop bit.
static const uint32_t LPC_UART_FRAME_BITS = 10;

// Core peripherals of the Cortex-M0.
static const uint32_t LPC_SCS_BASE = 0xE000E000;
static const uint32_t LPC_SYSTICK_BASE = 0xE000E010;
static const uint32_t LPC_SYSTICK_CSR = 0x0; // offsets from LPC_SYSTICK_BASE
static const uint32_t LPC_SYSTICK_RVR = 0x4;
static const uint32_t LPC_SYSTICK_CVR = 0x8;
static const uint32_t LPC_SYSTICK_CALIB = 0xC;
static const uint32_t LPC_SYSTICK_ENABLE = 1u << 0;
static const uint32_t LPC_SYSTICK_TICKINT = 1u << 1;
static const uint32_t LPC_SYSTICK_CLKSOURCE = 1u << 2; // 1 = the core clock
static const uint32_t LPC_SYSTICK_COUNTFLAG = 1u << 16;
static const uint32_t LPC_SYSTICK_RELOAD_MASK = 0x00FFFFFF;
static const uint32_t LPC_SYSTICK_EXCEPTION = 15;
static const uint32_t LPC_CPUID = 0xE000ED00;
static const uint32_t LPC_CPUID_VALUE = 0x410CC200; // Cortex-M0 r0p0
static const uint32_t LPC_AIRCR = 0xE000ED0C;
static const uint32_t LPC_AIRCR_SYSRESETREQ = 0x05FA0004;
static const uint32_t LPC_AIRCR_KEY = 0x05FA0000;
static const uint32_t LPC_AIRCR_KEY_MASK = 0xFFFF0000;
static const uint32_t LPC_AIRCR_READ = 0xFA050000; // the key reads back reversed
static const uint32_t LPC_SHPR2 = 0xE000ED1C;      // system handler priorities
static const uint32_t LPC_SHPR3 = 0xE000ED20;

#endif
