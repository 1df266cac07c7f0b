#include "programmer/frontend/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/printed_text.h"
#include "tests/support/process_runner.h"

namespace {

// The fields from chip_selected on are compared only when result is 0. In printed, the first text
// holds the -read argument error and the second holds the warnings and the other errors; an empty
// {} expects no output at all.
struct scan_case {
    std::vector<std::string> arguments;
    int result;
    printed_text printed;
    bool chip_selected;
    command_kind command;
    // Filled by -run and -execute from their one value, and by -read from its first; count comes
    // from the second value of -read.
    int32_t address;
    int32_t count;
    const char *file_name; // nullptr: none
    const char *port;
    int baud;
};

// The port a record holds when no -port is given; the matching default rate is 115200.
constexpr const char *usb = "/dev/ttyUSB0";

// A macro and not a constant, so that it joins the string literal before it at compile time.
#define RATE_HINT "  Choose one of 9600, 19200, 38400, 57600, 115200 or 230400.\n"

// Dropping a command does not undo its values: after "-run 5 -info" the command is COMMAND_INFO
// but the address is still 5. No warning comes from "-run 5 -execute 6", since both words give
// COMMAND_RUN and only the address changes. Option words match exactly, case included, so "-LPC"
// and "-lpc2" end up as file names, and of several file names the last one stays. A rate is judged
// by its number: "0115200" passes as 115200, while "115200x", an empty text and a rate off the
// list are refused.
const scan_case scan_cases[] = {
    {{"-info"}, 0, {}, false, COMMAND_INFO, 0, 0, nullptr, usb, 115200},
    // A later fixed command replaces an earlier one, which a warning names.
    {{"-lpc", "-info", "-run", "5"},
     0,
     {"", "Warning: -info was dropped: the later -run replaces it\n"},
     true,
     COMMAND_RUN,
     5,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-run", "5", "-info"},
     0,
     {"", "Warning: -run was dropped: the later -info replaces it\n"},
     true,
     COMMAND_INFO,
     5,
     0,
     nullptr,
     usb,
     115200},
    {{"-lpc", "-run", "5", "-execute", "6"}, 0, {}, true, COMMAND_RUN, 6, 0, nullptr, usb, 115200},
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
    {{"-run", "7", "-read", "1", "2"},
     0,
     {"", "Warning: -run was dropped: the later -read replaces it\n"},
     false,
     COMMAND_READ,
     1,
     2,
     nullptr,
     usb,
     115200},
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
    // Must live as long as the record is read, because file_name and port may point into these
    // characters. A std::string can keep short text inside itself, so copying or moving a
    // parsed_line would leave the pointers aimed at the old object.
    std::vector<std::string> strings;
};

// Scans "lorva_prog" followed by the arguments; returns the result and what
// was printed.
int scan(const std::vector<std::string> &arguments, parsed_line *line, printed_text *printed) {
    line->strings = {"lorva_prog"};
    line->strings.insert(line->strings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers are taken only now that the vector is complete; adding a string later could
    // move the others and leave argv dangling. The loop needs a non-const reference, since data()
    // gives a writable char pointer only then.
    for (std::string &text : line->strings) {
        argv.push_back(text.data());
    }
    // A real argv ends in a null pointer. It is not an argument, so the count passed to the
    // scanner is one less than the vector's size.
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
    // This tells whether the scan succeeded, not whether the row passed: a row that expects -1 and
    // gets it also returns false. Tests that expect 0 therefore wrap the call in ASSERT_TRUE, and
    // those that expect an error ignore the value.
    return got == 0;
}

// Lets two absent names compare equal and keeps a null pointer out of std::string, which must not
// be built from one.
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
        // Compares the characters, since the record's port may point into the argument strings and
        // not at the constant in the table.
        EXPECT_STREQ(line.port, c.port);
        EXPECT_EQ(line.baud, c.baud);
    }
}

// Here load_address_given tells "-addr 0" from no -addr at all, as load_address is 0 in both
// cases. As in scan_case, the fields after printed count only when result is 0.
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

