// The ISP command exchange with the chip's boot ROM: one command line for one
// status reply, the data reply lines that follow it, and the status names.
// Replies are read with lpc_read_line, so that they look as a ROM that ends
// its lines with CR LF sends them, whatever ends them.
// Every step is traced on standard output unless the port is quiet; the fixed
// error lines always print there, and the hints after them go to standard
// error. Wherever a line shows the chip's bytes, it shows them through
// lpc_shown.
#pragma once

#include <cstddef>
#include <string>

#include "common/lpc_facts.h"
#include "programmer/line/serial.h"

// Reply lines are read at this capacity into buffers of LPC_REPLY_BUFFER_SIZE.
constexpr int LPC_REPLY_CAPACITY = 128;
constexpr int LPC_REPLY_BUFFER_SIZE = LPC_REPLY_CAPACITY + 1;

constexpr int LPC_STATUS_COUNT = LPC_CODE_READ_PROTECTION_ENABLED + 1;
extern const char *const lpc_status_names[LPC_STATUS_COUNT];

// The name of an ISP status code; "???" outside 0 to 19.
const char *lpc_status_name(int code);

// True when text starts with a status code as a chip in command mode answers
// any line (one or two digits, a code below LPC_STATUS_COUNT) and rest
// follows it: "" for a reply text, "\r\n" for a line as read.
bool lpc_is_status(const char *text, const char *rest);

// The chip's bytes as a line shows them: printable ASCII as it is, every other
// byte as \xNN, so that noise or a hostile device cannot drive the terminal.
std::string lpc_shown(const char *bytes, size_t count);

// The reply text of a line that lpc_read_line stored count bytes of and
// lpc_cut_line_end cut, as lpc_shown shows it: the bytes before the line end,
// embedded NULs included; all LPC_REPLY_CAPACITY bytes of an over-long line,
// which is left uncut.
std::string lpc_shown_reply(const char *buffer, int count);

// Milliseconds that bytes take on the wire at the port's rate, rounded up.
int lpc_wire_ms(const serial_port *port, size_t bytes);

// Prints one trace line (printf format) unless the port is quiet.
__attribute__((format(printf, 2, 3))) void lpc_trace(const serial_port *port, const char *format,
                                                     ...);

// Leaves the reply text of a line that lpc_read_line stored count bytes
// of: the line without its carriage return and line feed, or nothing when
// there is no whole line end to cut.
void lpc_cut_line_end(char *buffer, int count);

// How the chip answered a command.
enum lpc_status {
    LPC_STATUS_ACCEPTED, // the exact reply "0"
    LPC_STATUS_REFUSED,  // another status code, written as the chip writes one (1 to 19)
    // A line that is no status, or an over-long one (read to its end): noise
    // may hide any answer, "0" included, so the chip may have taken the command.
    LPC_STATUS_GARBLED,
    LPC_STATUS_NONE, // no line came: the link failed or the chip stayed silent
};

// Sends command (without line end) and reads its status line; data lines
// after the status are left for lpc_read_reply. Prints the trace, the fixed
// error lines and, when no status line comes, a line that says why. When
// code_answered is not nullptr, it receives the status code the chip
// answered, or -1 when the reply was no status. Once a signal has asked the
// run to stop (base/interrupt.h), sends nothing, says so and returns
// LPC_STATUS_NONE.
lpc_status lpc_exchange(serial_port *port, const char *command, int *code_answered = nullptr);

// lpc_exchange with the line ended by LF alone, which every boot ROM takes
// as the line's end, and after which nothing of the line is left: a ROM that
// takes a line at its CR would leave the LF of a CR LF behind, for code that
// the command starts to receive.
lpc_status lpc_exchange_lf(serial_port *port, const char *command);

// lpc_exchange with the command formatted from a printf format and its
// arguments (at most 63 characters, as every ISP command is).
__attribute__((format(printf, 2, 3))) lpc_status lpc_exchangef(serial_port *port,
                                                               const char *format, ...);

// lpc_exchange: 0 when the chip accepted the command, -1 otherwise.
int lpc_send_command(serial_port *port, const char *command);

// lpc_exchange, except for a reply of exactly `refusal` (a status code the
// caller knows what to do about): that is traced like any status, and
// returned, with no error line or hint. 0 when the chip accepted the command,
// -1 for any other answer. code_answered as for lpc_exchange.
int lpc_send_command_refusable(serial_port *port, const char *command, int refusal,
                               int *code_answered = nullptr);

// Reads and drops one line, whatever its length: the rest of one that filled a
// reply buffer, or one that nothing needs. -1 when the link fails, or when no
// line feed comes within far more bytes than any line of the chip's holds.
int lpc_skip_line(serial_port *port);

// Reads one reply line into buffer (LPC_REPLY_BUFFER_SIZE bytes) and cuts its
// line end, leaving the reply text. Returns the lpc_read_line count:
// LPC_REPLY_CAPACITY for an over-long line (left uncut), -1 for a failed read.
// A failed read or a line shorter than two bytes leaves an empty reply text;
// after a failed read errno still says why.
int lpc_read_reply(serial_port *port, char *buffer);

// What lpc_read_reply does with a line already read: for an over-long one the
// error line, for any other the cut and the trace line. errno is kept.
void lpc_take_reply(const serial_port *port, char *buffer, int count);
