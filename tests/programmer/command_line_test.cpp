#include "programmer/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

namespace {

struct scan_case {
    std::vector<std::string> arguments;
    int result;
    const char *printed;
    bool chip_selected;
    command_kind command;
    int32_t address;
    int32_t count;
    const char *file_name; // nullptr: none
    const char *port;
    int baud;
};

constexpr const char *usb = "/dev/ttyUSB0";

#define RATE_HINT "  Choose one of 9600, 19200, 38400, 57600, 115200 or 230400.\n"

const scan_case scan_cases[] = {
    {{"-info"}, 0, "", false, COMMAND_INFO, 0, 0, nullptr, usb, 115200},
    {{"-lpc", "-info", "-run", "5"}, 0, "", true, COMMAND_RUN, 5, 0, nullptr, usb, 115200},
    {{"-lpc", "-run", "5", "-info"}, 0, "", true, COMMAND_INFO, 5, 0, nullptr, usb, 115200},
    {{"-lpc", "-execute", "100"}, 0, "", true, COMMAND_RUN, 100, 0, nullptr, usb, 115200},
    {{"-lpc", "-run", "-1"}, 0, "", true, COMMAND_RUN, -1, 0, nullptr, usb, 115200},
    {{"-lpc", "-read", "0x400", "16", "out.hex"},
     0,
     "",
     true,
     COMMAND_READ,
     0,
     16,
     "out.hex",
     usb,
     115200},
    {{"a.hex", "-lpc", "-write"}, 0, "", true, COMMAND_WRITE, 0, 0, "a.hex", usb, 115200},
    {{"-lpc", "-write", "a.hex", "b.hex"}, 0, "", true, COMMAND_WRITE, 0, 0, "b.hex", usb, 115200},
    // Consumed values are never options: "-lpc" here is an address.
    {{"-run", "-lpc"}, 0, "", false, COMMAND_RUN, 0, 0, nullptr, usb, 115200},
    {{"-lpc", "-read", "5", "-lpc"}, 0, "", true, COMMAND_READ, 5, 0, nullptr, usb, 115200},
    {{"-run", "7", "-read", "1", "2"}, 0, "", false, COMMAND_READ, 1, 2, nullptr, usb, 115200},
    {{"-LPC"}, 0, "", false, COMMAND_NONE, 0, 0, "-LPC", usb, 115200},
    {{"-lpc", "-lpc2"}, 0, "", true, COMMAND_NONE, 0, 0, "-lpc2", usb, 115200},
    {{"-lpc", "--info"}, 0, "", true, COMMAND_NONE, 0, 0, "--info", usb, 115200},
    {{"-port", "/dev/ttyACM3", "-lpc", "-baud", "9600"},
     0,
     "",
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     "/dev/ttyACM3",
     9600},
    {{"-baud", "230400"}, 0, "", false, COMMAND_NONE, 0, 0, nullptr, usb, 230400},
    // Help ends the scan where it stands, before a later short "-read".
    {{"-lpc", "-h", "-read", "5"}, 0, "", true, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    {{"-help"}, 0, "", false, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    {{"--help"}, 0, "", false, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    // Errors stop the scan at the argument that has them.
    {{"-lpc", "-read", "5"},
     -1,
     "Error: -read command takes 2 arguments\n",
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-read", "5", "-h"}, 0, "", false, COMMAND_READ, 5, 0, nullptr, usb, 115200},
    {{"-read", "5"},
     -1,
     "Error: -read command takes 2 arguments\n",
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-run"},
     -1,
     "Error: -run command takes 1 argument\n",
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-execute"},
     -1,
     "Error: -execute command takes 1 argument\n",
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-port"},
     -1,
     "Error: -port takes 1 argument\n",
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud"},
     -1,
     "Error: -baud takes 1 argument\n",
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "300"},
     -1,
     "Error: Unsupported baud rate 300\n" RATE_HINT,
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "115200x"},
     -1,
     "Error: Unsupported baud rate 115200x\n" RATE_HINT,
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "0115200"}, 0, "", false, COMMAND_NONE, 0, 0, nullptr, usb, 115200},
    {{"-baud", "11520000000"},
     -1,
     "Error: Unsupported baud rate 11520000000\n" RATE_HINT,
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", ""},
     -1,
     "Error: Unsupported baud rate \n" RATE_HINT,
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
};

std::string or_none(const char *name) {
    return name == nullptr ? "(none)" : name;
}

// Scans the arguments, after the program's name, into a fresh record; returns
// what the scan printed. The record points into *arguments, which must
// outlive it.
std::string scan(command_line *line, std::vector<std::string> *arguments, int *result) {
    arguments->insert(arguments->begin(), "lorva_prog");
    std::vector<char *> argv;
    for (std::string &text : *arguments) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    command_line_init(line);
    testing::internal::CaptureStdout();
    *result = command_line_scan(line, static_cast<int>(arguments->size()), argv.data());
    return testing::internal::GetCapturedStdout();
}

TEST(command_line_scan, follows_the_table_of_outcomes) {
    for (const scan_case &c : scan_cases) {
        command_line line;
        std::vector<std::string> arguments = c.arguments;
        int result = 0;
        const std::string printed = scan(&line, &arguments, &result);

        SCOPED_TRACE(quoted_arguments(c.arguments));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(printed, c.printed);
        if (result != 0) {
            continue; // the run stops; what the record holds no longer matters
        }
        EXPECT_EQ(line.chip_selected, c.chip_selected);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.address, c.address);
        EXPECT_EQ(line.count, c.count);
        EXPECT_EQ(or_none(line.file_name), or_none(c.file_name));
        EXPECT_STREQ(line.port, c.port);
        EXPECT_EQ(line.baud, c.baud);
    }
}

// The bench options are flags that go with whatever command is given.
TEST(command_line_scan, takes_the_bench_options_beside_any_command) {
    const struct {
        std::vector<std::string> arguments;
        command_kind command;
        bool terminal, control, invert, swap;
        const char *file_name;
    } cases[] = {
        {{"-term"}, COMMAND_NONE, true, false, false, false, nullptr},
        {{"-lpc", "-run", "5", "-term"}, COMMAND_RUN, true, false, false, false, nullptr},
        {{"-term", "-lpc", "-info"}, COMMAND_INFO, true, false, false, false, nullptr},
        {{"-control", "-info"}, COMMAND_INFO, false, true, false, false, nullptr},
        {{"-control-invert", "-control-swap"}, COMMAND_NONE, false, false, true, true, nullptr},
        // A consumed value is never a flag.
        {{"-run", "-term"}, COMMAND_RUN, false, false, false, false, nullptr},
        {{"-control-inverted", "-Term"}, COMMAND_NONE, false, false, false, false, "-Term"},
        // The version word ends the scan, like the help words.
        {{"-version", "-baud", "1", "-term"}, COMMAND_VERSION, false, false, false, false, nullptr},
        {{"-lpc", "--version", "-read"}, COMMAND_VERSION, false, false, false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        command_line line;
        std::vector<std::string> arguments = c.arguments;
        int result = -1;
        EXPECT_EQ(scan(&line, &arguments, &result), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.terminal, c.terminal);
        EXPECT_EQ(line.control, c.control);
        EXPECT_EQ(line.control_invert, c.invert);
        EXPECT_EQ(line.control_swap, c.swap);
        EXPECT_EQ(or_none(line.file_name), or_none(c.file_name));
    }
}

} // namespace
