// torvi scale: the label scale board's weighing unit: weights (once or as they change), tare, zero
// and the unit; torvi update scale: the board's firmware.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// The decimal the board meant: the shortest text that reads back as the same float ("1.234", not
// the double 1.2339999675750732 the float widens to).
std::string number(float value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("nan");
}

// The same decimal as a JSON number: the double nearest to the text, which JSON writes as the text.
Json decimal(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return std::strtod(number(value).c_str(), nullptr);
}

// The weight in whole grams, for the units that are metric; null for the others.
Json grams(const OpscaleWeight &w) {
    const std::string unit = w.unit != nullptr ? w.unit : "";
    const double factor = unit == "g" ? 1.0 : unit == "kg" ? 1e3 : unit == "t" ? 1e6 : 0.0;
    if (factor == 0.0 || !std::isfinite(w.weight)) {
        return nullptr;
    }
    return static_cast<long long>(std::llround(std::strtod(number(w.weight).c_str(), nullptr) * factor));
}

Json weight_json(const OpscaleWeight &w) {
    return {{"weight", decimal(w.weight)},
            {"unit", w.unit != nullptr ? w.unit : ""},
            {"grams", grams(w)},
            {"value1", decimal(w.value1)},
            {"value2", decimal(w.value2)},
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

bool same_weight(const OpscaleWeight &a, const OpscaleWeight &b) {
    return weight_text(a) == weight_text(b) && number(a.value1) == number(b.value1) &&
           number(a.value2) == number(b.value2) && a.flags_clear == b.flags_clear;
}

// The watch prints from the link's reader thread and, for the first weight, from the main thread.
std::mutex g_print_lock;
bool g_json = false;
bool g_printed_any = false;
OpscaleWeight g_last{};
std::atomic<int> g_left{-1};

void print_weight(const OpscaleWeight &w) {
    {
        std::lock_guard<std::mutex> hold(g_print_lock);
        if (g_printed_any && same_weight(w, g_last)) {
            return;  // the first report after the start repeats the weight read at once
        }
        g_printed_any = true;
        g_last = w;
        std::printf("%s\n", g_json ? weight_json(w).dump().c_str() : ("weight: " + weight_text(w)).c_str());
        (void)std::fflush(stdout);
    }
    if (g_left.load() > 0 && g_left.fetch_sub(1) == 1) {
        (void)kill(getpid(), SIGUSR1);
    }
}

void on_weight(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3, int flags_clear,
               float weight, float value1, float value2, const char *unit) {
    print_weight(
        {flag0, mode_set, mode2, flag2_clear, flag1, flag3, flags_clear, weight, value1, value2, unit});
}

// The board's weight report rate while a watch runs: the reports are what the watch follows.
constexpr int kWatchRate = 10;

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
    print_weight(w);
    if (g_left.load() == 0) {
        ctx.json = false;
        return;
    }
    // The library sends no rate request when it believes the board reports already; a board left at
    // rate 0 (by an interrupted update, or another program) would then report nothing. The request
    // goes out here whatever the library believes, and the rate it believes is sent again at the end.
    const int noted = AL_LabelScale_GetFrequency();
    AL_OpScale_SetWeightChangeCallback(on_weight);
    if (!ctx.check(AL_OpScale_SetFrequency_Priv(kWatchRate))) {
        AL_OpScale_SetWeightChangeCallback(nullptr);
        ctx.json = false;
        return;
    }
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    AL_OpScale_SetWeightChangeCallback(nullptr);
    (void)AL_OpScale_SetFrequency_Priv(static_cast<unsigned int>(noted));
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

// A firmware file: a header of this many bytes that is not sent, then the image; the two bytes at
// kTagOffset name the board the firmware is for (the first two of the board's firmware tag).
constexpr long kFirmwareHeader = 8192;
constexpr long kTagOffset = 17492;
// How long the library waits for the board on USB to come back as its update device.
constexpr int kUpdateDeviceWaitSeconds = 60;
constexpr const char *kUpdateProduct = "Update-Printer";

std::string tag_text(const std::uint8_t *tag) {
    std::string text;
    for (int i = 0; i < 2; ++i) {
        if (tag[i] >= 0x20 && tag[i] < 0x7F) {
            text += static_cast<char>(tag[i]);
        } else {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", tag[i]);
            text += hex;
        }
    }
    return "\"" + text + "\"";
}

// The file's own checks, made before anything is sent: readable, long enough to hold an image,
// and (when the board tells its tag) meant for this board.
bool check_firmware_file(Context &ctx, const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ctx.fail(kExitFile, "cannot read " + file + ": " + std::strerror(errno), AL_ERR_FILE);
        return false;
    }
    in.seekg(0, std::ios::end);
    const long size = static_cast<long>(in.tellg());
    if (size <= kFirmwareHeader) {
        ctx.fail(kExitMalformed,
                 file + " is not a firmware file for the label scale board: it holds " +
                     std::to_string(size) +
                     " bytes, and a firmware file is a header of 8192 bytes followed by the image",
                 AL_ERR_MALFORMED);
        return false;
    }
    M3DeviceInfo board{};
    if (AL_OpScale_GetM3DeviceInfo(&board) != 0) {
        return true;  // the board does not tell its tag: the library sends the file unchecked
    }
    std::uint8_t tag[2] = {};
    in.seekg(kTagOffset);
    if (!in.read(reinterpret_cast<char *>(tag), sizeof tag)) {
        ctx.fail(kExitMalformed,
                 file + " is not a firmware file for this board: it ends before its board tag (at byte " +
                     std::to_string(kTagOffset) + ")",
                 AL_ERR_MALFORMED);
        return false;
    }
    if (std::memcmp(tag, board.firmware_tag, 2) != 0) {
        ctx.out["file_tag"] = tag_text(tag);
        ctx.out["board_tag"] = tag_text(board.firmware_tag);
        ctx.fail(kExitMalformed,
                 file + " is firmware for another board: its board tag is " + tag_text(tag) +
                     ", and this board takes " + tag_text(board.firmware_tag) + "; nothing was sent",
                 AL_ERR_MALFORMED);
        return false;
    }
    return true;
}

// Whether the board's update device was seen on USB while the update ran.
class UpdateDeviceWatch {
  public:
    UpdateDeviceWatch()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(lock_);
              while (!done_ && !seen_.load()) {
                  hold.unlock();
                  AL_Device *found = usb_GetDeviceList(nullptr, kUpdateProduct, nullptr, 0);
                  seen_.store(found != nullptr);
                  AL_FreeDeviceList(found);
                  hold.lock();
                  wake_.wait_for(hold, std::chrono::milliseconds(200), [this] { return done_; });
              }
          }) {}
    ~UpdateDeviceWatch() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    UpdateDeviceWatch(const UpdateDeviceWatch &) = delete;
    UpdateDeviceWatch &operator=(const UpdateDeviceWatch &) = delete;
    bool seen() const { return seen_.load(); }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

