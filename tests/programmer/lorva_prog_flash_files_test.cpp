// What "-flash" refuses to program, run as a user runs it: damaged, partial
// or misplaced images and files that change while they are read, each refused
// with where and why before the chip is contacted. The port named does not
// exist, so a run that got as far as the chip would say that it cannot open it.
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/elf_builder.h"
#include "tests/support/end_to_end.h"
#include "tests/support/hex_record.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

using namespace elf_test;

// The directory macros must expand to string literals, since the paths are formed by joining
// adjacent literals at compile time.
const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
const std::string shrink_library = LORVA_BINARY_DIR "/tests/support/liblorva_shrink_on_stat.so";
// It ends in a bare line feed, whereas the lines of firmware.hex end in CR LF, so the cases cover
// both line endings.
const std::string end_of_file = ":00000001FF\n";

// The lines of firmware.hex, each with its line feed.
std::vector<std::string> firmware_lines() {
    // Each pass takes the text up to and including the next line feed, so the fixture has to end
    // in one. The CR before it stays in the line, which the tests below count on when they trim
    // lines or compute offsets.
    const std::string text = read_file(fixtures + "firmware.hex");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

// The first count lines as one text. A count past the end takes all the lines, and count 4 gives
// the offset at which the fifth line begins.
std::string joined(const std::vector<std::string> &lines, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && i < lines.size(); ++i) {
        text += lines[i];
    }
    return text;
}

// The range constructor keeps zero bytes, which ELF images are full of; a C string would stop at
// the first one.
std::string as_text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One file to write and the refusal it must get. The contents may be binary, and the error starts
// with its own colon because the path, known only once the file is written, is put in front of it.
struct refused_file {
    const char *name;
    std::string file_name;
    std::string contents;
    std::string error; // after "Error: " and the file's path
};

// Runs lorva_prog on a port that does not exist, through env so that the run
// can be given an environment of its own.
process_result run_without_chip(const temp_dir &scratch, const std::vector<std::string> &words,
                                const std::vector<std::string> &environment = {}) {
    // env reads NAME=value words up to the first word that is not one, and runs that as the
    // program, so the settings must come before lorva_prog's path. LD_PRELOAD given this way takes
    // effect in lorva_prog and not in env itself.
    std::vector<std::string> arguments = environment;
    // The port is a name in the scratch folder that no test here creates, so opening it fails on
    // any machine.
    arguments.insert(arguments.end(),
                     {lorva_prog_path, "-lpc", "-port", scratch.file("no-such-port")});
    arguments.insert(arguments.end(), words.begin(), words.end());
    return run_process("/usr/bin/env", arguments);
}

// Refused with the error on standard error, status 1, and the port never
// opened.
void expect_refused(const process_result &run, const std::string &error) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // A substring is enough, so a caller may leave out the part of the message that depends on the
    // machine.
    EXPECT_THAT(run.err, HasSubstr(error)) << "expected: " << error << "\n" << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("Error:")));
    // Both streams are searched, so that the message counts wherever it is printed.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("Cannot open serial port")))
        << "the port was opened";
}

void expect_all_refused(const std::vector<refused_file> &cases) {
    for (const refused_file &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps files of the same name apart: two of the Intel HEX cases
        // are called twice.hex.
        const temp_dir scratch;
        const std::string path = scratch.write_file(c.file_name, c.contents);
        expect_refused(run_without_chip(scratch, {"-flash", path}), "Error: " + path + c.error);
    }
}

