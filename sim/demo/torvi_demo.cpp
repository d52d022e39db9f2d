// The demo: a simulated terminal on which every family shows its main job. First the customer display:
// the library lists it, writes a message and a BMP picture to it, and notices when it is unplugged
// (the simulated panel shows what the display would show); then each family's registered step.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/io.h"
#include "sim/model.h"
#include "sim/models/customer_display.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"

extern char **environ;

namespace {

void list_peripherals() {
    AL_Device *list = AL_GetUSBDeviceList();
    std::printf("AL_GetUSBDeviceList():\n");
    if (list == nullptr) {
        std::printf("    (no peripherals)\n");
    }
    for (const AL_Device *d = list; d != nullptr; d = d->next) {
        std::printf("    bus %d device %d  %04x:%04x  %s %s\n", d->info.usb.bus, d->info.usb.device,
                    d->info.usb.vendor_id, d->info.usb.product_id, d->info.usb.manufacturer,
                    d->info.usb.product);
    }
    AL_FreeDeviceList(list);
}

AL_Device *find_display(AL_Device *list) {
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (std::strcmp(d->info.usb.product, "Customer Display") == 0) {
            return d;
        }
    }
    return nullptr;
}

// A 1-bit BMP picture of the display's size, drawn by ImageMagick: a framed greeting when a font is
// at hand, a few shapes otherwise.
bool draw_picture(const std::string &path, int width, int height) {
    const std::string convert = access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string frame = "rectangle 0,0 " + std::to_string(width - 1) + "," + std::to_string(height - 1);
    const std::string inner = "rectangle 2,2 " + std::to_string(width - 3) + "," + std::to_string(height - 3);
    const char *font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    if (access(font, R_OK) == 0 &&
        sim::RunProgram({convert,       "-size",       size,     "xc:white",  "+antialias", "-fill",
                         "black",       "-draw",       frame,    "-fill",     "white",      "-draw",
                         inner,         "-fill",       "black",  "-font",     font,         "-pointsize",
                         "17",          "-gravity",    "center", "-annotate", "+0+0",       "THANK YOU",
                         "-monochrome", "BMP3:" + path})) {
        return true;
    }
    return sim::RunProgram({convert,
                            "-size",
                            size,
                            "xc:white",
                            "+antialias",
                            "-fill",
                            "black",
                            "-draw",
                            frame,
                            "-fill",
                            "white",
                            "-draw",
                            inner,
                            "-fill",
                            "black",
                            "-draw",
                            "circle 20,16 20,6",
                            "-draw",
                            "rectangle 40,8 100,24",
                            "-draw",
                            "line 110,26 136,6",
                            "-monochrome",
                            "BMP3:" + path});
}

const char *result_text(int result) {
    switch (result) {
        case 0:
            return "done";
        case -1:
            return "refused";
        case -2:
            return "no reply";
        case -3:
            return "not open";
        case -5:
            return "no device";
        case -6:
            return "bad argument";
        case -9:
            return "file not shown";
        default:
            return "failed";
    }
}

struct RegisteredStep {
    int order;
    const char *name;
    demo::Step step;
};

std::vector<RegisteredStep> &steps() {
    static std::vector<RegisteredStep> registered;
    return registered;
}

int display_step(sim::Terminal &terminal) {
    using namespace std::chrono_literals;
    auto display = terminal.Plug(sim::CustomerDisplaySpec());
    sim::CustomerDisplayModel &panel = terminal.Attach<sim::CustomerDisplayModel>(*display, 0, 0);
    std::printf("A customer display (144 x 32 dots) on USB.\n\n");

    list_peripherals();

    AL_Device *list = AL_GetUSBDeviceList();
    int r = AL_CDx_Open(0, find_display(list));
    AL_FreeDeviceList(list);
    std::printf("\nAL_CDx_Open(0, customer display) = %d (%s): %d x %d dots\n", r, result_text(r),
                AL_CDx_GetWidth(), AL_CDx_GetHeight());
    if (r != 0) {
        return 1;
    }
    r = AL_CDx_SetBacklight(1);
    std::printf("AL_CDx_SetBacklight(1) = %d (%s)\n", r, result_text(r));
    static const char kMessage[] = "TOTAL  12.50";
    r = AL_CDx_WriteMsg(reinterpret_cast<const uint8_t *>(kMessage), static_cast<int>(std::strlen(kMessage)));
    std::printf("AL_CDx_WriteMsg(\"%s\") = %d (%s): the display shows \"%s\"\n", kMessage, r, result_text(r),
                panel.Panel().text().c_str());

    const std::string bmp = demo::OutputDir() + "/display-thanks.bmp";
    if (!draw_picture(bmp, AL_CDx_GetWidth(), AL_CDx_GetHeight())) {
        std::fprintf(stderr, "ImageMagick's convert could not draw the picture\n");
        return 1;
    }
    const std::size_t before = panel.RequestCount();
    r = AL_CDx_WriteBmpFile(bmp.c_str());
    std::printf("AL_CDx_WriteBmpFile(\"%s\") = %d (%s), in %zu requests; the panel:\n", bmp.c_str(), r,
                result_text(r), panel.RequestCount() - before);
    std::printf("%s", panel.Panel().art().c_str());

    std::printf("\nUnplugging the customer display...\n");
    const auto unplugged = std::chrono::steady_clock::now();
    terminal.Unplug(display);
    int clear = AL_CDx_Clear();
    while (clear != -3 && std::chrono::steady_clock::now() - unplugged < 3s) {
        std::this_thread::sleep_for(1ms);
        clear = AL_CDx_Clear();
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - unplugged);
    std::printf(
        "AL_CDx_Clear() = %d (%s): the library closed the display's channel %.1f ms after the unplug\n",
        clear, result_text(clear), static_cast<double>(waited.count()) / 1000.0);
    r = AL_CDx_Open(0, nullptr);
    std::printf("AL_CDx_Open(0, any display) = %d (%s)\n\n", r, result_text(r));
    list_peripherals();
    AL_CDx_Close();
    return clear == -3 ? 0 : 1;
}

