// The customer display on the simulated terminal: every command as the display receives it, every
// result code, the dot image block split of each display type, BMP screens, unplug and reopen, and
// the absence of leaks over many open/exchange/unplug/close cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/models/customer_display.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"
#include "tests/support/exchange_lock.h"
#include "tests/support/leak_cycles.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using torvi_test::ExpectExchangeLockFree;
using torvi_test::take_errors;

// Retries until the library has seen the unplug: the display then counts as not open.
bool wait_until_not_open() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (AL_CDx_Clear() == -3) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A full-screen dot image whose every row differs from the others.
Bytes numbered_image(int display_type) {
    const sim::DisplayGeometry &g = sim::display_geometry(display_type);
    Bytes image(static_cast<std::size_t>(g.height) * g.row_bytes());
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i / g.row_bytes()) * 7 + i % g.row_bytes() + 1);
    }
    return image;
}

class CustomerDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        take_errors();
    }
    void TearDown() override {
        AL_ReleaseDevice(shared_);
        AL_CDx_Close();
        terminal_.reset();
    }

    // The display's own handle, shared through the registry as another family would share it: the
    // test watches the channel and its exchange lock through it.
    io_device *SharedHandle() {
        if (shared_ == nullptr) {
            shared_ = AL_RequestDevice(nullptr, AL_REQUEST_HID);
        }
        return shared_;
    }
    // Waits until bytes the display sent after an exchange gave up have reached the channel, so that
    // the next request's write discards them rather than taking them for its reply.
    void WaitForTrailingReply() {
        EXPECT_GT(io_pollin(SharedHandle(), 5000), 0) << "the late bytes never came";
    }

    sim::CustomerDisplayModel &PlugDisplay(int panel_type = 0) {
        display_ = terminal_->Plug(sim::CustomerDisplaySpec());
        return terminal_->Attach<sim::CustomerDisplayModel>(*display_, 0, panel_type);
    }
    sim::CustomerDisplayModel &OpenDisplay(int type = 0) {
        sim::CustomerDisplayModel &model = PlugDisplay(type);
        EXPECT_EQ(AL_CDx_Open(static_cast<unsigned>(type), nullptr), 0);
        return model;
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::shared_ptr<sim::UsbDevice> display_;
    io_device *shared_ = nullptr;
};

// Runs first in a process of its own (ctest starts one per test), so the family is as at load.
TEST_F(CustomerDisplay, BeforeAnyOpenNothingIsSentAndTheTypeHasNoGeometry) {
    sim::CustomerDisplayModel &model = PlugDisplay();
    EXPECT_EQ(AL_CDx_GetWidth(), 0);
    EXPECT_EQ(AL_CDx_GetHeight(), 0);
    const std::uint8_t text[] = {'h', 'i'};
    EXPECT_EQ(AL_CDx_Clear(), -3);
    EXPECT_EQ(AL_CDx_AllOn(), -3);
    EXPECT_EQ(AL_CDx_SetBacklight(1), -3);
    EXPECT_EQ(AL_CDx_SetContrast(5), -3);
    EXPECT_EQ(AL_CDx_Close_Dev(), -3);
    EXPECT_EQ(AL_CDx_WriteMsg(text, 2), -3);
    const Bytes image(576, 0xAA);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), static_cast<int>(image.size())), -6);
    EXPECT_THAT(take_errors(), ElementsAre(HasSubstr("LCD: Missing width and height of lcd =6! in func:"
                                                     "AL_CDx_WriteDotMatrix line:")));
    EXPECT_EQ(AL_CDx_WriteBmpFile(TORVI_FIXTURES_DIR "/usb-listings/SOURCES.md"), -9);
    EXPECT_EQ(AL_CDx_Close(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(model.RequestCount(), 0u);
}

TEST_F(CustomerDisplay, OpenChecksTheTypeAndFindsTheDisplay) {
    EXPECT_EQ(AL_CDx_Open(7, nullptr), -6);
    EXPECT_EQ(AL_CDx_Open(0, nullptr), -5) << "nothing is plugged in";
    EXPECT_EQ(AL_CDx_GetWidth(), 0) << "a failed open keeps the display type";

    sim::CustomerDisplayModel &model = PlugDisplay();
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_GetWidth(), 144);
    EXPECT_EQ(AL_CDx_GetHeight(), 32);
    EXPECT_EQ(AL_CDx_Open(7, nullptr), -6);
    EXPECT_EQ(AL_CDx_GetWidth(), 144);

    // A second open only changes the display type; the device argument is then ignored.
    AL_Device other{};
    other.kind = AL_DEVICE_SERIAL;
    std::snprintf(other.info.serial.path, sizeof other.info.serial.path, "/dev/ttyS9");
    EXPECT_EQ(AL_CDx_Open(2, &other), 0);
    EXPECT_EQ(AL_CDx_GetWidth(), 240);
    EXPECT_EQ(AL_CDx_GetHeight(), 32);
    EXPECT_EQ(model.RequestCount(), 0u);
    ASSERT_EQ(AL_CDx_Clear(), 0);
    EXPECT_EQ(model.DisplayRequests().at(0).type_byte, 0x0B);

    // The type survives a close.
    EXPECT_EQ(AL_CDx_Close(), 0);
    EXPECT_EQ(AL_CDx_Close(), 0);
    EXPECT_EQ(AL_CDx_GetWidth(), 240);
    EXPECT_EQ(AL_CDx_Clear(), -3);
}

