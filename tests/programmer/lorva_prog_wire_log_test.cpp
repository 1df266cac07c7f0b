// -wire-log and lorva_sim --replay end to end: a log of a run on the built
// simulated chip replays to the same outcome, the logs kept in
// tests/wire_logs replay to the outcome each was kept for, and a log whose
// chip side was edited makes the replay report where the host departs.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wire_log_format.h"
#include "tests/support/end_to_end.h"
#include "tests/support/flash_chip.h"
#include "tests/support/process_runner.h"
#include "tests/support/replay_device.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sim_device.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string fixtures = LORVA_SOURCE_DIR "/tests/fixtures/firmware/";
const std::string kept_logs = LORVA_SOURCE_DIR "/tests/wire_logs/";

// The words of a run, with "{out}" standing for a file of the run's own.
std::vector<std::string> with_out(std::vector<std::string> words, const std::string &out) {
    for (std::string &word : words) {
        if (word == "{out}") {
            word = out;
        }
    }
    return words;
}

// What a run printed, without the figures that vary from run to run.
std::string without_figures(const std::string &text) {
    return std::regex_replace(text, std::regex(" in [0-9.]+ s \\([0-9.]+ [KM]?B/s\\)"), "");
}

// Plays log to lorva_prog run with words; the replay's status and report.
struct replayed {
    prog_run run;
    int replay_status;
    std::string report;
};

replayed replay_run(const std::string &log, const std::vector<std::string> &words) {
    replay_device replay(log);
    replayed result;
    result.run = run_lorva_prog(replay.path(), words);
    result.replay_status = replay.stop();
    result.report = replay.report();
    return result;
}

