// Transfers to the co-processor on the simulated terminal: the firmware update end to end through the
// boot loader (image, announcement, numbered blocks, progress, refusals, silence, unplug, the wait
// for the boot device, the file checks), the OEM logo blocks, and the OEM name and machine ID.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/models/coprocessor.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using torvi_test::take_errors;

// Fills an image so that misplaced data shows. 37 is odd, so the 256 bytes of a block all differ,
// and i / 256 raises each block by one over the block before it: byte 0 is 1, byte 1 is 38, and
// byte 256 is 2, since 256 * 37 adds nothing modulo 256. Swapped or repeated neighbouring blocks
// therefore fail a comparison.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 256 + 1);
    }
    return bytes;
}

// Each test gets a fresh terminal and a scratch directory, but no board: a test plugs one in with
// PlugBoard when it wants it, so that the state without a co-processor can be tested as well.
class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/torvi-board-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Drops what was logged before the test, so that later checks see just the messages of
        // their own calls.
        take_errors();
    }
    void TearDown() override {
        // The board was built on *terminal_, so it has to go before the terminal does.
        board_.reset();
        terminal_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Options take effect at construction, which is why they are passed here. The reference
    // returned stays valid until the next PlugBoard or TearDown.
    sim::CoprocessorBoard &PlugBoard(sim::CoprocessorBoard::Options options = {}) {
        board_ = std::make_unique<sim::CoprocessorBoard>(*terminal_, options);
        return *board_;
    }

    std::string Image(const Bytes &bytes, const std::string &name = "update.bin") {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is handed to the library.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The codes the co-processor and the boot device received, in order.
    std::vector<int> Codes() const {
        // Reads through board_, so PlugBoard must have been called first.
        std::vector<int> codes;
        for (const auto &r : board_->Requests()) {
            codes.push_back(r.code);
        }
        return codes;
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::unique_ptr<sim::CoprocessorBoard> board_;
    std::string dir_;
};

TEST_F(Download, FirmwareUpdateEndToEnd) {
    sim::CoprocessorBoard &board = PlugBoard();
    // Progress outlives the transfer it belongs to, as the 100 after the update shows, so this
    // holds only in a process that has made no transfer yet.
    EXPECT_EQ(AL_GetDownloadProgress(), -1) << "no transfer since the library was loaded";
    const Bytes image = pattern(1000);
    ASSERT_EQ(AL_UpdateFirmware(Image(image).c_str(), nullptr), 0);
    EXPECT_EQ(AL_GetDownloadProgress(), 100);

    // The block count is rounded up: 1000 bytes are three blocks of 256 and a fourth with the
    // remaining 232, filled up with 24 zeros to 1024 in all.
    ASSERT_EQ(board.Announced(), 4u);
    Bytes expected = image;
    expected.resize(1024, 0);
    EXPECT_EQ(board.Image(), expected) << "the last block is zero-filled";
    EXPECT_THAT(board.BlockNumbers(), ElementsAre(0, 1, 2, 3));

    const auto requests = board.Requests();
    // One switch to the boot loader, one announcement and four blocks.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].code, 0x9700);
    EXPECT_FALSE(requests[0].to_boot_loader);
    EXPECT_TRUE(requests[0].payload.empty());
    EXPECT_EQ(requests[1].code, 0x9701);
    EXPECT_TRUE(requests[1].to_boot_loader);
    // The announcement carries the block count in four bytes, most significant first.
    EXPECT_THAT(requests[1].payload, ElementsAre(0, 0, 0, 4));
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].valid) << requests[i].fault;
        EXPECT_EQ(requests[i].code, 0x9702);
        EXPECT_EQ(requests[i].param, i - 2);
        // The size is the same for the last block, although just 232 of its bytes come from the
        // image.
        EXPECT_EQ(requests[i].wire.size(), 272u) << "report ID 0x4A and a frame of 271 bytes";
        EXPECT_EQ(requests[i].report_id, 0x4A);
    }
    EXPECT_THAT(take_errors(), IsEmpty());
}

