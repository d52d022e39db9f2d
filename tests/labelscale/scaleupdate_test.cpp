// The scale firmware update against the board model's update mode: on a serial line the transfer
// runs on the open link; on USB the board leaves the bus, comes back as "Update-Printer" for the
// transfer and returns as the normal board. The file is checked before the board is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "labelscale/label_fixture.h"

namespace labeltest {
namespace {

using ::testing::ElementsAreArray;

// A firmware file: the 8192-byte header, then the image with the board tag at file offset 17492.
Bytes firmware_file(std::size_t image_size, std::uint8_t tag0 = 'M', std::uint8_t tag1 = '3') {
    Bytes f = pattern(8192 + image_size, 11);
    if (f.size() > 17493) {
        f[17492] = tag0;
        f[17493] = tag1;
    }
    return f;
}

// The image as the board assembled it: the file from byte 8192, padded to whole blocks with zeros.
Bytes as_assembled(const Bytes &file) {
    Bytes image(file.begin() + 8192, file.end());
    image.resize((image.size() + 255) / 256 * 256, 0);
    return image;
}

std::vector<std::uint16_t> update_commands(std::size_t blocks) {
    std::vector<std::uint16_t> c{0};
    for (std::size_t i = 0; i < blocks; ++i) c.push_back(static_cast<std::uint16_t>(32 + i));
    c.push_back(1);
    return c;
}

std::atomic<int> g_weights{0};
void on_weight(int, int, int, int, int, int, int, float, float, float, const char *) {
    ++g_weights;
}

class Update : public LabelBoardTest {};

TEST_F(Update, OnTheSerialLineTheImageGoesInBlocksOnTheOpenLink) {
    Plug(Line::Serial);
    ASSERT_EQ(AL_OpScale_Open(Descriptor()), 0);
    ASSERT_EQ(AL_LabelPrinter_Open(Descriptor()), 0);
    const Bytes file = firmware_file(9400);
    const std::string path = files_.Write("fw.bin", file);
    std::atomic<int> progress_at_checksum{-1};
    printer_->OnChecksum([&] { progress_at_checksum.store(AL_OpScale_GetUpdateProgress()); });
    ASSERT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), 0);
    EXPECT_EQ(progress_at_checksum.load(), 100) << "every block acknowledged before the checksum";
    EXPECT_EQ(printer_->FirmwareImage(), as_assembled(file));
    EXPECT_TRUE(printer_->ChecksumMatches());
    EXPECT_THAT(printer_->UpdateCommands(), ElementsAreArray(update_commands(37)));
    EXPECT_EQ(AL_LabelScale_isOpen(), 1) << "the link stays as it was";
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 10) << "the report rate is back";
    EXPECT_EQ(Board()->ReportRate(), 10);
    EXPECT_EQ(AL_OpScale_GetUpdateProgress(), 100);
}

TEST_F(Update, TheFileIsCheckedBeforeTheBoardIsTouched) {
    EXPECT_EQ(AL_OpScale_UpdateFirmware("/nonexistent"), -3) << "link not open";
    Plug(Line::Serial);
    ASSERT_EQ(AL_OpScale_Open(Descriptor()), 0);
    const std::string wrong_tag = files_.Write("wrong", firmware_file(9400, 'X', '3'));
    const std::string one_tag_byte = files_.Write("one", firmware_file(17493 - 8192));
    const std::string ends_at_tag = files_.Write("17492", firmware_file(17492 - 8192));
    const std::string ends_before_tag = files_.Write("17491", firmware_file(17491 - 8192));
    const std::string header_only = files_.Write("header", firmware_file(0));
    const std::string empty = files_.Write("empty", {});
    const struct {
        const char *name;
        const char *path;
        bool device_info;  // whether the board answers the device information query
        int code;
    } cases[] = {
        {"null path", nullptr, true, -6},
        {"missing file", "/nonexistent", true, -4},
        {"a directory", "/", true, -4},
        {"tag of another board", wrong_tag.c_str(), true, -9},
        {"17493 bytes: one tag byte", one_tag_byte.c_str(), true, -9},
        {"17492 bytes: ends where the tag begins", ends_at_tag.c_str(), true, -9},
        {"17491 bytes", ends_before_tag.c_str(), true, -9},
        {"8192 bytes", header_only.c_str(), true, -9},
        {"empty", empty.c_str(), true, -9},
        {"8192 bytes, the tag test left out", header_only.c_str(), false, -9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.device_info) printer_->SilenceHost(14, 3);
        EXPECT_EQ(AL_OpScale_UpdateFirmware(c.path), c.code);
        EXPECT_TRUE(printer_->UpdateCommands().empty()) << "the board is not put into update mode";
        EXPECT_EQ(AL_LabelScale_GetFrequency(), 10);
    }
    // Beyond 65535 blocks is refused before the image is read.
    const std::string huge = files_.Sparse("huge", 8192 + 65535LL * 256 + 1);
    printer_->SilenceHost(14, 3);
    EXPECT_EQ(AL_OpScale_UpdateFirmware(huge.c_str()), -6);
    EXPECT_TRUE(printer_->UpdateCommands().empty());
}

