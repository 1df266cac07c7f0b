// The simulated chip's device: a pseudo-terminal whose slave side the program
// opens, a symbolic link to it, and the rate the program set on it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_host.h"

// Creates the pseudo-terminal (raw, 115200 baud until the program sets
// another rate) and keeps a slave descriptor of its own. 0, or -1 with a
// message.
int sim_pty_open(sim_host *host, std::string *error);
// Points config.link_path at the device, replacing an older link but nothing
// else. 0, or -1 with a message.
int sim_pty_make_link(sim_host *host, std::string *error);
// Removes the link, if it still points at this device.
void sim_pty_remove_link(sim_host *host);
// The rate the program set on the device.
uint32_t sim_pty_baud(sim_host *host);
// Microseconds one byte takes on the wire at `baud`: ten bits (start, eight
// data, stop).
int64_t sim_byte_time_us(uint32_t baud);
// Closing the master discards what the program has not read yet; a device that
// disappears still delivers the bytes that were already on the wire: waits
// (up to 2 s) until the program has read them.
void sim_pty_wait_for_reader(int slave);
// Closes both sides and removes the link.
void sim_pty_close(sim_host *host);
void sim_set_nonblocking(int fd);