// As on the board, the boot device is listed before its raw HID node exists: the update waits for
// the node rather than giving -5 with the co-processor left in its boot loader.
TEST_F(Download, BootDeviceListedBeforeItsNodeExists) {
    sim::Terminal::Options options;
    options.node_delay = 400ms;
    // The first terminal is destroyed before the second is built; assigning alone would have both
    // alive at once.
    terminal_.reset();
    terminal_ = std::make_unique<sim::Terminal>(options);
    sim::CoprocessorBoard &board = PlugBoard();
    // Longer than the node delay of 400 ms, so that the wait under test is the one for the boot
    // device and not the one for the node of the board just plugged in.
    std::this_thread::sleep_for(500ms);  // the co-processor's own node
    const Bytes image = pattern(300);
    ASSERT_EQ(AL_UpdateFirmware(Image(image).c_str(), nullptr), 0) << ::testing::PrintToString(Codes());
    EXPECT_TRUE(board.in_boot_loader());
    EXPECT_THAT(board.BlockNumbers(), ElementsAre(0, 1));
}

TEST_F(Download, ProgressReadFromAnotherThread) {
    sim::CoprocessorBoard &board = PlugBoard();
    const std::string path = Image(pattern(512));
    // Both holds are set before the thread starts, otherwise a block could pass before the test
    // looks at the progress.
    board.HoldBlock(0);
    board.HoldBlock(1);
    int result = 1;
    std::thread update([&] { result = AL_UpdateFirmware(path.c_str(), nullptr); });
    // This wait also covers the switch and the arrival of the boot device, hence 15 s; the next
    // one spans a single block and gets 5 s.
    ASSERT_TRUE(board.WaitForHeldBlock(0, 15s));
    // A block counts once it has been answered: with block 0 still held the progress is 0, and
    // with block 1 held it is 1 of 2, or 50.
    EXPECT_EQ(AL_GetDownloadProgress(), 0);
    board.ReleaseBlock();
    ASSERT_TRUE(board.WaitForHeldBlock(1, 5s));
    EXPECT_EQ(AL_GetDownloadProgress(), 50);
    board.ReleaseBlock();
    update.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(AL_GetDownloadProgress(), 100);
    // 512 is an exact multiple of 256, so rounding up adds no third block.
    EXPECT_EQ(board.Announced(), 2u);
}

// A command from another thread waits for the running transfer: it neither goes between its blocks
// nor releases the boot device under it.
TEST_F(Download, CommandOfAnotherThreadWaitsForTheTransfer) {
    sim::CoprocessorBoard &board = PlugBoard();
    const Bytes image = pattern(1024);
    const std::string path = Image(image);
    // Stopping at block 1 makes sure the transfer is under way, with blocks still to come, when
    // the other thread issues its command.
    board.HoldBlock(1);
    int result = 1;
    std::thread update([&] { result = AL_UpdateFirmware(path.c_str(), nullptr); });
    ASSERT_TRUE(board.WaitForHeldBlock(1, 15s));
    int buzzer = 1;
    std::thread command([&] { buzzer = AL_BuzzerOn(); });
    // The expected order does not depend on how far the command thread has got by now: whether it
    // is already waiting or starts later, its code has to come after the last block.
    board.ReleaseBlock();
    update.join();
    command.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(board.Image(), image);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9700, 0x9701, 0x9702, 0x9702, 0x9702, 0x9702, 0x9303}));
    EXPECT_EQ(buzzer, -1) << "afterwards it reaches the boot loader, which does not know it";
}

TEST_F(Download, OneByteImage) {
    sim::CoprocessorBoard &board = PlugBoard();
    // The braces make a vector holding the one byte 0x5A, not a vector of that size. The block
    // sent is still a full 256 bytes.
    ASSERT_EQ(AL_UpdateFirmware(Image({0x5A}).c_str(), nullptr), 0);
    Bytes expected(256, 0);
    expected[0] = 0x5A;
    EXPECT_EQ(board.Announced(), 1u);
    EXPECT_EQ(board.Image(), expected);
    EXPECT_EQ(AL_GetDownloadProgress(), 100);
}

