// Scripts for a scripted_peer that speaks the chip's boot ROM dialogue.
#pragma once

#include <string>
#include <vector>

#include "tests/support/peer_script.h"

// The handshake as the boot ROM answers it: echo stays on until "A 0", which
// is still echoed before its status; the echo of a line is its text and CR,
// the answer follows at once, and the line's LF is not echoed.
peer_script isp_handshake();

// One command received with echo off, answered by these lines (each gets its
// carriage return and line feed).
peer_script isp_command(const std::string &command, const std::vector<std::string> &reply_lines);

// "G address T" received with echo off, its line ended by LF alone, answered
// by these lines.
peer_script isp_go(const std::string &address, const std::vector<std::string> &reply_lines);

// The handshake's trace lines.
std::string isp_handshake_trace();

// The trace lines of a command that the chip accepts.
std::string isp_command_trace(const std::string &command);

// The lines that say what to do next: after a failed handshake (with and
// without -control), after a command that got no reply in time, and after a
// command that the chip's code read protection refused.
extern const std::string isp_handshake_hints;
// The note before the handshake asks again after a garbled answer to "?".
extern const std::string isp_asked_again;
extern const std::string isp_control_handshake_hints;
extern const std::string isp_no_reply_hint;
extern const std::string isp_protected_hint;

// What -control prints for a device without modem-control lines, on the way
// into ISP mode or when it starts the program.
std::string isp_no_modem_lines(const std::string &path, bool entering_isp = true);

// How the two ends write data lines: the programmer sends a blank for a zero
// value and no more characters than the bits need; the boot ROM sends a grave
// accent and fills the last group of a line to four characters.
enum class isp_sender { programmer, chip };

// bytes as data lines (without line ends), 45 bytes a line.
std::vector<std::string> isp_data_lines(const std::string &bytes, isp_sender sender);

// The decimal sum of the bytes, as a checksum line states it.
std::string isp_checksum(const std::string &bytes);

// The chip's side of the transfer after an accepted "R": every block of up to
// 900 bytes as data lines and its checksum line, each block answered "OK".
peer_script isp_chip_sends(const std::string &bytes);

// The chip's side of the transfer after an accepted "W": expects every block
// as the programmer's data lines and checksum line, and answers "OK".
peer_script isp_chip_receives(const std::string &bytes);

// The trace of a transfer that the chip accepts block by block: sending the
// bytes after "W", and receiving them (as the chip sends them) after "R".
std::string isp_send_trace(const std::string &bytes);
std::string isp_receive_trace(const std::string &bytes);
