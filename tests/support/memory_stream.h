// A serial link in memory, for the unit tests of the exchange, the transfers
// and the chip operations: a port whose stream this is hands every byte it
// writes to the peer at once, and reads what the peer has answered so far.
// Nothing waits: a read that finds nothing to read gives the peer the time
// it would have waited, on the peer's own clock, and times out at once when
// that brings nothing. No pty, no thread.
#pragma once

#include <functional>
#include <string>

#include "programmer/line/serial.h"

class memory_stream {
  public:
    // peer gets the bytes the code under test writes, as it writes them;
    // idle, when given, the milliseconds a read would wait for a byte.
    explicit memory_stream(std::function<void(const std::string &bytes)> peer,
                           std::function<void(int timeout_ms)> idle = {});
    memory_stream(const memory_stream &) = delete;
    memory_stream &operator=(const memory_stream &) = delete;

    const serial_stream *stream() const { return &stream_; }

    // Bytes for the code under test to read, after those answered before.
    void answer(const std::string &bytes);
    // The other end goes away: reads fail with EIO once the answers are read,
    // writes and opens fail at once.
    void hang_up();
    bool hung_up() const { return hung_up_; }

    // Everything the code under test wrote, in order.
    const std::string &received() const { return received_; }
    // The answers not read yet.
    const std::string &unread() const { return unread_; }

  private:
    static int open(void *context, serial_port *port, const char *path);
    static ssize_t read(void *context, serial_port *port, void *buffer, size_t length,
                        int timeout_ms);
    static ssize_t write(void *context, serial_port *port, const void *bytes, size_t length,
                         int timeout_ms);
    static int drain(void *context, serial_port *port);
    static int discard(void *context, serial_port *port);
    static void close(void *context, serial_port *port);

    serial_stream stream_;
    std::function<void(const std::string &bytes)> peer_;
    std::function<void(int timeout_ms)> idle_;
    std::string received_;
    std::string unread_;
    bool hung_up_ = false;
};
