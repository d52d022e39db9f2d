// The terminal's own state: power source, battery status and capacity from the kernel's power
// supply class (two board variants by name), and the wired interface's hardware address.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr const char *kPowerSupplyRoot = "/sys/class/power_supply";
constexpr std::size_t kMaxPath = 1023;

struct Lookup {
    const char *candidates[2];
    // -1 until a candidate was found; then its index for the life of the process.
    std::atomic<int> found{-1};
};

Lookup g_power_source{{"dollar_cove_charger/online", "Ac/online"}};
Lookup g_battery_status{{"dollar_cove_battery/status", "Battery/status"}};
Lookup g_battery_capacity{{"dollar_cove_battery/capacity", "Battery/capacity"}};

bool is_regular_file(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The candidate of the lookup, searched while none has been found yet; null when neither exists.
const char *candidate(Lookup &lookup) {
    const int cached = lookup.found.load(std::memory_order_relaxed);
    if (cached >= 0) {
        return lookup.candidates[cached];
    }
    for (int i = 0; i < 2; ++i) {
        std::string path = std::string(kPowerSupplyRoot) + "/" + lookup.candidates[i];
        if (path.size() > kMaxPath) {
            continue;
        }
        if (is_regular_file(path)) {
            lookup.found.store(i, std::memory_order_relaxed);
            return lookup.candidates[i];
        }
    }
    return nullptr;
}

bool has_wildcard(const std::string &component) {
    return component.find_first_of("*?") != std::string::npos ||
           (component.find('[') != std::string::npos && component.find(']') != std::string::npos);
}

// The whole file as a malloc'ed, terminated text; null when it cannot be read.
char *read_text(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return nullptr;
    }
    // sysfs reports 4096 for short attributes: the text ends after the bytes actually read.
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (text == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::size_t used = 0;
    while (used < static_cast<std::size_t>(size)) {
        const ssize_t got = ::read(fd, text + used, static_cast<std::size_t>(size) - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text[used] = '\0';
    return text;
}

// Reads the file the components lead to from `base`; a component with a shell wildcard is matched
// against the subdirectories there, in directory order, until one leads to a readable file. A
// wildcard that matches nothing leads nowhere.
char *read_components(const std::string &base, const std::vector<std::string> &components, std::size_t at) {
    if (at == components.size()) {
        return read_text(base);
    }
    const std::string &component = components[at];
    const std::string prefix = base == "/" ? base : base + "/";
    if (!has_wildcard(component) || at + 1 == components.size()) {
        return read_components(prefix + component, components, at + 1);
    }
    DIR *dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        return nullptr;
    }
    char *text = nullptr;
    while (text == nullptr) {
        const dirent *entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (::fnmatch(component.c_str(), entry->d_name, FNM_PATHNAME | FNM_PERIOD) != 0) {
            continue;
        }
        const std::string next = prefix + entry->d_name;
        struct stat status {};
        if (::stat(next.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            text = read_components(next, components, at + 1);
        }
    }
    ::closedir(dir);
    return text;
}

// The attribute of a lookup's candidate, read whole; null when it cannot be found or read.
char *read_attribute(Lookup &lookup) {
    const char *name = candidate(lookup);
    if (name == nullptr) {
        return nullptr;
    }
    std::vector<std::string> components;
    components.emplace_back(kPowerSupplyRoot + 1);
    std::string rest = name;
    for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        components.push_back(rest.substr(0, slash));
        rest.erase(0, slash + 1);
    }
    components.push_back(rest);
    return read_components("/", components, 0);
}

// The decimal number an attribute starts with (after blanks); false when it starts with none, so that
// an empty or garbled attribute is not taken for a reading of 0.
bool read_number(const char *text, long *value) {
    char *end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text;
}

}  // namespace

extern "C" {

TORVI_API int AL_GetPowerType(void) {
    torvi::MallocPtr<char> text(read_attribute(g_power_source));
    if (!text) {
        TORVI_LOGE("POWER", "battery type not found");
        return 0;
    }
    long online = 0;
    return read_number(text.get(), &online) && online == 0 ? 1 : 0;
}

TORVI_API int AL_GetBattStatus(void) {
    torvi::MallocPtr<char> text(read_attribute(g_battery_status));
    if (!text) {
        TORVI_LOGE("POWER", "battery status not found");
        return 0;
    }
    if (::strncasecmp(text.get(), "discharging", 11) == 0) {
        return 0;
    }
    if (::strncasecmp(text.get(), "charging", 8) == 0) {
        return 1;
    }
    if (::strncasecmp(text.get(), "full", 4) == 0) {
        return 2;
    }
    TORVI_LOGE("POWER", "unkown status:%s", text.get());
    return 0;
}

TORVI_API int AL_GetBattCapacity(void) {
    torvi::MallocPtr<char> text(read_attribute(g_battery_capacity));
    if (!text) {
        TORVI_LOGE("POWER", "battery capacity not found");
        return -1;
    }
    long capacity = 0;
    if (!read_number(text.get(), &capacity)) {
        return -1;
    }
    return static_cast<int>(capacity);
}

TORVI_API byte_buffer *GetMac(void) {
    torvi::MallocPtr<char> output(system_exec("busybox ifconfig -a eth0 | grep HWaddr"));
    if (!output) {
        return nullptr;
    }
    const char *at = std::strstr(output.get(), "HWaddr");
    if (at == nullptr) {
        return nullptr;
    }
    unsigned int values[6] = {};
    if (std::sscanf(at, "HWaddr %02X:%02X:%02X:%02X:%02X:%02X", &values[0], &values[1], &values[2],
                    &values[3], &values[4], &values[5]) < 6) {
        return nullptr;
    }
    torvi::ByteBufferPtr mac(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!mac) {
        return nullptr;
    }
    mac->data = static_cast<uint8_t *>(std::malloc(6));
    if (mac->data == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < 6; ++i) {
        mac->data[i] = static_cast<uint8_t>(values[i] & 0xFFU);
    }
    mac->size = 6;
    return mac.release();
}

}  // extern "C"
