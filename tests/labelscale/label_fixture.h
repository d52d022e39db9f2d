// A label scale board with its label printer on a serial line at 57600 baud or on USB, the files the
// label printer and the update read, and waiting for what the board saw.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/models/label_printer_board.h"
#include "sim/terminal.h"

namespace labeltest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

enum class Line { Serial, Usb };

inline std::string line_name(const ::testing::TestParamInfo<Line> &info) {
    return info.param == Line::Usb ? "usb" : "serial57600";
}

// Waits for a condition the test can observe; false after the limit.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A directory of the test's own for the files it hands to the library.
class Files {
  public:
    Files() {
        char name[] = "/tmp/labeltest.XXXXXX";
        dir_ = ::mkdtemp(name) != nullptr ? name : "/tmp";
    }
    ~Files() {
        for (const auto &p : made_) ::unlink(p.c_str());
        ::rmdir(dir_.c_str());
    }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;

    std::string Write(const std::string &name, const Bytes &bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        made_.push_back(path);
        return path;
    }
    // A file of `size` bytes that holds no data (a hole), for sizes that must not be read.
    std::string Sparse(const std::string &name, off_t size) {
        const std::string path = Write(name, {});
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
    std::vector<std::string> made_;
};

// A format file: number text, format number, and items of (type, index).
inline Bytes format_file(int format_no, const std::vector<std::pair<int, int>> &items,
                         const char *number = "1234") {
    Bytes f(40 + 24 * items.size(), 0);
    std::memcpy(f.data() + 1, number, std::strlen(number));
    f[15] = '9';  // the parser ends the number text here
    f[16] = 0x16;
    f[18] = static_cast<std::uint8_t>(format_no);
    f[23] = static_cast<std::uint8_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        f[40 + 24 * i] = static_cast<std::uint8_t>(items[i].first);
        f[41 + 24 * i] = static_cast<std::uint8_t>(items[i].second);
        f[42 + 24 * i] = 0x5A;  // carried, not read
    }
    return f;
}

inline Bytes pattern(std::size_t n, unsigned seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
    return b;
}

class LabelBoardTest : public ::testing::Test {
  protected:
    void SetUp() override { terminal_ = std::make_unique<sim::Terminal>(); }
    void TearDown() override {
        AL_LabelPrinter_SetStatusChangedCallback(nullptr);
        AL_LabelPrinter_Close();
        AL_OpScale_Close();
        usb_.reset();
        terminal_.reset();
    }

    // Plugs the board; its descriptor (null on USB: the library finds it).
    void Plug(Line line) {
        line_ = line;
        if (line == Line::Usb) {
            usb_ = std::make_unique<sim::UsbLabelBoard>(*terminal_);
            printer_ = &usb_->printer();
            return;
        }
        serial_ = terminal_->AddSerial("/dev/ttyS3");
        shared_printer_ = std::make_shared<sim::LabelPrinterBoard>();
        printer_ = shared_printer_.get();
        serial_board_ = &sim::AttachSerialLabelBoard(*terminal_, serial_, shared_printer_);
        std::memset(&descriptor_, 0, sizeof descriptor_);
        descriptor_.kind = AL_DEVICE_SERIAL;
        std::strcpy(descriptor_.info.serial.path, "/dev/ttyS3");
        descriptor_.info.serial.baud = 57600;
    }
    AL_Device *Descriptor() { return line_ == Line::Usb ? nullptr : &descriptor_; }
    sim::LabelPrinterBoard &OpenPrinter(Line line) {
        Plug(line);
        EXPECT_EQ(AL_LabelPrinter_Open(Descriptor()), 0);
        return *printer_;
    }
    sim::LabelScaleBoardModel *Board() { return line_ == Line::Usb ? usb_->board() : serial_board_; }
    void Unplug() {
        if (usb_) {
            usb_->Unplug();
        } else if (serial_) {
            terminal_->RemoveSerial(serial_);
            serial_.reset();
        }
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::unique_ptr<sim::UsbLabelBoard> usb_;
    std::shared_ptr<sim::SerialPeer> serial_;
    std::shared_ptr<sim::LabelPrinterBoard> shared_printer_;
    sim::LabelScaleBoardModel *serial_board_ = nullptr;
    sim::LabelPrinterBoard *printer_ = nullptr;
    AL_Device descriptor_{};
    Line line_ = Line::Usb;
    Files files_;
};

}  // namespace labeltest
