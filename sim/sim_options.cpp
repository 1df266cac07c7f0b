#include "sim/sim_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char *const usage_text = R"(Usage: lorva_sim [options]
       lorva_sim --tell SOCKET isp|boot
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

Options:
  --part NAME          part to simulate (default lpc1114):
%PARTS%  --part-id ID         part ID answered to "J" (decimal, or hexadecimal with 0x)
  --boot-version M.N   boot code version answered to "K" (default 1.7)
  --uid W0,W1,W2,W3    the four unique ID words answered to "N"
  --flash FILE         raw flash contents: loaded at start (bytes the file does
                       not supply read 0xFF; a missing file means erased flash),
                       saved after every flash change and at exit
  --state FILE         the chip's state, rewritten on every change (see below)
  --link PATH          also create PATH as a symbolic link to the device
  --control PATH       listen on the Unix socket PATH for RESET and ISP pin
                       commands (see below); without it the ISP pin is held
                       low, so the chip always starts in ISP mode
  --fast               no pacing at the baud rate, no erase or programming time
  --no-ram-guard       let "W" overwrite the boot ROM's own RAM (0x1000017C to
                       0x1000025B and the top 288 bytes) instead of crashing
  --fault FAULT        misbehave on purpose; may be repeated (see below)
  --seed N             seed for the random choices of faults (default 1)
  --help               show this text

Timing: unless --fast is given, traffic in both directions moves at the baud
rate the connected program set on the device (N/10 bytes a second), erasing
takes 100 ms a sector and programming 1 ms per 256 bytes.

Faults, ACTION@POINT[WHEN]:
  ACTION  damage       alter one character of a data block on the wire
                       (W: on its way in, the chip answers RESEND;
                       R: on its way out, the checksum line stays true)
          stop         stop answering until reset
          garbage      send a line of random bytes instead of the answer
          long         send a 300-character line instead of the answer
          hangup       close the device (it disappears; lorva_sim exits)
          refuse=CODE  refuse the command with status CODE
          wrong        give a wrong handshake answer and wait for "?" again
  POINT   sync1, sync2, sync3   the answer to "?", "Synchronized", the frequency
          a command letter      the status line of that command, e.g. J or W
          wdata, rdata          a block of data lines of "W" or of "R" (in a "W"
                                block stop and hangup strike as it begins,
                                garbage and long replace its OK or RESEND; in
                                an "R" block they strike at its middle line)
  WHEN    #N the Nth occurrence (default #1), * every one, %P each with
          probability P percent; every block sent counts, resends included
  damage needs wdata or rdata, refuse a command letter, wrong a sync point.
  Examples: --fault damage@wdata#2  --fault refuse=19@R  --fault stop@rdata%5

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
  cpu        off | running | stopped (by the anomaly below)
  cpu_start  where the code started (the reset vector or the G address), or -
  cpu_instructions   instructions the code ran since it started
  cpu_pc     where the code stopped, or -
  cpu_anomaly        why the code stopped ("access to unmodelled 0x40038000"), or -
  uart0_baud the rate UART0's divisors give, or - without a UART clock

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
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    unsigned char first = static_cast<unsigned char>(*digits);
    if (!(hex ? std::isxdigit(first) : std::isdigit(first))) {
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0') {
        return -1;
    }
    *value = number;
    return 0;
}

int parse_number(const char *text, uint32_t *value) {
    uint64_t number = 0;
    if (parse_unsigned(text, &number) != 0 || number > 0xFFFFFFFFull) {
        return -1;
    }
    *value = static_cast<uint32_t>(number);
    return 0;
}

int parse_version(const char *text, sim_chip_config *chip) {
    const char *dot = std::strchr(text, '.');
    if (dot == nullptr) {
        return -1;
    }
    std::string major(text, dot);
    uint32_t high = 0;
    uint32_t low = 0;
    if (parse_number(major.c_str(), &high) != 0 || parse_number(dot + 1, &low) != 0 || high > 255 ||
        low > 255) {
        return -1;
    }
    chip->boot_major = high;
    chip->boot_minor = low;
    return 0;
}