std::string g_output_dir;

// The names the steps give their pictures; the folder may hold other files, which stay.
bool is_demo_picture(const std::string &name) {
    const bool numbered = (name.rfind("receipt-", 0) == 0 || name.rfind("label-", 0) == 0) &&
                          name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
    return numbered || name == "display-thanks.bmp";
}

// The pictures the steps left, by name.
std::vector<std::string> pictures() {
    std::vector<std::string> names;
    DIR *dir = opendir(g_output_dir.c_str());
    if (dir == nullptr) {
        return names;
    }
    for (const dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (is_demo_picture(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The pictures of an earlier run go, so that the folder shows this run's alone.
void remove_old_pictures() {
    for (const std::string &name : pictures()) {
        std::string path = g_output_dir;
        path += "/";
        path += name;
        (void)std::remove(path.c_str());
    }
}

int run_demo() {
    sim::Terminal terminal;
    std::stable_sort(steps().begin(), steps().end(),
                     [](const RegisteredStep &a, const RegisteredStep &b) { return a.order < b.order; });
    steps().insert(steps().begin(), RegisteredStep{0, "customer display", display_step});
    std::vector<std::string> failed;
    for (const RegisteredStep &s : steps()) {
        std::printf("%s==== %s ====\n\n", &s == &steps().front() ? "" : "\n", s.name);
        (void)std::fflush(stdout);
        if (s.step(terminal) != 0) {
            std::printf("demo: the %s step failed\n", s.name);
            failed.emplace_back(s.name);
        }
    }
    std::string files;
    for (const std::string &name : pictures()) {
        files += (files.empty() ? "" : ", ") + name;
    }
    std::printf("\n");
    if (failed.empty()) {
        std::printf("demo: all %zu steps succeeded; their pictures are in %s/ (%s)\n", steps().size(),
                    g_output_dir.c_str(), files.empty() ? "none saved" : files.c_str());
        return 0;
    }
    std::string names;
    for (const std::string &name : failed) {
        names += (names.empty() ? "" : ", ") + name;
    }
    std::printf("demo: %zu of %zu steps failed (%s); the pictures made are in %s/\n", failed.size(),
                steps().size(), names.c_str(), g_output_dir.c_str());
    return 1;
}

}  // namespace

bool demo::RegisterStep(int order, const char *name, Step step) {
    steps().push_back({order, name, step});
    return true;
}

const std::string &demo::OutputDir() {
    return g_output_dir;
}

// torvi-demo [DIR]: the pictures go to DIR (default "demo-output"), made when missing.
int main(int argc, char **argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: torvi-demo [PICTURE_FOLDER]\n");
        return 2;
    }
    g_output_dir = argc == 2 ? argv[1] : "demo-output";
    while (g_output_dir.size() > 1 && g_output_dir.back() == '/') {
        g_output_dir.pop_back();
    }
    for (std::size_t at = g_output_dir.find('/', 1);; at = g_output_dir.find('/', at + 1)) {
        const std::string part = g_output_dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "torvi-demo: cannot make the picture folder %s: %s\n", part.c_str(),
                         std::strerror(errno));
            return 1;
        }
        if (at == std::string::npos) {
            break;
        }
    }
    remove_old_pictures();
    const std::string why = sim::EnterSandbox();
    if (!why.empty()) {
        std::fprintf(stderr, "torvi-demo: cannot enter the simulated terminal's private namespaces: %s\n",
                     why.c_str());
        return 2;
    }
    try {
        return run_demo();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "torvi-demo: %s\n", e.what());
        return 1;
    }
}
