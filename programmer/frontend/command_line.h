// The command line: one pass over the arguments into a command_line record,
// and the usage text. Options are rows of one table, which the scan and the
// usage text both read.
#pragma once

#include <cstdint>
#include <vector>

#include "programmer/isp/target.h"

struct report_record;

#if defined(_WIN32)
// The first COM port: a USB adapter usually gets another number, which the
// Device Manager shows.
constexpr const char *COMMAND_LINE_DEFAULT_PORT = "COM1";
#else
constexpr const char *COMMAND_LINE_DEFAULT_PORT = "/dev/ttyUSB0";
#endif
// The answer time-outs -timeout takes, in milliseconds.
constexpr int COMMAND_LINE_TIMEOUT_MIN_MS = 100;
constexpr int COMMAND_LINE_TIMEOUT_MAX_MS = 600000;

enum command_kind {
    COMMAND_NONE,
    COMMAND_INFO,
    COMMAND_READ,
    COMMAND_WRITE,
    COMMAND_RUN,
    COMMAND_HELP,
    COMMAND_FLASH,
    COMMAND_ERASE,
    COMMAND_VERSION,
    COMMAND_BOOT,
    COMMAND_LIST_PORTS,
    COMMAND_KIND_COUNT, // not a command: the number of them
};

// A command word as it was given, in command-line order.
struct command_word {
    const char *word;
    command_kind command;
};

struct command_line {
    bool chip_selected;    // "-lpc" was given
    command_kind command;  // what runs: of the fixed commands the last one given,
                           // else the first step of the chain (-erase, -flash, -boot)
    bool erase_first;      // "-erase" before "-flash": the whole flash is erased
    command_kind then;     // after "-flash": COMMAND_RUN, COMMAND_BOOT or COMMAND_NONE
    int32_t address;       // "-read" (first value), "-run" / "-execute"
    int32_t count;         // "-read" (second value)
    const char *file_name; // the last argument that is neither an option nor a value
    const char *port;      // "-port" (the last one); LORVA_PORT, else COMMAND_LINE_DEFAULT_PORT
    std::vector<const char *> ports; // every "-port" given, in order
    const char *report;              // "-report": the file that keeps a line per board and run
    report_record *record;           // the run's report, which the commands fill in; nullptr: none
    int baud;                        // "-baud"; 115200
    bool baud_given;                 // "-baud" was given
    int timeout_ms;                  // "-timeout": the answer time-out; 0 for the link's default
    bool terminal;                   // "-term": a terminal on the port after the command
    bool control;                    // "-control": reset and ISP entry by DTR and RTS
    bool control_invert;             // "-control-invert": the adapter inverts DTR and RTS
    bool control_swap;               // "-control-swap": RESET on RTS, ISP on DTR
    uint32_t load_address;           // "-addr": where a .bin file goes; 0
    bool load_address_given;
    bool verify;          // "-verify": read the flash back after "-flash"
    bool allow_crp;       // "-crp": "-flash" may program code read protection
    bool verbose;         // "-verbose": "-flash" and "-erase" trace the exchange
    bool quiet;           // "-quiet": errors, warnings and results only
    bool fast;            // "-fast": "-flash" or "-read" through the RAM loader
    uint32_t fast_baud;   // "-fast-baud": its rate; 0 for the default
    const char *wire_log; // "-wire-log": the file that records the link; nullptr
    // The words taken as the file name that are written like options
    // ("-flahs", "--info"), in command-line order: most likely misspelt ones.
    std::vector<const char *> option_words;
    std::vector<const char *> file_words; // every word taken as the file name
    std::vector<command_word> commands;   // every command word given
};

void command_line_init(command_line *line);

// The chip that the port, baud and control options name.
lpc_target command_line_target(const command_line *line);

// Scans argv[1] to argv[argc - 1]. Values an option consumes are never taken
// as options or file names. A help or version word ends the scan at once with
// command COMMAND_HELP or COMMAND_VERSION. A decimal value that the
// conversion does not take whole gets a warning that names the value used.
//
// Of the fixed commands (-info, -read, -write, -run) a later one replaces an
// earlier one, with a warning naming the one dropped. The program's own
// commands chain: -erase -flash FILE, -flash FILE -run ADDRESS and -flash
// FILE -boot (in any order on the line), and -term follows any command.
// Returns 0, or -1 after printing the error that stopped the scan at the
// argument where it was found, or one found before anything is done: commands
// that do not go together, an option that does not go with the command, or,
// with -flash, -erase, -boot or -term, a word written like an option that is
// none or a file name that nothing takes.
int command_line_scan(command_line *line, int argc, char *const argv[]);

// True when "-quiet" is among the option words of argv, as command_line_scan
// would find it (not as a value of another option, nor after a help or
// version word); known before the scan prints anything.
bool command_line_is_quiet(int argc, char *const argv[]);

// The usage text, ending in an empty line: the fixed lines and, below them,
// the options, on standard output when asked for (-h), on standard error
// otherwise (a run with no arguments, whose standard output is fixed).
void command_line_usage(bool options_to_output);
