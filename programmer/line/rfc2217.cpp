#include "programmer/line/rfc2217.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "programmer/line/tcp.h"

namespace {

// Telnet (RFC 854) and its options: BINARY (RFC 856), SUPPRESS-GO-AHEAD
// (RFC 858), COM-PORT-OPTION (RFC 2217).
constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
constexpr unsigned char BINARY = 0;
constexpr unsigned char SGA = 3;
constexpr unsigned char COM_PORT = 44;

// COM-PORT-OPTION commands of the client; the server answers each with
// the command plus SERVER_ANSWER.
constexpr unsigned char SET_BAUDRATE = 1;
constexpr unsigned char SET_DATASIZE = 2;
constexpr unsigned char SET_PARITY = 3;
constexpr unsigned char SET_STOPSIZE = 4;
constexpr unsigned char SET_CONTROL = 5;
constexpr unsigned char PURGE_DATA = 12;
constexpr unsigned char SERVER_ANSWER = 100;

constexpr unsigned char PARITY_NONE = 1;
constexpr unsigned char STOPSIZE_1 = 1;
constexpr unsigned char CONTROL_NO_FLOW = 1;
constexpr unsigned char CONTROL_XON_XOFF = 2;
constexpr unsigned char CONTROL_DTR_ON = 8;
constexpr unsigned char CONTROL_DTR_OFF = 9;
constexpr unsigned char CONTROL_RTS_ON = 11;
constexpr unsigned char CONTROL_RTS_OFF = 12;
constexpr unsigned char PURGE_RECEIVE = 1; // the server's receive buffer

// How long the line must stay quiet after the open's purge before what comes
// is the port's: a server may hold back bytes that the device sent before
// the purge, and pass them on after its answer (ser2net gathers them for up to
// 20 ms).
constexpr int SETTLE_MS = 50;

// A sub-negotiation longer than this is no answer of the COM-PORT-OPTION.
constexpr size_t SUBNEGOTIATION_LIMIT = 64;

// Where an option stands on one side, as RFC 1143 keeps it: WANT while a
// request of ours waits for its answer.
enum option_state : unsigned char { OPTION_NO, OPTION_YES, OPTION_WANT };

enum parse_state { PARSE_DATA, PARSE_IAC, PARSE_VERB, PARSE_SUB, PARSE_SUB_IAC };

struct rfc2217_link {
    const serial_stream *transport = nullptr;
    serial_port wire = {}; // the transport's own port
    std::string data;      // bytes of the serial port not read yet
    std::string opening;   // data that came while the link opened
    bool opened = false;
    parse_state parse = PARSE_DATA;
    unsigned char verb = 0;
    std::string sub;
    option_state us[256] = {};  // options we carry out (WILL)
    option_state him[256] = {}; // options the server carries out (DO)
    bool refused = false;       // the server refused an option we need
    // The COM-PORT-OPTION answers waited for, by code, and the values of
    // those that came. A server may answer them in another order than that
    // of the requests (ser2net answers a purge before the settings).
    std::vector<unsigned char> awaited;
    std::map<unsigned char, std::string> answers;
    bool dropping = false; // data is dropped until the purge's answer
    int flow = -1;         // the SET-CONTROL flow setting in force; -1 unknown
};

// The port's link, waiting as long as the port does now.
rfc2217_link *link_of(const serial_port *port) {
    rfc2217_link *link = static_cast<rfc2217_link *>(port->stream_state);
    link->wire.timeout_ms = port->timeout_ms;
    return link;
}

int take_bytes(rfc2217_link *link, const unsigned char *bytes, size_t length);

// Says why the transport failed: ECONNRESET when the server closed the
// connection, EBUSY when it said before, while the link opened, that
// another client has the port. Returns -1.
int connection_failure(rfc2217_link *link) {
    if (errno == EIO || errno == EPIPE) {
        errno = ECONNRESET;
    }
    if (errno == ECONNRESET && !link->opened) {
        // What the server said before it closed is still there to read.
        unsigned char bytes[256];
        ssize_t got = 0;
        while ((got = link->transport->read(link->transport->context, &link->wire, bytes,
                                            sizeof bytes, 0)) > 0) {
            take_bytes(link, bytes, static_cast<size_t>(got));
        }
        errno = ECONNRESET;
        link->opening += link->data;
        link->data.clear();
        if (tcp_busy_answer(link->opening)) {
            errno = EBUSY;
        }
    }
    return -1;
}

// Writes all of bytes to the transport.
int send_wire(rfc2217_link *link, const std::string &bytes, int timeout_ms) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            link->transport->write(link->transport->context, &link->wire, bytes.data() + done,
                                   bytes.size() - done, timeout_ms);
        if (written < 0) {
            return connection_failure(link);
        }
        done += static_cast<size_t>(written);
    }
    return 0;
}