TEST_F(Download, BootDeviceAlreadyThere) {
    sim::CoprocessorBoard::Options options;
    // The switch is needed just to make the boot device appear, so with one present the update
    // begins at the announcement. 700 bytes make three blocks.
    options.start_in_boot_loader = true;
    sim::CoprocessorBoard &board = PlugBoard(options);
    const Bytes image = pattern(700);
    ASSERT_EQ(AL_UpdateFirmware(Image(image).c_str(), nullptr), 0);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701, 0x9702, 0x9702, 0x9702})) << "no 0x9700";

    // Named by its descriptor, too.
    board.ClearRequests();
    AL_Device *list = usb_GetDeviceList(nullptr, "torvi boot  hid", nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(AL_UpdateFirmware(Image(image).c_str(), list), 0);
    // Freed after the update, which is given the list as its device.
    AL_FreeDeviceList(list);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701, 0x9702, 0x9702, 0x9702}));
    Bytes expected = image;
    expected.resize(768, 0);
    // 768 bytes and not twice that: the image held by the board is that of the second transfer
    // alone.
    EXPECT_EQ(board.Image(), expected);
}

TEST_F(Download, NoBootDeviceWithinTenSeconds) {
    sim::CoprocessorBoard::Options options;
    options.boot_device_comes = false;
    sim::CoprocessorBoard &board = PlugBoard(options);
    // The switch itself was accepted, so the result is -1; the -5 of UnplugDuringTheTransfer
    // stands for having no co-processor to switch at all.
    EXPECT_EQ(AL_UpdateFirmware(Image(pattern(300)).c_str(), nullptr), -1);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9700})) << "nothing after the switch";
    EXPECT_FALSE(board.Announced().has_value());
}

TEST_F(Download, RefusedBlocks) {
    sim::CoprocessorBoard &board = PlugBoard();
    const std::string path = Image(pattern(1024));
    // The arguments are the block number and how many times it is refused. A block has three
    // attempts, so two refusals are still survived.
    board.RefuseBlock(1, 2);
    ASSERT_EQ(AL_UpdateFirmware(path.c_str(), nullptr), 0) << "refused twice, accepted the third time";
    std::vector<int> blocks;
    for (const auto &r : board.Requests()) {
        if (r.code == 0x9702) {
            blocks.push_back(r.param);
        }
    }
    EXPECT_THAT(blocks, ElementsAre(0, 1, 1, 1, 2, 3));
    EXPECT_EQ(board.Image(), pattern(1024));

    // Now the boot device is waiting; three refusals of block 2 end the update there.
    board.ClearRequests();
    // Three refusals use up the attempts. Blocks 0 and 1 of 4 were accepted, which leaves the
    // progress at 50, and the five block codes are 0, 1, 2, 2, 2.
    board.RefuseBlock(2, 3);
    EXPECT_EQ(AL_UpdateFirmware(path.c_str(), nullptr), -1);
    EXPECT_EQ(AL_GetDownloadProgress(), 50);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701, 0x9702, 0x9702, 0x9702, 0x9702, 0x9702}))
        << "block 3 is not sent";

    board.ClearRequests();
    // Silence is retried as often as a refusal but gives -2 instead of -1. With block 0 alone
    // accepted, the progress stops at 1 of 4, or 25.
    board.SilenceBlock(1);
    EXPECT_EQ(AL_UpdateFirmware(path.c_str(), nullptr), -2) << "no reply to three attempts";
    EXPECT_EQ(AL_GetDownloadProgress(), 25);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701, 0x9702, 0x9702, 0x9702, 0x9702}));
}

TEST_F(Download, RefusedAnnouncementSendsNoBlock) {
    sim::CoprocessorBoard::Options options;
    options.start_in_boot_loader = true;
    sim::CoprocessorBoard &board = PlugBoard(options);
    // Unlike a block, a refused announcement is not repeated: its code is expected once.
    board.Script(0x9701, sim::kKespRefused, {0x01});
    EXPECT_EQ(AL_UpdateFirmware(Image(pattern(600)).c_str(), nullptr), -1);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701}));
}