TEST_F(CustomerDisplay, OpenWithTheDisplaysDescriptor) {
    sim::CustomerDisplayModel &model = PlugDisplay();
    AL_Device *list = AL_GetUSBDeviceList();
    ASSERT_NE(list, nullptr);
    AL_Device *found = nullptr;
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (d->info.usb.product_id == sim::kDisplayProductId) {
            found = d;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(AL_CDx_Open(4, found), 0);
    EXPECT_EQ(found->mode, 0x01FF03u) << "the registry writes the HID request's mode word";
    EXPECT_EQ(AL_CDx_AllOn(), 0);
    EXPECT_EQ(model.DisplayRequests().at(0).type_byte, 0x08);
    AL_FreeDeviceList(list);
}

struct CommandCase {
    const char *name;
    std::function<int()> send;
    std::uint8_t command;
    Bytes data;
};

TEST_F(CustomerDisplay, EveryCommandOnTheWire) {
    static const std::uint8_t kHello[] = {'H', 'e', 'l', 'l', 'o', 0x0D};
    const std::vector<CommandCase> cases = {
        {"backlight off", [] { return AL_CDx_SetBacklight(0); }, 0x00, {}},
        {"backlight on", [] { return AL_CDx_SetBacklight(5); }, 0x01, {}},
        {"clear", [] { return AL_CDx_Clear(); }, 0x02, {}},
        {"all on", [] { return AL_CDx_AllOn(); }, 0x03, {}},
        {"contrast", [] { return AL_CDx_SetContrast(300); }, 0x04, {0x2C}},
        {"negative contrast", [] { return AL_CDx_SetContrast(-1); }, 0x04, {0xFF}},
        {"close", [] { return AL_CDx_Close_Dev(); }, 0xFE, {}},
        {"message", [] { return AL_CDx_WriteMsg(kHello, 6); }, 0xFF,
         Bytes(std::begin(kHello), std::end(kHello))},
    };
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].send(), 0);
        ASSERT_TRUE(model.WaitForRequests(i + 1, 1s));
        const sim::DisplayRequest r = model.DisplayRequests().at(i);
        EXPECT_TRUE(r.valid) << r.fault;
        EXPECT_EQ(r.type_byte, 0x09);
        EXPECT_EQ(r.command, cases[i].command);
        EXPECT_THAT(r.data, ElementsAreArray(cases[i].data));
    }
    // Byte for byte: report ID, request mark, address, command 0x1F, length, type, clear, BCC, end.
    EXPECT_THAT(model.DisplayRequests().at(2).wire,
                ElementsAre(0x50, 0x20, 0x00, 0x1F, 0x02, 0x09, 0x02, 0xE9, 0x03));

    const sim::DisplayPanel panel = model.Panel();
    EXPECT_TRUE(panel.backlight());
    EXPECT_EQ(panel.contrast(), 0xFF);
    EXPECT_TRUE(panel.closed());
    EXPECT_EQ(panel.text(), "Hello\r");
}

