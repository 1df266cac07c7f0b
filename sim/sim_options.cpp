/*
 * Turns the command line into a sim_config and builds the --help text, both from one table, so
 * that a row's syntax, help and effect stay together. The parser splits an argument into name and
 * value, finds the name in `options` and calls that row's apply function, which checks the value
 * and writes it to the configuration through option_state. A failure comes back as -1 with a
 * message in `error`, and the first one ends the parse. The part ID is the exception to direct
 * writing: it waits in option_state until the arguments are read. The help text walks the same
 * table between a fixed head and tail.
 */
#include "sim/sim_options.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_help.h"

namespace {

// Ends with the line feed after "Options:", so the first table row that sim_options_help appends
// starts on a line of its own. The text opens right after the parenthesis, because a line break
// there would print as an empty first line.
const char *const usage_head = R"(Usage: lorva_sim [options]
       lorva_sim --tell SOCKET isp|boot
       lorva_sim --replay FILE [--link PATH]
       lorva_sim --version

Simulates an LPC111x/LPC11Cxx chip whose boot ROM is in UART ISP mode, on a
pseudo-terminal, and runs its code on an emulated Cortex-M0. The first line
of standard output is the device to open; then lorva_sim serves any number of
connections, one after another, until SIGTERM or SIGINT.

--tell resets a serving lorva_sim through its control socket SOCKET: isp with
the ISP pin held low (it enters the ISP), boot with it high (it starts its
code when the vector table checksum is valid). It prints the chip's state
afterwards ("ok isp", "ok running"). --version prints the version, and the
processor's.

--replay plays the chip's side of a wire log (lorva_prog -wire-log) instead of
a chip: it answers what the host sends with what the chip sent after it in the
log, once the host has set the line's rate and XON/XOFF as the log has them.
At the first point where the host sends other bytes than the log, or leaves
the line otherwise for 5 s, it reports both sides' bytes on standard error and
exits with 1. On SIGTERM or SIGINT it exits with 0 and a summary when the host
did all the log shows, and with 1 and where the host stopped otherwise.

Options:
)";

// Appended after the last option; the line break right after the parenthesis is part of the
// output. The %FAULTS% marker has to stay in the text, since sim_options_help searches for it and
// puts the fault list in its place. The figures quoted here are plain text and have to be kept in
// step with the models by hand.
const char *const usage_tail = R"(
Timing: unless --fast is given, traffic in both directions moves at the baud
rate the connected program set on the device (N/10 bytes a second), erasing
takes 100 ms a command (one sector or a run of them) and programming 1 ms per
256 bytes.

Clock: the chip's clock (the pacing, the busy times, the running code and
its windows) follows the wall clock. When the machine keeps lorva_sim from
running for a while, the chip catches up at once: its code runs the time it
missed in one go and bytes that came meanwhile arrive late for it. With
--virtual-time the chip's clock stands still instead: it moves on by at most
what lorva_sim meant to wait and 1 ms more between two looks, so that the
chip's timing is exact in its own time however loaded the machine is, and a
host on a loaded machine finds a slower chip, never one that ran ahead of it.

Receive buffer: the chip takes the bytes it receives one at a time, and only
when it is not busy sending, erasing, programming or handling a line; until
then they wait in 80 bytes (the UART's 16-byte FIFO and 64 bytes in the boot
ROM). With --xon-xoff the chip sends XOFF (DC3) when 32 bytes wait and XON
(DC1) when they are down to 8, and a byte that finds 80 waiting is lost. A
program that sets IXON on the device gets the behaviour of an adapter that
honours XOFF itself: it stops within two bytes and resumes at XON (or, with
IXANY, at any other byte from the chip). With --fast the chip takes every
byte at once and the buffer never fills.

Echo: until "A 0" the chip echoes what it receives, in the --echo form. A
host that sends "Synchronized" and CR LF gets back, for the forms:
  A     Synchronized\r\nOK\r\n     (lines taken at their LF)
  B     Synchronized\rOK\r\n        (lines taken at their CR or a lone LF)
  C     Synchronized\rOK\r\n\n      (C still echoes the LF after "A 0")
  bare  SynchronizedOK\r\n
