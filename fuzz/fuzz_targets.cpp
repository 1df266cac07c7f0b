/*
 * Feeds one input to a file loader or to the inflater and returns a result code. The file loaders
 * run through load, which offers the input as a named file, or load_bytes, which passes it in
 * memory; both give the loader a new memory image and free it afterwards, whatever the result. The
 * inflater is instead checked against zlib and against itself working in place, and a mismatch
 * aborts the process so that the fuzzer records the input.
 */
#include "fuzz/fuzz_targets.h"

#include "common/elf_reader.h"
#include "common/elf_segments.h"
#include "common/hex_reader.h"
#include "common/hex_strict_reader.h"
#include "common/lpc_facts.h"
#include "common/memory.h"
#include "common/symtab.h"

extern "C" {
#include "loader/inflate.h"
}

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The loaders open files by name; an in-memory file keeps the disk out of the
// loop and its /proc path is a name like any other.
struct input_file {
    // Stays or returns to -1 when the file could not be made or filled; load checks this before it
    // uses path.
    int fd = -1;
    std::string path;

    input_file(const uint8_t *data, size_t size) {
        fd = memfd_create("fuzz_input", 0);
        if (fd < 0) {
            return;
        }
        size_t done = 0;
        // One write may take fewer bytes than asked, so it goes on from where the last one
        // stopped. A result of 0 counts as failure, or the loop might never end.
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) {
                close(fd);
                fd = -1;
                return;
            }
            done += static_cast<size_t>(n);
        }
        // Opening this path gives a new file offset at 0, although fd's own offset is at the end
        // after the writes.
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~input_file() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

template <typename Load> int load(const uint8_t *data, size_t size, Load load_file) {
    // Must live until load_file returns: the path names its descriptor, which the destructor
    // closes.
    input_file file(data, size);
    if (file.fd < 0) {
        return -1;
    }
    memory_image image{};
    image_init(&image, 0xFFFFFFFF, 1);
    int result = load_file(file.path.c_str(), &image);
    image_free(&image);
    return result;
}

// The loaders of -flash take the file's bytes as it read them, into an image
// like its own.
template <typename Load> int load_bytes(const uint8_t *data, size_t size, Load load_data) {
    memory_image image{};
    image_init(&image, 0xFFFFFFFF, 1);
    image.fill = LPC_ERASED_BYTE;
    // Takes the loader's error details, which are dropped here; the result code alone is returned.
    loader_error error{};
    int result = load_data(data, size, &image, &error);
    image_free(&image);
    return result;
}

// The address just past the largest flash, summed in 64 bits so that it cannot wrap at 32.
constexpr uint64_t flash_end = uint64_t{LPC_FLASH_BASE} + LPC_FLASH_SIZE_MAX;

} // namespace

int fuzz_load_hex(const uint8_t *data, size_t size) {
    return load(data, size,
                [](const char *path, memory_image *image) { return read_hex(path, image); });
}

int fuzz_load_elf(const uint8_t *data, size_t size) {
    return load(data, size, [](const char *path, memory_image *image) {
        symbol_table symbols{};
        symtab_init(&symbols);
        uint8_t cpu_type = 0;
        // An image loaded at 0x80000000 gives -2147483648 here, which the return below turns into
        // 0.
        int32_t result = read_elf(path, image, &cpu_type, &symbols);
        symtab_free(&symbols);
        // Success gives the lowest address loaded, negative from 0x80000000 up:
        // it must not pass for one of the failure codes.
        return result == -1 || result == -2 ? result : 0;
    });
}

int fuzz_load_elf_segments(const uint8_t *data, size_t size) {
    return load_bytes(
        data, size,
        [](const uint8_t *bytes, size_t length, memory_image *image, loader_error *error) {
            return read_elf_segments(bytes, length, image, flash_end, error);
        });
}

int fuzz_load_hex_strict(const uint8_t *data, size_t size) {
    return load_bytes(
        data, size,
        [](const uint8_t *bytes, size_t length, memory_image *image, loader_error *error) {
            return read_hex_strict(bytes, length, image, flash_end, error);
        });
}

// The check runs one way: output that inflate_raw accepts must match zlib's, but a stream that it
// refuses and zlib takes is no mismatch.
int fuzz_inflate(const uint8_t *data, size_t size) {
    // The loader's largest chunk.
    constexpr uint32_t capacity = 4096;
    std::vector<uint8_t> input(data, data + size);
    std::vector<uint8_t> out(capacity);
    inflate_work work;
    uint32_t produced = 0;
    const int result = inflate_raw(&work, out.data(), capacity, input.data(),
                                   static_cast<uint32_t>(size), &produced);

    // The spare byte lets zlib run past the capacity: a stream of 4097 bytes ends with total_out
    // 4097 and fails the test below, rather than just stopping at a full buffer.
    std::vector<uint8_t> expected(capacity + 1);
    z_stream stream = {};
    // Negative window bits select raw DEFLATE, without zlib's header and checksum; 15 allows the
    // full 32 KB window.
    inflateInit2(&stream, -15);
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = expected.data();
    stream.avail_out = static_cast<uInt>(expected.size());
    const bool zlib_ok = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out <= capacity;
    expected.resize(stream.total_out);
    inflateEnd(&stream);
    // The lengths are compared before the bytes, so memcmp stays inside expected.
    if (result == INFLATE_OK && (!zlib_ok || produced != expected.size() ||
                                 std::memcmp(out.data(), expected.data(), produced) != 0)) {
        std::abort();
    }

    // In place: the input at the end of a buffer as large as both.
    std::vector<uint8_t> buffer(capacity + size);
    std::memcpy(buffer.data() + capacity, data, size);
    uint32_t in_place = 0;
    // The capacity is the whole buffer, input included, so inflate_raw itself must keep from
    // writing over unread input. With 100 bytes of input the buffer has 4196, the input starting
    // at 4096. The work area still holds the first run's leftovers, which must not matter.
    const int again = inflate_raw(&work, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                  buffer.data() + capacity, static_cast<uint32_t>(size), &in_place);
    // Checked only after a first success: its output of at most 4096 bytes ends before the input
    // starts, so it must fit here too. A stream too long for the first run may succeed in this
    // larger buffer.
    if (result == INFLATE_OK && (again != INFLATE_OK || in_place != produced ||
                                 std::memcmp(buffer.data(), out.data(), produced) != 0)) {
        std::abort();
    }
    return result;
}
