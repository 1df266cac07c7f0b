// The fault-injection table: lorva_prog's commands against the simulated
// chip, a fresh one for every run, with a seeded share of the data blocks
// damaged on their way to or from the chip. Each row of the table (a command,
// a fault and its rate) is a test of its own, twice over: its bulk runs the
// commands against the chip's engine in memory, on the chip's own clock, and
// a few runs take the built lorva_prog and lorva_sim through a pty, as a user
// does. Every run must end either with exactly the right bytes and status 0,
// or with status 1 and an error that names an address of the transfer; never
// status 0 with wrong data, never a hang. And the faults must have struck: a
// row whose runs show no sign of them would pass just as well without them.
// Each test prints its row.
//
// LORVA_FAULT_RUNS sets the number of runs per row in memory (CI's default
// comes from CMake), LORVA_FAULT_DEVICE_RUNS those through the pty. Runs that
// show no fault yet go on, a batch at a time, until one does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "programmer/frontend/command_line.h"
#include "programmer/frontend/flash_erase_commands.h"
#include "programmer/frontend/read_write_commands.h"
#include "sim/sim_fault.h"
#include "tests/support/end_to_end.h"
#include "tests/support/memory_chip.h"
#include "tests/support/printed_text.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_witness.h"
#include "tests/support/temp_dir.h"

namespace {

// Several blocks of 900 bytes each way, on a part whose flash takes them:
// "-write" stages the whole image, "-flash" two sectors of 4 KB, one at a
// time, and reads them back; "-read" takes a range above the boot ROM's
// vectors.
constexpr uint32_t write_length = 4096;
constexpr uint32_t flash_length = 8192;
constexpr uint32_t read_address = 0x200;
constexpr uint32_t read_count = 4096;
constexpr size_t flash_size = 65536;
constexpr int parallel_runs = 2;
// The pty runs wait out the answer time-out where a garbled answer holds the
// link (a DC3 in it pauses the host's output until then): a shorter one, still
// many times what the chip takes to answer.
const std::string device_timeout_ms = "1000";
// A row that has shown no fault after this many runs has none to show.
constexpr int most_runs = 2000;

struct table_row {
    const char *command;
    const char *damage; // what is damaged, for the table
    const char *fault;  // ACTION@POINT; the rate is added as %P
    int rate;           // percent
};

constexpr table_row rows[] = {
    {"-write", "data lines to the chip", "damage@wdata", 1},
    {"-write", "data lines to the chip", "damage@wdata", 5},
    {"-write", "data lines to the chip", "damage@wdata", 20},
    {"-write", "OK/RESEND from the chip", "garbage@wdata", 1},
    {"-write", "OK/RESEND from the chip", "garbage@wdata", 5},
    {"-write", "OK/RESEND from the chip", "garbage@wdata", 20},
    {"-flash", "data lines to the chip", "damage@wdata", 1},
    {"-flash", "data lines to the chip", "damage@wdata", 5},
    {"-flash", "data lines to the chip", "damage@wdata", 20},
    {"-flash", "OK/RESEND from the chip", "garbage@wdata", 1},
    {"-flash", "OK/RESEND from the chip", "garbage@wdata", 5},
    {"-flash", "OK/RESEND from the chip", "garbage@wdata", 20},
    {"-flash", "read-back lines from the chip", "damage@rdata", 1},
    {"-flash", "read-back lines from the chip", "damage@rdata", 5},
    {"-flash", "read-back lines from the chip", "damage@rdata", 20},
    {"-read", "data lines from the chip", "damage@rdata", 1},
    {"-read", "data lines from the chip", "damage@rdata", 5},
    {"-read", "data lines from the chip", "damage@rdata", 20},
    {"-read", "a line from the chip replaced", "garbage@rdata", 1},
    {"-read", "a line from the chip replaced", "garbage@rdata", 5},
    {"-read", "a line from the chip replaced", "garbage@rdata", 20},
};

// The lines in which the program shows that a fault struck: a block the chip
// asked for again (the trace), an answer that is neither OK nor RESEND, a
// block received with the wrong sum or a damaged line.
constexpr const char *strike_signs[] = {
    "Received: RESEND\r\n",
    "Error: Checksum answered '",
    "Error: Checksum failure ",
    "Error: Damaged data line ",
};

// What a run reads or writes, and where.
struct transfer {
    std::string command;
    uint32_t first;  // the first address of the range
    uint32_t length; // its length
};

transfer transfer_of(const table_row &row) {
    const std::string command = row.command;
    if (command == "-write") {
        return {command, 0, write_length};
    }
    if (command == "-flash") {
        return {command, 0, flash_length};
    }
    return {command, read_address, read_count};
}

enum class verdict { completed, failed, bad };

struct run_outcome {
    verdict kind = verdict::bad;
    bool left_in_transfer = false; // failed, and said the chip needs a reset
    int strikes = 0;               // lines that show a fault striking
    std::string why;               // for a bad run: what was wrong, and the run's output
};

// The runs a row starts with: the environment variable's, or the default.
int runs_of(const char *variable, int default_runs) {
    const char *setting = std::getenv(variable);
    const int runs = setting != nullptr ? std::atoi(setting) : default_runs;
    return runs > 0 ? runs : default_runs;
}

int strikes_in(const prog_run &result) {
    int strikes = 0;
    for (const std::string *text : {&result.out, &result.err}) {
        for (const char *sign : strike_signs) {
            for (size_t at = text->find(sign); at != std::string::npos;
                 at = text->find(sign, at + 1)) {
                ++strikes;
            }
        }
    }
    return strikes;
}

// True when an "Error: " line names an address from first to first + length - 1.
bool names_an_address(const std::string &out, uint32_t first, uint32_t length) {
    static const std::regex address("0x([0-9a-f]{8})");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.rfind("Error: ", 0) != 0 || !std::regex_search(line, match, address)) {
            continue;
        }
        const uint32_t named = static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
        if (named >= first && named - first < length) {
            return true;
        }
    }
    return false;
}

