#include "programmer/frontend/ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "programmer/base/messages.h"

namespace {

namespace fs = std::filesystem;

std::string root() {
    const char *value = std::getenv("LORVA_PORTS_ROOT");
    return value != nullptr ? value : "";
}

// The first line of a sysfs attribute, or "".
std::string attribute(const fs::path &folder, const char *name) {
    std::ifstream file(folder / name);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The USB device above a terminal's device folder: the first folder up the
// tree that has an idVendor (an interface sits between, for ACM and most
// usb-serial drivers).
bool find_usb_device(const fs::path &device, fs::path *usb) {
    std::error_code error;
    fs::path folder = fs::canonical(device, error);
    for (int up = 0; !error && up < 8 && folder.has_relative_path(); ++up) {
        if (fs::exists(folder / "idVendor", error)) {
            *usb = folder;
            return true;
        }
        folder = folder.parent_path();
    }
    return false;
}

std::vector<port_info> usb_ports() {
    std::vector<port_info> usb;
    for (const port_info &port : ports_list()) {
        if (port.usb) {
            usb.push_back(port);
        }
    }
    return usb;
}

void list_adapters(const std::vector<port_info> &adapters) {
    for (const port_info &port : adapters) {
        message_hint("%s", ports_line(port).c_str());
    }
}

} // namespace

std::vector<port_info> ports_list() {
    const std::string top = root();
    const fs::path classes = fs::path(top.empty() ? "/sys" : top + "/sys") / "class" / "tty";
    const std::string dev = top.empty() ? "/dev" : top + "/dev";
    std::vector<port_info> ports;
    std::error_code error;
    for (fs::directory_iterator entry(classes, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path tty = entry->path();
        std::error_code missing;
        if (!fs::exists(tty / "device", missing)) {
            continue; // virtual terminals, pseudo-terminals, the console
        }
        port_info port = {};
        port.name = tty.filename().string();
        // The 8250 driver lists every legacy port; type 0 means no UART answers there.
        if (port.name.rfind("ttyS", 0) == 0 && attribute(tty, "type") == "0") {
            continue;
        }
        port.device = dev + "/" + port.name;
        fs::path usb;
        if (find_usb_device(tty / "device", &usb)) {
            port.usb = true;
            port.vendor_id = attribute(usb, "idVendor");
            port.product_id = attribute(usb, "idProduct");
            port.maker = attribute(usb, "manufacturer");
            port.product = attribute(usb, "product");
            port.serial = attribute(usb, "serial");
        }
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const port_info &a, const port_info &b) { return a.device < b.device; });
    return ports;
}

std::string ports_line(const port_info &port) {
    if (!port.usb) {
        return port.device + "  (not USB)";
    }
    std::string line = port.device + "  USB " + port.vendor_id + ":" + port.product_id;
    std::string names = port.maker;
    if (!port.product.empty()) {
        names += (names.empty() ? "" : " ") + port.product;
    }
    if (!names.empty()) {
        line += "  " + names;
    }
    if (!port.serial.empty()) {
        line += "  serial " + port.serial;
    }
    return line;
}

std::string ports_short_name(const std::string &port) {
    const size_t scheme = port.find("://");
    if (scheme != std::string::npos) {
        std::string name = port.substr(scheme + 3);
        std::replace_if(
            name.begin(), name.end(), [](char c) { return c == ':' || c == '[' || c == ']'; }, '-');
        name.erase(std::remove(name.begin(), name.end(), '/'), name.end());
        while (!name.empty() && name.front() == '-') {
            name.erase(name.begin());
        }
        return name;
    }
    const size_t slash = port.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? port : port.substr(slash + 1);
    // A pseudo-terminal is only a number: "pts3" for /dev/pts/3.
    if (slash != std::string::npos && slash > 0 && !last.empty() &&
        last.find_first_not_of("0123456789") == std::string::npos) {
        const size_t before = port.find_last_of("/\\", slash - 1);
        return port.substr(before == std::string::npos ? 0 : before + 1, slash - before - 1) + last;
    }
    return last;
}

int ports_resolve(std::vector<std::string> *ports) {
    std::vector<std::string> resolved;
    for (const std::string &port : *ports) {
        if (port != "auto" && port != "all") {
            resolved.push_back(port);
            continue;
        }
        const std::vector<port_info> adapters = usb_ports();
        if (adapters.empty()) {
            message_error("-port %s: no USB-serial adapter is attached", port.c_str());
            message_hint("-list-ports shows the serial ports there are; name one with -port.");
            return -1;
        }
        if (port == "auto" && adapters.size() > 1) {
            message_error("-port auto: %zu USB-serial adapters are attached; name one with -port",
                          adapters.size());
            list_adapters(adapters);
            return -1;
        }
        for (const port_info &adapter : adapters) {
            resolved.push_back(adapter.device);
        }
    }
    std::vector<std::string> unique;
    for (const std::string &port : resolved) {
        if (std::find(unique.begin(), unique.end(), port) == unique.end()) {
            unique.push_back(port);
        }
    }
    *ports = unique;
    return 0;
}
