// The demo's weighing step: a label scale board on the serial line "/dev/ttyS1" at 9600 baud, goods
// put on the scale and taken off, the weight-change callback's reports as they arrive, then tare and
// zero.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/models/label_scale_board.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::condition_variable g_changed;
int g_reports = 0;
float g_weight = 0;

void on_weight(int stable, int, int, int, int, int, int, float weight, float, float, const char *unit) {
    std::printf("    callback: %8.3f %s%s\n", static_cast<double>(weight), unit,
                stable != 0 ? "" : " (moving)");
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ++g_reports;
        g_weight = weight;
    }
    g_changed.notify_all();
}

// Waits until the callback reported `weight`.
bool heard(float weight) {
    std::unique_lock<std::mutex> hold(g_lock);
    return g_changed.wait_for(hold, 3s, [weight] { return g_reports > 0 && g_weight == weight; });
}

int scale_step(sim::Terminal &terminal) {
    auto line = terminal.AddSerial("/dev/ttyS1");
    sim::LabelScaleBoardModel &board = terminal.Attach<sim::LabelScaleBoardModel>(*line, line);
    std::printf("A label scale board on the serial line /dev/ttyS1.\n\n");
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strcpy(d.info.serial.path, "/dev/ttyS1");
    d.info.serial.baud = 9600;
    int r = AL_OpScale_Open(&d);
    std::printf("AL_OpScale_Open(/dev/ttyS1 at 9600 baud) = %d\n", r);
    if (r != 0) {
        return 1;
    }
    std::printf("AL_OpScale_GetOPBoxVersion() = \"%s\"\n", AL_OpScale_GetOPBoxVersion());
    M3DeviceInfo info{};
    r = AL_OpScale_GetM3DeviceInfo(&info);
    std::printf("AL_OpScale_GetM3DeviceInfo() = %d: firmware %s, address %s, made %s\n", r, info.version,
                info.address, info.date_time);
    AL_OpScale_SetWeightChangeCallback(on_weight);
    std::printf(
        "AL_OpScale_SetWeightChangeCallback(): reports come 10 times a second, the callback hears "
        "changes only\n");
    bool ok = r == 0 && heard(0.0f);

    struct Goods {
        const char *what;
        std::int32_t grams;
    } goods[] = {{"a bag of apples", 1250}, {"and a melon", 3480}, {"the apples taken off", 2230}};
    for (const Goods &g : goods) {
        std::printf("  %s\n", g.what);
        board.Put(g.grams);
        ok = heard(static_cast<float>(g.grams / 1000.0)) && ok;
    }
    std::printf("  an empty box of 310 g on the scale, then tare\n");
    board.Put(2230 + 310);
    ok = heard(2.54f) && ok;
    r = AL_OpScale_Tare();
    std::printf("AL_OpScale_Tare() = %d\n", r);
    ok = r == 0 && heard(0.0f) && ok;
    std::printf("  everything off the scale\n");
    board.Put(0);
    ok = heard(-2.54f) && ok;
    r = AL_OpScale_ResetZero();
    std::printf("AL_OpScale_ResetZero() = %d\n", r);
    ok = r == 0 && ok;
    r = AL_OpScale_Zero();
    std::printf("AL_OpScale_Zero() = %d\n", r);
    ok = r == 0 && ok;
    OpscaleWeight w{};
    r = AL_OpScale_ReadWeight(&w);
    std::printf("AL_OpScale_ReadWeight() = %d: %.3f %s\n", r, static_cast<double>(w.weight), w.unit);
    ok = r == 0 && ok;
    AL_OpScale_Close();
    terminal.RemoveSerial(line);
    return ok ? 0 : 1;
}

const bool kRegistered = demo::RegisterStep(60, "label scale", scale_step);

}  // namespace
