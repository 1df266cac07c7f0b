#include "programmer/frontend/flash_erase_commands.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "common/bin_reader.h"
#include "common/elf_segments.h"
#include "common/hex_strict_reader.h"
#include "common/loader_file.h"
#include "common/lpc_facts.h"
#include "common/memory.h"
#include "programmer/base/messages.h"
#include "programmer/frontend/report.h"
#include "programmer/operations/boot_words.h"
#include "programmer/operations/flash.h"

namespace {

// The loaders take nothing past the largest flash of any part: the part is
// not known until the chip answers, and the file is read before that.
constexpr uint64_t flash_end = uint64_t{LPC_FLASH_BASE} + LPC_FLASH_SIZE_MAX;

// "name:line:column: reason", as far as the error says where.
void file_error(const char *name, const loader_error &error) {
    if (error.line > 0 && error.column > 0) {
        message_error("%s:%d:%d: %s", name, error.line, error.column, error.reason.c_str());
    } else if (error.line > 0) {
        message_error("%s:%d: %s", name, error.line, error.reason.c_str());
    } else {
        message_error("%s: %s", name, error.reason.c_str());
    }
}

bool is_bin_file(const char *name) {
    const size_t length = strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".bin") == 0;
}

// Loads the bytes of the file: a .bin file at line->load_address; else an
// ELF executable by its program headers or, when they are not ELF at all,
// Intel HEX. Returns the kind loaded, or nullptr with the error.
const char *load_bytes(const command_line *line, const std::vector<uint8_t> &bytes,
                       memory_image *image, loader_error *error) {
    if (is_bin_file(line->file_name)) {
        const int32_t bin =
            read_bin(bytes.data(), bytes.size(), image, line->load_address, flash_end, error);
        return bin == 0 ? "binary" : nullptr;
    }
    const int32_t elf = read_elf_segments(bytes.data(), bytes.size(), image, flash_end, error);
    if (elf != -2) {
        return elf == 0 ? "ELF" : nullptr;
    }
    const int32_t hex = read_hex_strict(bytes.data(), bytes.size(), image, flash_end, error);
    return hex == 0 ? "Intel HEX" : nullptr;
}

// Fills the image for -flash from the file named on the command line (.bin,
// else ELF segments, else Intel HEX), read once, and prints what was loaded.
// 0, or -1 after a message.
int load_flash_image(const command_line *line, memory_image *image) {
    const char *name = line->file_name;
    if (line->load_address_given && !is_bin_file(name)) {
        message_error("-addr is for .bin files, and only a name that ends in .bin makes a raw "
                      "binary; %s is read as ELF or Intel HEX, which carry their own addresses",
                      name);
        return -1;
    }
    std::vector<uint8_t> bytes;
    loader_error error = {};
    const char *kind = nullptr;
    if (loader_read_file(name, LOADER_MAX_FILE_BYTES, &bytes, &error) == 0) {
        kind = load_bytes(line, bytes, image, &error);
    }
    if (kind == nullptr) {
        file_error(name, error);
        return -1;
    }
    if (!image_has_page(image, image->low_address)) {
        message_error("%s holds nothing to program (neither ELF segments nor Intel HEX data)",
                      name);
        return -1;
    }
    if (!line->quiet) {
        printf("Image: %s (%s), 0x%08x to 0x%08x, %llu bytes\n", name, kind, image->low_address,
               image->high_address,
               static_cast<unsigned long long>(uint64_t{image->high_address} - image->low_address +
                                               1));
    }
    return 0;
}

// Refuses code read protection unless the user asked for it. 0 or -1.
int check_crp(const command_line *line, memory_image *image) {
    const lpc_crp_level *level = lpc_image_crp(image);
    if (level == nullptr) {
        return 0;
    }
    if (!line->allow_crp) {
        message_error("the image sets code read protection %s (0x%08x at 0x%03x): %s. Give -crp to "
                      "program it all the same; nothing was changed",
                      level->name, level->word, LPC_CRP_ADDRESS, level->locks);
        return -1;
    }
    message_warning("the image sets code read protection %s (0x%08x at 0x%03x), as -crp allows: "
                    "%s",
                    level->name, level->word, LPC_CRP_ADDRESS, level->locks);
    return 0;
}

// Sets the vector table checksum when the image gives the table, and refuses
// an image that would leave sector 0 without one. 0 or -1.
int complete_vector_table(const char *name, memory_image *image, bool quiet) {
    const lpc_vector_supply vectors = lpc_image_vectors(image);
    if (vectors == LPC_VECTORS_PARTIAL) {
        message_error("%s: data in sector 0 without every byte of the vector table (words 0 to 6, "
                      "0x00 to 0x%02x): the chip would not start it",
                      name, LPC_VECTOR_CHECKSUM_ADDRESS - 1);
        return -1;
    }
    uint32_t old_value = 0;
    uint32_t new_value = 0;
    if (lpc_set_vector_checksum(image, &old_value, &new_value) == 0 || quiet) {
        return 0;
    }
    if (old_value == new_value) {
        printf("Vector table checksum at 0x%02x: 0x%08x, already valid\n",
               LPC_VECTOR_CHECKSUM_ADDRESS, new_value);
    } else {
        printf("Vector table checksum at 0x%02x: 0x%08x -> 0x%08x\n", LPC_VECTOR_CHECKSUM_ADDRESS,
               old_value, new_value);
    }
    return 0;
}

lpc_flash_next next_step(const command_line *line) {
    switch (line->then) {
    case COMMAND_RUN:
        return LPC_NEXT_GO;
    case COMMAND_BOOT:
        return LPC_NEXT_RESET;
    default:
        return LPC_NEXT_NONE;
    }
}

int flash_image(const command_line *line, const lpc_target *target, memory_image *image,
                serial_port *hand_over) {
    if (load_flash_image(line, image) != 0 || check_crp(line, image) != 0 ||
        complete_vector_table(line->file_name, image, line->quiet) != 0) {
        return -1;
    }
    report_record *record = line->record;
    if (record != nullptr) {
        if (line->report != nullptr) { // a gang's table has no use for it
            record->image_sha256 = report_file_sha256(line->file_name);
        }
        record->has_range = true;
        record->first = image->low_address;
        record->last = image->high_address;
        record->flashed = true;
    }
    const lpc_flash_options options = {.verify = line->verify,
                                       .verbose = line->verbose,
                                       .erase_all = line->erase_first,
                                       .quiet = line->quiet,
                                       .fast = line->fast,
                                       .fast_baud = line->fast_baud,
                                       .next = next_step(line),
                                       .stats = record != nullptr ? &record->stats : nullptr};
    return lpc_program_flash(target, image, &options, hand_over);
}

} // namespace

int flash_command(const command_line *line, const lpc_target *target, serial_port *hand_over) {
    if (line->file_name == nullptr) {
        message_error("-flash needs a file: an ELF executable, an Intel HEX file or a .bin file");
        return 1;
    }
    // Markers on: the loaders mark each byte the file supplies.
    memory_image image = {};
    image_init(&image, 0xFFFFFFFF, 1);
    image.fill = LPC_ERASED_BYTE;
    const int result = flash_image(line, target, &image, hand_over);
    image_free(&image);
    return result == 0 ? 0 : 1;
}

int erase_command(const command_line *line, const lpc_target *target, serial_port *) {
    return lpc_erase_flash(target, line->verbose, line->quiet) == 0 ? 0 : 1;
}
