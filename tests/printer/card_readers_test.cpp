// The iButton and magnetic card readers on the simulated terminal: the request as each reader
// receives it, what each reply gives the caller, each family's reply wait, unplug and reopen, and the
// absence of leaks over many cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/models/card_readers.h"
#include "sim/terminal.h"
#include "tests/support/leak_cycles.h"

#ifndef TORVI_SLOW_DIVISOR
#define TORVI_SLOW_DIVISOR 1
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

// A reader family seen through its four functions, so that both run through the same cases.
struct Family {
    std::function<int(AL_Device *)> open;
    std::function<int()> close;
    std::function<int(std::uint8_t *)> read;
};

const Family kIButton{AL_IButton_Open, AL_IButton_Close, AL_IButton_Read};
const Family kMagcard{AL_Magcard_Open, AL_Magcard_Close, AL_Magcard_Read};

bool wait_until_not_open(const Family &family) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (family.read(nullptr) == -3) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class CardReaders : public ::testing::Test {
  protected:
    void SetUp() override { terminal_ = std::make_unique<sim::Terminal>(); }
    void TearDown() override {
        AL_IButton_Close();
        AL_Magcard_Close();
        terminal_.reset();
    }
    sim::IButtonReaderModel &PlugIButton() {
        ibutton_ = terminal_->Plug(sim::IButtonReaderSpec());
        return terminal_->Attach<sim::IButtonReaderModel>(*ibutton_, 0);
    }
    sim::MagcardReaderModel &PlugMagcard() {
        sim::UsbDeviceSpec desc = sim::MagcardReaderSpec();
        desc.port = 1;
        magcard_ = terminal_->Plug(desc);
        return terminal_->Attach<sim::MagcardReaderModel>(*magcard_, 0);
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::shared_ptr<sim::UsbDevice> ibutton_;
    std::shared_ptr<sim::UsbDevice> magcard_;
};

TEST_F(CardReaders, IButtonKeys) {
    Bytes id(8, 0xEE);
    EXPECT_EQ(AL_IButton_Read(id.data()), -3);
    EXPECT_EQ(id, Bytes(8, 0xEE)) << "nothing copied when not open";
    EXPECT_EQ(AL_IButton_Open(nullptr), -5);
    sim::IButtonReaderModel &reader = PlugIButton();
    ASSERT_EQ(AL_IButton_Open(nullptr), 0);
    EXPECT_EQ(AL_IButton_Open(nullptr), 0);

    reader.Touch({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    ASSERT_EQ(AL_IButton_Read(id.data()), 0);
    EXPECT_THAT(id, ElementsAre(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF));
    // Report ID, request mark, address 0x03, command 0x1A, no data, BCC, end byte.
    EXPECT_THAT(reader.ReaderRequests().at(0).wire, ElementsAre(0x50, 0x20, 0x03, 0x1A, 0x00, 0xE6, 0x03));

    reader.Touch({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    ASSERT_EQ(AL_IButton_Read(id.data()), 0);
    EXPECT_THAT(id, ElementsAre(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x00)) << "a short reply";
    reader.Touch(Bytes(12, 0x77));
    ASSERT_EQ(AL_IButton_Read(id.data()), 0);
    EXPECT_EQ(id, Bytes(8, 0x77));
    EXPECT_EQ(AL_IButton_Read(nullptr), 0);

    reader.Release();
    EXPECT_EQ(AL_IButton_Read(id.data()), -1) << "no key: status 0x00";
    EXPECT_EQ(id, Bytes(8, 0x77)) << "untouched";
    reader.Touch({1, 2, 3, 4, 5, 6, 7, 8});
    reader.InjectFault({sim::FaultKind::CorruptFrame, 1, 0ms, -1});
    EXPECT_EQ(AL_IButton_Read(id.data()), -1) << "an invalid reply";
    EXPECT_EQ(AL_IButton_Close(), 0);
    EXPECT_EQ(AL_IButton_Close(), 0);
    EXPECT_EQ(AL_IButton_Read(id.data()), -3);
}

TEST_F(CardReaders, MagneticCards) {
    EXPECT_EQ(AL_Magcard_Read(nullptr), -3);
    EXPECT_EQ(AL_Magcard_Open(nullptr), -5);
    sim::MagcardReaderModel &reader = PlugMagcard();
    ASSERT_EQ(AL_Magcard_Open(nullptr), 0);
    Bytes data(37, 0xEE);
    EXPECT_EQ(AL_Magcard_Read(data.data()), -1) << "no card: all-zero data";
    EXPECT_EQ(data, Bytes(37, 0xEE));
    // Report ID, request mark, address 0x04, command 0x1B, one byte 0x07, BCC, end byte.
    EXPECT_THAT(reader.ReaderRequests().at(0).wire,
                ElementsAre(0x50, 0x20, 0x04, 0x1B, 0x01, 0x07, 0xE6, 0x03));

    Bytes swiped(40);
    for (std::size_t i = 0; i < swiped.size(); ++i) {
        swiped[i] = static_cast<std::uint8_t>('0' + i % 10);
    }
    reader.Swipe(swiped);
    ASSERT_EQ(AL_Magcard_Read(data.data()), 0);
    EXPECT_EQ(data, Bytes(swiped.begin(), swiped.begin() + 37)) << "the first 37 bytes";
    EXPECT_EQ(AL_Magcard_Read(nullptr), 0);
    reader.Swipe({0x00, 0x00, 0x42});
    ASSERT_EQ(AL_Magcard_Read(data.data()), 0);
    Bytes expected(37, 0x00);
    expected[2] = 0x42;
    EXPECT_EQ(data, expected) << "a short reply fills with zeros";

    reader.Swipe({});
    EXPECT_EQ(AL_Magcard_Read(data.data()), -1) << "status 0x1B and no data";
    reader.SetData(std::nullopt);
    EXPECT_EQ(AL_Magcard_Read(data.data()), -1) << "status 0x00";
    EXPECT_EQ(data, expected);
}

// The wait is shown by what arrives in time and what does not, not by the clock.
TEST_F(CardReaders, IButtonWaits200Milliseconds) {
    sim::IButtonReaderModel &reader = PlugIButton();
    reader.Touch(Bytes(8, 0x01));
    ASSERT_EQ(AL_IButton_Open(nullptr), 0);
    reader.InjectFault({sim::FaultKind::LateReply, 1, 100ms});
    EXPECT_EQ(AL_IButton_Read(nullptr), 0);
    reader.InjectFault({sim::FaultKind::LateReply, 1, 400ms});
    EXPECT_EQ(AL_IButton_Read(nullptr), -2);
}

TEST_F(CardReaders, MagcardWaits1000Milliseconds) {
    sim::MagcardReaderModel &reader = PlugMagcard();
    reader.Swipe(Bytes(37, 0x31));
    ASSERT_EQ(AL_Magcard_Open(nullptr), 0);
    reader.InjectFault({sim::FaultKind::LateReply, 1, 600ms});
    EXPECT_EQ(AL_Magcard_Read(nullptr), 0);
    reader.InjectFault({sim::FaultKind::LateReply, 1, 1400ms});
    EXPECT_EQ(AL_Magcard_Read(nullptr), -2);
}

TEST_F(CardReaders, SilenceAndUnwritableRequests) {
    sim::IButtonReaderModel &ibutton = PlugIButton();
    ASSERT_EQ(AL_IButton_Open(nullptr), 0);
    ibutton.InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_IButton_Read(nullptr), -2);

    sim::UsbDeviceSpec desc = sim::MagcardReaderSpec();
    desc.port = 1;
    desc.configs[0].interfaces[0].endpoints = {{0x81, 3, 64, 1, 'm'}};
    magcard_ = terminal_->Plug(desc);
    terminal_->Attach<sim::MagcardReaderModel>(*magcard_, 0);
    AL_Device *list = AL_GetUSBDeviceList();
    AL_Device *found = nullptr;
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (d->info.usb.product_id == sim::kMagcardProductId) {
            found = d;
        }
    }
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(AL_Magcard_Open(found), 0);
    AL_FreeDeviceList(list);
    EXPECT_EQ(AL_Magcard_Read(nullptr), -2) << "an interface without an output endpoint";
}

// Each reader unplugged and plugged back in: -3 until the family opens the new one.
TEST_F(CardReaders, UnplugThenReopen) {
    for (const bool ibutton_first : {true, false}) {
        SCOPED_TRACE(ibutton_first ? "iButton" : "magnetic card");
        const Family &family = ibutton_first ? kIButton : kMagcard;
        if (ibutton_first) {
            PlugIButton().Touch(Bytes(8, 0x01));
        } else {
            PlugMagcard().Swipe(Bytes(37, 0x31));
        }
        ASSERT_EQ(family.open(nullptr), 0);
        ASSERT_EQ(family.read(nullptr), 0);
        ASSERT_TRUE(terminal_->Unplug(ibutton_first ? ibutton_ : magcard_));
        ASSERT_TRUE(wait_until_not_open(family));
        EXPECT_EQ(family.open(nullptr), -5);
        if (ibutton_first) {
            PlugIButton().Touch(Bytes(8, 0x01));
        } else {
            PlugMagcard().Swipe(Bytes(37, 0x31));
        }
        ASSERT_EQ(family.open(nullptr), 0);
        EXPECT_EQ(family.read(nullptr), 0);
        EXPECT_EQ(family.close(), 0);
        // Opened without a descriptor, a family takes the first peripheral listed: one at a time.
        terminal_->Unplug(ibutton_first ? ibutton_ : magcard_);
    }
}

TEST_F(CardReaders, UnplugDuringARead) {
    sim::MagcardReaderModel &reader = PlugMagcard();
    reader.Swipe(Bytes(37, 0x31));
    ASSERT_EQ(AL_Magcard_Open(nullptr), 0);
    reader.InjectFault({sim::FaultKind::Unplug, 1});
    EXPECT_EQ(AL_Magcard_Read(nullptr), -2);
    ASSERT_TRUE(wait_until_not_open(kMagcard));
}

TEST_F(CardReaders, NoLeakAfter200Cycles) {
    auto cycle = [this] {
        PlugIButton().Touch(Bytes(8, 0x01));
        if (AL_IButton_Open(nullptr) != 0 || AL_IButton_Read(nullptr) != 0) {
            return false;
        }
        terminal_->Unplug(ibutton_);
        ibutton_.reset();
        const bool ibutton_noticed = wait_until_not_open(kIButton);
        AL_IButton_Close();
        PlugMagcard().Swipe(Bytes(37, 0x31));
        if (AL_Magcard_Open(nullptr) != 0 || AL_Magcard_Read(nullptr) != 0) {
            return false;
        }
        terminal_->Unplug(magcard_);
        magcard_.reset();
        const bool magcard_noticed = wait_until_not_open(kMagcard);
        AL_Magcard_Close();
        return ibutton_noticed && magcard_noticed;
    };
    torvi_test::ExpectNothingLeftAfterCycles(200 / TORVI_SLOW_DIVISOR, cycle);
}

}  // namespace
