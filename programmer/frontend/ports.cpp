/*
 * Finds serial ports and turns what the user typed after -port into device names. Two builds of
 * ports_list fill the same port_info records, one from the Windows device registry, the other from
 * the sysfs tree. Every other function here works on those records or on plain strings, so it is
 * the same on both systems. ports_resolve calls ports_list through usb_ports, and on an error it
 * shows its choices through list_adapters and ports_line. Nothing is cached: each listing scans
 * the system again.
 */
#include "programmer/frontend/ports.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "programmer/base/messages.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they build on.
#include <devguid.h>
#include <setupapi.h>
#endif

namespace {

#if !defined(_WIN32)

namespace fs = std::filesystem;

// An unset variable and an empty one both give "", which ports_list takes as the real /sys and
// /dev.
std::string root() {
    const char *value = std::getenv("LORVA_PORTS_ROOT");
    return value != nullptr ? value : "";
}

// The first line of a sysfs attribute, or "".
std::string attribute(const fs::path &folder, const char *name) {
    // A file that is absent or cannot be opened leaves line empty, so callers cannot tell a
    // missing attribute from a blank one.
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
    // The links must be resolved first: parent_path only cuts text, so from an unresolved link it
    // would climb the class folder instead of the hardware tree. If resolving fails, error is set
    // and the loop never starts.
    fs::path folder = fs::canonical(device, error);
    // At most eight folders are tested, the device folder itself being the first;
    // has_relative_path turns false at "/", which ends a shorter climb.
    for (int up = 0; !error && up < 8 && folder.has_relative_path(); ++up) {
        if (fs::exists(folder / "idVendor", error)) {
            *usb = folder;
            return true;
        }
        folder = folder.parent_path();
    }
    return false;
}

#endif

// Keeps the order of ports_list, so "all" expands to devices in sorted order.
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

#if defined(_WIN32)

namespace {

// A device property as text, or "".
std::string device_property(HDEVINFO devices, SP_DEVINFO_DATA *device, DWORD property) {
    char text[512] = {};
    // The size passed is one less than the zeroed buffer, so the text ends in a NUL even if the
    // stored string has none. A property that is absent or too long for the buffer gives "".
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, nullptr,
                                           reinterpret_cast<PBYTE>(text), sizeof text - 1,
                                           nullptr)) {
        return "";
    }
    return text;
}

// The four hexadecimal digits after key ("VID_") in an instance ID, or "".
std::string id_after(const std::string &instance, const char *key) {
    const size_t at = instance.find(key);
    return at == std::string::npos ? "" : instance.substr(at + strlen(key), 4);
}

// The adapter's serial number from its instance ID: the last part of
// USB\VID_0403&PID_6001\A50285BI (Windows makes up one with '&' in it for an
// adapter without a serial), or FTDIBUS\VID_0403+PID_6001+A50285BIA\0000,
// whose serial ends in the port's letter.
std::string serial_of(const std::string &instance) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (instance.rfind("USB\\", 0) == 0) {
        const size_t last = instance.rfind('\\');
        const std::string serial = instance.substr(last + 1);
        return serial.find('&') == std::string::npos ? serial : "";
    }
    if (instance.rfind("FTDIBUS\\", 0) == 0) {
        const size_t plus = instance.rfind('+');
        const size_t end = instance.find('\\', plus);
        // At least one character must stand between the plus and the port's letter. For
        // "+A50285BIA\", end - plus is 10, so 8 characters are kept: "A50285BI".
        if (plus != std::string::npos && end != std::string::npos && end > plus + 2) {
            return instance.substr(plus + 1, end - plus - 2);
        }
    }
    return "";
}

} // namespace

