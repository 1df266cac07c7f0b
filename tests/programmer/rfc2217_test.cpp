// The RFC 2217 client against a scripted Telnet server in memory: what it
// asks for when it opens, the answers it checks, the bytes 255 on both ways,
// and the ways a server can refuse or go away.
#include "programmer/line/rfc2217.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programmer/line/serial.h"
#include "tests/support/memory_stream.h"
#include "tests/support/peer_script.h"

namespace {

constexpr char IAC = '\xff';
constexpr char SB = '\xfa';
constexpr char SE = '\xf0';
constexpr char WILL = '\xfb';
constexpr char WONT = '\xfc';
constexpr char DO = '\xfd';
constexpr char DONT = '\xfe';
constexpr char BINARY = 0;
constexpr char ECHO = 1;
constexpr char SGA = 3;
constexpr char COM_PORT = 44;

std::string command(char verb, char option) {
    return {IAC, verb, option};
}

std::string com_port(char code, const std::string &value) {
    std::string bytes = {IAC, SB, COM_PORT, code};
    for (const char byte : value) {
        bytes += byte;
        if (byte == IAC) {
            bytes += IAC;
        }
    }
    return bytes + std::string{IAC, SE};
}

std::string rate_bytes(uint32_t baud) {
    return {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16),
            static_cast<char>(baud >> 8), static_cast<char>(baud)};
}

std::string doubled(const std::string &data) {
    std::string bytes;
    for (const char byte : data) {
        bytes += byte;
        if (byte == IAC) {
            bytes += IAC;
        }
    }
    return bytes;
}

// A COM-PORT-OPTION request the server took: its code and value.
struct request {
    int code;
    std::string value;
    bool operator==(const request &) const = default;
};

// A server as ser2net's telnet(rfc2217) accepter behaves, unless told
// otherwise: it greets with its own requests, agrees to the options it knows,
// refuses others, and answers each COM-PORT-OPTION request with its value.
class telnet_server {
  public:
    telnet_server()
        : link_([this](const std::string &bytes) { take(bytes); }),
          client_(rfc2217_stream_over(link_.stream())) {}

    // The port of a client of this server.
    serial_port port() const {
        serial_port port = {};
        port.stream = &client_;
        return port;
    }

    std::string greeting = command(WILL, SGA) + command(DO, SGA) + command(WILL, ECHO) +
                           command(DONT, ECHO) + command(DO, BINARY) + command(WILL, BINARY) +
                           command(DO, COM_PORT);
    std::set<std::string> refused;       // "DO 0": the client's DO BINARY gets WONT BINARY
    std::map<int, std::string> answers;  // a request's code: the value answered instead
    std::set<int> silent;                // request codes that get no answer
    std::string after_greeting;          // data bytes the server sends after its greeting
    bool hang_up_after_greeting = false; // as when another client has the port
    bool answers_reversed = false;       // the answers to one write, last first

    // Bytes the server sends now, as they are.
    void send(const std::string &bytes) { link_.answer(bytes); }
    void hang_up() { link_.hang_up(); }

    const std::vector<request> &requests() const { return requests_; }
    const std::string &data() const { return data_; }            // what the client sent
    const std::string &negotiation() const { return commands_; } // its DO, DONT, WILL, WONT

  private:
    void take(const std::string &bytes) {
        if (!greeted_) {
            greeted_ = true;
            link_.answer(greeting + after_greeting);
            if (hang_up_after_greeting) {
                link_.hang_up();
            }
        }
        pending_ += bytes;
        size_t used = 0;
        while (used < pending_.size()) {
            const size_t step = take_one(pending_.substr(used));
            if (step == 0) {
                break; // the rest comes with a later write
            }
            used += step;
        }
        pending_.erase(0, used);
        for (auto answer = held_.rbegin(); answer != held_.rend(); ++answer) {
            link_.answer(*answer);
        }
        held_.clear();
    }

    // Takes one data byte or command from the start of bytes: the count used,
    // 0 when it is not complete yet.
    size_t take_one(const std::string &bytes) {
        if (bytes[0] != IAC) {
            data_ += bytes[0];
            return 1;
        }
        if (bytes.size() < 2) {
            return 0;
        }
        if (bytes[1] == IAC) {
            data_ += IAC;
            return 2;
        }
        if (bytes[1] == SB) {
            const size_t end = bytes.find(std::string{IAC, SE});
            if (end == std::string::npos) {
                return 0;
            }
            std::string value;
            for (size_t index = 4; index < end; ++index) {
                value += bytes[index];
                if (bytes[index] == IAC) {
                    ++index; // doubled
                }
            }
            answer(bytes[3], value);
            return end + 2;
        }
        if (bytes.size() < 3) {
            return 0;
        }
        commands_ += bytes.substr(0, 3);
        const char verb = bytes[1];
        const char option = bytes[2];
        const std::string name = std::string(verb == DO     ? "DO "
                                             : verb == WILL ? "WILL "
                                                            : "") +
                                 std::to_string(static_cast<unsigned char>(option));
        if (refused.count(name) != 0) {
            link_.answer(command(verb == DO ? WONT : DONT, option));
        } else if (!greeting.empty()) {
            // The greeting asked for these already: the client's request is
            // the agreement, and needs no answer.
        } else if (verb == DO) {
            link_.answer(command(WILL, option));
        } else if (verb == WILL) {
            link_.answer(command(DO, option));
        }
        return 3;
    }