// The file's contents; "" while there is none.
std::string text_of(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

struct recorded_case {
    const char *name;
    std::vector<std::string> words;
};

TEST(lorva_prog_wire_log, a_log_of_each_command_replays_to_the_same_outcome) {
    const std::vector<recorded_case> cases = {
        {"-info", {"-info"}},
        {"-read", {"-read", "0", "1024", "{out}"}},
        {"-flash -verify", {"-flash", fixtures + "firmware.hex", "-verify"}},
        {"-flash -fast", {"-flash", fixtures + "firmware.bin", "-fast"}},
    };
    for (const recorded_case &row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir scratch;
        const std::string log = scratch.file("wire.log");
        flash_chip chip({}, random_bytes(32768, 3), flash_chip::paced);
        // Both runs write the same file (whose name they print): the first
        // one's goes aside in between.
        const std::string out = scratch.file("read.hex");
        // A long answer time-out, in both runs, gives the handshake's probe
        // after the first "?" a wide margin, so that a loaded machine does
        // not make the recording and the replay differ in whether it went out.
        std::vector<std::string> run_words = row.words;
        run_words.insert(run_words.end(), {"-timeout", "10000"});
        std::vector<std::string> words = with_out(run_words, out);
        words.insert(words.end(), {"-wire-log", log});
        const prog_run recorded = run_lorva_prog(chip.path(), words);
        ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
        rename(out.c_str(), scratch.file("recorded.hex").c_str());

        const replayed again = replay_run(log, with_out(run_words, out));
        EXPECT_EQ(again.run.status, 0) << again.run.out << again.run.err;
        EXPECT_EQ(without_figures(again.run.out), without_figures(recorded.out));
        EXPECT_EQ(again.run.err, recorded.err);
        EXPECT_EQ(again.replay_status, 0) << again.report;
        EXPECT_THAT(again.report, HasSubstr("replay: the host did all that the log shows"));
        if (row.words.back() == "{out}") {
            EXPECT_EQ(read_file(out), read_file(scratch.file("recorded.hex")));
        }
    }
}

// A kept run: its log's name after the form, the run that replays it and a
// line that run prints.
struct kept_run {
    const char *run;
    std::vector<std::string> words;
    std::string output;
};

// Each run in each echo form of the boot ROM (tests/wire_logs/README.md):
// the same outcome, and the same trace of the handshake.
TEST(lorva_prog_wire_log, each_kept_log_replays_to_its_outcome_in_every_echo_form) {
    const std::vector<kept_run> runs = {
        {"info", {"-info"}, "Part: 2540102b (LPC1114FHN33/301,"},
        {"flash-verify",
         {"-flash", fixtures + "firmware.hex", "-verify"},
         "Verified 0x00000200 to 0x00000257 by reading it back: it matches the image\n"},
        {"flash-fast",
         {"-flash", fixtures + "firmware.bin", "-fast"},
         "Compared 768 bytes of flash with the data sent (on the chip, IAP compare)\n"},
    };
    for (const char *form : {"a", "b", "c"}) {
        for (const kept_run &row : runs) {
            const std::string log = std::string("form-") + form + "-" + row.run + ".log";
            SCOPED_TRACE(log);
            const replayed result = replay_run(kept_logs + log, row.words);
            EXPECT_EQ(result.run.status, 0) << result.run.out << result.run.err;
            EXPECT_THAT(result.run.out, HasSubstr(row.output));
            if (row.run == std::string("info")) {
                EXPECT_THAT(result.run.out,
                            testing::StartsWith("buffer='Synchronized'\nbuffer='OK'\nbuffer='OK'\n"
                                                "buffer='0'\n"));
            }
            EXPECT_EQ(result.replay_status, 0) << result.report;
        }
    }
}

// The log with the first occurrence of from in what the chip sent (however
// the log cut it into bursts) replaced by to, or its line changes edited.
std::string edited(const std::string &log, const std::string &from, const std::string &to,
                   const std::vector<std::pair<std::string, std::string>> &lines = {}) {
    std::vector<wire_event> events;
    std::string error;
    EXPECT_EQ(wire_log_parse(read_file(log), &events, &error), 0) << error;
    std::vector<wire_event> joined;
    for (const wire_event &event : events) {
        if (event.kind == WIRE_RECEIVED && !joined.empty() && joined.back().kind == WIRE_RECEIVED) {
            joined.back().bytes += event.bytes;
        } else {
            joined.push_back(event);
        }
    }
    bool replaced = from.empty();
    std::string text = std::string(WIRE_LOG_HEADER) + "\n";
    for (wire_event &event : joined) {
        const size_t at = event.bytes.find(from);
        if (!replaced && event.kind == WIRE_RECEIVED && at != std::string::npos) {
            event.bytes.replace(at, from.size(), to);
            replaced = true;
        }
        std::string line = wire_log_line(&event);
        for (const auto &[old_line, new_line] : lines) {
            line = std::regex_replace(line, std::regex("^([0-9]+ )" + old_line + "$"),
                                      "$1" + new_line);
        }
        text += line + "\n";
    }
    EXPECT_TRUE(replaced) << from;
    return text;
}

struct edited_case {
    const char *name;
    const char *log;
    std::vector<std::string> words;
    std::string from, to;                                   // in the chip's bytes
    std::vector<std::pair<std::string, std::string>> lines; // line changes
    std::vector<std::string> report;                        // lines the report holds
};

TEST(lorva_prog_wire_log, a_log_whose_chip_answers_otherwise_makes_the_replay_report_where) {
    const std::vector<edited_case> cases = {
        {"the sync answer garbled: the host asks again",
         "form-a-info.log",
         {"-info"},
         // The host takes the answer at its CR, before its LF has come.
         "Synchronized\r",
         "Synchronised\r",
         {},
         {"replay: the host departs from the log at its byte 1, in line ",
          "  the log has the host send: Synchronized\\r\\n\n", "  the host sent:             ?\n",
          "  before it the chip sent (line "}},
        {"the part ID refused: the host stops",
         "form-a-info.log",
         {"-info"},
         "0\r\n624955435\r\n",
         "1\r\n",
         {},
         {"replay: the host stopped before the log's end, after its byte ",
          ": the log has it send next, in line ", "K\\r\\n\n"}},
        {"the loader's rate another: the host's line is not the log's",
         "form-a-flash-fast.log",
         {"-flash", fixtures + "firmware.bin", "-fast"},
         "",
         "",
         {{"baud 1000000", "baud 460800"}},
         {"waits for the line the log has: 460800 baud with XON/XOFF off; when it was due the "
          "host had 1000000 baud with XON/XOFF off"}},
    };
    for (const edited_case &row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir scratch;
        const std::string log = scratch.write_file(
            "edited.log", edited(kept_logs + row.log, row.from, row.to, row.lines));
        const replayed result = replay_run(log, row.words);
        EXPECT_EQ(result.run.status, 1) << result.run.out << result.run.err;
        EXPECT_EQ(result.replay_status, 1);
        for (const std::string &line : row.report) {
            EXPECT_THAT(result.report, HasSubstr(line));
        }
    }
}

TEST(lorva_sim_replay, refuses_a_log_it_cannot_read_with_the_line_in_error) {
    temp_dir scratch;
    const std::string header = std::string(WIRE_LOG_HEADER) + "\n";
    const struct {
        std::string log;
        std::string error;
    } cases[] = {
        {"lorva-wire-log 7\n",
         "line 1: not a wire log of this version (its first line must be \"lorva-wire-log 1\")"},
        {header + "0 open 115200 chip\n12 > ?\n15 < Sync\\\n", "line 4: a bad escape in the bytes"},
        {header + "# nothing happened\n0 open 115200 chip\n",
         "the log shows no bytes sent or received"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        const std::string log = scratch.write_file("bad.log", c.log);
        const process_result result = run_process(lorva_sim_path, {"--replay", log});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "lorva_sim: " + log + ": " + c.error + "\n");
    }
    const process_result missing =
        run_process(lorva_sim_path, {"--replay", scratch.file("none.log")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("cannot open the wire log"));
    const process_result alone = run_process(lorva_sim_path, {"--replay"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "lorva_sim: usage: lorva_sim --replay FILE [--link PATH]\n");
}

TEST(lorva_prog_wire_log, a_killed_run_leaves_its_log_as_far_as_it_went) {
    scripted_peer silent_chip;
    silent_chip.play({silent()});
    temp_dir scratch;
    const std::string log = scratch.file("wire.log");
    const pid_t pid =
        spawn_process(lorva_prog_path,
                      {"-lpc", "-port", silent_chip.path(), "-info", "-wire-log", log}, -1, -1, -1);
    ASSERT_GT(pid, 0);
    // Until the log shows the first "?" (a hang guard, not a measure).
    const long long deadline = monotonic_ms() + 30000;
    while (monotonic_ms() < deadline && text_of(log).find(" > ?\n") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end_process(pid, SIGKILL);
    silent_chip.finish();
    std::vector<wire_event> events;
    std::string error;
    ASSERT_EQ(wire_log_parse(read_file(log), &events, &error), 0) << error;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, WIRE_OPEN);
    EXPECT_EQ(events.front().bytes, silent_chip.path());
    EXPECT_EQ(events.front().value, 115200);
    EXPECT_THAT(read_file(log), HasSubstr(" > ?\n"));
}

// The terminal's bytes go through the link too: they are in the log, and
// the log plays back.
TEST(lorva_prog_wire_log, records_the_terminal_and_plays_it_back) {
    scripted_peer chip;
    chip.play({expect("hello\r"), send("HELLO\r\n")});
    temp_dir scratch;
    const std::string log = scratch.file("term.log");
    const prog_run recorded =
        run_prog({"-term", "-port", chip.path(), "-wire-log", log}, "hello\r");
    EXPECT_EQ(chip.finish(), "");
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_THAT(recorded.out, HasSubstr("HELLO\r\n"));
    const std::string text = text_of(log);
    EXPECT_THAT(text, HasSubstr(" xonxoff off\n"));
    EXPECT_THAT(text, HasSubstr(" > hello\\r\n"));
    EXPECT_THAT(text, HasSubstr(" < HELLO\\r\\n\n"));

    replay_device replay(log);
    const prog_run again = run_prog({"-term", "-port", replay.path()}, "hello\r");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("HELLO\r\n"));
    EXPECT_EQ(replay.stop(), 0) << replay.report();
}

// What the chip sends before the host's first byte waits until the host has
// the device open (its open drops what came before).
TEST(lorva_sim_replay, keeps_what_the_chip_says_first_until_the_host_has_the_port) {
    temp_dir scratch;
    const std::string log = scratch.write_file(
        "greeting.log", std::string(WIRE_LOG_HEADER) + "\n"
                                                       "0 open 115200 board\n"
                                                       "9 rts 0\n"
                                                       "12 dtr 0\n"
                                                       "3000 xonxoff off\n"
                                                       "6000 < hello from the board\\n\n"
                                                       "9000 close\n");
    replay_device replay(log);
    // A while before the host comes, as a user starts it by hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const prog_run run = run_prog({"-term", "-port", replay.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("hello from the board\n"));
    EXPECT_EQ(replay.stop(), 0) << replay.report();
}

TEST(lorva_prog_wire_log, never_writes_over_a_file) {
    temp_dir scratch;
    const std::string log = scratch.write_file("report.txt", "the log of yesterday's run\n");
    const prog_run run =
        run_lorva_prog(scratch.file("no-such-device"), {"-info", "-wire-log", log});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Error: Cannot create the wire log " + log +
                                   ": File exists\n"
                                   "  Name a new file"));
    EXPECT_EQ(run.err.find("Error:"), run.err.rfind("Error:"));
    EXPECT_EQ(read_file(log), "the log of yesterday's run\n");
}

} // namespace
