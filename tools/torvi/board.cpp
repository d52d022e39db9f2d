// torvi board: the terminal board's co-processor (buzzer, versions, temperatures, clock), its power
// and battery state and its network address; torvi update coprocessor: its firmware.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "progress.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

const DeviceNeeds kCoprocessorNeeds{"board co-processor", 3, true, {"co-processor", "coprocessor"}};
// The Kb4n peripherals that answer the firmware version and the beep: any of the system's own HID
// devices but the co-processor and the boot loaders, which speak Kesp.
const DeviceNeeds kHidPeripheralNeeds{"HID peripheral",
                                      3,
                                      true,
                                      {"peripheral"},
                                      {"co-processor", "coprocessor", "boot", "update-printer"},
                                      true};

std::string hex_bytes(const std::uint8_t *data, int length) {
    std::string s;
    char byte[4];
    for (int i = 0; i < length; ++i) {
        (void)std::snprintf(byte, sizeof byte, "%s%02x", i > 0 ? " " : "", data[i]);
        s += byte;
    }
    return s;
}

// The chosen device (--device, or the family's default) is requested for the family's request type
// before the command runs: the family's own request without a descriptor then shares that
// registered handle instead of taking the first of the system's devices that opens.
class PinnedDevice {
  public:
    PinnedDevice(Context &ctx, unsigned int type, const DeviceNeeds &needs) {
        AL_Device device;
        if (!select_device(ctx, needs, device)) {
            return;
        }
        handle_ = AL_RequestDevice(&device, type);
        ok_ = handle_ != nullptr || check_open(ctx, AL_ERR_NO_DEVICE, device);
    }
    ~PinnedDevice() {
        if (handle_ != nullptr) {
            (void)AL_ReleaseDevice(handle_);
        }
    }
    PinnedDevice(const PinnedDevice &) = delete;
    PinnedDevice &operator=(const PinnedDevice &) = delete;
    explicit operator bool() const { return ok_; }

  private:
    io_device *handle_ = nullptr;
    bool ok_ = false;
};

void run_beep(Context &ctx, int kind) {
    PinnedDevice pin(ctx, AL_REQUEST_HID, kHidPeripheralNeeds);
    if (pin && ctx.check(AL_Buzzer_Beep(static_cast<unsigned>(kind)))) {
        ctx.out["beep"] = kind;
        ctx.say("beep " + std::to_string(kind));
    }
}

void run_version(Context &ctx) {
    ctx.out["library"] = AL_Version();
    ctx.say(std::string("library: ") + AL_Version());
    // The version is asked of the named device, else of each HID peripheral in turn (those whose
    // product says so first) until one answers: another device's silence is not a version.
    std::vector<FamilyDevice> asked;
    if (!ctx.device.empty()) {
        AL_Device device;
        if (!select_device(ctx, kHidPeripheralNeeds, device)) {
            return;
        }
        asked.push_back({device, place_of(device)});
    } else {
        asked = family_devices(kHidPeripheralNeeds);
        if (asked.empty()) {
            if (check_listing(ctx)) {
                ctx.fail(kExitNoDevice, "no HID peripheral is attached to ask for its firmware version");
            }
            return;
        }
    }
    std::string tried;
    for (FamilyDevice &d : asked) {
        const std::string firmware = AL_GetFirmwareVersion(&d.descriptor);
        const std::string name = std::string(d.descriptor.info.usb.product) + " at " + d.path;
        if (!firmware.empty()) {
            ctx.out["firmware"] = firmware;
            ctx.out["asked"] = {{"path", d.path}, {"product", d.descriptor.info.usb.product}};
            std::string line = "firmware: ";
            line += firmware;
            line += " (" + name + ")";
            ctx.say(line);
            return;
        }
        tried += (tried.empty() ? "" : ", ") + name;
    }
    ctx.fail(kExitNoReply, "no firmware version came back from " + tried +
                               "; name the peripheral to ask with --device (see \"torvi list\")");
}

