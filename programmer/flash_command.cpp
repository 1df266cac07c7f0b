/*
 * Programs a file into flash, or erases the flash, and turns the outcome into an exit status. For
 * programming, the file is loaded into a memory image, checked for code read protection, given its
 * vector table checksum and only then passed to lpc_program_flash. A failed load or a refused
 * protection level ends the run before that call. Erasing needs no image.
 */
#include "programmer/flash_command.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/bin_reader.h"
#include "common/elf_segments.h"
#include "common/hex_reader.h"
#include "common/loader_file.h"
#include "common/memory.h"
#include "programmer/lpc_boot_words.h"
#include "programmer/lpc_flash.h"
#include "programmer/messages.h"

namespace {

// What an erased flash byte reads as; flash_command makes it the image's fill before anything is
// loaded.
constexpr int erased_byte = 0xFF;

// The length test comes first so that name + length - 4 cannot point before the string. Case is
// ignored: "APP.BIN" counts too.
bool is_bin_file(const char *name) {
    const size_t length = strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".bin") == 0;
}

// Loads an ELF executable by its program headers, or, when the file is not
// ELF at all, an Intel HEX file. Returns the kind loaded, or nullptr after a
// message.
const char *load_elf_or_hex(const char *name, memory_image *image) {
    const int32_t elf = read_elf_segments(name, image);
    if (elf == 0) {
        return "ELF";
    }
    // Only -2, not an ELF file, goes on to the HEX reader; a faulty ELF file ends here.
    if (elf != -2) {
        return nullptr; // the loader has said why
    }
    const int32_t hex = read_hex(name, image);
    if (hex == -4) {
        message_error("%s is damaged (an Intel HEX checksum does not match)", name);
        return nullptr;
    }
    if (hex != 0) {
        message_error("could not read %s", name);
        return nullptr;
    }
    return "Intel HEX";
}

// Fills the image from the file named on the command line and prints what was
// loaded. 0, or -1 after a message.
int load_image(const command_line *line, memory_image *image) {
    const char *name = line->file_name;
    if (loader_check_path(name) != 0) {
        return -1;
    }
    const char *kind = nullptr;
    // A raw binary is known by its name alone, and it is the one kind that takes its address from
    // the command line.
    if (is_bin_file(name)) {
        kind = read_bin(name, image, line->load_address) == 0 ? "binary" : nullptr;
    } else if (line->load_address_given) {
        message_error("-addr is for .bin files; %s carries its own addresses", name);
        return -1;
    } else {
        kind = load_elf_or_hex(name, image);
    }
    if (kind == nullptr) {
        return -1;
    }
    if (!image_has_page(image, image->low_address)) {
        message_error("%s holds nothing to program (neither ELF segments nor Intel HEX data)",
                      name);
        return -1;
    }
    if (!line->quiet) {
        // The end address is inclusive, hence the 1 added: 0x0 to 0xfff is 4096 bytes. In 32 bits,
        // 0x0 to 0xffffffff would wrap to 0.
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
    // "Nothing was changed" holds because flash_image makes this check before it calls
    // lpc_program_flash.
    if (!line->allow_crp) {
        message_error("the image sets code read protection %s (0x%08x at 0x%03x): %s. Give -crp "
                      "to program it all the same; nothing was changed",
                      level->name, level->word, LPC_CRP_ADDRESS, level->locks);
        return -1;
    }
    message_warning("the image sets code read protection %s (0x%08x at 0x%03x), as -crp allows: "
                    "%s",
                    level->name, level->word, LPC_CRP_ADDRESS, level->locks);
    return 0;
}

void complete_vector_table(memory_image *image, bool quiet) {
    uint32_t old_value = 0;
    uint32_t new_value = 0;
    // The call must stay left of the ||: it sets the checksum in the image, and with quiet tested
    // first a quiet run would skip that, not just the printing.
    if (lpc_set_vector_checksum(image, &old_value, &new_value) == 0 || quiet) {
        return;
    }
    if (old_value == new_value) {
        printf("Vector table checksum at 0x%02x: 0x%08x, already valid\n",
               LPC_VECTOR_CHECKSUM_ADDRESS, new_value);
    } else {
        printf("Vector table checksum at 0x%02x: 0x%08x -> 0x%08x\n", LPC_VECTOR_CHECKSUM_ADDRESS,
               old_value, new_value);
    }
}

int flash_image(const command_line *line, const lpc_target *target, memory_image *image) {
    if (load_image(line, image) != 0 || check_crp(line, image) != 0) {
        return -1;
    }
    complete_vector_table(image, line->quiet);
    // These two fields are set by position, so their order must follow the struct's declaration.
    lpc_flash_options options = {line->verify ? 1 : 0, line->verbose ? 1 : 0};
    options.erase_all = line->erase_first ? 1 : 0;
    options.quiet = line->quiet ? 1 : 0;
    return lpc_program_flash(target, image, &options);
}

} // namespace

int flash_command(const command_line *line, const lpc_target *target) {
    if (line->file_name == nullptr) {
        message_error("-flash needs a file: an ELF executable, an Intel HEX file or a .bin file");
        return 1;
    }
    memory_image image = {};
    image_init(&image, 0xFFFFFFFF, 0);
    image.fill = erased_byte;
    // The early returns inside flash_image all come back here, so image_free runs on success and
    // failure alike.
    const int result = flash_image(line, target, &image);
    image_free(&image);
    return result == 0 ? 0 : 1;
}

int erase_command(const command_line *line, const lpc_target *target) {
    return lpc_erase_flash(target, line->verbose ? 1 : 0, line->quiet ? 1 : 0) == 0 ? 0 : 1;
}