TEST(lorva_prog_flash_files, refuses_damaged_intel_hex_with_the_line_and_what_is_wrong) {
    const std::vector<std::string> lines = firmware_lines();
    ASSERT_EQ(lines.size(), 41u);
    // Lines end in CR LF there.
    ASSERT_EQ(lines.back(), ":00000001FF\r\n");
    // The first two lines' lengths add up to the index of the third line's first character, its
    // ':', hence the error at 3:1.
    std::string colon_lost = joined(lines, 41);
    colon_lost[lines[0].size() + lines[1].size()] = ';';
    // Four lines precede the fifth, and index 11 within it is column 12 counted from 1, hence
    // 5:12.
    std::string digit_lost = joined(lines, 41);
    digit_lost[joined(lines, 4).size() + 11] = 'G';
    // Dropping the line feed alone leaves each line ending in CR, so the whole text is a single
    // line. Its first record is 43 characters long, and the CR after it stands at column 44.
    std::string old_mac;
    for (const std::string &line : lines) {
        old_mac += line.substr(0, line.size() - 1);
    }
    const std::string data_100 = hex_record(0, 0x100, "abcd");
    // A record takes 11 characters plus two for each data byte, so 16 bytes make 43 and a record
    // merged behind them begins at column 44. In the checksum case the bytes 04, 00, 00, 00, 01,
    // 02, 03 and 04 sum to 0x0E, and what brings that to zero modulo 256 is 0xF2, not 0xF0. The
    // overlap is reported at column 10, where the data begins after the ':' and eight digits.
    const std::vector<refused_file> cases = {
        {"cut off at a line end", "half.hex", joined(lines, 10),
         ":10: the file ends without an end-of-file record (:00000001FF): it may be cut off"},
        {"a record's ':' damaged", "colon.hex", colon_lost,
         ":3:1: not an Intel HEX record: a record begins with ':'"},
        {"two records merged on one line", "merged.hex",
         lines[0] + lines[1].substr(0, lines[1].size() - 2) +
             joined(lines, 41).substr(lines[0].size() + lines[1].size()),
         ":2:44: a second record begins on the same line"},
        {"data after the end-of-file record", "after.hex", joined(lines, 41) + data_100,
         ":42:1: a record after the end-of-file record (line 41)"},
        {"a second end-of-file record", "twice.hex", joined(lines, 41) + "\n" + end_of_file,
         ":43:1: a record after the end-of-file record (line 41)"},
        {"a digit that is no digit", "digit.hex", digit_lost,
         ":5:12: 'G' is not a hexadecimal digit"},
        {"a wrong checksum", "checksum.hex", ":0400000001020304F0\n" + end_of_file,
         ":1:18: checksum 0xF0 does not match the record (its bytes need 0xF2)"},
        {"a record cut short", "short.hex", ":10000000E01F0010C3000000\n" + end_of_file,
         ":1: the record is cut short: its byte count (0x10) makes it 43 characters long, the "
         "line has 25"},
        {"text after the checksum", "text.hex", ":0400000001020304F2 ; vectors\n" + end_of_file,
         ":1:20: text after the record's checksum"},
        {"carriage returns alone between lines", "mac.hex", old_mac,
         ":1:44: text after the record's checksum"},
        {"an unknown record type", "type.hex", hex_record(6, 0, "ab") + end_of_file,
         ":1:8: record type 06 is not an Intel HEX record type (00 to 05)"},
        {"an end-of-file record with data", "eofdata.hex", hex_record(1, 0, "a"),
         ":1:2: an end-of-file record (01) holds no data, not 1 byte"},
        {"an extended address record of the wrong length", "ext.hex",
         hex_record(4, 0, std::string("\x00\x01\x00", 3)) + end_of_file,
         ":1:2: an extended linear address record (04) holds 2 bytes, not 3 bytes"},
        {"a record across a 64 KB boundary", "wrap.hex",
         hex_record(0, 0xFFFE, "abcd") + end_of_file,
         ":1:4: the record's 4 bytes from offset 0xFFFE run past the end of its 64 KB segment"},
        {"two records for the same bytes", "twice.hex",
         data_100 + hex_record(0, 0x102, "xy") + end_of_file,
         ":2:10: address 0x00000102 already holds data from line 1"},
        {"an empty file", "empty.hex", "", ": the file is empty"},
        {"no record at all", "notes.txt", "\n\n", ": the file holds no Intel HEX records"},
    };
    expect_all_refused(cases);
}