--lone-lf CRLF makes C's last \n a \r\n, LFLF a \n\n; a line ended by LF
alone comes back with that echo in every form but bare. The lines the chip
sends end as --line-end says. Empty lines, and a stray CR or LF, are ignored,
during the handshake too. In forms B and C the code started by "G" receives
the LF that followed the line's CR.

%FAULTS%
Control socket: one command a line, one answer line ("ok ..." or "error ..."):
  reset                pulse RESET: the chip restarts; it enters ISP mode when the
                       ISP pin is low or flash holds no valid code, otherwise it
                       runs the code from the vectors in flash
  reset low | reset high   hold RESET low, release it
  isp low | isp high   set the ISP pin (PIO0_1)
  state                answer the state (isp, running, crashed, reset, disconnected)
  gpio                 answer each port's pin levels and directions,
                       PIOn=LEVELS/DIRECTIONS in hexadecimal
  pin PIOn_m           answer one pin: high or low, output or input, and how
                       often its level changed
  help                 list the commands

State file, one "key value" line each:
  state      isp | running | crashed | reset | disconnected
  reason     why the chip is in that state
  part       the part's name
  crp        none | crp1 | crp2 | crp3 | no_isp (read from flash 0x2FC at reset)
  locked     yes until "U 23130" unlocks, no after
  echo       on | off
  handshake  autobaud | sync | frequency | done ("-" outside ISP mode)
  transfer   none | write | read (a "W" or "R" in progress)
  isp_pin    low | high
  resets     resets since start
  cpu        off | running | stopped (by cpu_anomaly)
  cpu_start  where the code started (the reset vector or the G address), or -
  cpu_instructions   instructions the code ran since it started
  cpu_pc     where the code stopped, or -
  cpu_anomaly        why the code stopped ("access to unmodelled 0x40038000"), or -
  uart0_baud the rate UART0's divisors give, or - without a UART clock
  xoffs_sent XOFFs sent (--xon-xoff)
  bytes_lost bytes lost to a full receive buffer (--xon-xoff)
  anomalies  the number of things the host did that a real boot ROM would
             punish (see sim/README.md), then for each of the first 32 a line
  anomaly    KIND TEXT, KIND one of data_line, checksum, unerased, rom_ram,
             in_transfer, baud, frequency, overrun, go_line_end

Running code: after "G", or a reset with the ISP pin high and valid vectors,
the emulated Cortex-M0 runs the chip's flash and RAM in real time (one
instruction a cycle of the core clock). UART0's bytes reach the device at the
rate the code sets; SYSCON, IOCON, GPIO, SysTick, FLASHCFG, AIRCR and the IAP
calls are modelled, and an access to anything else stops the code. --fast
leaves the running code's timing as it is. See sim/README.md.
)";

