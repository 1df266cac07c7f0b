// The fault-injection table: the built lorva_prog against the built simulated
// chip, a fresh one for every run, with a seeded share of the data blocks
// damaged on their way to or from the chip. Every run must end either with
// exactly the right bytes and status 0, or with status 1 and an error that
// names an address of the transfer; never status 0 with wrong data, never a
// hang. The table of outcomes is printed; any bad run fails the test.
//
// LORVA_FAULT_RUNS sets the number of runs per row and rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"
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
constexpr int parallel_runs = 8;
constexpr int rates[] = {1, 5, 20};

struct table_row {
    const char *command;
    const char *damage; // what is damaged, for the table
    const char *fault;  // ACTION@POINT; the rate is added as %P
};

constexpr table_row rows[] = {
    {"-write", "data lines to the chip", "damage@wdata"},
    {"-write", "OK/RESEND from the chip", "garbage@wdata"},
    {"-flash", "data lines to the chip", "damage@wdata"},
    {"-flash", "OK/RESEND from the chip", "garbage@wdata"},
    {"-flash", "read-back lines from the chip", "damage@rdata"},
    {"-read", "data lines from the chip", "damage@rdata"},
    {"-read", "a line from the chip replaced", "garbage@rdata"},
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
    std::string why;               // for a bad run: what was wrong, and the run's output
};

int runs_per_rate() {
    const char *setting = std::getenv("LORVA_FAULT_RUNS");
    const int runs = setting != nullptr ? std::atoi(setting) : LORVA_FAULT_RUNS_DEFAULT;
    return runs > 0 ? runs : LORVA_FAULT_RUNS_DEFAULT;
}

std::string file_contents(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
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

// Waits until the chip's state file says that no transfer is in progress;
// the wait is only a guard against a chip that never gets there.
bool chip_out_of_transfer(const std::string &state_file) {
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
        if (file_contents(state_file).find("\ntransfer none\n") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What flash holds after "-write" of bytes: they land at 0 as they are.
std::string flash_after_write(const std::string &bytes) {
    std::string flash(flash_size, '\xff');
    return flash.replace(0, bytes.size(), bytes);
}

// `recorded`: the anomalies the chip recorded during the run.
run_outcome judge(const transfer &job, const process_result &result, bool data_right,
                  bool failure_clean, bool chip_ready, const std::string &recorded) {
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
        outcome.why = job.command == "-read" ? "the HEX file is not whole"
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

run_outcome run_once(const table_row &row, int rate, uint32_t seed) {
    const temp_dir folder;
    const std::string flash = folder.file("flash.bin");
    const std::string state = folder.file("state.txt");
    const std::string image = folder.file("image.hex");
    const std::string out = folder.file("out.hex");
    const transfer job = transfer_of(row);
    const bool reading = job.command == "-read";
    const std::string bytes = random_bytes(reading ? flash_size : job.length, seed);
    std::vector<std::string> words;
    if (reading) {
        folder.write_file("flash.bin", bytes);
        words = {"-read", std::to_string(read_address), std::to_string(read_count), out};
    } else if (!write_hex_file(image, 0, bytes)) {
        return {verdict::bad, false, "cannot write " + image};
    } else if (job.command == "-write") {
        words = {"-write", image};
    } else {
        words = {"-flash", image, "-verify"};
    }
    std::vector<std::string> options = {"--fast",
                                        "--part",
                                        "lpc1115",
                                        "--seed",
                                        std::to_string(seed),
                                        "--flash",
                                        flash,
                                        "--state",
                                        state,
                                        "--fault",
                                        std::string(row.fault) + "%" + std::to_string(rate)};
    if (job.command == "-write") {
        // It stages 4 KB from the start of RAM, the boot ROM's own included.
        options.push_back("--no-ram-guard");
    }
    std::string setup = "lorva_sim";
    for (const std::string &option : options) {
        setup += " " + option;
    }
    try {
        sim_device chip(options);
        const sim_witness witness(chip);
        const process_result result = run_lorva_prog(chip.path(), words);
        const bool chip_ready = chip_out_of_transfer(state);
        // Known anomaly: -write stages its 4 KB over the boot ROM's RAM, which
        // crashes a real chip; the chip's guard is off to test the transfer.
        const std::string recorded =
            witness.recorded(job.command == "-write" ? "rom_ram" : nullptr);
        chip.stop();
        bool data_right = false;
        bool failure_clean = true; // a failed -flash may leave erased or programmed sectors
        if (reading) {
            uint32_t low = 0;
            std::string read_back;
            const bool loads = read_hex_file(out, &low, &read_back);
            data_right =
                loads && low == read_address && read_back == bytes.substr(read_address, read_count);
            failure_clean = loads;
        } else {
            const std::string saved = file_contents(flash);
            const std::string erased_flash(flash_size, '\xff');
            data_right = saved == (job.command == "-write" ? flash_after_write(bytes)
                                                           : flash_after(bytes, 0, erased_flash));
            failure_clean = job.command == "-flash" || saved == erased_flash;
        }
        run_outcome outcome = judge(job, result, data_right, failure_clean, chip_ready, recorded);
        if (outcome.kind == verdict::bad) {
            outcome.why = setup + ": " + outcome.why;
        }
        return outcome;
    } catch (const std::exception &error) {
        return {verdict::bad, false, setup + ": " + error.what()};
    }
}

// Runs every seed of one row and rate, parallel_runs at a time.
std::vector<run_outcome> run_all(const table_row &row, int rate, int runs) {
    std::vector<run_outcome> outcomes(static_cast<size_t>(runs));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < parallel_runs; ++worker) {
        workers.emplace_back([&] {
            for (int run = next++; run < runs; run = next++) {
                outcomes[static_cast<size_t>(run)] =
                    run_once(row, rate, static_cast<uint32_t>(run + 1));
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    return outcomes;
}

TEST(fault_injection, every_run_ends_with_the_right_bytes_or_status_1_naming_the_address) {
    const int runs = runs_per_rate();
    const auto start = std::chrono::steady_clock::now();
    std::string table = "Fault injection: " + std::to_string(runs) +
                        " seeded runs per row (LORVA_FAULT_RUNS), " +
                        std::to_string(parallel_runs) + " at a time\n";
    char line[200];
    snprintf(line, sizeof line, "%-7s %-31s %-14s %5s %10s %9s %12s %4s\n", "command", "damaged",
             "fault", "rate", "completed", "failed", "need reset", "bad");
    table += line;
    for (const table_row &row : rows) {
        for (const int rate : rates) {
            const std::vector<run_outcome> outcomes = run_all(row, rate, runs);
            int completed = 0, failed = 0, left = 0, bad = 0;
            for (const run_outcome &outcome : outcomes) {
                completed += outcome.kind == verdict::completed;
                failed += outcome.kind == verdict::failed;
                left += outcome.kind == verdict::failed && outcome.left_in_transfer;
                bad += outcome.kind == verdict::bad;
            }
            snprintf(line, sizeof line, "%-7s %-31s %-14s %3d %% %10d %9d %12d %4d\n", row.command,
                     row.damage, row.fault, rate, completed, failed, left, bad);
            table += line;
            int shown = 0;
            for (const run_outcome &outcome : outcomes) {
                if (outcome.kind == verdict::bad && shown++ < 3) {
                    ADD_FAILURE() << row.command << " with " << row.fault << "%" << rate << ": "
                                  << outcome.why;
                }
            }
        }
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    snprintf(line, sizeof line, "(%.1f s)\n", seconds);
    printf("%s%s", table.c_str(), line);
}

} // namespace