// The co-processor's bytes are its own encoding; they are shown as they come.
void run_temperatures(Context &ctx, int bytes) {
    PinnedDevice pin(ctx, AL_REQUEST_HID_LONG, kCoprocessorNeeds);
    if (!pin) {
        return;
    }
    std::vector<std::uint8_t> head(static_cast<std::size_t>(bytes));
    std::vector<std::uint8_t> room(static_cast<std::size_t>(bytes));
    if (!ctx.check(AL_GetPrnHeadTemperature_Kesp(head.data(), bytes)) ||
        !ctx.check(AL_GetSurroundingTemperature_Kesp(room.data(), bytes))) {
        return;
    }
    ctx.out["print_head"] = hex_bytes(head.data(), bytes);
    ctx.out["surrounding"] = hex_bytes(room.data(), bytes);
    ctx.say("print head: " + hex_bytes(head.data(), bytes));
    ctx.say("surrounding: " + hex_bytes(room.data(), bytes));
}

void run_clock(Context &ctx, int bytes, const std::string &set) {
    PinnedDevice pin(ctx, AL_REQUEST_HID_LONG, kCoprocessorNeeds);
    if (!pin) {
        return;
    }
    if (!set.empty()) {
        byte_buffer *data = fromHex(set.c_str());
        if (data == nullptr || data->size == 0) {
            if (data != nullptr) {
                std::free(data->data);
                std::free(data);
            }
            ctx.fail(kExitUsage, "--set takes the clock's bytes in hexadecimal");
            return;
        }
        const int rc = AL_SetM3RTCTime_Kesp(data->data, static_cast<int>(data->size));
        std::free(data->data);
        std::free(data);
        if (!ctx.check(rc)) {
            return;
        }
        ctx.out["set"] = set;
        ctx.say("clock set");
        return;
    }
    std::vector<std::uint8_t> clock(static_cast<std::size_t>(bytes));
    if (ctx.check(AL_GetM3RTCTime_Kesp(clock.data(), bytes))) {
        ctx.out["clock"] = hex_bytes(clock.data(), bytes);
        ctx.say("clock: " + hex_bytes(clock.data(), bytes));
    }
}

void run_battery(Context &ctx) {
    static const char *const kStates[] = {"discharging", "charging", "full"};
    const int status = AL_GetBattStatus();
    const int capacity = AL_GetBattCapacity();
    const char *state = status >= 0 && status <= 2 ? kStates[status] : "unknown";
    ctx.out["status"] = {{"value", status}, {"text", state}};
    ctx.out["capacity_percent"] =
        capacity >= 0 ? nlohmann::ordered_json(capacity) : nlohmann::ordered_json(nullptr);
    ctx.say(std::string("battery: ") + state + ", " +
            (capacity >= 0 ? std::to_string(capacity) + "%" : std::string("charge unknown")));
}

void run_power(Context &ctx) {
    const int type = AL_GetPowerType();
    const char *text = type == 1 ? "battery" : "external power";
    ctx.out["power"] = {{"value", type}, {"text", text}};
    ctx.say(std::string("power: ") + text);
}

void run_mac(Context &ctx) {
    byte_buffer *mac = GetMac();
    if (mac == nullptr) {
        ctx.fail(kExitFailure, "the hardware address of eth0 cannot be read");
        return;
    }
    std::string text;
    char part[4];
    for (std::uint32_t i = 0; i < mac->size; ++i) {
        (void)std::snprintf(part, sizeof part, "%s%02x", i > 0 ? ":" : "", mac->data[i]);
        text += part;
    }
    std::free(mac->data);
    std::free(mac);
    ctx.out["mac"] = text;
    ctx.say("eth0: " + text);
}

