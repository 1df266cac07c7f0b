// The RAM loader. The boot ROM's "G" starts it in RAM with UART0 at the
// host's rate; it serves the frames of loader/fast_protocol.h on UART0 and
// programs flash through the boot ROM's IAP calls. It runs the main clock at
// 48 MHz from the PLL (the 12 MHz IRC gives none of the fast rates but 750 000
// and 230 400 within the divider's rule), and puts the clocks back as the ROM
// left them before the ROM has the chip again or it is reset. Interrupts stay
// off; SysTick only counts.
//
// Its stack is its own, below its image in the boot ROM's work area (free
// once the loader runs: IAP 57 sets it up afresh), so that its buffer can
// reach up to IAP's 32 bytes at the top of RAM whatever stack "G" left.
//
// The host puts only the boot part (the functions marked BOOT, first in the
// image) into RAM through the boot ROM, whose uuencoded lines are slow; the
// boot part takes the rest of the image raw at the fast rate, checks its
// CRC32 and runs it (fast_params).
#include <stdint.h>

#include "common/lpc_facts_c.h"
#include "common/lpc_uart_divisors.h"
#include "loader/fast_protocol.h"
#include "loader/inflate.h"

_Static_assert(sizeof(struct inflate_work) <= FAST_INFLATE_WORK_BYTES,
               "the inflater's work fits the top of the buffer");

// Filled in by the host before the upload; first in the image (loader.ld).
__attribute__((section(".params"), used)) struct fast_params params;

extern uint8_t _loader_bss_start[], _loader_bss_end[], _loader_rest[], _loader_end[];
extern uint8_t _loader_inflater[];
extern uint8_t _loader_stack_top[];

// The boot part: it runs before the rest of the image is in RAM, so it calls
// nothing outside it (scripts/build-loader.sh checks).
#define BOOT __attribute__((section(".boot")))
// Beside the inflater, last in the image, which the host may leave out:
// called only while inflater_whole.
#define INFLATER __attribute__((section(".inflater"), noinline))

#define REG(address) (*(volatile uint32_t *)(address))
#define UART(offset) REG(LPC_UART0_BASE + (offset))

enum {
    TICKS_MASK = 0x00FFFFFF,
    ARG_WORDS = 3,
    NO_TIMEOUT = 0,
};
// The PLL is given this long to lock before the loader stays on the IRC.
static const uint32_t PLL_LOCK_WAIT_US = 10 * LPC_PLL_LOCK_US;

struct frame {
    uint8_t command;
    uint8_t sequence;
    uint32_t length;
    uint32_t args[ARG_WORDS]; // the payload's first words; FAST_WRITE's data goes to RAM
    int bad_destination;      // FAST_WRITE to RAM outside the buffer
};

// FAST_CRC's answer, kept off the stack, which IAP shares.
__attribute__((section(".noinit"))) static uint32_t crc_values[FAST_CRC_PIECES];
static uint32_t buffer_start, buffer_end;
// The inflater came with the rest of the image, and no FAST_WRITE has
// overwritten it since (the buffer begins where it does).
static int inflater_whole;
static uint32_t clock_last, clock_elapsed;
// SysTick counts the core clock: 12 MHz on the IRC, 48 MHz from the PLL; IAP
// takes the same clock in kHz.
static uint32_t ticks_per_ms;
// UART0's settings that the boot ROM left for the host's ISP rate.
struct uart_setting {
    uint32_t clock_divider; // UARTCLKDIV
    uint32_t divisor;
    uint32_t fraction;
};
static struct uart_setting at_start;
// The clock settings that the boot ROM left, put back before it has the chip
// again; pll_on while the main clock is the PLL's.
static uint32_t start_flashcfg, start_ahb_divider;
static int pll_on;

// The frame just done, and what it answered when it changed flash.
static uint8_t done_command, done_sequence, done_status;
static uint32_t done_result[4];
static uint32_t done_length;