// An unsigned number: decimal, or hexadecimal after 0x (a leading 0 alone
// does not make it octal). Returns 0, or -1 for anything else.
int parse_unsigned(const char *text, uint64_t *value) {
    // The base is chosen here instead of passing 0 to strtoull, which would read "010" as octal 8;
    // this way it is 10. An empty text ends at the first comparison, so text[1] is read only after
    // a '0'.
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    // The ctype functions take an unsigned char value or EOF, so a negative plain char has to be
    // converted first.
    unsigned char first = static_cast<unsigned char>(*digits);
    // strtoull would skip leading spaces and accept a sign, turning "-1" into the largest 64-bit
    // number. Asking for a digit up front refuses that, and also "" and a bare "0x".
    if (!(hex ? std::isxdigit(first) : std::isdigit(first))) {
        return -1;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    unsigned long long number = std::strtoull(digits, &end, hex ? 16 : 10);
    // errno catches numbers beyond 64 bits, and the end pointer catches trailing text such as
    // "12k". `*value` is not written on failure, which apply_seed relies on when it passes a
    // configuration field directly.
    if (errno != 0 || *end != '\0') {
        return -1;
    }
    *value = number;
    return 0;
}

// The 32-bit form of parse_unsigned. The range is checked while the number still has 64 bits, so
// 4294967296 is refused instead of being cut down to 0. `*value` keeps its old content on failure.
int parse_number(const char *text, uint32_t *value) {
    uint64_t number = 0;
    if (parse_unsigned(text, &number) != 0 || number > 0xFFFFFFFFull) {
        return -1;
    }
    *value = static_cast<uint32_t>(number);
    return 0;
}

// Splits at the first dot and reads both sides as whole numbers: "1.7" gives 1 and 7, while
// "1.2.3" fails because "2.3" is not a number. The minor part is a number and not a decimal
// fraction, so "1.07" equals "1.7" and "1.10" is ten.
int parse_version(const char *text, sim_chip_config *chip) {
    const char *dot = std::strchr(text, '.');
    if (dot == nullptr) {
        return -1;
    }
    // The major part needs a copy, because parse_number expects its text to end with a terminator
    // and not with the dot. The minor part already ends where the argument does.
    std::string major(text, dot);
    uint32_t high = 0;
    uint32_t low = 0;
    // Both halves are limited to 0 to 255. An empty half, as in "1." or ".7", is already refused
    // by parse_number.
    if (parse_number(major.c_str(), &high) != 0 || parse_number(dot + 1, &low) != 0 || high > 255 ||
        low > 255) {
        return -1;
    }
    // The chip is touched only once both halves are valid, so a bad version leaves the previous
    // one whole.
    chip->boot_major = high;
    chip->boot_minor = low;
    return 0;
}

// Cuts one word off the front of `rest` in each pass. "1,2,3" fails in the third pass, where a
// comma is missing, and "1,2,3,4,5" in the fourth, where one is left over.
int parse_uid(const char *text, sim_chip_config *chip) {
    std::string rest = text;
    uint32_t words[4];
    for (int i = 0; i < 4; i++) {
        size_t comma = rest.find(',');
        // The first three words must have a comma after them and the fourth must not; the two
        // conditions differ exactly when that rule is broken.
        if ((comma == std::string::npos) != (i == 3)) {
            return -1;
        }
        // For the last word `comma` is npos, and substr then takes everything that is left. An
        // empty word, as in "1,,3,4", is refused by parse_number.
        std::string word = rest.substr(0, comma);
        if (parse_number(word.c_str(), &words[i]) != 0) {
            return -1;
        }
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    // Copied in one step after all four words have been read, so a bad list does not leave a
    // half-changed ID. W0 goes first, each word in the byte order of the machine running the
    // simulator.
    std::memcpy(chip->uid, words, sizeof words);
    return 0;
}

// What the apply functions share during one parse. `config` belongs to the caller of
// sim_options_parse and is written directly. The flag beside `part_id` is needed because 0 is an
// ID that can be asked for, so the number alone cannot tell whether --part-id was given.
struct option_state {
    sim_config *config;
    bool part_id_given = false;
    uint32_t part_id = 0;
};

using apply_function = int (*)(option_state *state, const std::string &value, std::string *error);

// One option: its name, what its value looks like (nullptr for a flag), its
// help text (a line feed continues it on the next line) and what it does.
struct option_entry {
    // Includes the leading dashes, as it is compared with the whole argument up to any '='.
    const char *name;
    const char *value;
    const char *help;
    // Returns 0, or -1 after filling `error`. It is nullptr for --help, which the parser handles
    // itself before it looks at the table.
    apply_function apply;
};

// Returns -1 in every case, so a caller can report and fail in one statement. `expected` is
// appended as it is and therefore brings its own leading space: --boot-version 1 gives "bad value
// for --boot-version: '1' (expected MAJOR.MINOR)".
int bad_value(const char *name, const std::string &value, const char *expected,
              std::string *error) {
    *error = std::string("bad value for ") + name + ": '" + value + "'" + expected;
    return -1;
}

// The name has to match a row of the part table exactly, lower case included, so "LPC1114" is
// refused. The part is set at once, unlike the ID from --part-id.
int apply_part(option_state *state, const std::string &value, std::string *error) {
    const sim_part *part = sim_part_find(value.c_str());
    if (part == nullptr) {
        *error = "unknown part '" + value + "' (see --help)";
        return -1;
    }
    sim_chip_config_set_part(&state->config->chip, part);
    return 0;
}

// Only records the ID; sim_options_parse writes it to the chip at the end. When the option is
// repeated, the last value counts.
int apply_part_id(option_state *state, const std::string &value, std::string *error) {
    if (parse_number(value.c_str(), &state->part_id) != 0) {
        return bad_value("--part-id", value, "", error);
    }
    state->part_id_given = true;
    return 0;
}

// parse_version knows nothing of options and only answers 0 or -1; the message is added here, so
// that it names the option and its form. The other parsing helpers are used in the same way.
int apply_boot_version(option_state *state, const std::string &value, std::string *error) {
    if (parse_version(value.c_str(), &state->config->chip) != 0) {
        return bad_value("--boot-version", value, " (expected MAJOR.MINOR)", error);
    }
    return 0;
}

int apply_uid(option_state *state, const std::string &value, std::string *error) {
    if (parse_uid(value.c_str(), &state->config->chip) != 0) {
        return bad_value("--uid", value, " (expected four words separated by commas)", error);
    }
    return 0;
}

// Shared by the options that take a path. It refuses an empty one, which `--flash=` or an empty
// quoted argument would give, and checks nothing else: whether the file exists or can be created
// does not show here.
int set_path(const char *name, std::string *target, const std::string &value, std::string *error) {
    if (value.empty()) {
        *error = std::string(name) + " needs a path";
        return -1;
    }
    *target = value;
    return 0;
}

int apply_flash(option_state *state, const std::string &value, std::string *error) {
    return set_path("--flash", &state->config->flash_file, value, error);
}

int apply_state(option_state *state, const std::string &value, std::string *error) {
    return set_path("--state", &state->config->state_file, value, error);
}

int apply_link(option_state *state, const std::string &value, std::string *error) {
    return set_path("--link", &state->config->link_path, value, error);
}

int apply_control(option_state *state, const std::string &value, std::string *error) {
    return set_path("--control", &state->config->control_path, value, error);
}

// Flags have the same signature as options with a value, so that both fit the one function pointer
// in the table. The parser hands them an empty string, which they ignore, and they cannot fail.
int apply_fast(option_state *state, const std::string &, std::string *) {
    state->config->fast = true;
    return 0;
}

int apply_virtual_time(option_state *state, const std::string &, std::string *) {
    state->config->virtual_time = true;
    return 0;
}

// Clears a field where the other flags set one: the guard is a property of the chip that the
// option takes away.
int apply_no_ram_guard(option_state *state, const std::string &, std::string *) {
    state->config->chip.ram_guard = false;
    return 0;
}

// A named choice of an option's value.
template <typename value_type> struct choice {
    const char *name;
    value_type value;
};

// Sets *field to the value the choice named `value` stands for. 0, or -1 with
// the error naming the option and the names it takes (`expected`).
template <typename value_type, size_t count>
int choose(const char *option, const choice<value_type> (&choices)[count], const char *expected,
           const std::string &value, value_type *field, std::string *error) {
    // The comparison is exact, so "crlf" does not match "CRLF". The number of rows is deduced from
    // the array, and the value type must be the same in the table and in `field`. When nothing
    // matches, `field` keeps its value.
    for (const choice<value_type> &entry : choices) {
        if (value == entry.name) {
            *field = entry.value;
            return 0;
        }
    }
    return bad_value(option, value, expected, error);
}

// A new line end needs a row here and also its name in the message below and in the help text of
// `options`, as neither is derived from the table. The same goes for --echo and --lone-lf.
int apply_line_end(option_state *state, const std::string &value, std::string *error) {
    static const choice<sim_line_end> ends[] = {{"CRLF", SIM_LINE_END_CRLF},
                                                {"LF", SIM_LINE_END_LF},
                                                {"CR", SIM_LINE_END_CR},
                                                {"LFCR", SIM_LINE_END_LFCR}};
    return choose("--line-end", ends, " (expected CRLF, LF, CR or LFCR)", value,
                  &state->config->chip.line_end, error);
}

int apply_echo(option_state *state, const std::string &value, std::string *error) {
    static const choice<sim_echo_form> forms[] = {
        {"A", SIM_ECHO_A}, {"B", SIM_ECHO_B}, {"C", SIM_ECHO_C}, {"bare", SIM_ECHO_BARE}};
    return choose("--echo", forms, " (expected A, B, C or bare)", value,
                  &state->config->chip.echo_form, error);
}

int apply_lone_lf(option_state *state, const std::string &value, std::string *error) {
    static const choice<sim_lone_lf> echoes[] = {
        {"LF", SIM_LONE_LF_LF}, {"CRLF", SIM_LONE_LF_CRLF}, {"LFLF", SIM_LONE_LF_LFLF}};
    return choose("--lone-lf", echoes, " (expected LF, CRLF or LFLF)", value,
                  &state->config->chip.lone_lf, error);
}

int apply_xon_xoff(option_state *state, const std::string &, std::string *) {
    state->config->chip.receive.xon_xoff = true;
    return 0;
}

// The limit of 10000000 is ten seconds for each line. 0 is accepted and is the documented default.
int apply_line_time(option_state *state, const std::string &value, std::string *error) {
    uint32_t microseconds = 0;
    if (parse_number(value.c_str(), &microseconds) != 0 || microseconds > 10'000'000) {
        return bad_value("--line-time", value, " (expected microseconds, at most 10000000)", error);
    }
    state->config->chip.line_us = microseconds;
    return 0;
}

// Adds to a list where the other options replace a value, so each --fault counts and they stay in
// command-line order. sim_fault_parse gets `error` directly, since the message depends on the
// fault's own syntax.
int apply_fault(option_state *state, const std::string &value, std::string *error) {
    sim_fault fault;
    if (sim_fault_parse(value.c_str(), &fault, error) != 0) {
        return -1;
    }
    state->config->chip.faults.push_back(fault);
    return 0;
}

// Uses the 64-bit parser, so seeds above 4294967295 are accepted. The field can be passed straight
// in because a failed parse does not write to it.
int apply_seed(option_state *state, const std::string &value, std::string *error) {
    if (parse_unsigned(value.c_str(), &state->config->chip.seed) != 0) {
        return bad_value("--seed", value, "", error);
    }
    return 0;
}

// Every option, in the order --help lists them. --part's entry is followed
// by the list of parts.
const option_entry options[] = {
    {"--part", "NAME", "part to simulate (default lpc1114):", apply_part},
    {"--part-id", "ID", "part ID answered to \"J\" (decimal, or hexadecimal with 0x)",
     apply_part_id},
    {"--boot-version", "M.N", "boot code version answered to \"K\" (default 1.7)",
     apply_boot_version},
    {"--uid", "W0,W1,W2,W3", "the four unique ID words answered to \"N\"", apply_uid},
    {"--flash", "FILE",
     "raw flash contents: loaded at start (bytes the file does\n"
     "not supply read 0xFF; a missing file means erased flash),\n"
     "saved after every flash change and at exit",
     apply_flash},
    {"--state", "FILE", "the chip's state, rewritten on every change (see below)", apply_state},
    {"--link", "PATH", "also create PATH as a symbolic link to the device", apply_link},
    {"--control", "PATH",
     "listen on the Unix socket PATH for RESET and ISP pin\n"
     "commands (see below); without it the ISP pin is held\n"
     "low, so the chip always starts in ISP mode",
     apply_control},
    {"--fast", nullptr, "no pacing at the baud rate, no erase or programming time", apply_fast},
    {"--virtual-time", nullptr,
     "the chip's clock stands still while the machine keeps\n"
     "lorva_sim waiting, instead of catching up with the wall\n"
     "clock (see below)",
     apply_virtual_time},
    {"--no-ram-guard", nullptr,
     "let \"W\" overwrite the boot ROM's own RAM (0x1000017C to\n"
     "0x1000025B and the top 288 bytes) instead of crashing",
     apply_no_ram_guard},
    {"--line-end", "END",
     "end the lines the chip sends with CRLF (the default),\n"
     "LF, CR or LFCR",
     apply_line_end},
    {"--echo", "FORM",
     "how the chip echoes a line while echo is on (see below):\n"
     "B (the default) takes the line at its CR, answers at once\n"
     "and never echoes the LF of a CR LF; C echoes that LF after\n"
     "the answer; A echoes the whole line, taken at its LF,\n"
     "then answers; bare is A without echoing CR and LF",
     apply_echo},
    {"--lone-lf", "ECHO",
     "how the chip echoes a lone LF (one with no CR before it,\n"
     "and in form C the LF after a CR): LF (the default), CRLF\n"
     "or LFLF",
     apply_lone_lf},
    {"--xon-xoff", nullptr,
     "software flow control: XOFF when the receive buffer is\n"
     "nearly full, XON when it has drained; bytes that find it\n"
     "full are lost (see below)",
     apply_xon_xoff},
    {"--line-time", "US",
     "the time the boot ROM takes to handle each line it\n"
     "receives, in microseconds (default 0); it takes no\n"
     "bytes meanwhile",
     apply_line_time},
    {"--fault", "FAULT", "misbehave on purpose; may be repeated (see below)", apply_fault},
    {"--seed", "N", "seed for the random choices of faults (default 1)", apply_seed},
    {"--help", nullptr, "show this text", nullptr},
};

// Names must match in full; abbreviations such as "--virtual" are not recognised. The result
// points into the constant table and stays valid for the whole run.
const option_entry *find_option(const std::string &name) {
    for (const option_entry &entry : options) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

// Works from left to right and applies each option as it is read. Settings without an option keep
// what the caller put in `config`, so defaults must be there beforehand. Nothing is rolled back on
// an error: the options before the bad one have already changed `config`.
int sim_options_parse(int argc, const char *const *argv, sim_config *config, bool *help,
                      std::string *error) {
    option_state state{config};
    *help = false;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        // Ends the parse at once, so mistakes after --help are not reported, while those before it
        // are. A --help that follows an option needing a value is not seen here, because that
        // option takes it as its value.
        if (argument == "--help" || argument == "-h") {
            *help = true;
            return 0;
        }
        // rfind with position 0 can match only at the start, which makes it a prefix test. A lone
        // "--" passes and is then refused as an unknown option.
        if (argument.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + argument + "' (see --help)";
            return -1;
        }
        // Only the first '=' separates, so `--link=a=b` gives the path "a=b". Without one,
        // `equals` is npos and the substr below returns the whole argument.
        size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        const option_entry *option = find_option(name);
        // The row for --help has no apply function. The plain option was handled above, so this
        // test stops `--help=x` before a null pointer is called.
        if (option == nullptr || option->apply == nullptr) {
            *error = "unknown option " + name + " (see --help)";
            return -1;
        }
        std::string value;
        // A flag refuses any '=', even with nothing after it, as in `--fast=`.
        if (option->value == nullptr) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return -1;
            }
        } else if (equals != std::string::npos) {
            // May be empty; whether that is allowed is left to the apply function.
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            // Moving `i` on keeps the loop from reading the value as an option of its own. The
            // next argument is taken whatever it looks like, so a value may begin with dashes.
            value = argv[++i];
        } else {
            *error = name + " needs a value";
            return -1;
        }
        if (option->apply(&state, value, error) != 0) {
            return -1;
        }
    }
    // Written after the loop so that a --part further right cannot replace an ID given explicitly:
    // `--part-id 5 --part lpc1111` ends with ID 5, as does the reverse order.
    if (state.part_id_given) {
        config->chip.part_id = state.part_id;
    }
    return 0;
}

