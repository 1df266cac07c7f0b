// Preloaded into a program under test (LD_PRELOAD): once the program has
// taken the size of the file named by LORVA_SHRINK_PATH with fstat, the file
// is cut to LORVA_SHRINK_TO bytes, as a build rewriting it in place would.
// The program then reads a shorter file than the size it was told.
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fstat_function = int (*)(int, struct stat *);

void shrink_if_watched(const struct stat *status) {
    const char *path = std::getenv("LORVA_SHRINK_PATH");
    const char *to = std::getenv("LORVA_SHRINK_TO");
    struct stat watched;
    if (path == nullptr || to == nullptr || stat(path, &watched) != 0 ||
        watched.st_dev != status->st_dev || watched.st_ino != status->st_ino) {
        return;
    }
    if (truncate(path, std::strtoll(to, nullptr, 10)) != 0) {
        _exit(125);
    }
}

} // namespace

extern "C" int fstat(int fd, struct stat *status) {
    static auto real = reinterpret_cast<fstat_function>(dlsym(RTLD_NEXT, "fstat"));
    const int result = real(fd, status);
    if (result == 0 && S_ISREG(status->st_mode)) {
        shrink_if_watched(status);
    }
    return result;
}

extern "C" int fstat64(int fd, struct stat64 *status) {
    return fstat(fd, reinterpret_cast<struct stat *>(status));
}
