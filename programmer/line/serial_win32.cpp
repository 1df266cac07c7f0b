// The serial device on Windows: a COM port opened by name, its waits set with
// COMMTIMEOUTS. Its descriptor is a C runtime one (_open_osfhandle), so that
// the port reads as open as on the other systems.
#include <cerrno>
#include <cstring>
#include <io.h>
#include <map>
#include <string>
#include <windows.h>

#include "programmer/line/serial_device.h"

long long serial_clock_ms() {
    return static_cast<long long>(GetTickCount64());
}

namespace {

// What SetCommState must carry over: the modem lines as they were last set (a
// DCB with DTR_CONTROL_ENABLE would assert a line that -control cleared, which
// resets or holds a board wired to it), and the read time-out in force.
struct port_state {
    bool dtr = true;
    bool rts = true;
    int read_timeout_ms = -1;
    int write_timeout_ms = -1;
};

// By descriptor; a run has one or two ports open at most.
std::map<int, port_state> states;

HANDLE handle_of(const serial_port *port) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(port->fd));
}

// errno for the last Win32 error, in the terms the messages know.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A COM port that another program has open refuses with access denied.
        return EBUSY;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTTY;
    default:
        return EIO; // the adapter went away, or the device failed
    }
}

int fail_with_last_error() {
    errno = errno_of(GetLastError());
    return -1;
}

// A read, write or purge of the open port that fails: an adapter pulled out
// answers access denied or a device error, both of which mean it hung up.
int fail_io() {
    errno = EIO;
    return -1;
}

// "COM5" (any case, any number) is the device \\.\COM5, which is the only
// name that reaches COM10 and above; any other path goes as it is.
std::string device_name(const char *path) {
    if (_strnicmp(path, "COM", 3) == 0 && path[3] != '\0' &&
        strspn(path + 3, "0123456789") == strlen(path + 3)) {
        return std::string("\\\\.\\") + path;
    }
    return path;
}

// Refuses a folder or a plain file by its attributes before opening it, so
// that opening a wrong path has no side effect on it. A device has none.
int check_device_path(const std::string &name) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    errno = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ENOTTY;
    return -1;
}

// The DCB: 8N1 at baud, no hardware flow control, XON/XOFF from the other end
// as asked, every byte carried as it is, the modem lines as last set.
int set_state(HANDLE handle, const port_state &state, int baud, bool xon_xoff) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        return fail_with_last_error();
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = state.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = state.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fOutX = xon_xoff ? TRUE : FALSE;
    dcb.fInX = FALSE;
    // Sending goes on after an XOFF until an XON, not any byte.
    dcb.fTXContinueOnXoff = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    return SetCommState(handle, &dcb) ? 0 : fail_with_last_error();
}

// Whether XON/XOFF is on, as the DCB has it.
int xon_xoff_of(HANDLE handle, bool *on) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        return fail_with_last_error();
    }
    *on = dcb.fOutX != 0;
    return 0;
}

// A read returns at once with what has come, or waits up to timeout_ms for
// the first byte; a write waits up to timeout_ms in all.
int set_timeouts(serial_port *port, port_state *state, int read_ms, int write_ms) {
    if (state->read_timeout_ms == read_ms && state->write_timeout_ms == write_ms) {
        return 0;
    }
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(read_ms > 0 ? read_ms : 1);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(write_ms > 0 ? write_ms : 1);
    if (!SetCommTimeouts(handle_of(port), &timeouts)) {
        state->read_timeout_ms = -1;
        return fail_with_last_error();
    }
    state->read_timeout_ms = read_ms;
    state->write_timeout_ms = write_ms;
    return 0;
}

// Descriptor 0 means "closed" in serial_port, so the device must not sit on it
// (it can when the program was started with standard input closed).
int move_off_zero(int fd) {
    if (fd != 0) {
        return fd;
    }
    const int moved = _dup(fd);
    const int saved = errno;
    _close(fd);
    errno = saved;
    return moved;
}

int device_open(void *, serial_port *port, const char *path) {
    const int baud = port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD;
    const std::string name = device_name(path);
    if (check_device_path(name) != 0) {
        return -1;
    }
    // No sharing: the port is this program's alone while it is open.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail_with_last_error();
    }
    if (GetFileType(handle) != FILE_TYPE_CHAR) {
        CloseHandle(handle);
        errno = ENOTTY;
        return -1;
    }
    port_state state;
    if (set_state(handle, state, baud, false) != 0) {
        const int saved = errno;
        CloseHandle(handle);
        // A character device that takes no DCB is no serial port.
        errno = saved == EIO || saved == EINVAL ? ENOTTY : saved;
        return -1;
    }
    PurgeComm(handle, PURGE_RXCLEAR);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        CloseHandle(handle);
        return -1;
    }
    fd = move_off_zero(fd);
    if (fd < 0) {
        return -1;
    }
    states[fd] = state;
    port->fd = fd;
    return 0;
}

