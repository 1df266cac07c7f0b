#include "programmer/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Set by message_hold_line and cleared by whichever comes first, the next message or
// message_end_held_line. It has no lock, so messages from several threads would need one.
bool line_held = false;

// Clearing the flag makes repeated calls harmless: an error and its hint after one progress line
// add a single line feed.
void end_held_line() {
    if (line_held) {
        fputc('\n', stdout);
        line_held = false;
    }
}

// Writes the prefix, the formatted text and a line feed in one piece. Standard
// output goes first, so that where both streams share a screen or a file each
// line still follows the one it is about.
void write_line(const char *prefix, const char *format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    // The first pass only measures. It works on a copy because vsnprintf uses up its va_list, and
    // the second pass needs arguments from the beginning.
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = prefix;
    // An empty text, or a negative length from a formatting failure, leaves the prefix alone on
    // its line.
    if (length > 0) {
        const size_t start = line.size();
        // The extra byte takes the terminating null that vsnprintf writes, and the second resize
        // drops it again. With "Error: " (7) and a text of 5 characters the string grows to 13,
        // then shrinks to 12 before the line feed.
        line.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, arguments);
        line.resize(start + static_cast<size_t>(length));
    }
    line += '\n';
    // This must come before the flush, since the line feed it may add sits in standard output's
    // buffer until then.
    end_held_line();
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

void message_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("Error: ", format, arguments);
    va_end(arguments);
}

void message_hint(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("  ", format, arguments);
    va_end(arguments);
}

void message_warning(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("Warning: ", format, arguments);
    va_end(arguments);
}

void message_note(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line("", format, arguments);
    va_end(arguments);
}

// Nothing is flushed here; a later write_line flushes this text before its own line goes out.
void message_fixed(const char *format, ...) {
    end_held_line();
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

// Call this again after each redraw, because any message in between has cleared the flag.
void message_hold_line() {
    line_held = true;
}

void message_end_held_line() {
    end_held_line();
}
