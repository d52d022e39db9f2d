// torvi-sim: runs a command inside a simulated terminal, so that applications, the command-line
// tool and the demo work without the hardware.
//
//   torvi-sim [--proc-bus] [--listing FILE] [--device NAME[=ARG]]... [--save-receipts DIR] [--devices]
//             -- command [args...]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/catalog.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"

namespace {

int Usage(FILE *out) {
    (void)std::fprintf(
        out,
        "usage: torvi-sim [options] -- command [args...]\n"
        "Runs the command inside a simulated terminal (private mount and network namespaces).\n"
        "  --device NAME[=ARG]  attach a simulated device (repeatable; see --devices)\n"
        "  --save-receipts DIR  save every printed receipt as DIR/receipt-N.png, every label as\n"
        "                       DIR/label-N.png\n"
        "  --listing FILE       use this USB listing text instead of the plugged devices\n"
        "  --proc-bus           put the listing at /proc/bus/usb/devices\n"
        "  --devices            list the available devices and exit\n");
    return out == stderr ? 2 : 0;
}

pid_t g_child = -1;

void Forward(int sig) {
    if (g_child > 0) kill(g_child, sig);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<std::string, std::string>> devices;
    std::string listing_file;
    sim::Terminal::Options options;
    // Presets plug into port 0 of the root hub; two of them must not collide there.
    options.next_free_port = true;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") return Usage(stdout);
        if (arg == "--devices") {
            for (const auto &p : sim::Presets()) std::printf("  %-14s %s\n", p.name.c_str(), p.help.c_str());
            return 0;
        }
        if (arg == "--proc-bus") {
            options.listing = sim::ListingPlace::ProcBus;
        } else if (arg == "--save-receipts" && i + 1 < argc) {
            sim::Settings().save_receipts_dir = argv[++i];
            if (mkdir(argv[i], 0755) != 0 && errno != EEXIST) {
                (void)std::fprintf(stderr, "torvi-sim: cannot make %s: %s\n", argv[i], std::strerror(errno));
                return 2;
            }
        } else if (arg == "--listing" && i + 1 < argc) {
            listing_file = argv[++i];
        } else if (arg == "--device" && i + 1 < argc) {
            std::string desc = argv[++i];
            size_t eq = desc.find('=');
            devices.emplace_back(desc.substr(0, eq), eq == std::string::npos ? "" : desc.substr(eq + 1));
        } else {
            (void)std::fprintf(stderr, "torvi-sim: unknown option %s\n", arg.c_str());
            return Usage(stderr);
        }
    }
    if (i >= argc) return Usage(stderr);

    std::string listing_text;
    if (!listing_file.empty()) {
        std::ifstream in(listing_file, std::ios::binary);
        if (!in) {
            (void)std::fprintf(stderr, "torvi-sim: cannot read %s\n", listing_file.c_str());
            return 2;
        }
        std::ostringstream text;
        text << in.rdbuf();
        listing_text = text.str();
    }

    std::string why = sim::EnterSandbox();
    if (!why.empty()) {
        (void)std::fprintf(stderr, "torvi-sim: cannot enter the private namespaces: %s\n", why.c_str());
        return 2;
    }
    int status = 0;
    try {
        sim::Terminal terminal(options);
        for (const auto &[name, arg] : devices) {
            const sim::Preset *preset = sim::FindPreset(name);
            if (!preset) {
                (void)std::fprintf(stderr, "torvi-sim: no device named %s (see --devices)\n", name.c_str());
                return 2;
            }
            preset->add(terminal, arg);
        }
        if (!listing_file.empty()) terminal.SetListingText(listing_text);

        g_child = fork();
        if (g_child < 0) {
            std::perror("torvi-sim: fork");
            return 2;
        }
        if (g_child == 0) {
            execvp(argv[i], argv + i);
            (void)std::fprintf(stderr, "torvi-sim: cannot run %s: %s\n", argv[i], std::strerror(errno));
            _exit(127);
        }
        struct sigaction sa {};
        sa.sa_handler = Forward;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
        }
        // The devices finish what the command sent them before the terminal goes down.
        for (const std::string &why : sim::FinishDevices(std::chrono::seconds(5))) {
            (void)std::fprintf(stderr, "torvi-sim: %s\n", why.c_str());
        }
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "torvi-sim: %s\n", e.what());
        return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
