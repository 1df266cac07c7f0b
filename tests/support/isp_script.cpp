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

namespace {
const std::string wiring_hint = "  Still no answer: check the wiring (adapter TXD to RXD, RXD to "
                                "TXD, GND) and try a lower rate with -baud.\n";
}

const std::string isp_handshake_hints =
    "  Start the chip's boot ROM: reset it with ISP (PIO0_1) held low, or use -control if the "
    "adapter's DTR and RTS drive RESET and ISP.\n" +
    wiring_hint;
const std::string isp_control_handshake_hints =
    "  The chip was reset into ISP mode but did not answer: check that DTR drives RESET and RTS "
    "drives ISP (PIO0_1), or try -control-swap or -control-invert.\n" +
    wiring_hint;
const std::string isp_no_reply_hint = "  No reply from the chip (Connection timed out): check that "
                                      "it is powered, connected and still in ISP mode.\n";
const std::string isp_protected_hint = "  The chip's code read protection refuses this command: "
                                       "erase the whole flash with -erase, then reset the chip.\n";

std::string isp_no_modem_lines(const std::string &path) {
    return "Resetting the chip into ISP mode (RESET on DTR, ISP on RTS)\n"
           "Error: Cannot set the modem-control lines (DTR, RTS) of " +
           path +
           ": Inappropriate ioctl for device\n"
           "  Without such lines, reset the chip into ISP mode by hand (ISP low during reset) "
           "and leave out -control.\n";
}

peer_script operator+(peer_script first, const peer_script &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
