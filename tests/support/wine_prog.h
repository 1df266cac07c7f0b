// lorva_prog.exe, the Windows build, run under Wine against the built
// simulated chip: one Wine prefix for the build folder (made by wineboot
// once, shared by every test after that), in which each test links its
// chip's pseudo-terminal as a COM port of its own.
#pragma once

#include <string>
#include <vector>

#include "tests/support/end_to_end.h"

// The prefix, made first when it is not there yet; safe to call from several
// test programs at once. Throws when wineboot fails.
std::string wine_prefix();

// The arguments of /usr/bin/env that run the Windows program under Wine in
// the prefix, with arguments: the Wine settings, the settings of environment
// (such as "LD_PRELOAD=..."), wine, program, arguments.
std::vector<std::string> wine_command(const std::string &program,
                                      const std::vector<std::string> &arguments,
                                      const std::vector<std::string> &environment = {});

// A Unix path as the Windows program names it: drive Z: and backslashes.
std::string windows_path(const std::string &unix_path);

// A device linked into the prefix as COMn (the first free n from 10 on),
// removed again at the end.
class wine_port {
  public:
    explicit wine_port(const std::string &device);
    ~wine_port();
    wine_port(const wine_port &) = delete;
    wine_port &operator=(const wine_port &) = delete;

    // "COM12"
    const std::string &name() const { return name_; }

  private:
    std::string link_;
    std::string name_;
};

// Runs the Windows program with arguments under Wine, feeding input to its
// standard input; the output is split as run_prog's.
prog_run run_wine_prog(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input = "", int timeout_ms = 60000);
