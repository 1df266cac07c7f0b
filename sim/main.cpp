// lorva_sim: the simulated chip on a pseudo-terminal.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "sim/sim_cpu.h"
#include "sim/sim_host.h"
#include "sim/sim_options.h"
#include "sim/sim_replay.h"
#include "sim/sim_tell.h"

namespace {

// Null during a replay and until the host has opened, so the handler must test it.
sim_host *serving = nullptr;
std::atomic<bool> replay_stop{false};

// Covers both ways of running: a served chip is stopped through its host, a replay through the
// flag it was handed. The flag is set in either case.
void on_signal(int) {
    if (serving != nullptr) {
        sim_host_request_stop(serving);
    }
    replay_stop = true;
}

// sa_flags stays zero, so without SA_RESTART a blocking call such as poll fails with EINTR on a
// signal instead of resuming.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// --replay FILE [--link PATH]: the chip's side of a wire log. 0 when the host
// did all the log shows, 1 at a divergence, 2 when the log cannot be read.
int run_replay(int argc, char **argv) {
    const bool with_link = argc == 5 && std::string(argv[3]) == "--link";
    // Also catches a missing FILE (argc 2) and a --link without its PATH (argc 4), so argv[2] and
    // argv[4] exist wherever they are used below.
    if (argc != 3 && !with_link) {
        std::fprintf(stderr, "lorva_sim: usage: lorva_sim --replay FILE [--link PATH]\n");
        return 2;
    }
    sim_replay_plan plan;
    std::string error;
    if (sim_replay_load(argv[2], &plan, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        return 2;
    }
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    catch_stop_signals();
    sim_replay_outcome outcome;
    if (sim_replay_run(&plan, with_link ? argv[4] : "", &replay_stop, &outcome, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        return 1;
    }
    std::fputs(outcome.report.c_str(), outcome.diverged ? stderr : stdout);
    return outcome.diverged ? 1 : 0;
}

// The two forms that drive or describe lorva_sim instead of running a chip.
int run_other_form(int argc, char **argv) {
    std::string form = argv[1];
    if (form == "--version" && argc == 2) {
        std::printf("lorva_sim %s\nIts processor: %s\n", LORVA_VERSION, sim_cpu_model().c_str());
        return 0;
    }
    // Stays empty unless there are exactly four arguments, so "--tell SOCKET" alone ends in the
    // usage message and argv[2] is present for the call below.
    std::string action = argc == 4 ? argv[3] : "";
    if (form != "--tell" || (action != "isp" && action != "boot")) {
        std::fprintf(stderr, "lorva_sim: %s\n",
                     form == "--version" ? "--version takes nothing more"
                                         : "usage: lorva_sim --tell SOCKET isp|boot");
        return 2;
    }
    std::string answer;
    std::string error;
    if (sim_tell(argv[2], action == "isp", &answer, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

} // namespace

// Exit status: 0 for success, 1 when running fails or a replay diverges, 2 for bad arguments or an
// unreadable log. The special forms count only as the first argument.
int main(int argc, char **argv) {
    if (argc >= 2 && (std::string(argv[1]) == "--version" || std::string(argv[1]) == "--tell")) {
        return run_other_form(argc, argv);
    }
    if (argc >= 2 && std::string(argv[1]) == "--replay") {
        return run_replay(argc, argv);
    }
    sim_config config;
    bool help = false;
    std::string error;
    if (sim_options_parse(argc, argv, &config, &help, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(sim_options_help().c_str(), stdout);
        return 0;
    }
    // Static storage, as the signal handler reaches the host through a global pointer.
    static sim_host host;
    std::signal(SIGPIPE, SIG_IGN);
    if (sim_host_open(&host, &config, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        std::string ignored;
        // Closing follows a failed open too; its message is dropped because the cause is already
        // printed.
        sim_host_close(&host, &ignored);
        return 1;
    }
    // Set before the handlers are installed, and both before the path is printed: whoever reads
    // the path can already stop the process in an orderly way.
    serving = &host;
    catch_stop_signals();
    std::printf("%s\n", host.slave_path.c_str());
    // Into a pipe stdout is fully buffered, so the path would otherwise wait there while the host
    // runs.
    std::fflush(stdout);
    int status = 0;
    if (sim_host_run(&host, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        status = 1;
    }
    // Runs even after a failed run; either failure makes the status 1.
    if (sim_host_close(&host, &error) != 0) {
        std::fprintf(stderr, "lorva_sim: %s\n", error.c_str());
        status = 1;
    }
    return status;
}
