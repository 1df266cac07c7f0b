// ser2net serving a device on 127.0.0.1, for end-to-end runs through the
// network: one port in RFC 2217 mode (telnet(rfc2217)) and one raw, on free
// ports, from a configuration written here. ser2net runs in the foreground
// with the modem bridge preloaded (tests/tools/modem_bridge.cpp), so that the
// DTR and RTS that RFC 2217 asks for reach the simulated chip's pins, as the
// adapter of a board would carry them.
#pragma once

#include <string>
#include <sys/types.h>

#include "tests/support/temp_dir.h"

class ser2net_server {
  public:
    // Serves device (a link is resolved to the device itself); control is
    // the simulated chip's control socket that the lines drive, pins_log the
    // file where the bridge notes every pin change. Throws when ser2net does
    // not listen in time.
    ser2net_server(const std::string &device, const std::string &control,
                   const std::string &pins_log);
    ~ser2net_server();
    ser2net_server(const ser2net_server &) = delete;
    ser2net_server &operator=(const ser2net_server &) = delete;

    std::string rfc2217_port() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc2217_); }
    std::string socket_port() const { return "socket://127.0.0.1:" + std::to_string(raw_); }

    // Ends ser2net at once (SIGKILL), as a crash or a lost machine would.
    void kill_now();

    // Waits until ser2net has closed the device after its last client went
    // (it does so a little later, and until then its other port finds the
    // device in use). False when it never did (a hang guard, not a measure).
    bool wait_until_idle() const;

  private:
    temp_dir files_;
    std::string device_;
    int rfc2217_ = 0;
    int raw_ = 0;
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on now.
int free_tcp_port();

// True once something listens on 127.0.0.1:port (read from /proc/net/tcp,
// without connecting, which would make ser2net open its device).
bool tcp_port_listening(int port);
