/*
 * Turns wire log events into text lines and whole logs back into events. Reading runs from
 * wire_log_parse, which splits the text into lines, through take_line, which finds the time and
 * the word, to take_argument, which fills the fields that word uses. The helpers report trouble as
 * a returned text, empty for success, and wire_log_parse puts the line number in front of it.
 * Writing goes through wire_log_line, which escapes bytes and paths so that they cannot break a
 * line. Both directions share one table of words, and nothing is kept between calls.
 */
#include "common/wire_log_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct event_word {
    wire_event_kind kind;
    const char *word;
};

// Read both ways: word_of searches it by kind, take_line by word. A word must not contain a space,
// since take_line ends the word at the next one.
constexpr event_word event_words[] = {
    {WIRE_SENT, ">"},          {WIRE_RECEIVED, "<"},       {WIRE_OPEN, "open"},
    {WIRE_CLOSE, "close"},     {WIRE_BAUD, "baud"},        {WIRE_DTR, "dtr"},
    {WIRE_RTS, "rts"},         {WIRE_XON_XOFF, "xonxoff"}, {WIRE_FLUSH, "flush"},
    {WIRE_TIMEOUT, "timeout"}, {WIRE_ERROR, "error"},
};

// A kind without a row gives "?", which take_line refuses as an unknown event.
const char *word_of(wire_event_kind kind) {
    for (const event_word &entry : event_words) {
        if (entry.kind == kind) {
            return entry.word;
        }
    }
    return "?";
}

// The value of a hex digit in either case, or -1. Setting bit 0x20 turns an ASCII capital into its
// small letter: 'A' (0x41) becomes 'a' (0x61) and gives 10.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// A whole non-negative decimal number, at most 18 digits.
bool take_number(const std::string &text, long long *value) {
    // Eighteen nines still fit a long long, so strtoll cannot overflow. The digit check also
    // refuses the signs and leading blanks that strtoll would accept.
    if (text.empty() || text.size() > 18 || strspn(text.c_str(), "0123456789") != text.size()) {
        return false;
    }
    *value = strtoll(text.c_str(), nullptr, 10);
    return true;
}

// The argument of an event line after its word into *event; an error text
// when it does not fit the word.
std::string take_argument(const std::string &argument, wire_event *event) {
    switch (event->kind) {
    case WIRE_SENT:
    case WIRE_RECEIVED:
        if (argument.empty()) {
            return "a burst without bytes";
        }
        return wire_log_unescape(argument, &event->bytes) == 0 ? "" : "a bad escape in the bytes";
    case WIRE_OPEN: {
        // Cut at the first space alone, so a path may hold spaces itself: "9600 /tmp/a b" gives
        // 9600 and "/tmp/a b".
        const size_t space = argument.find(' ');
        // The test for npos must come first: npos + 1 wraps to 0, and the whole argument would
        // then be taken as the path.
        if (space == std::string::npos || !take_number(argument.substr(0, space), &event->value) ||
            wire_log_unescape(argument.substr(space + 1), &event->bytes) != 0) {
            return "open takes a rate and a path";
        }
        return "";
    }
    case WIRE_CLOSE:
    case WIRE_FLUSH:
        return argument.empty() ? "" : std::string(word_of(event->kind)) + " takes nothing";
    case WIRE_BAUD:
    case WIRE_TIMEOUT:
        return take_number(argument, &event->value)
                   ? ""
                   : std::string(word_of(event->kind)) + " takes a number";
    case WIRE_DTR:
    case WIRE_RTS:
        if (argument != "0" && argument != "1") {
            return std::string(word_of(event->kind)) + " takes 0 or 1";
        }
        event->value = argument == "1";
        return "";
    case WIRE_XON_XOFF:
        if (argument != "on" && argument != "off") {
            return "xonxoff takes on or off";
        }
        event->value = argument == "on";
        return "";
    case WIRE_ERROR:
        if (argument.empty()) {
            return "error takes the operation and the error";
        }
        event->text = argument;
        return "";
    }
    return "an unknown event";
}

