// The terminal's own state as the operating system shows it: the power supply class in sysfs (a tmpfs
// over "/sys/class/power_supply" with either board variant's devices), and a stand-in for the busybox
// program early on the PATH whose ifconfig applet prints what the test chooses.
#pragma once

#include <string>

namespace sim {

class Terminal;

// Board variants by the names of their power supply devices.
enum class PowerVariant {
    DollarCove,  // "dollar_cove_charger", "dollar_cove_battery"
    Generic,     // "Ac", "Battery"
};

enum class PowerAttribute { Online, Status, Capacity };

class PowerSupply {
  public:
    // Mounts an empty tmpfs over the class directory; with `populate` the variant's three attributes
    // appear at once (online "1", status "Charging", capacity "87", each with the kernel's newline).
    PowerSupply(Terminal &terminal, PowerVariant variant, bool populate = true);

    // The attribute's path for the variant.
    std::string PathOf(PowerAttribute attribute) const;
    // Writes the attribute's text as it stands (include the newline the kernel ends it with).
    void Set(PowerAttribute attribute, const std::string &text);
    void Remove(PowerAttribute attribute);
    // A directory where the attribute's file would be.
    void MakeDirectory(PowerAttribute attribute);

  private:
    Terminal &terminal_;
    PowerVariant variant_;
};

// "busybox ifconfig -a eth0" prints the chosen output (nothing at first); other arguments fail.
class IfconfigStandIn {
  public:
    explicit IfconfigStandIn(Terminal &terminal);
    void SetOutput(const std::string &text);
    static constexpr const char *kDirectory = "/dev/sim-bin";

  private:
    Terminal &terminal_;
};

}  // namespace sim
