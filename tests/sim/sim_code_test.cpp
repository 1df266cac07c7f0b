// Code on the simulated chip's processor, driven in memory on a clock of the
// test's own: the firmware fixture from its vectors, routines started by "G",
// the peripherals' rules, IAP, and what stops the code.
#include "sim_test_support.h"

#include "common/lpc_facts.h"
#include "sim/sim_iap.h"
#include "sim/sim_peripherals.h"
#include "tests/support/thumb_routines.h"

using simtest::bytes;
using simtest::test_chip;

namespace {

// Where IAP's callers in these tests keep their stack: clear of the tables.
constexpr uint32_t iap_caller_sp = LPC_RAM_BASE + 0x1000;

// The firmware tests use this and release the ISP pin before power-on, so that the chip boots from
// flash. With the default configuration the pin is low at reset, as the AIRCR test shows.
sim_chip_config driven() {
    sim_chip_config config;
    config.pins_driven = true;
    return config;
}

// Puts `code` into RAM at `address` with "W" and starts it with "G", the
// line ended by `go_end`: LF alone, as a sound host ends it, leaves the code
// nothing of it.
void start_in_ram(test_chip *t, const bytes &code, uint32_t address = 0x10000300,
                  const std::string &go_end = "\n") {
    t->isp();
    ASSERT_EQ(t->command("U 23130"), "0\r\n");
    ASSERT_EQ(t->command("W " + std::to_string(address) + " " + std::to_string(code.size())),
              "0\r\n");
    ASSERT_EQ(simtest::send_blocks(t, code).back(), "OK\r\n");
    ASSERT_EQ(t->send("G " + std::to_string(address) + " T" + go_end), "0\r\n");
}

// A chip that takes a line at its CR (forms B and C) has started the code
// when the LF of a CR LF comes: the code receives it, and the witness records
// that the host sent it. Form A takes the line at that LF.
TEST(sim_code, the_lf_after_a_go_line_taken_at_its_cr_reaches_the_code_and_is_recorded) {
    const struct {
        sim_echo_form form;
        const char *go_end;
        uint64_t recorded;
    } cases[] = {
        {SIM_ECHO_B, "\r\n", 1}, {SIM_ECHO_C, "\r\n", 1}, {SIM_ECHO_B, "\n", 0},
        {SIM_ECHO_B, "\r", 0},   {SIM_ECHO_A, "\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + " " + printable(c.go_end));
        sim_chip_config config;
        config.echo_form = c.form;
        test_chip t(config);
        start_in_ram(&t, routines::hello(), 0x10000300, c.go_end);
        EXPECT_EQ(t.state("state"), "running");
        EXPECT_EQ(t.chip.anomalies.count, c.recorded) << t.anomalies();
        if (c.recorded != 0) {
            EXPECT_NE(t.anomalies().find("anomaly go_line_end "), std::string::npos);
        }
    }
}

// The boot ROM's ISP again (IAP 57) with the flash still mapped at 0 is
// recorded: the manual does not say that the ROM maps its vectors back.
TEST(sim_code, reinvoking_the_isp_with_the_flash_at_0_is_recorded) {
    for (uint8_t remap : {LPC_REMAP_FLASH, LPC_REMAP_BOOT_ROM}) {
        SCOPED_TRACE(remap);
        test_chip t;
        start_in_ram(&t, routines::reinvoke_isp_with_remap(remap));
        t.run_us(20000);
        EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
        EXPECT_EQ(t.chip.reason, "ISP reinvoked by IAP 57");
        const bool recorded = remap != LPC_REMAP_BOOT_ROM;
        EXPECT_EQ(t.chip.anomalies.count, recorded ? 1u : 0u) << t.anomalies();
        EXPECT_EQ(t.anomalies().find("anomaly remap IAP 57 with SYSMEMREMAP 2, not the boot "
                                     "ROM's vectors at 0 as it left them") != std::string::npos,
                  recorded);
    }
}

// Puts a little-endian word together from its highest byte down: 78 56 34 12 in RAM gives
// 0x12345678. The address must lie in RAM with three more bytes after it, as the index is not
// checked here.
uint32_t ram_word(const test_chip &t, uint32_t address) {
    uint32_t word = 0;
    for (int k = 3; k >= 0; k--) {
        word = (word << 8) | t.chip.memory.ram[address - LPC_RAM_BASE + static_cast<uint32_t>(k)];
    }
    return word;
}

TEST(sim_code, the_firmware_boots_from_its_vectors_greets_at_its_rate_and_sleeps) {
    test_chip t(driven());
    t.load_firmware();
    sim_chip_set_isp(&t.chip, false);
    t.power_on();
    EXPECT_EQ(t.chip.mode, SIM_MODE_RUNNING);
    EXPECT_EQ(t.state("cpu"), "running");
    EXPECT_EQ(t.state("cpu_start"), "0x000000C2");
    // 32 bytes at 115385 baud take 2.8 ms of the chip's time (which starts
    // with the first step, a millisecond in).
    const std::string early = t.run_us(3000);
    // About 2 ms of line time have passed, enough for some 23 of the 32 bytes at most, so the
    // greeting must have begun but cannot be complete.
    EXPECT_FALSE(early.empty());
    EXPECT_LT(early.size(), fixture_greeting.size());
    EXPECT_EQ(early + t.run_us(2000), fixture_greeting);
    EXPECT_EQ(t.state("uart0_baud"), "115385");
    t.send("ping\r\n");
    EXPECT_EQ(t.run_us(5000), "ping\r\n");
    // A second of blinking, nearly all of it asleep in WFI between SysTick
    // interrupts: a few instructions a millisecond, not 12000.
    t.run_us(1000000);
    // The lower bound shows that the code kept running, the upper one that it slept: a second
    // without sleep would come to about 12 million.
    const uint64_t instructions = std::stoull(t.state("cpu_instructions"));
    EXPECT_GT(instructions, 1000u);
    EXPECT_LT(instructions, 100000u);
    EXPECT_EQ(t.state("cpu"), "running");
    EXPECT_EQ(t.state("cpu_anomaly"), "-");
}

TEST(sim_code, the_line_holds_few_bytes_on_their_way_to_the_uart) {
    test_chip t(driven());
    t.load_firmware();
    sim_chip_set_isp(&t.chip, false);
    EXPECT_EQ(sim_chip_input_room(&t.chip), SIZE_MAX) << "the boot ROM takes what comes";
    t.power_on();
    t.run_us(5000);
    EXPECT_EQ(sim_chip_input_room(&t.chip), SIM_CODE_LINE_BYTES);
    // Bytes still on their way are taken off the room, and it is whole again once the UART has
    // received them.
    t.send(std::string(40, 'x'));
    EXPECT_EQ(sim_chip_input_room(&t.chip), SIM_CODE_LINE_BYTES - 40);
    // 40 bytes at 115200 baud: 3.5 ms on the line.
    EXPECT_EQ(t.run_us(10000), std::string(40, 'x'));
    EXPECT_EQ(
        sim_chip_input_room(&t.chip),
        SIM_CODE_LINE_BYTES); // A faster line holds the bytes of SIM_CODE_LINE_US, so that the UART
    // does not run dry between the host's steps: 250 bytes at 500000 baud.
    sim_chip_line_rate(&t.chip, 500000);
    // A byte takes ten bits with its start and stop bit, so 250 bytes at 500000 baud are 5 ms of
    // line time.
    EXPECT_EQ(sim_chip_input_room(&t.chip), 250u);
}

TEST(sim_code, a_line_at_another_rate_carries_other_bytes) {
    test_chip t(driven());
    t.load_firmware();
    sim_chip_set_isp(&t.chip, false);
    // Half the firmware's rate, set before power-on so that the greeting meets the mismatch from
    // its first byte.
    sim_chip_line_rate(&t.chip, 57600);
    t.power_on();
    const std::string garbled = t.run_us(20000);
    EXPECT_FALSE(garbled.empty());
    EXPECT_NE(garbled, fixture_greeting);
}

// Divisors the manual leaves undefined (500 000 from 12 MHz: DL 1 with the
// fraction 1/2) garble both ways; the legal ones of the same clock do not.
TEST(sim_uart, divisors_that_break_the_rule_garble_every_byte) {
    const struct {
        uint32_t dll;
        uint32_t fdr;
        uint32_t line_baud;
        bool defined;
    } cases[] = {{1, 0x21, 500000, false}, {1, 0x10, 750000, true}, {3, 0xC1, 230400, true}};
    for (const auto &c : cases) {
        sim_uart uart;
        sim_uart_reset(&uart);
        uart.clock_hz = 12000000;
        uart.tx_routed = uart.rx_routed = true;
        uart.lcr = LPC_UART_LCR_8N1;
        uart.dll = c.dll;
        uart.fdr = c.fdr;
        uart.line_baud = c.line_baud;
        EXPECT_EQ(sim_uart_defined(&uart), c.defined) << c.dll;
        EXPECT_EQ(sim_uart_rate(&uart) != 0, c.defined) << c.dll;
        ASSERT_EQ(sim_uart_write(&uart, LPC_UART_RBR_THR_DLL, 0x41, 0), 0);
        sim_uart_receive(&uart, 0x42, 0);
        ASSERT_EQ(sim_uart_advance(&uart, 1'000'000'000), 0);
        EXPECT_EQ(uart.sent == "A", c.defined) << c.dll;
        ASSERT_EQ(uart.rx_fifo.size(), 1u);
        EXPECT_EQ(uart.rx_fifo.front() == 0x42, c.defined) << c.dll;
        EXPECT_EQ(uart.framing_error, !c.defined) << c.dll;
    }
}

TEST(sim_uart, each_byte_is_sampled_at_the_receivers_rate) {
    struct rate_case {
        double sender;
        double receiver;
        bool same; // every byte arrives as sent
    };
    // A receiver that samples in the middle of a bit looks at the stop bit 9.5 of its own bits
    // after the start edge. From 115200 to 120000 baud that is 9.12 sender bits, and to 110000 it
    // is 9.95; both fall between 9 and 10, inside the stop bit. At twice or half the rate the
    // samples land in other bits.
    const rate_case cases[] = {
        {115385, 115200, true}, {115200, 120000, true}, {115200, 110000, true},
        {115200, 57600, false}, {57600, 115200, false}, {230400, 115200, false},
    };
    for (const rate_case &c : cases) {
        int wrong = 0;
        int framing_errors = 0;
        for (int value = 0; value < 256; value++) {
            bool framing_error = false;
            uint8_t seen =
                sim_uart_sample(static_cast<uint8_t>(value), c.sender, c.receiver, &framing_error);
            wrong += seen != value;
            framing_errors += framing_error;
        }
        // Rates that agree must give neither a wrong value nor a framing error for any of the 256
        // bytes.
        EXPECT_EQ(wrong == 0 && framing_errors == 0, c.same) << c.sender << " to " << c.receiver;
        if (!c.same) {
            // One wrong byte would not do: at a factor of two more than half of the values must
            // change.
            EXPECT_GT(wrong, 128) << c.sender << " to " << c.receiver;
        }
    }
}

TEST(sim_code, a_busy_loop_runs_its_budget_a_step_and_falls_behind_only_so_far) {
    test_chip t;
    // A branch to itself never sleeps, so the step's budget is what ends the run.
    start_in_ram(&t, routines::thumb({0xE7FE})); // b .
    // A whole second at once: one step's worth of instructions, no more, and
    // the code is then due again at once, though no further behind than it
    // may fall.
    sim_output output;
    // Stepping at 0 first makes the next call a jump of a full second.
    sim_chip_advance(&t.chip, 0, &output);
    sim_chip_advance(&t.chip, 1000000, &output);
    EXPECT_EQ(t.state("cpu_instructions"), std::to_string(SIM_CODE_STEP_INSTRUCTIONS));
    EXPECT_EQ(sim_chip_next_us(&t.chip), 1000000 - SIM_CODE_MAX_LAG_US);
}

// The host's steps a microsecond apart: a dozen instructions each, so that
// runs end before every block of the routine's loops, and after each byte it
// sends. Each run goes on exactly where the last one ended.
TEST(sim_code, runs_that_end_anywhere_go_on_where_they_ended) {
    test_chip t;
    start_in_ram(&t, routines::hello());
    std::string said;
    for (int64_t now_us = 0; now_us < 5000; ++now_us) {
        sim_output output;
        sim_chip_advance(&t.chip, now_us, &output);
        // Output is gathered step by step, so a byte lost or sent twice where one run ends and the
        // next begins would spoil the text.
        said += sim_output_text(&output);
    }
    EXPECT_EQ(said, routines::HELLO_TEXT);
    EXPECT_EQ(t.state("cpu_anomaly"), "-");
}

struct stop_case {
    const char *name;
    bytes code; // run from RAM by "G"; empty: the "G" line alone
    // Null means that start_in_ram loads and starts `code`; otherwise nothing is loaded and "G"
    // runs what the chip already holds at that address.
    const char *go;
    const char *anomaly;
};

TEST(sim_code, what_the_model_does_not_cover_stops_the_code) {
    // The jump into the boot ROM loads r0 from the word behind its two instructions and branches
    // there. The halfwords 0x0201 and 0x1FFF make 0x1FFF0201, whose lowest bit selects Thumb, so
    // the code goes to 0x1FFF0200. 0xDE00 is an encoding that ARM keeps undefined. "G 512" starts
    // at 0x200, where erased flash reads as 0xFF bytes, which are no instruction either.
    const stop_case cases[] = {
        {"an unmodelled address", routines::read_word(0x40038000), nullptr,
         "access to unmodelled 0x40038000"},
        {"an unmodelled register", routines::read_word(LPC_SYSCON_BASE + 0x004), nullptr,
         "access to unmodelled 0x40048004"},
        {"a store into flash", routines::write_word(0x1000, 1), nullptr,
         "write to flash at 0x00001000 (flash is written by IAP only)"},
        {"a jump into the boot ROM", routines::thumb({0x4800, 0x4700, 0x0201, 0x1FFF}), nullptr,
         "the code went to 0x1FFF0200, where the model has no code (only the IAP entry of the "
         "boot ROM is)"},
        {"vectors in RAM", routines::write_word(LPC_SYSCON_BASE + LPC_SYSCON_SYSMEMREMAP, 1),
         nullptr, "SYSMEMREMAP 1 is not modelled: only the boot ROM (0) and flash (2) are"},
        {"an undefined instruction", routines::thumb({0xDE00}), nullptr,
         "an undefined instruction at 0x10000300"},
        {"the boot ROM's vectors",
         {},
         "G 0 T",
         "ran the boot ROM's vectors at 0x00000000 (SYSMEMREMAP maps the boot ROM at 0; its "
         "code is not modelled)"},
        {"erased flash", {}, "G 512 T", "an undefined instruction at 0x00000200"},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_chip t;
        if (c.go == nullptr) {
            start_in_ram(&t, c.code);
        } else {
            t.isp();
            t.command("U 23130");
            ASSERT_EQ(t.command(c.go), "0\r\n");
        }
        t.run_us(5000);
        EXPECT_EQ(t.chip.mode, SIM_MODE_CRASHED);
        EXPECT_EQ(t.state("cpu"), "stopped");
        EXPECT_EQ(t.state("cpu_anomaly"), c.anomaly);
        EXPECT_EQ(t.chip.reason, std::string("the code stopped: ") + c.anomaly);
        // The place of the stop stays readable in the state; "-" is what a field shows when it has
        // nothing to tell.
        EXPECT_NE(t.state("cpu_pc"), "-");
        t.send("?");
        EXPECT_EQ(t.run_us(1000), "") << "a stopped chip answers nothing";
        // A reset is the way out of the crashed mode, and it leads back to the ISP, which answers
        // "?" again.
        t.reset();
        EXPECT_EQ(t.send("?"), "Synchronized\r\n") << "until it is reset";
    }
}

struct access_case {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // before the access, in order
    uint32_t address;
    // In bytes: 1 is the access that the anomaly text calls 8-bit.
    unsigned size;
    bool write;
    const char *anomaly;
};

// The peripherals' rules, one access at a time, from the state after reset.
TEST(sim_peripherals, accesses_the_chip_could_not_make_stop_the_code) {
    const uint32_t syscon = LPC_SYSCON_BASE;
    const uint32_t pll_on = 0xEDF0 & ~LPC_PD_SYSPLL;
    const access_case cases[] = {
        {"UART0 without its clock",
         {},
         LPC_UART0_BASE + LPC_UART_LSR,
         4,
         false,
         "access to UART0 at 0x40008014 while its clock is off (SYSAHBCLKCTRL 0x1000)"},
        {"IOCON without its clock",
         {},
         LPC_IOCON_BASE,
         4,
         true,
         "access to IOCON at 0x40044000 while its clock is off (SYSAHBCLKCTRL 0x10000)"},
        {"a byte access",
         {},
         syscon + LPC_SYSCON_SYSAHBCLKCTRL,
         1,
         false,
         "8-bit access to 0x40048080 is not modelled: only aligned words are"},
        {"a modem register",
         {{syscon + LPC_SYSCON_SYSAHBCLKCTRL, 0x1FFFF}},
         LPC_UART0_BASE + 0x10,
         4,
         false,
         "access to unmodelled 0x40008010"},
        {"a GPIO interrupt register",
         {},
         LPC_GPIO_BASE + 0x8010,
         4,
         false,
         "access to unmodelled 0x50008010"},
        {"the NVIC", {}, 0xE000E100, 4, true, "access to unmodelled 0xE000E100"},
        {"SysTick on its reference clock",
         {},
         LPC_SYSTICK_BASE + LPC_SYSTICK_CSR,
         4,
         true,
         "SysTick on its reference clock (CLKSOURCE 0) is not modelled"},
        {"the PLL's oscillator too fast",
         {{syscon + LPC_SYSCON_PDRUNCFG, pll_on}, {syscon + LPC_SYSCON_SYSPLLCTRL, 0x23}},
         syscon + LPC_SYSCON_MAINCLKSEL,
         4,
         true,
         nullptr},
        {"the PLL chosen while powered down",
         {{syscon + LPC_SYSCON_MAINCLKSEL, LPC_MAINCLK_PLL_OUTPUT},
          {syscon + LPC_SYSCON_MAINCLKUEN, 0}},
         syscon + LPC_SYSCON_MAINCLKUEN,
         4,
         true,
         "the main clock is the PLL's output while the PLL is powered down"},
        {"48 MHz with one flash clock",
         {{syscon + LPC_SYSCON_PDRUNCFG, pll_on},
          {syscon + LPC_SYSCON_SYSPLLCTRL, 0x23}, // M 4, P 2: CCO 192 MHz
          {LPC_FLASHCTRL_BASE + LPC_FLASHCTRL_FLASHCFG, 0},
          {syscon + LPC_SYSCON_MAINCLKSEL, LPC_MAINCLK_PLL_OUTPUT},
          {syscon + LPC_SYSCON_MAINCLKUEN, 0}},
         syscon + LPC_SYSCON_MAINCLKUEN,
         4,
         true,
         "flash access time FLASHCFG 0 is too short for 48 MHz"},
    };
    for (const access_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_peripherals p;
        sim_peripherals_reset(&p, 0x2540102B);
        for (const auto &[address, value] : c.writes) {
            ASSERT_EQ(sim_peripherals_write(&p, address, 4, value, 0), 0) << p.anomaly;
        }
        uint32_t value = c.address == syscon + LPC_SYSCON_MAINCLKUEN ? 1 : 0;
        if (c.address == LPC_SYSTICK_BASE) {
            value = LPC_SYSTICK_ENABLE;
        }
        // Late enough for the PLL to have locked.
        const int64_t later_ps = 1'000'000'000;
        int result = c.write ? sim_peripherals_write(&p, c.address, c.size, value, later_ps)
                             : sim_peripherals_read(&p, c.address, c.size, later_ps, &value);
        EXPECT_EQ(result, c.anomaly == nullptr ? 0 : -1);
        EXPECT_EQ(p.anomaly, c.anomaly == nullptr ? "" : c.anomaly);
    }
}

TEST(sim_peripherals, the_pll_runs_the_core_and_uart_clocks) {
    sim_peripherals p;
    sim_peripherals_reset(&p, 0x2540102B);
    const uint32_t syscon = LPC_SYSCON_BASE;
    EXPECT_EQ(sim_peripherals_cycle_ps(&p), 83333);
    const std::pair<uint32_t, uint32_t> writes[] = {
        {syscon + LPC_SYSCON_PDRUNCFG, 0xEDF0 & ~LPC_PD_SYSPLL},
        {syscon + LPC_SYSCON_SYSPLLCTRL, 0x23}, // 48 MHz
        {syscon + LPC_SYSCON_MAINCLKSEL, LPC_MAINCLK_PLL_OUTPUT},
        {syscon + LPC_SYSCON_MAINCLKUEN, 0},
        {syscon + LPC_SYSCON_MAINCLKUEN, 1},
        {syscon + LPC_SYSCON_SYSAHBCLKCTRL, 0x1FFFF},
        {syscon + LPC_SYSCON_UARTCLKDIV, 4}, // 12 MHz for the UART
    };
    // The PLL locks LPC_PLL_LOCK_US after it is powered up with its settings.
    const int64_t locked_ps = int64_t{LPC_PLL_LOCK_US} * 1'000'000;
    int64_t now_ps = 0;
    for (const auto &[address, value] : writes) {
        if (address == syscon + LPC_SYSCON_MAINCLKSEL) {
            uint32_t stat = 0;
            ASSERT_EQ(
                sim_peripherals_read(&p, syscon + LPC_SYSCON_SYSPLLSTAT, 4, locked_ps - 1, &stat),
                0);
            EXPECT_EQ(stat, 0u);
            now_ps = locked_ps;
            ASSERT_EQ(sim_peripherals_read(&p, syscon + LPC_SYSCON_SYSPLLSTAT, 4, now_ps, &stat),
                      0);
            EXPECT_EQ(stat, LPC_SYSPLLSTAT_LOCK);
        }
        ASSERT_EQ(sim_peripherals_write(&p, address, 4, value, now_ps), 0) << p.anomaly;
    }
    EXPECT_EQ(sim_syscon_core_hz(&p.syscon), 48000000u);
    EXPECT_EQ(sim_peripherals_cycle_ps(&p), 20833);
    EXPECT_EQ(p.uart.clock_hz, 12000000u);
}

TEST(sim_peripherals, the_pll_output_before_its_lock_is_an_anomaly) {
    sim_peripherals p;
    sim_peripherals_reset(&p, 0x2540102B);
    const uint32_t syscon = LPC_SYSCON_BASE;
    const std::pair<uint32_t, uint32_t> writes[] = {
        {syscon + LPC_SYSCON_PDRUNCFG, 0xEDF0 & ~LPC_PD_SYSPLL},
        {syscon + LPC_SYSCON_SYSPLLCTRL, 0x23},
        {syscon + LPC_SYSCON_MAINCLKSEL, LPC_MAINCLK_PLL_OUTPUT},
        {syscon + LPC_SYSCON_MAINCLKUEN, 0},
    };
    for (const auto &[address, value] : writes) {
        ASSERT_EQ(sim_peripherals_write(&p, address, 4, value, 0), 0) << p.anomaly;
    }
    EXPECT_EQ(sim_peripherals_write(&p, syscon + LPC_SYSCON_MAINCLKUEN, 4, 1, 50'000'000), -1);
    EXPECT_EQ(p.anomaly, "the main clock is the PLL's output before the PLL has locked "
                         "(SYSPLLSTAT)");
    EXPECT_EQ(sim_peripherals_write(&p, syscon + LPC_SYSCON_PDRUNCFG, 4, 0x00F0, 0), -1);
    EXPECT_EQ(p.anomaly, "PDRUNCFG written with bits 15:8 other than 0xED");
}

TEST(sim_code, iap_calls_program_flash_that_r_then_reads) {
    test_chip t;
    bytes code = routines::iap_copy_to_sector_1();
    // Fills the routine up to the 256 bytes that the IAP copy takes. The routine must not be
    // longer than that, or the unsigned subtraction would wrap round.
    const bytes filler = simtest::pattern(256 - code.size());
    code.insert(code.end(), filler.begin(), filler.end());
    start_in_ram(&t, code);
    t.run_us(300000); // two erases' worth of the chip's time, and more
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(t.chip.reason, "ISP reinvoked by IAP 57");
    EXPECT_EQ(ram_word(t, routines::IAP_RESULT_TABLE), 0u) << "the last status";
    // Sector 1 starts at 0x1000, as sectors are 4 KB. It must now hold the routine's own image
    // from RAM, filler included.
    EXPECT_EQ(bytes(t.chip.memory.flash.begin() + 0x1000, t.chip.memory.flash.begin() + 0x1100),
              code);
    // The reinvoked ISP starts a new session, so the host has to synchronize before it sends "R".
    t.synchronize();
    const std::string first = t.command("R 4096 256");
    ASSERT_EQ(first.substr(0, 3), "0\r\n");
    // The reply holds the status line and the start of the data; what follows the first three
    // characters goes on to the block reader.
    EXPECT_EQ(simtest::receive_blocks(&t, first.substr(3), 256), code);
}

struct iap_case {
    const char *name;
    // The command code and its parameters; the test fills the table up to five words with zeros.
    std::vector<uint32_t> command;
    std::vector<uint32_t> results; // the result table after the call
};

// An IAP call with the command table at 0x10000400 (words of command, the
// rest 0) and the result table at 0x10000420.
sim_iap_outcome iap_call_at_0x400(test_chip *t, std::vector<uint32_t> command) {
    command.resize(5, 0);
    for (uint32_t i = 0; i < 5; i++) {
        for (uint32_t k = 0; k < 4; k++) {
            t->chip.memory.ram[0x400 + 4 * i + k] = static_cast<uint8_t>(command[i] >> (8 * k));
        }
    }
    uint32_t busy_us = 0;
    std::string anomaly;
    return sim_iap_call(&t->chip, LPC_RAM_BASE + 0x400, LPC_RAM_BASE + 0x420, iap_caller_sp,
                        &busy_us, &anomaly);
}

TEST(sim_iap, each_command_follows_the_isp_rules_and_status_codes) {
    const uint32_t ram = LPC_RAM_BASE + 0x800;
    const iap_case cases[] = {
        {"part ID", {54}, {0, 0x2540102B}},
        {"boot code version", {55}, {0, 0x0107}},
        {"UID", {58}, {0, 0x04D2162E, 0x5B3C1E07, 0x8E0F4A92, 0xC55A03F1}},
        {"blank check of erased flash", {53, 1, 7}, {0}},
        {"blank check of written flash", {53, 0, 0}, {8, 0x20, 0x12345678}},
        {"invalid sectors", {53, 3, 8}, {7}},
        {"copy without prepare", {51, 0x1000, ram, 256, 12000}, {9}},
        {"copy of a wrong count", {51, 0x1000, ram, 100, 12000}, {6}},
        {"copy to a misaligned address", {51, 0x1004, ram, 256, 12000}, {3}},
        {"copy from flash", {51, 0x1000, 0x2000, 256, 12000}, {4}},
        {"erase without prepare", {52, 1, 1, 12000}, {9}},
        {"compare that differs", {56, 0x20, ram, 8}, {10, 0}},
        {"compare of a misaligned address", {56, 0x22, ram, 8}, {13}},
        {"an unknown command", {99}, {1}},
    };
    for (const iap_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_chip t;
        t.isp();
        t.put_flash_word(0x20, 0x12345678);
        EXPECT_EQ(iap_call_at_0x400(&t, c.command), SIM_IAP_RETURNS);
        for (size_t i = 0; i < c.results.size(); i++) {
            EXPECT_EQ(ram_word(t, LPC_RAM_BASE + 0x420 + 4 * static_cast<uint32_t>(i)),
                      c.results[i])
                << "result " << i;
        }
    }
}

TEST(sim_iap, tables_outside_memory_stop_the_code_and_reinvoke_enters_the_isp) {
    test_chip t;
    t.isp();
    uint32_t busy_us = 0;
    std::string anomaly;
    EXPECT_EQ(sim_iap_call(&t.chip, 0x40000000, LPC_RAM_BASE, iap_caller_sp, &busy_us, &anomaly),
              SIM_IAP_FAULT);
    EXPECT_EQ(anomaly, "IAP command table at 0x40000000 is outside flash and RAM");
    t.chip.memory.ram[0x400] = 54;
    EXPECT_EQ(sim_iap_call(&t.chip, LPC_RAM_BASE + 0x400, 0x100, iap_caller_sp, &busy_us, &anomaly),
              SIM_IAP_FAULT);
    EXPECT_EQ(anomaly, "IAP result table at 0x00000100 is outside RAM");
    t.chip.memory.ram[0x400] = 57;
    EXPECT_EQ(sim_iap_call(&t.chip, LPC_RAM_BASE + 0x400, LPC_RAM_BASE + 0x420, iap_caller_sp,
                           &busy_us, &anomaly),
              SIM_IAP_ENTERS_ISP);
}

// Copy and erase take the core clock in kHz: another value is recorded.
TEST(sim_iap, a_clock_argument_other_than_the_core_clock_is_an_anomaly) {
    for (uint32_t khz : {12000u, 48000u}) {
        SCOPED_TRACE(khz);
        test_chip t;
        t.isp();
        ASSERT_EQ(iap_call_at_0x400(&t, {LPC_IAP_ERASE, 7, 7, khz}), SIM_IAP_RETURNS);
        EXPECT_EQ(t.chip.anomalies.count, khz == 12000 ? 0u : 1u);
    }
}

// IAP uses up to 128 bytes of stack below the caller's stack pointer: what
// was there is gone, what lies above it stays.
TEST(sim_iap, a_call_takes_the_stack_below_the_callers) {
    test_chip t;
    t.isp();
    const uint32_t sp = LPC_RAM_BASE + 0x800;
    for (uint32_t i = 0x600; i < 0x900; i++) {
        t.chip.memory.ram[i] = 0x33;
    }
    t.chip.memory.ram[0x400] = 54;
    uint32_t busy_us = 0;
    std::string anomaly;
    ASSERT_EQ(
        sim_iap_call(&t.chip, LPC_RAM_BASE + 0x400, LPC_RAM_BASE + 0x420, sp, &busy_us, &anomaly),
        SIM_IAP_RETURNS);
    int changed_below = 0;
    for (uint32_t i = 0x800 - LPC_IAP_STACK_BYTES; i < 0x800; i++) {
        changed_below += t.chip.memory.ram[i] != 0x33 ? 1 : 0;
    }
    EXPECT_GT(changed_below, static_cast<int>(LPC_IAP_STACK_BYTES) / 2);
    for (uint32_t i = 0x600; i < 0x800 - LPC_IAP_STACK_BYTES; i++) {
        ASSERT_EQ(t.chip.memory.ram[i], 0x33) << i;
    }
    for (uint32_t i = 0x800; i < 0x900; i++) {
        ASSERT_EQ(t.chip.memory.ram[i], 0x33) << i;
    }
}

TEST(sim_code, aircr_resets_the_chip_and_held_reset_stops_the_code) {
    test_chip t;
    start_in_ram(&t, routines::write_word(LPC_AIRCR, LPC_AIRCR_SYSRESETREQ));
    t.run_us(2000);
    // The code asked for one reset and got one. The ISP pin is low, so the chip comes up in the
    // ISP and the routine in RAM does not run again.
    EXPECT_EQ(t.chip.resets, 1u);
    EXPECT_EQ(t.chip.mode, SIM_MODE_ISP);
    EXPECT_EQ(t.chip.reason, "ISP pin low at reset");
    EXPECT_EQ(t.state("cpu"), "off");

    test_chip held;
    // The endless loop would go on adding to the instruction count, so a count that stands still
    // for 2 ms shows that held reset stops the processor.
    start_in_ram(&held, routines::thumb({0xE7FE}));
    held.run_us(2000);
    sim_output output;
    sim_chip_set_reset(&held.chip, true, &output);
    EXPECT_EQ(held.state("cpu"), "off");
    const std::string before = held.state("cpu_instructions");
    held.run_us(2000);
    EXPECT_EQ(held.state("cpu_instructions"), before);
}

} // namespace