// The scale needs the link open for the update; on USB the library closes it, waits for the board's
// update device and opens the scale again on the normal board, which the close here ends.
void run_update_scale(Context &ctx, const ScaleOptions &options, const std::string &file) {
    OpenScale scale(ctx, options);
    if (!scale || !check_firmware_file(ctx, file)) {
        return;
    }
    const AL_Device *link = AL_LabelScale_Info();
    const bool on_usb = link != nullptr && link->kind == AL_DEVICE_USB &&
                        std::string(link->info.usb.product) != kUpdateProduct;
    const int noted = AL_LabelScale_GetFrequency();
    if (on_usb && !ctx.json) {
        (void)std::fprintf(
            stderr,
            "torvi update scale: the board restarts in its update mode; waiting up to %d s for "
            "it to come back on USB as \"%s\"\n",
            kUpdateDeviceWaitSeconds, kUpdateProduct);
    }
    int rc = 0;
    bool update_device_seen = false;
    {
        TransferGuard guard("update scale",
                            "in update mode with part of its firmware written and its weight reports off",
                            "run \"torvi update scale " + file + "\" again to finish the update",
                            AL_OpScale_GetUpdateProgress);
        std::optional<UpdateDeviceWatch> watch;
        if (on_usb) {
            watch.emplace();
        }
        ProgressReport progress(ctx.json, AL_OpScale_GetUpdateProgress);
        rc = AL_OpScale_UpdateFirmware(file.c_str());
        update_device_seen = watch.has_value() && watch->seen();
    }
    // The board reports weights again at the rate the library holds, whatever way the update ended
    // (the library sends nothing when it believes the rate unchanged).
    if (AL_LabelScale_isOpen() != 0) {
        (void)AL_OpScale_SetFrequency_Priv(static_cast<unsigned int>(noted));
    }
    ctx.out["progress_percent"] = AL_OpScale_GetUpdateProgress();
    if (rc == AL_ERR_REFUSED && on_usb && !update_device_seen) {
        ctx.fail(kExitNoReply,
                 "time-out: the board left for its update mode but did not come back on USB as \"" +
                     std::string(kUpdateProduct) + "\" within " + std::to_string(kUpdateDeviceWaitSeconds) +
                     " s; no firmware was sent. Unplug the board, plug it back and try again",
                 rc);
        return;
    }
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
    CLI::Option *watch_flag =
        weigh->add_flag("-w,--watch", watch, "Follow the weight as it changes, until interrupted");
    weigh->add_option("-c,--count", count, "With --watch: stop after this many weights (1 or more)")
        ->check(at_least_one())
        ->needs(watch_flag);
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
