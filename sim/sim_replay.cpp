#include "sim/sim_replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/sim_files.h"
#include "sim/sim_host.h"
#include "sim/sim_pty.h"

namespace {

// A log larger than this is refused rather than read (a -flash of the whole
// flash logs some hundred kilobytes).
constexpr std::streamoff LOG_LIMIT_BYTES = 64 * 1024 * 1024;
// The longest wait for the host to set the line as the log has it before a
// burst, and for what the log shows after a step the device does not show.
constexpr int64_t LINE_WAIT_US = 5'000'000;
constexpr int64_t UNSEEN_WAIT_LIMIT_US = 1'000'000;
// A report shows this much of each side around the first difference, and
// waits this long for more of the host's bytes to show.
constexpr size_t CONTEXT_BYTES = 24;
constexpr size_t SHOWN_BYTES = 48;
constexpr int64_t MORE_WAIT_US = 200'000;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld s", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

std::string shown(const std::string &bytes) {
    return bytes.empty() ? "(nothing)" : wire_log_escape(bytes);
}

// The line state of the log as it goes along: what the device shows of it,
// and what lies since the host's last step that it does not show.
struct log_line_state {
    uint32_t baud = 0;
    uint32_t baud_before = 0; // for a change that failed
    bool xon_xoff = false;
    bool xon_xoff_before = false;
    bool unseen = false;  // a flush, an open, a modem line since the last step seen
    bool opened = false;  // an open since the host's last byte
    int64_t seen_us = 0;  // the last step the device shows
    bool extends = false; // the chip's next bytes belong to its last burst
};

void take_event(const wire_event &event, log_line_state *state, sim_replay_plan *plan) {
    switch (event.kind) {
    case WIRE_SENT:
        plan->sent.push_back({plan->host.size(), event.line, event.us});
        plan->host += event.bytes;
        state->unseen = false;
        state->opened = false;
        state->seen_us = event.us;
        state->extends = false;
        return;
    case WIRE_RECEIVED:
        if (state->extends) {
            plan->bursts.back().bytes += event.bytes;
            return;
        }
        plan->bursts.push_back({.after_host = plan->host.size(),
                                .bytes = event.bytes,
                                .baud = state->baud,
                                .xon_xoff = state->xon_xoff,
                                .after_unseen = state->unseen,
                                .gap_us = state->unseen ? event.us - state->seen_us : 0,
                                .after_open = state->opened,
                                .line = event.line});
        state->extends = true;
        return;
    case WIRE_OPEN:
        // The device comes up raw, without flow control.
        state->baud = static_cast<uint32_t>(event.value);
        state->xon_xoff = false;
        state->unseen = true;
        state->opened = true;
        state->seen_us = event.us;
        break;
    case WIRE_BAUD:
        state->baud_before = state->baud;
        state->baud = static_cast<uint32_t>(event.value);
        state->seen_us = event.us;
        break;
    case WIRE_XON_XOFF:
        state->xon_xoff_before = state->xon_xoff;
        state->xon_xoff = event.value != 0;
        state->seen_us = event.us;
        break;
    case WIRE_ERROR:
        // A change that failed left the line as it was.
        if (event.text.rfind("baud ", 0) == 0) {
            state->baud = state->baud_before;
        } else if (event.text.rfind("xonxoff ", 0) == 0) {
            state->xon_xoff = state->xon_xoff_before;
        }
        break;
    case WIRE_FLUSH:
    case WIRE_CLOSE:
    case WIRE_DTR:
    case WIRE_RTS:
        state->unseen = true;
        break;
    case WIRE_TIMEOUT:
        return; // the host waited; the chip's bytes around it are one stream
    }
    state->extends = false;
}

// The device's line as the host has set it.
struct device_line {
    uint32_t baud;
    bool xon_xoff;
};

device_line line_of(sim_host *pty) {
    termios settings;
    const bool xon_xoff = tcgetattr(pty->slave, &settings) == 0 && (settings.c_iflag & IXON) != 0;
    return {sim_pty_baud(pty), xon_xoff};
}

// Whether a host has the device open: lorva_prog holds it for exclusive use
// (TIOCEXCL) from its open to its close. Bytes sent before would be lost to
// the flush that its open does.
bool host_holds(sim_host *pty) {
    int exclusive = 0;
    return ioctl(pty->slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

std::string describe_line(uint32_t baud, bool xon_xoff) {
    return std::to_string(baud) + " baud with XON/XOFF " + (xon_xoff ? "on" : "off");
}

class replay {
  public:
    replay(const sim_replay_plan *plan, sim_host *pty) : plan_(plan), pty_(pty) {}

    // Serves until a divergence or stop. 0, or -1 with a message.
    int run(const std::atomic<bool> *stop, sim_replay_outcome *outcome, std::string *error) {
        while (!stop->load() && !outcome->diverged) {
            pollfd entry = {pty_->master, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)),
                            0};
            if (poll(&entry, 1, 2) < 0 && errno != EINTR) {
                *error = sim_system_failure("cannot wait for the device");
                return -1;
            }
            std::string got;
            if (read_available(&got, error) != 0) {
                return -1;
            }
            if (!got.empty()) {
                compare(got, outcome);
            }
            if (!outcome->diverged) {
                send_due(outcome);
            }
            if (write_out(error) != 0) {
                return -1;
            }
        }
        if (!outcome->diverged) {
            finish(outcome);
        } else {
            // What went out before the divergence reaches the host before the
            // device goes away.
            sim_pty_wait_for_reader(pty_->slave);
        }
        return 0;
    }

  private:
    int read_available(std::string *got, std::string *error) {
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(pty_->master, buffer, sizeof buffer);
            if (count > 0) {
                got->append(buffer, static_cast<size_t>(count));
                continue;
            }
            // Without a program on the device (EIO) nothing has come.
            if (count < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                *error = sim_system_failure("cannot read the device");
                return -1;
            }
            return 0;
        }
    }

