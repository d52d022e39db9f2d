/*
 * Holds a process-wide list of named presets, each a function that plugs a simulated device into a
 * terminal, along with shared settings and a list of finishers. The built-in presets enter the
 * list while this file's statics are initialised, through the same RegisterPreset call that other
 * code uses. Finishers gather until FinishDevices runs them against one common deadline and
 * empties their list.
 */
#include "sim/catalog.h"

#include <cstdlib>
#include <stdexcept>

#include "sim/model.h"
#include "sim/terminal.h"

namespace sim {
namespace {

std::vector<Preset> &Registry() {
    // Constructed on the first call, so a preset can be registered from another file's static
    // initialiser whatever the initialisation order.
    static std::vector<Preset> presets;
    return presets;
}

// "VVVV:PPPP" in hexadecimal; anything else is refused.
std::pair<uint16_t, uint16_t> ParseIds(const std::string &arg, uint16_t vid, uint16_t pid) {
    if (arg.empty()) return {vid, pid};
    size_t colon = arg.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected VID:PID in hexadecimal: " + arg);
    char *end = nullptr;
    unsigned long v = std::strtoul(arg.c_str(), &end, 16);
    unsigned long p = std::strtoul(arg.c_str() + colon + 1, &end, 16);
    if (v > 0xffff || p > 0xffff || *end != '\0') throw std::invalid_argument("bad VID:PID: " + arg);
    return {static_cast<uint16_t>(v), static_cast<uint16_t>(p)};
}

const bool kBuiltins = [] {
    RegisterPreset({"echo-hid", "HID device (VID:PID, default 1234:0001) that echoes every report",
                    [](Terminal &t, const std::string &arg) {
                        auto [v, p] = ParseIds(arg, 0x1234, 0x0001);
                        auto dev = t.Plug(HidDeviceSpec(v, p, "Echo HID", "Torvi", "SIM0001"));
                        t.Attach<EchoModel>(*dev, 0);
                    }});
    RegisterPreset({"echo-printer", "printer-class device (VID:PID, default 1234:0002) that echoes",
                    [](Terminal &t, const std::string &arg) {
                        auto [v, p] = ParseIds(arg, 0x1234, 0x0002);
                        auto dev = t.Plug(PrinterDeviceSpec(v, p, "Echo Printer", "Torvi", "SIM0002"));
                        t.Attach<EchoModel>(*dev, 0);
                    }});
    RegisterPreset({"echo-serial", "serial line at the given path (default /dev/ttyS1) that echoes",
                    [](Terminal &t, const std::string &arg) {
                        auto peer = t.AddSerial(arg.empty() ? "/dev/ttyS1" : arg);
                        t.Attach<EchoModel>(*peer);
                    }});
    return true;
}();

}  // namespace

PresetSettings &Settings() {
    static PresetSettings settings;
    return settings;
}

std::vector<Finisher> &Finishers() {
    static std::vector<Finisher> finishers;
    return finishers;
}

void AddFinisher(Finisher finisher) {
    Finishers().push_back(std::move(finisher));
}

// Every finisher gets the same absolute deadline, so a slow one uses up the time of those after
// it. An empty string means nothing to report; other texts are collected in order. A finisher must
// not call AddFinisher, as growing the vector would invalidate this loop.
std::vector<std::string> FinishDevices(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> dropped;
    for (const auto &finish : Finishers()) {
        std::string why = finish(deadline);
        if (!why.empty()) dropped.push_back(std::move(why));
    }
    Finishers().clear();
    return dropped;
}

bool RegisterPreset(Preset preset) {
    Registry().push_back(std::move(preset));
    return true;
}

const std::vector<Preset> &Presets() {
    (void)kBuiltins;
    return Registry();
}

// With duplicate names the first registered wins. The pointer aims into the registry's vector, so
// a later RegisterPreset can invalidate it.
const Preset *FindPreset(const std::string &name) {
    for (const auto &p : Presets())
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace sim