TEST_F(CustomerDisplay, PanelFollowsTheCommands) {
    sim::CustomerDisplayModel &model = OpenDisplay(4);
    ASSERT_EQ(AL_CDx_SetBacklight(1), 0);
    ASSERT_EQ(AL_CDx_AllOn(), 0);
    sim::DisplayPanel panel = model.Panel();
    EXPECT_TRUE(panel.backlight());
    EXPECT_TRUE(panel.dot(0, 0));
    EXPECT_TRUE(panel.dot(127, 23));
    ASSERT_EQ(AL_CDx_Clear(), 0);
    panel = model.Panel();
    EXPECT_FALSE(panel.dot(0, 0));
    EXPECT_FALSE(panel.dot(127, 23));
}

TEST_F(CustomerDisplay, MessagesUpToOneReport) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const Bytes longest(240, 'x');
    ASSERT_EQ(AL_CDx_WriteMsg(longest.data(), 240), 0);
    const sim::DisplayRequest r = model.DisplayRequests().at(0);
    EXPECT_TRUE(r.valid) << r.fault;
    EXPECT_EQ(r.wire.size(), 249u) << "a request of 248 bytes behind its report ID";
    EXPECT_EQ(r.report_id, 0x58);
    EXPECT_EQ(r.data.size(), 240u);
    EXPECT_EQ(AL_CDx_WriteMsg(longest.data(), 241), -6);
    EXPECT_EQ(model.RequestCount(), 1u);
}

TEST_F(CustomerDisplay, BadArgumentsSendNothing) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const Bytes buffer(600, 0x55);
    EXPECT_EQ(AL_CDx_WriteMsg(nullptr, 5), -6);
    EXPECT_EQ(AL_CDx_WriteMsg(buffer.data(), 0), -6);
    EXPECT_EQ(AL_CDx_WriteMsg(buffer.data(), -1), -6);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(nullptr, 576), -6);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(buffer.data(), 0), -6);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(buffer.data(), -18), -6);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(buffer.data(), 17), -6) << "less than one dot row";
    EXPECT_EQ(AL_CDx_WriteBmpFile(nullptr), -6);
    EXPECT_EQ(AL_CDx_Open(7, nullptr), -6);
    EXPECT_THAT(take_errors(), IsEmpty());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(model.RequestCount(), 0u);
}

TEST_F(CustomerDisplay, TypeByteOfEveryDisplayType) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const std::uint8_t expected[] = {0x09, 0x0A, 0x0B, 0x0D, 0x08, 0x06, 0x07};
    for (unsigned type = 0; type < 7; ++type) {
        ASSERT_EQ(AL_CDx_Open(type, nullptr), 0);
        EXPECT_EQ(AL_CDx_GetWidth(), sim::display_geometry(static_cast<int>(type)).width);
        EXPECT_EQ(AL_CDx_GetHeight(), sim::display_geometry(static_cast<int>(type)).height);
        ASSERT_EQ(AL_CDx_Clear(), 0);
        EXPECT_EQ(model.DisplayRequests().at(type).type_byte, expected[type]) << "type " << type;
    }
}

TEST_F(CustomerDisplay, TypeThreeHasNoContrastAndNoDotImages) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    ASSERT_EQ(AL_CDx_Open(3, nullptr), 0);
    const Bytes image(576, 0xF0);
    EXPECT_EQ(AL_CDx_SetContrast(10), -1);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), 576), -1);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), -18), -1) << "refused for the type before the length";
    EXPECT_EQ(model.RequestCount(), 0u);
    const std::uint8_t text[] = {'A'};
    EXPECT_EQ(AL_CDx_WriteMsg(text, 1), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);
    const auto sent = model.DisplayRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, 0xFF);
    EXPECT_EQ(sent[1].command, 0x02);
    EXPECT_EQ(sent[1].type_byte, 0x0D);
}

