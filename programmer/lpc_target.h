// Which chip a chip operation talks to, and how.
#pragma once

struct lpc_target {
    const char *path; // serial device, e.g. "/dev/ttyUSB0"
    int baud;         // line rate; 0 selects the link's default (115200)
};
