// Shared by the RFID tests: a terminal with the simulated reader, waiting for an unplug to be seen,
// and loop counts scaled for the slow builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/models/rfid_reader.h"
#include "sim/terminal.h"

// Builds under ThreadSanitizer and under qemu run the long loops this many times fewer (set by CMake).
#ifndef TORVI_SLOW_DIVISOR
#define TORVI_SLOW_DIVISOR 1
#endif

namespace rfid_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int Scaled(int count) {
    return count / TORVI_SLOW_DIVISOR > 0 ? count / TORVI_SLOW_DIVISOR : 1;
}

constexpr std::array<std::uint8_t, 4> kSerial = {0x3A, 0x5C, 0x7E, 0x91};

// Retries a command that needs no card until the library has seen the unplug: the reader then
// counts as not open.
inline bool wait_until_not_open() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (AL_Rfid_Buzzer() == -3) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class RfidReader : public ::testing::Test {
  protected:
    void SetUp() override { terminal_ = std::make_unique<sim::Terminal>(); }
    void TearDown() override {
        AL_Rfid_Close();
        terminal_.reset();
    }

    sim::RfidReaderModel &PlugReader() {
        reader_device_ = terminal_->Plug(sim::RfidReaderSpec());
        return terminal_->Attach<sim::RfidReaderModel>(*reader_device_, 0);
    }
    sim::RfidReaderModel &OpenReader() {
        sim::RfidReaderModel &model = PlugReader();
        EXPECT_EQ(AL_Rfid_Open(nullptr), 0);
        return model;
    }
    // Commands sent to the reader since the last call of this function, by command byte.
    static std::vector<std::uint8_t> Commands(const sim::RfidReaderModel &model, std::size_t from = 0) {
        std::vector<std::uint8_t> out;
        const auto requests = model.ReaderRequests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            out.push_back(requests[i].command);
        }
        return out;
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::shared_ptr<sim::UsbDevice> reader_device_;
};

}  // namespace rfid_test