// What flash holds after "-write" of bytes: they land at 0 as they are.
std::string flash_after_write(const std::string &bytes) {
    std::string flash(flash_size, '\xff');
    return flash.replace(0, bytes.size(), bytes);
}

// `recorded`: the anomalies the chip recorded during the run.
run_outcome judge(const transfer &job, const prog_run &result, bool data_right, bool failure_clean,
                  bool chip_ready, const std::string &recorded) {
    run_outcome outcome;
    outcome.left_in_transfer =
        result.err.find("reset it before the next run\n") != std::string::npos;
    if (result.timed_out || result.signal != 0) {
        outcome.why = result.timed_out ? "hung" : "killed by a signal";
    } else if (result.status == 0 && !data_right) {
        outcome.why = "status 0 with wrong data";
    } else if (result.status == 0 && !recorded.empty()) {
        outcome.why =
            "status 0, but the chip saw the host do what a real chip would punish:\n" + recorded;
    } else if (result.status == 1 && !names_an_address(result.err, job.first, job.length)) {
        outcome.why = "status 1 without an error naming an address of the transfer";
    } else if (result.status == 1 && !failure_clean) {
        outcome.why = job.command == "-read" ? "the HEX file is not whole, or not right"
                                             : "flash changed by a failed -write";
    } else if (result.status != 0 && result.status != 1) {
        outcome.why = "status " + std::to_string(result.status);
    } else if (!chip_ready && !outcome.left_in_transfer) {
        outcome.why = "the chip was left in the middle of a transfer without a word";
    } else {
        outcome.kind = result.status == 0 ? verdict::completed : verdict::failed;
        return outcome;
    }
    outcome.why += "\n" +
                   result.out.substr(result.out.size() > 3000 ? result.out.size() - 3000 : 0) +
                   "\nstandard error:\n" + result.err;
    return outcome;
}

// One run of a row: the command's words and the chip's options, and the
// files they name, in a folder of the run's own.
struct row_run {
    const table_row &row;
    uint32_t seed;
    const temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string image = folder.file("image.hex");
    const std::string out = folder.file("out.hex");
    const transfer job = transfer_of(row);
    const bool reading = job.command == "-read";
    const std::string bytes = random_bytes(reading ? flash_size : job.length, seed);
    std::vector<std::string> words;

    row_run(const table_row &r, uint32_t s) : row(r), seed(s) {}

    std::string fault() const { return std::string(row.fault) + "%" + std::to_string(row.rate); }
    // -write stages its 4 KB from the start of RAM, the boot ROM's own
    // included: the chip's guard is off to test the transfer.
    bool ram_guard() const { return job.command != "-write"; }

    // Writes the files the run starts with and chooses its words; false
    // with why when it cannot.
    bool prepare(std::string *why) {
        if (reading) {
            folder.write_file("flash.bin", bytes);
            words = {"-read", std::to_string(read_address), std::to_string(read_count), out};
            return true;
        }
        if (!write_hex_file(image, 0, bytes)) {
            *why = "cannot write " + image;
            return false;
        }
        if (job.command == "-write") {
            words = {"-write", image};
        } else {
            words = {"-flash", image, "-verify"};
            // A block that the chip asks for again shows in the trace alone.
            if (std::string(row.fault) == "damage@wdata") {
                words.push_back("-verbose");
            }
        }
        return true;
    }

