// The text format of a wire log (docs/wire-log.md): what lorva_prog's
// -wire-log writes and lorva_sim's --replay reads. A header line with the
// format's version, then one event a line: microseconds since the port was
// opened, a word for the event and its argument.
#pragma once

#include <string>
#include <vector>

// The first line of every wire log: the format and its version.
constexpr const char *WIRE_LOG_HEADER = "lorva-wire-log 1";

enum wire_event_kind {
    WIRE_SENT,     // ">": bytes the host sent
    WIRE_RECEIVED, // "<": bytes the host received
    WIRE_OPEN,     // "open BAUD PATH"
    WIRE_CLOSE,    // "close"
    WIRE_BAUD,     // "baud RATE"
    WIRE_DTR,      // "dtr 1" asserted, "dtr 0" cleared
    WIRE_RTS,      // "rts 1", "rts 0"
    WIRE_XON_XOFF, // "xonxoff on", "xonxoff off"
    WIRE_FLUSH,    // "flush": what had come and was not read yet was dropped
    WIRE_TIMEOUT,  // "timeout MS": a read waited MS and nothing came
    WIRE_ERROR,    // "error OPERATION ERRNO-NAME": a call of the link failed
};

struct wire_event {
    long long us = 0; // since the port was first opened
    wire_event_kind kind = WIRE_SENT;
    std::string bytes;   // WIRE_SENT, WIRE_RECEIVED; the path of WIRE_OPEN
    long long value = 0; // the rate, the line's level, XON/XOFF on (1), the milliseconds
    std::string text;    // WIRE_ERROR: the operation and the errno name, as written
    int line = 0;        // where it is in the log, from 1
};

// Bytes as a log line shows them: printable ASCII as it is, backslash as
// "\\", CR, LF and tab as "\r", "\n", "\t", every other byte (and a space
// that ends the text, which editors drop) as "\xNN".
std::string wire_log_escape(const std::string &bytes);

// The bytes that text shows, undoing wire_log_escape. 0, or -1 for text that
// no escaping writes (a lone backslash, an unknown escape, a bad hex digit).
int wire_log_unescape(const std::string &text, std::string *bytes);

// One event as its line in the log, without the line feed.
std::string wire_log_line(const wire_event *event);

// Reads a whole log: the header, then events, comment lines ("#") and empty
// lines. 0, or -1 with a message naming the line in error.
int wire_log_parse(const std::string &text, std::vector<wire_event> *events, std::string *error);