    int write_out(std::string *error) {
        while (!out_.empty()) {
            const ssize_t count = write(pty_->master, out_.data(), out_.size());
            if (count < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return 0;
                }
                *error = sim_system_failure("cannot write to the device");
                return -1;
            }
            out_.erase(0, static_cast<size_t>(count));
        }
        return 0;
    }

    // The host's bytes against the log's, from where they stand.
    void compare(const std::string &got, sim_replay_outcome *outcome) {
        for (size_t index = 0; index < got.size(); ++index) {
            if (host_at_ == plan_->host.size() || got[index] != plan_->host[host_at_]) {
                diverge(got.substr(index), outcome);
                return;
            }
            ++host_at_;
        }
    }

    // The first log line of the host's bytes at offset.
    const sim_replay_sent &sent_at(size_t offset) const {
        auto after = std::upper_bound(
            plan_->sent.begin(), plan_->sent.end(), offset,
            [](size_t value, const sim_replay_sent &sent) { return value < sent.offset; });
        return *std::prev(after);
    }

    // Where the host's bytes after offset reach the chip's next burst, or
    // the end of the host's bytes.
    size_t next_chip_after(size_t offset) const {
        for (size_t index = next_burst_; index < plan_->bursts.size(); ++index) {
            if (plan_->bursts[index].after_host > offset) {
                return plan_->bursts[index].after_host;
            }
        }
        return plan_->host.size();
    }

    // Where the host's stretch since the chip's last burst began.
    size_t stretch_start() const {
        return next_burst_ == 0 ? 0 : plan_->bursts[next_burst_ - 1].after_host;
    }

    void diverge(std::string rest, sim_replay_outcome *outcome) {
        // More of what the host sends, for the report.
        const int64_t until = now_us() + MORE_WAIT_US;
        std::string ignored;
        while (rest.size() < SHOWN_BYTES && now_us() < until) {
            usleep(5000);
            read_available(&rest, &ignored);
        }
        rest = rest.substr(0, SHOWN_BYTES);
        const size_t from = std::max(
            stretch_start(), host_at_ > CONTEXT_BYTES ? host_at_ - CONTEXT_BYTES : size_t{0});
        const std::string before = plan_->host.substr(from, host_at_ - from);
        std::ostringstream report;
        if (host_at_ == plan_->host.size()) {
            report << "replay: the host sent more than the log shows, after its byte " << host_at_;
            if (!plan_->sent.empty()) {
                report << " (line " << sent_at(host_at_ - 1).line << ")";
            }
            report << ":\n";
        } else {
            const sim_replay_sent &sent = sent_at(host_at_);
            report << "replay: the host departs from the log at its byte " << host_at_
                   << ", in line " << sent.line << " (" << seconds(sent.us) << " into the log):\n";
        }
        const size_t shown_end = std::min(next_chip_after(host_at_), host_at_ + SHOWN_BYTES);
        report << "  the log has the host send: "
               << shown(before + plan_->host.substr(host_at_, shown_end - host_at_)) << "\n"
               << "  the host sent:             " << shown(before + rest) << "\n";
        add_chip_context(&report);
        outcome->diverged = true;
        outcome->report = report.str();
    }

    void add_chip_context(std::ostringstream *report) const {
        if (next_burst_ > 0) {
            const sim_replay_burst &last = plan_->bursts[next_burst_ - 1];
            const std::string &bytes = last.bytes;
            const size_t from = bytes.size() > SHOWN_BYTES ? bytes.size() - SHOWN_BYTES : 0;
            *report << "  before it the chip sent (line " << last.line
                    << "): " << (from > 0 ? "..." : "") << shown(bytes.substr(from)) << "\n";
        }
        if (held_since_us_ != 0 && held_by_line_) {
            const sim_replay_burst &next = plan_->bursts[next_burst_];
            *report << "  the chip's next burst (line " << next.line
                    << ") waits for the line the log has: "
                    << describe_line(next.baud, next.xon_xoff) << "; when it was due the host had "
                    << describe_line(due_line_.baud, due_line_.xon_xoff) << "\n";
        }
    }

    // Sends the chip's bursts that are due: the host has sent all that comes
    // before them, the line is as the log has it, and a step the device does
    // not show has had its time.
    void send_due(sim_replay_outcome *outcome) {
        while (next_burst_ < plan_->bursts.size()) {
            const sim_replay_burst &burst = plan_->bursts[next_burst_];
            if (burst.after_host > host_at_) {
                return;
            }
            if (burst.after_open && !host_holds(pty_)) {
                return;
            }
            const int64_t now = now_us();
            const device_line line = line_of(pty_);
            if (held_since_us_ == 0) {
                held_since_us_ = now;
                due_line_ = line;
            }
            held_by_line_ = line.baud != burst.baud || line.xon_xoff != burst.xon_xoff;
            if (held_by_line_) {
                if (now - held_since_us_ > LINE_WAIT_US) {
                    diverge_on_line(burst, line, outcome);
                }
                return;
            }
            if (burst.after_unseen &&
                now - held_since_us_ < std::min(burst.gap_us, UNSEEN_WAIT_LIMIT_US)) {
                return;
            }
            out_ += burst.bytes;
            chip_bytes_ += burst.bytes.size();
            ++next_burst_;
            held_since_us_ = 0;
            held_by_line_ = false;
        }
    }

    void diverge_on_line(const sim_replay_burst &burst, device_line line,
                         sim_replay_outcome *outcome) {
        std::ostringstream report;
        report << "replay: the host's line is not as the log has it before the chip's burst at "
                  "line "
               << burst.line << ":\n"
               << "  the log has the host at " << describe_line(burst.baud, burst.xon_xoff) << "\n"
               << "  the host is at             " << describe_line(line.baud, line.xon_xoff)
               << "\n";
        outcome->diverged = true;
        outcome->report = report.str();
    }

    // Asked to stop: did the host do all that the log shows?
    void finish(sim_replay_outcome *outcome) {
        std::ostringstream report;
        if (host_at_ < plan_->host.size()) {
            const sim_replay_sent &sent = sent_at(host_at_);
            const size_t end = std::min(next_chip_after(host_at_), host_at_ + SHOWN_BYTES);
            report << "replay: the host stopped before the log's end, after its byte " << host_at_
                   << ": the log has it send next, in line " << sent.line << " ("
                   << seconds(sent.us)
                   << " into the log): " << shown(plan_->host.substr(host_at_, end - host_at_))
                   << "\n";
            add_chip_context(&report);
            outcome->diverged = true;
        } else if (next_burst_ < plan_->bursts.size()) {
            const sim_replay_burst &burst = plan_->bursts[next_burst_];
            const device_line line = line_of(pty_);
            report << "replay: the host stopped before the chip's burst at line " << burst.line
                   << " went out: the log has the host at "
                   << describe_line(burst.baud, burst.xon_xoff) << " then, the host is at "
                   << describe_line(line.baud, line.xon_xoff) << "\n";
            outcome->diverged = true;
        } else {
            report << "replay: the host did all that the log shows: " << host_at_
                   << " bytes from the host, " << chip_bytes_ << " from the chip in "
                   << plan_->bursts.size() << " bursts\n";
        }
        outcome->report = report.str();
    }

    const sim_replay_plan *plan_;
    sim_host *pty_;
    size_t host_at_ = 0;        // the host's bytes compared equal so far
    size_t next_burst_ = 0;     // the chip's next burst to send
    int64_t held_since_us_ = 0; // when the next burst's host bytes were all in; 0 before
    bool held_by_line_ = false; // the line was not as the log has it, last time it was due
    device_line due_line_ = {}; // the line when the next burst became due
    size_t chip_bytes_ = 0;
    std::string out_; // on its way to the host
};

} // namespace

