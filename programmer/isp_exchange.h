// The ISP command exchange with the chip's boot ROM: one command line for one
// status reply, the data reply lines that follow it, and the status names.
// Replies are read with lpc_read_line, so that they look as a ROM that ends
// its lines with CR LF sends them, whatever ends them.
// Every step is traced on standard output unless the port is quiet; the fixed
// error lines always print there, and the hints after them go to standard
// error.
#pragma once

#include "common/lpc_facts.h"
#include "programmer/serial.h"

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

// Prints one trace line (printf format) unless the port is quiet.
__attribute__((format(printf, 2, 3))) void lpc_trace(const serial_port *port, const char *format,
                                                     ...);

// Leaves the reply text of a line that lpc_read_line stored count bytes
// of: the line without its carriage return and line feed, or nothing when
// there is no whole line end to cut.
void lpc_cut_line_end(char *buffer, int count);

// Sends command (without line end) and reads its status line. 0 only for the
// exact reply "0"; data lines after the status are left for lpc_read_reply.
// When no status line comes, a line after the error says why.
int lpc_send_command(serial_port *port, const char *command);

// lpc_send_command, also giving the status code that the chip answered in
// *status: -1 when no status line came.
int lpc_send_command_code(serial_port *port, const char *command, int *status);

// lpc_send_command, except for a reply of exactly `refusal` (a status code
// the caller knows what to do about): that is traced like any status, and
// returned, with no error line or hint.
int lpc_send_command_refusable(serial_port *port, const char *command, int refusal);

// lpc_send_command with the command formatted from a printf format and its
// arguments (at most 63 characters, as every ISP command is).
__attribute__((format(printf, 2, 3))) int lpc_send_commandf(serial_port *port, const char *format,
                                                            ...);

// Reads one reply line into buffer (LPC_REPLY_BUFFER_SIZE bytes) and cuts its
// line end, leaving the reply text. Returns the lpc_read_line count:
// LPC_REPLY_CAPACITY for an over-long line (left uncut), -1 for a failed read.
// A failed read or a line shorter than two bytes leaves an empty reply text;
// after a failed read errno still says why.
int lpc_read_reply(serial_port *port, char *buffer);

// What lpc_read_reply does with a line already read: for an over-long one the
// error line, for any other the cut and the trace line. errno is kept.
void lpc_take_reply(const serial_port *port, char *buffer, int count);
