// The receipt printer driven as a plain ESC/POS printer: everything, the status request included,
// goes over the print channel; the printer state is the receipt printer's own.
#include <cstdint>

#include "internal.h"
#include "printer/printer.h"

namespace {

using namespace torvi::printer;

constexpr int kStatusTimeoutMs = 100;

// One status request and its one-byte answer on the print channel: 0, or 6 when no answer came.
int status_request(io_device *channel, const std::uint8_t *command, int length, std::uint8_t *answer) {
    torvi::Request request;
    request.kind = torvi::FrameKind::Raw;
    request.payload = command;
    request.length = length;
    request.timeout_ms = kStatusTimeoutMs;
    torvi::Reply reply{answer, 1, 0};
    return torvi::exchange(channel, request, reply) == torvi::Transport::Ok ? 0 : kCommunicationFailure;
}

// The status steps shared by both status functions: the status value while a watch is pending, 5
// when the printer is not open, else the request (`asked` set) with 0 or 6.
int ask_status(const std::uint8_t *command, int length, std::uint8_t *answer, bool *asked) {
    if (watch_pending()) {
        return AL_Printer_RtStatus();
    }
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return kNoStatusChannel;
    }
    *asked = true;
    busy_mark();
    std::uint8_t received = 0;
    const int result = status_request(channel.get(), command, length, &received);
    if (result == 0) {
        *answer = received;
    }
    end_of_write();
    return result;
}

int decode_offline_status(std::uint8_t byte) {
    if ((byte & 0x20) != 0) {
        return kPaperEnd;
    }
    if ((byte & 0x40) != 0) {
        return kUnrecoverableError;
    }
    if ((byte & 0x04) != 0) {
        return kNoStatusChannel;
    }
    return kReady;
}

}  // namespace

extern "C" {

TORVI_API int AL_Epson_Open(int type, AL_Device *device) {
    set_escpos_mode(true);
    if (print_channel()) {
        AL_Printer_setDotWidth(type);
        return 0;
    }
    // Only the print channel: no status channel, and no status thread is started.
    if (open_print_channel(device) != 0) {
        return -5;
    }
    AL_Printer_Init();
    if (!print_channel()) {
        return -5;
    }
    AL_Printer_setDotWidth(type);
    return 0;
}

TORVI_API int AL_Epson_Close(void) {
    return AL_Printer_Close();
}

TORVI_API int AL_Epson_Feed(int lines) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    const std::uint8_t bytes[] = {0x1B, 0x64, static_cast<std::uint8_t>(lines & 0xFF)};
    return io_write(channel.get(), bytes, sizeof bytes) > 0 ? 1 : 0;
}

// Both cuts are the partial cut GS V 1.
TORVI_API int AL_Epson_HalfCut(void) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    busy_mark();
    static const std::uint8_t kPartialCut[] = {0x1D, 0x56, 0x01};
    if (!locked_write(channel.get(), kPartialCut, sizeof kPartialCut)) {
        failure_mark();
        end_of_write();
        return -2;
    }
    end_of_write();
    return 0;
}

TORVI_API int AL_Epson_Cut(void) {
    return AL_Epson_HalfCut();
}

TORVI_API int AL_Epson_CmdData(const uint8_t *data, int length) {
    if (data == nullptr || length <= 0) {
        return -6;
    }
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    return locked_write(channel.get(), data, length) ? 0 : -2;
}

TORVI_API int AL_Epson_Status(void) {
    static const std::uint8_t kOfflineStatus[] = {0x10, 0x04, 0x02};
    std::uint8_t answer = 0;
    bool asked = false;
    const int result = ask_status(kOfflineStatus, sizeof kOfflineStatus, &answer, &asked);
    return asked && result == 0 ? decode_offline_status(answer) : result;
}

TORVI_API int AL_Epson_GetStatus(const uint8_t *cmd, int length, uint8_t *out) {
    // Nothing is sent without a command, nor without a place for its answer.
    if (cmd == nullptr || length <= 0 || out == nullptr) {
        return -6;
    }
    bool asked = false;
    return ask_status(cmd, length, out, &asked);
}

}  // extern "C"