TEST(lorva_prog_flash_files, refuses_images_it_would_program_wrongly) {
    const std::string beyond =
        " lies beyond the end of flash: the largest flash of the supported parts ends at "
        "0x0000ffff (64 KB)";
    // The address bytes need an explicit length because the first is zero. They set the upper half
    // of the address to 0x0001 for the records that follow.
    std::string big =
        hex_record(0, 0, std::string(16, '\x01')) + hex_record(4, 0, std::string("\x00\x01", 2));
    big += hex_record(0, 0, "x");
    for (uint32_t address = 0x10; big.size() < (8u << 20); address = (address + 16) & 0xFFFF) {
        big += hex_record(0, address, std::string(16, '\x02'));
    }

    elf_builder overlapping;
    // The second segment starts inside the first, and the error must name 0x104, the first address
    // they share.
    overlapping.segments.push_back(make_segment(PT_LOAD, 0x100, bytes_of(8, 0x11)));
    overlapping.segments.push_back(make_segment(PT_LOAD, 0x104, bytes_of(8, 0x22)));
    elf_builder in_ram;
    in_ram.segments.push_back(make_segment(PT_LOAD, 0x10000000, pattern(0x40)));
    elf_builder x86_64;
    // Class 2 is 64-bit and machine 62 is x86-64 in the ELF header.
    x86_64.elf_class = 2;
    x86_64.machine = 62;
    x86_64.segments.push_back(make_segment(PT_LOAD, 0, pattern(0x40)));
    // Copied after the segment was added, so it has the same one. Class 1 is 32-bit and encoding 2
    // is big-endian, which leaves the byte order as the only thing wrong with this ARM file.
    elf_builder big_endian = x86_64;
    big_endian.elf_class = 1;
    big_endian.data_encoding = 2;
    big_endian.machine = EM_ARM;

    // Several sizes sit just at a limit. The partial vector table has 0x18 bytes, which is words 0
    // to 5, and lacks word 6 at 0x18 to 0x1b. The long .bin has 0x10001 bytes, one more than 64
    // KB, so its last byte falls on 0x10000. The ELF file is cut at 1024 bytes (0x400), after the
    // segments' end at 0x2cc, so only the section headers are lost.
    const std::vector<refused_file> cases = {
        {"a byte at 0xffffffff", "top.hex",
         hex_record(4, 0, "\xff\xff") + hex_record(0, 0xFFFF, "x") + end_of_file,
         ":2:4: data at 0xffffffff" + beyond},
        {"data beyond every part's flash, early in a big file", "big.hex", big,
         ":3:4: data at 0x00010000" + beyond},
        {"data in sector 0 without the vector table", "novectors.hex",
         hex_record(0, 0x100, std::string(16, '\x55')) + end_of_file,
         ": data in sector 0 without every byte of the vector table (words 0 to 6, 0x00 to "
         "0x1b): the chip would not start it"},
        {"a vector table with a word missing", "partial.hex",
         hex_record(0, 0, std::string(0x18, '\x55')) + end_of_file,
         ": data in sector 0 without every byte of the vector table (words 0 to 6, 0x00 to "
         "0x1b): the chip would not start it"},
        {"ELF segments loading the same bytes", "overlap.elf", as_text(overlapping.build()),
         ": segments 0 and 1 both put data at 0x00000104"},
        {"an ELF segment in RAM", "ram.elf", as_text(in_ram.build()),
         ": segment 0: data at 0x10000000 to 0x1000003f" + beyond},
        {"an ELF file for a PC", "pc.elf", as_text(x86_64.build()),
         ": an ELF file for another machine (x86-64, 64-bit, little-endian): -flash takes a "
         "32-bit little-endian ARM executable"},
        {"a big-endian ARM ELF file", "be.elf", as_text(big_endian.build()),
         ": an ELF file for another machine (ARM, 32-bit, big-endian): -flash takes a 32-bit "
         "little-endian ARM executable"},
        // The firmware's segments end at 0x2cc; its section headers come last.
        {"an ELF file cut off after its segments", "cut.elf",
         read_file(fixtures + "firmware.elf").substr(0, 1024),
         ": the section header table lies outside the file: the file may be cut off"},
        {".bin too long for any part", "long.bin", std::string(0x10001, '\x33'),
         ": data at 0x00000000 to 0x00010000" + beyond},
    };
    expect_all_refused(cases);

    // A program of this machine, the way issue reporters try it.
    const temp_dir scratch;
    // The expected text stops at the bracket because the machine named there depends on the host
    // that runs the test.
    expect_refused(run_without_chip(scratch, {"-flash", "/bin/true"}),
                   "Error: /bin/true: an ELF file for another machine (");
    // -addr moves a .bin file past the end of every part's flash.
    const std::string bin = scratch.write_file("app.bin", std::string(16, '\x44'));
    // Sixteen bytes from 0xfffc end at 0x1000b: the first four fit in the flash and the other
    // twelve do not.
    expect_refused(run_without_chip(scratch, {"-flash", bin, "-addr", "0xfffc"}),
                   "Error: " + bin + ": data at 0x0000fffc to 0x0001000b" + beyond);
}