    // The verdict on a run that left the chip's flash as `saved`. Known
    // anomaly in `recorded`: -write over the boot ROM's RAM (see ram_guard).
    run_outcome judged(const prog_run &result, const std::string &saved, bool chip_ready,
                       const std::string &recorded) const {
        bool data_right = false;
        bool failure_clean = true; // a failed -flash may leave erased or programmed sectors
        if (reading) {
            uint32_t low = 0;
            std::string read_back;
            const bool loads = read_hex_file(out, &low, &read_back);
            data_right =
                loads && low == read_address && read_back == bytes.substr(read_address, read_count);
            // A failed read delivers the blocks accepted before the failure,
            // and never a byte that the chip did not send there.
            failure_clean = loads && (read_back.empty() ||
                                      (low == read_address && read_back.size() < read_count &&
                                       read_back == bytes.substr(read_address, read_back.size())));
        } else {
            const std::string erased_flash(flash_size, '\xff');
            data_right = saved == (job.command == "-write" ? flash_after_write(bytes)
                                                           : flash_after(bytes, 0, erased_flash));
            failure_clean = job.command == "-flash" || saved == erased_flash;
        }
        run_outcome outcome = judge(job, result, data_right, failure_clean, chip_ready, recorded);
        outcome.strikes = strikes_in(result);
        return outcome;
    }
};

// The run with the built programs: lorva_sim on a pty, lorva_prog on it.
run_outcome run_on_device(const table_row &row, uint32_t seed) {
    row_run run(row, seed);
    std::string why;
    if (!run.prepare(&why)) {
        return {.kind = verdict::bad, .why = why};
    }
    const std::string state = run.folder.file("state.txt");
    std::vector<std::string> options = {
        "--fast",  "--part",  "lpc1115", "--seed",  std::to_string(seed), "--flash",
        run.flash, "--state", state,     "--fault", run.fault()};
    if (!run.ram_guard()) {
        options.push_back("--no-ram-guard");
    }
    std::string setup = "lorva_sim";
    for (const std::string &option : options) {
        setup += " " + option;
    }
    std::vector<std::string> words = {"-timeout", device_timeout_ms};
    words.insert(words.end(), run.words.begin(), run.words.end());
    try {
        sim_device chip(options);
        const sim_witness witness(chip);
        const prog_run result = run_lorva_prog(chip.path(), words);
        // The wait is only a guard against a chip that never gets there.
        const bool chip_ready = chip.wait_for_state("transfer none");
        const std::string recorded = witness.recorded(run.ram_guard() ? nullptr : "rom_ram");
        chip.stop();
        run_outcome outcome = run.judged(result, read_file(run.flash), chip_ready, recorded);
        if (outcome.kind == verdict::bad) {
            outcome.why = setup + ": " + outcome.why;
        }
        return outcome;
    } catch (const std::exception &error) {
        return {.kind = verdict::bad, .why = setup + ": " + error.what()};
    }
}

// What the chip recorded that a real chip would punish, but the anomalies of
// `known` kind (nullptr: none), as sim_witness reports it.
std::string anomalies_but(memory_chip *chip, const char *known) {
    const sim_anomalies &anomalies = chip->chip().anomalies;
    std::string text;
    for (const sim_anomaly &anomaly : anomalies.kept) {
        const std::string kind = sim_anomaly_kind_name(anomaly.kind);
        if (known == nullptr || kind != known) {
            text += "anomaly " + kind + " " + anomaly.text + "\n";
        }
    }
    if (anomalies.count > anomalies.kept.size()) {
        text +=
            std::to_string(anomalies.count - anomalies.kept.size()) + " more anomalies, not kept\n";
    }
    return text;
}

