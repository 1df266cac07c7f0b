// The layout of lorva_sim --help: an entry's name in a column of its own and
// its text beside it, continued on the following lines.
#pragma once

#include <string>

// The entry as lines: `indent` blanks, the name, the text from column
// `column` on (on a line of its own when the name reaches that column); a
// line feed in the text starts a new line at that column.
std::string sim_help_entry(size_t indent, size_t column, const std::string &name, const char *text);