TEST_F(CustomerDisplay, TypesWithoutGeometryRefuseDotImages) {
    OpenDisplay(0);
    const Bytes image(576, 0xF0);
    for (unsigned type : {5u, 6u}) {
        ASSERT_EQ(AL_CDx_Open(type, nullptr), 0);
        const std::string missing =
            "Missing width and height of lcd =" + std::to_string(type) + "! in func:AL_CDx_WriteDotMatrix";
        EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), 576), -6);
        EXPECT_THAT(take_errors(), ElementsAre(HasSubstr(missing)));
        EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), -18), -6);
        EXPECT_THAT(take_errors(), ElementsAre(HasSubstr(missing))) << "a negative length too";
        EXPECT_EQ(AL_CDx_WriteBmpFile(TORVI_FIXTURES_DIR "/usb-listings/SOURCES.md"), -9);
    }
}

struct SplitCase {
    int type;
    std::vector<int> rows;
};

class DotImageSplit : public CustomerDisplay, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DotImageSplit, FullScreenGoesInBlocksOfWholeRows) {
    const SplitCase &c = GetParam();
    sim::CustomerDisplayModel &model = OpenDisplay(c.type);
    const sim::DisplayGeometry &g = sim::display_geometry(c.type);
    const Bytes image = numbered_image(c.type);
    ASSERT_EQ(AL_CDx_WriteDotMatrix(image.data(), static_cast<int>(image.size())), 0);

    const auto sent = model.DisplayRequests();
    ASSERT_EQ(sent.size(), c.rows.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_TRUE(sent[i].valid) << sent[i].fault;
        EXPECT_EQ(sent[i].command, 0xFF);
        EXPECT_EQ(sent[i].type_byte, g.type_byte);
        const Bytes head(sent[i].data.begin(), sent[i].data.begin() + 8);
        EXPECT_THAT(head, ElementsAre(0x1D, 0x76, 0x30, 0x00, g.row_bytes(), 0x00, c.rows[i], 0x00));
        const std::size_t bytes = static_cast<std::size_t>(c.rows[i]) * g.row_bytes();
        EXPECT_EQ(sent[i].data.size(), 8 + bytes);
        EXPECT_LE(sent[i].wire.size(), 249u) << "one HID report";
        EXPECT_TRUE(std::equal(sent[i].data.begin() + 8, sent[i].data.end(), image.begin() + offset));
        offset += bytes;
    }
    EXPECT_EQ(offset, image.size());
    const sim::DisplayPanel panel = model.Panel();
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const bool on =
                (image[static_cast<std::size_t>(y) * g.row_bytes() + x / 8] & (0x80 >> (x % 8))) != 0;
            ASSERT_EQ(panel.dot(x, y), on) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachType, DotImageSplit,
                         ::testing::Values(SplitCase{0, {12, 12, 8}}, SplitCase{1, {13, 13, 13, 13, 13}},
                                           SplitCase{2, {7, 7, 7, 7, 4}}, SplitCase{4, {14, 10}}),
                         [](const auto &info) { return "type" + std::to_string(info.param.type); });

TEST_F(CustomerDisplay, DotImageRowCountFollowsTheLength) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const Bytes big(1000, 0x81);
    ASSERT_EQ(AL_CDx_WriteDotMatrix(big.data(), 1000), 0);
    auto sent = model.DisplayRequests();
    ASSERT_EQ(sent.size(), 3u) << "32 rows only";
    EXPECT_THAT(Bytes(sent[0].data.begin(), sent[0].data.begin() + 8),
                ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x12, 0x00, 0x0C, 0x00));
    EXPECT_EQ(sent[2].image_block()->rows, 8);

    model.ClearRequests();
    ASSERT_EQ(AL_CDx_WriteDotMatrix(big.data(), 18 + 5), 0) << "one row; the partial row is ignored";
    sent = model.DisplayRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].image_block()->rows, 1);
    EXPECT_EQ(sent[0].data.size(), 8u + 18u);
}

TEST_F(CustomerDisplay, ARefusedBlockEndsTheImage) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const Bytes image = numbered_image(0);
    model.AnswerStatus(0x00, 1, 1);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), static_cast<int>(image.size())), -1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(model.RequestCount(), 2u) << "the third block is not sent";

    model.ClearRequests();
    model.InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), static_cast<int>(image.size())), -2);
    EXPECT_EQ(model.RequestCount(), 1u);
}

