#include "sim/sim_fault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct action_name {
    const char *name;
    sim_fault_action action;
};

const action_name actions[] = {
    {"damage", SIM_FAULT_DAMAGE}, {"stop", SIM_FAULT_STOP},     {"garbage", SIM_FAULT_GARBAGE},
    {"long", SIM_FAULT_LONG},     {"hangup", SIM_FAULT_HANGUP}, {"wrong", SIM_FAULT_WRONG},
};

int fail(std::string *error, const std::string &text, const char *why) {
    *error = "bad fault '" + text + "': " + why;
    return -1;
}

int parse_action(const std::string &text, sim_fault *fault) {
    if (text.rfind("refuse=", 0) == 0) {
        const char *digits = text.c_str() + 7;
        char *end = nullptr;
        long code = std::strtol(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || *end != '\0' || code > 255) {
            return -1;
        }
        fault->action = SIM_FAULT_REFUSE;
        fault->status = static_cast<int>(code);
        return 0;
    }
    for (const action_name &entry : actions) {
        if (text == entry.name) {
            fault->action = entry.action;
            return 0;
        }
    }
    return -1;
}

int parse_point(const std::string &text, sim_fault *fault) {
    if (text == "wdata" || text == "rdata") {
        fault->point = text == "wdata" ? SIM_POINT_WDATA : SIM_POINT_RDATA;
    } else if (text.size() == 5 && text.rfind("sync", 0) == 0 && text[4] >= '1' && text[4] <= '3') {
        fault->point = SIM_POINT_SYNC;
        fault->detail = text[4] - '0';
    } else if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z') {
        fault->point = SIM_POINT_COMMAND;
        fault->detail = text[0];
    } else {
        return -1;
    }
    return 0;
}

int parse_when(const std::string &text, sim_fault *fault) {
    if (text.empty()) {
        return 0;
    }
    if (text == "*") {
        fault->when = SIM_WHEN_EVERY;
        return 0;
    }
    const char *number = text.c_str() + 1;
    char *end = nullptr;
    errno = 0;
    if (text[0] == '#') {
        unsigned long long nth = std::strtoull(number, &end, 10);
        if (*number < '0' || *number > '9' || *end != '\0' || errno != 0 || nth == 0) {
            return -1;
        }
        fault->when = SIM_WHEN_NTH;
        fault->nth = nth;
        return 0;
    }
    if (text[0] == '%') {
        double percent = std::strtod(number, &end);
        if (end == number || *end != '\0' || !(percent > 0 && percent <= 100)) {
            return -1;
        }
        fault->when = SIM_WHEN_RATE;
        fault->rate = percent / 100;
        return 0;
    }
    return -1;
}

// splitmix64: small, fast, and good enough for picking faults.
uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

int sim_fault_parse(const char *text, sim_fault *fault, std::string *error) {
    std::string fault_text = text;
    size_t at = fault_text.find('@');
    if (at == std::string::npos) {
        return fail(error, fault_text, "expected ACTION@POINT");
    }
    size_t when_at = fault_text.find_first_of("#*%", at);
    std::string action = fault_text.substr(0, at);
    std::string point = fault_text.substr(at + 1, when_at == std::string::npos ? std::string::npos
                                                                               : when_at - at - 1);
    std::string when = when_at == std::string::npos ? "" : fault_text.substr(when_at);
    sim_fault parsed;
    if (parse_action(action, &parsed) != 0) {
        return fail(error, fault_text, "unknown action");
    }
    if (parse_point(point, &parsed) != 0) {
        return fail(error, fault_text, "unknown point");
    }
    if (parse_when(when, &parsed) != 0) {
        return fail(error, fault_text, "expected #N, * or %P after the point");
    }
    bool data = parsed.point == SIM_POINT_WDATA || parsed.point == SIM_POINT_RDATA;
    if (parsed.action == SIM_FAULT_DAMAGE && !data) {
        return fail(error, fault_text, "damage needs wdata or rdata");
    }
    if (parsed.action == SIM_FAULT_REFUSE && parsed.point != SIM_POINT_COMMAND) {
        return fail(error, fault_text, "refuse needs a command letter");
    }
    if (parsed.action == SIM_FAULT_WRONG && parsed.point != SIM_POINT_SYNC) {
        return fail(error, fault_text, "wrong needs sync1, sync2 or sync3");
    }
    *fault = parsed;
    return 0;
}

void sim_faults_init(sim_faults *faults, const std::vector<sim_fault> &list, uint64_t seed) {
    faults->list = list;
    faults->seen.assign(list.size(), 0);
    faults->rng = seed;
}

const sim_fault *sim_faults_strike(sim_faults *faults, sim_fault_point point, int detail) {
    const sim_fault *struck = nullptr;
    for (size_t i = 0; i < faults->list.size(); i++) {
        const sim_fault &fault = faults->list[i];
        if (fault.point != point || fault.detail != detail) {
            continue;
        }
        uint64_t seen = ++faults->seen[i];
        bool strikes = false;
        switch (fault.when) {
        case SIM_WHEN_NTH:
            strikes = seen == fault.nth;
            break;
        case SIM_WHEN_EVERY:
            strikes = true;
            break;
        case SIM_WHEN_RATE:
            // 53 random bits give a uniform value in [0, 1).
            strikes = static_cast<double>(next_random(&faults->rng) >> 11) * 0x1p-53 < fault.rate;
            break;
        }
        if (strikes && struck == nullptr) {
            struck = &fault;
        }
    }
    return struck;
}

uint32_t sim_faults_random(sim_faults *faults) {
    return static_cast<uint32_t>(next_random(&faults->rng) >> 32);
}

std::string sim_faults_garbage(sim_faults *faults) {
    size_t length = 12 + sim_faults_random(faults) % 30;
    std::string line;
    while (line.size() < length) {
        char c = static_cast<char>(sim_faults_random(faults));
        if (c != '\n' && c != '\r') {
            line += c;
        }
    }
    return line + "\r\n";
}

std::string sim_faults_long_line() {
    std::string line;
    for (int i = 0; i < 300; i++) {
        line += static_cast<char>('A' + i % 26);
    }
    return line + "\r\n";
}
