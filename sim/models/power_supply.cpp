#include "power_supply.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sim/catalog.h"
#include "sim/terminal.h"

namespace sim {

namespace {

constexpr const char *kClassDir = "/sys/class/power_supply";

const char *attribute_name(PowerVariant variant, PowerAttribute attribute) {
    const bool cove = variant == PowerVariant::DollarCove;
    switch (attribute) {
        case PowerAttribute::Online:
            return cove ? "dollar_cove_charger/online" : "Ac/online";
        case PowerAttribute::Status:
            return cove ? "dollar_cove_battery/status" : "Battery/status";
        case PowerAttribute::Capacity:
            break;
    }
    return cove ? "dollar_cove_battery/capacity" : "Battery/capacity";
}

}  // namespace

PowerSupply::PowerSupply(Terminal &terminal, PowerVariant variant, bool populate)
    : terminal_(terminal), variant_(variant) {
    terminal_.MountTmpfs(kClassDir);
    if (populate) {
        Set(PowerAttribute::Online, "1\n");
        Set(PowerAttribute::Status, "Charging\n");
        Set(PowerAttribute::Capacity, "87\n");
    }
}

std::string PowerSupply::PathOf(PowerAttribute attribute) const {
    return std::string(kClassDir) + "/" + attribute_name(variant_, attribute);
}

void PowerSupply::Set(PowerAttribute attribute, const std::string &text) {
    terminal_.WriteFile(PathOf(attribute), text);
}

void PowerSupply::Remove(PowerAttribute attribute) {
    std::error_code ignored;
    std::filesystem::remove_all(PathOf(attribute), ignored);
}

void PowerSupply::MakeDirectory(PowerAttribute attribute) {
    Remove(attribute);
    std::error_code failed;
    std::filesystem::create_directories(PathOf(attribute), failed);
    if (failed) {
        throw std::runtime_error("sim::PowerSupply: cannot make " + PathOf(attribute));
    }
}

IfconfigStandIn::IfconfigStandIn(Terminal &terminal) : terminal_(terminal) {
    const std::string dir = kDirectory;
    terminal_.WriteFile(dir + "/busybox",
                        "#!/bin/sh\n"
                        "[ \"$*\" = \"ifconfig -a eth0\" ] || exit 1\n"
                        "cat " +
                            dir + "/ifconfig-output\n");
    ::chmod((dir + "/busybox").c_str(), 0755);
    SetOutput("");
    // Early on the PATH, once per process: the library's shell finds the stand-in first.
    const char *path = std::getenv("PATH");
    const std::string current = path != nullptr ? path : "/usr/bin:/bin";
    if (current.rfind(dir + ":", 0) != 0) {
        ::setenv("PATH", (dir + ":" + current).c_str(), 1);
    }
}

void IfconfigStandIn::SetOutput(const std::string &text) {
    terminal_.WriteFile(std::string(kDirectory) + "/ifconfig-output", text);
}

namespace {

const bool kPowerPreset = RegisterPreset(
    {"power-supply", "power supply and battery of the board variant ARG (dollar_cove, default, or generic)",
     [](Terminal &t, const std::string &arg) {
         if (!arg.empty() && arg != "dollar_cove" && arg != "generic") {
             throw std::invalid_argument("power-supply: dollar_cove or generic");
         }
         PowerSupply supply(t, arg == "generic" ? PowerVariant::Generic : PowerVariant::DollarCove);
     }});

const bool kIfconfigPreset = RegisterPreset(
    {"ifconfig", "busybox stand-in whose ifconfig shows eth0 with the hardware address ARG",
     [](Terminal &t, const std::string &arg) {
         IfconfigStandIn standin(t);
         const std::string mac = arg.empty() ? "00:1A:2B:3C:4D:5E" : arg;
         standin.SetOutput("eth0      Link encap:Ethernet  HWaddr " + mac +
                           "  \n          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n");
     }});

}  // namespace

}  // namespace sim
