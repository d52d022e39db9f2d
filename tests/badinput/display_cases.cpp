// Bad-input cases of the customer display: before any open, with arguments out of range, with
// lengths beyond the screen, and after its device was unplugged.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/model.h"
#include "sim/terminal.h"
#include "tests/support/usb_descriptor.h"

namespace badinput {
namespace {

using namespace std::chrono_literals;

// Acknowledges every request with a plain Kb4n reply: address 0, status 0x1F, no data.
std::optional<sim::Bytes> Acknowledge(const sim::Request &) {
    // The reply is 00 1F 00 E0 03. The XOR of the three bytes is 0x1F and its complement is 0xE0.
    // The arithmetic runs in int, so the cast is what cuts the complement back to one byte.
    const uint8_t address = 0x00;
    const uint8_t status = 0x1F;
    const uint8_t length = 0x00;
    const auto bcc = static_cast<uint8_t>(~(address ^ status ^ length));
    return sim::Bytes{address, status, length, bcc, 0x03};
}

// A display of the system's own make on its own port, for the cases that open one.
struct PluggedDisplay {
    std::shared_ptr<sim::UsbDevice> device;
    // The model is attached to the device that Plug returns, so the plug has to come first.
    // Without the model nothing here would answer the display's requests.
    PluggedDisplay() {
        sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x7777, 0x0001, "Display", "Torvi", "CD1");
        desc.port = 5;
        device = SimTerminal().Plug(desc);
        SimTerminal().Attach<sim::FunctionModel>(*device, 0, Acknowledge);
    }
    // Runs on each way out of a case, including a failed ASSERT, so no open display is left for
    // the next case. Closing comes before unplugging. In the unplug case both calls are repeats of
    // what the case has already done.
    ~PluggedDisplay() {
        AL_CDx_Close();
        SimTerminal().Unplug(device);
    }
    // A copy would close and unplug the same device a second time.
    PluggedDisplay(const PluggedDisplay &) = delete;
    PluggedDisplay &operator=(const PluggedDisplay &) = delete;
};

}  // namespace

