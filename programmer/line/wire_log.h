// A wire log: a record of everything a link does, written to a file as it
// happens (format: common/wire_log_format.h, docs/wire-log.md). It sits at
// the byte-stream seam: its stream and modem records pass every call on to
// those of the link underneath (the device's own when none is given), and
// write a line for each burst of bytes sent and received and for each change
// of the line (open, close, rate, DTR, RTS, XON/XOFF, flush), each time-out and
// each failure. Every line goes to the file at once, so that a run that is
// killed leaves its log behind.
#pragma once

#include <cstdio>
#include <string>

#include "programmer/line/serial.h"

struct wire_log {
    FILE *file = nullptr;
    const serial_stream *given_stream = nullptr; // nullptr: the one the path names
    const serial_stream *inner_stream = nullptr; // what carries the bytes, once open
    const serial_modem *given_modem = nullptr;   // nullptr: the lines of the stream or device
    const serial_modem *inner_modem = nullptr;   // what drives DTR and RTS without a stream's
    serial_stream stream = {};                   // for the port: logs, then inner_stream
    serial_modem modem = {};                     // for the port: logs, then inner_modem
    long long opened_us = -1; // the clock when the port was first opened; -1 before
    // Bytes read one after another without a wait between them: one burst,
    // written as one line once the link waits or does anything else.
    std::string received;
    long long received_us = 0; // when the burst's first byte was read
    int write_error = 0;       // errno of the first line that could not be written
};

// Creates the log file at path and writes its header. A regular file that
// exists already is left alone (EEXIST): it may be the log of an earlier
// run. inner_stream may be nullptr for the stream that the port's path names
// (serial_stream_for_path), inner_modem for the device's lines. 0, or
// -1 with errno set.
int wire_log_open(wire_log *log, const char *path, const serial_stream *inner_stream,
                  const serial_modem *inner_modem);

// Writes "# text" into the log (the program and its arguments, say).
void wire_log_comment(wire_log *log, const std::string &text);

// Writes what is still waiting and closes the file. 0, or -1 with errno set
// when some of the log could not be written.
int wire_log_close(wire_log *log);