// One event line into *event; an error text when it is not one.
std::string take_line(const std::string &line, wire_event *event) {
    const size_t space = line.find(' ');
    // Without a space the count is npos and substr takes the whole line, so a lone "12" passes
    // here as a time and is refused by the next check with its own message.
    if (!take_number(line.substr(0, space), &event->us)) {
        return "no time (microseconds) at the start";
    }
    if (space == std::string::npos) {
        return "no event after the time";
    }
    const size_t word_end = line.find(' ', space + 1);
    // When no second space follows, word_end is npos and the count stays far larger than the line,
    // so substr stops at its end: "1500 close" gives "close" and an empty argument.
    const std::string word = line.substr(space + 1, word_end - space - 1);
    const std::string argument = word_end == std::string::npos ? "" : line.substr(word_end + 1);
    for (const event_word &entry : event_words) {
        if (word == entry.word) {
            event->kind = entry.kind;
            return take_argument(argument, event);
        }
    }
    return "unknown event \"" + word + "\"";
}

} // namespace

std::string wire_log_escape(const std::string &bytes) {
    std::string text;
    for (size_t index = 0; index < bytes.size(); ++index) {
        // Unsigned, so that bytes from 0x80 up neither compare as negative nor reach the hex
        // format sign-extended.
        const unsigned char byte = static_cast<unsigned char>(bytes[index]);
        const bool last = index + 1 == bytes.size();
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte > ' ' && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else if (byte == ' ' && !last) {
            text += ' ';
        } else {
            // Control bytes, 0x7f and above, and a final space land here: "a " becomes a\x20. The
            // escape takes four characters and a NUL.
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return text;
}

// The output is cleared first, so text must not be the same string as *bytes. On -1 it holds what
// was decoded before the bad escape.
int wire_log_unescape(const std::string &text, std::string *bytes) {
    bytes->clear();
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\\') {
            bytes->push_back(text[index]);
            continue;
        }
        if (++index == text.size()) {
            return -1;
        }
        const char kind = text[index];
        if (kind == '\\' || kind == 'r' || kind == 'n' || kind == 't') {
            bytes->push_back(kind == 'r' ? '\r' : kind == 'n' ? '\n' : kind == 't' ? '\t' : '\\');
            continue;
        }
        // index stands on the 'x' and both digits must lie inside the text: in \x4 the x is at 1
        // and the size is 3, so 1 + 2 >= 3 refuses it before a digit is read.
        if (kind != 'x' || index + 2 >= text.size() || hex_digit(text[index + 1]) < 0 ||
            hex_digit(text[index + 2]) < 0) {
            return -1;
        }
        // For \x4a this is 4 * 16 + 10 = 74, the letter J.
        bytes->push_back(
            static_cast<char>(hex_digit(text[index + 1]) * 16 + hex_digit(text[index + 2])));
        index += 2;
    }
    return 0;
}

std::string wire_log_line(const wire_event *event) {
    std::string line = std::to_string(event->us) + " " + word_of(event->kind);
    switch (event->kind) {
    case WIRE_SENT:
    case WIRE_RECEIVED:
        return line + " " + wire_log_escape(event->bytes);
    case WIRE_OPEN:
        return line + " " + std::to_string(event->value) + " " + wire_log_escape(event->bytes);
    case WIRE_BAUD:
    case WIRE_TIMEOUT:
    case WIRE_DTR:
    case WIRE_RTS:
        return line + " " + std::to_string(event->value);
    case WIRE_XON_XOFF:
        return line + (event->value != 0 ? " on" : " off");
    case WIRE_ERROR:
        // The text goes out unescaped, so it must hold no line feed: wire_log_parse would end the
        // event there.
        return line + " " + event->text;
    case WIRE_CLOSE:
    case WIRE_FLUSH:
        break;
    }
    return line;
}

// Stops at the first bad line, leaving the events before it in *events; *error is written only on
// failure.
int wire_log_parse(const std::string &text, std::vector<wire_event> *events, std::string *error) {
    events->clear();
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Moved on before the checks below, whose continue would otherwise meet the same line
        // again. A line feed at the very end of the text starts no further line.
        start = end + 1;
        // Comments and empty lines count too, so the number in a message is the line's place in
        // the log.
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // a log that went through a tool that writes CR LF
        }
        if (number == 1) {
            // The header must be the very first line; even a comment or an empty line before it is
            // refused.
            if (line != WIRE_LOG_HEADER) {
                *error = "line 1: not a wire log of this version (its first line must be \"" +
                         std::string(WIRE_LOG_HEADER) + "\")";
                return -1;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A new event for each line, so fields its word does not set keep their defaults instead
        // of the previous line's values.
        wire_event event;
        event.line = number;
        const std::string why = take_line(line, &event);
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return -1;
        }
        events->push_back(event);
    }
    // No line was seen, which happens only for an empty text. A log with just the header succeeds
    // with no events.
    if (number == 0) {
        *error = "the log is empty";
        return -1;
    }
    return 0;
}
