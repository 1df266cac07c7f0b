// The built lorva_sim program: its first line, its options, connections one
// after another, its files and its control socket.
#include "sim_test_support.h"

#include <sys/stat.h>

using simtest::bytes;
using simtest::file_bytes;
using simtest::file_text;
using simtest::temporary_directory;
using simtest::write_file;

namespace {

// Stops the process however the test ends.
struct program {
    simtest::sim_process process;
    bool started = false;
    explicit program(const std::vector<std::string> &args) {
        started = simtest::sim_process_start(&process, args);
        EXPECT_TRUE(started);
    }
    ~program() {
        if (process.pid > 0) {
            simtest::sim_process_stop(&process);
        }
    }
    int stop(int signal_number = SIGTERM) {
        return simtest::sim_process_stop(&process, signal_number);
    }
};

TEST(Program, HelpDocumentsEveryOption) {
    std::string out;
    std::string err;
    EXPECT_EQ(simtest::sim_program_run({"--help"}, &out, &err), 0);
    for (const char *option :
         {"--part",    "--part-id", "--boot-version", "--uid",    "--flash",   "--state", "--link",
          "--control", "--fast",    "--no-ram-guard", "--fault",  "--seed",    "--help",  "lpc1114",
          "lpc1111",   "lpc1115",   "reset low",      "isp high", "handshake", "transfer"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(err, "");
}

TEST(Program, RefusesBadOptionsWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--part", "lpc9999"},
        {"--part"},
        {"--part-id", "x12"},
        {"--part-id", "0x1FFFFFFFF"},
        {"--boot-version", "7"},
        {"--boot-version", "1.300"},
        {"--uid", "1,2,3"},
        {"--uid", "1,2,3,4,5"},
        {"--fault", "explode@J"},
        {"--seed", "-1"},
        {"--flash="},
        {"--bogus"},
        {"stray"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string out;
        std::string err;
        EXPECT_EQ(simtest::sim_program_run(args, &out, &err), 2) << args[0];
        EXPECT_EQ(out, "") << args[0];
        EXPECT_EQ(err.rfind("lorva_sim: ", 0), 0u) << args[0] << ": " << err;
    }
    std::string out;
    std::string err;
    EXPECT_EQ(simtest::sim_program_run({"--fast", "--bogus"}, &out, &err), 2);
    EXPECT_NE(err.find("unknown option --bogus"), std::string::npos) << err;
    EXPECT_EQ(simtest::sim_program_run({"--fast", "--seed"}, &out, &err), 2);
    EXPECT_NE(err.find("--seed needs a value"), std::string::npos) << err;
}

TEST(Program, PrintsTheDeviceFirstAndServesOneConnectionAfterAnother) {
    program sim({"--fast", "--part", "lpc1115", "--part-id", "0x1234", "--boot-version", "4.2",
                 "--uid=1,2,0xFFFFFFFF,4"});
    ASSERT_TRUE(sim.started);
    EXPECT_EQ(sim.process.first.rfind("/dev/pts/", 0), 0u) << sim.process.first;
    for (int connection = 0; connection < 4; connection++) {
        int fd = simtest::peer_open(sim.process.first);
        ASSERT_GE(fd, 0);
        if (connection == 0) {
            simtest::peer_synchronize(fd);
        }
        ASSERT_TRUE(simtest::peer_write(fd, "J\r\nK\r\nN\r\n"));
        std::string expected = "0\r\n4660\r\n0\r\n2\r\n4\r\n0\r\n1\r\n2\r\n4294967295\r\n4\r\n";
        EXPECT_EQ(simtest::peer_read(fd, expected.size()), expected) << connection;
        close(fd);
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Program, KeepsItsFlashFileAndStateFile) {
    std::string directory = temporary_directory();
    std::string flash = directory + "/flash.bin";
    std::string state = directory + "/state.txt";
    std::string link = directory + "/ttyLPC";
    bytes loaded = simtest::pattern(2048);
    write_file(flash, loaded);
    program sim({"--fast", "--flash", flash, "--state", state, "--link", link});
    ASSERT_TRUE(sim.started);
    EXPECT_NE(file_text(state).find("state isp\n"), std::string::npos) << file_text(state);

    int fd = simtest::peer_open(link);
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);
    // The loaded bytes read back above the remapped vectors.
    ASSERT_TRUE(simtest::peer_write(fd, "R 1024 44\r\n"));
    EXPECT_EQ(simtest::peer_line(fd), "0\r\n");
    std::string line = simtest::peer_line(fd);
    EXPECT_EQ(simtest::decode_line(line.substr(0, line.size() - 2)),
              bytes(loaded.begin() + 1024, loaded.begin() + 1068));
    EXPECT_EQ(simtest::peer_line(fd),
              std::to_string(simtest::byte_sum(&loaded[1024], 44)) + "\r\n");
    ASSERT_TRUE(simtest::peer_write(fd, "OK\r\nU 23130\r\nP 0 0\r\nE 0 0\r\n"));
    EXPECT_EQ(simtest::peer_read(fd, 9), "0\r\n0\r\n0\r\n");
    close(fd);
    EXPECT_EQ(sim.stop(), 0);

    bytes saved = file_bytes(flash);
    ASSERT_EQ(saved.size(), 32768u);
    EXPECT_EQ(bytes(saved.begin(), saved.begin() + 4096), bytes(4096, 0xFF));
    EXPECT_EQ(bytes(saved.begin() + 4096, saved.end()), bytes(32768 - 4096, 0xFF));
    std::string final_state = file_text(state);
    EXPECT_NE(final_state.find("locked no\n"), std::string::npos) << final_state;
    struct stat info;
    EXPECT_NE(lstat(link.c_str(), &info), 0);
}

TEST(Program, AFlashFileLargerThanThePartIsRefused) {
    std::string directory = temporary_directory();
    std::string flash = directory + "/flash.bin";
    bytes big = simtest::pattern(8193);
    write_file(flash, big);
    std::string out;
    std::string err;
    EXPECT_EQ(simtest::sim_program_run({"--part", "lpc1111", "--flash", flash}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("larger than"), std::string::npos) << err;
    EXPECT_EQ(file_bytes(flash), big);
}

TEST(Program, AMissingFlashFileStartsErasedAndIsCreatedAtExit) {
    std::string directory = temporary_directory();
    std::string flash = directory + "/new.bin";
    program sim({"--fast", "--part", "lpc1111", "--flash", flash});
    ASSERT_TRUE(sim.started);
    EXPECT_EQ(sim.stop(SIGINT), 0);
    EXPECT_EQ(file_bytes(flash), bytes(8192, 0xFF));
}

TEST(Program, TheControlSocketResetsTheChipIntoItsFirmware) {
    std::string directory = temporary_directory();
    std::string control = directory + "/control";
    program sim({"--fast", "--control", control});
    ASSERT_TRUE(sim.started);
    int fd = simtest::peer_open(sim.process.first);
    ASSERT_GE(fd, 0);
    // No valid code: ISP even with the pin released.
    simtest::peer_synchronize(fd);
    ASSERT_TRUE(simtest::peer_write(fd, "U 23130\r\nG 268435456 T\r\n"));
    EXPECT_EQ(simtest::peer_line(fd), "0\r\n");
    EXPECT_EQ(simtest::peer_line(fd), "0\r\n");
    EXPECT_EQ(simtest::peer_line(fd), SIM_FIRMWARE_GREETING);

    int socket_fd = simtest::connect_control(control);
    ASSERT_GE(socket_fd, 0);
    ASSERT_TRUE(simtest::peer_write(socket_fd, "state\nisp low\nreset\nstate\n"));
    std::string expected = "ok running\nok\nok\nok isp\n";
    EXPECT_EQ(simtest::peer_read(socket_fd, expected.size()), expected);
    close(socket_fd);
    ASSERT_TRUE(simtest::peer_write(fd, "?"));
    EXPECT_EQ(simtest::peer_line(fd), "Synchronized\r\n");
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
    struct stat info;
    EXPECT_NE(lstat(control.c_str(), &info), 0) << "the socket is removed at exit";
}

} // namespace
