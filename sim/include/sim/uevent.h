// Kernel object event messages of the simulated terminal's private network namespace.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A message as the kernel sends it: "action@devpath\0" then "KEY=VALUE\0" strings.
std::string FormatUevent(std::string_view header, const std::vector<std::string> &key_values);

struct Uevent {
    std::string header;                       // "remove@/devices/..." (empty when absent)
    std::map<std::string, std::string> keys;  // KEY=VALUE strings
    std::string raw;
    std::string Get(const std::string &key) const {
        auto it = keys.find(key);
        return it == keys.end() ? std::string() : it->second;
    }
};
Uevent ParseUevent(std::string_view raw);

// A socket bound to the kernel's event group 1, as a hot-plug monitor binds it, but to a port ID
// other than the process ID (which stays free for the library's own monitor).
class UeventListener {
  public:
    UeventListener();  // throws std::runtime_error when the socket cannot be bound
    ~UeventListener();
    UeventListener(const UeventListener &) = delete;
    UeventListener &operator=(const UeventListener &) = delete;

    // The next message, or nullopt after the timeout.
    std::optional<Uevent> Next(std::chrono::milliseconds timeout);
    // The next message whose SUBSYSTEM and DEVTYPE match (empty DEVTYPE: any); others are skipped.
    std::optional<Uevent> NextOf(std::string_view subsystem, std::string_view devtype,
                                 std::chrono::milliseconds timeout);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Opens a NETLINK_KOBJECT_UEVENT socket bound to a free port ID that is not the process ID.
int OpenUeventSocket(unsigned groups);

}  // namespace sim