// The CRC32 of each value of a nibble: two lookups a byte, from a table
// small enough to be part of the boot part's image (a table of 256 words
// would take RAM from the buffer).
__attribute__((section(".boot.table"))) static const uint32_t crc_nibbles[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
    0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
    0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

BOOT static uint32_t crc_byte(uint32_t crc, uint8_t byte) {
    crc ^= byte;
    crc = crc_nibbles[crc & 0xF] ^ (crc >> 4);
    return crc_nibbles[crc & 0xF] ^ (crc >> 4);
}

BOOT static uint32_t crc_add(uint32_t crc, const uint8_t *bytes, uint32_t count) {
    const uint8_t *end = bytes + count;
    while (bytes != end) {
        crc = crc_byte(crc, *bytes++);
    }
    return crc;
}

// SysTick counts down over 24 bits; the elapsed ticks add up its steps.
BOOT static uint32_t clock_ticks(void) {
    uint32_t now = REG(LPC_SYSTICK_BASE + LPC_SYSTICK_CVR);
    clock_elapsed += (clock_last - now) & TICKS_MASK;
    clock_last = now;
    return clock_elapsed;
}

// The next received byte, or -1 when none came within `timeout` ticks (0:
// wait for ever).
BOOT static int receive_byte(uint32_t timeout) {
    uint32_t start = clock_ticks();
    while ((UART(LPC_UART_LSR) & LPC_UART_LSR_RDR) == 0) {
        if (timeout != NO_TIMEOUT && clock_ticks() - start >= timeout) {
            return -1;
        }
    }
    return (int)(UART(LPC_UART_RBR_THR_DLL) & 0xFF);
}

// Drops what arrives until the line has been quiet for FAST_QUIET_MS.
static void drain(void) {
    while (receive_byte(FAST_QUIET_MS * ticks_per_ms) >= 0) {
    }
}

static void send_byte(uint8_t byte) {
    while ((UART(LPC_UART_LSR) & LPC_UART_LSR_THRE) == 0) {
    }
    UART(LPC_UART_RBR_THR_DLL) = byte;
}

BOOT static void wait_sent(void) {
    while ((UART(LPC_UART_LSR) & LPC_UART_LSR_TEMT) == 0) {
    }
}

static void answer(uint8_t status, uint8_t sequence, const void *payload, uint32_t length) {
    const uint8_t header[FAST_HEADER_BYTES - 1] = {status, sequence, (uint8_t)length,
                                                   (uint8_t)(length >> 8)};
    uint32_t crc = crc_add(0xFFFFFFFFu, header, sizeof header);
    crc = ~crc_add(crc, payload, length);
    send_byte(FAST_LOADER_START);
    for (uint32_t i = 0; i < sizeof header; i++) {
        send_byte(header[i]);
    }
    const uint8_t *bytes = payload;
    for (uint32_t i = 0; i < length; i++) {
        send_byte(bytes[i]);
    }
    for (int i = 0; i < FAST_CRC_BYTES; i++) {
        send_byte((uint8_t)(crc >> (8 * i)));
    }
}

static void answer_status(const struct frame *f, uint8_t status) {
    answer(status, f->sequence, 0, 0);
}

// Where FAST_WRITE's data goes, or 0 when the range leaves the buffer.
static uint8_t *write_destination(uint32_t address, uint32_t count) {
    if (address < buffer_start || address > buffer_end || count > buffer_end - address) {
        return 0;
    }
    if (address < (uint32_t)_loader_end) {
        inflater_whole = 0;
    }
    return (uint8_t *)address;
}

// Receives one frame. FAST_OK, FAST_DAMAGED (the line quiet again), or -1
// when no frame began within `first_timeout` ticks.
static int receive_frame(struct frame *f, uint32_t first_timeout) {
    const uint32_t idle = FAST_GAP_MS * ticks_per_ms;
    int byte;
    do {
        byte = receive_byte(first_timeout);
        if (byte < 0) {
            return -1;
        }
    } while (byte != FAST_HOST_START);
    uint8_t header[FAST_HEADER_BYTES - 1];
    for (uint32_t i = 0; i < sizeof header; i++) {
        if ((byte = receive_byte(idle)) < 0) {
            return FAST_DAMAGED;
        }
        header[i] = (uint8_t)byte;
    }
    f->command = header[0];
    f->sequence = header[1];
    f->length = header[2] | (uint32_t)header[3] << 8;
    f->bad_destination = 0;
    if (f->length > FAST_PAYLOAD_MAX) {
        drain();
        return FAST_DAMAGED;
    }
    uint32_t crc = crc_add(0xFFFFFFFFu, header, sizeof header);
    // FAST_WRITE_DEFLATED's bytes go to RAM as FAST_WRITE's do.
    int writes = f->command == FAST_WRITE || f->command == FAST_WRITE_DEFLATED;
    uint32_t arg_bytes = writes ? 4 : sizeof f->args;
    uint8_t *args = (uint8_t *)f->args;
    uint8_t *destination = 0;
    for (uint32_t i = 0; i < f->length; i++) {
        if ((byte = receive_byte(idle)) < 0) {
            return FAST_DAMAGED;
        }
        crc = crc_byte(crc, (uint8_t)byte);
        if (i < arg_bytes) {
            args[i] = (uint8_t)byte;
            if (i == 3 && writes) {
                destination = write_destination(f->args[0], f->length - 4);
                f->bad_destination = destination == 0;
            }
        } else if (destination != 0) {
            *destination++ = (uint8_t)byte;
        }
    }
    uint32_t sent = 0;
    for (int i = 0; i < FAST_CRC_BYTES; i++) {
        if ((byte = receive_byte(idle)) < 0) {
            return FAST_DAMAGED;
        }
        sent |= (uint32_t)byte << (8 * i);
    }
    if (sent != ~crc) {
        drain();
        return FAST_DAMAGED;
    }
    return FAST_OK;
}

BOOT static uint32_t iap(uint32_t command, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                         uint32_t result[4]) {
    uint32_t table[5] = {command, p0, p1, p2, p3};
    ((void (*)(uint32_t *, uint32_t *))LPC_IAP_ENTRY)(table, result);
    return result[0];
}

// Answers an IAP failure, or returns 0 when the call succeeded.
static int iap_failed(const struct frame *f, uint32_t command, const uint32_t result[4]) {
    if (result[0] == LPC_CMD_SUCCESS) {
        return 0;
    }
    done_result[0] = command;
    done_result[1] = result[0];
    done_result[2] = result[1];
    done_result[3] = result[2];
    done_status = FAST_IAP_FAILED;
    done_length = sizeof done_result;
    answer(done_status, f->sequence, done_result, done_length);
    return 1;
}

// One IAP call of a command; answers its failure, or returns 0.
static int iap_step(const struct frame *f, uint32_t command, uint32_t p0, uint32_t p1, uint32_t p2,
                    uint32_t p3) {
    uint32_t result[4];
    iap(command, p0, p1, p2, p3, result);
    return iap_failed(f, command, result);
}

static int in_range(uint32_t address, uint32_t count, uint32_t start, uint32_t end) {
    return address >= start && address <= end && count <= end - address;
}

// A range the loader may read: flash or RAM.
static int readable(uint32_t address, uint32_t count) {
    return in_range(address, count, LPC_FLASH_BASE, LPC_FLASH_BASE + params.flash_size) ||
           in_range(address, count, LPC_RAM_BASE, params.ram_end);
}

static int sectors_valid(uint32_t first, uint32_t last) {
    return first <= last && last < params.flash_size / LPC_SECTOR_SIZE;
}

BOOT static struct uart_setting uart_now(void) {
    struct uart_setting setting;
    setting.clock_divider = REG(LPC_SYSCON_BASE + LPC_SYSCON_UARTCLKDIV) & 0xFF;
    UART(LPC_UART_LCR) = LPC_UART_LCR_DLAB | LPC_UART_LCR_8N1;
    setting.divisor = (UART(LPC_UART_IER_DLM) & 0xFF) << 8 | (UART(LPC_UART_RBR_THR_DLL) & 0xFF);
    UART(LPC_UART_LCR) = LPC_UART_LCR_8N1;
    setting.fraction = UART(LPC_UART_FDR) & 0xFF;
    return setting;
}

// With the line idle: a rate set while a byte moves garbles it.
BOOT static void set_uart(const struct uart_setting *setting) {
    REG(LPC_SYSCON_BASE + LPC_SYSCON_UARTCLKDIV) = setting->clock_divider;
    UART(LPC_UART_LCR) = LPC_UART_LCR_DLAB | LPC_UART_LCR_8N1;
    UART(LPC_UART_RBR_THR_DLL) = setting->divisor & 0xFF;
    UART(LPC_UART_IER_DLM) = setting->divisor >> 8;
    UART(LPC_UART_LCR) = LPC_UART_LCR_8N1;
    UART(LPC_UART_FDR) = setting->fraction;
    UART(LPC_UART_IIR_FCR) = LPC_UART_FCR_ENABLE | LPC_UART_FCR_RX_RESET;
}

// PDRUNCFG with the PLL powered down or up; its bits 15:8 written as required.
BOOT static void power_pll(int on) {
    uint32_t value = REG(LPC_SYSCON_BASE + LPC_SYSCON_PDRUNCFG) & ~LPC_PDRUNCFG_FIXED_MASK;
    value = on ? value & ~LPC_PD_SYSPLL : value | LPC_PD_SYSPLL;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_PDRUNCFG) = value | LPC_PDRUNCFG_FIXED;
}