// Two kinds of failure are told apart here: a wrong suffix, a directory or too large a file gives
// -6 and logs nothing, while an empty or missing file gives -1 with a message.
TEST_F(Download, PathAndFileChecksBeforeAnythingIsSent) {
    sim::CoprocessorBoard &board = PlugBoard();
    const std::string no_bin = Image(pattern(10), "update.img");
    std::filesystem::create_directory(dir_ + "/folder.bin");
    const std::string empty = Image({}, "empty.bin");
    // One block more than 16-bit block numbers count, without using the disk.
    const std::string huge = dir_ + "/huge.bin";
    {
        const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data. 65536 * 256 is 16777216 bytes, or 65536 blocks,
        // and the largest 16-bit count is 65535.
        ASSERT_EQ(ftruncate(fd, 65536L * 256), 0);
        close(fd);
    }

    EXPECT_EQ(AL_UpdateFirmware(no_bin.c_str(), nullptr), -6);
    EXPECT_EQ(AL_UpdateFirmware((dir_ + "/folder.bin").c_str(), nullptr), -6);
    EXPECT_EQ(AL_UpdateFirmware(huge.c_str(), nullptr), -6);
    EXPECT_THAT(take_errors(), IsEmpty());
    EXPECT_EQ(AL_UpdateFirmware(empty.c_str(), nullptr), -1);
    EXPECT_THAT(take_errors(), ElementsAre(HasSubstr("UPDATE: empty file! in func:AL_UpdateFirmware line:")));
    EXPECT_EQ(AL_UpdateFirmware((dir_ + "/missing.bin").c_str(), nullptr), -1);
    EXPECT_THAT(
        take_errors(),
        ElementsAre(HasSubstr("UPDATE: stat error!No such file or directory in func:AL_UpdateFirmware")));
    // A null path is "./update.bin" in the working directory, where there is none.
    ASSERT_NE(access("update.bin", F_OK), 0);
    EXPECT_EQ(AL_UpdateFirmware(nullptr, nullptr), -1);
    EXPECT_THAT(take_errors(), ElementsAre(HasSubstr("stat error!")));
    // Not even the switch was sent, so a bad path leaves the co-processor in its normal mode.
    EXPECT_THAT(board.Requests(), IsEmpty());
}

TEST_F(Download, ReadOnlyImageIsSent) {
    sim::CoprocessorBoard &board = PlugBoard();
    const Bytes image = pattern(300);
    const std::string path = Image(image);
    // On a read-only mount, where even the owner cannot open it for writing.
    ASSERT_EQ(mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Linux ignores the read-only flag in the call that creates a bind mount, so a second call
    // with MS_REMOUNT has to set it. Both calls need the privilege to mount.
    ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // Proves that the mount really refuses writing; otherwise the update below would show nothing.
    ASSERT_LT(open(path.c_str(), O_RDWR | O_CLOEXEC), 0);
    const int result = AL_UpdateFirmware(path.c_str(), nullptr);
    // Unmounted before the result is asserted, because a failed ASSERT returns at once and
    // TearDown could not delete files on a read-only mount.
    umount(dir_.c_str());
    ASSERT_EQ(result, 0);
    Bytes expected = image;
    expected.resize(512, 0);
    EXPECT_EQ(board.Image(), expected);
}

TEST_F(Download, ImageThatCannotBeReadIsNoUpdate) {
    sim::CoprocessorBoard &board = PlugBoard();
    const std::string path = Image(pattern(1024));
    // The image loses its end during the transfer: the blocks announced never all go.
    board.HoldBlock(1);
    int result = 1;
    std::thread update([&] { result = AL_UpdateFirmware(path.c_str(), nullptr); });
    ASSERT_TRUE(board.WaitForHeldBlock(1, 15s));
    // Block 1 has already been sent at this point. Block 2 would start at byte 512, past the new
    // end at 300, so there is nothing left to read for it.
    std::filesystem::resize_file(path, 300);
    board.ReleaseBlock();
    update.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(AL_GetDownloadProgress(), 50);
    EXPECT_THAT(board.BlockNumbers(), ElementsAre(0, 1));

    // The image turns into a directory between the checks and the transfer, one of the same size so
    // that the block count still matches: reading it fails.
    board.ClearRequests();
    std::filesystem::create_directory(dir_ + "/probe");
    struct stat probe {};
    ASSERT_EQ(stat((dir_ + "/probe").c_str(), &probe), 0);
    // The size of a directory depends on the file system and can be 0. The file then gets one
    // byte, since an empty file would be rejected before the announcement that the next step waits
    // for.
    std::filesystem::resize_file(path, probe.st_size > 0 ? static_cast<std::uintmax_t>(probe.st_size) : 1);
    // Block number -1 holds the announcement itself, the last moment before the blocks.
    board.HoldBlock(-1);
    std::thread again([&] { result = AL_UpdateFirmware(path.c_str(), nullptr); });
    ASSERT_TRUE(board.WaitForHeldBlock(-1, 15s));
    // The exchange counts on the path being opened after the announcement is answered: a file
    // already open would stay readable after its removal.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    board.ReleaseBlock();
    again.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Codes(), (std::vector<int>{0x9701})) << "no block of a directory";
}

