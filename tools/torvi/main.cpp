// torvi: the terminal's peripherals for a person at a shell. One verb per device family; every
// library result code is turned into a message and an exit status (see the man page).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "context.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

// Examples shown at the end of a verb's help, by the verb's words.
const std::map<std::string, std::vector<std::string>> kExamples = {
    {"list", {"torvi list", "torvi --json list"}},
    {"watch", {"torvi watch", "torvi watch --count 2 --json"}},
    {"printer status", {"torvi printer status", "torvi printer status --device 1-2 --json"}},
    {"printer print", {"torvi printer print logo.png --cut", "torvi printer --width 384 print receipt.bmp"}},
    {"printer cut", {"torvi printer cut", "torvi printer cut --half"}},
    {"printer drawer", {"torvi printer drawer", "torvi printer drawer --status"}},
    {"printer feed", {"torvi printer feed 48"}},
    {"printer escpos", {"torvi printer escpos commands.bin"}},
    {"display text", {"torvi display text --clear TOTAL 6.80"}},
    {"display bmp", {"torvi display bmp logo.bmp"}},
    {"display clear", {"torvi display clear"}},
    {"display backlight", {"torvi display backlight on"}},
    {"display contrast", {"torvi display contrast 40"}},
    {"card search", {"torvi card search"}},
    {"card read", {"torvi card read 4", "torvi card --key a0a1a2a3a4a5 read 8"}},
    {"card write", {"torvi card write 4 00112233445566778899aabbccddeeff"}},
    {"card value", {"torvi card value decrement 5 30"}},
    {"card dump", {"torvi --json card dump"}},
    {"ibutton read", {"torvi ibutton read"}},
    {"magcard read", {"torvi magcard read"}},
    {"scale weigh",
     {"torvi scale weigh --device /dev/ttyS1", "torvi scale weigh --watch --count 5 --device /dev/ttyS1"}},
    {"scale tare", {"torvi scale tare --device /dev/ttyS1"}},
    {"scale zero", {"torvi scale zero --device /dev/ttyS1"}},
    {"scale unit", {"torvi scale unit g --device /dev/ttyS1"}},
    {"label status", {"torvi label status --device /dev/ttyS2 --baud 57600"}},
    {"label load", {"torvi label load price.fmt"}},
    {"label print", {"torvi label print --device /dev/ttyS2 --load price.fmt 2 Apples 2.99 --field 8=4711"}},
    {"label feed", {"torvi label feed --device /dev/ttyS2"}},
    {"label reprint", {"torvi label reprint --device /dev/ttyS2"}},
    {"label download format", {"torvi label download format --device /dev/ttyS2 price.fmt"}},
    {"label download bakmap", {"torvi label download bakmap --device /dev/ttyS2 3 map.bin"}},
    {"label download font", {"torvi label download font --device /dev/ttyS2 --command 0x9821 font.bin"}},
    {"board beep", {"torvi board beep --kind 2"}},
    {"board version", {"torvi board version", "torvi board version --device 1-6"}},
    {"board temperatures", {"torvi board temperatures"}},
    {"board clock", {"torvi board clock", "torvi board clock --set 26123112"}},
    {"board battery", {"torvi board battery"}},
    {"board power", {"torvi board power"}},
    {"board mac", {"torvi board mac"}},
    {"update coprocessor", {"torvi update coprocessor m3.bin"}},
    {"update scale",
     {"torvi update scale --device /dev/ttyS2 --baud 57600 scale.bin", "torvi update scale scale.bin"}},
};

// Verbs that open no device of their own choosing.
bool takes_device(const std::string &verb) {
    return verb != "list" && verb != "watch" && verb != "label load" && verb.rfind("board ", 0) != 0;
}

}  // namespace

CLI::App *add_verb(CLI::App &parent, const std::string &name, const std::string &description, Context &ctx,
                   std::function<void()> run) {
    CLI::App *verb = parent.add_subcommand(name, description);
    // "printer cut", "label download font": the verb's words below the program's name.
    std::string full = name;
    for (const CLI::App *group = &parent; group->get_parent() != nullptr; group = group->get_parent()) {
        full.insert(0, group->get_name() + " ");
    }
    const auto examples = kExamples.find(full);
    add_help_footer(*verb,
                    takes_device(full) || full == "board beep" || full == "board version" ||
                        full == "board temperatures" || full == "board clock",
                    examples != kExamples.end() ? examples->second : std::vector<std::string>{});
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

CLI::Validator at_least_one() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            int value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || value < 1) {
                return "takes a whole number of 1 or more, not " + text;
            }
            return "";
        },
        "1 or more");
}