struct FaultCase {
    const char *name;
    sim::Fault fault;
    int expected;
    bool trailing;  // bytes arrive after the call has given up on them
};

TEST_F(CustomerDisplay, ReplyFaultsGiveTheirCodesAndTheHandleSurvives) {
    // The second half of a split reply comes long after the first, so the reply is read in two
    // however the reading thread is delayed.
    const std::vector<FaultCase> cases = {
        {"no reply", {sim::FaultKind::NoReply, 1}, -2, false},
        {"late reply", {sim::FaultKind::LateReply, 1, 350ms}, -2, true},
        {"wrong end byte", {sim::FaultKind::CorruptFrame, 1, 0ms, -1}, -1, false},
        {"wrong status byte breaks the BCC", {sim::FaultKind::CorruptFrame, 1, 0ms, 1}, -1, false},
        {"split reply", {sim::FaultKind::SplitReply, 1, 600ms, 2}, -1, true},
        {"refusal", {sim::FaultKind::Refusal, 1}, -1, false},
    };
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        model.InjectFault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(AL_CDx_Clear(), c.expected);
        if (c.expected == -2) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << "the reply time-out is 200 ms";
        }
        ExpectExchangeLockFree(SharedHandle(), c.name);
        if (c.trailing) {
            WaitForTrailingReply();
        }
        EXPECT_EQ(AL_CDx_Clear(), 0);
    }
    model.AnswerStatus(0x00);
    EXPECT_EQ(AL_CDx_AllOn(), -1) << "status 0x00 does not acknowledge";
    model.AnswerStatus(0x03);
    EXPECT_EQ(AL_CDx_AllOn(), -1) << "only the echo 0x1F acknowledges";
    EXPECT_EQ(AL_CDx_AllOn(), 0);
}

// After a reply that never came, another thread gets the channel at once: the exchange released its
// lock. A lock left held would block that thread for ever, which one thread alone never notices.
TEST_F(CustomerDisplay, AnExchangeWithoutReplyLeavesTheChannelToOtherThreads) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    model.InjectFault({sim::FaultKind::NoReply, 1});
    ASSERT_EQ(AL_CDx_Clear(), -2);
    ExpectExchangeLockFree(SharedHandle(), "a reply that never came");
    int from_other_thread = 1;
    std::thread([&from_other_thread] { from_other_thread = AL_CDx_AllOn(); }).join();
    EXPECT_EQ(from_other_thread, 0);
    EXPECT_EQ(model.RequestCount(), 2u);
}

// The reply time-out is 200 ms: a reply 260 ms after the request is missed, one after 150 ms is
// taken. Each outcome may take up to three attempts, so that one attempt delayed by a busy machine
// does not decide it; a time-out outside those bounds gives the other outcome every time.
TEST_F(CustomerDisplay, ReplyTimeOutLiesBetween150And260Milliseconds) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    auto seen = [&](std::chrono::milliseconds delay, int expected) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            model.InjectFault({sim::FaultKind::LateReply, 1, delay});
            const int result = AL_CDx_Clear();
            if (result == -2) {
                WaitForTrailingReply();
            }
            if (result == expected) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(seen(260ms, -2)) << "a reply at 260 ms is missed";
    EXPECT_TRUE(seen(150ms, 0)) << "a reply at 150 ms is taken";
    EXPECT_EQ(AL_CDx_Clear(), 0);
}

TEST_F(CustomerDisplay, RequestThatCannotBeWritten) {
    // An interface without an output endpoint refuses every write.
    sim::UsbDeviceSpec desc = sim::CustomerDisplaySpec();
    desc.configs[0].interfaces[0].endpoints = {{0x81, 3, 64, 1, 'm'}};
    display_ = terminal_->Plug(desc);
    sim::CustomerDisplayModel &model = terminal_->Attach<sim::CustomerDisplayModel>(*display_, 0, 0);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    // That the refusal comes without waiting for the reply time-out is measured in the bench.
    EXPECT_EQ(AL_CDx_Clear(), -2);
    ExpectExchangeLockFree(SharedHandle(), "a refused write");
    EXPECT_EQ(model.RequestCount(), 0u);
}

