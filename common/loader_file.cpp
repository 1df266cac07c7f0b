/*
 * Loaders get their input here in one of two ways: from an open stream, measured and then copied
 * piecewise into a memory image, or as a whole file read into a vector under a size limit. For
 * bytes held in memory, the flash range check has to come before the store, because storing
 * changes the image as it goes. Stored bytes carry a source marker, and that marker is what
 * reveals a later overlap. Failures return -1, with the reason in a loader_error where one is
 * passed.
 */
#include "common/loader_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/memory.h"

// Only a regular file has a st_size that gives its length, so anything else fails and leaves
// *length untouched.
int loader_file_length(FILE *file, uint64_t *length) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    *length = static_cast<uint64_t>(status.st_size);
    return 0;
}

// Returns the bytes actually copied: 0 if the seek fails, fewer than length if the file ends
// early, so the caller must compare.
uint64_t loader_copy(FILE *file, uint64_t offset, uint64_t length, memory_image *memory,
                     uint32_t address) {
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        return 0;
    }
    unsigned char chunk[4096];
    uint64_t done = 0;
    while (done < length) {
        // A length of 5000 is read as 4096 bytes and then 904.
        size_t want = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
        size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) {
            break;
        }
        for (size_t i = 0; i < got; i++) {
            image_write_byte(memory, address + static_cast<uint32_t>(done + i), chunk[i]);
        }
        done += got;
    }
    return done;
}

// Closes the stream, so the caller must not use it again. Only the bounds are reset; bytes already
// written stay in the image.
int32_t loader_refuse(FILE *file, memory_image *memory) {
    memory->low_address = 0xFFFFFFFF;
    memory->high_address = 0xFFFFFFFF;
    std::fclose(file);
    return -1;
}

const char LOADER_FILE_CHANGED[] = "the file changed or was cut off while being read";

int loader_fail(loader_error *error, std::string reason, int line, int column) {
    error->reason = std::move(reason);
    error->line = line;
    error->column = column;
    return -1;
}

std::string loader_text(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so the formatting pass needs a copy.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte of size lets the closing NUL land on the string's own terminator.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

namespace {

std::string hex32(uint64_t value) {
    return loader_text("0x%08llx", static_cast<unsigned long long>(value));
}

// Reads up to length bytes, and one more to learn whether the file grew.
// The count read, or -1 with errno set.
ssize_t read_all(int fd, uint8_t *into, size_t length) {
    size_t done = 0;
    uint8_t extra = 0;
    // With length 10, an unchanged file gives 10 and then end of file, while a grown one puts an
    // eleventh byte in extra and returns 11. The buffer itself never receives more than length
    // bytes.
    while (done <= length) {
        uint8_t *at = done < length ? into + done : &extra;
        const size_t want = done < length ? length - done : 1;
        const ssize_t got = read(fd, at, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

int loader_read_file(const char *path, uint64_t max_bytes, std::vector<uint8_t> *bytes,
                     loader_error *error) {
    bytes->clear();
#if defined(_WIN32)
    // Binary: text mode would take CR LF for LF. Opening a pipe does not wait.
    const int fd = open(path, O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    // Without O_NONBLOCK, opening a pipe would wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        return loader_fail(error, std::strerror(errno));
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        // A device or a pipe could be read without end.
        return loader_fail(error, "not a file (a device, a pipe or a folder)");
    }
    const auto length = static_cast<uint64_t>(status.st_size);
    // Checked before the resize, so an oversized file costs no memory.
    if (length > max_bytes) {
        close(fd);
        return loader_fail(error, "it is " + std::to_string(length) +
                                      " bytes, more than -flash and -write read (" +
                                      std::to_string(max_bytes >> 20) +
                                      " MB): no image for these parts is that large");
    }
    bytes->resize(length);
    const ssize_t got = read_all(fd, bytes->data(), bytes->size());
    // Saved because close may overwrite errno.
    const int read_errno = errno;
    close(fd);
    if (got < 0) {
        bytes->clear();
        return loader_fail(error, std::strerror(read_errno));
    }
    if (static_cast<uint64_t>(got) != length) {
        bytes->clear();
        return loader_fail(error, LOADER_FILE_CHANGED);
    }
    return 0;
}

// last is inclusive and flash_end exclusive: with flash_end 0x80000, 0x7FFFF passes and 0x80000 is
// refused.
int loader_check_flash(uint32_t first, uint64_t last, uint64_t flash_end, loader_error *error) {
    if (last < flash_end) {
        return 0;
    }
    std::string where = "data at " + hex32(first);
    if (last != first) {
        where += " to " + hex32(last);
    }
    return loader_fail(error,
                       where +
                           " lies beyond the end of flash: the largest flash of the supported "
                           "parts ends at " +
                           hex32(flash_end - 1) + " (" + std::to_string(flash_end / 1024) + " KB)");
}

// A marker of -1 means a free address, so source must not be -1. On a clash, the bytes before it
// stay written and marked.
int loader_supply(memory_image *memory, uint32_t address, const uint8_t *bytes, size_t count,
                  int32_t source, uint32_t *clash) {
    for (size_t i = 0; i < count; i++) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (image_get_marker(memory, at) != -1) {
            *clash = at;
            return -1;
        }
        image_write_byte(memory, at, bytes[i]);
        image_set_marker(memory, at, source);
    }
    return 0;
}
