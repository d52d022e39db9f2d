// Bad-input cases of the board services: co-processor commands with no co-processor attached, time
// data no request carries, counted queries without a size, transfers with bad paths, files and
// lengths, and the power and network functions with nothing to read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/models/power_supply.h"

namespace badinput {
namespace {

// Zeroes the descriptor, then sets a kind the library is expected not to know. The cases want it
// handled like a null descriptor: -5 from AL_CommTest and AL_UpdateFirmware, an empty string from
// AL_GetFirmwareVersion.
AL_Device UnknownKind() {
    AL_Device d{};
    d.kind = 9;
    return d;
}

// The pointer is captured by value, so the case can run after this builder has returned. These
// cases expect -3 when there is no co-processor.
Case NotAttached(const char *function, int (*call)()) {
    return {function, "no co-processor attached", [call] { EXPECT_EQ(call(), -3); }};
}

using CopyCall = int (*)(uint8_t *, int);
// Four different argument pairs all give -3, so the missing co-processor is reported ahead of any
// complaint about buffer or size. The counted calls below work the other way round.
Case CopyNotAttached(const char *function, CopyCall call) {
    return {function, "no co-processor; null buffer, zero, negative and huge sizes", [call] {
                uint8_t buffer[8] = {};
                EXPECT_EQ(call(buffer, INT_MAX), -3);
                EXPECT_EQ(call(nullptr, 8), -3);
                EXPECT_EQ(call(buffer, 0), -3);
                EXPECT_EQ(call(buffer, INT_MIN), -3);
            }};
}

using CountedCall = int (*)(const uint8_t *, int, uint8_t *, int *);
// The result tells which check came first: -6 means the arguments were refused, -3 means they
// passed and the co-processor was then missing.
Case CountedBadInput(const char *function, CountedCall call) {
    return {function, "null size, null data, negative and oversized lengths; no co-processor", [call] {
                static const uint8_t data[300] = {};
                uint8_t buffer[8] = {};
                int size = 8;
                EXPECT_EQ(call(buffer, 2, buffer, nullptr), -6);
                // Null data is refused because a length of 5 promises bytes; with length 0,
                // further down, the same null pointer passes.
                EXPECT_EQ(call(nullptr, 5, buffer, &size), -6);
                EXPECT_EQ(call(buffer, -1, nullptr, &size), -6);
                // The array holds 300 bytes, so 257 stays inside real memory and is refused for
                // its value alone.
                EXPECT_EQ(call(data, 257, buffer, &size), -6);
                EXPECT_EQ(size, 8);
                EXPECT_EQ(call(nullptr, 0, buffer, &size), -3);
                // An absurd output size is no argument error here: the call gets as far as -3 and
                // leaves the size as it was.
                size = INT_MIN;
                EXPECT_EQ(call(buffer, 2, buffer, &size), -3);
                EXPECT_EQ(size, INT_MIN);
            }};
}

using ContrastCall = int (*)(int);
// These values are not range-checked ahead of the co-processor: both ends of int give -3. The
// AL_OD_Set functions use this builder too, as they share the signature.
Case ContrastNotAttached(const char *function, ContrastCall call) {
    return {function, "no co-processor; out-of-range values", [call] {
                EXPECT_EQ(call(INT_MIN), -3);
                EXPECT_EQ(call(INT_MAX), -3);
            }};
}

using TimeCall = int (*)(const uint8_t *, int);
// Shows the length limit from both sides: 300 is refused with -6, while 256 passes and the call
// goes on to -3. Null data passes when the length is 0.
Case SetTimeNotAttached(const char *function, TimeCall call) {
    return {function, "null data, negative and oversized lengths; no co-processor", [call] {
                static const uint8_t data[300] = {};
                EXPECT_EQ(call(nullptr, 7), -6);
                EXPECT_EQ(call(data, -1), -6);
                EXPECT_EQ(call(data, 300), -6);
                EXPECT_EQ(call(data, 256), -3);
                EXPECT_EQ(call(nullptr, 0), -3);
            }};
}

}  // namespace

// A function and its _Kesp twin go through the same builder, so both names must give the same
// results.
Cases BoardCases() {
    // Static, so the lambda can use it without a capture and c_str() stays valid after this
    // function returns. The name ends in ".bin" to get past the name check, and its directory is
    // missing so that the file cannot be found.
    static const std::string kMissingImage = "/tmp/torvi-badinput-missing/update.bin";
    Cases cases = {
        NotAttached("AL_CDx_IsCustDispExist_Kesp", AL_CDx_IsCustDispExist_Kesp),
        NotAttached("AL_CDx_IsCustDispExist", AL_CDx_IsCustDispExist),
        NotAttached("AL_StartCharge_Kesp", AL_StartCharge_Kesp),
        NotAttached("AL_StartCharge", AL_StartCharge),
        NotAttached("AL_StopCharge_Kesp", AL_StopCharge_Kesp),
        NotAttached("AL_StopCharge", AL_StopCharge),
        NotAttached("AL_BuzzerOn_Kesp", AL_BuzzerOn_Kesp),
        NotAttached("AL_BuzzerOn", AL_BuzzerOn),
        NotAttached("AL_BuzzerOff_Kesp", AL_BuzzerOff_Kesp),
        NotAttached("AL_BuzzerOff", AL_BuzzerOff),
        NotAttached("AL_OD_ClearTime_Kesp", AL_OD_ClearTime_Kesp),
        NotAttached("AL_OD_ClearTime", AL_OD_ClearTime),
        ContrastNotAttached("AL_Printer_SetContrast_Kesp", AL_Printer_SetContrast_Kesp),
        ContrastNotAttached("AL_Printer_SetContrast", AL_Printer_SetContrast),
        ContrastNotAttached("AL_CDx_SetContrastEx_Kesp", AL_CDx_SetContrastEx_Kesp),
        ContrastNotAttached("AL_CDx_SetContrastEx", AL_CDx_SetContrastEx),
        ContrastNotAttached("AL_OD_SetRTCPrint_Kesp", AL_OD_SetRTCPrint_Kesp),
        ContrastNotAttached("AL_OD_SetRTCPrint", AL_OD_SetRTCPrint),
        ContrastNotAttached("AL_OD_SetLCDDisplay_Kesp", AL_OD_SetLCDDisplay_Kesp),
        ContrastNotAttached("AL_OD_SetLCDDisplay", AL_OD_SetLCDDisplay),
        CopyNotAttached("AL_GetPrnHeadTemperature_Kesp", AL_GetPrnHeadTemperature_Kesp),
        CopyNotAttached("AL_GetPrnHeadTemperature", AL_GetPrnHeadTemperature),
        CopyNotAttached("AL_GetSurroundingTemperature_Kesp", AL_GetSurroundingTemperature_Kesp),
        CopyNotAttached("AL_GetSurroundingTemperature", AL_GetSurroundingTemperature),
        CopyNotAttached("AL_GetM3RTCTime_Kesp", AL_GetM3RTCTime_Kesp),
        CopyNotAttached("AL_GetM3RTCTime", AL_GetM3RTCTime),
        SetTimeNotAttached("AL_SetM3RTCTime_Kesp", AL_SetM3RTCTime_Kesp),
        SetTimeNotAttached("AL_SetM3RTCTime", AL_SetM3RTCTime),
        CountedBadInput("AL_OD_FirstSetTime_Kesp", AL_OD_FirstSetTime_Kesp),
        CountedBadInput("AL_OD_FirstSetTime", AL_OD_FirstSetTime),
        CountedBadInput("AL_OD_SecondSetTime_Kesp", AL_OD_SecondSetTime_Kesp),
        CountedBadInput("AL_OD_SecondSetTime", AL_OD_SecondSetTime),
        CountedBadInput("AL_OD_CompareTime_Kesp", AL_OD_CompareTime_Kesp),
        CountedBadInput("AL_OD_CompareTime", AL_OD_CompareTime),
        {"AL_CommTest", "no co-processor; a descriptor of an unknown kind",
         [] {
             AL_Device d = UnknownKind();
             EXPECT_EQ(AL_CommTest(nullptr), -5);
             EXPECT_EQ(AL_CommTest(&d), -5);
         }},
        {"AL_Version", "no device", [] { EXPECT_STREQ(AL_Version(), "V1.023  May  9 2018"); }},
        {"AL_GetFirmwareVersion", "no peripheral; a descriptor of an unknown kind",
         [] {
             AL_Device d = UnknownKind();
             // EXPECT_STREQ tells a null pointer from an empty string, so the function must return
             // a real, empty string.
             EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "");
             EXPECT_STREQ(AL_GetFirmwareVersion(&d), "");
         }},
        {"AL_Buzzer_Beep", "no peripheral; kinds out of range",
         [] {
             EXPECT_EQ(AL_Buzzer_Beep(0), -3);
             EXPECT_EQ(AL_Buzzer_Beep(UINT_MAX), -3);
         }},
        {"AL_UpdateFirmware", "no \".bin\", a missing image, a null path",
         [] {
             EXPECT_EQ(AL_UpdateFirmware("/tmp/update.img", nullptr), -6);
             EXPECT_EQ(AL_UpdateFirmware("", nullptr), -6);
             // The name is now acceptable, so the result moves from -6 to -1. A null path gives -1
             // as well, not the -6 of a bad name.
             EXPECT_EQ(AL_UpdateFirmware(kMissingImage.c_str(), nullptr), -1);
             EXPECT_EQ(AL_UpdateFirmware(nullptr, nullptr), -1);
         }},
        {"AL_UpdateFirmware", "an image but no co-processor; a descriptor of an unknown kind",
         [] {
             // An array, because mkstemps writes the generated letters over the X's. The 4 passed
             // to it is the length of ".bin", which has to stay at the end.
             char name[] = "/tmp/torvi-badinput-XXXXXX.bin";
             const int fd = ::mkstemps(name, 4);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "image", 5), 5);
             ::close(fd);
             AL_Device d = UnknownKind();
             // The file exists, which rules out -1, so the call fails on the device with -5.
             EXPECT_EQ(AL_UpdateFirmware(name, nullptr), -5);
             EXPECT_EQ(AL_UpdateFirmware(name, &d), -5);
             ::unlink(name);
         }},
        {"AL_GetDownloadProgress", "no transfer yet or a failed one",
         [] {
             // An earlier case may have tried a transfer, so the value is held to a range and not
             // to one number.
             const int progress = AL_GetDownloadProgress();
             EXPECT_GE(progress, -1);
             EXPECT_LE(progress, 100);
         }},
        {"AL_DownloadOEMLogo", "null data, zero, negative and huge lengths; no co-processor",
         [] {
             static const uint8_t logo[16] = {1};
             EXPECT_EQ(AL_DownloadOEMLogo(nullptr, 16), -6);
             EXPECT_EQ(AL_DownloadOEMLogo(logo, 0), -6);
             EXPECT_EQ(AL_DownloadOEMLogo(logo, -1000), -6);
             EXPECT_EQ(AL_DownloadOEMLogo(logo, INT_MIN), -6);
             EXPECT_EQ(AL_DownloadOEMLogo(logo, INT_MAX), -6) << "more blocks than 16-bit numbers count";
             EXPECT_EQ(AL_DownloadOEMLogo(logo, 16), -3);
         }},
        {"AL_GetOEMName", "no co-processor", [] { EXPECT_STREQ(AL_GetOEMName(), ""); }},
        {"AL_GetMachineID", "no co-processor", [] { EXPECT_STREQ(AL_GetMachineID(), ""); }},
        {"AL_GetPowerType", "no power supply", [] { EXPECT_EQ(AL_GetPowerType(), 0); }},
        {"AL_GetBattStatus", "no battery", [] { EXPECT_EQ(AL_GetBattStatus(), 0); }},
        {"AL_GetBattCapacity", "no battery", [] { EXPECT_EQ(AL_GetBattCapacity(), -1); }},
        {"GetMac", "ifconfig shows no address",
         [] {
             sim::IfconfigStandIn ifconfig(SimTerminal());
             EXPECT_EQ(GetMac(), nullptr);
             // The line carries two of the six address bytes; a partial address must give null,
             // not a shortened text.
             ifconfig.SetOutput("eth0 Link encap:Ethernet HWaddr 00:11\n");
             EXPECT_EQ(GetMac(), nullptr);
         }},
    };
    return cases;
}

}  // namespace badinput