// The present devices of the Ports class that have a PortName: COM ports,
// with what a USB adapter's instance ID tells.
std::vector<port_info> ports_list() {
    std::vector<port_info> ports;
    HDEVINFO devices = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_DATA device = {};
    // SetupDiEnumDeviceInfo fails unless cbSize is set beforehand, and the list would come out
    // empty.
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        char name[64] = {};
        // RegQueryValueExA does not promise a terminated string; the byte held back from the
        // zeroed buffer provides the NUL.
        DWORD size = sizeof name - 1;
        DWORD type = 0;
        const bool named =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ && _strnicmp(name, "COM", 3) == 0;
        // Closed before the name is judged, so that skipping a port leaks no key.
        RegCloseKey(key);
        if (!named) {
            continue; // a printer port
        }
        port_info port = {};
        port.name = name;
        port.device = name;
        char instance[512] = {};
        // If this fails, instance stays empty, both IDs come out empty and the port is still
        // listed, as not USB.
        SetupDiGetDeviceInstanceIdA(devices, &device, instance, sizeof instance - 1, nullptr);
        const std::string id = instance;
        port.vendor_id = id_after(id, "VID_");
        port.product_id = id_after(id, "PID_");
        port.usb = !port.vendor_id.empty() && !port.product_id.empty();
        if (port.usb) {
            port.maker = device_property(devices, &device, SPDRP_MFG);
            port.product = device_property(devices, &device, SPDRP_DEVICEDESC);
            port.serial = serial_of(id);
        }
        ports.push_back(port);
    }
    SetupDiDestroyDeviceInfoList(devices);
    // COM2 before COM10.
    std::sort(ports.begin(), ports.end(), [](const port_info &a, const port_info &b) {
        // A shorter name sorts first, and only names of equal length are compared by character.
        return a.device.size() != b.device.size() ? a.device.size() < b.device.size()
                                                  : a.device < b.device;
    });
    return ports;
}

#else

std::vector<port_info> ports_list() {
    const std::string top = root();
    const fs::path classes = fs::path(top.empty() ? "/sys" : top + "/sys") / "class" / "tty";
    const std::string dev = top.empty() ? "/dev" : top + "/dev";
    std::vector<port_info> ports;
    std::error_code error;
    // With an error code passed in, a missing class folder gives an empty list instead of an
    // exception, and a failure midway keeps the ports found so far.
    for (fs::directory_iterator entry(classes, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path tty = entry->path();
        // Kept apart from error, which the loop condition tests: a failed check on one entry must
        // not end the scan.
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
    // Plain character order, unlike the Windows build: ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const port_info &a, const port_info &b) { return a.device < b.device; });
    return ports;
}

#endif

std::string ports_line(const port_info &port) {
    if (!port.usb) {
        return port.device + "  (not USB)";
    }
    std::string line = port.device + "  USB " + port.vendor_id + ":" + port.product_id;
    std::string names = port.maker;
    if (!port.product.empty()) {
        // The space goes in only after a maker, so an adapter that reports just a product gets no
        // stray gap.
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
        // For "/dev/pts/3", slash is 8 and before is 4, so three characters from 5 give "pts". For
        // "pts/3", before is npos and the unsigned arithmetic wraps to a length of 3, again "pts".
        // The check that slash is above 0 keeps slash - 1 from wrapping.
        const size_t before = port.find_last_of("/\\", slash - 1);
        return port.substr(before == std::string::npos ? 0 : before + 1, slash - before - 1) + last;
    }
    return last;
}

// The caller's list is assigned only at the end, so it is unchanged when -1 is returned.
int ports_resolve(std::vector<std::string> *ports) {
    std::vector<std::string> resolved;
    for (const std::string &port : *ports) {
        // Any other name passes through as given, without a check that such a port exists.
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
    // The first occurrence keeps its place. Names are compared as text, so "auto" merges with the
    // same device named outright, but two different paths to one device both stay.
    std::vector<std::string> unique;
    for (const std::string &port : resolved) {
        if (std::find(unique.begin(), unique.end(), port) == unique.end()) {
            unique.push_back(port);
        }
    }
    *ports = unique;
    return 0;
}
