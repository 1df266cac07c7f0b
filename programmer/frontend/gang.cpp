/*
 * Runs one command on several boards at once by starting this same program again for each port and
 * gathering what the runs say. Each run has two pipes, one for its console output and one for a
 * JSON report line. A thread per board first relays the output to stderr and then collects the
 * report, while the main thread waits for the processes and passes on an interrupt. Once all
 * threads are joined, the main thread prints a table and reports the failures. The shared board
 * list keeps its size while threads run, since they hold references into it.
 */
#include "programmer/frontend/gang.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "programmer/base/interrupt.h"
#include "programmer/base/messages.h"
#include "programmer/frontend/ports.h"
#include "programmer/frontend/report.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

// Puts the board's name before the extension, so dump.bin for ttyUSB0 becomes dump-ttyUSB0.bin.
// The name goes at the end when there is no extension: a dot inside a directory name (a.b/dump) or
// one that starts the file name (.dump, out/.dump) does not count.
std::string gang_file_name(const std::string &file, const std::string &board) {
    const size_t slash = file.find_last_of("/\\");
    const size_t dot = file.rfind('.');
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    return has_extension ? file.substr(0, dot) + "-" + board + file.substr(dot)
                         : file + "-" + board;
}

namespace {

// The commands that make sense on many boards at once; false after saying so.
bool gang_command(const command_line *line) {
    if (!line->terminal && (line->command == COMMAND_INFO || line->command == COMMAND_READ ||
                            line->command == COMMAND_FLASH || line->command == COMMAND_ERASE)) {
        return true;
    }
    message_error("several ports go with -info, -flash, -erase and -read, without -term");
    return false;
}

} // namespace

#ifdef _WIN32

int gang_run(const command_line *line, const std::vector<std::string> &, int, char *const[]) {
    if (!gang_command(line)) {
        return 1;
    }
    message_error("several ports at once are not supported on Windows yet");
    message_hint("Run lorva_prog once per port.");
    return 1;
}

#else

namespace {

using gang_clock = std::chrono::steady_clock;

// While the runs are going, the main thread writes pid, status and seconds, and the board's own
// thread drains and closes both pipes and fills result_text. A pid of -1 means the run never
// started, and a status of -1 that it has not been waited for yet.
struct board {
    std::string port;
    std::string name;
    pid_t pid = -1;
    int output = -1; // the run's standard output and error
    int result = -1; // its report line
    std::string result_text;
    std::string last_line; // what a terminal shows of it
    int status = -1;       // waitpid's
    gang_clock::time_point start;
    double seconds = 0;
};

// The lines of all boards, shown as they come.
struct gang_screen {
    // Held by show for the whole of its output, so lines of different boards do not mix. It also
    // guards every last_line, since a redraw for one board reads those of all boards.
    std::mutex mutex;
    bool terminal; // one redrawn line per board, errors and warnings above them
    bool drawn = false;
    std::vector<board> *boards;
};

int columns() {
    winsize size = {};
    // Falls back to 80 when stderr has no window size or reports a width of zero.
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// The caller holds the screen's mutex. Every call leaves the cursor just below the rows, one per
// board, which is what lets the next call find their top again.
void redraw(gang_screen *screen, const std::string *lasting) {
    std::string text;
    if (screen->drawn) {
        // Moves the cursor up to the first row, by 3 lines for 3 boards. The first call has no
        // rows above it to go back to.
        text += "\033[" + std::to_string(screen->boards->size()) + "F";
    }
    if (lasting != nullptr) {
        // The lasting line takes the place of the top row and the rows are written again below it,
        // so it stays on the screen and later redraws do not reach it.
        text += "\033[2K" + *lasting + "\n";
    }
    // One column less than the terminal, because a row that wrapped would take two lines and the
    // next move up would stop short.
    const size_t width = static_cast<size_t>(std::max(columns() - 1, 20));
    for (const board &b : *screen->boards) {
        std::string row = b.name + ": " + b.last_line;
        if (row.size() > width) {
            row.resize(width);
        }
        text += "\033[2K" + row + "\n";
    }
    screen->drawn = true;
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void show(gang_screen *screen, board *b, const std::string &text) {
    std::lock_guard<std::mutex> lock(screen->mutex);
    const std::string line = b->name + ": " + text;
    if (!screen->terminal) {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
        return;
    }
    if (text.empty()) {
        return;
    }
    // An empty text returned above, so a blank line does not wipe the last message from the
    // board's row.
    b->last_line = text;
    const bool lasting = text.rfind("Error", 0) == 0 || text.rfind("Warning", 0) == 0;
    redraw(screen, lasting ? &line : nullptr);
}

// Reads a board's output to its end, a line at a time; a progress line
// redrawn with CR counts as a line.
void relay(gang_screen *screen, board *b) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(b->output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n' || c == '\r') {
                // A CR with nothing before it is dropped, while a bare newline is passed on as an
                // empty line, which show prints only when stderr is not a terminal.
                if (!pending.empty() || c == '\n') {
                    show(screen, b, pending);
                }
                pending.clear();
            } else {
                pending += c;
            }
        }
    }
    // The output may end without a newline; this shows the rest.
    if (!pending.empty()) {
        show(screen, b, pending);
    }
    close(b->output);
    b->output = -1;
}

