// torvi list: the attached USB devices as a tree; torvi watch: hot-plug events as they come.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "devices.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

using Json = nlohmann::ordered_json;

std::string hex4(int value) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value) & 0xFFFFU);
    return text;
}

std::string text_or(const char *text, const char *fallback = "") {
    return text != nullptr ? text : fallback;
}

std::vector<const usb_interface *> interfaces_of(const usb_device *d) {
    std::vector<const usb_interface *> out;
    for (int c = 0; c < d->config_count && d->configs != nullptr && d->configs[c] != nullptr; ++c) {
        const usb_config *cfg = d->configs[c];
        for (int i = 0; i < cfg->interface_count && cfg->interfaces[i] != nullptr; ++i) {
            out.push_back(cfg->interfaces[i]);
        }
    }
    return out;
}

std::vector<const usb_device *> children_of(const usb_device *d) {
    std::vector<const usb_device *> out;
    for (int i = 0; i < d->max_children && d->children != nullptr && d->children[i] != nullptr; ++i) {
        out.push_back(d->children[i]);
    }
    std::sort(out.begin(), out.end(),
              [](const usb_device *a, const usb_device *b) { return a->port < b->port; });
    return out;
}

// A device whose parent is not in the listing is shown at the top, as a root hub is.
std::vector<const usb_device *> tops(const usb_device *list) {
    std::vector<const usb_device *> out;
    for (const usb_device *d = list; d != nullptr; d = d->next) {
        if (d->parent == nullptr) {
            out.push_back(d);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const usb_device *a, const usb_device *b) { return a->bus < b->bus; });
    return out;
}

Json device_json(const usb_device *d) {
    Json j = {{"path", port_path(d)},
              {"bus", d->bus},
              {"device", d->number},
              {"level", d->level},
              {"port", d->level > 0 ? d->port + 1 : 0},
              {"vendor_id", hex4(d->vendor_id)},
              {"product_id", hex4(d->product_id)},
              {"manufacturer", text_or(d->manufacturer)},
              {"product", text_or(d->product)},
              {"serial", text_or(d->serial)},
              {"speed_mbps", d->speed},
              {"class", parse_usb_class_code(d->class_code)},
              {"own_make", is_own_make(d)}};
    Json ifs = Json::array();
    for (const usb_interface *i : interfaces_of(d)) {
        ifs.push_back({{"number", i->number},
                       {"class_code", i->class_code},
                       {"class", parse_usb_class_code(i->class_code)},
                       {"driver", text_or(i->driver, "(none)")},
                       {"node", i->node != nullptr ? Json(i->node) : Json(nullptr)}});
    }
    j["interfaces"] = ifs;
    Json kids = Json::array();
    for (const usb_device *c : children_of(d)) {
        kids.push_back(device_json(c));
    }
    j["children"] = kids;
    return j;
}

void print_device(const usb_device *d, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    std::string strings = text_or(d->manufacturer);
    if (d->product != nullptr) {
        strings += (strings.empty() ? "" : " ") + std::string(d->product);
    }
    if (d->serial != nullptr) {
        strings += ", serial " + std::string(d->serial);
    }
    if (d->level == 0) {
        std::printf("%sBus %03d: %s:%s %s, %dM\n", indent.c_str(), d->bus, hex4(d->vendor_id).c_str(),
                    hex4(d->product_id).c_str(), strings.c_str(), d->speed);
    } else {
        std::printf("%s|__ Port %d (%s): Dev %d, %s:%s %s, %dM\n", indent.c_str(), d->port + 1,
                    port_path(d).c_str(), d->number, hex4(d->vendor_id).c_str(), hex4(d->product_id).c_str(),
                    strings.c_str(), d->speed);
    }
    for (const usb_interface *i : interfaces_of(d)) {
        if (d->class_code == 9 || i->class_code == 9) {
            continue;  // a hub's own interface says nothing a person needs
        }
        std::printf("%s    If %d: %s, Driver=%s%s%s\n", indent.c_str(), i->number,
                    parse_usb_class_code(i->class_code), text_or(i->driver, "(none)").c_str(),
                    i->node != nullptr ? ", " : "", i->node != nullptr ? i->node : "");
    }
    for (const usb_device *c : children_of(d)) {
        print_device(c, depth + 1);
    }
}