// The second row shows that order does not matter: the file and -verify come before -flash and are
// still taken. -verbose also goes with -erase and -info, unlike -verify and -crp, which are
// refused without -flash. In the last row -addr is the final word, so it has no value to take and
// the scan fails.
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
    // Both number forms cover the full 32 bits, up to 0xFFFFFFFF or 4294967295. The prefix and the
    // digits may be in either case, and the limit is on the value and not on the number of digits:
    // sixteen digits with leading zeros still give 0x1000.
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
        // The address is consumed as the value of -addr, so the next free word, fw.bin, becomes
        // the file although it does not directly follow -flash.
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
        {{"-lpc", "-read", "0", "4", "x.hex", "-verify", "-fast"},
         "Error: -verify only goes with -flash\n"},
        {{"-lpc", "-erase", "-fast-baud", "460800"},
         "Error: -fast-baud only goes with -flash and -read\n"},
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

#define CHAINS_HINT                                                                                \
    "  Commands that chain: -erase -flash FILE, -flash FILE -run ADDRESS, -flash FILE -boot "      \
    "(with -control), and -term after any command.\n"

// The program's own commands chain in the order their steps make sense, on
// the command line in any order; any other pair of commands is refused.
TEST(command_line_scan, chains_the_programs_own_commands_and_refuses_other_pairs) {
    // When -flash is in the chain it is the command, and its neighbours go into other fields:
    // -erase sets erase_first, and -run, -execute or -boot goes into then. So "-execute 0 -flash
    // fw.elf" gives COMMAND_FLASH followed by COMMAND_RUN. A lone -erase is itself the command and
    // leaves erase_first false. -term is a flag and not a command, so then stays COMMAND_NONE
    // beside it.
    const struct {
        std::vector<std::string> arguments;
        command_kind command;
        bool erase_first;
        command_kind then;
    } chains[] = {
        {{"-erase", "-flash", "fw.elf"}, COMMAND_FLASH, true, COMMAND_NONE},
        {{"-flash", "fw.elf", "-erase", "-verify"}, COMMAND_FLASH, true, COMMAND_NONE},
        {{"-flash", "fw.elf", "-run", "0"}, COMMAND_FLASH, false, COMMAND_RUN},
        {{"-execute", "0", "-flash", "fw.elf"}, COMMAND_FLASH, false, COMMAND_RUN},
        {{"-control", "-flash", "fw.elf", "-boot"}, COMMAND_FLASH, false, COMMAND_BOOT},
        {{"-erase", "-flash", "fw.elf", "-run", "0"}, COMMAND_FLASH, true, COMMAND_RUN},
        {{"-boot", "-control", "-erase", "-flash", "fw.elf"}, COMMAND_FLASH, true, COMMAND_BOOT},
        {{"-flash", "fw.elf", "-term"}, COMMAND_FLASH, false, COMMAND_NONE},
        {{"-boot", "-control"}, COMMAND_BOOT, false, COMMAND_NONE},
        {{"-erase", "-term"}, COMMAND_ERASE, false, COMMAND_NONE},
    };
    for (const auto &c : chains) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        ASSERT_TRUE(scanned(c.arguments, 0, {}, &line));
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.erase_first, c.erase_first);
        EXPECT_EQ(line.then, c.then);
    }
    // The message names the two commands in the order they stand on the line. With three commands
    // it names the first pair that clashes: "-info -erase -run 0" reports -info and -erase. A pair
    // such as -erase and -run gets a different wording, because adding -flash would make it a
    // valid chain, which is not so for -read and -erase.
    const struct {
        std::vector<std::string> arguments;
        const char *error;
    } refused[] = {
        {{"-flash", "fw.elf", "-info"}, "-flash and -info do not go together"},
        {{"-read", "0", "4", "x.hex", "-erase"}, "-read and -erase do not go together"},
        {{"-write", "-flash", "fw.elf"}, "-write and -flash do not go together"},
        {{"-flash", "fw.elf", "-run", "0", "-control", "-boot"},
         "-run and -boot do not go together"},
        {{"-erase", "-run", "0"}, "-erase and -run only go together with -flash between them"},
        {{"-control", "-boot", "-erase"},
         "-boot and -erase only go together with -flash between them"},
        {{"-info", "-erase", "-run", "0"}, "-info and -erase do not go together"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        scanned(c.arguments, -1, {"", std::string("Error: ") + c.error + "\n" CHAINS_HINT}, &line);
    }
}

