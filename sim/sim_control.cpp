/*
 * Turns one line of control text into a call on the simulated chip and one answer line. The line
 * is first normalised, then compared with the known commands; the answer starts as "ok" and is
 * replaced where a command has more to say or fails.
 */
#include "sim/sim_control.h"

namespace {

std::string trimmed(const std::string &line) {
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = line.find_last_not_of(" \t\r\n");
    std::string text = line.substr(first, last - first + 1);
    std::string single;
    for (char c : text) {
        if (c == '\t') {
            c = ' ';
        }
        // Keeps a space only if the one before it was not a space, so "reset \t low" becomes
        // "reset low".
        if (c != ' ' || single.empty() || single.back() != ' ') {
            single += c;
        }
    }
    return single;
}

} // namespace

int sim_control_line(sim_chip *chip, const std::string &line, std::string *reply,
                     sim_output *output) {
    std::string command = trimmed(line);
    *reply = "ok";
    if (command == "reset") {
        sim_chip_reset(chip, output);
    } else if (command == "reset low" || command == "reset high") {
        sim_chip_set_reset(chip, command == "reset low", output);
    } else if (command == "isp low" || command == "isp high") {
        sim_chip_set_isp(chip, command == "isp low");
    } else if (command == "state") {
        // Takes the first line of the state text without its first six characters.
        std::string state = sim_chip_state(chip);
        *reply = "ok " + state.substr(6, state.find('\n') - 6);
    } else if (command == "gpio") {
        *reply = "ok " + sim_gpio_summary(&chip->code.peripherals.gpio);
    } else if (command.rfind("pin ", 0) == 0) {
        // A bare "pin" does not get here: trimming removes its trailing space, so it counts as
        // unknown.
        std::string answer;
        int result = sim_gpio_pin(&chip->code.peripherals.gpio, command.substr(4), &answer);
        *reply = (result == 0 ? "ok " : "error ") + answer;
        return result;
    } else if (command == "help") {
        *reply =
            "ok reset, reset low, reset high, isp low, isp high, state, gpio, pin PIOn_m, help";
    } else {
        *reply = "error unknown command '" + command + "' (try help)";
        return -1;
    }
    return 0;
}