void run_list(Context &ctx) {
    UsbTree tree = read_tree();
    if (!tree && !check_listing(ctx)) {
        return;
    }
    if (ctx.json) {
        Json devices = Json::array();
        for (const usb_device *d : tops(tree.get())) {
            devices.push_back(device_json(d));
        }
        ctx.out["devices"] = devices;
        return;
    }
    if (!tree) {
        std::printf("no USB devices\n");
        return;
    }
    for (const usb_device *d : tops(tree.get())) {
        print_device(d, 0);
    }
}

// The monitor's callbacks run on its thread; the main thread waits in sigwait for the end.
std::mutex g_print_lock;
bool g_json = false;
std::atomic<int> g_events_left{-1};

void report_event(const char *action, int bus, int device, const char *name) {
    Json e = {{"event", action}, {"bus", bus}, {"device", device}, {"name", name != nullptr ? name : ""}};
    if (std::string(action) == "add") {
        UsbTree tree = read_tree();
        for (const usb_device *d = tree.get(); d != nullptr; d = d->next) {
            if (d->bus == bus && d->number == device) {
                e["vendor_id"] = hex4(d->vendor_id);
                e["product_id"] = hex4(d->product_id);
                e["manufacturer"] = text_or(d->manufacturer);
                e["product"] = text_or(d->product);
                e["serial"] = text_or(d->serial);
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_print_lock);
        if (g_json) {
            std::printf("%s\n", e.dump().c_str());
        } else {
            std::string line = std::string(action) + " " + e["name"].get<std::string>() + ": bus " +
                               std::to_string(bus) + " device " + std::to_string(device);
            if (e.contains("vendor_id")) {
                line += ", " + e["vendor_id"].get<std::string>() + ":" + e["product_id"].get<std::string>() +
                        " " + e["manufacturer"].get<std::string>() + " " + e["product"].get<std::string>();
            }
            std::printf("%s\n", line.c_str());
        }
        (void)std::fflush(stdout);
    }
    if (g_events_left.load() > 0 && g_events_left.fetch_sub(1) == 1) {
        (void)kill(getpid(), SIGUSR1);
    }
}

void on_plugin(int bus, int device, const char *name) {
    report_event("add", bus, device, name);
}

void on_plugout(int bus, int device, const char *name) {
    report_event("remove", bus, device, name);
}

void run_watch(Context &ctx, int count) {
    g_json = ctx.json;
    g_events_left.store(count > 0 ? count : -1);
    // Blocked before the monitor thread starts, so that it inherits the mask and sigwait gets them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int rc = linux_netlink_start_monitor(on_plugin, on_plugout);
    if (rc != 0) {
        ctx.fail(kExitFailure, "cannot listen to the kernel's hot-plug events");
        return;
    }
    (void)std::fprintf(stderr, "torvi watch: watching USB hot-plug events; Ctrl-C stops\n");
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    (void)linux_netlink_stop_monitor();
    // watch prints its events as lines as they come; there is no closing document.
    ctx.json = false;
}

}  // namespace

void add_list_verbs(CLI::App &app, Context &ctx) {
    add_verb(app, "list", "List the attached USB devices as a tree with the device nodes the library opens",
             ctx, [&ctx] { run_list(ctx); });
    static int count = 0;
    CLI::App *watch = add_verb(app, "watch",
                               "Print USB hot-plug events as they come (one JSON object a line with --json), "
                               "until interrupted",
                               ctx, [&ctx] { run_watch(ctx, count); });
    watch->add_option("-c,--count", count, "Stop after this many events (1 or more)")->check(at_least_one());
}

}  // namespace torvi_cli
