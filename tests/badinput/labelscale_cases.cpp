// Bad-input cases of the label scale link, its host connection and the scale: every function with
// the link closed, arguments out of range, and a link whose board went away.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/models/label_scale_board.h"
#include "sim/terminal.h"
#include "tests/support/usb_descriptor.h"

namespace badinput {
namespace {

using namespace std::chrono_literals;

// These two handlers do nothing. They give the callback cases a real address to register, so their
// parameter lists have to match the library's callback types exactly.
void ignore_weight(int, int, int, int, int, int, int, float, float, float, const char *) {}
void ignore_status(int, int, int, int, int, int, int, int, int, int, int, int) {}

// A board on a USB port of its own with the scale open on it, for the cases that need an open link.
struct OpenBoard {
    // Shared so that a case can unplug the board itself and then reset this pointer, which tells
    // the destructor that no unplugging is left to do.
    std::shared_ptr<sim::UsbDevice> device;
    // The order matters: the board is plugged and given its model before the descriptor is built
    // from it and the scale is opened. A constructor cannot use ASSERT, so a failed open is
    // recorded here and the case body still runs.
    OpenBoard() {
        sim::UsbDeviceSpec desc = sim::LabelScaleBoardSpec("LSBAD");
        // Port 7 keeps this board apart from the receipt printer of the printer cases, which uses
        // port 6.
        desc.port = 7;
        device = SimTerminal().Plug(desc);
        SimTerminal().Attach<sim::LabelScaleBoardModel>(*device, 0).SetStreaming(false);
        AL_Device d = torvi_test::UsbDescriptor(*device);
        EXPECT_EQ(AL_OpScale_Open(&d), 0);
    }
    ~OpenBoard() {
        // The scale and the link are closed while the board is still plugged. After the unplug
        // case both are closed already, which does no harm, as closing something that is not open
        // returns 0.
        AL_OpScale_Close();
        AL_LabelScale_Close(0);
        if (device) SimTerminal().Unplug(device);
    }
    // A copy would close the scale and unplug the same board a second time.
    OpenBoard(const OpenBoard &) = delete;
    OpenBoard &operator=(const OpenBoard &) = delete;
};

// The descriptor starts zeroed and at most size minus one characters are copied, so the path stays
// terminated even when it is too long and gets cut.
AL_Device serial_descriptor(const char *path, uint16_t baud) {
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strncpy(d.info.serial.path, path, sizeof d.info.serial.path - 1);
    d.info.serial.baud = baud;
    return d;
}

}  // namespace

Cases LabelScaleCases() {
    // Static, so that the lambdas can use it without a capture.
    static const uint8_t bytes[64] = {0x41};
    return {
        {"AL_LabelScale_Open", "no board attached, a missing line, an unknown user",
         [] {
             // A null descriptor names no particular device. With nothing attached the answer is
             // -5, the same as for a serial path that does not exist, and the unknown user -7 does
             // not change it.
             EXPECT_EQ(AL_LabelScale_Open(nullptr, 0), -5);
             AL_Device missing = serial_descriptor("/dev/ttyMISSING", 9600);
             EXPECT_EQ(AL_LabelScale_Open(&missing, 1), -5);
             EXPECT_EQ(AL_LabelScale_Open(nullptr, -7), -5);
             EXPECT_EQ(AL_LabelScale_isOpen(), 0);
         }},
        {"AL_LabelScale_Close", "not open, unknown users",
         [] {
             // Closing is harmless when nothing is open: the result is 0 whatever the user number.
             EXPECT_EQ(AL_LabelScale_Close(0), 0);
             EXPECT_EQ(AL_LabelScale_Close(INT_MIN), 0);
         }},
        {"AL_LabelScale_isOpen", "not open", [] { EXPECT_EQ(AL_LabelScale_isOpen(), 0); }},
        {"AL_LabelScale_Info", "not open", [] { EXPECT_EQ(AL_LabelScale_Info(), nullptr); }},
        {"AL_LabelScale_Write", "null data, zero and negative length, not open",
         [] {
             // The arguments are judged before the link: null data and lengths of 0 or below count
             // as nothing to write and give 0. Real data is needed to reach the closed link, which
             // answers -1 here and not the -3 of the commands.
             EXPECT_EQ(AL_LabelScale_Write(nullptr, 5), 0);
             EXPECT_EQ(AL_LabelScale_Write(bytes, 0), 0);
             EXPECT_EQ(AL_LabelScale_Write(bytes, -1), 0);
             EXPECT_EQ(AL_LabelScale_Write(bytes, 5), -1);
         }},
        {"AL_LabelScale_SendCmd_Exp", "not open",
         [] {
             // 77 is a marker: the call must leave the caller's length alone when it fails with
             // -3.
             unsigned int length = 77;
             uint8_t reply[4] = {};
             EXPECT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x8002, 0, 0, bytes, 3, reply, 4, &length), -3);
             EXPECT_EQ(length, 77u);
         }},
        {"AL_LabelScale_SendCmd_Exp", "payload longer than a frame holds",
         [] {
             // The link has to be open for this case, since a closed one would answer -3 before
             // the payload length matters.
             OpenBoard board;
             // 70000 does not fit in 16 bits and would be cut to 4464, which looks like a
             // reasonable length. The refusal with -8 shows that the full value is checked.
             std::vector<uint8_t> huge(70000, 0x11);
             EXPECT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x8002, 0, 0, huge.data(), 70000, nullptr, 1, nullptr),
                       -8);
             EXPECT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x8003, 0, 0, nullptr, 70000, nullptr, 1, nullptr), 0)
                 << "a null payload is none";
         }},
        {"AL_LabelScale_SendCmd", "not open",
         [] { EXPECT_EQ(AL_LabelScale_SendCmd(0, 0, 0, 0, nullptr, 0, nullptr, 0), -3); }},
        {"AL_LabelScale_SetWeightCallback", "null and a handler while closed",
         [] {
             // These calls return nothing to compare, so the case passes when both come back. The
             // null goes last so that no handler stays registered for later cases.
             AL_LabelScale_SetWeightCallback(ignore_weight);
             AL_LabelScale_SetWeightCallback(nullptr);
         }},
        {"AL_LabelScale_SetLabelStatusCallback", "null and a handler while closed",
         [] {
             AL_LabelScale_SetLabelStatusCallback(ignore_status);
             AL_LabelScale_SetLabelStatusCallback(nullptr);
         }},
        {"AL_LabelScale_GetFrequency", "not open", [] { EXPECT_EQ(AL_LabelScale_GetFrequency(), 10); }},
        {"AL_LabelScale_SetFrequency", "not open, negative and huge rates",
         [] {
             // A closed link is reported before the rate is judged, and the refused rates are not
             // kept: the frequency read afterwards is still 10.
             EXPECT_EQ(AL_LabelScale_SetFrequency(-1), -3);
             EXPECT_EQ(AL_LabelScale_SetFrequency(INT_MAX), -3);
             EXPECT_EQ(AL_LabelScale_GetFrequency(), 10);
         }},
        {"AL_LabelScale_PushFrequency", "not open",
         [] { EXPECT_EQ(AL_LabelScale_PushFrequency(INT_MIN), 10); }},
        {"AL_LabelScale_PopFrequency", "not open", [] { EXPECT_EQ(AL_LabelScale_PopFrequency(), 10); }},
        {"AL_OpScale_SetFrequency_Priv", "not open",
         [] { EXPECT_EQ(AL_OpScale_SetFrequency_Priv(UINT_MAX), -3); }},
        {"_getUnit", "codes beyond the table",
         [] {
             // An unknown code gives an empty text and not a null pointer; EXPECT_STREQ would fail
             // on null.
             EXPECT_STREQ(_getUnit(16), "");
             EXPECT_STREQ(_getUnit(UINT_MAX), "");
         }},
        {"AL_LabelScale_SendLurnCmd", "not open, null data with a length",
         [] {
             uint8_t reply[8] = {0x55};
             // The missing data with a length of 300 gets no code of its own, because the closed
             // link decides the result.
             EXPECT_EQ(AL_LabelScale_SendLurnCmd(14, 3, nullptr, 300, reply, 8), -3);
             EXPECT_EQ(reply[0], 0x55) << "nothing is written on failure";
             EXPECT_EQ(AL_LabelScale_GetFrequency(), 10) << "no rate request on a closed link";
         }},
        {"AL_LabelScale_LurnConnect", "not open", [] { EXPECT_EQ(AL_LabelScale_LurnConnect(INT_MIN), -3); }},
        {"AL_LabelScale_LurnDisconnect", "not open", [] { EXPECT_EQ(AL_LabelScale_LurnDisconnect(-1), -3); }},
        {"AL_OpScale_GetM3DeviceInfo", "not open, null record",
         [] {
             M3DeviceInfo info;
             // The fill pattern makes a write to the record visible: byte0 must still be 0x5A
             // after the failure.
             std::memset(&info, 0x5A, sizeof info);
             EXPECT_EQ(AL_OpScale_GetM3DeviceInfo(&info), -3);
             EXPECT_EQ(info.byte0, 0x5A);
             EXPECT_EQ(AL_OpScale_GetM3DeviceInfo(nullptr), -3);
         }},
        {"AL_LabelScale_GetEcrID", "not open", [] { EXPECT_EQ(std::strlen(AL_LabelScale_GetEcrID()), 13u); }},
        {"AL_LabelScale_SetEcrID", "null, shorter and longer texts",
         [] {
             // An ID has exactly 13 characters, so 12, 14 and 0 are refused, as is null. The check
             // needs no open link, hence -6 and not -3.
             EXPECT_EQ(AL_LabelScale_SetEcrID(nullptr), -6);
             EXPECT_EQ(AL_LabelScale_SetEcrID("TWELVECHARSX"), -6);
             EXPECT_EQ(AL_LabelScale_SetEcrID("FOURTEENCHARSX"), -6);
             EXPECT_EQ(AL_LabelScale_SetEcrID(""), -6);
         }},
        {"AL_OpScale_Open", "no board attached", [] { EXPECT_EQ(AL_OpScale_Open(nullptr), -5); }},
        {"AL_OpScale_Close", "not open", [] { EXPECT_EQ(AL_OpScale_Close(), 0); }},
        {"AL_OpScale_SetFrequency", "not open", [] { EXPECT_EQ(AL_OpScale_SetFrequency(-5), -3); }},
        {"AL_OpScale_ReadWeight", "not open, null record",
         [] {
             OpscaleWeight w{};
             // 9 marks the record, which must stay as it was when the read fails.
             w.flag0 = 9;
             EXPECT_EQ(AL_OpScale_ReadWeight(&w), -3);
             EXPECT_EQ(w.flag0, 9);
             EXPECT_EQ(AL_OpScale_ReadWeight(nullptr), -3);
         }},
        {"AL_OpScale_SetWeightChangeCallback", "a callback while closed, then null",
         [] {
             AL_OpScale_SetWeightChangeCallback(ignore_weight);
             // The handler is stored even while the scale is closed, and null clears it again.
             EXPECT_EQ(sWeightCallback, &ignore_weight);
             AL_OpScale_SetWeightChangeCallback(nullptr);
             EXPECT_EQ(sWeightCallback, nullptr);
         }},
        {"AL_OpScale_SetUnit", "not open", [] { EXPECT_EQ(AL_OpScale_SetUnit(UINT_MAX), -3); }},
        {"AL_OpScale_Zero", "not open", [] { EXPECT_EQ(AL_OpScale_Zero(), -3); }},
        {"AL_OpScale_Tare", "not open", [] { EXPECT_EQ(AL_OpScale_Tare(), -3); }},
        {"AL_OpScale_PreTare", "not open", [] { EXPECT_EQ(AL_OpScale_PreTare(INT_MIN), -3); }},
        {"AL_OpScale_ResetZero", "not open", [] { EXPECT_EQ(AL_OpScale_ResetZero(), -3); }},
        {"AL_OpScale_OpenDrawer", "not open", [] { EXPECT_EQ(AL_OpScale_OpenDrawer(), -3); }},
        {"AL_OpScale_OpenLight", "not open", [] { EXPECT_EQ(AL_OpScale_OpenLight(-1), -3); }},
        {"AL_OpScale_GetOPBoxVersion", "not open", [] { EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), ""); }},
        {"AL_OpScale_GetOPBoxStatus", "not open, null record",
         [] {
             // Null and a valid record give the same -3, so the link is checked before the record
             // is looked at.
             EXPECT_EQ(AL_OpScale_GetOPBoxStatus(nullptr), -3);
             OpBoxStatus s{};
             EXPECT_EQ(AL_OpScale_GetOPBoxStatus(&s), -3);
         }},
        {"AL_OpScale_SyncDateTime", "not open", [] { EXPECT_EQ(AL_OpScale_SyncDateTime(), -3); }},
        {"AL_OpScale_Zero", "board unplugged while open",
         [] {
             OpenBoard board;
             // A first success proves that the link worked, so the later -3 can be put down to the
             // unplugging.
             EXPECT_EQ(AL_OpScale_Zero(), 0);
             SimTerminal().Unplug(board.device);
             // Without this reset the destructor would unplug the board again.
             board.device.reset();
             int result = 0;
             // The loss need not be noticed at once, so other results are tolerated for up to 300
             // tries 10 ms apart, about 3 seconds plus the time of the calls. The loop ends at the
             // first -3.
             for (int i = 0; i < 300 && (result = AL_OpScale_Zero()) != -3; ++i)
                 std::this_thread::sleep_for(10ms);
             EXPECT_EQ(result, -3);
             // Once the loss is noticed the link counts as closed, and the version text is empty
             // as if no board had been opened.
             EXPECT_EQ(AL_LabelScale_isOpen(), 0);
             EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), "");
         }},
    };
}

}  // namespace badinput
