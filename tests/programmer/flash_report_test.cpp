/*
 * Checks the texts of the flash report, first as plain strings and then as output. A progress run
 * is started with a mode, fed with byte counts and chunk ends, and ended; the mode decides which
 * of these calls print. The mode depends on where standard output goes, so one test captures it to
 * a file and others point it at a pseudo-terminal through on_a_terminal. That helper redirects the
 * standard output of the whole process, so whatever is to be seen must be printed inside its draw
 * call.
 */
#include "programmer/operations/flash_report.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "programmer/base/messages.h"

namespace {

TEST(flash_report, writes_sizes_as_people_read_them) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 bytes"},        {448, "448 bytes"},
        {1023, "1023 bytes"},  {1024, "1 KB"},
        {1536, "1.5 KB"},      {32768, "32 KB"},
        {1024 * 1024, "1 MB"}, {3 * 1024 * 1024 / 2, "1.5 MB"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(flash_size_text(c.bytes), c.text) << c.bytes;
    }
}

TEST(flash_report, gives_time_and_throughput) {
    // 32768 bytes are 32 KB, and 32 / 5.0 gives 6.4.
    EXPECT_EQ(flash_rate_text(32768, 5.0), "32768 bytes in 5.00 s (6.4 KB/s)");
    // No measured time gives a rate of 0.0, not a division by zero.
    EXPECT_EQ(flash_rate_text(448, 0.0), "448 bytes in 0.00 s (0.0 KB/s)");
}

TEST(flash_report, fits_the_progress_line_to_the_terminal_width) {
    // Percentage and bar both round down: at 60 columns a bar of 21 is half full with 10 marks,
    // and 4096 of 32768 (12.5%) shows as 12%. A total of 0 counts as complete. The bar has at most
    // 40 places and at least 10: 30 columns just hold 10, at 29 the bar goes.
    const struct {
        const char *phase;
        uint64_t done;
        uint64_t total;
        int columns;
        const char *line;
    } cases[] = {
        {"Programming", 16384, 32768, 200,
         "Programming [####################----------------"
         "----]  50%  16384/32768 bytes"},
        {"Verifying", 32768, 32768, 80,
         "Verifying   [########################################] "
         "100%  32768/32768 bytes"},
        {"Programming", 0, 0, 80,
         "Programming [########################################] 100%  "
         "0/0 bytes"},
        // Narrower: the bar shrinks, then the byte counts go, then the bar.
        {"Programming", 16384, 32768, 60,
         "Programming [##########-----------]  50%  16384/32768 "
         "bytes"},
        {"Programming", 16384, 32768, 40, "Programming [##########----------]  50%"},
        {"Programming", 4096, 32768, 30, "Programming [#---------]  12%"},
        {"Programming", 4096, 32768, 29, "Programming  12%"},
        {"Programming", 4096, 32768, 4, " 12"},
        {"Programming", 4096, 32768, 0, " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = flash_progress_line(c.phase, c.done, c.total, c.columns);
        EXPECT_EQ(line, c.line);
        // The last column stays free, yet one character is written even for a width of 0 or 1.
        EXPECT_LE(line.size(), static_cast<size_t>(std::max(c.columns - 1, 1)));
    }
    for (int columns = 1; columns <= 120; ++columns) {
        EXPECT_LE(flash_progress_line("Verifying", 1, 3, columns).size(),
                  static_cast<size_t>(std::max(columns - 1, 1)))
            << columns;
    }
}

TEST(flash_report, prints_a_line_per_chunk_when_not_on_a_terminal) {
    flash_progress progress;
    testing::internal::CaptureStdout(); // a file, not a terminal
    flash_progress_start(&progress, "Programming", 8192, flash_progress_mode_for(false, false));
    EXPECT_EQ(progress.mode, FLASH_PROGRESS_LINES);
    // The chunks come from the top down, so the percentage must follow the bytes added, not the
    // address: 4096 of 8192 is 50% after sector 1.
    for (const uint32_t address : {0x1000u, 0x0u}) {
        // In this mode the byte counts print nothing themselves; the line comes with the chunk's
        // end.
        flash_progress_add(&progress, 900);
        flash_progress_add(&progress, 4096 - 900);
        flash_progress_chunk(&progress, address, 4096);
    }
    flash_progress_end(&progress);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  0x00001000  4096 bytes  sector 1   50%\n"
                                                      "  0x00000000  4096 bytes  sector 0  100%\n");
    EXPECT_EQ(flash_progress_mode_for(true, false), FLASH_PROGRESS_OFF);
}