// The image's own checks, before the co-processor is switched or "progress 0%" is shown: the library
// takes only a name with ".bin" in it, and says "refused" for an image it cannot read or finds empty.
bool check_image(Context &ctx, const std::string &file) {
    if (file.find(".bin") == std::string::npos) {
        ctx.fail(result_info(AL_ERR_ARGUMENT).exit_status,
                 file + " is not taken as a co-processor image: its name must contain \".bin\"",
                 AL_ERR_ARGUMENT);
        return false;
    }
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || access(file.c_str(), R_OK) != 0) {
        ctx.fail(kExitFile, "cannot read " + file + ": " + std::strerror(errno), AL_ERR_FILE);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        ctx.fail(result_info(AL_ERR_ARGUMENT).exit_status, file + " is not a file", AL_ERR_ARGUMENT);
        return false;
    }
    if (status.st_size == 0) {
        ctx.fail(kExitMalformed, file + " is empty: there is no image to send", AL_ERR_MALFORMED);
        return false;
    }
    return true;
}

void run_update_coprocessor(Context &ctx, const std::string &file) {
    if (!check_image(ctx, file)) {
        return;
    }
    // Without --device and without a co-processor, the library looks for a boot device itself.
    AL_Device device;
    AL_Device *named = nullptr;
    if (!ctx.device.empty()) {
        if (!select_device(ctx, kCoprocessorNeeds, device)) {
            return;
        }
        named = &device;
    } else if (find_default_device(kCoprocessorNeeds, device)) {
        named = &device;
    }
    int rc = 0;
    {
        TransferGuard guard("update coprocessor", "in its boot loader with part of its firmware written",
                            "run \"torvi update coprocessor " + file + "\" again to finish the update",
                            AL_GetDownloadProgress);
        ProgressReport progress(ctx.json, AL_GetDownloadProgress);
        rc = AL_UpdateFirmware(file.c_str(), named);
    }
    if (ctx.check(rc)) {
        ctx.out["updated"] = file;
        ctx.say("co-processor firmware updated from " + file);
    }
}

}  // namespace

void add_board_verbs(CLI::App &app, Context &ctx) {
    static int kind = 1;
    static int bytes = 2;
    static int clock_bytes = 7;
    static std::string set;
    static std::string file;

    CLI::App *board =
        app.add_subcommand("board", "Terminal board: co-processor, power, battery, network address");
    board->require_subcommand(1);
    CLI::App *beep = add_verb(*board, "beep", "Beep on the HID peripheral (kinds 1 to 5)", ctx,
                              [&ctx] { run_beep(ctx, kind); });
    beep->add_option("-k,--kind", kind, "Kind of beep")->check(CLI::Range(1, 5))->capture_default_str();
    add_verb(*board, "version", "The library's version and a HID peripheral's firmware version", ctx,
             [&ctx] { run_version(ctx); });
    CLI::App *temps = add_verb(*board, "temperatures",
                               "The print head's and the surroundings' temperature bytes of the co-processor",
                               ctx, [&ctx] { run_temperatures(ctx, bytes); });
    temps->add_option("--bytes", bytes, "Bytes of each reading")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    CLI::App *clock = add_verb(*board, "clock", "Read (or with --set write) the co-processor's clock bytes",
                               ctx, [&ctx] { run_clock(ctx, clock_bytes, set); });
    clock->add_option("--bytes", clock_bytes, "Bytes to read")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    clock->add_option("--set", set, "Clock bytes to write, in hexadecimal");
    add_verb(*board, "battery", "The battery's charging state and charge", ctx, [&ctx] { run_battery(ctx); });
    add_verb(*board, "power", "External power or battery", ctx, [&ctx] { run_power(ctx); });
    add_verb(*board, "mac", "The hardware address of eth0", ctx, [&ctx] { run_mac(ctx); });

    CLI::App *coprocessor = add_verb(update_group(app), "coprocessor",
                                     "Update the co-processor's firmware from an image (a .bin file)", ctx,
                                     [&ctx] { run_update_coprocessor(ctx, file); });
    coprocessor->add_option("FILE", file, "Firmware image")->required();
}

}  // namespace torvi_cli