void add_help_footer(CLI::App &verb, bool takes_device, const std::vector<std::string> &examples) {
    std::string text = "Options of torvi itself that apply here (before or after the verb):\n";
    const std::string &name = verb.get_name();
    const std::string group = verb.get_parent() != nullptr ? verb.get_parent()->get_name() : "";
    const bool board_line =
        group == "scale" || group == "label" || group == "download" || (group == "update" && name == "scale");
    if (takes_device && board_line) {
        text +=
            "  -d,--device TEXT    The label scale board: /dev/PATH of its serial line (at --baud), or on "
            "USB as "
            "BUS-PORT[.PORT...], VENDOR:PRODUCT in hex or a serial number\n";
    } else if (takes_device) {
        text +=
            "  -d,--device TEXT    Device to use: BUS-PORT[.PORT...] as \"torvi list\" shows it, "
            "VENDOR:PRODUCT in hex, or a serial number\n";
    }
    text += "  -j,--json           Print one JSON document instead of text\n";
    if (!examples.empty()) {
        text += "\nExamples:\n";
        for (const std::string &e : examples) {
            text += "  " + e + "\n";
        }
    }
    verb.footer(text);
}

namespace {

std::size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean 'scale'?" for the nearest of the names, when one is near enough to be a typing
// slip (or the word starts it).
std::string suggestion(const std::string &word, const std::vector<std::string> &names) {
    std::string best;
    std::size_t best_distance = 0;
    for (const std::string &name : names) {
        const std::size_t d =
            name.rfind(word, 0) == 0 || word.rfind(name, 0) == 0 ? 1 : edit_distance(word, name);
        if (best.empty() || d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    if (best.empty() || best_distance > std::max<std::size_t>(2, word.size() / 3)) {
        return "";
    }
    return "; did you mean '" + best + "'?";
}

std::string command_words(const CLI::App *app) {
    std::string words;
    for (; app != nullptr; app = app->get_parent()) {
        words.insert(0, app->get_name() + (words.empty() ? "" : " "));
    }
    return words;
}

// The first word of the command line that names no verb or option, said with the nearest that
// exists; "" when every word is known. Global options may follow the verb, so an option is looked
// for in the verb and in every group above it.
std::string unknown_word(CLI::App &app, const std::vector<std::string> &args) {
    CLI::App *at = &app;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") {
            return "";
        }
        if (arg.size() > 1 && arg[0] == '-' && !(std::isdigit(static_cast<unsigned char>(arg[1])) != 0)) {
            const std::string name = arg.substr(0, arg.find('='));
            const CLI::Option *option = nullptr;
            std::vector<std::string> names;
            for (const CLI::App *group = at; group != nullptr && option == nullptr;
                 group = group->get_parent()) {
                option = group->get_option_no_throw(name);
                if (name.size() > 2 && name[1] != '-' && option == nullptr) {
                    option = group->get_option_no_throw(name.substr(0, 2));  // "-c5"
                }
                for (const CLI::Option *o : group->get_options()) {
                    for (const std::string &l : o->get_lnames()) {
                        names.push_back("--" + l);
                    }
                }
            }
            names.emplace_back("--help");
            if (name == "-h" || name == "--help" || name == "--version") {
                continue;
            }
            if (option == nullptr) {
                return "\"" + command_words(at) + "\" has no option '" + name + "'" +
                       suggestion(name, names) + " (see \"" + command_words(at) + " --help\")";
            }
            if (option->get_items_expected_max() > 0 && arg.find('=') == std::string::npos &&
                !(name.size() > 2 && name[1] != '-')) {
                ++i;  // its value
            }
            continue;
        }
        const std::vector<CLI::App *> verbs = at->get_subcommands([](CLI::App *) { return true; });
        if (verbs.empty()) {
            continue;  // an argument of the verb
        }
        const auto named =
            std::find_if(verbs.begin(), verbs.end(), [&](CLI::App *v) { return v->check_name(arg); });
        if (named != verbs.end()) {
            CLI::App *next = *named;
            at = next;
            continue;
        }
        if (at->get_require_subcommand_min() == 0) {
            continue;
        }
        std::vector<std::string> names;
        names.reserve(verbs.size());
        for (const CLI::App *v : verbs) {
            names.push_back(v->get_name());
        }
        return "'" + arg + "' is not a verb of \"" + command_words(at) + "\"" + suggestion(arg, names) +
               " (see \"" + command_words(at) + " --help\")";
    }
    return "";
}

}  // namespace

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

    // "torvi help VERB..." is "torvi VERB... --help"; "torvi help" the program's help.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "help") {
        args.erase(args.begin());
        args.emplace_back("--help");
    }
    const std::string unknown = unknown_word(app, args);
    if (!unknown.empty()) {
        (void)std::fprintf(stderr, "torvi: %s\n", unknown.c_str());
        return kExitUsage;
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        app.parse(args);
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
