/*
 * Pads a name to the text column and indents the text's further lines to match.
 */
#include "sim/sim_help.h"

std::string sim_help_entry(size_t indent, size_t column, const std::string &name,
                           const char *text) {
    std::string lines;
    std::string line = std::string(indent, ' ') + name;
    // With column 20, an 18-character line still shares its row; one of 19 stands alone.
    if (line.size() + 2 > column) {
        lines += line + "\n";
        line.clear();
    }
    line.resize(column, ' ');
    for (const char *c = text; *c != '\0'; c++) {
        if (*c == '\n') {
            lines += line + "\n";
            line = std::string(column, ' ');
        } else {
            line += *c;
        }
    }
    return lines + line + "\n";
}
