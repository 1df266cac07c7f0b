#include "tests/support/isp_script.h"

peer_script isp_handshake() {
    return {
        expect("?"),
        send("Synchronized\r\n"),
        expect("Synchronized\r\n"),
        send("Synchronized\r\nOK\r\n"),
        expect("10000\r\n"),
        send("10000\r\nOK\r\n"),
        expect("A 0\r\n"),
        send("A 0\r\n0\r\n"),
    };
}

peer_script isp_command(const std::string &command, const std::vector<std::string> &reply_lines) {
    std::string reply;
    for (const std::string &line : reply_lines) {
        reply += line + "\r\n";
    }
    return {expect(command + "\r\n"), send(reply)};
}

std::string isp_handshake_trace() {
    return "buffer='Synchronized'\n"
           "buffer='OK'\n"
           "buffer='OK'\n"
           "buffer='0'\n";
}

peer_script operator+(peer_script first, const peer_script &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