// Rows appear in table order, with the known parts slipped in behind --part. The part list comes
// from sim_part_list, so a new part shows up here without any change to this function.
std::string sim_options_help() {
    std::string text = usage_head;
    for (const option_entry &entry : options) {
        std::string name = entry.name;
        if (entry.value != nullptr) {
            name += std::string(" ") + entry.value;
        }
        text += sim_help_entry(2, 23, name, entry.help);
        // Compares the name with its placeholder already joined on. Changing either in the table
        // makes this test fail silently, and the part list then vanishes from the help.
        if (name == "--part NAME") {
            int count = 0;
            const sim_part *list = sim_part_list(&count);
            for (int i = 0; i < count; i++) {
                char line[160];
                // Gives, for instance, "lpc1114   LPC1114FBD48/302, 32 KB flash, 8 KB RAM". Names
                // are padded to nine characters; the longer lpc1114fn28 pushes its description to
                // the right. snprintf cuts a line that would not fit the buffer.
                std::snprintf(line, sizeof line, "%-9s %s, %u KB flash, %u KB RAM", list[i].name,
                              list[i].description, list[i].flash_size / 1024,
                              list[i].ram_size / 1024);
                text += sim_help_entry(23, 25, "", line);
            }
        }
    }
    std::string tail = usage_tail;
    // 8 is the length of the marker. If the marker were gone from usage_tail, find would return
    // npos and replace would throw std::out_of_range.
    tail.replace(tail.find("%FAULTS%"), 8, sim_fault_help());
    return text + tail;
}