int parse_uid(const char *text, sim_chip_config *chip) {
    std::string rest = text;
    uint32_t words[4];
    for (int i = 0; i < 4; i++) {
        size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 3)) {
            return -1;
        }
        std::string word = rest.substr(0, comma);
        if (parse_number(word.c_str(), &words[i]) != 0) {
            return -1;
        }
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    std::memcpy(chip->uid, words, sizeof words);
    return 0;
}

struct option_state {
    sim_config *config;
    bool part_id_given = false;
    uint32_t part_id = 0;
};

// The options that take a value.
constexpr const char *value_options[] = {"--part",  "--part-id", "--boot-version", "--uid",
                                         "--flash", "--state",   "--link",         "--control",
                                         "--fault", "--seed"};

bool takes_value(const std::string &name) {
    for (const char *option : value_options) {
        if (name == option) {
            return true;
        }
    }
    return false;
}

// Applies an option that takes a value; returns 0, or -1 with `error` set.
int apply(option_state *state, const std::string &name, const char *value, std::string *error) {
    sim_config *config = state->config;
    std::string bad = "bad value for " + name + ": '" + value + "'";
    if (name == "--part") {
        const sim_part *part = sim_part_find(value);
        if (part == nullptr) {
            *error = "unknown part '" + std::string(value) + "' (see --help)";
            return -1;
        }
        sim_chip_config_set_part(&config->chip, part);
    } else if (name == "--part-id") {
        if (parse_number(value, &state->part_id) != 0) {
            *error = bad;
            return -1;
        }
        state->part_id_given = true;
    } else if (name == "--boot-version") {
        if (parse_version(value, &config->chip) != 0) {
            *error = bad + " (expected MAJOR.MINOR)";
            return -1;
        }
    } else if (name == "--uid") {
        if (parse_uid(value, &config->chip) != 0) {
            *error = bad + " (expected four words separated by commas)";
            return -1;
        }
    } else if (name == "--flash" || name == "--state" || name == "--link" || name == "--control") {
        if (*value == '\0') {
            *error = name + " needs a path";
            return -1;
        }
        std::string *target = name == "--flash"   ? &config->flash_file
                              : name == "--state" ? &config->state_file
                              : name == "--link"  ? &config->link_path
                                                  : &config->control_path;
        *target = value;
    } else if (name == "--fault") {
        sim_fault fault;
        if (sim_fault_parse(value, &fault, error) != 0) {
            return -1;
        }
        config->chip.faults.push_back(fault);
    } else if (name == "--seed") {
        if (parse_unsigned(value, &config->chip.seed) != 0) {
            *error = bad;
            return -1;
        }
    } else {
        *error = "unknown option " + name + " (see --help)";
        return -1;
    }
    return 0;
}

} // namespace

int sim_options_parse(int argc, const char *const *argv, sim_config *config, bool *help,
                      std::string *error) {
    option_state state{config};
    *help = false;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            *help = true;
            return 0;
        }
        if (argument == "--fast") {
            config->fast = true;
            continue;
        }
        if (argument == "--no-ram-guard") {
            config->chip.ram_guard = false;
            continue;
        }
        std::string name = argument;
        std::string inline_value;
        const char *value = nullptr;
        size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            inline_value = argument.substr(equals + 1);
            value = inline_value.c_str();
        } else if (argument.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + argument + "' (see --help)";
            return -1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            *error = takes_value(name) ? name + " needs a value"
                                       : "unknown option " + name + " (see --help)";
            return -1;
        }
        if (apply(&state, name, value, error) != 0) {
            return -1;
        }
    }
    if (state.part_id_given) {
        config->chip.part_id = state.part_id;
    }
    return 0;
}

std::string sim_options_help() {
    std::string parts;
    int count = 0;
    const sim_part *list = sim_part_list(&count);
    for (int i = 0; i < count; i++) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "                         %-9s %s, %u KB flash, %u KB RAM\n", list[i].name,
                      list[i].description, list[i].flash_size / 1024, list[i].ram_size / 1024);
        parts += line;
    }
    std::string text = usage_text;
    text.replace(text.find("%PARTS%"), 7, parts);
    return text;
}
