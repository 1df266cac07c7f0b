#include "programmer/frontend/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"

namespace {

int fail_open(const char *name, const char *reason) {
    message_error("Cannot open output file %s", name);
    message_hint("%s", reason);
    return -1;
}

#if defined(_WIN32)

// Windows: the attributes say what the name is; a link is replaced as it is
// (not resolved), and permissions stay Windows' own.
int choose_target(output_file *file) {
    const char *name = file->name.c_str();
    if (name[0] == '\0') {
        return fail_open("''", strerror(ENOENT));
    }
    file->target = file->name;
    file->mode = 0;
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return fail_open(name, strerror(error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES));
        }
        file->existed = false;
        return 0;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return fail_open(name, strerror(EISDIR));
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        return fail_open(name, "Not a regular file");
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        return fail_open(name, strerror(EACCES));
    }
    file->existed = true;
    return 0;
}

// The folder part of a path: up to its last slash, backslash or drive colon.
size_t folder_end(const std::string &path) {
    return path.find_last_of("/\\:");
}

// The longest name a file in folder may have: 255 characters on NTFS and in
// the long names of FAT.
size_t name_limit(const std::string &) {
    return 255;
}

// Fills in the XXXXXX at the end of *path and creates that file, opened so
// that it can be deleted while open: a second Ctrl-C removes it from the
// console's thread while the run still writes it (it goes once the program
// has ended). A C runtime descriptor in binary mode, or -1 with errno.

int create_temporary(std::string *path) {
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned long long seed = GetTickCount64() * 6364136223846793005ULL + GetCurrentProcessId();
    const size_t at = path->size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            (*path)[at + i] = letters[(seed >> 33) % (sizeof letters - 1)];
        }
        HANDLE handle = CreateFileA(path->c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
            return -1;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileA(path->c_str());
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Makes the text durable: errno's value, or 0.
int sync_text(const output_file *, FILE *stream) {
    if (_commit(fileno(stream)) != 0) {
        return errno;
    }
    return 0;
}

// Puts the temporary file in place of the target in one step, replacing it:
// errno's value, or 0.
int replace_target(const output_file *file) {
    if (MoveFileExA(file->temporary.c_str(), file->target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
}

#else

mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Where the output lands and with which permissions; -1 with the reason
// printed when the path cannot take it.
int choose_target(output_file *file) {
    const char *name = file->name.c_str();
    if (name[0] == '\0') {
        return fail_open("''", strerror(ENOENT));
    }
    struct stat status;
    if (lstat(name, &status) != 0) {
        if (errno != ENOENT) {
            return fail_open(name, strerror(errno));
        }
        file->target = file->name;
        file->mode = new_file_mode();
        file->existed = false;
        return 0;
    }
    char resolved[PATH_MAX];
    if (realpath(name, resolved) == nullptr || stat(resolved, &status) != 0) {
        return fail_open(name, strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        return fail_open(name, strerror(EISDIR));
    }
    if (!S_ISREG(status.st_mode)) {
        return fail_open(name, "Not a regular file");
    }
    if (access(resolved, W_OK) != 0) {
        return fail_open(name, strerror(errno));
    }
    file->target = resolved;
    file->mode = status.st_mode & 0777;
    file->existed = true;
    return 0;
}

size_t folder_end(const std::string &path) {
    return path.rfind('/');
}

size_t name_limit(const std::string &folder) {
    const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

int create_temporary(std::string *path) {
    return mkostemp(path->data(), O_CLOEXEC);
}

// Makes the text durable with the permissions it is to have: errno's value,
// or 0.
int sync_text(const output_file *file, FILE *stream) {
    // A folder that cannot keep permissions (FAT) still gets the text.
    fchmod(fileno(stream), file->mode);
    if (fsync(fileno(stream)) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

int replace_target(const output_file *file) {
    return rename(file->temporary.c_str(), file->target.c_str()) != 0 ? errno : 0;
}

#endif

} // namespace

int output_file_open(output_file *file, const char *name) {
    file->name = name;
    file->stream = nullptr;
    if (choose_target(file) != 0) {
        return -1;
    }
    const size_t slash = folder_end(file->target);
    const std::string folder = slash == std::string::npos ? "" : file->target.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? file->target : file->target.substr(slash + 1);
    // The temporary name adds 8 characters, so a base near the folder's
    // limit is cut to fit it; the random tail keeps it unique all the same.
    const std::string temporary_tail = ".XXXXXX";
    const size_t room = name_limit(folder) - 1 - temporary_tail.size();
    file->temporary = folder + "." + base.substr(0, room) + temporary_tail;
    const int fd = create_temporary(&file->temporary);
    if (fd < 0) {
        return fail_open(name, strerror(errno));
    }
    file->stream = fdopen(fd, "wb");
    if (file->stream == nullptr) {
        const int error = errno;
        close(fd);
        unlink(file->temporary.c_str());
        return fail_open(name, strerror(error));
    }
    interrupt_remove_at_exit(file->temporary.c_str());
    return 0;
}

void output_file_discard(output_file *file) {
    fclose(file->stream);
    file->stream = nullptr;
    unlink(file->temporary.c_str());
    interrupt_remove_at_exit(nullptr);
}

int output_file_commit(output_file *file) {
    FILE *stream = file->stream;
    file->stream = nullptr;
    int error = 0;
    if (fflush(stream) != 0) {
        error = errno;
    } else if (ferror(stream)) {
        error = EIO; // an earlier write failed; its errno is long gone
    } else {
        error = sync_text(file, stream);
    }
    if (fclose(stream) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = replace_target(file);
    }
    if (error != 0) {
        unlink(file->temporary.c_str());
    }
    interrupt_remove_at_exit(nullptr);
    if (error != 0) {
        message_error("Cannot write output file %s", file->name.c_str());
        message_hint("%s", strerror(error));
        return -1;
    }
    return 0;
}
