/*
 * Turns the record of one run into a single line of JSON and appends it to a report file.
 * report_append stamps the record with the current UTC time, has report_json build the text, then
 * opens, writes and closes the file in one go, so nothing stays open between records. report_check
 * goes through the same open, so it meets the same path and permission errors before a run starts.
 * The hashing helper stands apart: its caller puts the digest into the record.
 */
#include "programmer/frontend/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

#include "programmer/base/messages.h"
#include "programmer/operations/parts.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace {

std::string hex_of(const unsigned char *bytes, size_t count) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        // Two digits and the terminator fill the array; the padding keeps a byte such as 0x0a as
        // "0a", so the digest's length never varies.
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string word_hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

#ifdef _WIN32
// Through an algorithm provider and a hash object, which every Windows since
// Vista has (the shortcuts, BCryptHash and the pseudo-handles, need Windows 10).
std::string sha256_of(const std::vector<char> &data) {
    unsigned char digest[32];
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failure, leaving later handles null, which is why the cleanup
    // below tests each one.
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data.data())),
                               static_cast<ULONG>(data.size()), 0) == 0 &&
                BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return done ? hex_of(digest, sizeof digest) : "";
}
#else
std::string sha256_of(const std::vector<char> &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    return hex_of(digest, length);
}
#endif

// Turns the record's "" for "none" into JSON null, so a reader need not treat empty strings
// specially.
nlohmann::json null_or(const std::string &text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

} // namespace

std::string report_file_sha256(const char *path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "";
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
    return file.bad() ? "" : sha256_of(data);
}

std::string report_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc = {};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string report_json(const report_record *record, const std::string &time) {
    nlohmann::ordered_json json;
    json["time"] = time;
    json["port"] = record->port;
    json["usb_serial"] = null_or(record->usb_serial);
    json["command"] = record->command;
    const lpc_identity &identity = record->identity;
    if (identity.known) {
        // An ID that the parts table lacks still gets reported; only its name becomes null.
        const lpc_part *part = lpc_find_part(identity.part_id);
        json["part_id"] = word_hex(identity.part_id);
        json["part_name"] = part != nullptr ? nlohmann::json(part->name) : nlohmann::json(nullptr);
        // Four words of eight digits and three dashes make 35 characters, plus the terminator.
        char uid[40];
        snprintf(uid, sizeof uid, "%08x-%08x-%08x-%08x", identity.uid[0], identity.uid[1],
                 identity.uid[2], identity.uid[3]);
        json["uid"] = uid;
        json["boot_code_version"] =
            std::to_string(identity.boot_major) + "." + std::to_string(identity.boot_minor);
    } else {
        // The keys stay, as null, so every line has the same set of keys.
        json["part_id"] = nullptr;
        json["part_name"] = nullptr;
        json["uid"] = nullptr;
        json["boot_code_version"] = nullptr;
    }
    json["image_file"] = null_or(record->image_file);
    json["image_sha256"] = null_or(record->image_sha256);
    if (record->has_range) {
        json["flash_range"] = {{"first", word_hex(record->first)},
                               {"last", word_hex(record->last)}};
    } else {
        json["flash_range"] = nullptr;
    }
    // Null means nothing was flashed, which keeps a count of 0 distinct from it.
    json["bytes_written"] =
        record->flashed ? nlohmann::json(record->stats.bytes_written) : nlohmann::json(nullptr);
    json["sectors_skipped"] =
        record->flashed ? nlohmann::json(record->stats.sectors_skipped) : nlohmann::json(nullptr);
    // The cast cuts to whole milliseconds without rounding: 12.3456 becomes 12345, then 12.345.
    json["seconds"] = static_cast<double>(static_cast<int64_t>(record->seconds * 1000)) / 1000;
    json["result"] = record->result;
    json["version"] = LORVA_VERSION;
    // Bytes a file name or an error line may hold that are not UTF-8 are
    // replaced rather than refused: the line must be written all the same.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The report's descriptor for appending, or -1 after an error line.
int open_report(const char *path) {
#ifdef _WIN32
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY;
#else
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#endif
    // The mode counts only when the file is created, and the process's umask may narrow it.
    const int fd = open(path, flags, 0644);
    if (fd < 0) {
        message_error("cannot open the report %s: %s", path, strerror(errno));
    }
    return fd;
}

} // namespace

int report_check(const char *path) {
    const int fd = open_report(path);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
}

int report_append(const char *path, const report_record *record) {
    // The dump has no indentation and escapes line feeds inside strings, so this one is the line's
    // only line feed.
    const std::string line = report_json(record, report_time_now()) + "\n";
    const int fd = open_report(path);
    if (fd < 0) {
        return -1;
    }
    // O_APPEND places the write at the file's current end. A short write is not continued, since
    // the remainder could land behind another board's line.
    const ssize_t written = write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    // Closed whatever the write did; a failed close also counts as a failed append, as some
    // systems report a write error only then.
    const bool closed = close(fd) == 0;
    if (written != static_cast<ssize_t>(line.size()) || !closed) {
        message_error("cannot write the report %s: %s", path,
                      written < 0 ? strerror(saved) : "the line was cut short");
        return -1;
    }
    return 0;
}
