// The serial device on Linux and macOS: a terminal opened by path, waited on
// with poll. (macOS: built from the same source, not tested there.)
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "programmer/line/descriptor.h"
#include "programmer/line/serial_device.h"

long long serial_clock_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

namespace {

// The termios name of a rate; 0 for one that termios cannot name (on macOS,
// those above 230400 are set through IOSSIOSPEED instead).
speed_t speed_for(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
#if defined(B460800)
    case 460800:
        return B460800;
#endif
#if defined(B500000)
    case 500000:
        return B500000;
#endif
#if defined(B576000)
    case 576000:
        return B576000;
#endif
#if defined(B921600)
    case 921600:
        return B921600;
#endif
#if defined(B1000000)
    case 1000000:
        return B1000000;
#endif
#if defined(B1152000)
    case 1152000:
        return B1152000;
#endif
#if defined(B1500000)
    case 1500000:
        return B1500000;
#endif
#if defined(B2000000)
    case 2000000:
        return B2000000;
#endif
#if defined(B2500000)
    case 2500000:
        return B2500000;
#endif
#if defined(B3000000)
    case 3000000:
        return B3000000;
#endif
#if defined(B3500000)
    case 3500000:
        return B3500000;
#endif
#if defined(B4000000)
    case 4000000:
        return B4000000;
#endif
    default:
        return 0;
    }
}

// Puts settings into effect (when is TCSANOW or TCSADRAIN) at baud.
int apply_settings(int fd, termios *settings, int baud, int when) {
    const speed_t speed = speed_for(baud);
#if defined(__APPLE__)
    if (speed == 0) {
        // termios keeps a rate it can name; the driver then takes the real one.
        if (when == TCSADRAIN && tcdrain(fd) != 0) {
            return -1;
        }
        speed_t real = static_cast<speed_t>(baud);
        return cfsetispeed(settings, B9600) == 0 && cfsetospeed(settings, B9600) == 0 &&
                       tcsetattr(fd, TCSANOW, settings) == 0 && ioctl(fd, IOSSIOSPEED, &real) == 0
                   ? 0
                   : -1;
    }
#endif
    if (speed == 0) {
        errno = EINVAL;
        return -1;
    }
    if (cfsetispeed(settings, speed) != 0 || cfsetospeed(settings, speed) != 0) {
        return -1;
    }
    return tcsetattr(fd, when, settings);
}

int configure(int fd, int baud) {
    termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        return -1;
    }
    cfmakeraw(&settings);
    // No HUPCL: a last close would drop DTR and RTS, which reset or hold a
    // board whose RESET and ISP pins hang on them.
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (apply_settings(fd, &settings, baud, TCSANOW) != 0) {
        return -1;
    }
    // The descriptor stays non-blocking: a read or write that cannot go on at
    // once waits through poll, with the port's time-out.
    return tcflush(fd, TCIFLUSH);
}

// Refuses what is not a character device before opening it, so that opening a
// wrong path has no side effect on it.
int check_device_path(const char *path) {
    struct stat status;
    if (stat(path, &status) != 0) {
        return -1;
    }
    if (!S_ISCHR(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : ENOTTY;
        return -1;
    }
    return 0;
}

// Takes the device for this process alone. TIOCEXCL keeps out later openers
// except root; the lock also keeps out other programs run as root that lock.
// *flag_set says whether this call set the exclusive flag: one that another
// program set (root gets past it) is theirs to clear.
int take_exclusive(int fd, bool *flag_set) {
    *flag_set = false;
    if (!isatty(fd)) {
        errno = ENOTTY;
        return -1;
    }
    int held = 0;
#if defined(TIOCGEXCL)
    const bool was_held = ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0;
#else
    // Without a way to ask (macOS), a flag that root got past is cleared at close.
    const bool was_held = held != 0;
#endif
    if (ioctl(fd, TIOCEXCL) != 0) {
        return -1;
    }
    *flag_set = !was_held;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            errno = EBUSY;
        }
        return -1;
    }
    return 0;
}