TEST_F(CustomerDisplay, UnplugThenReopen) {
    sim::CustomerDisplayModel *model = &OpenDisplay(0);
    ASSERT_EQ(AL_CDx_Clear(), 0);
    ASSERT_TRUE(terminal_->Unplug(display_));
    ASSERT_TRUE(wait_until_not_open());
    EXPECT_EQ(AL_CDx_Clear(), -3) << "the handle is gone";
    EXPECT_EQ(AL_CDx_Open(0, nullptr), -5);

    model = &PlugDisplay(0);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);
    EXPECT_EQ(model->RequestCount(), 1u);
}

// An open made right after the unplug, before the hot-plug monitor has closed the channel (here it
// never hears of it): the hung-up node tells the open that the display is gone.
TEST_F(CustomerDisplay, OpenRightAfterAnUnplugFindsTheDisplayGone) {
    OpenDisplay(0);
    ASSERT_EQ(AL_CDx_Clear(), 0);
    sim::Terminal::UnplugOptions no_messages;
    no_messages.send_uevents = false;
    ASSERT_TRUE(terminal_->Unplug(display_, no_messages));
    EXPECT_EQ(AL_CDx_Open(0, nullptr), -5);
    EXPECT_EQ(AL_CDx_Clear(), -3);

    sim::CustomerDisplayModel &model = PlugDisplay(0);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0) << "a new handle, not the hung-up one";
    EXPECT_EQ(model.RequestCount(), 1u);
}

TEST_F(CustomerDisplay, UnplugDuringAnExchange) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    model.InjectFault({sim::FaultKind::Unplug, 1});
    EXPECT_EQ(AL_CDx_Clear(), -2);
    ASSERT_TRUE(wait_until_not_open());
    EXPECT_EQ(AL_CDx_Open(0, nullptr), -5);
}

// Worker threads keep sending commands while the display is unplugged under them: the first thread
// that finds the channel closed forgets the handle while others are still inside their exchanges on
// it. Every call ends with a code, each thread ends with "not open", and nothing touches the channel
// once it is released (the sanitizer builds see to that). The same holds when the family is closed
// under the workers, which the application should not do but which must not free a channel in use.
TEST_F(CustomerDisplay, UnplugWhileSeveralThreadsSendCommands) {
    struct Case {
        const char *name;
        std::chrono::milliseconds reply_delay;
        bool closed_instead;  // the family is closed rather than the display unplugged
    };
    const std::vector<Case> cases = {{"immediate replies", 0ms, false},
                                     {"replies 20 ms late", 20ms, false},
                                     {"closed by the application", 0ms, true}};
    const std::vector<std::function<int()>> commands = {
        [] { return AL_CDx_Clear(); },
        [] {
            static const std::uint8_t kText[] = {'p', 'a', 'y'};
            return AL_CDx_WriteMsg(kText, 3);
        },
        [] { return AL_CDx_SetBacklight(1); },
        [] { return AL_CDx_SetContrast(40); },
        [] {
            static const Bytes kImage(576, 0x3C);
            return AL_CDx_WriteDotMatrix(kImage.data(), static_cast<int>(kImage.size()));
        },
        [] { return AL_CDx_AllOn(); },
    };
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            sim::CustomerDisplayModel &model = OpenDisplay(0);
            if (c.reply_delay > 0ms) {
                model.InjectFault({sim::FaultKind::LateReply, 1000000, c.reply_delay});
            }
            std::vector<std::vector<int>> results(commands.size());
            std::vector<std::thread> workers;
            for (std::size_t t = 0; t < commands.size(); ++t) {
                workers.emplace_back([&, t] {
                    int r = 0;
                    do {
                        r = commands[t]();
                        results[t].push_back(r);
                    } while (r != -3);
                });
            }
            EXPECT_TRUE(model.WaitForRequests(3 * commands.size(), 10s));
            if (c.closed_instead) {
                AL_CDx_Close();
            } else {
                ASSERT_TRUE(terminal_->Unplug(display_));
            }
            for (auto &w : workers) {
                w.join();
            }
            if (c.closed_instead) {
                ASSERT_TRUE(terminal_->Unplug(display_));
            }
            for (std::size_t t = 0; t < commands.size(); ++t) {
                for (int r : results[t]) {
                    EXPECT_TRUE(r == 0 || r == -2 || r == -3) << "thread " << t << " got " << r;
                }
                EXPECT_EQ(results[t].back(), -3) << "thread " << t;
            }
            EXPECT_EQ(AL_CDx_Clear(), -3);
            AL_CDx_Close();
        }
    }
    PlugDisplay(0);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);
}

