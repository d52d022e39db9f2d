// The verbs of torvi, one registration function per device family.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "context.h"

namespace torvi_cli {

// Adds a verb whose callback runs `run` after the whole command line was parsed.
CLI::App *add_verb(CLI::App &parent, const std::string &name, const std::string &description, Context &ctx,
                   std::function<void()> run);

// The "update" group of firmware updates, made by the first family that adds one.
CLI::App &update_group(CLI::App &app);

// A whole number of at least 1 (counts, dot rows), said as such when it is not.
CLI::Validator at_least_one();

// The end of a verb's help: the program's own options that apply to it (--device where the verb
// opens a device, --json) and examples to copy.
void add_help_footer(CLI::App &verb, bool takes_device, const std::vector<std::string> &examples);

void add_list_verbs(CLI::App &app, Context &ctx);     // list, watch
void add_printer_verbs(CLI::App &app, Context &ctx);  // printer ...
void add_display_verbs(CLI::App &app, Context &ctx);  // display ...
void add_board_verbs(CLI::App &app, Context &ctx);    // board ..., update coprocessor
void add_card_verbs(CLI::App &app, Context &ctx);     // card ..., ibutton read, magcard read
void add_scale_verbs(CLI::App &app, Context &ctx);    // scale weigh|tare|zero|unit, update scale
void add_label_verbs(CLI::App &app, Context &ctx);    // label ...

}  // namespace torvi_cli
