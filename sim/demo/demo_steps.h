// The demo's steps beyond the customer display: each family's file registers one, and torvi-demo runs
// them in order on the one simulated terminal. A step plugs its own devices (on ports of its own),
// prints what a person should see, and returns 0 when everything it showed worked.
#pragma once

#include <string>
#include <vector>

#include "sim/terminal.h"

namespace demo {

using Step = int (*)(sim::Terminal &terminal);

// Registered at static initialisation; steps run by ascending order.
bool RegisterStep(int order, const char *name, Step step);

// The folder where the steps keep their pictures (receipts, labels, the display's picture), as the
// person named it ("build/demo-output" from scripts/demo); it exists when the steps run.
const std::string &OutputDir();

}  // namespace demo
