// The label scale board, shared by its weighing unit's verbs (scale ..., update scale) and its label
// printer's (label ...): on a serial line named with --device /dev/PATH at --baud, otherwise on USB,
// found by its product string or named with --device as any USB device.
#pragma once

#include <CLI/CLI.hpp>

#include "TorviPeripheral.h"
#include "context.h"

namespace torvi_cli {

// Adds --baud, the speed of a serial line, with the speeds the board takes.
void add_baud_option(CLI::App &verb, int &baud);

// Fills `out` with the board's descriptor; on failure reports through ctx and returns false.
bool board_device(Context &ctx, int baud, AL_Device &out);

// One of the board's two users (the scale or the label printer) opened on the chosen device for the
// life of the object; a failed open is reported through ctx.
class OpenBoardUser {
  public:
    OpenBoardUser(Context &ctx, int baud, int (*open)(AL_Device *), int (*close)());
    ~OpenBoardUser();
    OpenBoardUser(const OpenBoardUser &) = delete;
    OpenBoardUser &operator=(const OpenBoardUser &) = delete;
    explicit operator bool() const { return open_; }

  private:
    int (*const close_)();
    bool open_ = false;
};

}  // namespace torvi_cli