int send_command(rfc2217_link *link, unsigned char verb, unsigned char option) {
    const unsigned char bytes[] = {IAC, verb, option};
    return send_wire(link, std::string(bytes, bytes + 3), serial_timeout_ms(&link->wire));
}

bool wanted_by_us(unsigned char option) {
    return option == BINARY || option == SGA || option == COM_PORT;
}

bool wanted_of_him(unsigned char option) {
    return option == BINARY || option == SGA;
}

// The server's DO, DONT, WILL or WONT, answered as RFC 1143 has it: a request
// that agrees with where the option stands gets no answer, so that no
// loop of answers can start.
int take_command(rfc2217_link *link, unsigned char verb, unsigned char option) {
    const bool ours = verb == DO || verb == DONT;
    option_state &state = ours ? link->us[option] : link->him[option];
    const bool enable = verb == DO || verb == WILL;
    const bool supported = ours ? wanted_by_us(option) : wanted_of_him(option);
    const unsigned char yes = ours ? WILL : DO;
    const unsigned char no = ours ? WONT : DONT;
    if (enable) {
        if (state == OPTION_NO) {
            if (!supported) {
                return send_command(link, no, option);
            }
            state = OPTION_YES;
            return send_command(link, yes, option);
        }
        state = OPTION_YES;
        return 0;
    }
    const option_state was = state;
    state = OPTION_NO;
    // SUPPRESS-GO-AHEAD is not needed: a go-ahead is skipped.
    if (was != OPTION_NO && supported && option != SGA) {
        link->refused = true;
    }
    return was == OPTION_YES ? send_command(link, no, option) : 0;
}

void take_subnegotiation(rfc2217_link *link) {
    const std::string &sub = link->sub;
    if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != COM_PORT) {
        return;
    }
    const unsigned char code = static_cast<unsigned char>(sub[1]);
    const auto waiting = std::find(link->awaited.begin(), link->awaited.end(), code);
    if (waiting == link->awaited.end()) {
        return; // notifications of line and modem state, and the like
    }
    link->awaited.erase(waiting);
    link->answers[code] = sub.substr(2);
    if (code == PURGE_DATA + SERVER_ANSWER) {
        link->dropping = false;
        link->data.clear();
    }
}

// A byte of the serial port's: dropped while a purge is under way (though
// kept, while the link opens, for what it may say about a busy port).
void take_data(rfc2217_link *link, char byte) {
    if (!link->dropping) {
        link->data += byte;
    } else if (!link->opened) {
        link->opening += byte;
    }
}

// Takes bytes from the server apart into the serial port's data and Telnet's
// commands.
int take_bytes(rfc2217_link *link, const unsigned char *bytes, size_t length) {
    int reply_error = 0;
    for (size_t index = 0; index < length; ++index) {
        const unsigned char byte = bytes[index];
        switch (link->parse) {
        case PARSE_DATA:
            if (byte == IAC) {
                link->parse = PARSE_IAC;
            } else {
                take_data(link, static_cast<char>(byte));
            }
            break;
        case PARSE_IAC:
            link->parse = PARSE_DATA;
            if (byte == IAC) {
                take_data(link, static_cast<char>(IAC));
            } else if (byte >= WILL) {
                link->verb = byte;
                link->parse = PARSE_VERB;
            } else if (byte == SB) {
                link->sub.clear();
                link->parse = PARSE_SUB;
            } // other commands (NOP, GA, ...) carry nothing for the port
            break;
        case PARSE_VERB:
            // The rest is taken apart all the same: it may say why a reply
            // could not go.
            link->parse = PARSE_DATA;
            if (take_command(link, link->verb, byte) != 0 && reply_error == 0) {
                reply_error = errno;
            }
            break;
        case PARSE_SUB:
            if (byte == IAC) {
                link->parse = PARSE_SUB_IAC;
            } else if (link->sub.size() < SUBNEGOTIATION_LIMIT) {
                link->sub += static_cast<char>(byte);
            }
            break;
        case PARSE_SUB_IAC:
            if (byte == SE) {
                link->parse = PARSE_DATA;
                take_subnegotiation(link);
            } else {
                link->parse = PARSE_SUB;
                if (byte == IAC && link->sub.size() < SUBNEGOTIATION_LIMIT) {
                    link->sub += static_cast<char>(IAC);
                }
            }
            break;
        }
    }
    if (reply_error != 0) {
        errno = reply_error;
        return -1;
    }
    return 0;
}