// The cases that open a display stand last, so when the list runs in order the earlier ones still
// meet the state at load.
Cases DisplayCases() {
    // Static, because the lambdas run after this function has returned and use the array without a
    // capture.
    static const uint8_t bytes[1024] = {0x41};
    static const std::string kMissingBmp = "/tmp/torvi-badinput-missing/none.bmp";
    // Before any open: the type at load has no dot geometry.
    return {
        {"AL_CDx_GetWidth", "before any open", [] { EXPECT_EQ(AL_CDx_GetWidth(), 0); }},
        {"AL_CDx_GetHeight", "before any open", [] { EXPECT_EQ(AL_CDx_GetHeight(), 0); }},
        {"AL_CDx_Close", "not open", [] { EXPECT_EQ(AL_CDx_Close(), 0); }},
        {"AL_CDx_Close_Dev", "not open", [] { EXPECT_EQ(AL_CDx_Close_Dev(), -3); }},
        {"AL_CDx_SetContrast", "not open, out-of-range contrast",
         [] {
             // The closed display is reported, not the contrast: -3 instead of the -6 used for bad
             // arguments.
             EXPECT_EQ(AL_CDx_SetContrast(INT_MIN), -3);
             EXPECT_EQ(AL_CDx_SetContrast(INT_MAX), -3);
         }},
        {"AL_CDx_SetBacklight", "not open", [] { EXPECT_EQ(AL_CDx_SetBacklight(-1), -3); }},
        {"AL_CDx_Clear", "not open", [] { EXPECT_EQ(AL_CDx_Clear(), -3); }},
        {"AL_CDx_AllOn", "not open", [] { EXPECT_EQ(AL_CDx_AllOn(), -3); }},
        {"AL_CDx_WriteMsg", "null data, zero, negative and oversized length",
         [] {
             EXPECT_EQ(AL_CDx_WriteMsg(nullptr, 5), -6);
             EXPECT_EQ(AL_CDx_WriteMsg(bytes, 0), -6);
             EXPECT_EQ(AL_CDx_WriteMsg(bytes, -1), -6);
             // 241 bytes fit easily in the 1024-byte array, so the refusal comes from the
             // function's own length limit.
             EXPECT_EQ(AL_CDx_WriteMsg(bytes, 241), -6);
             EXPECT_EQ(AL_CDx_WriteMsg(bytes, INT_MAX), -6);
             // With good arguments the closed display shows through as -3, so the argument checks
             // above come before the check for an open display.
             EXPECT_EQ(AL_CDx_WriteMsg(bytes, 5), -3);
         }},
        {"AL_CDx_WriteDotMatrix", "null image, zero and negative length, no geometry",
         [] {
             EXPECT_EQ(AL_CDx_WriteDotMatrix(nullptr, 18), -6);
             EXPECT_EQ(AL_CDx_WriteDotMatrix(bytes, 0), -6);
             EXPECT_EQ(AL_CDx_WriteDotMatrix(bytes, -18), -6);
             // 576 bytes would fill a 144 x 32 screen, yet they are refused while no geometry is
             // set.
             EXPECT_EQ(AL_CDx_WriteDotMatrix(bytes, 576), -6);
         }},
        {"AL_CDx_WriteBmpFile", "null path, missing file",
         [] {
             EXPECT_EQ(AL_CDx_WriteBmpFile(nullptr), -6);
             EXPECT_EQ(AL_CDx_WriteBmpFile(kMissingBmp.c_str()), -9);
         }},
        {"AL_CDx_Open", "display types above 6",
         [] {
             EXPECT_EQ(AL_CDx_Open(7, nullptr), -6);
             // Read as a signed number, UINT_MAX would be -1 and slip under an upper limit of 6.
             EXPECT_EQ(AL_CDx_Open(UINT_MAX, nullptr), -6);
             // A refused open must not change the current type, so the width is still 0.
             EXPECT_EQ(AL_CDx_GetWidth(), 0);
         }},
        {"AL_CDx_Open", "no display attached", [] { EXPECT_EQ(AL_CDx_Open(0, nullptr), -5); }},
        {"AL_CDx_Open", "descriptor of an unknown kind",
         [] {
             AL_Device d{};
             d.kind = 9;
             EXPECT_EQ(AL_CDx_Open(0, &d), -5);
         }},
        {"AL_CDx_WriteDotMatrix", "length beyond the screen and a partial row",
         [] {
             PluggedDisplay display;
             AL_Device d = torvi_test::UsbDescriptor(*display.device);
             ASSERT_EQ(AL_CDx_Open(0, &d), 0);
             // 144 x 32 dots: 576 bytes; a longer length is cut to the screen, never read past it.
             std::vector<uint8_t> screen(576, 0x55);
             EXPECT_EQ(AL_CDx_WriteDotMatrix(screen.data(), INT_MAX), 0);
             // A row of 144 dots takes 144 / 8 = 18 bytes, so 17 bytes do not make a whole row.
             EXPECT_EQ(AL_CDx_WriteDotMatrix(screen.data(), 17), -6);
         }},
        {"AL_CDx_Clear", "display unplugged while open",
         [] {
             PluggedDisplay display;
             AL_Device d = torvi_test::UsbDescriptor(*display.device);
             ASSERT_EQ(AL_CDx_Open(4, &d), 0);
             // Shows that the link works before the unplug, so a later -3 can be put down to the
             // unplug.
             EXPECT_EQ(AL_CDx_Clear(), 0);
             SimTerminal().Unplug(display.device);
             // The unplug reaches the channel through the hot-plug monitor.
             int result = 0;
             // Polls up to 200 times with 10 ms between tries, about two seconds, and stops at the
             // first -3. Other results are accepted meanwhile, since the time of the change is not
             // fixed.
             for (int i = 0; i < 200 && (result = AL_CDx_Clear()) != -3; ++i)
                 std::this_thread::sleep_for(10ms);
             EXPECT_EQ(result, -3);
             EXPECT_EQ(AL_CDx_SetBacklight(1), -3);
             // Closing succeeds even though the device is already gone.
             EXPECT_EQ(AL_CDx_Close(), 0);
         }},
    };
}

}  // namespace badinput
