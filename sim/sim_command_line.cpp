/*
 * Splits a text at blanks, takes its one-character first word as the command and checks the
 * remaining words against that command's string of argument kinds, one character for each
 * argument.
 */
#include "sim/sim_command_line.h"

bool sim_parse_number(const std::string &text, uint32_t *value) {
    // Ten digits hold 4294967295 and cannot overflow the 64-bit sum; longer text fails even if it
    // only has leading zeros.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967296 also has ten digits and would become 0 in the cast.
    if (number > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

std::vector<std::string> sim_split_words(const std::string &text) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) {
            blank = text.size();
        }
        // Blanks in a row or at either end add no empty word.
        if (blank > start) {
            tokens.push_back(text.substr(start, blank - start));
        }
        start = blank + 1;
    }
    return tokens;
}

int sim_parse_arguments(const sim_command *command, const std::vector<std::string> &tokens,
                        sim_args *args) {
    std::string kinds = command->arguments;
    if (tokens.size() != kinds.size() + 1) {
        return LPC_PARAM_ERROR;
    }
    // Counts numbers apart from words: with kinds "nwn", the third argument lands in number[1]. A
    // failure can leave args partly filled.
    int numbers = 0;
    for (size_t i = 0; i < kinds.size(); i++) {
        if (kinds[i] == 'w') {
            args->word = tokens[i + 1];
        } else if (!sim_parse_number(tokens[i + 1], &args->number[numbers++])) {
            return LPC_PARAM_ERROR;
        }
    }
    return LPC_CMD_SUCCESS;
}

bool sim_parses_as_command(const std::string &text) {
    std::vector<std::string> tokens = sim_split_words(text);
    if (tokens.empty() || tokens[0].size() != 1) {
        return false;
    }
    const sim_command *command = sim_command_find(tokens[0][0]);
    sim_args args;
    return command != nullptr && sim_parse_arguments(command, tokens, &args) == LPC_CMD_SUCCESS;
}
