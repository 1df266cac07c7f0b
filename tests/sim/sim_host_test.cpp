// The simulated chip on a pseudo-terminal inside the test process: several
// connections in a row, the control channel, the files, a closing device,
// and the pacing of the wire.
#include "sim_test_support.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

#include "sim/sim_host.h"
#include "tests/support/sim_program.h"

using simtest::as_text;
using simtest::bytes;
using simtest::file_bytes;

namespace {

// Waits (as a hang guard, up to 10 s) until `condition` holds.
template <typename F> bool eventually(F condition) {
    for (int i = 0; i < 1000; i++) {
        if (condition()) {
            return true;
        }
        usleep(10000);
    }
    return condition();
}

struct running {
    std::unique_ptr<sim_host> host = std::make_unique<sim_host>();
    bool started = false;

    explicit running(const sim_config &config) {
        std::string error;
        started = sim_host_start(host.get(), &config, &error) == 0;
        EXPECT_TRUE(started) << error;
    }
    ~running() {
        if (started) {
            std::string error;
            EXPECT_EQ(sim_host_stop(host.get(), &error), 0) << error;
        }
    }
    const std::string &path() const { return host->slave_path; }
};

sim_config fast_config() {
    sim_config config;
    config.fast = true;
    return config;
}

TEST(sim_host, serves_connections_one_after_another) {
    running sim(fast_config());
    ASSERT_TRUE(sim.started);
    struct stat info;
    ASSERT_EQ(stat(sim.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    int fd = peer_open(sim.path());
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);
    ASSERT_TRUE(peer_write(fd, "J\r\n"));
    EXPECT_EQ(peer_line(fd), "0\r\n");
    EXPECT_EQ(peer_line(fd), "624955435\r\n");
    close(fd);

    // A second program finds the chip still synchronised, echo off.
    fd = peer_open(sim.path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peer_write(fd, "?"));
    EXPECT_TRUE(peer_silent(fd, 300));
    ASSERT_TRUE(peer_write(fd, "\r\n"));
    EXPECT_EQ(peer_line(fd), "1\r\n");
    close(fd);

    for (int connection = 0; connection < 5; connection++) {
        fd = peer_open(sim.path(), connection % 2 == 0 ? 115200 : 57600);
        ASSERT_GE(fd, 0) << connection;
        ASSERT_TRUE(peer_write(fd, "K\r\n"));
        EXPECT_EQ(peer_read(fd, 9), "0\r\n1\r\n7\r\n") << connection;
        close(fd);
    }
    const std::string state = sim_host_state(sim.host.get());
    EXPECT_NE(state.find("state isp\n"), std::string::npos);
    // A real chip would have taken the bytes at 57600 for noise: the record
    // says so at each change to that rate.
    EXPECT_NE(state.find("anomalies 2\nanomaly baud bytes at 57600 baud after the handshake at "
                         "115200 baud, with no new handshake\n"),
              std::string::npos)
        << state;
}

TEST(sim_host, the_link_points_at_the_device_while_it_serves) {
    temp_dir directory;
    sim_config config = fast_config();
    config.link_path = directory.file("ttyLPC");
    std::string path;
    {
        running sim(config);
        ASSERT_TRUE(sim.started);
        path = sim.path();
        char target[256] = {};
        ASSERT_GT(readlink(config.link_path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), path);
        int fd = peer_open(config.link_path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(peer_write(fd, "?"));
        EXPECT_EQ(peer_line(fd), "Synchronized\r\n");
        close(fd);
    }
    struct stat info;
    EXPECT_NE(lstat(config.link_path.c_str(), &info), 0) << "the link is removed at the end";
}

TEST(sim_host, a_regular_file_in_the_way_of_the_link_is_an_error) {
    temp_dir directory;
    sim_config config = fast_config();
    config.link_path = directory.write_file("taken", "\x01\x02\x03");
    sim_host host;
    std::string error;
    EXPECT_EQ(sim_host_start(&host, &config, &error), -1);
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    EXPECT_EQ(read_file(config.link_path), "\x01\x02\x03");
}

TEST(sim_host, the_control_api_resets_into_isp_or_into_the_firmware) {
    temp_dir directory;
    sim_config config = fast_config();
    config.flash_file = write_valid_flash(directory);
    config.control_path = directory.file("control");
    running sim(config);
    ASSERT_TRUE(sim.started);
    EXPECT_NE(sim_host_state(sim.host.get()).find("state running\n"), std::string::npos);

    int fd = peer_open(sim.path());
    ASSERT_GE(fd, 0);
    std::string reply;
    EXPECT_EQ(sim_host_control(sim.host.get(), "isp low", &reply), 0);
    EXPECT_EQ(sim_host_control(sim.host.get(), "reset", &reply), 0);
    EXPECT_EQ(reply, "ok");
    ASSERT_TRUE(peer_write(fd, "?"));
    // The fixture greets at power-on; this program may have flushed part of
    // that on opening the device, and the reset may have cut it short.
    std::string line = peer_line(fd);
    while (!line.empty() && fixture_greeting.ends_with(line)) {
        line = peer_line(fd);
    }
    EXPECT_TRUE(line.ends_with("Synchronized\r\n")) << line;

    sim_host_control(sim.host.get(), "isp high", &reply);
    sim_host_control(sim.host.get(), "reset", &reply);
    EXPECT_EQ(peer_line(fd), fixture_greeting);
    ASSERT_TRUE(peer_write(fd, "hello\r\n"));
    EXPECT_EQ(peer_line(fd), "hello\r\n");
    EXPECT_EQ(sim_host_control(sim.host.get(), "jump", &reply), -1);
    EXPECT_EQ(reply.substr(0, 6), "error ");
    close(fd);
}

std::string control_line(int fd) {
    std::string line = peer_line(fd);
    return line.empty() ? line : line.substr(0, line.size() - 1);
}

TEST(sim_host, the_control_socket_takes_lines_from_several_clients) {
    temp_dir directory;
    sim_config config = fast_config();
    config.control_path = directory.file("control");
    running sim(config);
    ASSERT_TRUE(sim.started);
    struct stat info;
    ASSERT_EQ(stat(config.control_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int first = peer_connect(config.control_path);
    int second = peer_connect(config.control_path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(peer_write(first, "state\nbogus\n"));
    EXPECT_EQ(control_line(first), "ok isp") << "no valid code: ISP whatever the pin";
    EXPECT_EQ(control_line(first).substr(0, 6), "error ");
    ASSERT_TRUE(peer_write(second, "reset low\nstate\n"));
    EXPECT_EQ(control_line(second), "ok");
    EXPECT_EQ(control_line(second), "ok reset");
    close(second);
    ASSERT_TRUE(peer_write(first, "reset high\nstate\n"));
    EXPECT_EQ(control_line(first), "ok");
    EXPECT_EQ(control_line(first), "ok isp");
    close(first);
}

TEST(sim_host, the_flash_and_state_files_follow_the_chip) {
    temp_dir directory;
    sim_config config = fast_config();
    bytes loaded = simtest::pattern(6000);
    config.flash_file = directory.write_file("flash.bin", as_text(loaded));
    config.state_file = directory.file("state.txt");
    {
        running sim(config);
        ASSERT_TRUE(sim.started);
        EXPECT_TRUE(eventually([&] { return file_bytes(config.flash_file).size() == 32768; }));
        EXPECT_NE(read_file(config.state_file).find("locked yes\n"), std::string::npos);

        int fd = peer_open(sim.path());
        ASSERT_GE(fd, 0);
        simtest::peer_synchronize(fd);
        ASSERT_TRUE(peer_write(fd, "U 23130\r\n"));
        ASSERT_EQ(peer_line(fd), "0\r\n");
        EXPECT_TRUE(eventually(
            [&] { return read_file(config.state_file).find("locked no\n") != std::string::npos; }));

        // Stage 256 bytes and copy them over loaded (not erased) flash at 0x1000.
        bytes data = simtest::pattern(256, 99);
        ASSERT_TRUE(peer_write(fd, "W 268436224 256\r\n"));
        ASSERT_EQ(peer_line(fd), "0\r\n");
        for (const std::string &line : isp_data_lines(as_text(data), isp_sender::programmer)) {
            ASSERT_TRUE(peer_write(fd, line + "\r\n"));
        }
        ASSERT_TRUE(peer_write(fd, isp_checksum(as_text(data)) + "\r\n"));
        ASSERT_EQ(peer_line(fd), "OK\r\n");
        ASSERT_TRUE(peer_write(fd, "P 1 1\r\nC 4096 268436224 256\r\n"));
        EXPECT_EQ(peer_line(fd), "0\r\n");
        EXPECT_EQ(peer_line(fd), "0\r\n");
        bytes expected = loaded;
        expected.resize(32768, 0xFF);
        for (size_t i = 0; i < 256; i++) {
            expected[4096 + i] &= data[i];
        }
        EXPECT_TRUE(eventually([&] { return file_bytes(config.flash_file) == expected; }));
        close(fd);
    }
    EXPECT_EQ(file_bytes(config.flash_file).size(), 32768u);
    EXPECT_NE(read_file(config.state_file).find("state isp\n"), std::string::npos);
}

TEST(sim_host, an_oversized_flash_file_is_refused_and_left_alone) {
    temp_dir directory;
    sim_config config = fast_config();
    bytes big = simtest::pattern(32769);
    config.flash_file = directory.write_file("flash.bin", as_text(big));
    sim_host host;
    std::string error;
    EXPECT_EQ(sim_host_start(&host, &config, &error), -1);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    EXPECT_EQ(file_bytes(config.flash_file), big);
}

TEST(sim_host, a_hangup_fault_closes_the_device_and_ends_the_host) {
    temp_dir directory;
    sim_config config = fast_config();
    config.state_file = directory.file("state.txt");
    config.chip.faults.push_back(simtest::parsed_fault("hangup@rdata"));
    running sim(config);
    ASSERT_TRUE(sim.started);
    int fd = peer_open(sim.path());
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);
    ASSERT_TRUE(peer_write(fd, "R 268435456 900\r\n"));
    // Half a block goes out, then the device goes away; like an adapter pulled
    // out, it may take bytes still in flight with it.
    std::string received = peer_read(fd, 100000, 5000);
    EXPECT_EQ(received.substr(0, 3), std::string("0\r\n").substr(0, received.size()));
    EXPECT_LE(simtest::lines_of(received).size(), 11u) << "no more than half a block";
    close(fd);
    EXPECT_TRUE(eventually([&] {
        return read_file(config.state_file).find("state disconnected\n") != std::string::npos;
    }));
    // The device's name is not checked: another test may get the same pty
    // number as soon as this one is closed.
}

// Everything that arrives until the line has been quiet for a second.
std::string read_until_quiet(int fd) {
    std::string received;
    for (std::string more = peer_read(fd, 1, 1000); !more.empty(); more = peer_read(fd, 1, 1000)) {
        received += more;
    }
    return received;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// Forty commands back to back: each answer takes the chip longer to send than
// its command took to arrive, so bytes pile up in the chip's receive buffer.
// A host that sends on regardless loses some of them; one that honours XOFF
// (here: IXON set on the device, as a program does to have its adapter
// honour it) loses none. Both run on the paced wire, where the chip's time
// passes as on a board.
TEST(sim_host,
     with_xon_xoff_a_host_that_sends_on_loses_bytes_and_one_that_honours_xoff_loses_none) {
    const std::string answer = "0\r\n624955435\r\n";
    std::string burst;
    for (int i = 0; i < 40; i++) {
        burst += "J\r\n";
    }
    for (const bool honours : {false, true}) {
        SCOPED_TRACE(honours ? "honours XOFF" : "sends on");
        sim_config config;
        config.chip.receive.xon_xoff = true;
        running sim(config);
        ASSERT_TRUE(sim.started);
        int fd = peer_open(sim.path());
        ASSERT_GE(fd, 0);
        termios settings;
        ASSERT_EQ(tcgetattr(fd, &settings), 0);
        if (honours) {
            settings.c_iflag |= IXON;
        }
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
        simtest::peer_synchronize(fd);
        ASSERT_TRUE(peer_write(fd, burst));
        // All the answers, or whatever came before the line fell quiet.
        const std::string received =
            honours ? peer_read(fd, 40 * answer.size(), 20000) : read_until_quiet(fd);
        close(fd);
        const std::string state = sim_host_state(sim.host.get());
        EXPECT_EQ(state.find("xoffs_sent 0\n"), std::string::npos) << state;
        if (honours) {
            EXPECT_EQ(count_of(received, answer), 40u) << received;
            EXPECT_EQ(received.find_first_of("\x11\x13"), std::string::npos)
                << "IXON keeps XON and XOFF from the program";
            EXPECT_NE(state.find("bytes_lost 0\nanomalies 0\n"), std::string::npos) << state;
        } else {
            EXPECT_LT(count_of(received, answer), 40u) << received;
            EXPECT_NE(received.find(LPC_XOFF), std::string::npos);
            EXPECT_NE(received.find(LPC_XON), std::string::npos);
            EXPECT_EQ(state.find("bytes_lost 0\n"), std::string::npos) << state;
            EXPECT_NE(state.find("anomaly overrun bytes lost to a full receive buffer, "),
                      std::string::npos)
                << state;
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lower bounds only: a loaded machine makes the transfers slower, never faster.
TEST(sim_host, traffic_moves_at_the_rate_the_program_set_and_waits_for_the_flash) {
    running sim(sim_config{});
    ASSERT_TRUE(sim.started);
    int fd = peer_open(sim.path(), 9600);
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);

    // 900 bytes come back as 20 lines of 63 bytes and more: 1.3 s at 960 bytes/s.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_write(fd, "R 268436224 900\r\n"));
    std::vector<std::string> reply;
    for (int i = 0; i < 22; i++) {
        reply.push_back(peer_line(fd, 20000));
    }
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_EQ(reply[0], "0\r\n");
    EXPECT_EQ(reply[21], "0\r\n");
    ASSERT_TRUE(peer_write(fd, "OK\r\n"));

    // The same amount the other way: the chip takes the lines at the wire's pace.
    bytes data = simtest::pattern(900);
    ASSERT_TRUE(peer_write(fd, "W 268436224 900\r\n"));
    ASSERT_EQ(peer_line(fd), "0\r\n");
    std::string lines;
    for (const std::string &line : isp_data_lines(as_text(data), isp_sender::programmer)) {
        lines += line + "\r\n";
    }
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_write(fd, lines + isp_checksum(as_text(data)) + "\r\n"));
    EXPECT_EQ(peer_line(fd, 20000), "OK\r\n");
    EXPECT_GE(seconds_since(start), 1.0);
    close(fd);

    fd = peer_open(sim.path(), 115200);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peer_write(fd, "U 23130\r\nP 0 7\r\n"));
    EXPECT_EQ(peer_read(fd, 6), "0\r\n0\r\n");
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_write(fd, "E 0 7\r\n"));
    EXPECT_EQ(peer_line(fd, 20000), "0\r\n");
    EXPECT_GE(seconds_since(start), 0.1) << "one erase command of 100 ms, however many sectors";
    close(fd);
}

} // namespace

namespace {

// The machine keeps the serving loop waiting (here: the test holds its lock)
// in the middle of a paced reply. In virtual time the chip's clock stands
// still meanwhile: the reply goes on where it stopped, so that it takes the
// hold longer, and the chip's clock is behind the wall clock by the hold.
// Lower bounds only: a loaded machine makes both larger, never smaller.
TEST(sim_host, in_virtual_time_a_loop_kept_waiting_finds_the_chip_where_it_left_it) {
    sim_config config;
    config.virtual_time = true;
    running sim(config);
    ASSERT_TRUE(sim.started);
    int fd = peer_open(sim.path(), 9600);
    ASSERT_GE(fd, 0);
    simtest::peer_synchronize(fd);

    // 900 bytes come back as 20 lines of 63 bytes and more: 1.3 s at 960 bytes/s.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_write(fd, "R 268436224 900\r\n"));
    EXPECT_EQ(peer_line(fd, 20000), "0\r\n");
    {
        std::lock_guard<std::mutex> hold(sim.host->mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    std::vector<std::string> reply;
    for (int i = 0; i < 21; i++) {
        reply.push_back(peer_line(fd, 20000));
    }
    EXPECT_GE(seconds_since(start), 1.8);
    EXPECT_EQ(reply[20], "0\r\n");
    ASSERT_TRUE(peer_write(fd, "OK\r\n"));
    {
        std::lock_guard<std::mutex> lock(sim.host->mutex);
        const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        EXPECT_GE(wall - sim.host->clock_us, 500000);
    }
    close(fd);
}

} // namespace
