// torvi-sim: runs a command inside a simulated terminal, so that applications, the command-line
// tool and the demo work without the hardware.
//
//   torvi-sim [--proc-bus] [--listing FILE] [--device NAME[=ARG]]... [--save-receipts DIR] [--devices]
//             [--web [ADDRESS:]PORT [--keep]] -- command [args...]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/catalog.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"
#ifdef TORVI_SIM_WEB
#include "web_view.h"
#endif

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
        "  --web [ADDRESS:]PORT serve a page of the terminal while the command runs (127.0.0.1 unless\n"
        "                       ADDRESS is given; PORT 0 takes a free one); its address and token are\n"
        "                       printed on standard error\n"
        "  --keep               with --web: keep the terminal and the page after the command ends,\n"
        "                       until Ctrl-C\n"
        "  --devices            list the available devices and exit\n");
    return out == stderr ? 2 : 0;
}

volatile sig_atomic_t g_child = -1;
volatile sig_atomic_t g_quit = 0;

void Forward(int sig) {
    g_quit = 1;
    if (g_child > 0) kill(g_child, sig);
}

// "PORT", "ADDRESS:PORT" or "[IPv6]:PORT"; false when malformed.
bool ParseWebAddress(const std::string &text, std::string &address, int &port) {
    std::string port_text = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        if (address.empty()) return false;
    }
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(port_text);
    return port <= 65535;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<std::string, std::string>> devices;
    std::string listing_file;
    bool web = false;
    bool keep = false;
    std::string web_address = "127.0.0.1";
    int web_port = 0;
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
        } else if (arg == "--web" && i + 1 < argc) {
            web = true;
            if (!ParseWebAddress(argv[++i], web_address, web_port)) {
                (void)std::fprintf(stderr, "torvi-sim: --web takes [ADDRESS:]PORT, not %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--keep") {
            keep = true;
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
    if (keep && !web) {
        (void)std::fprintf(stderr, "torvi-sim: --keep needs --web\n");
        return 2;
    }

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

#ifdef TORVI_SIM_WEB
    // The page's socket is made before the namespaces are entered: it stays in the network the
    // caller's browser is in, while the command gets the private one.
    std::unique_ptr<sim::web::WebView> view;
    if (web) {
        try {
            sim::web::WebOptions web_options;
            web_options.address = web_address;
            web_options.port = web_port;
            view = std::make_unique<sim::web::WebView>(web_options);
        } catch (const std::exception &e) {
            (void)std::fprintf(stderr, "torvi-sim: --web: %s\n", e.what());
            return 2;
        }
    }
#else
    if (web) {
        (void)std::fprintf(stderr, "torvi-sim: this build has no web view (--web)\n");
        return 2;
    }
#endif

    std::string why = sim::EnterSandbox();
    if (!why.empty()) {
        (void)std::fprintf(stderr, "torvi-sim: cannot enter the private namespaces: %s\n", why.c_str());
        return 2;
    }
    int status = 0;
    try {
        sim::Terminal terminal(options);
#ifdef TORVI_SIM_WEB
        // Taken off before the terminal goes, whichever way this block is left.
        struct StopView {
            std::unique_ptr<sim::web::WebView> &view;
            ~StopView() {
                if (view) view.reset();
            }
        } stop_view{view};
        if (view) view->Watch(terminal);
#endif
        for (const auto &[name, arg] : devices) {
            const sim::Preset *preset = sim::FindPreset(name);
            if (!preset) {
                (void)std::fprintf(stderr, "torvi-sim: no device named %s (see --devices)\n", name.c_str());
                return 2;
            }
#ifdef TORVI_SIM_WEB
            if (view) view->BeginPreset(*preset, arg);
            preset->add(terminal, arg);
            if (view) view->EndPreset();
#else
            preset->add(terminal, arg);
#endif
        }
#ifdef TORVI_SIM_WEB
        if (view) {
            view->Start();
            (void)std::fprintf(stderr, "torvi-sim: the terminal's page: %s\n", view->url().c_str());
        }
#endif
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
        g_child = -1;
        // The devices finish what the command sent them before the terminal goes down (or before
        // the kept page shows their final state).
        for (const std::string &why : sim::FinishDevices(std::chrono::seconds(5))) {
            (void)std::fprintf(stderr, "torvi-sim: %s\n", why.c_str());
        }
        if (keep) {
            (void)std::fprintf(stderr, "torvi-sim: %s ended; the page stays up until Ctrl-C\n", argv[i]);
            // The signal may land on any thread: look at the flag rather than wait for it here.
            while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "torvi-sim: %s\n", e.what());
        return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