int device_set_line(void *, const serial_port *port, serial_line line, int asserted) {
    const int bit = line == SERIAL_DTR ? TIOCM_DTR : TIOCM_RTS;
    return ioctl(port->fd, asserted ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : -1;
}

void sleep_ms(void *, int milliseconds) {
    descriptor_sleep_ms(milliseconds);
}

// The device: a terminal opened by path, waited on with poll.

#if defined(__linux__)
// A USB adapter's driver holds what the adapter received for a while before
// it hands it on (the FTDI driver 16 ms), which every round trip of the
// boot ROM's exchange waits out. Low latency makes it hand bytes on at once.
// A driver without the setting (a pty) refuses it, and the link goes on.
void ask_low_latency(serial_port *port) {
    serial_struct settings = {};
    port->latency = SERIAL_LATENCY_REFUSED;
    port->latency_restore = false;
    if (ioctl(port->fd, TIOCGSERIAL, &settings) != 0) {
        port->latency_error = errno;
        return;
    }
    if ((settings.flags & ASYNC_LOW_LATENCY) != 0) {
        port->latency = SERIAL_LATENCY_LOW;
        return;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(port->fd, TIOCSSERIAL, &settings) != 0) {
        port->latency_error = errno;
        return;
    }
    port->latency = SERIAL_LATENCY_LOW;
    port->latency_restore = true;
}

// Gives the driver back the latency it had before the open.
void restore_latency(serial_port *port) {
    serial_struct settings = {};
    if (port->latency_restore && ioctl(port->fd, TIOCGSERIAL, &settings) == 0) {
        settings.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(port->fd, TIOCSSERIAL, &settings);
    }
    port->latency_restore = false;
}
#else
// Elsewhere the driver's latency is not the link's to set: it stays unknown.
void ask_low_latency(serial_port *) {}
void restore_latency(serial_port *) {}
#endif

int device_open(void *, serial_port *port, const char *path) {
    const int baud = port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    if (check_device_path(path) != 0) {
        return -1;
    }
    // Non-blocking, so that a modem line (carrier) cannot hold up the open.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    fd = descriptor_off_zero(fd);
    if (fd < 0) {
        return -1;
    }
    bool flag_set = false;
    if (take_exclusive(fd, &flag_set) != 0 || configure(fd, baud) != 0) {
        const int saved = errno;
        if (flag_set) {
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
        errno = saved;
        return -1;
    }
    port->fd = fd;
    ask_low_latency(port);
    return 0;
}

ssize_t device_read(void *, serial_port *port, void *buffer, size_t length, int timeout_ms) {
    return descriptor_read(port->fd, buffer, length, timeout_ms);
}

// Output that has not moved for the time-out while XON/XOFF is on is held by
// a pause that nothing will end: a DC3 in line noise, or the chip's XON lost.
// Restarts it, once for each wait: the kernel ends a pause that a DC3 began
// only when IXON goes off (tcflow's TCOON ends only its own), so IXON goes
// off and on again. True when it did, and the caller waits once more before
// it gives up.
bool restart_stalled_output(int fd, bool *restarted) {
    termios settings;
    if (*restarted || errno != ETIMEDOUT || tcgetattr(fd, &settings) != 0 ||
        (settings.c_iflag & IXON) == 0) {
        return false;
    }
    termios without = settings;
    without.c_iflag &= ~IXON;
    if (tcsetattr(fd, TCSANOW, &without) != 0 || tcsetattr(fd, TCSANOW, &settings) != 0) {
        return false;
    }
    *restarted = true;
    return true;
}

ssize_t device_write(void *, serial_port *port, const void *bytes, size_t length, int timeout_ms) {
    bool restarted = false;
    for (;;) {
        const ssize_t written = write(port->fd, bytes, length);
        if (written >= 0) {
            return written;
        }
        if (errno == EAGAIN) {
            if (descriptor_wait(port->fd, POLLOUT, timeout_ms) != 0 &&
                !restart_stalled_output(port->fd, &restarted)) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

// tcdrain has no time-out, and output that an XOFF holds in an adapter that
// honours it itself may never leave (the chip lost power): the output queue
// is watched instead, until it is empty or has not moved for the port's
// time-out (twice, once the stall has restarted it).
int device_drain(void *, serial_port *port) {
    return descriptor_drain(port->fd, serial_timeout_ms(port), restart_stalled_output);
}

int device_discard(void *, serial_port *port) {
    return tcflush(port->fd, TCIFLUSH);
}

// IXON alone: a boot ROM that has sent XOFF goes on echoing the bytes it
// takes while it drains its buffer, so with IXANY the first echo would end
// the pause. A pause that nothing ends (a DC3 in line noise, an XON lost) is
// ended when output stalls (restart_stalled_output).
int device_set_xon_xoff(void *, serial_port *port, bool on) {
    termios settings;
    if (tcgetattr(port->fd, &settings) != 0) {
        return -1;
    }
    if (on) {
        settings.c_iflag |= IXON;
        settings.c_iflag &= ~IXANY;
    } else {
        settings.c_iflag &= ~(IXON | IXANY);
    }
    return tcsetattr(port->fd, TCSANOW, &settings);
}

int device_set_baud(void *, serial_port *port, int baud) {
    termios settings;
    if (tcgetattr(port->fd, &settings) != 0) {
        return -1;
    }
    // TCSADRAIN: what was written still goes out at the old rate.
    return apply_settings(port->fd, &settings, baud, TCSADRAIN);
}

void device_close(void *, serial_port *port) {
    restore_latency(port);
    // The exclusive flag would outlive this descriptor on a device that another
    // party keeps open (a pseudo-terminal's master), locking out the next run.
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
}

} // namespace

const serial_modem serial_device_modem = {
    .set_line = device_set_line, .wait_ms = sleep_ms, .context = nullptr};

const serial_stream serial_device_stream = {.open = device_open,
                                            .read = device_read,
                                            .write = device_write,
                                            .drain = device_drain,
                                            .discard = device_discard,
                                            .close = device_close,
                                            .context = nullptr,
                                            .set_xon_xoff = device_set_xon_xoff,
                                            .set_baud = device_set_baud};