TEST_F(Download, ImageThatChangedItsLengthSinceTheAnnouncement) {
    sim::CoprocessorBoard &board = PlugBoard();
    const std::string path = Image(pattern(1024));
    board.HoldBlock(-1);
    int result = 1;
    std::thread update([&] { result = AL_UpdateFirmware(path.c_str(), nullptr); });
    ASSERT_TRUE(board.WaitForHeldBlock(-1, 15s));
    // 1024 bytes were announced as 4 blocks and 600 bytes make 3. The difference is found before
    // the first block, so unlike a file cut short midway, this one sends no block at all.
    std::filesystem::resize_file(path, 600);
    board.ReleaseBlock();
    update.join();
    EXPECT_EQ(result, -1) << "three blocks of the four announced would not be an update";
    EXPECT_EQ(Codes(), (std::vector<int>{0x9700, 0x9701}));
}

TEST_F(Download, UnplugDuringTheTransfer) {
    sim::CoprocessorBoard &board = PlugBoard();
    board.UnplugAtBlock(2);
    // Elsewhere in these tests -2 is a missing reply and -3 a missing device; an unplug in the
    // middle of an exchange may show as either.
    EXPECT_THAT(AL_UpdateFirmware(Image(pattern(1024)).c_str(), nullptr), AnyOf(-2, -3));
    EXPECT_EQ(AL_GetDownloadProgress(), 50);
    EXPECT_EQ(AL_BuzzerOn(), -3);
    EXPECT_EQ(AL_UpdateFirmware(Image(pattern(1024)).c_str(), nullptr), -5) << "no co-processor to switch";
}

// A logo needs no boot loader and no announcement: the blocks go straight to the co-processor, and
// a closing command states their number. 300 bytes are sent as 256 and 44.
TEST_F(Download, OemLogoBlocks) {
    const Bytes logo = pattern(300);
    EXPECT_EQ(AL_DownloadOEMLogo(logo.data(), 300), -3) << "no co-processor";
    sim::CoprocessorBoard &board = PlugBoard();
    ASSERT_EQ(AL_DownloadOEMLogo(logo.data(), 300), 0);
    EXPECT_EQ(AL_GetDownloadProgress(), 100);
    const auto requests = board.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, 0x8002);
    EXPECT_EQ(requests[0].param, 0);
    EXPECT_EQ(requests[0].payload, Bytes(logo.begin(), logo.begin() + 256));
    EXPECT_EQ(requests[1].code, 0x8002);
    EXPECT_EQ(requests[1].param, 1);
    EXPECT_EQ(requests[1].param_byte, 1);
    EXPECT_EQ(requests[1].payload, Bytes(logo.begin() + 256, logo.end())) << "the last block is not filled";
    EXPECT_EQ(requests[2].code, 0x9002);
    EXPECT_EQ(requests[2].param, 2) << "the number of blocks sent";
    EXPECT_TRUE(requests[2].payload.empty());

    board.ClearRequests();
    EXPECT_EQ(AL_DownloadOEMLogo(nullptr, 300), -6);
    EXPECT_EQ(AL_DownloadOEMLogo(logo.data(), 0), -6);
    EXPECT_EQ(AL_DownloadOEMLogo(logo.data(), -1000), -6) << "a negative length would wrap the block count";
    EXPECT_THAT(board.Requests(), IsEmpty());

    // Three refusals use up the attempts of block 0. The progress read afterwards is 0 and not the
    // 100 of the earlier logo, so a new transfer starts it again.
    board.Script(0x8002, sim::kKespRefused, {}, 3);
    EXPECT_EQ(AL_DownloadOEMLogo(logo.data(), 300), -1);
    EXPECT_EQ(AL_GetDownloadProgress(), 0);
    EXPECT_EQ(Codes(), (std::vector<int>{0x8002, 0x8002, 0x8002})) << "no end after a failed block";
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores. The
// flag chooses between the machine ID and the OEM name, with their different codes and limits.
struct IdentityCase {
    const char *name;
    bool machine_id;
    std::size_t length;
};

