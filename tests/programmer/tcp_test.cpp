// socket://HOST:PORT: how the address is written, the connection to a
// listener on this machine (IPv4 and IPv6), and the raw stream's answers to
// what it cannot do and to a server that says the port is busy.
#include "programmer/line/tcp.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "programmer/line/rfc2217.h"
#include "programmer/line/serial.h"
#include "programmer/line/serial_device.h"

namespace {

// The path chooses the stream: a port without one of its own (or a wire log
// over it) opens what this names.
TEST(tcp, a_network_path_chooses_its_stream) {
    EXPECT_EQ(serial_stream_for_path("rfc2217://board:2217"), rfc2217_stream());
    EXPECT_EQ(serial_stream_for_path("socket://[::1]:3000"), &tcp_stream);
    EXPECT_EQ(serial_stream_for_path("/dev/ttyUSB0"), &serial_device_stream);
    EXPECT_EQ(serial_stream_for_path("rfc2217:/board"), &serial_device_stream);
}

TEST(tcp, addresses_are_host_and_port_with_ipv6_in_brackets) {
    const struct {
        const char *path;
        const char *host; // nullptr: refused
        const char *port;
    } cases[] = {
        {"socket://board-7.lab:2000", "board-7.lab", "2000"},
        {"rfc2217://192.168.1.20:2217", "192.168.1.20", "2217"},
        {"rfc2217://[::1]:2217", "::1", "2217"},
        {"socket://[fe80::1%eth0]:telnet", "fe80::1%eth0", "telnet"},
        {"socket://::1:2000", nullptr, nullptr}, // without brackets
        {"socket://host", nullptr, nullptr},
        {"socket://host:", nullptr, nullptr},
        {"socket://:2000", nullptr, nullptr},
        {"socket://[::1]2000", nullptr, nullptr},
        {"socket://[::1", nullptr, nullptr},
        {"socket://host:2000/path", nullptr, nullptr},
        {"/dev/ttyUSB0", nullptr, nullptr},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.path);
        tcp_address address;
        if (entry.host == nullptr) {
            EXPECT_EQ(tcp_parse_address(&address, entry.path), -1);
            EXPECT_EQ(errno, EDESTADDRREQ);
        } else {
            ASSERT_EQ(tcp_parse_address(&address, entry.path), 0);
            EXPECT_EQ(address.host, entry.host);
            EXPECT_EQ(address.port, entry.port);
        }
    }
}

// A listener on a loopback address and a free port; -1 when the machine has
// no such address.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int family) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = {};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            close_now();
            return;
        }
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    }
    ~listener() { close_now(); }
    void close_now() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
    int take() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

serial_port raw_port() {
    serial_port port = {};
    port.timeout_ms = 2000; // a hang guard: every answer here is there at once
    return port;
}

TEST(tcp, the_raw_stream_connects_by_ipv4_ipv6_and_name_and_carries_the_bytes) {
    listener v4(AF_INET);
    ASSERT_GE(v4.fd, 0);
    listener v6(AF_INET6);
    const std::string paths[] = {"socket://127.0.0.1:" + std::to_string(v4.port),
                                 "socket://localhost:" + std::to_string(v4.port),
                                 "socket://[::1]:" + std::to_string(v6.port)};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const listener &server = path.find("[::1]") != std::string::npos ? v6 : v4;
        if (server.fd < 0) {
            continue; // no IPv6 loopback here
        }
        serial_port port = raw_port();
        ASSERT_EQ(serial_open(&port, path.c_str()), 0) << strerror(errno);
        const int peer = server.take();
        ASSERT_GE(peer, 0);
        const std::string all = std::string("\xff\x00\x11\x13 Part\r\n", 10);
        ASSERT_EQ(serial_send(&port, all.data(), all.size(), 1), 0);
        char got[16] = {};
        ASSERT_EQ(recv(peer, got, all.size(), MSG_WAITALL), static_cast<ssize_t>(all.size()));
        EXPECT_EQ(std::string(got, all.size()), all);
        // What starts as the server's busy word but is not one comes whole.
        ASSERT_EQ(send(peer, "Part: 1\r\n", 9, 0), 9);
        char line[16] = {};
        EXPECT_EQ(serial_read_line(&port, line, 15), 9);
        EXPECT_STREQ(line, "Part: 1\r\n");
        // No rate of its own, and no lines.
        EXPECT_EQ(serial_set_baud(&port, 115200), 0);
        EXPECT_EQ(serial_set_baud(&port, 57600), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(serial_set_dtr(&port, 1), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        close(peer);
        EXPECT_EQ(serial_read_line(&port, line, 15), -1);
        EXPECT_EQ(errno, ECONNRESET);
        serial_close(&port);
        EXPECT_EQ(port.stream, nullptr);
    }
}

TEST(tcp, a_server_that_says_the_port_is_busy_and_closes_is_busy) {
    listener server(AF_INET);
    ASSERT_GE(server.fd, 0);
    const std::string path = "socket://127.0.0.1:" + std::to_string(server.port);
    for (const bool discard_first : {false, true}) {
        SCOPED_TRACE(discard_first);
        serial_port port = raw_port();
        ASSERT_EQ(serial_open(&port, path.c_str()), 0);
        const int peer = server.take();
        ASSERT_EQ(send(peer, "Port's device already in use\r\n", 30, 0), 30);
        close(peer);
        if (discard_first) {
            // A flush keeps the word for the read that follows, or tells at once.
            const int discarded = serial_discard_input(&port);
            EXPECT_TRUE(discarded == 0 || errno == EBUSY) << strerror(errno);
        }
        char line[64] = {};
        EXPECT_EQ(serial_read_line(&port, line, 63), -1);
        EXPECT_EQ(errno, EBUSY);
        serial_close(&port);
    }
    server.close_now();
    serial_port port = raw_port();
    EXPECT_EQ(serial_open(&port, path.c_str()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(port.fd, 0);
}

} // namespace