// With the program's own commands or -term, nothing on the line goes unused:
// a misspelt option is an error before anything is done, wherever it stands.
TEST(command_line_scan, is_strict_with_the_programs_own_commands) {
    // One of the program's own commands or -term is enough to make the line strict: "-lpc -run 0
    // -term --fast" fails although -run is a fixed command. Even a lone dash is an unknown option
    // here. The advice fits the line: -boot without -control suggests -fast only when -flash is
    // also given, and a stray file after -erase or -boot brings a hint about -flash, while one
    // after -term does not.
    const struct {
        std::vector<std::string> arguments;
        std::string printed;
    } cases[] = {
        {{"-verfy", "-flash", "fw.elf"},
         "Error: unknown option -verfy\n"
         "  -h lists the options; name a file that begins with - as ./-verfy.\n"},
        {{"-flash", "fw.elf", "-verfy"},
         "Error: unknown option -verfy\n"
         "  -h lists the options; name a file that begins with - as ./-verfy.\n"},
        {{"-erase", "-"},
         "Error: unknown option -\n  -h lists the options; name a file that begins with - as "
         "./-.\n"},
        {{"-lpc", "-run", "0", "-term", "--fast"},
         "Error: unknown option --fast\n  -h lists the options; name a file that begins with - "
         "as ./--fast.\n"},
        {{"-erase", "fw.elf"},
         "Error: -erase takes no file, but fw.elf was given\n"
         "  To program the file, add -flash before it.\n"},
        {{"-control", "-boot", "fw.elf"},
         "Error: -boot takes no file, but fw.elf was given\n"
         "  To program the file, add -flash before it.\n"},
        {{"-term", "fw.elf"}, "Error: -term takes no file, but fw.elf was given\n"},
        {{"-flash", "a.elf", "fw.elf"},
         "Error: -flash takes one file, but a.elf and fw.elf were "
         "given\n"},
        {{"-flash", "fw.elf", "-boot"},
         "Error: -boot needs -control: it starts the code by a reset with ISP high through the "
         "adapter's DTR and RTS\n"
         "  Without such lines, reset the chip by hand with ISP (PIO0_1) high to start the "
         "code, or add -fast: its RAM loader resets the chip.\n"},
        {{"-boot"},
         "Error: -boot needs -control: it starts the code by a reset with ISP high through the "
         "adapter's DTR and RTS\n"
         "  Without such lines, reset the chip by hand with ISP (PIO0_1) high to start the "
         "code.\n"},
        {{"-flash", "fw.elf", "-quiet", "-verbose"},
         "Error: -quiet and -verbose do not go together\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        scanned(c.arguments, -1, {"", c.printed}, &line);
    }
    // The fixed commands keep their lenience: such a word is the file name.
    parsed_line line;
    ASSERT_TRUE(scanned({"-lpc", "-info", "-verfy"}, 0, {}, &line));
    EXPECT_STREQ(line.file_name, "-verfy");
}

TEST(command_line_scan, knows_quiet_before_it_scans) {
    // The quiet check has to step over words just as the scan does, or the two would disagree. A
    // -quiet that is consumed as the value of -run or -read does not count, nor does one after -h,
    // where the scan would have stopped; one before -h does. The word is matched with its case, so
    // "-Quiet" is not it.
    const struct {
        std::vector<std::string> arguments;
        bool quiet;
    } cases[] = {
        {{"-lpc", "-quiet", "-info"}, true},
        {{"-flash", "fw.elf", "-quiet"}, true},
        {{"-lpc", "-info"}, false},
        {{"-run", "-quiet"}, false},            // a value
        {{"-read", "-quiet", "4", "x"}, false}, // a value
        {{"-h", "-quiet"}, false},              // after help: never scanned
        {{"-quiet", "-h"}, true},
        {{"-Quiet"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        std::vector<std::string> strings = {"lorva_prog"};
        strings.insert(strings.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        for (std::string &text : strings) {
            argv.push_back(text.data());
        }
        // Unlike in scan, no null pointer is added to argv, so its size is the argument count as
        // it stands.
        EXPECT_EQ(command_line_is_quiet(static_cast<int>(argv.size()), argv.data()), c.quiet);
    }
}

// The bench options are flags that go with whatever command is given.
TEST(command_line_scan, takes_the_bench_options_beside_any_command) {
    // Each flag stands alone: -control-invert and -control-swap do not switch on control. Flags
    // match as whole words, so "-control-inverted" is taken as a file name, which "-Term" then
    // replaces. In the last two rows the version word ends the scan before it reaches a rate that
    // would be refused or a -read without its values, so both succeed.
    const struct {
        std::vector<std::string> arguments;
        command_kind command;
        bool terminal, control, invert, swap;
        const char *file_name;
        // The default lets the rows that expect no output leave this field out.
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

// -timeout sets the answer time-out of the target; a value outside the range,
// or not all digits, is refused before anything is done.
TEST(command_line_scan, takes_the_answer_time_out_in_milliseconds) {
    const struct {
        std::vector<std::string> arguments;
        int result;
        int timeout_ms;
        std::string error = "";
    } cases[] = {
        {{"-lpc", "-info"}, 0, 0},
        {{"-lpc", "-timeout", "10000", "-info"}, 0, 10000},
        {{"-timeout", "100", "-flash", "fw.bin"}, 0, 100},
        {{"-timeout", "600000"}, 0, 600000},
        {{"-timeout", "99"},
         -1,
         0,
         "Error: -timeout takes milliseconds from 100 to 600000, not 99\n"},
        {{"-timeout", "600001"},
         -1,
         0,
         "Error: -timeout takes milliseconds from 100 to 600000, not 600001\n"},
        {{"-timeout", "2s"},
         -1,
         0,
         "Error: -timeout takes milliseconds from 100 to 600000, not 2s\n"},
        {{"-timeout", "-500"},
         -1,
         0,
         "Error: -timeout takes milliseconds from 100 to 600000, not -500\n"},
        {{"-timeout"}, -1, 0, "Error: -timeout takes 1 argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        if (!scanned(c.arguments, c.result, {"", c.error}, &line)) {
            continue;
        }
        EXPECT_EQ(line.timeout_ms, c.timeout_ms);
        EXPECT_EQ(command_line_target(&line).timeout_ms, c.timeout_ms);
    }
}

TEST(command_line_scan, takes_the_wire_log_file_beside_any_command_and_never_as_the_file_name) {
    const struct {
        std::vector<std::string> arguments;
        command_kind command;
        const char *wire_log;
        const char *file_name;
    } cases[] = {
        {{"-lpc", "-info", "-wire-log", "run.log"}, COMMAND_INFO, "run.log", nullptr},
        {{"-wire-log", "a.log", "-flash", "fw.hex", "-wire-log", "b.log"},
         COMMAND_FLASH,
         "b.log",
         "fw.hex"},
        {{"-lpc", "-term", "-wire-log", "-info"}, COMMAND_NONE, "-info", nullptr},
        {{"-lpc", "-info"}, COMMAND_INFO, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(quoted_arguments(c.arguments));
        parsed_line line;
        ASSERT_TRUE(scanned(c.arguments, 0, {"", ""}, &line));
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(file_name_of(line.wire_log), file_name_of(c.wire_log));
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
    }
}

// The numbers of -read and -run are decimal, as atoi reads them; a value that
// is not taken whole is still taken so, with a warning naming what it became.
TEST(command_line_scan, warns_of_decimal_values_that_are_not_taken_whole) {
    // Taken whole means that nothing is left over after the number: a leading space or sign is
    // fine, but a trailing space warns, and "0x200" stops at the x and gives 0. Beyond 32 bits the
    // value wraps modulo 4294967296, so 2147483648 becomes -2147483648 and 4294967296 becomes 0,
    // both with a warning.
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
            // -read needs a second value or the scan would fail. 16 is taken whole, so it adds no
            // warning of its own.
            if (std::string(word) == "-read") {
                arguments.push_back("16");
            }
            // Built from the same value that the record is checked against, so the number in the
            // message and the stored address must agree.
            const std::string warning = std::string("Warning: ") + word + ": " + c.text +
                                        " was read as " + std::to_string(c.value) +
                                        ": these numbers are decimal\n";
            ASSERT_TRUE(scanned(arguments, 0, {"", c.warned ? warning : ""}, &line));
            EXPECT_EQ(line.address, c.value);
        }
    }
}

TEST(command_line_scan, keeps_the_words_written_like_options_that_it_takes_as_the_file_name) {
    // The list keeps every such word in the order given, even one that a later file name replaces:
    // "-flahs" stays listed although fw.elf is the file. When the last free word itself looks like
    // an option, as "-lpc2" does, it is both in the list and the file name.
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
        // Copied into strings first, so that the comparison is by text whatever the record uses to
        // hold the words.
        EXPECT_EQ(std::vector<std::string>(line.option_words.begin(), line.option_words.end()),
                  c.option_words);
        EXPECT_EQ(file_name_of(line.file_name), file_name_of(c.file_name));
    }
}

} // namespace