class Identity : public Download, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, LengthThenData) {
    const IdentityCase &c = GetParam();
    auto read = [&c] { return std::string(c.machine_id ? AL_GetMachineID() : AL_GetOEMName()); };
    EXPECT_EQ(read(), "") << "no co-processor";
    sim::CoprocessorBoard &board = PlugBoard();
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) {
        text += static_cast<char>('A' + i % 26);
    }
    c.machine_id ? board.SetMachineId(text) : board.SetOemName(text);
    const std::string got = read();
    // The two limits differ by one: of 300 characters the machine ID keeps 256 and the name 255.
    const std::size_t most = c.machine_id ? 256 : 255;
    EXPECT_EQ(got, text.substr(0, most));
    // A length of 0 ends the exchange after the first query; otherwise a second one fetches the
    // text.
    const std::vector<int> expected_codes =
        c.length == 0 ? std::vector<int>{c.machine_id ? 0x8009 : 0x9009}
                      : std::vector<int>{c.machine_id ? 0x8009 : 0x9009, c.machine_id ? 0x800A : 0x800C};
    EXPECT_EQ(Codes(), expected_codes);
    const auto errors = take_errors();
    // The expected message contains the literal 300, the one length above 256 in the list, so a
    // further long case would need its own number there.
    if (c.length > 256) {
        EXPECT_THAT(errors,
                    ElementsAre(HasSubstr(std::string(c.machine_id ? "MachineID" : "Name") +
                                          ": Warning: length=300(>256) in func:" +
                                          (c.machine_id ? "AL_GetMachineID" : "AL_GetOEMName") + " line:")));
    } else {
        EXPECT_THAT(errors, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(EachLength, Identity,
                         ::testing::Values(IdentityCase{"name0", false, 0}, IdentityCase{"name17", false, 17},
                                           IdentityCase{"name300", false, 300}, IdentityCase{"id0", true, 0},
                                           IdentityCase{"id17", true, 17}, IdentityCase{"id300", true, 300}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, IdentityRepliesOtherThanTheAcknowledgement) {
    sim::CoprocessorBoard &board = PlugBoard();
    board.SetOemName("Torvi Retail Systems");
    // A refused length query still carries its length, and the data follow.
    board.Script(0x9009, sim::kKespRefused, {0, 0, 0, 5});
    EXPECT_STREQ(AL_GetOEMName(), "Torvi Retail Systems");
    // A refused data query keeps its text too.
    board.Script(0x800A, sim::kKespRefused, {'I', 'D', '7'});
    EXPECT_STREQ(AL_GetMachineID(), "ID7");
    board.Script(0x800C, 0x0000, {}, 1);
    // The name read successfully above is not handed out again when a later query fails.
    EXPECT_STREQ(AL_GetOEMName(), "") << "no answer to the data query";
    board.InjectFault({sim::FaultKind::CorruptFrame, 1, 0ms, -1});
    EXPECT_STREQ(AL_GetMachineID(), "") << "an invalid length reply";
    // The fault spoils one reply, and the failure is not remembered: the next call asks again and
    // gets the ID the board has when a test sets none.
    EXPECT_STREQ(AL_GetMachineID(), "TRV-M3-000001");
}

}  // namespace