// Reads from the server once, waiting at most timeout_ms. 0 or -1.
int receive(rfc2217_link *link, int timeout_ms) {
    unsigned char bytes[4096];
    const ssize_t got = link->transport->read(link->transport->context, &link->wire, bytes,
                                              sizeof bytes, timeout_ms);
    if (got < 0) {
        return connection_failure(link);
    }
    return take_bytes(link, bytes, static_cast<size_t>(got)) == 0 ? 0 : connection_failure(link);
}

// Reads until done() holds, for at most the port's time-out.
template <typename condition> int receive_until(rfc2217_link *link, condition done) {
    const long long deadline = serial_clock_ms() + serial_timeout_ms(&link->wire);
    while (!done()) {
        const long long left = deadline - serial_clock_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (receive(link, static_cast<int>(left)) != 0) {
            return -1;
        }
    }
    return 0;
}

std::string escaped(const std::string &bytes) {
    std::string out;
    for (const char byte : bytes) {
        out += byte;
        if (static_cast<unsigned char>(byte) == IAC) {
            out += byte;
        }
    }
    return out;
}

// A COM-PORT-OPTION command and its value.
struct com_request {
    unsigned char command;
    std::string value;
};

// Sends the commands (each at most once) at once and waits for the server's
// answers, which must repeat each value. 0, or -1 (EINVAL for another
// value).
int request_all(rfc2217_link *link, const std::vector<com_request> &requests) {
    std::string bytes;
    link->awaited.clear();
    link->answers.clear();
    for (const com_request &request : requests) {
        bytes += std::string{static_cast<char>(IAC), static_cast<char>(SB),
                             static_cast<char>(COM_PORT), static_cast<char>(request.command)} +
                 escaped(request.value) +
                 std::string{static_cast<char>(IAC), static_cast<char>(SE)};
        link->awaited.push_back(static_cast<unsigned char>(request.command + SERVER_ANSWER));
        link->dropping = link->dropping || request.command == PURGE_DATA;
    }
    const int sent =
        send_wire(link, bytes, serial_timeout_ms(&link->wire)) == 0 &&
                receive_until(link, [link] { return link->awaited.empty() || link->refused; }) == 0
            ? 0
            : -1;
    link->awaited.clear();
    if (sent != 0) {
        link->dropping = false;
        return -1;
    }
    if (link->refused) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    for (const com_request &request : requests) {
        if (link->answers[static_cast<unsigned char>(request.command + SERVER_ANSWER)] !=
            request.value) {
            errno = EINVAL;
            return -1;
        }
    }
    return 0;
}

int request(rfc2217_link *link, unsigned char command, const std::string &value) {
    return request_all(link, {{command, value}});
}

std::string baud_value(int baud) {
    const uint32_t rate = static_cast<uint32_t>(baud);
    return {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16),
            static_cast<char>(rate >> 8), static_cast<char>(rate)};
}

std::string byte_value(unsigned char value) {
    return std::string(1, static_cast<char>(value));
}

int request_flow(rfc2217_link *link, bool xon_xoff) {
    const unsigned char flow = xon_xoff ? CONTROL_XON_XOFF : CONTROL_NO_FLOW;
    if (link->flow == flow) {
        return 0;
    }
    link->flow = -1;
    if (request(link, SET_CONTROL, byte_value(flow)) != 0) {
        return -1;
    }
    link->flow = flow;
    return 0;
}

// The options asked for, and the answers they got.
int negotiate(rfc2217_link *link) {
    const unsigned char requests[] = {IAC, WILL, BINARY, IAC, DO,  BINARY, IAC,     WILL,
                                      SGA, IAC,  DO,     SGA, IAC, WILL,   COM_PORT};
    for (const unsigned char option : {BINARY, SGA, COM_PORT}) {
        link->us[option] = link->us[option] == OPTION_YES ? OPTION_YES : OPTION_WANT;
    }
    for (const unsigned char option : {BINARY, SGA}) {
        link->him[option] = link->him[option] == OPTION_YES ? OPTION_YES : OPTION_WANT;
    }
    if (send_wire(link, std::string(requests, requests + sizeof requests),
                  serial_timeout_ms(&link->wire)) != 0) {
        return -1;
    }
    const auto settled = [link] {
        return link->refused ||
               (link->us[BINARY] == OPTION_YES && link->him[BINARY] == OPTION_YES &&
                link->us[COM_PORT] == OPTION_YES && link->us[SGA] != OPTION_WANT &&
                link->him[SGA] != OPTION_WANT);
    };
    if (receive_until(link, settled) != 0) {
        return -1;
    }
    if (link->refused) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    return 0;
}

