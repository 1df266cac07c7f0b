/*
 * Reads a flash image into memory and replaces files on disk as a whole. Both directions loop over
 * partial transfers and repeat a call that a signal interrupted. The messages take their reason
 * from errno, so they are built before any cleanup call can change it.
 */
#include "sim/sim_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string describe(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

int sim_file_load_flash(const std::string &path, std::vector<uint8_t> *flash, std::string *error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is a normal start: the flash stays as the caller prepared it.
        if (errno == ENOENT) {
            return 0;
        }
        *error = describe("cannot open flash file", path);
        return -1;
    }
    // The one byte extra reveals a file that is too long: if it gets filled, the file exceeds the
    // flash, and no more need be read.
    std::vector<uint8_t> data(flash->size() + 1);
    size_t total = 0;
    while (total < data.size()) {
        ssize_t got = read(fd, data.data() + total, data.size() - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = describe("cannot read flash file", path);
            close(fd);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    if (total > flash->size()) {
        *error = "flash file " + path + " is larger than the part's " +
                 std::to_string(flash->size()) + " bytes of flash";
        return -1;
    }
    // Copied only now, so a failed read leaves the flash untouched.
    std::memcpy(flash->data(), data.data(), total);
    return 0;
}

int sim_file_replace(const std::string &path, const void *data, size_t size, std::string *error) {
    // Beside the target, so the rename stays within one file system.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = describe("cannot create a temporary file for", path);
        return -1;
    }
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            *error = describe("cannot write", temporary);
            close(fd);
            unlink(temporary.c_str());
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    // mkstemp makes the file private; these files are meant to be read by tests.
    fchmod(fd, 0644);
    // A write error may surface only at close; the rename is then skipped and the old file
    // remains.
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = describe("cannot replace", path);
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

// Call it straight after the failure, while errno still belongs to it.
std::string sim_system_failure(const std::string &what) {
    return what + ": " + std::strerror(errno);
}
