// The platform's serial device behind the byte-stream seam: a port without a
// stream or a modem record of its own uses these (serial_posix.cpp on Linux
// and macOS, serial_win32.cpp on Windows).
#pragma once

#include "programmer/line/serial.h"

extern const serial_stream serial_device_stream;
extern const serial_modem serial_device_modem;
