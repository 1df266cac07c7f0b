#include "programmer/frontend/driver.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "programmer/base/messages.h"
#include "programmer/frontend/command_line.h"
#include "programmer/frontend/flash_erase_commands.h"
#include "programmer/frontend/gang.h"
#include "programmer/frontend/ports.h"
#include "programmer/frontend/read_write_commands.h"
#include "programmer/frontend/report.h"
#include "programmer/frontend/terminal.h"
#include "programmer/isp/control.h"
#include "programmer/isp/link.h"
#include "programmer/isp/target.h"
#include "programmer/line/serial.h"
#include "programmer/line/wire_log.h"
#include "programmer/operations/info_run.h"

namespace {

struct command_row {
    command_kind command;
    bool needs_chip; // runs only after "-lpc"
    // hand_over: where a command that succeeds leaves its open link for the
    // terminal, when one follows it; nullptr otherwise.
    int (*run)(const command_line *line, const lpc_target *target, serial_port *hand_over);
};

// Without a command, a word written like an option was most likely meant as
// one: the run must not end as if all went well. Returns 1 after saying so,
// or 0 when there is no such word.
int refuse_option_word(const command_line *line) {
    if (line->option_words.empty()) {
        return 0;
    }
    message_error("unknown option %s", line->option_words.front());
    return 1;
}

// Beside a command, such words are taken as the file name, as any other word.
void warn_about_option_words(const command_line *line) {
    for (const char *word : line->option_words) {
        message_warning("%s is not an option: it was taken as the file name", word);
    }
}

int run_nothing(const command_line *line, const lpc_target *, serial_port *) {
    if (line->terminal) {
        return 0; // the terminal alone is the command
    }
    if (refuse_option_word(line) != 0) {
        return 1;
    }
    if (!line->quiet) {
        message_note("No command given: add one of -info, -read, -write, -run, -flash, -erase or "
                     "-boot (-h describes them).");
    }
    return 0;
}

int run_help(const command_line *, const lpc_target *, serial_port *) {
    command_line_usage(true);
    return 0;
}

int run_version(const command_line *, const lpc_target *, serial_port *) {
    printf("lorva_prog %s\n", LORVA_VERSION);
    return 0;
}

int run_info(const command_line *, const lpc_target *target, serial_port *hand_over) {
    return lpc_info(target, hand_over) == 0 ? 0 : 1;
}

int run_start(const command_line *line, const lpc_target *target, serial_port *hand_over) {
    return lpc_run(target, line->address, hand_over) == 0 ? 0 : 1;
}

// -boot alone: the reset that starts the code, without a word to the boot ROM.
int run_boot(const command_line *, const lpc_target *target, serial_port *hand_over) {
    serial_port port = {};
    if (lpc_open(&port, target) != 0) {
        return 1;
    }
    const int result = lpc_start_program(&port, target);
    lpc_close(&port, hand_over, result);
    return result == 0 ? 0 : 1;
}

int run_list_ports(const command_line *, const lpc_target *, serial_port *) {
    const std::vector<port_info> ports = ports_list();
    for (const port_info &port : ports) {
        printf("%s\n", ports_line(port).c_str());
    }
    if (ports.empty()) {
        message_note("No serial ports found.");
    }
    return 0;
}

// One row per command_kind, in its order.
constexpr command_row command_rows[] = {
    {COMMAND_NONE, true, run_nothing},
    {COMMAND_INFO, true, run_info},
    {COMMAND_READ, true, read_command},
    {COMMAND_WRITE, true, write_command},
    {COMMAND_RUN, true, run_start},
    {COMMAND_HELP, false, run_help},
    {COMMAND_FLASH, true, flash_command},
    {COMMAND_ERASE, true, erase_command},
    {COMMAND_VERSION, false, run_version},
    {COMMAND_BOOT, true, run_boot},
    {COMMAND_LIST_PORTS, false, run_list_ports},
};

constexpr bool rows_in_order() {
    int index = 0;
    for (const command_row &row : command_rows) {
        if (row.command != index++) {
            return false;
        }
    }
    return index == COMMAND_KIND_COUNT;
}
static_assert(rows_in_order(), "command_rows must follow command_kind");

void print_banner() {
    printf("\n"
           "lorva_prog - flash programmer for LPC111x and LPC11Cxx microcontrollers\n"
           "Talks to the chip's boot ROM over a serial line (UART ISP).\n"
           "Shows the chip's identity, starts code, writes and reads back memory.\n"
           "\n"
           "Version: February 01, 2018\n"
           "\n");
}

// The step chained after -flash, on the link that -flash handed over.
int run_after_flash(const command_line *line, const lpc_target *target, serial_port *link) {
    if (line->then == COMMAND_RUN) {
        if (lpc_start_code(link, line->address) != 0) {
            return 1;
        }
        if (!line->quiet) {
            printf("Started the code at %d (0x%08x) in Thumb mode\n", line->address,
                   static_cast<uint32_t>(line->address));
        }
        return 0;
    }
    return lpc_start_program(link, target) == 0 ? 0 : 1;
}

// After -flash or -erase the boot ROM still has the chip, unless a chained
// step started the code.
void note_chip_state(const command_line *line) {
    if (line->quiet || line->then != COMMAND_NONE) {
        return;
    }
    if (line->command == COMMAND_FLASH) {
        // -fast's loader resets the chip for -boot, but a part too small for
        // it, or under code read protection, gets the boot ROM's path.
        message_note("The chip is still in ISP mode: reset it (or add -boot%s) to start the new "
                     "code.",
                     line->fast ? ", with -control unless the RAM loader did the work"
                                : " with -control");
    } else if (line->command == COMMAND_ERASE) {
        message_note("The flash is blank now, so the chip stays in ISP mode, also after a reset.");
    }
}

// The terminal after a command, on the link the command handed over, or
// alone on a link of its own; alone with -control it first resets the chip
// into its program, so that the program's first words show.
int run_terminal(const lpc_target *target, serial_port *port, bool alone) {
    if (port->fd == 0) {
        if (lpc_open(port, target) != 0) {
            return 1;
        }
        if (alone && lpc_start_program(port, target) != 0) {
            serial_close(port);
            return 1;
        }
    }
    if (!target->quiet) {
        printf("Terminal on %s at %d baud; Ctrl-] or the end of input ends it\n", target->path,
               port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD);
    }
    const int result = terminal_run(port, STDIN_FILENO, STDOUT_FILENO);
    serial_close(port);
    return result == 0 ? 0 : 1;
}

// The report of a single run: what the command and the chip told, and how it
// ended. A gang's board also hands it to the gang, on the descriptor the
// gang names. 0, or -1 when the report's line could not be written.
int keep_report(const command_line *line, report_record *record, int status,
                std::chrono::steady_clock::time_point start) {
    record->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record->result = status == 0 ? "ok" : message_last_error();
    if (record->result.empty()) {
        record->result = "failed";
    }
    if (line->report != nullptr && line->command == COMMAND_READ && status == 0 &&
        line->file_name != nullptr) {
        record->image_sha256 = report_file_sha256(line->file_name);
    }
    const int kept = line->report != nullptr ? report_append(line->report, record) : 0;
    const char *gang_fd = getenv(GANG_RESULT_FD_VARIABLE);
    if (gang_fd != nullptr) {
        const std::string text = report_json(record, report_time_now()) + "\n";
        const ssize_t written = write(atoi(gang_fd), text.data(), text.size());
        (void)written; // the gang counts a missing result as a failure
    }
    return kept;
}

// A record for the run when a report or a gang wants one; the USB serial
// number from the port's list.
bool wants_report(const command_line *line) {
    return line->report != nullptr || getenv(GANG_RESULT_FD_VARIABLE) != nullptr;
}

void start_report(const command_line *line, report_record *record) {
    record->port = line->port;
    // The system's list of ports is read only for a report that keeps it.
    if (line->report != nullptr) {
        for (const port_info &port : ports_list()) {
            if (port.device == line->port) {
                record->usb_serial = port.serial;
            }
        }
    }
    record->command = line->commands.empty() ? "" : line->commands.back().word;
    if (line->command == COMMAND_FLASH) {
        record->command = "-flash";
    }
    if ((line->command == COMMAND_FLASH || line->command == COMMAND_READ) &&
        line->file_name != nullptr) {
        record->image_file = line->file_name;
    }
}

// The command, its chained step, its report and the terminal that follows.
int run_command(command_line *line, const command_row *row, lpc_target *target,
                bool terminal_alone) {
    const bool terminal = line->terminal && row->needs_chip;
    serial_port handed = {};
    const bool report = row->needs_chip && wants_report(line);
    report_record record = {};
    const auto start = std::chrono::steady_clock::now();
    if (report) {
        // A report that cannot be kept is found out before the chip is touched.
        if (line->report != nullptr && report_check(line->report) != 0) {
            return 1;
        }
        start_report(line, &record);
        target->identity = &record.identity;
        line->record = &record;
    }
    const bool keep_link = terminal || line->then != COMMAND_NONE;
    int status = row->run(line, target, keep_link ? &handed : nullptr);
    if (status == 0 && line->then != COMMAND_NONE) {
        status = run_after_flash(line, target, &handed);
    }
    if (status == 0) {
        note_chip_state(line);
    }
    // A run whose line a factory's report lacks has not done all it was asked.
    if (report && keep_report(line, &record, status, start) != 0 && status == 0) {
        status = 1;
    }
    if (status != 0 || !terminal) {
        serial_close(&handed);
        return status;
    }
    return run_terminal(target, &handed, terminal_alone);
}

// Puts a wire log between the target and its link, headed by the program's
// version and arguments, which a report needs beside it.
int open_wire_log(wire_log *log, const char *path, lpc_target *target, int argc,
                  char *const argv[]) {
    if (wire_log_open(log, path, target->stream, target->modem) != 0) {
        const int error = errno;
        message_error("Cannot create the wire log %s: %s", path, strerror(error));
        if (error == EEXIST) {
            message_hint("Name a new file: a wire log never writes over a file.");
        }
        return -1;
    }
    std::string words = std::string("lorva_prog ") + LORVA_VERSION + ":";
    for (int index = 1; index < argc; ++index) {
        words += std::string(" ") + argv[index];
    }
    wire_log_comment(log, words);
    target->stream = &log->stream;
    target->modem = &log->modem;
    return 0;
}

} // namespace