    void answer(char code, const std::string &value) {
        requests_.push_back({code, value});
        if (silent.count(code) != 0) {
            return;
        }
        const auto instead = answers.find(code);
        const std::string bytes = com_port(static_cast<char>(code + 100),
                                           instead != answers.end() ? instead->second : value);
        if (answers_reversed) {
            held_.push_back(bytes);
        } else {
            link_.answer(bytes);
        }
    }

    memory_stream link_;
    serial_stream client_;
    bool greeted_ = false;
    std::string pending_;
    std::string data_;
    std::string commands_;
    std::vector<request> requests_;
    std::vector<std::string> held_;
};

const std::string path = "rfc2217://server:2217";

std::vector<request> set_up_requests(uint32_t baud) {
    return {{1, rate_bytes(baud)}, {2, "\x08"}, {3, "\x01"},
            {4, "\x01"},           {5, "\x01"}, {12, "\x01"}};
}

// The settings go in one exchange, whose answers may come in any order.
TEST(rfc2217, opening_agrees_on_the_options_and_sets_the_port_to_8n1_without_flow_control) {
    for (const int baud : {0, 57600, 230400}) {
        SCOPED_TRACE(baud);
        telnet_server server;
        server.answers_reversed = baud == 57600;
        serial_port port = server.port();
        port.baud = baud;
        ASSERT_EQ(serial_open(&port, path.c_str()), 0) << strerror(errno);
        // BINARY both ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION; and
        // the server's ECHO refused.
        EXPECT_EQ(server.negotiation(), command(WILL, BINARY) + command(DO, BINARY) +
                                            command(WILL, SGA) + command(DO, SGA) +
                                            command(WILL, COM_PORT) + command(DONT, ECHO));
        EXPECT_EQ(server.requests(), set_up_requests(baud != 0 ? baud : 115200));
        EXPECT_EQ(server.data(), "");
        serial_close(&port);
        EXPECT_EQ(port.fd, 0);
        EXPECT_EQ(port.stream_state, nullptr);
    }
}

// A server that waits for the client's requests and answers them, as
// RFC 1143 has it: the client answers the server's own request, but not
// the answers to its requests, so that no loop starts.
TEST(rfc2217, a_server_that_only_answers_is_agreed_with_and_no_answer_is_answered) {
    telnet_server server;
    server.greeting = "";
    serial_port port = server.port();
    ASSERT_EQ(serial_open(&port, path.c_str()), 0) << strerror(errno);
    EXPECT_EQ(server.negotiation(), command(WILL, BINARY) + command(DO, BINARY) +
                                        command(WILL, SGA) + command(DO, SGA) +
                                        command(WILL, COM_PORT));
    // A request the server makes later: refused when unknown, agreed to when
    // known, and an option already agreed is not agreed again.
    server.send(command(DO, 24) + command(WILL, ECHO) + command(DO, BINARY) + "x");
    char byte = 0;
    ASSERT_EQ(serial_read(&port, &byte, 1, 100), 0);
    EXPECT_EQ(byte, 'x');
    EXPECT_TRUE(server.negotiation().ends_with(command(WILL, COM_PORT) + command(WONT, 24) +
                                               command(DONT, ECHO)));
    serial_close(&port);
}

TEST(rfc2217, a_server_that_refuses_what_the_link_needs_fails_the_open) {
    const struct {
        std::string refusal;
        int error; // 0: the open goes on without it
    } cases[] = {
        {"DO 0", EPROTONOSUPPORT},   // the server will not send binary
        {"WILL 0", EPROTONOSUPPORT}, // nor take it
        {"WILL 44", EPROTONOSUPPORT},
        {"DO 3", 0}, // a go-ahead is only skipped
        {"WILL 3", 0},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.refusal);
        telnet_server server;
        server.greeting = "";
        server.refused.insert(entry.refusal);
        serial_port port = server.port();
        const int result = serial_open(&port, path.c_str());
        if (entry.error == 0) {
            EXPECT_EQ(result, 0) << strerror(errno);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, entry.error);
            EXPECT_EQ(port.fd, 0);
        }
        serial_close(&port);
    }
}

TEST(rfc2217, an_answer_that_differs_or_does_not_come_fails_the_open) {
    const struct {
        int code;
        std::string answer; // empty: no answer
        int error;
    } cases[] = {
        {1, rate_bytes(9600), EINVAL}, // a rate the server could not set
        {2, "\x07", EINVAL},           {3, "\x02", EINVAL}, {4, "\x02", EINVAL},
        {5, "\x02", EINVAL},           {1, "", ETIMEDOUT},  {12, "", ETIMEDOUT},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.code);
        telnet_server server;
        if (entry.answer.empty()) {
            server.silent.insert(entry.code);
        } else {
            server.answers[entry.code] = entry.answer;
        }
        serial_port port = server.port();
        EXPECT_EQ(serial_open(&port, path.c_str()), -1);
        EXPECT_EQ(errno, entry.error);
        EXPECT_EQ(port.fd, 0);
    }
}