ssize_t device_read(void *, serial_port *port, void *buffer, size_t length, int timeout_ms) {
    port_state *state = &states[port->fd];
    if (set_timeouts(port, state, timeout_ms, serial_timeout_ms(port)) != 0) {
        return -1;
    }
    // One wait may end early (an event on the port): the time-out is the
    // whole wait.
    const long long deadline = serial_clock_ms() + timeout_ms;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle_of(port), buffer, static_cast<DWORD>(length), &got, nullptr)) {
            return fail_io();
        }
        if (got > 0) {
            return static_cast<ssize_t>(got);
        }
        if (serial_clock_ms() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// Output held by an XOFF that nothing ends (a DC3 in line noise, the chip's
// XON lost) is restarted once, as if an XON had come: true when it was, and
// the caller waits once more before it gives up.
bool restart_stalled_output(serial_port *port, bool *restarted) {
    bool on = false;
    if (*restarted || xon_xoff_of(handle_of(port), &on) != 0 || !on) {
        return false;
    }
    if (!EscapeCommFunction(handle_of(port), SETXON)) {
        return false;
    }
    *restarted = true;
    return true;
}

ssize_t device_write(void *, serial_port *port, const void *bytes, size_t length, int timeout_ms) {
    port_state *state = &states[port->fd];
    const int read_ms = state->read_timeout_ms > 0 ? state->read_timeout_ms : timeout_ms;
    if (set_timeouts(port, state, read_ms, timeout_ms) != 0) {
        return -1;
    }
    bool restarted = false;
    for (;;) {
        DWORD written = 0;
        if (!WriteFile(handle_of(port), bytes, static_cast<DWORD>(length), &written, nullptr) &&
            GetLastError() != ERROR_TIMEOUT) {
            return fail_io();
        }
        if (written > 0) {
            return static_cast<ssize_t>(written);
        }
        if (!restart_stalled_output(port, &restarted)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// FlushFileBuffers has no time-out, and output that an XOFF holds may never
// leave (the chip lost power): the output queue is watched instead, until it
// is empty or has not moved for the port's time-out (twice, once the stall
// has restarted it).
int device_drain(void *, serial_port *port) {
    long long last = -1;
    long long deadline = 0;
    bool restarted = false;
    for (;;) {
        COMSTAT status = {};
        DWORD errors = 0;
        if (!ClearCommError(handle_of(port), &errors, &status)) {
            return fail_io();
        }
        if (status.cbOutQue == 0) {
            return 0;
        }
        if (status.cbOutQue != last) {
            last = status.cbOutQue;
            deadline = serial_clock_ms() + serial_timeout_ms(port);
        } else if (serial_clock_ms() >= deadline) {
            if (!restart_stalled_output(port, &restarted)) {
                errno = ETIMEDOUT;
                return -1;
            }
            deadline = serial_clock_ms() + serial_timeout_ms(port);
        }
        Sleep(1);
    }
}

int device_discard(void *, serial_port *port) {
    return PurgeComm(handle_of(port), PURGE_RXCLEAR) ? 0 : fail_io();
}

int device_set_xon_xoff(void *, serial_port *port, bool on) {
    return set_state(handle_of(port), states[port->fd],
                     port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD, on);
}

int device_set_baud(void *context, serial_port *port, int baud) {
    bool on = false;
    // What was written still goes out at the old rate.
    if (device_drain(context, port) != 0 || xon_xoff_of(handle_of(port), &on) != 0) {
        return -1;
    }
    return set_state(handle_of(port), states[port->fd], baud, on);
}

void device_close(void *, serial_port *port) {
    states.erase(port->fd);
    // Closing leaves the modem lines as they are: the DCB asks for no change.
    _close(port->fd);
}

int device_set_line(void *, const serial_port *port, serial_line line, int asserted) {
    DWORD function = 0;
    if (line == SERIAL_DTR) {
        function = asserted ? SETDTR : CLRDTR;
    } else {
        function = asserted ? SETRTS : CLRRTS;
    }
    if (!EscapeCommFunction(handle_of(port), function)) {
        return fail_with_last_error();
    }
    port_state *state = &states[port->fd];
    (line == SERIAL_DTR ? state->dtr : state->rts) = asserted != 0;
    return 0;
}

void sleep_ms(void *, int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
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
