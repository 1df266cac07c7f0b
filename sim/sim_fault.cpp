/*
 * Turns a fault written as text into a sim_fault and decides, while the chip is simulated, when
 * such a fault strikes. sim_fault_parse cuts the text into action, point and occurrence, hands
 * each piece to its own small parser, then refuses pairs of action and point that do not fit.
 * sim_faults_init loads the list before sim_faults_strike is asked about it. Strikes by
 * probability, garbage and noise draw on the one generator state in sim_faults, so a seed repeats
 * a run only while the calls come in the same order.
 */
#include "sim/sim_fault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/sim_help.h"

namespace {

struct action_name {
    const char *name; // as written, "refuse" standing for refuse=CODE
    sim_fault_action action;
    const char *help;
};

// Rows appear in the help in this order. parse_action also looks up the plain actions here, so an
// action without a row cannot be written on the command line.
const action_name actions[] = {
    {"damage", SIM_FAULT_DAMAGE,
     "alter one character of a data block on the wire\n"
     "(W: on its way in, the chip answers RESEND; R: on its\n"
     "way out, the checksum line stays true)"},
    {"stop", SIM_FAULT_STOP, "stop answering until reset"},
    {"garbage", SIM_FAULT_GARBAGE, "send a line of random bytes instead of the answer"},
    {"long", SIM_FAULT_LONG, "send a 300-character line instead of the answer"},
    {"hangup", SIM_FAULT_HANGUP, "close the device (it disappears; lorva_sim exits)"},
    {"refuse", SIM_FAULT_REFUSE, "refuse the command with status CODE"},
    {"wrong", SIM_FAULT_WRONG, "give a wrong handshake answer and wait for \"?\" again"},
    {"noise", SIM_FAULT_NOISE,
     "garble a handshake answer: noise bytes, then the answer\n"
     "without its first byte (as when noise or autobaud eats\n"
     "it); then wait for \"?\" again"},
    {"mute", SIM_FAULT_MUTE,
     "carry nothing to or from running code at UART0's new\n"
     "rate, until the code changes the rate again"},
    {"xoff", SIM_FAULT_XOFF,
     "send an XOFF (DC3) that no XON follows in front of the\n"
     "answer, as line noise or an XON lost leaves one"},
    {"pause", SIM_FAULT_PAUSE,
     "pause the host's bytes to running code for MS\n"
     "milliseconds before this one (as a busy host or an\n"
     "adapter does)"},
};

struct help_entry {
    const char *name;
    const char *help;
};

// Only the help reads this table. parse_point keeps its own list of names, so a new point has to
// be entered in both.
const help_entry points[] = {
    {"sync1", "the answer to \"?\""},
    {"sync2", "the answer to \"Synchronized\""},
    {"sync3", "the answer to the clock frequency"},
    {"LETTER", "the status line of that command, such as J or W"},
    {"wdata", "a block of data lines of \"W\": stop and hangup strike\n"
              "as it begins, garbage and long replace its OK or RESEND"},
    {"rdata", "a block of data lines of \"R\": the fault strikes at its\n"
              "middle line"},
    {"rx", "a byte that running code receives on UART0: damage\n"
           "alters it, stop cuts the line until reset"},
    {"tx", "a byte that running code sends on UART0, the same"},
    {"copy", "a copy of RAM to flash (C, or IAP 51): damage programs\n"
             "it well, but its last byte's lowest bit is weak and\n"
             "reads inverted from the next copy or erase on"},
    {"pll", "the PLL starting to lock (powered up, or set anew):\n"
            "stop keeps it from locking until it starts again"},
    {"baud", "a change of UART0's rate while code runs (each rate\n"
             "it takes with the divisor latch closed): stop cuts the\n"
             "line until reset, mute until the next change"},
};

const help_entry whens[] = {
    {"#N", "the Nth occurrence (the default is #1)"},
    {"*", "every occurrence"},
    {"%P", "each occurrence with a probability of P percent"},
};

// The result is -1 in every case, so a caller can set the message and give up in one return
// statement. `text` is the whole fault as given, not just the piece that failed.
int fail(std::string *error, const std::string &text, const char *why) {
    *error = "bad fault '" + text + "': " + why;
    return -1;
}

// The two actions that carry a number are recognised by their prefix; the others must match a name
// in the table exactly.
int parse_action(const std::string &text, sim_fault *fault) {
    if (text.rfind("refuse=", 0) == 0) {
        const char *digits = text.c_str() + 7;
        char *end = nullptr;
        long code = std::strtol(digits, &end, 10);
        // strtol would skip blanks and take a sign, so the first character has to be a digit, and
        // *end has to be the end of the text. "refuse=19" gives 19, while "refuse=", "refuse=-1"
        // and "refuse=19x" fail. A number too large for a long comes back as LONG_MAX and fails
        // the limit.
        if (*digits < '0' || *digits > '9' || *end != '\0' || code > 255) {
            return -1;
        }
        fault->action = SIM_FAULT_REFUSE;
        fault->status = static_cast<int>(code);
        return 0;
    }
    if (text.rfind("pause=", 0) == 0) {
        const char *digits = text.c_str() + 6;
        char *end = nullptr;
        long ms = std::strtol(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || *end != '\0' || ms > 60000) {
            return -1;
        }
        fault->action = SIM_FAULT_PAUSE;
        fault->pause_ms = static_cast<int>(ms);
        return 0;
    }
    for (const action_name &entry : actions) {
        // The bare words "refuse" and "pause" are passed over: without their number they would be
        // accepted with a status or a pause of 0.
        if (entry.action != SIM_FAULT_REFUSE && entry.action != SIM_FAULT_PAUSE &&
            text == entry.name) {
            fault->action = entry.action;
            return 0;
        }
    }
    return -1;
}

// Leaves `detail` alone for the named points, so it relies on a freshly made sim_fault, where it
// is 0. sim_faults_strike compares that value too.
int parse_point(const std::string &text, sim_fault *fault) {
    static const struct {
        const char *name;
        sim_fault_point point;
    } named[] = {{"wdata", SIM_POINT_WDATA}, {"rdata", SIM_POINT_RDATA}, {"rx", SIM_POINT_CODE_RX},
                 {"tx", SIM_POINT_CODE_TX},  {"baud", SIM_POINT_BAUD},   {"copy", SIM_POINT_COPY},
                 {"pll", SIM_POINT_PLL}};
    for (const auto &entry : named) {
        if (text == entry.name) {
            fault->point = entry.point;
            return 0;
        }
    }
    // The size test comes before the look at text[4]. "sync2" gives detail 2; "sync4" is refused.
    if (text.size() == 5 && text.rfind("sync", 0) == 0 && text[4] >= '1' && text[4] <= '3') {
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
    // Without a WHEN the defaults of sim_fault stand: the first occurrence.
    if (text.empty()) {
        return 0;
    }
    if (text == "*") {
        fault->when = SIM_WHEN_EVERY;
        return 0;
    }
    // After a lone "#" or "%" this points at the terminating NUL, which both branches below
    // refuse.
    const char *number = text.c_str() + 1;
    char *end = nullptr;
    // strtoull reports an overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    if (text[0] == '#') {
        unsigned long long nth = std::strtoull(number, &end, 10);
        // The digit test also keeps out a minus sign, which strtoull would accept and wrap to a
        // huge count. Zero is refused because counting starts at 1 and would never match it.
        if (*number < '0' || *number > '9' || *end != '\0' || errno != 0 || nth == 0) {
            return -1;
        }
        fault->when = SIM_WHEN_NTH;
        fault->nth = nth;
        return 0;
    }
    if (text[0] == '%') {
        double percent = std::strtod(number, &end);
        // Written as a negated range so that "nan", for which both comparisons are false, is
        // refused as well. "%5" ends up as a rate of 0.05.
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
    // Only this addition changes the stored state; the mixing below works on a copy. Unsigned
    // arithmetic wraps, so any seed will do, 0 included.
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
    // The search starts at the "@", so a mark inside the action is not taken for the WHEN. In
    // "stop@rdata%5" the "@" is at 4 and the "%" at 10, which leaves 10 - 4 - 1 = 5 characters for
    // the point.
    size_t when_at = fault_text.find_first_of("#*%", at);
    std::string action = fault_text.substr(0, at);
    std::string point = fault_text.substr(at + 1, when_at == std::string::npos ? std::string::npos
                                                                               : when_at - at - 1);
    std::string when = when_at == std::string::npos ? "" : fault_text.substr(when_at);
    // Filled in place of `*fault`, which is written only after every check has passed; a refused
    // text leaves the caller's fault as it was.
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
    bool code_byte = parsed.point == SIM_POINT_CODE_RX || parsed.point == SIM_POINT_CODE_TX;
    bool code_line = code_byte || parsed.point == SIM_POINT_BAUD;
    bool copy = parsed.point == SIM_POINT_COPY;
    if (parsed.action == SIM_FAULT_DAMAGE && !data && !code_byte && !copy) {
        return fail(error, fault_text, "damage needs wdata, rdata, rx, tx or copy");
    }
    if (copy && parsed.action != SIM_FAULT_DAMAGE) {
        return fail(error, fault_text, "copy takes only damage");
    }
    if (parsed.action == SIM_FAULT_MUTE && parsed.point != SIM_POINT_BAUD) {
        return fail(error, fault_text, "mute needs baud");
    }
    if (parsed.action == SIM_FAULT_PAUSE && parsed.point != SIM_POINT_CODE_RX) {
        return fail(error, fault_text, "pause needs rx");
    }
    if (parsed.point == SIM_POINT_PLL && parsed.action != SIM_FAULT_STOP) {
        return fail(error, fault_text, "pll takes only stop");
    }
    // The checks above have already tied mute to baud and pause to rx, so neither needs its point
    // tested again here.
    bool line_action = parsed.action == SIM_FAULT_STOP ||
                       (parsed.action == SIM_FAULT_DAMAGE && code_byte) ||
                       parsed.action == SIM_FAULT_MUTE || parsed.action == SIM_FAULT_PAUSE;
    if (code_line && !line_action) {
        return fail(error, fault_text, "rx and tx take damage or stop, baud stop or mute");
    }
    if (parsed.action == SIM_FAULT_REFUSE && parsed.point != SIM_POINT_COMMAND) {
        return fail(error, fault_text, "refuse needs a command letter");
    }
    bool handshake = parsed.action == SIM_FAULT_WRONG || parsed.action == SIM_FAULT_NOISE;
    if (handshake && parsed.point != SIM_POINT_SYNC) {
        // The joined string lives until fail returns, and fail copies it into the message, so
        // handing over its c_str is enough.
        return fail(error, fault_text, (action + " needs sync1, sync2 or sync3").c_str());
    }
    bool answer_point = parsed.point == SIM_POINT_SYNC || parsed.point == SIM_POINT_COMMAND;
    if (parsed.action == SIM_FAULT_XOFF && !answer_point) {
        return fail(error, fault_text, "xoff needs sync1, sync2, sync3 or a command letter");
    }
    *fault = parsed;
    return 0;
}

void sim_faults_init(sim_faults *faults, const std::vector<sim_fault> &list, uint64_t seed) {
    faults->list = list;
    faults->seen.assign(list.size(), 0);
    faults->rng = seed;
}

// The pointer returned leads into faults->list and holds only until that list is changed. `detail`
// has to be 0 for points other than sync and command, as the parser left it.
const sim_fault *sim_faults_strike(sim_faults *faults, sim_fault_point point, int detail) {
    const sim_fault *struck = nullptr;
    for (size_t i = 0; i < faults->list.size(); i++) {
        const sim_fault &fault = faults->list[i];
        if (fault.point != point || fault.detail != detail) {
            continue;
        }
        // Each entry keeps its own count, and the loop goes on after a strike, so later entries
        // for the same point still count this occurrence and make their random draw.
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
        // With several strikes at once the earliest in the list wins; the others are used up
        // without effect.
        if (strikes && struck == nullptr) {
            struck = &fault;
        }
    }
    return struck;
}

// Takes the upper half of one 64-bit draw.
uint32_t sim_faults_random(sim_faults *faults) {
    return static_cast<uint32_t>(next_random(&faults->rng) >> 32);
}

std::string sim_faults_garbage(sim_faults *faults) {
    // 12 to 41 characters.
    size_t length = 12 + sim_faults_random(faults) % 30;
    std::string line;
    while (line.size() < length) {
        char c = static_cast<char>(sim_faults_random(faults));
        // A line end inside would split the garbage into two lines. A rejected byte costs a draw,
        // so the number of draws varies.
        if (c != '\n' && c != '\r') {
            line += c;
        }
    }
    return line;
}

std::string sim_faults_noise(sim_faults *faults) {
    size_t length = 1 + sim_faults_random(faults) % 3;
    std::string noise;
    while (noise.size() < length) {
        // Setting the high bit turns a "?" (0x3F) into 0xBF and a CR (0x0D) into 0x8D.
        char c = static_cast<char>(sim_faults_random(faults) | 0x80);
        noise += c;
    }
    return noise;
}

std::string sim_fault_help() {
    std::string text = "Faults, --fault ACTION@POINT[WHEN]:\n  ACTION\n";
    for (const action_name &entry : actions) {
        // These two are shown with their argument, which the table's plain names lack.
        std::string name = entry.action == SIM_FAULT_REFUSE  ? "refuse=CODE"
                           : entry.action == SIM_FAULT_PAUSE ? "pause=MS"
                                                             : entry.name;
        text += sim_help_entry(4, 20, name, entry.help);
    }
    text += "  POINT\n";
    for (const help_entry &entry : points) {
        text += sim_help_entry(4, 20, entry.name, entry.help);
    }
    text += "  WHEN\n";
    for (const help_entry &entry : whens) {
        text += sim_help_entry(4, 20, entry.name, entry.help);
    }
    return text + "  Every block sent counts, resends included. damage needs wdata, rdata,\n"
                  "  rx, tx or copy, refuse a command letter, wrong and noise a sync point,\n"
                  "  mute baud, pause rx, xoff a sync point or a command letter; rx and tx\n"
                  "  take damage or stop (rx pause too), baud stop or mute, copy only\n"
                  "  damage, pll only stop.\n"
                  "  Examples: --fault damage@wdata#2  --fault refuse=19@R  --fault stop@rdata%5\n"
                  "            --fault noise@sync1  --fault damage@rx#3000  --fault mute@baud\n"
                  "            --fault pause=200@rx#1500  --fault stop@pll\n";
}

std::string sim_faults_long_line() {
    std::string line;
    for (int i = 0; i < 300; i++) {
        // The alphabet over and over: 300 is 11 times 26 and 14 more, so the line ends in "N".
        line += static_cast<char>('A' + i % 26);
    }
    return line;
}
