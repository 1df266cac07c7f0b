/*
 * Creates a pseudo-terminal, publishes its slave side through a symbolic link and reads back the
 * rate a program sets on it. Opening fills in the descriptors and slave_path of sim_host, which
 * the link and the rate query rely on, so sim_pty_open comes first. A failed open leaves what it
 * had opened in the host, so sim_pty_close belongs after a failure too.
 */
#include "sim/sim_pty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/sim_files.h"

namespace {

constexpr int DEFAULT_BAUD = 115200;

int baud_of(speed_t speed) {
    static const struct {
        speed_t speed;
        int baud;
    } speeds[] = {
        {B300, 300},         {B600, 600},         {B1200, 1200},       {B2400, 2400},
        {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
        {B500000, 500000},   {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
        {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &entry : speeds) {
        if (entry.speed == speed) {
            return entry.baud;
        }
    }
    // A rate missing from the table, B0 included, counts as 115200, so the result is never zero
    // and can serve as the divisor in sim_byte_time_us.
    return DEFAULT_BAUD;
}

} // namespace

uint32_t sim_pty_baud(sim_host *host) {
    termios settings;
    int baud = DEFAULT_BAUD;
    if (tcgetattr(host->slave, &settings) == 0) {
        baud = baud_of(cfgetospeed(&settings));
    }
    return static_cast<uint32_t>(baud);
}

// Rounds down to whole microseconds: 115200 baud gives 86, 9600 gives 1041. The rate must not be
// zero.
int64_t sim_byte_time_us(uint32_t baud) {
    return 10'000'000 / baud;
}

void sim_set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int sim_pty_open(sim_host *host, std::string *error) {
    host->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (host->master < 0 || grantpt(host->master) != 0 || unlockpt(host->master) != 0) {
        *error = sim_system_failure("cannot create a pseudo-terminal");
        return -1;
    }
    char name[PATH_MAX];
    if (ptsname_r(host->master, name, sizeof name) != 0) {
        *error = sim_system_failure("cannot name the pseudo-terminal");
        return -1;
    }
    host->slave_path = name;
    host->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings;
    if (host->slave < 0 || tcgetattr(host->slave, &settings) != 0) {
        *error = sim_system_failure("cannot open " + host->slave_path);
        return -1;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&settings, B115200);
    if (tcsetattr(host->slave, TCSANOW, &settings) != 0) {
        *error = sim_system_failure("cannot set up " + host->slave_path);
        return -1;
    }
    // With nothing to read, a read of the master now fails with EAGAIN instead of blocking the
    // caller's loop.
    sim_set_nonblocking(host->master);
    return 0;
}

int sim_pty_make_link(sim_host *host, std::string *error) {
    const std::string &path = host->config.link_path;
    struct stat info;
    // lstat examines the link itself, so a link that points to a regular file still counts as
    // replaceable.
    if (lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        *error = "cannot create the link " + path + ": it exists and is not a symbolic link";
        return -1;
    }
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    unlink(temporary.c_str());
    // rename puts the new link in place in one step, so the path does not go missing while an
    // older link is replaced.
    if (symlink(host->slave_path.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        *error = sim_system_failure("cannot create the link " + path);
        unlink(temporary.c_str());
        return -1;
    }
    host->link_made = true;
    return 0;
}

void sim_pty_remove_link(sim_host *host) {
    if (!host->link_made) {
        return;
    }
    host->link_made = false;
    char target[PATH_MAX];
    ssize_t length = readlink(host->config.link_path.c_str(), target, sizeof target - 1);
    // The link may have been pointed at another device since, and then it stays. readlink writes
    // no terminator, hence the explicit length.
    if (length >= 0 && std::string(target, static_cast<size_t>(length)) == host->slave_path) {
        unlink(host->config.link_path.c_str());
    }
}

void sim_pty_wait_for_reader(int slave) {
    for (int waited_ms = 0; slave >= 0 && waited_ms < 2000; waited_ms += 10) {
        int pending = 0;
        // FIONREAD on the slave counts the bytes still unread there; an error ends the wait as
        // well.
        if (ioctl(slave, FIONREAD, &pending) != 0 || pending == 0) {
            return;
        }
        usleep(10000);
    }
}

void sim_pty_close(sim_host *host) {
    if (host->master >= 0) {
        close(host->master);
        host->master = -1;
    }
    if (host->slave >= 0) {
        close(host->slave);
        host->slave = -1;
    }
    sim_pty_remove_link(host);
}
