/*
 * Serves the control language on a Unix stream socket. Opening clears away a stale socket file and
 * listens, accepting adds a client to the host's list, and serving gathers a client's bytes until
 * whole lines can run on the chip. The answer goes back to the client, while what the chip sends
 * is handed to the caller in *output.
 */
#include "sim/sim_control_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/sim_control.h"
#include "sim/sim_files.h"

namespace {

constexpr size_t CONTROL_LINE_LIMIT = 1024;

} // namespace

int sim_control_socket_open(sim_host *host, std::string *error) {
    const std::string &path = host->config.control_path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the closing zero byte too, so a path that just fills it is refused.
    if (path.size() >= sizeof address.sun_path) {
        *error = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = "cannot create the control socket " + path + ": it exists";
            return -1;
        }
        // A socket nobody listens on is left over from an earlier run.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(probe);
        if (alive) {
            *error = "control socket " + path + " is in use";
            return -1;
        }
        unlink(path.c_str());
    }
    host->control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (host->control < 0 ||
        bind(host->control, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = sim_system_failure("cannot create the control socket " + path);
        return -1;
    }
    // Set as soon as bind has made the file, so the record is right even if a step below fails.
    host->control_made = true;
    // No client can connect before listen, so the mode is 0600 by the time the first one gets in.
    if (chmod(path.c_str(), 0600) != 0 || listen(host->control, 8) != 0) {
        *error = sim_system_failure("cannot listen on the control socket " + path);
        return -1;
    }
    return 0;
}

void sim_control_socket_accept(sim_host *host) {
    int fd = accept4(host->control, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        host->clients.push_back({fd, ""});
    }
}

namespace {

// MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE, which by
// default ends the process.
void answer_client(int fd, const std::string &reply) {
    std::string line = reply + "\n";
    // Answers are short; a client that does not read them loses them.
    ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    (void)ignored;
}

} // namespace

bool sim_control_socket_serve(sim_host *host, sim_control_client *client, sim_output *output) {
    char buffer[512];
    ssize_t got = read(client->fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    client->input.append(buffer, static_cast<size_t>(got));
    size_t end;
    // A read can end inside a line: after "isp low\nres" only "isp low" runs, and "res" waits for
    // the next read.
    while ((end = client->input.find('\n')) != std::string::npos) {
        std::string line = client->input.substr(0, end);
        client->input.erase(0, end + 1);
        std::string reply;
        sim_output line_output;
        sim_control_line(&host->chip, line, &reply, &line_output);
        output->chunks.insert(output->chunks.end(), line_output.chunks.begin(),
                              line_output.chunks.end());
        output->hangup = output->hangup || line_output.hangup;
        answer_client(client->fd, reply);
    }
    // Whole lines are already cut off, so this measures only the unfinished rest.
    if (client->input.size() > CONTROL_LINE_LIMIT) {
        answer_client(client->fd, "error line too long");
        return false;
    }
    return true;
}