// Runs draw with standard output on a raw pseudo-terminal; returns what the
// terminal received.
template <typename draw_type>
std::string on_a_terminal(draw_type draw, unsigned short columns = 80) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    // The terminal side can be opened only after grantpt and unlockpt.
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    const winsize size = {24, columns, 0, 0};
    ioctl(terminal, TIOCSWINSZ, &size);
    termios settings;
    tcgetattr(terminal, &settings);
    // Raw mode stops the terminal from turning LF into CR LF, which would spoil the exact
    // comparison.
    cfmakeraw(&settings);
    tcsetattr(terminal, TCSANOW, &settings);

    // Text still buffered from before must go to the old output, not to the terminal.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(terminal, STDOUT_FILENO);
    // Nobody reads the master while draw runs, so its output has to fit in the terminal's buffer.
    draw();
    // Without this flush, buffered output of draw would land in the restored standard output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(terminal);

    std::string received;
    char chunk[512];
    pollfd ready = {master, POLLIN, 0};
    // Reading ends once a line end has come; the 5 s limit keeps a draw that prints none from
    // hanging the test.
    while (received.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1) {
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    close(master);
    return received;
}

TEST(flash_report, redraws_one_line_in_place_on_a_terminal) {
    flash_progress progress;
    // As wide from start to end: room is kept for the widest counts.
    const std::string bar0 = "Programming [---------------------------------]   0%  0/8192 "
                             "bytes\033[K";
    const std::string bar1 = "Programming [###------------------------------]  10%  900/8192 "
                             "bytes\033[K";
    const std::string bar2 = "Programming [#################################] 100%  8192/8192 "
                             "bytes\033[K";
    EXPECT_EQ(on_a_terminal(
                  [&] {
                      // The mode is chosen inside the call because standard output is the terminal
                      // only there; the same arguments gave a line per chunk for a file.
                      flash_progress_start(&progress, "Programming", 8192,
                                           flash_progress_mode_for(false, false));
                      // 900 of 8192 is 10.98%, shown as 10%, and fills 3 of the 33 places.
                      flash_progress_add(&progress, 900);
                      // A chunk's end draws nothing in this mode: only three bars are expected.
                      flash_progress_chunk(&progress, 0x1000, 4096);
                      flash_progress_add(&progress, 8192 - 900);
                      flash_progress_end(&progress);
                  },
                  70),
              "\r" + bar0 + "\r" + bar1 + "\r" + bar2 + "\n");
    EXPECT_EQ(progress.mode, FLASH_PROGRESS_IN_PLACE);

    // Where traces are printed, a line per chunk even on a terminal.
    EXPECT_EQ(on_a_terminal([&] {
                  flash_progress_start(&progress, "Programming", 4096,
                                       flash_progress_mode_for(false, true));
                  flash_progress_add(&progress, 4096);
                  flash_progress_chunk(&progress, 0x1000, 4096);
                  flash_progress_end(&progress);
              }),
              "  0x00001000  4096 bytes  sector 1  100%\n");
}

// An error in the middle of a phase starts on a line of its own, and the bar
// is not ended a second time.
TEST(flash_report, ends_the_progress_line_before_an_error_line) {
    flash_progress progress;
    EXPECT_EQ(on_a_terminal(
                  [&] {
                      flash_progress_start(&progress, "Verifying", 100,
                                           flash_progress_mode_for(false, false));
                      // The message is not handed the progress object, yet it must find the open
                      // line and end it first.
                      message_fixed("Error: Checksum failure %d %d\n", 1, 2);
                      flash_progress_end(&progress);
                  },
                  40),
              "\rVerifying   [--------------------]   0%\033[K\nError: Checksum failure 1 2\n");
}

} // namespace
