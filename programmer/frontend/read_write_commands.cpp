#include "programmer/frontend/read_write_commands.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "common/elf_reader.h"
#include "common/hex_reader.h"
#include "common/hex_writer.h"
#include "common/loader_file.h"
#include "common/lpc_facts.h"
#include "common/memory.h"
#include "programmer/base/messages.h"
#include "programmer/frontend/output_file.h"
#include "programmer/operations/fast_flash.h"
#include "programmer/operations/read_write.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// The whole address space, with a marker per byte.
constexpr uint32_t whole_address_space = 0xFFFFFFFF;

constexpr const char *cannot_load = "Could not load hexfile\n";

// Checks that the file can be loaded at all: it exists, is a regular file (a
// device or a pipe could be read without end) and may be read. 0, or -1 after
// "Could not load hexfile" and why not.
int check_image_file(const char *file_name) {
    struct stat status;
    const char *reason = nullptr;
    if (stat(file_name, &status) != 0) {
        reason = strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        reason = "not a file (a device, a pipe or a folder)";
    } else if (FILE *file = fopen(file_name, "rb"); file == nullptr) {
        reason = strerror(errno);
    } else {
        fclose(file);
        return 0;
    }
    printf("%s", cannot_load);
    message_error("%s: %s", file_name, reason);
    return -1;
}

// A load that the image's page limit cut short: 0, or -1 after saying so.
int check_pages(const memory_image *image, const char *file_name) {
    if (!image->pages_refused) {
        return 0;
    }
    message_error("%s spreads its data over more than %u pages of %u bytes (%u MB of image, far "
                  "more than these parts' flash and RAM); it is not loaded",
                  file_name, IMAGE_LOAD_MAX_PAGES, IMAGE_PAGE_SIZE,
                  IMAGE_LOAD_MAX_PAGES * IMAGE_PAGE_SIZE >> 20);
    return -1;
}

// A stream that reads the bytes: in memory where the C library can, else
// through a temporary file that goes when the stream is closed.
FILE *stream_of_bytes(std::vector<uint8_t> *bytes) {
#ifdef _WIN32
    char folder[MAX_PATH];
    char path[MAX_PATH];
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "lrv", 0, path) == 0) {
        return nullptr;
    }
    const int fd = _open(path, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC);
    FILE *file = fd >= 0 ? _fdopen(fd, "w+b") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            _close(fd);
        }
        return nullptr;
    }
    if (fwrite(bytes->data(), 1, bytes->size(), file) != bytes->size() ||
        fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    return file;
#else
    // (An empty vector may hold no buffer at all.)
    static uint8_t none = 0;
    return fmemopen(bytes->empty() ? &none : bytes->data(), bytes->size(), "rb");
#endif
}

// Fills the image for -write from the file (ELF first, then Intel HEX, its
// records read leniently from the bytes the file held at once, at most
// LOADER_MAX_FILE_BYTES, into at most the image's page limit); prints what
// was loaded, or why not.
int load_write_image(memory_image *image, const char *file_name) {
    if (check_image_file(file_name) != 0) {
        return -1;
    }
    std::vector<uint8_t> bytes;
    loader_error refusal = {};
    if (loader_read_file(file_name, LOADER_MAX_FILE_BYTES, &bytes, &refusal) != 0) {
        printf("%s", cannot_load);
        message_error("%s: %s", file_name, refusal.reason.c_str());
        return -1;
    }
    uint8_t cpu_type = 0;
    if (read_elf(file_name, image, &cpu_type, nullptr) >= 0) {
        if (check_pages(image, file_name) != 0) {
            return -1;
        }
        printf("Loaded ELF %s from 0x%04x to 0x%04x\n", file_name, image->low_address,
               image->high_address);
        return 0;
    }
    FILE *records = stream_of_bytes(&bytes);
    const int32_t hex = records != nullptr ? read_hex_stream(records, image) : -1;
    if (records != nullptr) {
        fclose(records);
    }
    if (hex >= 0) {
        if (check_pages(image, file_name) != 0) {
            return -1;
        }
        printf("Loaded hexfile %s from 0x%04x to 0x%04x\n", file_name, image->low_address,
               image->high_address);
        return 0;
    }
    const int error = errno;
    printf("%s", cannot_load);
    // The file opened a moment ago, so a plain failure is one of reading it.
    if (hex == -1) {
        message_error("%s: %s", file_name, strerror(error != 0 ? error : EIO));
    } else {
        message_error("%s holds neither ELF nor Intel HEX records that load; -write takes an ELF "
                      "executable or an Intel HEX file (-flash also a raw .bin file).",
                      file_name);
    }
    return -1;
}

