#include "tests/support/wine_prog.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process_runner.h"

namespace {

const std::string wine_folder = LORVA_BINARY_DIR "/wine";

// The Wine settings of every run: the prefix, no debug output, and no offer
// to install Mono or Gecko (which would wait for a click).
std::vector<std::string> wine_environment() {
    return {"WINEPREFIX=" + wine_folder + "/prefix", "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml="};
}

// Holds a lock file for as long as it lives.
class folder_lock {
  public:
    explicit folder_lock(const std::string &path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + path);
        }
    }
    ~folder_lock() { close(fd_); }
    folder_lock(const folder_lock &) = delete;
    folder_lock &operator=(const folder_lock &) = delete;

  private:
    int fd_;
};

// Starts the prefix's wineserver, unless one runs, to stay a minute after
// its last client, and waits until it answers; then Wine's services
// (wineboot). The server runs in the foreground of a shell in the
// background, so that it is no session leader, and all of them with their
// standard streams on /dev/null. Started by a program run instead, the
// server would lead a session of its own, take the first pseudo-terminal it
// opens for a COM port as its controlling terminal and end when that chip's
// device closes (SIGHUP), and the services would hold that run's output pipes
// open (and so keep the run going) until the server ends. Called with the
// prefix's lock held.
void start_server() {
    std::string settings = "env ";
    for (const std::string &setting : wine_environment()) {
        settings += "'" + setting + "' ";
    }
    const std::string running = settings + "wineserver -k0 2>/dev/null";
    const std::string script = running + " && exit 0\n" + settings +
                               "wineserver -f -p60 </dev/null >/dev/null 2>&1 &\n"
                               "tries=0\n"
                               "until " +
                               running +
                               "; do\n"
                               "    tries=$((tries + 1)); [ $tries -lt 600 ] || exit 1\n"
                               "    sleep 0.05\n"
                               "done\n" +
                               settings + "wineboot </dev/null >/dev/null 2>&1\n";
    if (run_process("/bin/sh", {"-c", script}).status != 0) {
        throw std::runtime_error("the wineserver did not start");
    }
}

} // namespace

std::string wine_prefix() {
    const std::string prefix = wine_folder + "/prefix";
    const std::string ready = wine_folder + "/ready";
    std::filesystem::create_directories(wine_folder);
    folder_lock lock(wine_folder + "/lock");
    if (access(ready.c_str(), F_OK) == 0) {
        start_server();
        return prefix;
    }
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
    // wineboot's own server ends with it (wineserver -w waits for that), so
    // that start_server's takes over.
    std::vector<std::string> arguments = wine_environment();
    arguments.insert(arguments.end(), {"sh", "-c", "wineboot -i && wineserver -w"});
    const process_result made = run_process("/usr/bin/env", arguments, "", 300000);
    if (made.status != 0 || access((prefix + "/dosdevices").c_str(), F_OK) != 0) {
        throw std::runtime_error("wineboot -i failed: " + made.err);
    }
    const int fd = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
    start_server();
    return prefix;
}

std::vector<std::string> wine_command(const std::string &program,
                                      const std::vector<std::string> &arguments,
                                      const std::vector<std::string> &environment) {
    wine_prefix();
    std::vector<std::string> command = wine_environment();
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back("wine");
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::string windows_path(const std::string &unix_path) {
    std::string path = "Z:" + unix_path;
    for (char &c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

wine_port::wine_port(const std::string &device) {
    const std::string devices = wine_prefix() + "/dosdevices/";
    const std::string target = std::filesystem::canonical(device).string();
    // Numbers from 10 on, past those a prefix has of its own; a link whose
    // device has gone was left by a test that did not finish, and is reused.
    for (int number = 10; number < 256; ++number) {
        const std::string link = devices + "com" + std::to_string(number);
        if (symlink(target.c_str(), link.c_str()) == 0) {
            link_ = link;
            name_ = "COM" + std::to_string(number);
            return;
        }
        struct stat status;
        if (errno == EEXIST && stat(link.c_str(), &status) != 0 && unlink(link.c_str()) == 0 &&
            symlink(target.c_str(), link.c_str()) == 0) {
            link_ = link;
            name_ = "COM" + std::to_string(number);
            return;
        }
    }
    throw std::runtime_error("no free COM port in the Wine prefix");
}

wine_port::~wine_port() {
    unlink(link_.c_str());
}

prog_run run_wine_prog(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input, int timeout_ms) {
    return split_banner(
        run_process("/usr/bin/env", wine_command(program, arguments), input, timeout_ms));
}
