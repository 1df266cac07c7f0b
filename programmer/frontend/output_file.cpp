#include "programmer/frontend/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"

namespace {

int fail_open(const char *name, const char *reason) {
    message_error("Cannot open output file %s", name);
    message_hint("%s", reason);
    return -1;
}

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

} // namespace

int output_file_open(output_file *file, const char *name) {
    file->name = name;
    file->stream = nullptr;
    if (choose_target(file) != 0) {
        return -1;
    }
    const size_t slash = file->target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file->target.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? file->target : file->target.substr(slash + 1);
    // The temporary name adds 8 characters, so a base near the folder's
    // limit is cut to fit it; mkostemp keeps it unique all the same.
    const std::string temporary_tail = ".XXXXXX";
    const long name_max = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    const size_t room =
        (name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX) - 1 - temporary_tail.size();
    file->temporary = folder + "." + base.substr(0, room) + temporary_tail;
    const int fd = mkostemp(file->temporary.data(), O_CLOEXEC);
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
        // A folder that cannot keep permissions (FAT) still gets the text.
        fchmod(fileno(stream), file->mode);
        if (fsync(fileno(stream)) != 0 && errno != EINVAL) {
            error = errno;
        }
    }
    if (fclose(stream) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(file->temporary.c_str(), file->target.c_str()) != 0) {
        error = errno;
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