BOOT static void select_main_clock(uint32_t source) {
    REG(LPC_SYSCON_BASE + LPC_SYSCON_MAINCLKSEL) = source;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_MAINCLKUEN) = 0;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_MAINCLKUEN) = LPC_CLKUEN_UPDATE;
}

BOOT static void set_flash_access(uint32_t access) {
    uint32_t flashcfg = REG(LPC_FLASHCTRL_BASE + LPC_FLASHCTRL_FLASHCFG);
    REG(LPC_FLASHCTRL_BASE + LPC_FLASHCTRL_FLASHCFG) =
        (flashcfg & ~LPC_FLASHCFG_ACCESS_MASK) | (access & LPC_FLASHCFG_ACCESS_MASK);
}

// The main clock at 48 MHz from the PLL, with the line idle; UART0's clock
// divided by four, so that the boot ROM's divisors keep the host's rate.
// Without a lock in time, the PLL is powered down again and the IRC stays.
BOOT static void clock_up(void) {
    start_flashcfg = REG(LPC_FLASHCTRL_BASE + LPC_FLASHCTRL_FLASHCFG);
    start_ahb_divider = REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSAHBCLKDIV) & 0xFF;
    set_flash_access(LPC_FLASHCFG_3_CLOCKS);
    power_pll(0);
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSPLLCLKSEL) = LPC_PLLCLK_IRC;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSPLLCLKUEN) = 0;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSPLLCLKUEN) = LPC_CLKUEN_UPDATE;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSPLLCTRL) = LPC_SYSPLLCTRL_48MHZ;
    power_pll(1);
    uint32_t start = clock_ticks();
    while ((REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSPLLSTAT) & LPC_SYSPLLSTAT_LOCK) == 0) {
        if (clock_ticks() - start >= PLL_LOCK_WAIT_US * (LPC_IRC_HZ / 1000000)) {
            power_pll(0);
            set_flash_access(start_flashcfg);
            return;
        }
    }
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSAHBCLKDIV) = 1;
    wait_sent();
    uint32_t multiple = LPC_PLL_MAIN_HZ / LPC_IRC_HZ;
    REG(LPC_SYSCON_BASE + LPC_SYSCON_UARTCLKDIV) = at_start.clock_divider * multiple;
    select_main_clock(LPC_MAINCLK_PLL_OUTPUT);
    at_start.clock_divider *= multiple;
    ticks_per_ms = LPC_PLL_MAIN_HZ / 1000;
    pll_on = 1;
}

