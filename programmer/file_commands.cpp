/*
 * Carries out the commands that write a file's contents to flash and that save a range of the
 * chip's memory as Intel HEX. Each command keeps one memory_image for its run: initialised, filled
 * from the file or the chip, handed on, and freed before the command returns. The results of the
 * steps are folded into an exit status of 0 or 1.
 */
#include "programmer/file_commands.h"

#include <cstdint>
#include <cstdio>

#include "common/elf_reader.h"
#include "common/hex_reader.h"
#include "common/hex_writer.h"
#include "common/loader_file.h"
#include "common/memory.h"
#include "programmer/isp.h"
#include "programmer/lpc_read_write.h"
#include "programmer/output_file.h"

namespace {

// The whole address space, with a marker per byte.
constexpr uint32_t IMAGE_SIZE = 0xFFFFFFFF;

// Fills the image from the file; prints what was loaded, or why not.
int load_image(memory_image *image, const char *file_name) {
    if (loader_check_path(file_name) != 0) {
        return -1;
    }
    uint8_t cpu_type = 0;
    // ELF is tried first; a negative result sends the same file name and image on to the Intel HEX
    // reader below.
    if (read_elf(file_name, image, &cpu_type, nullptr) >= 0) {
        printf("Loaded ELF %s from 0x%04x to 0x%04x\n", file_name, image->low_address,
               image->high_address);
        return 0;
    }
    if (read_hex(file_name, image) >= 0) {
        printf("Loaded hexfile %s from 0x%04x to 0x%04x\n", file_name, image->low_address,
               image->high_address);
        return 0;
    }
    printf("Could not load hexfile\n");
    lpc_print_hint("-write takes an ELF executable or an Intel HEX file; -flash also takes a raw "
                   ".bin file.");
    return -1;
}

} // namespace

int write_command(const command_line *line, const lpc_target *target) {
    if (line->file_name == nullptr) {
        printf("No hexfile loaded.  Exiting...\n");
        lpc_print_hint("Name the ELF or Intel HEX file to write; on a real board, use -flash "
                       "<file>.");
        return 1;
    }
    memory_image image = {};
    image_init(&image, IMAGE_SIZE, 1);
    // Stays 1 when the load fails, so that path needs no return of its own and still reaches
    // image_free.
    int status = 1;
    if (load_image(&image, line->file_name) == 0) {
        status = lpc_write_flash(target, &image) == 0 ? 0 : 1;
    }
    image_free(&image);
    return status;
}

int read_command(const command_line *line, const lpc_target *target) {
    if (line->file_name == nullptr) {
        printf("No output filename.  Exiting...\n");
        lpc_print_hint("Name the Intel HEX file to write: -read <address> <count> <file>.");
        return 1;
    }
    // Before the chip is touched, so that a path that cannot be written costs
    // no transfer.
    output_file out;
    if (output_file_open(&out, line->file_name) != 0) {
        return 1;
    }
    memory_image image = {};
    image_init(&image, IMAGE_SIZE, 1);
    const int read = lpc_read_memory(target, &image, line->address, line->count);
    // Runs whatever the read returned: a failed read still gets its image written out and the
    // output committed, and shows in the exit status (read -1, written 0 gives 1).
    write_hex(&image, out.stream);
    image_free(&image);
    const int written = output_file_commit(&out);
    return read == 0 && written == 0 ? 0 : 1;
}