TEST(lorva_prog_flash_files, refuses_a_file_too_big_to_be_an_image_without_reading_it) {
    const temp_dir scratch;
    // Only the length matters here: ftruncate extends the new file without writing data. The
    // constant is a long long because 10 << 30, which is 10737418240, does not fit in an int.
    const std::string path = scratch.file("huge.hex");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 10 GB, with no disk block behind it.
    ASSERT_EQ(ftruncate(fd, 10LL << 30), 0);
    close(fd);
    expect_refused(run_without_chip(scratch, {"-flash", path}),
                   "Error: " + path +
                       ": it is 10737418240 bytes, more than -flash and -write read (64 MB): no image for "
                       "these parts is that large");
}

// The file is cut short right after the program has taken its size, as a
// build that rewrites it in place would.
std::vector<std::string> shrinking(const std::string &path, size_t to) {
    // These settings go in front of the command that env runs. The preloaded library gets the file
    // and its new length from the two LORVA variables. AddressSanitizer refuses to start when
    // another library is loaded ahead of its runtime, so its order check is turned off for builds
    // that use it.
    return {"LD_PRELOAD=" + shrink_library, "LORVA_SHRINK_PATH=" + path,
            "LORVA_SHRINK_TO=" + std::to_string(to), "ASAN_OPTIONS=verify_asan_link_order=0"};
}

TEST(lorva_prog_flash_files, refuses_an_elf_file_that_shrinks_while_it_is_read) {
    // The headers last, as a linker writes them, cut off with the end of the code.
    elf_builder headers_last;
    // The section and the segment bring 0x4000 bytes each, 0x8000 before any header, so a cut at
    // 0x6000 takes the end of the contents along with the headers.
    headers_last.sections.push_back(exec_section(".text", 0, pattern(0x4000)));
    headers_last.segments.push_back(make_segment(PT_LOAD, 0, pattern(0x4000, 3)));
    // The headers in the first block, which the reader may hold already, and
    // the code after them, cut in the middle.
    elf_builder headers_first;
    // The section has no bytes of its own here: offset and size are set by hand to point at 0x2000
    // to 0x3fff, where the code is appended below. The segment names the same range, so both
    // commands meet the cut.
    section text = exec_section(".text", 0, {});
    text.offset = 0x2000;
    text.size = 0x2000;
    headers_first.sections.push_back(text);
    segment code = make_segment(PT_LOAD, 0, {});
    code.offset = 0x2000;
    code.filesz = 0x2000;
    headers_first.segments.push_back(code);
    std::vector<uint8_t> first = headers_first.build();
    // The headers must end well before 0x2000: the padding below would otherwise cut them off, and
    // they are meant to lie whole in the first block.
    ASSERT_LT(first.size(), 0x1000u);
    // Zeros fill the gap up to 0x2000, so that the appended code lands at the offset the headers
    // give. The file is then 0x4000 bytes long, and cutting it to 0x3000 leaves the headers whole
    // and half of the code.
    first.resize(0x2000, 0);
    const std::vector<uint8_t> code_bytes = pattern(0x2000, 5);
    first.insert(first.end(), code_bytes.begin(), code_bytes.end());

    const struct {
        const char *name;
        std::vector<uint8_t> elf;
        size_t cut_to;
    } files[] = {
        {"headers last", headers_last.build(), 0x6000},
        {"headers first", first, 0x3000},
    };
    const temp_dir scratch;
    for (const auto &file : files) {
        for (const char *command : {"-flash", "-write"}) {
            SCOPED_TRACE(std::string(file.name) + " " + command);
            // Written anew for each command, because the run before has left the file cut short.
            const std::string path = scratch.write_file("growing.elf", file.elf);
            const process_result run =
                run_without_chip(scratch, {command, path}, shrinking(path, file.cut_to));
            const std::string printed = run.out + run.err;
            EXPECT_EQ(run.status, 1) << printed;
            EXPECT_THAT(printed, HasSubstr("the file changed or was cut off while being read"));
            EXPECT_THAT(printed, Not(HasSubstr("Loaded ELF")));
            // 8192 is 0x2000, the full .text size of the file with its headers first; printing it
            // would mean that the missing half was counted as loaded.
            EXPECT_THAT(printed, Not(HasSubstr("Loaded 8192 .text bytes")));
            EXPECT_THAT(printed, Not(HasSubstr("\nImage: ")));
            // Shows that the cut really happened, and to the length asked for; a refusal for some
            // other reason would not prove that the change was noticed.
            EXPECT_EQ(read_file(path).size(), file.cut_to) << "the file was not cut";
        }
    }
}

} // namespace
