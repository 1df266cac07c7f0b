#include "programmer/isp/handshake.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "programmer/base/messages.h"
#include "programmer/isp/exchange.h"
#include "programmer/isp/reply_line.h"
#include "programmer/isp/unfinished_write.h"

namespace {

// Every step after the opening "?" is a line that the chip echoes before it
// answers (echo is still on until the last one has been taken).
struct sync_step {
    const char *bytes;
    size_t length;
    const char *reply;
    const char *mismatch;
};

constexpr sync_step sync_steps[] = {
    {"?", 1, "Synchronized", "Error: Cannot synchronize.  Try resetting chip."},
    {"Synchronized\r\n", 14, "OK", "Error: Cannot synchronize (No sync OK).  Try resetting chip."},
    {"10000\r\n", 7, "OK", "Error: Cannot synchronize (No freq OK).  Try resetting chip."},
    {"A 0\r\n", 5, "0", "Error: Cannot synchronize (No echo OK).  Try resetting chip."},
};
constexpr const sync_step &opening_step = sync_steps[0];
constexpr const sync_step &echo_step = sync_steps[3];

// A chip left in ISP command mode by an earlier run takes "?" as the start of
// a command line: it stays silent, or echoes it, until the line ends.
enum sync_answer {
    ANSWER_SYNCHRONIZED,
    ANSWER_CHECKSUM, // the answer to a checksum line: the chip is in the middle of a "W"
    ANSWER_GARBLED,  // a line, or bytes, that are not the answer
    ANSWER_NONE,
    ANSWER_ECHO,
    ANSWER_SEND_FAILED,
};

// True when text is the echo of a line `echo` (repeated, if `repeats`: the
// "?"s of a line that the chip took them for).
bool is_echo_of(const char *text, const char *echo, bool repeats) {
    const size_t length = strlen(echo);
    size_t at = 0;
    while (strncmp(text + at, echo, length) == 0) {
        at += length;
        if (!repeats) {
            break;
        }
    }
    return at > 0 && text[at] == '\0';
}

// The answers to a checksum line: a chip in the middle of a "W" that still
// had a block of an earlier run on its way sends one to the handshake.
bool answers_a_checksum(const char *text) {
    return strcmp(text, "OK") == 0 || strcmp(text, "RESEND") == 0;
}

// Reads one line, waiting at most first_ms for its first byte and wait_ms
// for each other. The buffer is cleared first, so that what arrived before a
// time-out can be looked at.
int read_line_within(serial_port *port, char *buffer, int first_ms, int wait_ms) {
    const int saved = port->timeout_ms;
    if (saved <= 0 || saved > wait_ms) {
        port->timeout_ms = wait_ms;
    }
    memset(buffer, 0, LPC_REPLY_BUFFER_SIZE);
    const int count = lpc_read_line_from(port, buffer, LPC_REPLY_CAPACITY, first_ms);
    port->timeout_ms = saved;
    return count;
}

// What a line read in answer to "?" (count as lpc_read_line returns it) is.
sync_answer whole_line_answer(const char *line, int count) {
    if (count < 2 || count == LPC_REPLY_CAPACITY) {
        return ANSWER_GARBLED;
    }
    const std::string text(line, static_cast<size_t>(count) - 2);
    if (text == opening_step.reply) {
        return ANSWER_SYNCHRONIZED;
    }
    return answers_a_checksum(text.c_str()) ? ANSWER_CHECKSUM : ANSWER_GARBLED;
}

// How long one "?" waits for its answer: first_ms for the first byte,
// wait_ms for each other.
struct question_wait {
    int first_ms;
    int wait_ms;
};

// Sends "?" until the chip answers "Synchronized", echoes it, or the attempts
// run out; with `probing`, also when the first "?" gets no answer at all. The
// answer that decides, whole line or not, is left in buffer with its count
// in *count: a garbled one stays there while later attempts get no answer,
// since a chip that answers "?" at all is not in command mode. A "?" asked
// again after a garbled answer waits for its first byte as for the others.
sync_answer open_dialogue(serial_port *port, const lpc_handshake_waits *waits,
                          const std::vector<question_wait> &attempts, bool probing, char *buffer,
                          int *count) {
    sync_answer answer = ANSWER_NONE;
    char line[LPC_REPLY_BUFFER_SIZE];
    int garbled = 0;
    bool ask_again = false;
    for (const question_wait &wait : attempts) {
        do {
            if (ask_again) {
                if (!port->quiet) {
                    message_note("The chip's answer to \"?\" was garbled; asking again.");
                }
                // Drops the rest of the noise while the boot ROM restarts its autobaud.
                serial_drain_input(port, waits->garbled_pause_ms, waits->garbled_pause_ms);
            }
            if (serial_send(port, opening_step.bytes, opening_step.length, 1) < 0) {
                return ANSWER_SEND_FAILED;
            }
            const int got = read_line_within(port, line, ask_again ? wait.wait_ms : wait.first_ms,
                                             wait.wait_ms);
            if (got < 0 && line[0] == '\0') {
                if (probing && garbled == 0) {
                    return ANSWER_NONE;
                }
                ask_again = false;
                break;
            }
            if (got < 0 && is_echo_of(line, "?", true)) {
                answer = ANSWER_ECHO;
            } else {
                answer = whole_line_answer(line, got);
            }
            memcpy(buffer, line, sizeof line);
            *count = got;
            if (answer != ANSWER_GARBLED) {
                return answer;
            }
            ask_again = garbled++ < waits->garbled_retries;
        } while (ask_again);
        if (garbled > waits->garbled_retries) {
            break;
        }
    }
    return answer;
}

// A line of the handshake that could not go out. -1.
int send_failed() {
    message_error("the handshake could not send to the chip (%s)", message_link_failure(errno));
    return -1;
}

// What the handshake's steps return when "?" found no boot ROM: said by the
// caller, which may first look for a RAM loader left running. (Not -1, nor
// the values of SILENT and SYNCHRONIZED below.)
constexpr int NO_BOOT_ROM = -4;

int fail_step(const sync_step &step) {
    if (&step == &opening_step) {
        return NO_BOOT_ROM;
    }
    message_fixed_error("%s\n", step.mismatch);
    return -1;
}

// The length of an echo at the start of a whole line that the answer follows
// without a line break between them (as some ROM revisions echo): the echo's
// text, repeated if `repeats`, and at least one byte more. 0 when the line is
// not such an echo and answer.
size_t bare_echo_length(const char *buffer, int count, const char *echo, bool repeats) {
    if (count < 2 || count == LPC_REPLY_CAPACITY) {
        return 0;
    }
    const size_t text = static_cast<size_t>(count) - 2;
    const size_t length = strlen(echo);
    size_t at = 0;
    while (at + length <= text && strncmp(buffer + at, echo, length) == 0) {
        at += length;
        if (!repeats) {
            break;
        }
    }
    return at < text ? at : 0;
}

// Takes the echo off the front of a line (see bare_echo_length), leaving the
// answer; returns the answer's count.
int drop_echo(char *buffer, int count, size_t echo_length) {
    memmove(buffer, buffer + echo_length, static_cast<size_t>(count) - echo_length + 1);
    return count - static_cast<int>(echo_length);
}

// What read_past_echo returns when not even an echo came, and it is not to
// be reported.
constexpr int NOTHING_CAME = -2;

// Reads the chip's answer to a line, passing over up to echo_lines lines that
// are its echo (`echo`, repeated if `repeats`), and reports it as
// lpc_read_reply does; with !report_silence, NOTHING_CAME for no byte at all,
// unreported. The answer may follow the echoed text without a line break.
// Returns the count of the line taken for the answer (-1: none came).
int read_past_echo(serial_port *port, char *buffer, int wait_ms, const char *echo, bool repeats,
                   int echo_lines, bool report_silence) {
    for (int line = 0;; ++line) {
        int count = read_line_within(port, buffer, wait_ms, wait_ms);
        const size_t bare = bare_echo_length(buffer, count, echo, repeats);
        if (bare > 0) {
            count = drop_echo(buffer, count, bare);
        }
        if (count < 0 && buffer[0] == '\0' && line == 0 && !report_silence) {
            return NOTHING_CAME;
        }
        if (count < 0 || count == LPC_REPLY_CAPACITY || line == echo_lines) {
            lpc_take_reply(port, buffer, count);
            return count;
        }
        lpc_cut_line_end(buffer, count);
        if (!is_echo_of(buffer, echo, repeats)) {
            lpc_trace(port, "buffer='%s'\n", lpc_shown_reply(buffer, count).c_str());
            return count;
        }
    }
}

// Sends one of the steps after "?" and reads its answer past its echo.
int take_step(serial_port *port, char *buffer, const sync_step &step) {
    if (serial_send(port, step.bytes, step.length, 1) < 0) {
        return send_failed();
    }
    const std::string echo(step.bytes, step.length - 2);
    read_past_echo(port, buffer, serial_timeout_ms(port), echo.c_str(), false, 1, true);
    return strcmp(buffer, step.reply) == 0 ? 0 : fail_step(step);
}

// Switches echo off, as the handshake's last step does. The line ends that
// the echo may leave after the answer are no line of their own.
int switch_echo_off(serial_port *port, char *buffer) {
    if (take_step(port, buffer, echo_step) != 0) {
        return -1;
    }
    port->isp_echo = false;
    port->isp_echo_leftover = true;
    return 0;
}

// What resume_command_mode returns when nothing answered the filler either,
// or, with no filler asked for, the end of the line.
constexpr int SILENT = -2;
// What resume_command_mode returns for a late answer to "?".
constexpr int SYNCHRONIZED = -3;

const char *const transfer_ended_note =
    "An earlier run left the chip in the middle of a transfer: ended it; carrying on without a "
    "reset.";
const char *const command_mode_note =
    "The chip was still in ISP command mode; carrying on without a reset.";

// A chip that an earlier run left in the middle of a "W" takes the
// handshake's lines for data: it answers them with silence, or with "OK" or
// "RESEND" where a checksum line was due. The transfer is ended with filler;
// then echo goes off. SILENT, without a message, when nothing answered it.
int end_unfinished_write(serial_port *port, const lpc_handshake_waits *waits, char *buffer) {
    bool silent = false;
    if (lpc_end_unfinished_write(port, waits->filler_answer_ms, &silent) != 0) {
        return silent ? SILENT : fail_step(opening_step);
    }
    // The chip may have answered more filler than the line that showed it
    // back in command mode: those answers must not pass for that of "A 0".
    serial_drain_input(port, waits->filler_answer_ms, 4 * waits->filler_answer_ms);
    if (!port->quiet) {
        message_note(transfer_ended_note);
    }
    return switch_echo_off(port, buffer);
}

// Why the pending line of "?" is ended.
enum line_end_probe {
    PROBE_FIRST,         // the first "?" got no answer, not even its echo
    PROBE_AFTER_ECHO,    // the chip echoed "?"
    PROBE_AFTER_SILENCE, // nothing answered the first line of "?" either
};

// The chip is in command mode, or in the middle of a transfer: ends the
// pending line of "?" and expects the chip's status for it, after the line's
// echo if echo is on (the line end alone, or the whole line); or, but for
// PROBE_FIRST, ends the transfer when nothing or a checksum's answer comes.
// Then switches echo off. A status after PROBE_AFTER_SILENCE shows that the
// first line ended a transfer (an "R" waiting for OK). A chip that was slow
// to answer "?" took the line end for an empty line: its "Synchronized"
// gives SYNCHRONIZED. For PROBE_FIRST, silence gives SILENT, and nothing is
// traced for it.
int resume_command_mode(serial_port *port, const lpc_handshake_waits *waits, char *buffer,
                        line_end_probe probe) {
    if (serial_send(port, "\r\n", 2, 1) < 0) {
        return send_failed();
    }
    const int count =
        read_past_echo(port, buffer, waits->probe_ms, "?", true, 2, probe != PROBE_FIRST);
    // INVALID_COMMAND for the line of "?", or another code when an earlier run
    // left part of a command line behind.
    if (lpc_is_status(buffer, "")) {
        if (!port->quiet) {
            message_note(probe == PROBE_AFTER_SILENCE ? transfer_ended_note : command_mode_note);
        }
        return switch_echo_off(port, buffer);
    }
    if (strcmp(buffer, opening_step.reply) == 0) {
        return SYNCHRONIZED;
    }
    if (count == NOTHING_CAME) {
        return SILENT;
    }
    if ((count < 0 && errno == ETIMEDOUT) || answers_a_checksum(buffer)) {
        return end_unfinished_write(port, waits, buffer);
    }
    return fail_step(opening_step);
}

// The steps after the answer to "?".
int finish_handshake(serial_port *port, char *buffer) {
    for (const sync_step &step : sync_steps) {
        if (&step == &opening_step) {
            continue;
        }
        if (&step == &echo_step ? switch_echo_off(port, buffer) != 0
                                : take_step(port, buffer, step) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

const lpc_handshake_waits LPC_HANDSHAKE_WAITS = {.first_answer_ms = 20,
                                                 .answer_ms = {250, 100, 100},
                                                 .garbled_retries = 3,
                                                 .garbled_pause_ms = 100,
                                                 .probe_ms = 250,
                                                 .stale_quiet_ms = 20,
                                                 .stale_limit_ms = 500,
                                                 .filler_answer_ms = 50};

lpc_handshake_waits lpc_handshake_waits_of(const serial_port *port) {
    const lpc_handshake_waits &base = LPC_HANDSHAKE_WAITS;
    lpc_handshake_waits waits = base;
    waits.first_answer_ms = serial_share_ms(port, base.first_answer_ms);
    for (size_t attempt = 0; attempt < std::size(waits.answer_ms); ++attempt) {
        waits.answer_ms[attempt] = serial_share_ms(port, base.answer_ms[attempt]);
    }
    waits.garbled_pause_ms = serial_share_ms(port, base.garbled_pause_ms);
    waits.probe_ms = serial_share_ms(port, base.probe_ms);
    waits.stale_quiet_ms = serial_share_ms(port, base.stale_quiet_ms);
    waits.stale_limit_ms = serial_share_ms(port, base.stale_limit_ms);
    waits.filler_answer_ms = serial_share_ms(port, base.filler_answer_ms);
    return waits;
}

int lpc_synchronize(serial_port *port) {
    const lpc_handshake_waits waits = lpc_handshake_waits_of(port);
    return lpc_synchronize_within(port, &waits);
}

namespace {

// The handshake; NO_BOOT_ROM, unsaid, when "?" found no boot ROM.
int synchronize(serial_port *port, const lpc_handshake_waits *waits) {
    // From now on the boot ROM speaks, and it pauses the host with XOFF when
    // it cannot keep up.
    if (serial_set_xon_xoff(port, true) != 0) {
        message_error("Cannot set up the serial link for the boot ROM (%s)", strerror(errno));
        return -1;
    }
    // A chip may still be sending lines that an earlier run left unread (the
    // unique ID's last words, say); they would be taken for the answer to "?".
    // A network server that closed the link here (the port is busy, or its
    // device is out of reach) leaves no chip to ask; errno says why, and the
    // caller reports it as the open's failure. A device that fails here says
    // so when "?" cannot go out.
    if (serial_drain_input(port, waits->stale_quiet_ms, waits->stale_limit_ms) != 0 &&
        (errno == EBUSY || errno == ECONNRESET)) {
        return -1;
    }
    // Echo is on until the last step, or so it must be taken to be.
    port->isp_echo = true;
    port->isp_echo_leftover = false;
    char buffer[LPC_REPLY_BUFFER_SIZE];
    int count = -1;
    const std::vector<question_wait> later = {{waits->answer_ms[1], waits->answer_ms[1]},
                                              {waits->answer_ms[2], waits->answer_ms[2]}};
    std::vector<question_wait> attempts = later;
    attempts.insert(
        attempts.begin(),
        {lpc_wire_ms(port, opening_step.length) + waits->first_answer_ms, waits->answer_ms[0]});
    sync_answer answer = open_dialogue(port, waits, attempts, true, buffer, &count);
    line_end_probe probe = PROBE_AFTER_ECHO;
    if (answer == ANSWER_NONE) {
        const int resumed = resume_command_mode(port, waits, buffer, PROBE_FIRST);
        if (resumed == SYNCHRONIZED) {
            return finish_handshake(port, buffer);
        }
        if (resumed != SILENT) {
            return resumed;
        }
        answer = open_dialogue(port, waits, later, false, buffer, &count);
        probe = PROBE_AFTER_SILENCE;
    }
    if (answer == ANSWER_SEND_FAILED) {
        return send_failed();
    }
    if (answer == ANSWER_NONE || answer == ANSWER_ECHO) {
        const int resumed = resume_command_mode(port, waits, buffer, probe);
        if (resumed == SYNCHRONIZED) {
            return finish_handshake(port, buffer);
        }
        if (resumed != SILENT) {
            return resumed;
        }
        // An earlier run that stopped after "Synchronized" left the chip
        // waiting for its clock frequency: it took the line of "?" for it,
        // refused it, and waits for "?" again.
        attempts.front().first_ms = waits->answer_ms[0];
        answer = open_dialogue(port, waits, attempts, false, buffer, &count);
        if (answer == ANSWER_SEND_FAILED) {
            return send_failed();
        }
        if (answer != ANSWER_SYNCHRONIZED) {
            return fail_step(opening_step);
        }
    }
    lpc_take_reply(port, buffer, count);
    if (answer == ANSWER_CHECKSUM) {
        const int ended = end_unfinished_write(port, waits, buffer);
        return ended == SILENT ? fail_step(opening_step) : ended;
    }
    if (answer != ANSWER_SYNCHRONIZED) {
        return fail_step(opening_step);
    }
    return finish_handshake(port, buffer);
}

} // namespace

int lpc_synchronize_within(serial_port *port, const lpc_handshake_waits *waits) {
    return lpc_synchronize_or_recover(port, waits, nullptr);
}

int lpc_synchronize_or_recover(serial_port *port, const lpc_handshake_waits *waits,
                               int (*recover)(serial_port *port)) {
    int result = synchronize(port, waits);
    if (result == NO_BOOT_ROM && recover != nullptr && recover(port) == 0) {
        result = synchronize(port, waits);
    }
    if (result == NO_BOOT_ROM) {
        message_fixed_error("%s\n", opening_step.mismatch);
    }
    return result == 0 ? 0 : -1;
}