// The rate, 8N1, no flow control, and what was waiting dropped, as a local
// device's open does: in one exchange.
int set_up(rfc2217_link *link, int baud) {
    if (negotiate(link) != 0) {
        return -1;
    }
    link->opening += link->data;
    link->data.clear();
    if (request_all(link, {{SET_BAUDRATE, baud_value(baud)},
                           {SET_DATASIZE, byte_value(8)},
                           {SET_PARITY, byte_value(PARITY_NONE)},
                           {SET_STOPSIZE, byte_value(STOPSIZE_1)},
                           {SET_CONTROL, byte_value(CONTROL_NO_FLOW)},
                           {PURGE_DATA, byte_value(PURGE_RECEIVE)}}) != 0) {
        return -1;
    }
    link->flow = CONTROL_NO_FLOW;
    const long long limit = serial_clock_ms() + serial_timeout_ms(&link->wire);
    while (serial_clock_ms() < limit) {
        if (receive(link, SETTLE_MS) != 0) {
            return errno == ETIMEDOUT ? 0 : -1;
        }
        link->data.clear();
    }
    return 0;
}

int rfc2217_open(void *context, serial_port *port, const char *path) {
    rfc2217_link *link = new rfc2217_link;
    link->transport = static_cast<const serial_stream *>(context);
    link->wire.timeout_ms = port->timeout_ms;
    if (link->transport->open(link->transport->context, &link->wire, path) != 0) {
        delete link;
        return -1;
    }
    if (set_up(link, port->baud != 0 ? port->baud : SERIAL_DEFAULT_BAUD) != 0) {
        const int saved = errno;
        link->transport->close(link->transport->context, &link->wire);
        delete link;
        errno = saved;
        return -1;
    }
    link->opened = true;
    port->fd = link->wire.fd;
    port->stream_state = link;
    return 0;
}

ssize_t rfc2217_read(void *, serial_port *port, void *buffer, size_t length, int timeout_ms) {
    rfc2217_link *link = link_of(port);
    const long long deadline = serial_clock_ms() + timeout_ms;
    while (link->data.empty()) {
        const long long left = deadline - serial_clock_ms();
        if (receive(link, static_cast<int>(std::max(left, 0LL))) != 0) {
            return -1;
        }
        if (link->data.empty() && left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    const size_t count = std::min(length, link->data.size());
    memcpy(buffer, link->data.data(), count);
    link->data.erase(0, count);
    return static_cast<ssize_t>(count);
}

ssize_t rfc2217_write(void *, serial_port *port, const void *bytes, size_t length, int timeout_ms) {
    const std::string plain(static_cast<const char *>(bytes), length);
    if (send_wire(link_of(port), escaped(plain), timeout_ms) != 0) {
        return -1;
    }
    return static_cast<ssize_t>(length);
}

int rfc2217_drain(void *, serial_port *port) {
    rfc2217_link *link = link_of(port);
    return link->transport->drain(link->transport->context, &link->wire);
}

int rfc2217_discard(void *, serial_port *port) {
    rfc2217_link *link = link_of(port);
    link->data.clear();
    return request(link, PURGE_DATA, byte_value(PURGE_RECEIVE));
}

void rfc2217_close(void *, serial_port *port) {
    rfc2217_link *link = link_of(port);
    link->transport->close(link->transport->context, &link->wire);
    delete link;
    port->stream_state = nullptr;
}

int rfc2217_set_xon_xoff(void *, serial_port *port, bool on) {
    return request_flow(link_of(port), on);
}

// What was written goes out at the old rate: the server has it all before
// it hears of the new one.
int rfc2217_set_baud(void *, serial_port *port, int baud) {
    rfc2217_link *link = link_of(port);
    if (rfc2217_drain(nullptr, port) != 0) {
        return -1;
    }
    return request(link, SET_BAUDRATE, baud_value(baud));
}

int rfc2217_set_line(void *, const serial_port *port, serial_line line, int asserted) {
    const unsigned char value = line == SERIAL_DTR ? (asserted ? CONTROL_DTR_ON : CONTROL_DTR_OFF)
                                                   : (asserted ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
    return request(link_of(port), SET_CONTROL, byte_value(value));
}

} // namespace

serial_stream rfc2217_stream_over(const serial_stream *transport) {
    return {.open = rfc2217_open,
            .read = rfc2217_read,
            .write = rfc2217_write,
            .drain = rfc2217_drain,
            .discard = rfc2217_discard,
            .close = rfc2217_close,
            .context = const_cast<serial_stream *>(transport),
            .set_xon_xoff = rfc2217_set_xon_xoff,
            .set_baud = rfc2217_set_baud,
            .set_line = rfc2217_set_line};
}

const serial_stream *rfc2217_stream() {
    static const serial_stream over_tcp = rfc2217_stream_over(&tcp_stream);
    return &over_tcp;
}