// The clocks and UART0 as the boot ROM left them, the PLL powered down.
BOOT static void clock_down(void) {
    wait_sent();
    if (pll_on) {
        select_main_clock(LPC_MAINCLK_IRC);
        at_start.clock_divider /= LPC_PLL_MAIN_HZ / LPC_IRC_HZ;
        REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSAHBCLKDIV) = start_ahb_divider;
        power_pll(0);
        set_flash_access(start_flashcfg);
        ticks_per_ms = LPC_IRC_HZ / 1000;
        pll_on = 0;
    }
    set_uart(&at_start);
}

static void greet(uint8_t sequence) {
    const struct fast_greeting greeting = {FAST_PROTOCOL_VERSION, buffer_start,
                                           buffer_end - buffer_start,
                                           pll_on ? LPC_PLL_MAIN_HZ : LPC_IRC_HZ};
    answer(FAST_OK, sequence, &greeting, sizeof greeting);
}

// Waits FAST_CONFIRM_MS for a FAST_PING at the rate just set and greets it;
// without one, goes back to the old setting.
static void confirm_rate(const struct uart_setting *old) {
    const uint32_t window = FAST_CONFIRM_MS * ticks_per_ms;
    uint32_t start = clock_ticks();
    for (;;) {
        uint32_t waited = clock_ticks() - start;
        if (waited >= window) {
            break;
        }
        struct frame confirm;
        int result = receive_frame(&confirm, window - waited);
        if (result == FAST_OK && confirm.command == FAST_PING) {
            greet(confirm.sequence);
            return;
        }
    }
    set_uart(old);
}

