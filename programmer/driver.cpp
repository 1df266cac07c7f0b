#include "programmer/driver.h"

#include <cstdio>

#include "programmer/command_line.h"
#include "programmer/file_commands.h"
#include "programmer/flash_command.h"
#include "programmer/lpc_info_run.h"
#include "programmer/lpc_target.h"

namespace {

struct command_row {
    command_kind command;
    bool needs_chip; // runs only after "-lpc"
    int (*run)(const command_line *line);
};

int run_nothing(const command_line *) {
    return 0;
}

int run_help(const command_line *) {
    command_line_usage();
    return 0;
}

int run_info(const command_line *line) {
    const lpc_target target = command_line_target(line);
    return lpc_info(&target) == 0 ? 0 : 1;
}

int run_start(const command_line *line) {
    const lpc_target target = command_line_target(line);
    return lpc_run(&target, line->address) == 0 ? 0 : 1;
}

// One row per command_kind, in its order.
constexpr command_row command_rows[] = {
    {COMMAND_NONE, true, run_nothing},    {COMMAND_INFO, true, run_info},
    {COMMAND_READ, true, read_command},   {COMMAND_WRITE, true, write_command},
    {COMMAND_RUN, true, run_start},       {COMMAND_HELP, false, run_help},
    {COMMAND_FLASH, true, flash_command}, {COMMAND_ERASE, true, erase_command},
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

} // namespace

int driver_main(int argc, char *const argv[]) {
    print_banner();
    if (argc < 2) {
        command_line_usage();
        return 0;
    }
    command_line line;
    command_line_init(&line);
    if (command_line_scan(&line, argc, argv) != 0) {
        return 1;
    }
    const command_row &row = command_rows[line.command];
    if (row.needs_chip && !line.chip_selected) {
        printf("Error: No chip type selected.\n");
        return 1;
    }
    return row.run(&line);
}