TEST_F(Update, A257ByteImageGoesInTwoBlocksAndLinkFailuresGiveTheirCodes) {
    Plug(Line::Serial);
    ASSERT_EQ(AL_OpScale_Open(Descriptor()), 0);
    const Bytes file = firmware_file(257);
    const std::string path = files_.Write("small", file);
    printer_->SilenceHost(14, 3);  // no device information: the tag test is left out
    ASSERT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), 0);
    EXPECT_THAT(printer_->UpdateCommands(), ElementsAreArray(update_commands(2)));
    Bytes second(256, 0);
    second[0] = file.back();
    const Bytes image = printer_->FirmwareImage();
    ASSERT_EQ(image.size(), 512u);
    EXPECT_EQ(Bytes(image.begin() + 256, image.end()), second);
    EXPECT_TRUE(printer_->ChecksumMatches());

    // A board that answers the information query with the bare acknowledgement gives no tag to test.
    Board()->Script({sim::BoardFaultKind::Late, 2, 0ms});  // the rate request and the connect
    Board()->Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, {0x02}});
    ASSERT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), 0);
    EXPECT_EQ(printer_->UpdateCommands().size(), 2 * update_commands(2).size());

    // The connect goes unanswered: its code, and the report rate as it was.
    ASSERT_EQ(AL_OpScale_SetFrequency(4), 0);
    printer_->SilenceHost(14, 3);
    printer_->SilenceHost(14, 1, 2);  // the device information's connect and the update's
    EXPECT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), -2);
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 4);
    EXPECT_EQ(Board()->ReportRate(), 4);

    // The second block fails three times: the blocks before it stay, the progress shows how far.
    const Bytes bigger = firmware_file(1024);
    const std::string bigger_path = files_.Write("bigger", bigger);
    printer_->SilenceHost(14, 3);
    printer_->SilenceHost(15, 33, 3);
    const std::size_t before = printer_->UpdateCommands().size();
    EXPECT_EQ(AL_OpScale_UpdateFirmware(bigger_path.c_str()), -2);
    const auto commands = printer_->UpdateCommands();
    EXPECT_THAT(std::vector<std::uint16_t>(commands.begin() + static_cast<long>(before), commands.end()),
                ElementsAreArray(std::vector<std::uint16_t>{0, 32, 33, 33, 33}));
    EXPECT_EQ(AL_OpScale_GetUpdateProgress(), 25);
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 4);
    EXPECT_EQ(AL_LabelScale_isOpen(), 1);
}

TEST_F(Update, OnUsbTheBoardComesBackAsTheUpdateDeviceAndThenAsItself) {
    Plug(Line::Usb);
    usb_->SetUpdateDeviceDelay(700ms);  // appears only after a few looks
    ASSERT_EQ(AL_OpScale_Open(nullptr), 0);
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0);
    AL_OpScale_SetWeightChangeCallback(on_weight);
    const Bytes file = firmware_file(9400);
    const std::string path = files_.Write("fw.bin", file);
    std::atomic<int> progress_at_checksum{-1};
    printer_->OnChecksum([&] { progress_at_checksum.store(AL_OpScale_GetUpdateProgress()); });
    ASSERT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), 0);
    EXPECT_EQ(usb_->UpdatePlugs(), 1);
    EXPECT_EQ(usb_->NormalPlugs(), 2);
    EXPECT_EQ(progress_at_checksum.load(), 100);
    EXPECT_EQ(printer_->FirmwareImage(), as_assembled(file));
    EXPECT_TRUE(printer_->ChecksumMatches());
    EXPECT_THAT(printer_->UpdateCommands(), ElementsAreArray(update_commands(37)));

    // The scale is open again on the normal board, with the application's callback in place.
    ASSERT_EQ(AL_LabelScale_isOpen(), 1);
    const AL_Device *info = AL_LabelScale_Info();
    ASSERT_NE(info, nullptr);
    EXPECT_STRNE(info->info.usb.product, "Update-Printer");
    EXPECT_EQ(__atomic_load_n(&sWeightCallback, __ATOMIC_ACQUIRE), &on_weight);
    g_weights.store(0);
    usb_->board()->Put(1500);
    usb_->board()->SetStreaming(true);
    EXPECT_TRUE(eventually([] { return g_weights.load() > 0; })) << "weight changes reach the callback";
    // The label printer user was left closed: closing the scale closes the link.
    AL_OpScale_Close();
    EXPECT_EQ(AL_LabelScale_isOpen(), 0);
}

TEST_F(Update, OnTheUpdateDeviceItselfTheTransferRunsOnTheOpenLink) {
    sim::UsbDeviceSpec desc = sim::LabelScaleBoardSpec("UP000001");
    desc.product = "update-printer";
    usb_ = std::make_unique<sim::UsbLabelBoard>(*terminal_, desc);
    printer_ = &usb_->printer();
    line_ = Line::Usb;
    ASSERT_EQ(AL_OpScale_Open(nullptr), 0);
    const std::string path = files_.Write("fw.bin", firmware_file(9400));
    usb_->SetUpdateDeviceDelay(std::nullopt);
    // The board leaves the bus once it has the checksum, and the update does not wait for it.
    EXPECT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), 0);
    EXPECT_EQ(usb_->UpdatePlugs(), 0);
    EXPECT_TRUE(printer_->ChecksumMatches());
}

// The full 60 s wait for a board that never comes back. It runs once, in the native optimised build;
// the sanitizer and emulated builds would only wait the same minute again.
TEST_F(Update, ABoardThatNeverComesBackEndsTheUpdateWithTheLinkClosed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__arm__) || !defined(NDEBUG)
    GTEST_SKIP() << "waits 60 s: runs in the native release build";
#endif
    Plug(Line::Usb);
    usb_->SetUpdateDeviceDelay(std::nullopt);
    ASSERT_EQ(AL_OpScale_Open(nullptr), 0);
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0);
    const std::string path = files_.Write("fw.bin", firmware_file(9400));
    EXPECT_EQ(AL_OpScale_UpdateFirmware(path.c_str()), -1);
    EXPECT_EQ(AL_LabelScale_isOpen(), 0);
    EXPECT_TRUE(printer_->UpdateCommands() == std::vector<std::uint16_t>{0});
}

}  // namespace
}  // namespace labeltest
