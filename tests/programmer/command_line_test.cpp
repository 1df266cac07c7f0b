#include "programmer/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/printed_text.h"
#include "tests/support/process_runner.h"

namespace {

struct scan_case {
    std::vector<std::string> arguments;
    int result;
    printed_text printed;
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
    {{"-info"}, 0, {}, false, COMMAND_INFO, 0, 0, nullptr, usb, 115200},
    {{"-lpc", "-info", "-run", "5"}, 0, {}, true, COMMAND_RUN, 5, 0, nullptr, usb, 115200},
    {{"-lpc", "-run", "5", "-info"}, 0, {}, true, COMMAND_INFO, 5, 0, nullptr, usb, 115200},
    {{"-lpc", "-execute", "100"}, 0, {}, true, COMMAND_RUN, 100, 0, nullptr, usb, 115200},
    {{"-lpc", "-run", "-1"}, 0, {}, true, COMMAND_RUN, -1, 0, nullptr, usb, 115200},
    {{"-lpc", "-read", "0x400", "16", "out.hex"},
     0,
     {"", "Warning: -read: 0x400 was read as 0: these numbers are decimal\n"},
     true,
     COMMAND_READ,
     0,
     16,
     "out.hex",
     usb,
     115200},
    {{"a.hex", "-lpc", "-write"}, 0, {}, true, COMMAND_WRITE, 0, 0, "a.hex", usb, 115200},
    {{"-lpc", "-write", "a.hex", "b.hex"}, 0, {}, true, COMMAND_WRITE, 0, 0, "b.hex", usb, 115200},
    // Consumed values are never options: "-lpc" here is an address.
    {{"-run", "-lpc"},
     0,
     {"", "Warning: -run: -lpc was read as 0: these numbers are decimal\n"},
     false,
     COMMAND_RUN,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-read", "5", "-lpc"},
     0,
     {"", "Warning: -read: -lpc was read as 0: these numbers are decimal\n"},
     true,
     COMMAND_READ,
     5,
     0,
     nullptr,
     usb,
     115200},
    {{"-run", "7", "-read", "1", "2"}, 0, {}, false, COMMAND_READ, 1, 2, nullptr, usb, 115200},
    {{"-LPC"}, 0, {}, false, COMMAND_NONE, 0, 0, "-LPC", usb, 115200},
    {{"-lpc", "-lpc2"}, 0, {}, true, COMMAND_NONE, 0, 0, "-lpc2", usb, 115200},
    {{"-lpc", "--info"}, 0, {}, true, COMMAND_NONE, 0, 0, "--info", usb, 115200},
    {{"-port", "/dev/ttyACM3", "-lpc", "-baud", "9600"},
     0,
     {},
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     "/dev/ttyACM3",
     9600},
    {{"-baud", "230400"}, 0, {}, false, COMMAND_NONE, 0, 0, nullptr, usb, 230400},
    // Help ends the scan where it stands, before a later short "-read".
    {{"-lpc", "-h", "-read", "5"}, 0, {}, true, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    {{"-help"}, 0, {}, false, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    {{"--help"}, 0, {}, false, COMMAND_HELP, 0, 0, nullptr, usb, 115200},
    // Errors stop the scan at the argument that has them.
    {{"-lpc", "-read", "5"},
     -1,
     {"Error: -read command takes 2 arguments\n", ""},
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-read", "5", "-h"},
     0,
     {"", "Warning: -read: -h was read as 0: these numbers are decimal\n"},
     false,
     COMMAND_READ,
     5,
     0,
     nullptr,
     usb,
     115200},
    {{"-read", "5"},
     -1,
     {"Error: -read command takes 2 arguments\n", ""},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-run"},
     -1,
     {"", "Error: -run command takes 1 argument\n"},
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-execute"},
     -1,
     {"", "Error: -execute command takes 1 argument\n"},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-port"},
     -1,
     {"", "Error: -port takes 1 argument\n"},
     true,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud"},
     -1,
     {"", "Error: -baud takes 1 argument\n"},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "300"},
     -1,
     {"", "Error: Unsupported baud rate 300\n" RATE_HINT},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "115200x"},
     -1,
     {"", "Error: Unsupported baud rate 115200x\n" RATE_HINT},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", "0115200"}, 0, {}, false, COMMAND_NONE, 0, 0, nullptr, usb, 115200},
    {{"-baud", "11520000000"},
     -1,
     {"", "Error: Unsupported baud rate 11520000000\n" RATE_HINT},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
    {{"-baud", ""},
     -1,
     {"", "Error: Unsupported baud rate \n" RATE_HINT},
     false,
     COMMAND_NONE,
     0,
     0,
     nullptr,
     usb,
     115200},
};

// A scanned command line with the argument strings that it points into.
struct parsed_line : command_line {
    std::vector<std::string> strings;
};

// Scans "lorva_prog" followed by the arguments; returns the result and what
// was printed.
int scan(const std::vector<std::string> &arguments, parsed_line *line, printed_text *printed) {
    line->strings = {"lorva_prog"};
    line->strings.insert(line->strings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : line->strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    command_line_init(line);
    int result = 0;
    *printed = capture_printed(
        [&] { result = command_line_scan(line, static_cast<int>(argv.size() - 1), argv.data()); });
    return result;
}

// Scans and checks the result and what was printed. True when the scan went
// through, so that the record is worth looking at.
bool scanned(const std::vector<std::string> &arguments, int result, const printed_text &printed,
             parsed_line *line) {
    printed_text out;
    const int got = scan(arguments, line, &out);
    EXPECT_EQ(got, result);
    EXPECT_EQ(out, printed);
    return got == 0;
}

std::string file_name_of(const char *name) {
    return name == nullptr ? "(none)" : name;
}

TEST(command_line_scan, follows_the_table_of_outcomes) {
    for (const scan_case &c : scan_cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        if (!scanned(c.arguments, c.result, c.printed, &line)) {
            continue; // the run stops; what the record holds no longer matters
        }
        EXPECT_EQ(line.chip_selected, c.chip_selected);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.address, c.address);
        EXPECT_EQ(line.count, c.count);
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
        EXPECT_STREQ(line.port, c.port);
        EXPECT_EQ(line.baud, c.baud);
    }
}

struct flash_case {
    std::vector<std::string> arguments;
    int result;
    printed_text printed;
    command_kind command;
    const char *file_name;
    uint32_t load_address;
    bool load_address_given;
    bool verify;
    bool allow_crp;
    bool verbose;
};

const flash_case flash_cases[] = {
    {{"-lpc", "-flash", "fw.elf"}, 0, {}, COMMAND_FLASH, "fw.elf", 0, false, false, false, false},
    {{"fw.hex", "-verify", "-lpc", "-crp", "-flash", "-verbose"},
     0,
     {},
     COMMAND_FLASH,
     "fw.hex",
     0,
     false,
     true,
     true,
     true},
    {{"-flash", "fw.bin", "-addr", "0x1000"},
     0,
     {},
     COMMAND_FLASH,
     "fw.bin",
     0x1000,
     true,
     false,
     false,
     false},
    {{"-lpc", "-erase", "-verbose"}, 0, {}, COMMAND_ERASE, nullptr, 0, false, false, false, true},
    {{"-lpc", "-info", "-verbose"}, 0, {}, COMMAND_INFO, nullptr, 0, false, false, false, true},
    {{"-flash", "-addr"},
     -1,
     {"", "Error: -addr takes 1 argument\n"},
     COMMAND_NONE,
     nullptr,
     0,
     false,
     false,
     false,
     false},
};

TEST(command_line_scan, takes_the_flash_command_and_its_options) {
    for (const flash_case &c : flash_cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        if (!scanned(c.arguments, c.result, c.printed, &line)) {
            continue;
        }
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
        EXPECT_EQ(line.load_address, c.load_address);
        EXPECT_EQ(line.load_address_given, c.load_address_given);
        EXPECT_EQ(line.verify, c.verify);
        EXPECT_EQ(line.allow_crp, c.allow_crp);
        EXPECT_EQ(line.verbose, c.verbose);
    }
}

TEST(command_line_scan, reads_addresses_in_hexadecimal_or_decimal) {
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"4096", 4096},
        {"0x1000", 0x1000},
        {"0XfFfFfFfF", 0xFFFFFFFF},
        {"4294967295", 0xFFFFFFFF},
        {"0x0000000000001000", 0x1000},
        {"0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        parsed_line line;
        ASSERT_TRUE(scanned({"-flash", "-addr", c.text, "fw.bin"}, 0, {}, &line));
        EXPECT_EQ(line.load_address, c.value);
        EXPECT_TRUE(line.load_address_given);
        EXPECT_STREQ(line.file_name, "fw.bin");
    }
}

TEST(command_line_scan, refuses_bad_addresses_and_flash_options_without_flash) {
    const struct {
        std::vector<std::string> arguments;
        const char *printed;
    } cases[] = {
        {{"-flash", "-addr", "0x"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not 0x\n"},
        {{"-flash", "-addr", "1000h"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not 1000h\n"},
        {{"-flash", "-addr", "0x100000000"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not 0x100000000\n"},
        {{"-flash", "-addr", "4294967296"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not 4294967296\n"},
        {{"-flash", "-addr", "-4"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not -4\n"},
        {{"-flash", "-addr", " 4"},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not  4\n"},
        {{"-flash", "-addr", ""},
         "Error: -addr takes an address, hexadecimal with 0x or decimal, not \n"},
        {{"-lpc", "-write", "fw.bin", "-addr", "0x1000"}, "Error: -addr only goes with -flash\n"},
        {{"-lpc", "-erase", "-verify"}, "Error: -verify only goes with -flash\n"},
        {{"-lpc", "-crp", "-info"}, "Error: -crp only goes with -flash\n"},
        {{"-lpc", "-verify"}, "Error: -verify only goes with -flash\n"},
        // The last command word decides.
        {{"-lpc", "-flash", "-verify", "-erase"}, "Error: -verify only goes with -flash\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        scanned(c.arguments, -1, {"", c.printed}, &line);
    }
    // Help and version still go first.
    for (const char *word : {"-h", "-version"}) {
        parsed_line line;
        printed_text printed;
        EXPECT_EQ(scan({"-verify", word}, &line, &printed), 0);
        EXPECT_EQ(line.command, std::string(word) == "-h" ? COMMAND_HELP : COMMAND_VERSION);
    }
}

// The bench options are flags that go with whatever command is given.
TEST(command_line_scan, takes_the_bench_options_beside_any_command) {
    const struct {
        std::vector<std::string> arguments;
        command_kind command;
        bool terminal, control, invert, swap;
        const char *file_name;
        std::string warning = "";
    } cases[] = {
        {{"-term"}, COMMAND_NONE, true, false, false, false, nullptr},
        {{"-lpc", "-run", "5", "-term"}, COMMAND_RUN, true, false, false, false, nullptr},
        {{"-term", "-lpc", "-info"}, COMMAND_INFO, true, false, false, false, nullptr},
        {{"-control", "-flash", "fw.elf", "-term"},
         COMMAND_FLASH,
         true,
         true,
         false,
         false,
         "fw.elf"},
        {{"-control-invert", "-control-swap"}, COMMAND_NONE, false, false, true, true, nullptr},
        // A consumed value is never a flag.
        {{"-run", "-term"},
         COMMAND_RUN,
         false,
         false,
         false,
         false,
         nullptr,
         "Warning: -run: -term was read as 0: these numbers are decimal\n"},
        {{"-control-inverted", "-Term"}, COMMAND_NONE, false, false, false, false, "-Term"},
        // The version word ends the scan, like the help words.
        {{"-version", "-baud", "1", "-term"}, COMMAND_VERSION, false, false, false, false, nullptr},
        {{"-lpc", "--version", "-read"}, COMMAND_VERSION, false, false, false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        ASSERT_TRUE(scanned(c.arguments, 0, {"", c.warning}, &line));
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.terminal, c.terminal);
        EXPECT_EQ(line.control, c.control);
        EXPECT_EQ(line.control_invert, c.invert);
        EXPECT_EQ(line.control_swap, c.swap);
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
    }
}

// The numbers of -read and -run are decimal, as atoi reads them; a value that
// is not taken whole is still taken so, with a warning naming what it became.
TEST(command_line_scan, warns_of_decimal_values_that_are_not_taken_whole) {
    const struct {
        const char *text;
        int32_t value;
        bool warned;
    } cases[] = {
        {"512", 512, false},
        {"+5", 5, false},
        {"-1", -1, false},
        {" 7", 7, false},
        {"2147483647", 2147483647, false},
        {"-2147483648", INT32_MIN, false},
        {"0x200", 0, true},
        {"4k", 4, true},
        {"12abc", 12, true},
        {"", 0, true},
        {"5 ", 5, true},
        {"1e3", 1, true},
        // Beyond 32 bits the value wraps around.
        {"2147483648", INT32_MIN, true},
        {"4294967296", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (const char *word : {"-run", "-read"}) {
            parsed_line line;
            std::vector<std::string> arguments = {word, c.text};
            if (std::string(word) == "-read") {
                arguments.push_back("16");
            }
            const std::string warning = std::string("Warning: ") + word + ": " + c.text +
                                        " was read as " + std::to_string(c.value) +
                                        ": these numbers are decimal\n";
            ASSERT_TRUE(scanned(arguments, 0, {"", c.warned ? warning : ""}, &line));
            EXPECT_EQ(line.address, c.value);
        }
    }
}

TEST(command_line_scan, keeps_the_words_written_like_options_that_it_takes_as_the_file_name) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> option_words;
        const char *file_name;
    } cases[] = {
        {{"-lpc", "-flahs", "fw.elf"}, {"-flahs"}, "fw.elf"},
        {{"-LPC", "--info", "-lpc2"}, {"-LPC", "--info", "-lpc2"}, "-lpc2"},
        {{"-lpc", "-write", "fw.elf"}, {}, "fw.elf"},
        // A lone dash and a consumed value are no such words.
        {{"-", "-run", "-5"}, {}, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        ASSERT_TRUE(scanned(c.arguments, 0, {}, &line));
        EXPECT_EQ(std::vector<std::string>(line.option_words.begin(), line.option_words.end()),
                  c.option_words);
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
    }
}

} // namespace
