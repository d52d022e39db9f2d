// Cases of the device core (registry, channels, listing, hot-plug monitor), which need handles of a
// simulated terminal: closed channels (their device unplugged) and handles the registry never gave.
#pragma once

#include <functional>
#include <vector>

namespace sim {
class Terminal;
}

namespace badinput {

struct Case {
    const char *function;       // the exported function the case calls
    const char *input;          // what is wrong with its arguments
    std::function<void()> run;  // calls it and checks the result
};
using Cases = std::vector<Case>;

Cases DeviceCoreCases();
Cases DisplayCases();
Cases BoardCases();
Cases PrinterCases();
Cases CardCases();
Cases LabelScaleCases();
Cases LabelPrinterCases();
// Sets up the simulated terminal and the closed handles the cases use, once for the whole run
// (before the descriptor and thread counts of the first case are taken).
void EnsureHandles();
// The simulated terminal of the run (after EnsureHandles).
sim::Terminal &SimTerminal();

}  // namespace badinput
