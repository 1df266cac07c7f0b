// The serial ports that could hold a board, as the system lists them: each
// terminal device with hardware behind it, and for USB adapters the
// vendor:product ID, the maker's and product's names and the serial number.
// -list-ports prints them; -port auto and -port all choose among the USB
// adapters.
#pragma once

#include <string>
#include <vector>

struct port_info {
    std::string device;     // "/dev/ttyUSB0"
    std::string name;       // "ttyUSB0"
    bool usb;               // a USB adapter (the fields below are known)
    std::string vendor_id;  // "0403"
    std::string product_id; // "6001"
    std::string maker;      // "FTDI"
    std::string product;    // "FT232R USB UART"
    std::string serial;     // "A50285BI"; "" when the adapter has none
};

// The ports, sorted by device name. The system's tree is read under the
// folder that the environment variable LORVA_PORTS_ROOT names, when set (its
// sys/class/tty and dev/ stand for /sys/class/tty and /dev), so that tests
// can show adapters that are not there.
std::vector<port_info> ports_list();

// One line for -list-ports: "/dev/ttyUSB0  USB 0403:6001  FTDI FT232R USB
// UART  serial A50285BI", or the device and "(not USB)".
std::string ports_line(const port_info &port);

// The name a board is known by among several: the device's last path part
// ("ttyUSB0" for /dev/ttyUSB0, "COM5"), or host-port for a network port.
std::string ports_short_name(const std::string &port);

// Replaces "auto" (the only USB adapter) and "all" (every one) among the
// ports given by the devices they stand for, and drops repeats. 0, or -1
// after an error that lists the adapters found when there is none or, for
// auto, more than one.
int ports_resolve(std::vector<std::string> *ports);