int sim_replay_plan_make(const std::vector<wire_event> &events, sim_replay_plan *plan,
                         std::string *error) {
    *plan = {};
    log_line_state state;
    for (const wire_event &event : events) {
        take_event(event, &state, plan);
    }
    if (plan->host.empty() && plan->bursts.empty()) {
        *error = "the log shows no bytes sent or received";
        return -1;
    }
    return 0;
}

int sim_replay_load(const std::string &path, sim_replay_plan *plan, std::string *error) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        *error = sim_system_failure("cannot open the wire log " + path);
        return -1;
    }
    const std::streamoff size = file.tellg();
    if (size > LOG_LIMIT_BYTES) {
        *error = path + ": a wire log of more than 64 MB is not replayed";
        return -1;
    }
    std::string text(static_cast<size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(text.data(), size)) {
        *error = sim_system_failure("cannot read the wire log " + path);
        return -1;
    }
    std::vector<wire_event> events;
    if (wire_log_parse(text, &events, error) != 0 ||
        sim_replay_plan_make(events, plan, error) != 0) {
        *error = path + ": " + *error;
        return -1;
    }
    return 0;
}

int sim_replay_run(const sim_replay_plan *plan, const std::string &link_path,
                   const std::atomic<bool> *stop, sim_replay_outcome *outcome, std::string *error) {
    // The device as the simulated chip has it; nothing else of a host is used.
    sim_host pty;
    pty.config.link_path = link_path;
    int result = sim_pty_open(&pty, error);
    if (result == 0 && !link_path.empty()) {
        result = sim_pty_make_link(&pty, error);
    }
    if (result == 0) {
        std::printf("%s\n", pty.slave_path.c_str());
        std::fflush(stdout);
        replay player(plan, &pty);
        result = player.run(stop, outcome, error);
    }
    sim_pty_close(&pty);
    return result;
}