// In ISP mode the boot ROM shows its own vectors at the start of flash, so a
// file that holds bytes read there is no copy of the flash: a warning, which
// -quiet keeps, since the file is not what the user asked for.
void warn_of_boot_vectors(memory_image *image, const char *file_name, uint32_t address,
                          uint32_t count) {
    for (uint64_t at = address; at < uint64_t{address} + count && at < LPC_BOOT_VECTORS_SIZE;
         ++at) {
        if (image_get_marker(image, static_cast<uint32_t>(at)) == 1) {
            message_warning("%s holds the boot ROM's vectors at 0x%X to 0x%X, not the flash "
                            "contents: in ISP mode the chip shows them there",
                            file_name, LPC_FLASH_BASE, LPC_FLASH_BASE + LPC_BOOT_VECTORS_SIZE - 1);
            return;
        }
    }
}

} // namespace

int write_command(const command_line *line, const lpc_target *target, serial_port *) {
    if (line->file_name == nullptr) {
        printf("No hexfile loaded.  Exiting...\n");
        message_error("-write needs the ELF or Intel HEX file to write; on a real board, use "
                      "-flash <file>");
        return 1;
    }
    memory_image image = {};
    image_init(&image, whole_address_space, 1);
    image.page_limit = IMAGE_LOAD_MAX_PAGES;
    int status = 1;
    if (load_write_image(&image, line->file_name) == 0) {
        status = lpc_write_flash(target, &image) == 0 ? 0 : 1;
    }
    image_free(&image);
    return status;
}

int read_command(const command_line *line, const lpc_target *target, serial_port *) {
    if (line->file_name == nullptr) {
        printf("No output filename.  Exiting...\n");
        message_error("-read needs the Intel HEX file to write: -read <address> <count> <file>");
        return 1;
    }
    const auto address = static_cast<uint32_t>(line->address);
    const auto count = static_cast<uint32_t>(line->count);
    // A chip that answered such an "R" would put bytes from past 4 GB at 0.
    if (uint64_t{address} + count > uint64_t{whole_address_space} + 1) {
        message_error("-read %u %u: the range passes the end of the address space (0x%08x); "
                      "nothing was read",
                      address, count, whole_address_space);
        return 1;
    }
    // Before the chip is touched, so that a path that cannot be written costs
    // no transfer.
    output_file out;
    if (output_file_open(&out, line->file_name) != 0) {
        return 1;
    }
    memory_image image = {};
    image_init(&image, whole_address_space, 1);
    bool flash_own = false;
    const int read = line->fast ? lpc_read_memory_fast(target, &image, address, count,
                                                       line->fast_baud != 0 ? line->fast_baud
                                                                            : LPC_FAST_DEFAULT_BAUD,
                                                       line->verbose, line->quiet, &flash_own)
                                : lpc_read_memory(target, &image, line->address, line->count);
    int written = 0;
    if (read != 0 && out.existed) {
        output_file_discard(&out);
        message_note("Kept %s as it was: nothing of a failed read goes into a file that exists "
                     "already.",
                     line->file_name);
    } else {
        write_hex(&image, out.stream);
        written = output_file_commit(&out);
        if (written == 0 && !flash_own) {
            warn_of_boot_vectors(&image, line->file_name, address, count);
        }
        if (read != 0 && written == 0 && image.pages != nullptr) {
            message_note("%s holds the %u bytes from 0x%08x that were read and checked before "
                         "the failure.",
                         line->file_name, image.high_address - image.low_address + 1,
                         image.low_address);
        }
    }
    image_free(&image);
    return read == 0 && written == 0 ? 0 : 1;
}
