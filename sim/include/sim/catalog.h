// Named devices that the torvi-sim program can put on its simulated terminal ("--device NAME[=ARG]").
// A model file registers its own with a static `sim::RegisterPreset({...})`; torvi-sim links the whole
// simulator archive, so every preset is present there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Terminal;

struct Preset {
    std::string name;
    std::string help;  // one line, shown by "torvi-sim --devices"
    std::function<void(Terminal &, const std::string &arg)> add;
};

// Settings of one torvi-sim run that presets apply to the devices they plug.
struct PresetSettings {
    std::string save_receipts_dir;  // --save-receipts: printed receipts and labels saved there as PNG
};
PresetSettings &Settings();

// Work a plugged device still has to finish when the command has ended (a printer printing what it
// was sent); it returns what it had to drop, empty when nothing.
using Finisher = std::function<std::string(std::chrono::steady_clock::time_point deadline)>;
void AddFinisher(Finisher finisher);
// Runs every finisher within `bound` in all; the messages of those that dropped something.
std::vector<std::string> FinishDevices(std::chrono::milliseconds bound);

bool RegisterPreset(Preset preset);
const std::vector<Preset> &Presets();
const Preset *FindPreset(const std::string &name);

}  // namespace sim
