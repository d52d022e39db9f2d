// The receipt printer tests' terminal: a simulated printer plugged in, the family closed after each
// test, and waits for what the library's threads do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"

namespace printer_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = sim::PrintCommandKind;

// Retries `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The thread sanitizer's runtime starts a thread of its own with the first thread of the process.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

class PrinterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        torvi_test::take_errors();
    }
    void TearDown() override {
        AL_Printer_Close();
        destroyPrinterStatusThread();
        terminal_.reset();
    }

    sim::ReceiptPrinterDevice &Plug(int dots = 576) {
        plugged_ = sim::PlugReceiptPrinter(*terminal_, dots);
        return plugged_;
    }
    // Plugs a printer of the type's width and opens it in printer mode.
    sim::ReceiptPrinter &Open(int type = 1) {
        Plug(type == 0 ? 384 : 576);
        EXPECT_EQ(AL_Printer_Open(type, nullptr), 0);
        EXPECT_TRUE(printer().WaitForCommands(1, 2s)) << "ESC @ at open";
        printer().ClearCommands();
        return printer();
    }
    sim::ReceiptPrinter &printer() { return *plugged_.printer; }

    // The commands the printer decoded, once `n` have arrived.
    std::vector<sim::PrintCommand> Commands(std::size_t n) {
        EXPECT_TRUE(printer().WaitForCommands(n, 3s)) << "expected " << n << " commands";
        return printer().Commands();
    }
    // Nothing was written since the last ClearCommands: a command sent now is the first to arrive.
    void ExpectNothingWritten() {
        ASSERT_EQ(AL_Printer_Init(), 0);
        const auto sent = Commands(1);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().kind, Kind::Initialise) << "something was written before";
        printer().ClearCommands();
    }
    // Waits until no status watch is pending (AL_Drawer_Status answers 3 only while one is).
    bool WatchEnded(std::chrono::milliseconds limit = 5s) {
        return eventually([] { return AL_Drawer_Status() != 3; }, limit);
    }

    std::unique_ptr<sim::Terminal> terminal_;
    sim::ReceiptPrinterDevice plugged_;
};

}  // namespace printer_test
