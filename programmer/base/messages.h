// The lines lorva_prog adds to its fixed output: its own error lines, the
// reasons and hints that follow an error, warnings and notes. They all go to
// standard error, so that standard output holds the fixed lines alone (the
// banner, the usage text, the trace, the reports and the fixed messages),
// which scripts and logs may compare word for word.
#pragma once

// "Error: " and the text, as one line: what failed. A run prints one such
// line; an error after it (a step that failed because of the first, and says
// where it stopped) reads as the hint that it then is.
__attribute__((format(printf, 1, 2))) void message_error(const char *format, ...);

// The next error is the first of a new run.
void message_new_run();

// The errors printed in this run (message_error, message_fixed_error).
int message_errors_printed();

// Two blanks and the text, as one line: why the error just printed happened,
// or what to do about it.
__attribute__((format(printf, 1, 2))) void message_hint(const char *format, ...);

// "Warning: " and the text, as one line: the run goes on, perhaps not as the
// user meant.
__attribute__((format(printf, 1, 2))) void message_warning(const char *format, ...);

// The text as one line: something worth knowing that is neither an error nor
// a warning.
__attribute__((format(printf, 1, 2))) void message_note(const char *format, ...);

// A fixed line of standard output that says what failed, such as "Error:
// Cannot open serial port ...": the run's error line, after which
// message_error reads as a hint (printf format, its own line feed).
__attribute__((format(printf, 1, 2))) void message_fixed_error(const char *format, ...);

// A fixed line of standard output (printf format, its own line feed): the
// exchange's "Error: ..." lines, its trace, which may come while a progress
// line is drawn.
__attribute__((format(printf, 1, 2))) void message_fixed(const char *format, ...);

// The last error line printed (by message_error, or a fixed "Error" line of
// message_fixed), without its line feed; "" while none was: what a report
// gives as a failed run's result.
const char *message_last_error();

// A progress display has drawn on standard output's current line without
// ending it. Until that line is ended, every message above ends it first, so
// that the message starts on a line of its own.
void message_hold_line();

// Ends the line that a progress display holds, unless a message has already.
void message_end_held_line();

// The texts that say why the link failed and what to do about it.

// Why a serial operation failed (its errno), in the user's terms: "timed
// out", "the device hung up", or the system's text.
const char *message_link_failure(int error);

// The hint after "Cannot open serial port": why, and what to do.
void message_open_failure(int error);

// The hints after a failed handshake, for a chip that control has reset into
// ISP mode and for one that was expected to be there already.
void message_handshake_hints(bool control);

// The hint after a command that the adapter would not send.
void message_send_failure();

// The hint after a command that got no status line; error says why.
void message_no_reply(int error);

// What to do about a refused command's ISP status code, where the user can
// do something; nothing for the other codes.
void message_status_hint(int code);
