/*
 * Turns the text into lines and takes each non-blank one through load_line, which parses and
 * checks the whole record before any of it takes effect. One hex_load carries the base address,
 * the line of the end-of-file record and the bounds from line to line. The first failing step
 * fills the loader_error and its -1 passes up through load_lines, so bytes stored by earlier
 * records stay in the image. Whether an end-of-file record came at all can be judged only after
 * the last line.
 */
#include "common/hex_strict_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex_reader.h"
#include "common/memory.h"

namespace {

// HEX_LAST_TYPE is the start linear address type and also the highest valid index into
// record_kinds.
enum hex_record_type : uint8_t {
    HEX_DATA = 0x00,
    HEX_END_OF_FILE = 0x01,
    HEX_EXTENDED_SEGMENT = 0x02,
    HEX_EXTENDED_LINEAR = 0x04,
    HEX_LAST_TYPE = 0x05,
};

// What each type is called, and the byte count it must carry (data records
// carry any).
struct hex_record_kind {
    const char *name;
    uint8_t count;
};
// Indexed by record type, so the order must follow the type numbers without a gap. The count of
// the data entry is never compared.
constexpr hex_record_kind record_kinds[] = {
    {"a data record", 0},
    {"an end-of-file record", 0},
    {"an extended segment address record", 2},
    {"a start segment address record", 4},
    {"an extended linear address record", 2},
    {"a start linear address record", 4},
};

// Byte count, address (two bytes) and type come before the data.
constexpr size_t head_bytes = 4;
// The column of the address, of the type and of the first data byte.
constexpr int address_column = 4;
// Columns count from 1: ':' is column 1, the byte count 2 and 3, the address 4 to 7, the type 8
// and 9.
constexpr int type_column = 8;
constexpr int data_column = 10;
constexpr uint32_t segment_size = 0x10000;

// Points into the caller's text without copying it; there is no terminator, so length is the only
// limit.
struct hex_line {
    const uint8_t *text; // without its line end
    size_t length;
    int number;
};

// A one-byte count is at most 255, so data always has room. Only the first count bytes are set.
struct hex_record {
    uint8_t count;
    uint16_t address;
    uint8_t type;
    uint8_t data[255];
};

struct hex_load {
    memory_image *memory;
    uint64_t flash_end;
    loader_error *error;
    // Stays in force until the next address record replaces it.
    uint32_t base = 0;
    int end_line = 0; // the line of the end-of-file record; 0 while there is none
    // Wider than an address, so that the start value differs even from 0xFFFFFFFF.
    uint64_t lowest = UINT64_MAX;
    uint32_t highest = 0;
};

// A character as a message shows it: quoted when printable, else as \xNN, so
// that no byte of the file reaches the terminal as a control character.
std::string shown(uint8_t c) {
    return c >= 0x20 && c < 0x7F ? loader_text("'%c'", c) : loader_text("\\x%02X", c);
}

// An empty line counts as blank, which lets load_line read the first character without a length
// test.
bool is_blank(const hex_line &line) {
    for (size_t i = 0; i < line.length; i++) {
        if (line.text[i] != ' ' && line.text[i] != '\t') {
            return false;
        }
    }
    return true;
}

// Index 0 is the byte count, 1 and 2 the address, 3 the type: index 3 gives offsets 7 and 8 in the
// line. Both characters must have passed check_digits, since a -1 from read_hex_digit would
// corrupt the value.
uint8_t byte_at(const hex_line &line, size_t index) {
    const size_t at = 1 + 2 * index;
    return static_cast<uint8_t>(read_hex_digit(line.text[at]) << 4 |
                                read_hex_digit(line.text[at + 1]));
}

// The offsets start at 0 and exclude to, while the reported column starts at 1. An empty range
// passes.
int check_digits(const hex_line &line, size_t from, size_t to, loader_error *error) {
    for (size_t i = from; i < to; i++) {
        if (read_hex_digit(line.text[i]) < 0) {
            return loader_fail(error, shown(line.text[i]) + " is not a hexadecimal digit",
                               line.number, static_cast<int>(i + 1));
        }
    }
    return 0;
}

// Parses a line that begins with ':' into the record. 0, or -1 with the error.
int parse_record(const hex_line &line, hex_record *record, loader_error *error) {
    // Digits are checked before the length, so a short line with a wrong character is reported by
    // that character. The minimum keeps the check inside the line.
    if (check_digits(line, 1, std::min<size_t>(line.length, 3), error) != 0) {
        return -1;
    }
    if (line.length < 3) {
        return loader_fail(error, "the record is cut short: it has no byte count", line.number, 0);
    }
    const uint8_t count = byte_at(line, 0);
    // ':', then the head, the data and the checksum, two digits a byte.
    const size_t length = 1 + 2 * (head_bytes + count + 1);
    // A byte count of 0x10 makes length 1 + 2 * (4 + 16 + 1) = 43. Checking stops there, so
    // anything further is reported as excess text and not as a bad digit.
    if (check_digits(line, 3, std::min(line.length, length), error) != 0) {
        return -1;
    }
    if (line.length < length) {
        return loader_fail(
            error,
            loader_text("the record is cut short: its byte count (0x%02X) makes it %zu "
                        "characters long, the line has %zu",
                        count, length, line.length),
            line.number, 0);
    }
    if (line.length > length) {
        return loader_fail(error,
                           line.text[length] == ':' ? "a second record begins on the same line"
                                                    : "text after the record's checksum",
                           line.number, static_cast<int>(length + 1));
    }
    // The sum covers the head and the data but not the checksum itself.
    unsigned sum = 0;
    for (size_t i = 0; i < head_bytes + count; i++) {
        sum += byte_at(line, i);
    }
    const uint8_t checksum = byte_at(line, head_bytes + count);
    // For :00000001FF the sum is 1 and 0xFF is needed. When the low byte of the sum is 0, the cast
    // turns 0x100 into 0x00.
    const auto needed = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    if (checksum != needed) {
        return loader_fail(
            error,
            loader_text("checksum 0x%02X does not match the record (its bytes need 0x%02X)",
                        checksum, needed),
            line.number, static_cast<int>(length - 1));
    }
    // From here the length and checksum are known to be right; what remains is whether type and
    // count agree.
    record->count = count;
    record->address = static_cast<uint16_t>(byte_at(line, 1) << 8 | byte_at(line, 2));
    record->type = byte_at(line, 3);
    for (size_t i = 0; i < count; i++) {
        record->data[i] = byte_at(line, head_bytes + i);
    }
    // Must come before record_kinds is indexed with the type.
    if (record->type > HEX_LAST_TYPE) {
        return loader_fail(
            error,
            loader_text("record type %02X is not an Intel HEX record type (00 to %02X)",
                        record->type, HEX_LAST_TYPE),
            line.number, type_column);
    }
    const hex_record_kind &kind = record_kinds[record->type];
    if (record->type != HEX_DATA && count != kind.count) {
        const std::string holds = kind.count == 0 ? "no data" : loader_text("%u bytes", kind.count);
        return loader_fail(error,
                           loader_text("%s (%02X) holds %s, not %u byte%s", kind.name, record->type,
                                       holds.c_str(), count, count == 1 ? "" : "s"),
                           line.number, 2);
    }
    return 0;
}

int load_data(hex_load *load, const hex_line &line, const hex_record &record) {
    if (record.count == 0) {
        return 0; // sets no bounds: there is no byte to bound
    }
    // Offset 0xFFF0 with 16 bytes ends exactly at the segment's end and passes; with 17 bytes it
    // is refused.
    if (uint32_t{record.address} + record.count > segment_size) {
        // Tools differ on where such bytes go: on in the address space, or
        // back to the start of the segment.
        return loader_fail(
            load->error,
            loader_text("the record's %u bytes from offset 0x%04X run past the end of its "
                        "64 KB segment",
                        record.count, record.address),
            line.number, address_column);
    }
    // Cannot wrap: the highest base is 0xFFFF0000, and adding offset 0xFFFF gives 0xFFFFFFFF.
    const uint32_t first = load->base + record.address;
    const uint64_t last = uint64_t{first} + record.count - 1;
    if (loader_check_flash(first, last, load->flash_end, load->error) != 0) {
        // loader_check_flash knows only addresses, so the position in the file is filled in here.
        load->error->line = line.number;
        load->error->column = address_column;
        return -1;
    }
    uint32_t clash = 0;
    if (loader_supply(load->memory, first, record.data, record.count, line.number, &clash) != 0) {
        // The marker of the clashing byte is the line that stored it. Each data byte takes two
        // characters, so a clash two bytes into the record is reported at column 14.
        return loader_fail(load->error,
                           loader_text("address 0x%08x already holds data from line %d", clash,
                                       image_get_marker(load->memory, clash)),
                           line.number, data_column + 2 * static_cast<int>(clash - first));
    }
    load->lowest = std::min<uint64_t>(load->lowest, first);
    load->highest = std::max(load->highest, static_cast<uint32_t>(last));
    return 0;
}

int load_line(hex_load *load, const hex_line &line) {
    // Tested first, so whatever follows the end-of-file record gets this message even if it is
    // malformed. Line numbers start at 1, which leaves 0 free to mean none.
    if (load->end_line != 0) {
        return loader_fail(load->error,
                           loader_text("%s after the end-of-file record (line %d)",
                                       line.text[0] == ':' ? "a record" : "text", load->end_line),
                           line.number, 1);
    }
    if (line.text[0] != ':') {
        return loader_fail(load->error, "not an Intel HEX record: a record begins with ':'",
                           line.number, 1);
    }
    hex_record record;
    if (parse_record(line, &record, load->error) != 0) {
        return -1;
    }
    // The high byte comes first. Only the two address record types use the value, and parse_record
    // has made sure they carry two bytes.
    const uint32_t value = record.count == 2 ? uint32_t{record.data[0]} << 8 | record.data[1] : 0;
    switch (record.type) {
    case HEX_DATA:
        return load_data(load, line, record);
    case HEX_END_OF_FILE:
        load->end_line = line.number;
        break;
    case HEX_EXTENDED_SEGMENT:
        // A value of 0x1000 gives base 0x10000.
        load->base = value << 4;
        break;
    case HEX_EXTENDED_LINEAR:
        // A value of 0x0800 gives base 0x08000000.
        load->base = value << 16;
        break;
    default:
        break; // a start address: -flash does not start the code
    }
    return 0;
}

// Reads the lines of text into the image; the number of the last line in
// *lines. 0, or -1 at the first violation.
int load_lines(hex_load *load, const uint8_t *text, size_t size, int *lines) {
    *lines = 0;
    bool any_record = false;
    for (size_t at = 0; at < size;) {
        const auto *feed = static_cast<const uint8_t *>(std::memchr(text + at, '\n', size - at));
        // A last line without a line feed runs to the end of the text; a final line feed does not
        // start another line.
        const size_t end = feed != nullptr ? static_cast<size_t>(feed - text) : size;
        hex_line line = {text + at, end - at, ++*lines};
        // Only one CR is dropped; a second one before it counts as text and is refused.
        if (line.length > 0 && line.text[line.length - 1] == '\r') {
            line.length--;
        }
        at = end + 1;
        if (is_blank(line)) {
            continue;
        }
        if (load_line(load, line) != 0) {
            return -1;
        }
        any_record = true;
    }
    if (size == 0) {
        return loader_fail(load->error, "the file is empty", 0, 0);
    }
    // Reached only when every line was blank, since any other text without a record has failed in
    // load_line.
    if (!any_record) {
        return loader_fail(load->error, "the file holds no Intel HEX records", 0, 0);
    }
    return 0;
}

} // namespace

int32_t read_hex_strict(const uint8_t *text, size_t size, memory_image *memory, uint64_t flash_end,
                        loader_error *error) {
    image_clear(memory);
    hex_load load = {memory, flash_end, error};
    int lines = 0;
    int result = load_lines(&load, text, size, &lines);
    // The result is tested first so that an earlier error is not overwritten by this one.
    if (result == 0 && load.end_line == 0) {
        result =
            loader_fail(error,
                        "the file ends without an end-of-file record (:00000001FF): it may be cut "
                        "off",
                        lines, 0);
    }
    // highest starts at 0, a possible address, so only lowest can tell whether a data byte was
    // stored.
    const bool any = load.lowest != UINT64_MAX;
    memory->low_address = any ? static_cast<uint32_t>(load.lowest) : 0xFFFFFFFF;
    memory->high_address = any ? load.highest : 0xFFFFFFFF;
    return result;
}