TEST(rfc2217, a_server_that_closes_the_connection_says_busy_or_lost) {
    telnet_server busy;
    busy.after_greeting = "Port already in use\r\n";
    busy.hang_up_after_greeting = true;
    serial_port port = busy.port();
    EXPECT_EQ(serial_open(&port, path.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);

    telnet_server gone;
    gone.hang_up_after_greeting = true;
    port = gone.port();
    EXPECT_EQ(serial_open(&port, path.c_str()), -1);
    EXPECT_EQ(errno, ECONNRESET);

    // Once open, a lost connection ends reads and writes.
    telnet_server later;
    port = later.port();
    ASSERT_EQ(serial_open(&port, path.c_str()), 0);
    later.send("OK\r");
    later.hang_up();
    char line[16] = {};
    EXPECT_EQ(serial_read_line(&port, line, 15), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_STREQ(line, "OK\r");
    EXPECT_EQ(serial_send(&port, "?", 1, 0), -1);
    serial_close(&port);
}

// The -fast frames are binary: every byte 255 goes doubled and comes
// undoubled, also when a command or a split falls among them.
TEST(rfc2217, bytes_255_are_doubled_out_and_undoubled_in) {
    telnet_server server;
    serial_port port = server.port();
    ASSERT_EQ(serial_open(&port, path.c_str()), 0);
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::string data = all + std::string(300, IAC) + "end" + IAC;
    ASSERT_EQ(serial_send(&port, data.data(), data.size(), 1), 0);
    EXPECT_EQ(server.data(), data);

    // In: doubled bytes, a notification of the modem state (with a 255 in
    // its value), a no-operation, byte by byte.
    const std::string wire = doubled(std::string(3, IAC) + "a") +
                             com_port(107, std::string(1, IAC)) + std::string{IAC, '\xf1'} +
                             doubled(all);
    for (const char byte : wire) {
        server.send(std::string(1, byte));
    }
    std::string got(4 + all.size(), '\0');
    ASSERT_EQ(serial_read(&port, got.data(), got.size(), 100), 0) << strerror(errno);
    EXPECT_EQ(got, std::string(3, IAC) + "a" + all);
    serial_close(&port);
}

TEST(rfc2217, rate_lines_and_flow_control_are_in_force_once_the_server_confirmed_them) {
    telnet_server server;
    serial_port port = server.port();
    ASSERT_EQ(serial_open(&port, path.c_str()), 0);
    const size_t opened = server.requests().size();

    ASSERT_EQ(serial_set_baud(&port, 460800), 0);
    EXPECT_EQ(port.baud, 460800);
    ASSERT_EQ(serial_set_dtr(&port, 1), 0);
    ASSERT_EQ(serial_set_rts(&port, 1), 0);
    ASSERT_EQ(serial_set_dtr(&port, 0), 0);
    ASSERT_EQ(serial_set_rts(&port, 0), 0);
    ASSERT_EQ(serial_set_xon_xoff(&port, true), 0);
    ASSERT_EQ(serial_set_xon_xoff(&port, true), 0); // in force already: not asked again
    ASSERT_EQ(serial_set_xon_xoff(&port, false), 0);
    const std::vector<request> expected = {{1, rate_bytes(460800)},
                                           {5, "\x08"},
                                           {5, "\x0b"},
                                           {5, "\x09"},
                                           {5, "\x0c"},
                                           {5, "\x02"},
                                           {5, "\x01"}};
    EXPECT_EQ(std::vector<request>(server.requests().begin() + opened, server.requests().end()),
              expected);

    // A rate the server does not confirm is not in force.
    server.answers[1] = rate_bytes(460800);
    EXPECT_EQ(serial_set_baud(&port, 500000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port.baud, 460800);
    server.silent.insert(5);
    EXPECT_EQ(serial_set_dtr(&port, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    serial_close(&port);
}

// A flush drops what the server had received and what came before its
// answer, but not what came after it.
TEST(rfc2217, discarding_input_purges_the_server_and_drops_what_came_before_its_answer) {
    telnet_server server;
    serial_port port = server.port();
    ASSERT_EQ(serial_open(&port, path.c_str()), 0);
    server.send("old");
    char byte = 0;
    ASSERT_EQ(serial_read(&port, &byte, 1, 100), 0); // "ld" waits in the client
    server.send("older");
    ASSERT_EQ(serial_discard_input(&port), 0);
    EXPECT_EQ(server.requests().back(), (request{12, "\x01"}));
    server.send("new");
    char got[4] = {};
    ASSERT_EQ(serial_read(&port, got, 3, 100), 0);
    EXPECT_STREQ(got, "new");
    serial_close(&port);
}

} // namespace