// The run in memory: the command's own function, as the program's driver
// calls it, on the chip's engine.
run_outcome run_in_memory(const table_row &row, uint32_t seed) {
    row_run run(row, seed);
    std::string why;
    if (!run.prepare(&why)) {
        return {.kind = verdict::bad, .why = why};
    }
    sim_chip_config config;
    sim_chip_config_set_part(&config, sim_part_find("lpc1115"));
    config.seed = seed;
    config.ram_guard = run.ram_guard();
    sim_fault fault;
    if (sim_fault_parse(run.fault().c_str(), &fault, &why) != 0) {
        return {.kind = verdict::bad, .why = why};
    }
    config.faults.push_back(fault);
    memory_chip chip(config, run.reading ? run.bytes : "");

    std::vector<std::string> arguments = {"lorva_prog", "-lpc"};
    arguments.insert(arguments.end(), run.words.begin(), run.words.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    command_line line;
    command_line_init(&line);
    prog_run result;
    const printed_text printed = capture_printed([&] {
        if (command_line_scan(&line, static_cast<int>(argv.size()), argv.data()) != 0) {
            return;
        }
        lpc_target target = command_line_target(&line);
        target.path = chip.path().c_str();
        target.stream = chip.stream();
        result.status = line.command == COMMAND_READ    ? read_command(&line, &target, nullptr)
                        : line.command == COMMAND_WRITE ? write_command(&line, &target, nullptr)
                                                        : flash_command(&line, &target, nullptr);
    });
    result.out = printed.out;
    result.err = printed.err;
    const sim_phase phase = chip.chip().phase;
    const bool chip_ready =
        phase != SIM_PHASE_W_DATA && phase != SIM_PHASE_W_CHECKSUM && phase != SIM_PHASE_R_ANSWER;
    const std::vector<uint8_t> &flash = chip.chip().memory.flash;
    run_outcome outcome = run.judged(result, std::string(flash.begin(), flash.end()), chip_ready,
                                     anomalies_but(&chip, run.ram_guard() ? nullptr : "rom_ram"));
    if (outcome.kind == verdict::bad) {
        outcome.why =
            "in memory, " + run.fault() + " seed " + std::to_string(seed) + ": " + outcome.why;
    }
    return outcome;
}

using row_runner = run_outcome (*)(const table_row &row, uint32_t seed);

// Runs the seeds first to first + count - 1 of the row, `parallel` at a
// time, into outcomes.
void run_seeds(row_runner run, int parallel, const table_row &row, int first, int count,
               std::vector<run_outcome> *outcomes) {
    const size_t start = outcomes->size();
    outcomes->resize(start + static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < parallel; ++worker) {
        workers.emplace_back([&] {
            for (int index = next++; index < count; index = next++) {
                (*outcomes)[start + static_cast<size_t>(index)] =
                    run(row, static_cast<uint32_t>(first + index));
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}

int strikes_of(const std::vector<run_outcome> &outcomes) {
    int strikes = 0;
    for (const run_outcome &outcome : outcomes) {
        strikes += outcome.strikes;
    }
    return strikes;
}

// The row's runs, `runs` of them and more until a fault has struck, judged
// and printed as a line of the table; `where` says how they ran.
void expect_every_run_right(const table_row &row, const char *where, row_runner run, int parallel,
                            int runs) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<run_outcome> outcomes;
    run_seeds(run, parallel, row, 1, runs, &outcomes);
    // At a low rate a short run may not have met a fault yet.
    while (strikes_of(outcomes) == 0 && static_cast<int>(outcomes.size()) < most_runs) {
        run_seeds(run, parallel, row, static_cast<int>(outcomes.size()) + 1, parallel, &outcomes);
    }
    int completed = 0, failed = 0, left = 0, bad = 0, shown = 0;
    for (const run_outcome &outcome : outcomes) {
        completed += outcome.kind == verdict::completed;
        failed += outcome.kind == verdict::failed;
        left += outcome.kind == verdict::failed && outcome.left_in_transfer;
        bad += outcome.kind == verdict::bad;
        if (outcome.kind == verdict::bad && shown++ < 3) {
            ADD_FAILURE() << outcome.why;
        }
    }
    EXPECT_GT(strikes_of(outcomes), 0)
        << "no run shows a fault striking: the row would pass without one";
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-7s %-31s %-14s %5s %5s %10s %9s %12s %4s %8s\n", "command", "damaged", "fault",
           "rate", "runs", "completed", "failed", "need reset", "bad", "strikes");
    printf("%-7s %-31s %-14s %3d %% %5zu %10d %9d %12d %4d %8d  (%s, %.1f s)\n", row.command,
           row.damage, row.fault, row.rate, outcomes.size(), completed, failed, left, bad,
           strikes_of(outcomes), where, seconds);
}

void PrintTo(const table_row &row, std::ostream *out) {
    *out << row.command << " " << row.fault << "%" << row.rate;
}

class fault_injection : public testing::TestWithParam<table_row> {};

// The bulk: many seeds, one after another (the output is captured around
// each), without a process or a real wait.
TEST_P(fault_injection, every_run_ends_with_the_right_bytes_or_status_1_naming_the_address) {
    expect_every_run_right(GetParam(), "in memory", run_in_memory, 1,
                           runs_of("LORVA_FAULT_RUNS", LORVA_FAULT_RUNS_DEFAULT));
}

// The same through the pty, a few seeds, to show that the built programs
// behave as their engines do.
TEST_P(fault_injection, the_built_programs_on_a_pty_end_as_well) {
    expect_every_run_right(GetParam(), "on a pty", run_on_device, parallel_runs,
                           runs_of("LORVA_FAULT_DEVICE_RUNS", 4));
}

std::string row_name(const testing::TestParamInfo<table_row> &info) {
    std::string name = std::string(info.param.command + 1) + "_" + info.param.fault + "_" +
                       std::to_string(info.param.rate);
    for (char &c : name) {
        c = c == '@' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(every_row, fault_injection, testing::ValuesIn(rows), row_name);

} // namespace
