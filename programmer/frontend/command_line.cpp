#include "programmer/frontend/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "programmer/base/decimal.h"
#include "programmer/base/messages.h"
#include "programmer/line/serial.h"
#include "programmer/operations/fast_flash.h"

namespace {

enum scan_step { SCAN_GO_ON, SCAN_STOP, SCAN_ERROR };

struct option_row {
    const char *word;
    command_kind command; // COMMAND_NONE: the option selects no command
    int values;           // arguments consumed after the word
    const char *missing;  // the error when fewer than values follow
    // The missing text is the fixed message of the first usage lines (for
    // standard output), not an error of the program's own.
    bool missing_fixed;
    bool command_line::*flag; // set by the word, or nullptr
    scan_step (*apply)(command_line *line, const char *word, char *const *values);
    const char *synopsis; // usage line; nullptr when the fixed lines name it
    const char *description;
};

// True when the decimal conversion took all of text (white space, a sign and
// digits) and the number it writes fits in 32 bits, so that value is it.
bool taken_whole(const char *text, int32_t value) {
    const char *start = text + strspn(text, " \t\n\v\f\r");
    const char *digits = start + (*start == '+' || *start == '-' ? 1 : 0);
    const size_t count = strspn(digits, "0123456789");
    if (count == 0 || digits[count] != '\0') {
        return false;
    }
    errno = 0;
    const long long written = strtoll(start, nullptr, 10);
    return errno == 0 && written == value;
}

// A decimal value as the standard atoi takes it. A value that the conversion
// does not take whole ("0x200", "4k", "12abc") is still taken so, with a
// warning that says what it became.
int32_t number(const char *word, const char *text) {
    const int32_t value = static_cast<int32_t>(decimal_value(text));
    if (!taken_whole(text, value)) {
        message_warning("%s: %s was read as %d: these numbers are decimal", word, text, value);
    }
    return value;
}

scan_step take_range(command_line *line, const char *word, char *const *values) {
    line->address = number(word, values[0]);
    line->count = number(word, values[1]);
    return SCAN_GO_ON;
}

scan_step take_address(command_line *line, const char *word, char *const *values) {
    line->address = number(word, values[0]);
    return SCAN_GO_ON;
}

scan_step take_port(command_line *line, const char *, char *const *values) {
    line->port = values[0];
    line->ports.push_back(values[0]);
    return SCAN_GO_ON;
}

scan_step take_report(command_line *line, const char *, char *const *values) {
    line->report = values[0];
    return SCAN_GO_ON;
}

// A rate as written: its value when it is all digits, and not too many of
// them; 0 (no rate) otherwise.
uint32_t rate_value(const char *text) {
    const bool digits = text[0] != '\0' && strspn(text, "0123456789") == strlen(text);
    return digits && strlen(text) <= 7 ? decimal_value(text) : 0;
}

scan_step take_baud(command_line *line, const char *, char *const *values) {
    const char *text = values[0];
    const int baud = static_cast<int>(rate_value(text));
    // The boot ROM's rate detection is known to take rates up to 230400;
    // the faster ones are for the RAM loader (-fast-baud).
    if (!serial_baud_supported(baud) || baud > 230400) {
        message_error("Unsupported baud rate %s", text);
        message_hint("Choose one of 9600, 19200, 38400, 57600, 115200 or 230400.");
        return SCAN_ERROR;
    }
    line->baud = baud;
    line->baud_given = true;
    return SCAN_GO_ON;
}

scan_step take_timeout(command_line *line, const char *, char *const *values) {
    const char *text = values[0];
    const uint32_t milliseconds = rate_value(text);
    if (milliseconds < COMMAND_LINE_TIMEOUT_MIN_MS || milliseconds > COMMAND_LINE_TIMEOUT_MAX_MS) {
        message_error("-timeout takes milliseconds from %d to %d, not %s",
                      COMMAND_LINE_TIMEOUT_MIN_MS, COMMAND_LINE_TIMEOUT_MAX_MS, text);
        return SCAN_ERROR;
    }
    line->timeout_ms = static_cast<int>(milliseconds);
    return SCAN_GO_ON;
}

scan_step take_fast_baud(command_line *line, const char *, char *const *values) {
    const char *text = values[0];
    const uint32_t baud = rate_value(text);
    if (!lpc_fast_baud_supported(baud)) {
        message_error("-fast-baud: unsupported rate %s", text);
        message_hint("Choose one of the loader's rates, faster than the boot ROM's and given by "
                     "legal divisors of its 48 MHz clock within 0.2 %%: 230400, 460800, 500000, "
                     "576000, 921600, 1000000, 1500000 or 3000000.");
        return SCAN_ERROR;
    }
    line->fast = true;
    line->fast_baud = baud;
    return SCAN_GO_ON;
}

scan_step take_wire_log(command_line *line, const char *, char *const *values) {
    line->wire_log = values[0];
    return SCAN_GO_ON;
}

scan_step stop_scan(command_line *, const char *, char *const *) {
    return SCAN_STOP;
}

// An address: hexadecimal after "0x" (or "0X"), otherwise decimal; nothing
// else around it, and no more than 32 bits.
bool parse_address(const char *text, uint32_t *value) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    const size_t length = strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789");
    if (length == 0 || digits[length] != '\0') {
        return false;
    }
    uint64_t number = 0;
    for (const char *digit = digits; *digit != '\0'; ++digit) {
        const int c = *digit;
        const int digit_value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        number = number * (hex ? 16 : 10) + static_cast<uint64_t>(digit_value);
        if (number > UINT32_MAX) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

scan_step take_load_address(command_line *line, const char *, char *const *values) {
    if (!parse_address(values[0], &line->load_address)) {
        message_error("-addr takes an address, hexadecimal with 0x or decimal, not %s", values[0]);
        return SCAN_ERROR;
    }
    line->load_address_given = true;
    return SCAN_GO_ON;
}

constexpr option_row option_rows[] = {
    {"-lpc", COMMAND_NONE, 0, nullptr, false, &command_line::chip_selected, nullptr, nullptr,
     nullptr},
    {"-info", COMMAND_INFO, 0, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {"-read", COMMAND_READ, 2, "-read command takes 2 arguments", true, nullptr, take_range,
     nullptr, nullptr},
    {"-write", COMMAND_WRITE, 0, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {"-run", COMMAND_RUN, 1, "-run command takes 1 argument", false, nullptr, take_address,
     "-run <address>", "the same as -execute"},
    {"-execute", COMMAND_RUN, 1, "-execute command takes 1 argument", false, nullptr, take_address,
     nullptr, nullptr},
    {"-port", COMMAND_NONE, 1, "-port takes 1 argument", false, nullptr, take_port,
     "-port <device>",
#if defined(_WIN32)
     "serial device (default $LORVA_PORT, else COM1); auto, all: USB adapters"},
#else
     "serial device (default $LORVA_PORT, else /dev/ttyUSB0); auto, all: USB adapters"},
#endif
    {"-list-ports", COMMAND_LIST_PORTS, 0, nullptr, false, nullptr, nullptr, "-list-ports",
     "list the serial ports that could hold a board, with USB adapters' IDs and serials"},
    {"-report", COMMAND_NONE, 1, "-report takes 1 argument", false, nullptr, take_report,
     "-report <file>", "append a JSON line per board and run: chip, image, result"},
    {"-baud", COMMAND_NONE, 1, "-baud takes 1 argument", false, nullptr, take_baud, "-baud <rate>",
     "9600, 19200, 38400, 57600, 115200 (default) or 230400"},
    {"-timeout", COMMAND_NONE, 1, "-timeout takes 1 argument", false, nullptr, take_timeout,
     "-timeout <ms>", "the wait for an answer (default 2000); the other waits in proportion"},
    {"-flash", COMMAND_FLASH, 0, nullptr, false, nullptr, nullptr, "-flash <file>",
     "erase what it needs and program an ELF, Intel HEX or .bin file"},
    {"-addr", COMMAND_NONE, 1, "-addr takes 1 argument", false, nullptr, take_load_address,
     "-addr <address>", "where a .bin file goes (0x hexadecimal or decimal; default 0)"},
    {"-verify", COMMAND_NONE, 0, nullptr, false, &command_line::verify, nullptr, "-verify",
     "read the flash back after -flash and compare it with the file"},
    {"-crp", COMMAND_NONE, 0, nullptr, false, &command_line::allow_crp, nullptr, "-crp",
     "let -flash program code read protection (can lock the chip for good)"},
    {"-fast", COMMAND_NONE, 0, nullptr, false, &command_line::fast, nullptr, "-fast",
     "-flash or -read through a RAM loader at 1000000 baud (see the README)"},
    {"-fast-baud", COMMAND_NONE, 1, "-fast-baud takes 1 argument", false, nullptr, take_fast_baud,
     "-fast-baud <rate>", "the loader's rate, 230400 to 3000000 (implies -fast)"},
    {"-erase", COMMAND_ERASE, 0, nullptr, false, nullptr, nullptr, "-erase",
     "erase the whole flash (before -flash, or alone)"},
    {"-boot", COMMAND_BOOT, 0, nullptr, false, nullptr, nullptr, "-boot",
     "after -flash, or alone: reset to start the code (needs -control, or -fast)"},
    {"-verbose", COMMAND_NONE, 0, nullptr, false, &command_line::verbose, nullptr, "-verbose",
     "show the ISP exchange of -flash and -erase"},
    {"-quiet", COMMAND_NONE, 0, nullptr, false, &command_line::quiet, nullptr, "-quiet",
     "no banner, trace or report: errors, warnings and results only"},
    {"-control", COMMAND_NONE, 0, nullptr, false, &command_line::control, nullptr, "-control",
     "reset into ISP by DTR/RTS before the command"},
    {"-control-invert", COMMAND_NONE, 0, nullptr, false, &command_line::control_invert, nullptr,
     "-control-invert", "DTR and RTS are inverted on this adapter"},
    {"-control-swap", COMMAND_NONE, 0, nullptr, false, &command_line::control_swap, nullptr,
     "-control-swap", "RESET on RTS and ISP on DTR"},
    {"-wire-log", COMMAND_NONE, 1, "-wire-log takes 1 argument", false, nullptr, take_wire_log,
     "-wire-log <file>", "record every byte and line change in a new file (for a report)"},
    {"-term", COMMAND_NONE, 0, nullptr, false, &command_line::terminal, nullptr, "-term",
     "a terminal on the port (after the command, or alone)"},
    {"-version", COMMAND_VERSION, 0, nullptr, false, nullptr, stop_scan, "-version",
     "show the version"},
    {"--version", COMMAND_VERSION, 0, nullptr, false, nullptr, stop_scan, nullptr, nullptr},
    {"-h", COMMAND_HELP, 0, nullptr, false, nullptr, stop_scan, "-h, -help, --help",
     "show this text"},
    {"-help", COMMAND_HELP, 0, nullptr, false, nullptr, stop_scan, nullptr, nullptr},
    {"--help", COMMAND_HELP, 0, nullptr, false, nullptr, stop_scan, nullptr, nullptr},
};

const option_row *find_option(const char *word) {
    for (const option_row &row : option_rows) {
        if (strcmp(row.word, word) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// A word that no option matches but that is written like one ("-flahs",
// "--info"): taken as the file name all the same, as any other word is.
bool looks_like_option(const char *word) {
    return word[0] == '-' && word[1] != '\0';
}

// The options that shape "-flash" mean nothing to the other commands, but
// for -fast, which "-read" takes too; a user who gives them expects something
// that would not happen.
int check_flash_options(const command_line *line) {
    if (line->command == COMMAND_FLASH) {
        return 0;
    }
    const char *word = line->load_address_given ? "-addr"
                       : line->verify           ? "-verify"
                       : line->allow_crp        ? "-crp"
                                                : nullptr;
    if (word != nullptr) {
        message_error("%s only goes with -flash", word);
        return -1;
    }
    if (line->command == COMMAND_READ) {
        return 0;
    }
    word = line->fast_baud != 0 ? "-fast-baud" : line->fast ? "-fast" : nullptr;
    if (word == nullptr) {
        return 0;
    }
    message_error("%s only goes with -flash and -read", word);
    return -1;
}

bool is_own_command(command_kind command) {
    return command == COMMAND_FLASH || command == COMMAND_ERASE || command == COMMAND_BOOT;
}

// The chains of the program's own commands, each in the order its steps run.
constexpr command_kind chains[][3] = {
    {COMMAND_ERASE, COMMAND_NONE, COMMAND_NONE}, {COMMAND_FLASH, COMMAND_NONE, COMMAND_NONE},
    {COMMAND_BOOT, COMMAND_NONE, COMMAND_NONE},  {COMMAND_ERASE, COMMAND_FLASH, COMMAND_NONE},
    {COMMAND_FLASH, COMMAND_RUN, COMMAND_NONE},  {COMMAND_FLASH, COMMAND_BOOT, COMMAND_NONE},
    {COMMAND_ERASE, COMMAND_FLASH, COMMAND_RUN}, {COMMAND_ERASE, COMMAND_FLASH, COMMAND_BOOT},
};

bool given(const command_line *line, command_kind command) {
    return std::any_of(line->commands.begin(), line->commands.end(),
                       [command](const command_word &word) { return word.command == command; });
}

const command_kind *find_chain(const command_line *line) {
    for (const auto &chain : chains) {
        bool same = true;
        for (int kind = COMMAND_NONE + 1; kind < COMMAND_KIND_COUNT && same; ++kind) {
            const bool in_chain =
                std::find(std::begin(chain), std::end(chain), kind) != std::end(chain);
            same = in_chain == given(line, static_cast<command_kind>(kind));
        }
        if (same) {
            return chain;
        }
    }
    return nullptr;
}

// Two commands that some chain runs together (-erase and -run do, with
// -flash between them).
bool chained_pair(command_kind first, command_kind second) {
    for (const auto &chain : chains) {
        if (std::find(std::begin(chain), std::end(chain), first) != std::end(chain) &&
            std::find(std::begin(chain), std::end(chain), second) != std::end(chain)) {
            return true;
        }
    }
    return false;
}

// Names two commands that no chain runs together or, when every pair of them
// is of some chain (-erase with -run or -boot), the pair that needs -flash.
void refuse_commands(const command_line *line) {
    const std::vector<command_word> &words = line->commands;
    for (const bool needs_flash : {false, true}) {
        for (size_t a = 0; a < words.size(); ++a) {
            for (size_t b = a + 1; b < words.size(); ++b) {
                if (words[a].command == words[b].command ||
                    chained_pair(words[a].command, words[b].command) != needs_flash) {
                    continue;
                }
                message_error(needs_flash ? "%s and %s only go together with -flash between them"
                                          : "%s and %s do not go together",
                              words[a].word, words[b].word);
                message_hint("Commands that chain: -erase -flash FILE, -flash FILE -run ADDRESS, "
                             "-flash FILE -boot (with -control), and -term after any command.");
                return;
            }
        }
    }
}

// Settles what runs. Of the fixed commands the last one given runs, and the
// user is told which were dropped; the program's own commands run as a chain,
// or not at all.
int resolve_commands(command_line *line) {
    const bool own =
        std::any_of(line->commands.begin(), line->commands.end(),
                    [](const command_word &word) { return is_own_command(word.command); });
    if (!own) {
        if (!line->commands.empty()) {
            const command_word &last = line->commands.back();
            for (const command_word &word : line->commands) {
                if (word.command != last.command) {
                    message_warning("%s was dropped: the later %s replaces it", word.word,
                                    last.word);
                }
            }
        }
        return 0;
    }
    const command_kind *chain = find_chain(line);
    if (chain == nullptr) {
        refuse_commands(line);
        return -1;
    }
    // -flash, where a chain has it, comes first or right after -erase.
    line->erase_first = chain[0] == COMMAND_ERASE && chain[1] == COMMAND_FLASH;
    line->command = line->erase_first ? COMMAND_FLASH : chain[0];
    line->then = chain[0] == COMMAND_FLASH ? chain[1] : line->erase_first ? chain[2] : COMMAND_NONE;
    return 0;
}

// The program's own commands take nothing they cannot use: a misspelt option
// must never drop what it meant (a -verfy, the read-back), and a file name
// that nothing programs was most likely meant for -flash.
int check_strict(const command_line *line) {
    if (!is_own_command(line->command) && !line->terminal) {
        return 0;
    }
    for (const char *word : line->file_words) {
        if (word[0] == '-') {
            message_error("unknown option %s", word);
            message_hint("-h lists the options; name a file that begins with - as ./%s.", word);
            return -1;
        }
    }
    if (line->file_name == nullptr) {
        return 0;
    }
    if (line->command == COMMAND_FLASH) {
        if (line->file_words.size() == 1) {
            return 0;
        }
        message_error("-flash takes one file, but %s and %s were given", line->file_words[0],
                      line->file_words[1]);
        return -1;
    }
    if (is_own_command(line->command)) {
        message_error("%s takes no file, but %s was given", line->commands.front().word,
                      line->file_name);
        message_hint("To program the file, add -flash before it.");
        return -1;
    }
    if (line->command == COMMAND_NONE) {
        message_error("-term takes no file, but %s was given", line->file_name);
        return -1;
    }
    return 0;
}

// A raw TCP port carries the bytes alone: its rate and its modem lines are
// set where it is served.
int check_raw_port(const command_line *line) {
    const std::vector<const char *> ports =
        line->ports.empty() ? std::vector<const char *>{line->port} : line->ports;
    const auto raw = std::find_if(ports.begin(), ports.end(), [](const char *port) {
        return serial_path_kind_of(port) == SERIAL_PATH_SOCKET;
    });
    if (raw == ports.end()) {
        return 0;
    }
    const char *word = line->fast         ? "-fast"
                       : line->control    ? "-control"
                       : line->baud_given ? "-baud"
                                          : nullptr;
    if (word == nullptr) {
        return 0;
    }
    message_error("%s does not go with -port %s: a socket:// port cannot change the rate or the "
                  "modem lines (DTR, RTS)",
                  word, *raw);
    message_hint("Set them where the port is served, or serve it over RFC 2217 and name it "
                 "rfc2217://HOST:PORT.");
    return -1;
}

int check_start(const command_line *line) {
    const bool boot = line->command == COMMAND_BOOT || line->then == COMMAND_BOOT;
    // After -flash -fast the RAM loader can reset the chip itself.
    if (boot && !line->control && !(line->fast && line->then == COMMAND_BOOT)) {
        message_error("-boot needs -control: it starts the code by a reset with ISP high through "
                      "the adapter's DTR and RTS");
        message_hint("Without such lines, reset the chip by hand with ISP (PIO0_1) high to start "
                     "the code%s.",
                     line->then == COMMAND_BOOT ? ", or add -fast: its RAM loader resets the chip"
                                                : "");
        return -1;
    }
    if (line->quiet && line->verbose) {
        message_error("-quiet and -verbose do not go together");
        return -1;
    }
    return 0;
}

} // namespace

void command_line_init(command_line *line) {
    *line = {};
    line->command = COMMAND_NONE;
    const char *environment = getenv("LORVA_PORT");
    line->port =
        environment != nullptr && environment[0] != '\0' ? environment : COMMAND_LINE_DEFAULT_PORT;
    line->baud = SERIAL_DEFAULT_BAUD;
}

lpc_target command_line_target(const command_line *line) {
    return {.path = line->port,
            .baud = line->baud,
            .control = line->control,
            .control_invert = line->control_invert,
            .control_swap = line->control_swap,
            .timeout_ms = line->timeout_ms,
            .quiet = line->quiet,
            .verbose = line->verbose,
            .recover = lpc_fast_find_loader};
}

int command_line_scan(command_line *line, int argc, char *const argv[]) {
    for (int index = 1; index < argc; ++index) {
        const option_row *row = find_option(argv[index]);
        if (row == nullptr) {
            line->file_name = argv[index];
            line->file_words.push_back(argv[index]);
            if (looks_like_option(argv[index])) {
                line->option_words.push_back(argv[index]);
            }
            continue;
        }
        if (argc - 1 - index < row->values) {
            if (row->missing_fixed) {
                message_fixed_error("Error: %s\n", row->missing);
            } else {
                message_error("%s", row->missing);
            }
            return -1;
        }
        if (row->command != COMMAND_NONE) {
            line->command = row->command;
            line->commands.push_back({argv[index], row->command});
        }
        if (row->flag != nullptr) {
            line->*(row->flag) = true;
        }
        const scan_step step =
            row->apply != nullptr ? row->apply(line, row->word, argv + index + 1) : SCAN_GO_ON;
        if (step == SCAN_ERROR) {
            return -1;
        }
        if (step == SCAN_STOP) {
            return 0;
        }
        index += row->values;
    }
    if (resolve_commands(line) != 0 || check_strict(line) != 0 || check_flash_options(line) != 0 ||
        check_start(line) != 0 || check_raw_port(line) != 0) {
        return -1;
    }
    return 0;
}

bool command_line_is_quiet(int argc, char *const argv[]) {
    for (int index = 1; index < argc; ++index) {
        const option_row *row = find_option(argv[index]);
        if (row == nullptr) {
            continue;
        }
        if (row->flag == &command_line::quiet) {
            return true;
        }
        if (row->apply == stop_scan) {
            return false;
        }
        index += row->values;
    }
    return false;
}

void command_line_usage(bool options_to_output) {
    printf("Usage: lorva_util [options]\n"
           "  CPU options:\n"
           "   -lpc\n"
           "  Command:\n"
           "   -info\n"
           "   -write <outfile>\n"
           "   -read <address> <count> <infile>\n"
           "   -execute <address>\n");
    const auto put = [options_to_output](const char *line) {
        if (options_to_output) {
            printf("%s\n", line);
        } else {
            message_note("%s", line);
        }
    };
    put("  Options:");
    for (const option_row &row : option_rows) {
        if (row.synopsis != nullptr) {
            char line[160];
            snprintf(line, sizeof line, "   %-20s %s", row.synopsis, row.description);
            put(line);
        }
    }
    put("  Several -port options (or -port all) program the boards at once; -read then");
    put("  writes one file per board, its port's name before the extension (FILE-ttyUSB0.hex).");
    printf("\n");
}