// Switches to the new rate, and back unless a FAST_PING confirms it.
static void set_rate(const struct frame *f) {
    struct uart_setting setting = {1, f->args[0], f->args[1]};
    if (setting.divisor == FAST_RATE_AT_START && setting.fraction == 0) {
        setting = at_start;
    }
    if (f->length != 8 || !lpc_uart_divisors_legal(setting.divisor, setting.fraction)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    answer_status(f, FAST_OK);
    wait_sent();
    struct uart_setting old = uart_now();
    set_uart(&setting);
    confirm_rate(&old);
}

static void erase(const struct frame *f) {
    uint32_t first = f->args[0], last = f->args[1];
    if (f->length != 8 || !sectors_valid(first, last)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    if (iap_step(f, LPC_IAP_PREPARE, first, last, 0, 0) ||
        iap_step(f, LPC_IAP_ERASE, first, last, ticks_per_ms, 0)) {
        return;
    }
    done_status = FAST_OK;
    done_length = 0;
    answer_status(f, FAST_OK);
}

static int copy_size_valid(uint32_t count) {
    return count == 256 || count == 512 || count == 1024 || count == 4096;
}

static void copy(const struct frame *f) {
    uint32_t flash = f->args[0], ram = f->args[1], count = f->args[2];
    if (f->length != 12 || !copy_size_valid(count) || flash % LPC_COPY_UNIT != 0 ||
        !in_range(flash, count, LPC_FLASH_BASE, LPC_FLASH_BASE + params.flash_size) ||
        ram % 4 != 0 || !in_range(ram, count, buffer_start, buffer_end)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    uint32_t first = flash / LPC_SECTOR_SIZE, last = (flash + count - 1) / LPC_SECTOR_SIZE;
    if (iap_step(f, LPC_IAP_PREPARE, first, last, 0, 0) ||
        iap_step(f, LPC_IAP_COPY, flash, ram, count, ticks_per_ms) ||
        iap_step(f, LPC_IAP_COMPARE, flash, ram, count, 0)) {
        return;
    }
    done_status = FAST_OK;
    done_length = 0;
    answer_status(f, FAST_OK);
}

static void crc(const struct frame *f) {
    uint32_t address = f->args[0], count = f->args[1], piece = f->args[2];
    if (f->length != 12 || piece == 0 || !readable(address, count)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    uint32_t pieces = 0;
    for (uint32_t offset = 0; offset < count; offset += piece) {
        if (pieces == FAST_CRC_PIECES || piece > count - offset) {
            answer_status(f, FAST_BAD_ARGUMENT);
            return;
        }
        crc_values[pieces++] = ~crc_add(0xFFFFFFFFu, (const uint8_t *)(address + offset), piece);
    }
    answer(FAST_OK, f->sequence, crc_values, pieces * sizeof crc_values[0]);
}

static void read(const struct frame *f) {
    uint32_t address = f->args[0], count = f->args[1];
    if (f->length != 8 || count > FAST_DATA_MAX || !readable(address, count)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    answer(FAST_OK, f->sequence, (const void *)address, count);
}

// The inflater's view of a range: above the inflater, below its work.
INFLATER static int inflatable(uint32_t address, uint32_t count) {
    return in_range(address, count, (uint32_t)_loader_end, buffer_end - FAST_INFLATE_WORK_BYTES);
}

// Inflates what FAST_WRITE_DEFLATED stored, and checks the count and CRC32 of
// what came out.
INFLATER static void write_deflated(const struct frame *f) {
    const uint32_t *header = (const uint32_t *)f->args[0];
    uint32_t sent = f->length - 4;
    if (f->length < 4 + FAST_DEFLATED_HEADER_BYTES || f->args[0] % 4 != 0 ||
        buffer_end - buffer_start < FAST_INFLATE_WORK_BYTES || !inflatable(f->args[0], sent)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    uint32_t address = header[0], count = header[1], crc = header[2];
    if (!inflatable(address, count)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    uint32_t produced = 0;
    uint32_t result = (uint32_t)inflate_raw(
        (struct inflate_work *)(buffer_end - FAST_INFLATE_WORK_BYTES), (uint8_t *)address, count,
        (const uint8_t *)(header + 3), sent - FAST_DEFLATED_HEADER_BYTES, &produced);
    if (result == INFLATE_OK &&
        (produced != count || ~crc_add(0xFFFFFFFFu, (const uint8_t *)address, count) != crc)) {
        result = (uint32_t)INFLATE_BAD;
    }
    if (result != INFLATE_OK) {
        answer(FAST_INFLATE_FAILED, f->sequence, &result, sizeof result);
        return;
    }
    answer_status(f, FAST_OK);
}

static void blank_check(const struct frame *f) {
    uint32_t first = f->args[0], last = f->args[1];
    if (f->length != 8 || !sectors_valid(first, last)) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    if (!iap_step(f, LPC_IAP_BLANK_CHECK, first, last, 0, 0)) {
        answer_status(f, FAST_OK);
    }
}

// The boot ROM's ISP again, with its clocks, and its vectors at 0, as it
// expects them.
BOOT static void reinvoke_isp(void) {
    clock_down();
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSMEMREMAP) = LPC_REMAP_BOOT_ROM;
    uint32_t result[4];
    iap(LPC_IAP_REINVOKE_ISP, 0, 0, 0, 0, result);
}

static void leave(const struct frame *f) {
    answer_status(f, FAST_OK);
    wait_sent();
    if (f->command == FAST_RUN) {
        clock_down();
        REG(LPC_AIRCR) = LPC_AIRCR_SYSRESETREQ;
        for (;;) {
        }
    }
    reinvoke_isp();
}

static void serve(const struct frame *f) {
    int changes_flash = f->command == FAST_ERASE || f->command == FAST_COPY;
    if (changes_flash && f->command == done_command && f->sequence == done_sequence) {
        answer(done_status, f->sequence, done_result, done_length);
        return;
    }
    done_command = f->command;
    done_sequence = f->sequence;
    if (f->bad_destination) {
        answer_status(f, FAST_BAD_ARGUMENT);
        return;
    }
    switch (f->command) {
    case FAST_PING:
        greet(f->sequence);
        break;
    case FAST_SET_RATE:
        set_rate(f);
        break;
    case FAST_ERASE:
        erase(f);
        break;
    case FAST_WRITE:
        answer_status(f, f->length >= 4 ? FAST_OK : FAST_BAD_ARGUMENT);
        break;
    case FAST_COPY:
        copy(f);
        break;
    case FAST_CRC:
        crc(f);
        break;
    case FAST_READ:
        read(f);
        break;
    case FAST_BLANK_CHECK:
        blank_check(f);
        break;
    case FAST_RUN:
    case FAST_REINVOKE_ISP:
        leave(f);
        break;
    default:
        // (A case of its own would take more code.)
        if (f->command == FAST_WRITE_DEFLATED && inflater_whole) {
            write_deflated(f);
            break;
        }
        answer_status(f, FAST_UNKNOWN_COMMAND);
        break;
    }
}

// After the boot part: greets the host, at once at the rate the boot ROM
// left, or, at the fast rate the boot part set, once a FAST_PING there
// confirms it (without one, back at the boot ROM's rate); then serves frames.
__attribute__((noreturn, noinline)) static void loader_main(void) {
    // The buffer begins at the inflater, which the host uses or leaves out
    // (or overwrites with plain chunks).
    buffer_start = (uint32_t)_loader_inflater;
    inflater_whole = _loader_rest + params.rest_bytes == _loader_end;
    uint32_t top = params.ram_end - LPC_IAP_RAM_TOP_BYTES;
    buffer_end = params.ram_end > LPC_RAM_BASE && top > buffer_start ? top : buffer_start;
    if (params.rest_bytes != 0 && params.divisor != FAST_RATE_AT_START) {
        confirm_rate(&at_start);
    } else {
        greet(0);
    }
    for (;;) {
        struct frame f;
        int result = receive_frame(&f, NO_TIMEOUT);
        if (result == FAST_OK) {
            serve(&f);
        } else {
            // The command done last stays remembered: a damaged resend of it
            // must not make the next one carry it out again.
            answer(FAST_DAMAGED, 0, 0, 0);
        }
    }
}

// Takes the rest of the image raw, at the rate it is set to; 1 when all of
// it came (none when it came through the boot ROM).
BOOT static int receive_rest(void) {
    uint32_t timeout = FAST_CONFIRM_MS * ticks_per_ms;
    for (uint32_t i = 0; i < params.rest_bytes; i++) {
        int byte = receive_byte(timeout);
        if (byte < 0) {
            return 0;
        }
        _loader_rest[i] = (uint8_t)byte;
        if (i < sizeof params.rest_head && byte != (int)((params.rest_head >> (8 * i)) & 0xFF)) {
            return 0;
        }
        timeout = FAST_GAP_MS * ticks_per_ms;
    }
    return 1;
}

// The entry, at "G": the loader's own stack, then loader_boot.
__attribute__((section(".boot.entry"), naked, noreturn)) void loader_entry(void) {
    __asm volatile("ldr r0, =_loader_stack_top\n"
                   "mov sp, r0\n"
                   "b loader_boot\n"
                   ".ltorg\n");
}

// Sets the chip up, takes the rest of the image when the host sends it, and
// runs it; a rest that does not come whole, or a PLL that does not lock
// while a rest is to come at a fast rate, hands the chip back to the boot
// ROM's ISP, at its rate, for the host to try again there. The host sends the
// rest FAST_SWITCH_MS after the boot ROM's answer to "G": so the clock and
// the fast rate come first, once that answer has left.
__attribute__((section(".boot"), noreturn, used)) void loader_boot(void) {
    __asm volatile("cpsid i");
    for (uint8_t *p = _loader_bss_start; p != _loader_bss_end; p++) {
        *p = 0;
    }
    ticks_per_ms = LPC_IRC_HZ / 1000;
    at_start = uart_now();
    REG(LPC_SYSTICK_BASE + LPC_SYSTICK_RVR) = TICKS_MASK;
    REG(LPC_SYSTICK_BASE + LPC_SYSTICK_CVR) = 0;
    REG(LPC_SYSTICK_BASE + LPC_SYSTICK_CSR) = LPC_SYSTICK_ENABLE | LPC_SYSTICK_CLKSOURCE;
    clock_last = REG(LPC_SYSTICK_BASE + LPC_SYSTICK_CVR);
    clock_up();
    int fast_rest = params.rest_bytes != 0 && params.divisor != FAST_RATE_AT_START;
    if (fast_rest && !pll_on) {
        reinvoke_isp();
    }
    if (fast_rest) {
        const struct uart_setting fast = {1, params.divisor, params.fraction};
        set_uart(&fast);
    } else {
        UART(LPC_UART_IIR_FCR) = LPC_UART_FCR_ENABLE;
    }
    // Flash at 0, so that the first 512 bytes read as flash and not as the
    // boot ROM's vectors.
    REG(LPC_SYSCON_BASE + LPC_SYSCON_SYSMEMREMAP) = LPC_REMAP_FLASH;
    // (A rest that came through the boot ROM is empty here, its CRC32 0.)
    if (!receive_rest() ||
        ~crc_add(0xFFFFFFFFu, _loader_rest, params.rest_bytes) != params.rest_crc) {
        reinvoke_isp();
    }
    loader_main();
}
