// torvi scale: the label scale board's weighing unit: weights (once or as they change), tare, zero
// and the unit; torvi update scale: the board's firmware.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "boardline.h"
#include "progress.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

using Json = nlohmann::ordered_json;

// Unit codes the scale can be switched to.
constexpr unsigned int kSelectableUnits = 8;

struct ScaleOptions {
    int baud = 9600;  // for a serial line
};

class OpenScale : public OpenBoardUser {
  public:
    OpenScale(Context &ctx, const ScaleOptions &options)
        : OpenBoardUser(ctx, options.baud, AL_OpScale_Open, AL_OpScale_Close) {}
};

std::string number(float value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

Json weight_json(const OpscaleWeight &w) {
    return {{"weight", w.weight},
            {"unit", w.unit != nullptr ? w.unit : ""},
            {"value1", w.value1},
            {"value2", w.value2},
            {"flags",
             {{"flag0", w.flag0},
              {"mode_set", w.mode_set},
              {"mode2", w.mode2},
              {"flag2_clear", w.flag2_clear},
              {"flag1", w.flag1},
              {"flag3", w.flag3},
              {"flags_clear", w.flags_clear}}}};
}

// The record's flags as the board reports them; their meaning is the board's.
std::string weight_text(const OpscaleWeight &w) {
    return number(w.weight) + " " + (w.unit != nullptr ? w.unit : "") +
           "  [flag0=" + std::to_string(w.flag0) + " flag1=" + std::to_string(w.flag1) +
           " flag3=" + std::to_string(w.flag3) + " flag2_clear=" + std::to_string(w.flag2_clear) +
           " mode_set=" + std::to_string(w.mode_set) + " mode2=" + std::to_string(w.mode2) + "]";
}

std::mutex g_print_lock;
bool g_json = false;
std::atomic<int> g_left{-1};

void on_weight(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3, int flags_clear,
               float weight, float value1, float value2, const char *unit) {
    const OpscaleWeight w{flag0,       mode_set, mode2,  flag2_clear, flag1, flag3,
                          flags_clear, weight,   value1, value2,      unit};
    {
        std::lock_guard<std::mutex> hold(g_print_lock);
        std::printf("%s\n", g_json ? weight_json(w).dump().c_str() : ("weight: " + weight_text(w)).c_str());
        (void)std::fflush(stdout);
    }
    if (g_left.load() > 0 && g_left.fetch_sub(1) == 1) {
        (void)kill(getpid(), SIGUSR1);
    }
}

void run_weigh(Context &ctx, const ScaleOptions &options, bool watch, int count) {
    sigset_t stop;
    if (watch) {
        // Blocked before the link's reader thread starts, so that sigwait below gets them.
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    }
    OpenScale scale(ctx, options);
    if (!scale) {
        return;
    }
    OpscaleWeight w{};
    if (!ctx.check(AL_OpScale_ReadWeight(&w))) {
        return;
    }
    if (!watch) {
        ctx.out.update(weight_json(w));
        ctx.say("weight: " + weight_text(w));
        return;
    }
    g_json = ctx.json;
    g_left.store(count > 0 ? count : -1);
    (void)std::fprintf(stderr, "torvi scale weigh: following the weight; Ctrl-C stops\n");
    AL_OpScale_SetWeightChangeCallback(on_weight);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    AL_OpScale_SetWeightChangeCallback(nullptr);
    ctx.json = false;  // the weights went out as lines
}

void run_call(Context &ctx, const ScaleOptions &options, int (*action)(), const char *done) {
    OpenScale scale(ctx, options);
    if (scale && ctx.check(action())) {
        ctx.say(done);
    }
}

void run_unit(Context &ctx, const ScaleOptions &options, const std::string &unit) {
    unsigned int code = kSelectableUnits;
    for (unsigned int c = 0; c < kSelectableUnits; ++c) {
        if (unit == _getUnit(c) || unit == std::to_string(c)) {
            code = c;
        }
    }
    if (code == kSelectableUnits) {
        std::string names;
        for (unsigned int c = 0; c < kSelectableUnits; ++c) {
            names += std::string(c > 0 ? ", " : "") + _getUnit(c);
        }
        ctx.fail(kExitUsage, "unit " + unit + " cannot be chosen; the scale takes " + names);
        return;
    }
    OpenScale scale(ctx, options);
    if (scale && ctx.check(AL_OpScale_SetUnit(code))) {
        ctx.out["unit"] = _getUnit(code);
        ctx.say(std::string("unit ") + _getUnit(code));
    }
}

// The scale needs the link open for the update; on USB the library closes it, waits for the board's
// update device and opens the scale again on the normal board, which the close here ends.
void run_update_scale(Context &ctx, const ScaleOptions &options, const std::string &file) {
    OpenScale scale(ctx, options);
    if (!scale) {
        return;
    }
    int rc = 0;
    {
        ProgressReport progress(ctx.json, AL_OpScale_GetUpdateProgress);
        rc = AL_OpScale_UpdateFirmware(file.c_str());
    }
    ctx.out["progress_percent"] = AL_OpScale_GetUpdateProgress();
    if (ctx.check(rc)) {
        ctx.out["updated"] = file;
        ctx.say("label scale board firmware updated from " + file);
    }
}

}  // namespace

void add_scale_verbs(CLI::App &app, Context &ctx) {
    static ScaleOptions options;
    static bool watch = false;
    static int count = 0;
    static std::string unit;

    CLI::App *scale = app.add_subcommand(
        "scale", "The label scale board's weighing unit (--device /dev/PATH for a serial line, or on USB)");
    scale->require_subcommand(1);
    add_baud_option(*scale, options.baud);
    CLI::App *weigh = add_verb(*scale, "weigh", "The weight, its unit and flags; with --watch each change",
                               ctx, [&ctx] { run_weigh(ctx, options, watch, count); });
    weigh->add_flag("-w,--watch", watch, "Follow the weight as it changes, until interrupted");
    weigh->add_option("-c,--count", count, "With --watch: stop after this many changes")
        ->check(CLI::PositiveNumber);
    add_verb(*scale, "tare", "Tare the weight on the scale", ctx,
             [&ctx] { run_call(ctx, options, AL_OpScale_Tare, "tared"); });
    add_verb(*scale, "zero", "Set the scale to zero", ctx,
             [&ctx] { run_call(ctx, options, AL_OpScale_Zero, "zeroed"); });
    CLI::App *unit_verb = add_verb(*scale, "unit", "Switch the weighing unit (g, kg, ... or its code 0 to 7)",
                                   ctx, [&ctx] { run_unit(ctx, options, unit); });
    unit_verb->add_option("UNIT", unit, "Unit name or code")->required();

    static ScaleOptions update_options;
    static std::string file;
    CLI::App *update = add_verb(update_group(app), "scale",
                                "Update the label scale board's firmware from a firmware file (--device "
                                "/dev/PATH for a serial line, or on USB)",
                                ctx, [&ctx] { run_update_scale(ctx, update_options, file); });
    add_baud_option(*update, update_options.baud);
    update->add_option("FILE", file, "Firmware file (a header of 8192 bytes, then the image)")->required();
}

}  // namespace torvi_cli
