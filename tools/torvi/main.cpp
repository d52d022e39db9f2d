// torvi: the terminal's peripherals for a person at a shell. One verb per device family; every
// library result code is turned into a message and an exit status (see the man page).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <vector>

#include "context.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

CLI::App *add_verb(CLI::App &parent, const std::string &name, const std::string &description, Context &ctx,
                   std::function<void()> run) {
    CLI::App *verb = parent.add_subcommand(name, description);
    // "printer cut", "label download font": the verb's words below the program's name.
    std::string full = name;
    for (const CLI::App *group = &parent; group->get_parent() != nullptr; group = group->get_parent()) {
        full.insert(0, group->get_name() + " ");
    }
    verb->callback([&ctx, full, run = std::move(run)] {
        ctx.verb = full;
        run();
    });
    return verb;
}

CLI::App &update_group(CLI::App &app) {
    const std::vector<CLI::App *> made =
        app.get_subcommands([](CLI::App *verb) { return verb->get_name() == "update"; });
    if (!made.empty()) {
        return *made.front();
    }
    CLI::App *update = app.add_subcommand("update", "Firmware updates");
    update->require_subcommand(1);
    return *update;
}

}  // namespace torvi_cli

int main(int argc, char **argv) try {
    using namespace torvi_cli;
    Context ctx;
    CLI::App app{
        "Drives the Torvi terminal's peripherals: lists and watches USB devices, prints receipts "
        "and labels, shows text on the customer display, weighs, updates firmware."};
    app.name("torvi");
    // Global options may follow the verb as well: "torvi printer cut --device 1-2".
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("-d,--device", ctx.device,
                   "Device to use: BUS-PORT[.PORT...] (as \"torvi list\" shows), VENDOR:PRODUCT in hex, or a "
                   "serial number");
    app.add_flag("-j,--json", ctx.json, "Print one JSON document instead of text");
    app.set_version_flag("--version", std::string(PROJECT_VERSION));

    add_list_verbs(app, ctx);
    add_printer_verbs(app, ctx);
    add_display_verbs(app, ctx);
    add_card_verbs(app, ctx);
    add_scale_verbs(app, ctx);
    add_label_verbs(app, ctx);
    add_board_verbs(app, ctx);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        (void)app.exit(e);
        return kExitUsage;
    }
    return ctx.finish();
} catch (const std::exception &e) {
    // Out of memory or a bad text conversion: said, not an abort.
    (void)std::fprintf(stderr, "torvi: %s\n", e.what());
    return torvi_cli::kExitFailure;
}