// Another family still holds the display's handle, idle, when the display is unplugged and plugged
// in again: the display gets a handle of the new device, not the closed one.
TEST_F(CustomerDisplay, ReplugWhileAnotherFamilyHoldsTheOldHandle) {
    OpenDisplay(0);
    io_device *other_family = SharedHandle();
    ASSERT_NE(other_family, nullptr);
    ASSERT_EQ(AL_CDx_Clear(), 0);
    ASSERT_TRUE(terminal_->Unplug(display_));
    ASSERT_TRUE(wait_until_not_open());

    sim::CustomerDisplayModel &model = PlugDisplay(0);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);
    EXPECT_EQ(model.RequestCount(), 1u);
    AL_ReleaseDevice(other_family);
    shared_ = nullptr;
    EXPECT_EQ(AL_CDx_AllOn(), 0) << "the other family's release left the display's handle alone";
}

TEST_F(CustomerDisplay, ExchangesOfSeveralThreadsDoNotInterleave) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const Bytes text(static_cast<std::size_t>(10 + t * 40), static_cast<std::uint8_t>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                if (AL_CDx_WriteMsg(text.data(), static_cast<int>(text.size())) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_THAT(failures, ::testing::Each(0));
    const auto sent = model.DisplayRequests();
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto &r : sent) {
        EXPECT_TRUE(r.valid) << r.fault;
    }
}

// Pictures drawn by ImageMagick now, each also written as a PBM file (rows top first, a set bit
// black) that serves as the expected dots.
class BmpScreens : public CustomerDisplay {
  protected:
    void SetUp() override {
        CustomerDisplay::SetUp();
        char pattern[] = "/tmp/torvi-display-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        CustomerDisplay::TearDown();
    }

    static const char *convert_program() {
        return access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    }

    // Draws `shapes` in black on a white picture of `size` ("WxH"); returns the BMP path.
    std::string Draw(const std::string &name, const std::string &size,
                     const std::vector<std::string> &shapes) {
        const std::string bmp = dir_ + "/" + name + ".bmp";
        std::vector<std::string> args = {convert_program(), "-size", size,   "xc:white",
                                         "+antialias",      "-fill", "black"};
        for (const auto &s : shapes) {
            args.push_back("-draw");
            args.push_back(s);
        }
        for (const auto &s : {std::string("-monochrome"), std::string("-write"), "BMP3:" + bmp,
                              "PBM:" + dir_ + "/" + name + ".pbm"}) {
            args.push_back(s);
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "convert failed";
        return bmp;
    }

    // The expected dot of the picture drawn as `name`.
    struct Pbm {
        int width = 0;
        int height = 0;
        Bytes rows;
        bool dot(int x, int y) const {
            if (x >= width || y >= height) {
                return false;
            }
            return (rows[static_cast<std::size_t>(y) * ((width + 7) / 8) + x / 8] & (0x80 >> (x % 8))) != 0;
        }
    };
    Pbm ReadPbm(const std::string &name) {
        std::ifstream in(dir_ + "/" + name + ".pbm", std::ios::binary);
        std::string magic;
        Pbm p;
        in >> magic >> p.width >> p.height;
        in.get();
        p.rows.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_EQ(magic, "P4");
        EXPECT_EQ(p.rows.size(), static_cast<std::size_t>(p.height) * ((p.width + 7) / 8));
        return p;
    }

    void ExpectPanelShows(const sim::DisplayPanel &panel, const Pbm &picture) {
        const sim::DisplayGeometry &g = panel.geometry();
        int dark = 0;
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.width; ++x) {
                ASSERT_EQ(panel.dot(x, y), picture.dot(x, y)) << "dot " << x << "," << y;
                dark += panel.dot(x, y) ? 1 : 0;
            }
        }
        EXPECT_GT(dark, 0);
    }

    std::string dir_;
};