int driver_main(int argc, char *const argv[]) {
    // A board of a gang leaves the banner to the gang.
    if (!command_line_is_quiet(argc, argv) && getenv(GANG_RESULT_FD_VARIABLE) == nullptr) {
        print_banner();
    }
    if (argc < 2) {
        command_line_usage(false);
        return 0;
    }
    command_line line;
    command_line_init(&line);
    if (command_line_scan(&line, argc, argv) != 0) {
        return 1;
    }
    const command_row &row = command_rows[line.command];
    const bool terminal_alone = line.command == COMMAND_NONE && line.terminal;
    const bool command_given = line.command != COMMAND_NONE || terminal_alone;
    if (command_given) {
        warn_about_option_words(&line);
    }
    if (row.needs_chip && !line.chip_selected && !terminal_alone) {
        message_fixed_error("Error: No chip type selected.\n");
        message_hint("Add -lpc, for the LPC111x and LPC11Cxx chips that lorva_prog programs.");
        if (!command_given) {
            refuse_option_word(&line);
        }
        return 1;
    }
    std::string resolved_port;
    if (row.needs_chip) {
        std::vector<std::string> ports(line.ports.begin(), line.ports.end());
        if (ports.empty()) {
            ports.emplace_back(line.port);
        }
        if (ports_resolve(&ports) != 0) {
            return 1;
        }
        if (ports.size() > 1) {
            return gang_run(&line, ports, argc, argv);
        }
        resolved_port = ports.front();
        line.port = resolved_port.c_str();
    }
    if (getenv(GANG_RESULT_FD_VARIABLE) != nullptr) {
        setvbuf(stdout, nullptr, _IOLBF, 0); // the gang shows each line as it comes
    }
    lpc_target target = command_line_target(&line);
    if (line.wire_log == nullptr || !row.needs_chip) {
        return run_command(&line, &row, &target, terminal_alone);
    }
    wire_log log;
    if (open_wire_log(&log, line.wire_log, &target, argc, argv) != 0) {
        return 1;
    }
    const int status = run_command(&line, &row, &target, terminal_alone);
    if (wire_log_close(&log) != 0) {
        message_warning("the wire log %s is incomplete: %s", line.wire_log, strerror(errno));
    }
    return status;
}
