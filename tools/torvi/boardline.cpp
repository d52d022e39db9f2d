#include "boardline.h"

#include <cstdio>
#include <cstring>

#include "devices.h"
#include "results.h"

namespace torvi_cli {

namespace {

// The board on USB shows a printer-class interface.
const DeviceNeeds kBoardNeeds{"label scale board", 7, false, {"scale"}};

}  // namespace

void add_baud_option(CLI::App &verb, int &baud) {
    verb.add_option("--baud", baud, "Speed of a serial line")
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600}))
        ->capture_default_str();
}

bool board_device(Context &ctx, int baud, AL_Device &out) {
    if (ctx.device.rfind("/dev/", 0) == 0) {
        std::memset(&out, 0, sizeof out);
        out.kind = AL_DEVICE_SERIAL;
        if (ctx.device.size() >= sizeof out.info.serial.path) {
            ctx.fail(kExitUsage, "the serial line's path is too long: " + ctx.device);
            return false;
        }
        (void)std::snprintf(out.info.serial.path, sizeof out.info.serial.path, "%s", ctx.device.c_str());
        out.info.serial.baud = static_cast<uint16_t>(baud);
        return true;
    }
    if (ctx.device.empty()) {
        if (find_default_device(kBoardNeeds, out)) {
            return true;
        }
        if (!check_listing(ctx)) {
            return false;
        }
        ctx.fail(kExitNoDevice, "no label scale board on USB; name its serial line with --device /dev/...");
        return false;
    }
    return select_device(ctx, kBoardNeeds, out);
}

OpenBoardUser::OpenBoardUser(Context &ctx, int baud, int (*open)(AL_Device *), int (*close)())
    : close_(close) {
    AL_Device device;
    if (board_device(ctx, baud, device)) {
        open_ = check_open(ctx, open(&device), device);
    }
}

OpenBoardUser::~OpenBoardUser() {
    if (open_) {
        (void)close_();
    }
}

}  // namespace torvi_cli
