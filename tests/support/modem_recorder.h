// A recording double for a serial adapter's modem-control lines: the link
// under test drives it through its serial_modem seam, and it notes every line
// change and every wait on a clock of its own instead of touching a device.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "programmer/line/serial.h"

struct modem_event {
    int at_ms; // on the recorder's clock: the sum of the waits before it
    serial_line line;
    int asserted;
};

// The same change seen at the board: which pin, pulled low or released.
struct pin_event {
    int at_ms;
    std::string pin; // "RESET" or "ISP"
    bool low;
};

// How an adapter and a board connect the lines to the chip's pins.
struct board_wiring {
    bool inverted; // the adapter drives a pin high for an asserted line
    bool swapped;  // RESET hangs on RTS and ISP on DTR
};

class modem_recorder {
  public:
    modem_recorder();
    modem_recorder(const modem_recorder &) = delete;
    modem_recorder &operator=(const modem_recorder &) = delete;

    const serial_modem *modem() const { return &modem_; }

    // Every later line change fails with this errno (0: they succeed again).
    void fail_with(int error);
    // Called after each recorded change, with the port that made it.
    void on_change(std::function<void(const serial_port *, const modem_event &)> hook);

    std::vector<modem_event> events() const;
    // The events as the pins of a board with this wiring see them.
    std::vector<pin_event> pins(board_wiring wiring) const;
    void clear();

  private:
    static int set_line(void *context, const serial_port *port, serial_line line, int asserted);
    static void wait_ms(void *context, int milliseconds);

    serial_modem modem_;
    mutable std::mutex mutex_;
    int clock_ms_ = 0;
    int error_ = 0;
    std::vector<modem_event> events_;
    std::function<void(const serial_port *, const modem_event &)> hook_;
};

// The pin a line drives on a board with this wiring, and its level.
pin_event pin_of(const modem_event &event, board_wiring wiring);

std::string describe(const std::vector<pin_event> &events);