TEST_F(BmpScreens, PictureOfTheDisplaysSize) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    const std::string bmp = Draw("fit", "144x32", {"rectangle 3,2 40,12", "line 0,31 143,0", "point 143,31"});
    ASSERT_EQ(AL_CDx_WriteBmpFile(bmp.c_str()), 0);
    EXPECT_EQ(model.RequestCount(), 3u);
    ExpectPanelShows(model.Panel(), ReadPbm("fit"));
}

TEST_F(BmpScreens, TallerPictureIsCutAndShorterOneFilledWithEmptyRows) {
    sim::CustomerDisplayModel &model = OpenDisplay(4);
    const std::string tall = Draw("tall", "128x60", {"rectangle 0,0 20,40", "line 0,59 127,0"});
    ASSERT_EQ(AL_CDx_WriteBmpFile(tall.c_str()), 0);
    ExpectPanelShows(model.Panel(), ReadPbm("tall"));

    model.ClearRequests();
    const std::string low = Draw("low", "128x9", {"rectangle 100,1 127,8"});
    ASSERT_EQ(AL_CDx_WriteBmpFile(low.c_str()), 0);
    const auto sent = model.DisplayRequests();
    ASSERT_EQ(sent.size(), 2u) << "the whole screen is written";
    EXPECT_EQ(sent[0].image_block()->rows + sent[1].image_block()->rows, 24);
    ExpectPanelShows(model.Panel(), ReadPbm("low"));
}

TEST_F(BmpScreens, WiderPictureIsCutAtTheDisplaysWidth) {
    sim::CustomerDisplayModel &model = OpenDisplay(1);
    const std::string wide = Draw("wide", "300x65", {"rectangle 120,10 299,50", "line 0,0 131,64"});
    ASSERT_EQ(AL_CDx_WriteBmpFile(wide.c_str()), 0);
    EXPECT_EQ(model.RequestCount(), 5u);
    ExpectPanelShows(model.Panel(), ReadPbm("wide"));
}

TEST_F(BmpScreens, FilesThatCannotBeShown) {
    sim::CustomerDisplayModel &model = OpenDisplay(0);
    EXPECT_EQ(AL_CDx_WriteBmpFile((dir_ + "/missing.bmp").c_str()), -9);
    const std::string colour = dir_ + "/colour.bmp";
    const char *args[] = {convert_program(), "-size",     "16x16", "xc:red",
                          "-type",           "TrueColor", nullptr, nullptr};
    const std::string out = "BMP3:" + colour;
    args[6] = out.c_str();
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, const_cast<char **>(args), environ), 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "convert failed";
    // A readable picture of 24 bits per dot: what is refused is its colour depth, not the file.
    std::ifstream file(colour, std::ios::binary);
    Bytes header(30);
    ASSERT_TRUE(file.read(reinterpret_cast<char *>(header.data()), 30));
    ASSERT_EQ(header[0], 'B');
    ASSERT_EQ(header[28] | (header[29] << 8), 24) << "a true-colour BMP";
    EXPECT_EQ(AL_CDx_WriteBmpFile(colour.c_str()), -9);
    EXPECT_EQ(model.RequestCount(), 0u);
    ASSERT_EQ(AL_CDx_Open(3, nullptr), 0);
    const std::string fit = Draw("fit", "144x32", {"point 1,1"});
    EXPECT_EQ(AL_CDx_WriteBmpFile(fit.c_str()), -9) << "type 3 has no width";
}

// Each cycle plugs a display, opens it, exchanges once, unplugs it and closes the family; afterwards
// the process holds the descriptors, threads and heap it held before.
TEST_F(CustomerDisplay, NoLeakAfter200Cycles) {
    auto cycle = [this] {
        PlugDisplay(0);
        if (AL_CDx_Open(0, nullptr) != 0 || AL_CDx_Clear() != 0) {
            return false;
        }
        terminal_->Unplug(display_);
        display_.reset();
        const bool noticed = wait_until_not_open();
        AL_CDx_Close();
        return noticed;
    };
    torvi_test::ExpectNothingLeftAfterCycles(200, cycle);
}

}  // namespace
