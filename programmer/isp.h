// The ISP command exchange with the chip's boot ROM: handshake, one command
// for one status reply, data reply lines, and the status names. Every step is
// traced on standard output unless the port is quiet; the fixed error lines
// always print there, and the hints after them go to standard error.
#pragma once

#include "programmer/lpc_target.h"
#include "programmer/serial.h"

// Reply lines are read at this capacity into buffers of LPC_REPLY_BUFFER_SIZE.
constexpr int LPC_REPLY_CAPACITY = 128;
constexpr int LPC_REPLY_BUFFER_SIZE = LPC_REPLY_CAPACITY + 1;

constexpr int LPC_STATUS_COUNT = 20;
extern const char *const lpc_status_names[LPC_STATUS_COUNT];

// Unlocks the commands that change flash or start code.
constexpr const char *LPC_UNLOCK_COMMAND = "U 23130";

// The name of an ISP status code; "???" outside 0 to 19.
const char *lpc_status_name(int code);

// True when text starts with a status code as a chip in command mode answers
// any line (one or two digits, a code below LPC_STATUS_COUNT) and rest
// follows it: "" for a reply text, "\r\n" for a line as read.
bool lpc_is_status(const char *text, const char *rest);

// Why the link failed (the errno of a failed serial operation), in the
// user's terms: "timed out", "the device hung up", or the system's text.
const char *lpc_link_failure(int error);

// Prints one trace line (printf format) unless the port is quiet.
__attribute__((format(printf, 2, 3))) void lpc_trace(const serial_port *port, const char *format,
                                                     ...);

// Opens the link to the target at its baud rate, keeping port->timeout_ms and
// port->quiet as the caller set them (a quiet target makes the port quiet
// too), and puts the modem-control lines at once
// at their idle levels (RESET and ISP released). On failure prints "Error:
// Cannot open serial port <path>" and, on standard error, a line saying why
// and what to do, and returns -1.
int lpc_open(serial_port *port, const lpc_target *target);

// lpc_open; with target->control, the reset into ISP mode; then
// lpc_synchronize. When the handshake fails, says what to try and closes the
// link again. Returns 0 with the link open and echo off, or -1 with it closed.
int lpc_connect(serial_port *port, const lpc_target *target);

// Ends a chip operation's use of its link: hands the open link over to
// target->hand_over when the operation succeeded (result 0) and one is asked
// for, and closes it otherwise. port is closed afterwards either way.
void lpc_close(serial_port *port, const lpc_target *target, int result);

// "?", "Synchronized", the clock frequency, echo off. "?" goes out up to three
// times, each with a short wait for the answer. A chip that stays silent or
// only echoes it is taken to be still in ISP command mode from an earlier run:
// the line is ended with CR LF, the chip's status for it (after its echo, if
// echo is on) is recognised and echo is switched off again. Any other answer,
// or none to that line either, fails with the handshake's messages. 0 or -1.
int lpc_synchronize(serial_port *port);

// Sends command (without line end) and reads its status line. 0 only for the
// exact reply "0"; data lines after the status are left for lpc_read_reply.
// When no status line comes, a line after the error says why.
int lpc_send_command(serial_port *port, const char *command);

// lpc_send_command, also giving the status code that the chip answered in
// *status: -1 when no status line came.
int lpc_send_command_code(serial_port *port, const char *command, int *status);

// lpc_send_command with the command formatted from a printf format and its
// arguments (at most 63 characters, as every ISP command is).
__attribute__((format(printf, 2, 3))) int lpc_send_commandf(serial_port *port, const char *format,
                                                            ...);

// Reads one reply line into buffer (LPC_REPLY_BUFFER_SIZE bytes) and cuts its
// line end, leaving the reply text. Returns the serial_read_line count:
// LPC_REPLY_CAPACITY for an over-long line (left uncut), -1 for a failed read.
// A failed read or a line shorter than two bytes leaves an empty reply text;
// after a failed read errno still says why.
int lpc_read_reply(serial_port *port, char *buffer);