// Called after relay has seen the output end, so until then the report line waits in the pipe.
// Reading stops when the last write end is closed, that is, when the run is over.
void read_result(board *b) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(b->result, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        b->result_text.append(buffer, static_cast<size_t>(got));
    }
    close(b->result);
    b->result = -1;
}

// The board's run: argv with its one port, and for -read and -wire-log its
// own file names.
std::vector<std::string> board_arguments(const command_line *line, const board &b, int argc,
                                         char *const argv[]) {
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index) {
        if (index > 0 && strcmp(argv[index], "-port") == 0 && index + 1 < argc) {
            ++index; // every -port is replaced by the board's own
            continue;
        }
        // These compare pointers, not text: only the very argument that the command line points to
        // is renamed, and another argument that happens to read the same is passed unchanged. For
        // -flash the file name stays as it is, since all boards read the same file.
        if ((line->command == COMMAND_READ && argv[index] == line->file_name) ||
            argv[index] == line->wire_log) {
            arguments.push_back(gang_file_name(argv[index], b.name));
            continue;
        }
        arguments.emplace_back(argv[index]);
    }
    arguments.emplace_back("-port");
    arguments.push_back(b.port);
    return arguments;
}

// Starts one run and leaves the read ends of its pipes in the board. On failure it returns -1 with
// no pipe left open and pid at -1, which the later steps take as not started.
int start(board *b, const std::vector<std::string> &arguments) {
    int output[2];
    int result[2];
    // Close-on-exec keeps these ends out of the runs started for other boards. A write end
    // inherited there would hold this board's pipe open after its own run had ended. The copies
    // made by dup2 below do not carry the flag, so the run keeps descriptors 1, 2 and 3.
    if (pipe2(output, O_CLOEXEC) != 0) {
        return -1;
    }
    if (pipe2(result, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, result[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl-C reaches this program alone, which
    // passes it on once, so that no board's run sees a second one.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Signals ignored here would stay ignored in the new program, so they are set back to their
    // default action.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> pointers;
    for (const std::string &argument : arguments) {
        pointers.push_back(const_cast<char *>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    // Tells the run that descriptor 3 takes its report line. An inherited setting of the variable
    // is left out below, so that the run finds just this one.
    std::vector<std::string> environment = {std::string(GANG_RESULT_FD_VARIABLE) + "=3"};
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (strncmp(*variable, GANG_RESULT_FD_VARIABLE, strlen(GANG_RESULT_FD_VARIABLE)) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // The pointers are taken only once the environment list is complete, because growing it could
    // move the strings they point into.
    std::vector<char *> environment_pointers;
    for (const std::string &variable : environment) {
        environment_pointers.push_back(const_cast<char *>(variable.c_str()));
    }
    environment_pointers.push_back(nullptr);
    // Tries the running executable itself first, then looks up the name it was called by, for
    // systems where /proc is not available.
    const int failed = posix_spawn(&b->pid, "/proc/self/exe", &actions, &attributes,
                                   pointers.data(), environment_pointers.data()) != 0 &&
                       posix_spawnp(&b->pid, pointers[0], &actions, &attributes, pointers.data(),
                                    environment_pointers.data()) != 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The run has its own copies by now. If these stayed open, the reading threads would never see
    // the end of the pipes.
    close(output[1]);
    close(result[1]);
    b->output = output[0];
    b->result = result[0];
    b->start = gang_clock::now();
    if (failed) {
        close(b->output);
        close(b->result);
        b->output = b->result = -1;
        b->pid = -1;
        return -1;
    }
    return 0;
}

// Waits for every run, passing a signal that asks this program to stop on to
// each of them once.
void wait_all(std::vector<board> *boards) {
    size_t running = 0;
    for (const board &b : *boards) {
        running += b.pid > 0 ? 1 : 0;
    }
    bool passed_on = false;
    while (running > 0) {
        if (!passed_on && interrupt_signal() != 0) {
            passed_on = true;
            for (const board &b : *boards) {
                // A run already waited for is skipped, as its process number may by now belong to
                // another process.
                if (b.pid > 0 && b.status == -1) {
                    kill(b.pid, interrupt_signal());
                }
            }
        }
        for (board &b : *boards) {
            if (b.pid <= 0 || b.status != -1) {
                continue;
            }
            int status = 0;
            // Polled without blocking, every 20 ms, so that an interrupt is noticed between
            // rounds; the measured time can be late by about that much.
            if (waitpid(b.pid, &status, WNOHANG) == b.pid) {
                b.status = status;
                b.seconds = std::chrono::duration<double>(gang_clock::now() - b.start).count();
                --running;
            }
        }
        if (running > 0) {
            usleep(20000);
        }
    }
}

struct outcome {
    std::string part;
    std::string uid;
    std::string result;
};

std::string first_name(const std::string &names) {
    return names.substr(0, names.find(','));
}

// What happened to the process outranks what it reported: a run that never started or was killed
// by a signal is described as such, then comes the report's own result, and the exit status
// decides only when there is none.
outcome outcome_of(const board &b) {
    outcome out = {"-", "-", ""};
    // Parsing without exceptions: an empty or cut-off report gives a value that is not an object,
    // and the dashes stay.
    const nlohmann::json json = nlohmann::json::parse(b.result_text, nullptr, false);
    if (json.is_object()) {
        if (json.value("part_name", nlohmann::json()).is_string()) {
            out.part = first_name(json["part_name"].get<std::string>());
        } else if (json.value("part_id", nlohmann::json()).is_string()) {
            out.part = json["part_id"].get<std::string>();
        }
        if (json.value("uid", nlohmann::json()).is_string()) {
            out.uid = json["uid"].get<std::string>();
        }
        if (json.value("result", nlohmann::json()).is_string()) {
            out.result = json["result"].get<std::string>();
        }
    }
    if (b.pid <= 0) {
        out.result = "Error: could not start a run for this port";
    } else if (WIFSIGNALED(b.status)) {
        out.result = "ended by signal " + std::to_string(WTERMSIG(b.status)) + " (" +
                     strsignal(WTERMSIG(b.status)) + ")";
    } else if (out.result.empty()) {
        out.result = WEXITSTATUS(b.status) == 0 ? "ok" : "failed";
    }
    return out;
}

void print_table(const std::vector<board> &boards) {
    std::vector<outcome> outcomes;
    // The starting widths are those of the headings "Board" and "Part"; longer entries widen the
    // columns.
    size_t name_width = 5;
    size_t part_width = 4;
    for (const board &b : boards) {
        outcomes.push_back(outcome_of(b));
        name_width = std::max(name_width, b.name.size());
        part_width = std::max(part_width, outcomes.back().part.size());
    }
    message_end_held_line();
    printf("%-*s  %-*s  %-35s  %7s  %s\n", static_cast<int>(name_width), "Board",
           static_cast<int>(part_width), "Part", "UID", "Time", "Result");
    for (size_t i = 0; i < boards.size(); ++i) {
        printf("%-*s  %-*s  %-35s  %6.2fs  %s\n", static_cast<int>(name_width),
               boards[i].name.c_str(), static_cast<int>(part_width), outcomes[i].part.c_str(),
               outcomes[i].uid.c_str(), boards[i].seconds, outcomes[i].result.c_str());
    }
    fflush(stdout);
}

bool succeeded(const board &b) {
    // WIFEXITED has to be asked too: a run killed by signal 9 has an exit status field of 0 and
    // would otherwise pass for a success.
    return b.pid > 0 && WIFEXITED(b.status) && WEXITSTATUS(b.status) == 0;
}

} // namespace

int gang_run(const command_line *line, const std::vector<std::string> &ports, int argc,
             char *const argv[]) {
    if (!gang_command(line)) {
        return 1;
    }
    // A report that cannot be kept stops the gang before any board starts.
    if (line->report != nullptr && report_check(line->report) != 0) {
        return 1;
    }
    std::vector<board> boards(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        boards[i].port = ports[i];
        boards[i].name = ports_short_name(ports[i]);
    }
    for (size_t i = 0; i < boards.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // Names must differ because they go into the file names of -read and -wire-log. If the
            // first and third port are both called ttyUSB0, the third becomes ttyUSB0#3.
            if (boards[i].name == boards[j].name) {
                boards[i].name += "#" + std::to_string(i + 1);
            }
        }
    }
    gang_screen screen = {.mutex = {}, .terminal = isatty(STDERR_FILENO) == 1, .boards = &boards};
    std::vector<std::thread> relays;
    for (board &b : boards) {
        if (start(&b, board_arguments(line, b, argc, argv)) != 0) {
            message_error("cannot start the run for %s: %s", b.port.c_str(), strerror(errno));
            continue;
        }
        // The thread keeps references to the screen and to its board, so both must stay in place
        // until the join below.
        relays.emplace_back([&screen, &b] {
            relay(&screen, &b);
            read_result(&b);
        });
    }
    // The threads are joined only after the runs have ended, but they empty the pipes meanwhile,
    // so a run with much output is not held up. Joining comes before the table because result_text
    // is complete only then.
    wait_all(&boards);
    for (std::thread &relay_thread : relays) {
        relay_thread.join();
    }
    print_table(boards);
    std::string failed;
    size_t failures = 0;
    for (const board &b : boards) {
        if (line->report != nullptr && b.result_text.empty()) {
            // A run that ended before it could keep its line, killed or not started.
            report_record record = {};
            record.port = b.port;
            record.command = line->commands.empty() ? "" : line->commands.back().word;
            record.seconds = b.seconds;
            record.result = outcome_of(b).result;
            report_append(line->report, &record);
        }
        if (!succeeded(b)) {
            failed += (failures++ == 0 ? "" : ", ") + b.name;
        }
    }
    if (failures > 0) {
        message_error("%zu of %zu boards failed: %s", failures, boards.size(), failed.c_str());
    }
    interrupt_end();
    return failures == 0 ? 0 : 1;
}

#endif
