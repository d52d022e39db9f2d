// The demo: a simulated terminal on which every family shows its main job. First the customer display:
// the library lists it, writes a message and a BMP picture to it, and notices when it is unplugged
// (the simulated panel shows what the display would show); then each family's registered step.
#include <unistd.h>

#include <algorithm>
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
    std::printf("Simulated terminal: a customer display (144 x 32 dots) on USB.\n\n");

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

    char dir[] = "/tmp/torvi-demo-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string bmp = std::string(dir) + "/thanks.bmp";
    if (!draw_picture(bmp, AL_CDx_GetWidth(), AL_CDx_GetHeight())) {
        std::fprintf(stderr, "ImageMagick's convert could not draw the picture\n");
        return 1;
    }
    const std::size_t before = panel.RequestCount();
    r = AL_CDx_WriteBmpFile(bmp.c_str());
    std::printf("AL_CDx_WriteBmpFile(\"thanks.bmp\") = %d (%s), in %zu requests; the panel:\n", r,
                result_text(r), panel.RequestCount() - before);
    std::remove(bmp.c_str());
    rmdir(dir);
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

int run_demo() {
    sim::Terminal terminal;
    int failed = display_step(terminal);
    std::stable_sort(steps().begin(), steps().end(),
                     [](const RegisteredStep &a, const RegisteredStep &b) { return a.order < b.order; });
    for (const RegisteredStep &s : steps()) {
        std::printf("\n==== %s ====\n\n", s.name);
        if (s.step(terminal) != 0) {
            std::printf("demo: the %s step failed\n", s.name);
            failed = 1;
        }
    }
    return failed;
}

}  // namespace

bool demo::RegisterStep(int order, const char *name, Step step) {
    steps().push_back({order, name, step});
    return true;
}

int main() {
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
