// Bad-input cases of the label printer and the scale firmware update: every function with the link
// closed, null records and paths, lengths and format numbers out of range.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "TorviPeripheral.h"
#include "badinput/handles.h"

namespace badinput {
namespace {

// Does nothing; it serves as a valid non-null callback with the twelve int parameters the setter
// expects.
void ignore_status(int, int, int, int, int, int, int, int, int, int, int, int) {}

}  // namespace

// Many cases pass a bad argument while the link is closed, so the expected code also shows which
// check comes first. Changing the order of checks in a function changes its result here.
Cases LabelPrinterCases() {
    // Static for the lambdas, which run after this function has returned. The bytes after the
    // first two are zero.
    static const uint8_t bytes[16] = {0x1B, 0x40};
    return {
        {"AL_LabelPrinter_Open", "no board attached, a missing line",
         [] {
             EXPECT_EQ(AL_LabelPrinter_Open(nullptr), -5);
             AL_Device missing{};
             missing.kind = AL_DEVICE_SERIAL;
             // The size limit keeps the path within its field and always terminated.
             std::snprintf(missing.info.serial.path, sizeof missing.info.serial.path, "/dev/ttyMISSING");
             missing.info.serial.baud = 9600;
             EXPECT_EQ(AL_LabelPrinter_Open(&missing), -5);
             // Mode switching gives 0 without sending while the kind is USB, so this would notice
             // a serial kind left behind by the failed open.
             EXPECT_EQ(AL_LabelPrinter_EnableEpsonMode(1), 0) << "a failed open leaves the kind USB";
         }},
        {"AL_LabelPrinter_Close", "not open", [] { EXPECT_EQ(AL_LabelPrinter_Close(), 0); }},
        {"AL_LabelPrinter_LoadFormat", "null path, missing file, a directory",
         [] {
             EXPECT_EQ(AL_LabelPrinter_LoadFormat(nullptr), -1);
             EXPECT_EQ(AL_LabelPrinter_LoadFormat("/nonexistent/format"), -1);
             // On Linux a directory can often be opened for reading and fails only at the first
             // read, so this covers a different failure from the missing file.
             EXPECT_EQ(AL_LabelPrinter_LoadFormat("/"), -1);
         }},
        {"AL_LabelPrinter_Print", "format numbers out of range, not loaded",
         [] {
             // 32 is the first number past the range and 31 below is the last one inside it. An
             // out-of-range number gives -6, while 31 passes that check and gives -1 because no
             // format is loaded.
             EXPECT_EQ(AL_LabelPrinter_Print(32, LabelData{}), -6);
             EXPECT_EQ(AL_LabelPrinter_Print(-1, LabelData{}), -6);
             EXPECT_EQ(AL_LabelPrinter_Print(INT_MAX, LabelData{}), -6);
             EXPECT_EQ(AL_LabelPrinter_Print(31, LabelData{}), -1);
         }},
        {"AL_LabelPrinter_DownloadFormat", "null path, missing file, not open",
         [] {
             EXPECT_EQ(AL_LabelPrinter_DownloadFormat(nullptr), -6);
             // The link is closed too, but the missing file is what gets reported, so the file is
             // looked at before the link.
             EXPECT_EQ(AL_LabelPrinter_DownloadFormat("/nonexistent"), -4);
         }},
        {"AL_LabelPrinter_DownloadBakMap", "null path, missing file",
         [] {
             EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(nullptr, 1), -6);
             // The extreme second argument does not change the result: the missing file still
             // decides it.
             EXPECT_EQ(AL_LabelPrinter_DownloadBakMap("/nonexistent", INT_MIN), -4);
         }},
        {"AL_LabelPrinter_DownloadBakMapData", "null path, missing file",
         [] {
             EXPECT_EQ(AL_LabelPrinter_DownloadBakMapData(nullptr, 1), -6);
             EXPECT_EQ(AL_LabelPrinter_DownloadBakMapData("/nonexistent", -1), -4);
         }},
        {"AL_LabelPrinter_DownloadFont", "null path, missing file",
         [] {
             // The null path gives -6 here and the missing file below gives -4, whatever number is
             // passed along.
             EXPECT_EQ(AL_LabelPrinter_DownloadFont(-1, nullptr), -6);
             EXPECT_EQ(AL_LabelPrinter_DownloadFont(INT_MAX, "/nonexistent"), -4);
         }},
        {"AL_LabelPrinter_GetDownloadProgress", "after a refused download",
         [] {
             // The result is ignored because the DownloadFont case already checks it; the call is
             // here for its effect on the progress, which must read 0 afterwards.
             AL_LabelPrinter_DownloadFont(0, nullptr);
             EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 0);
         }},
        {"AL_LabelPrinter_GetStatus", "not open, null record",
         [] {
             LabelPrinterStatus status{};
             EXPECT_EQ(AL_LabelPrinter_GetStatus(&status), -3);
             // The closed link is reported before the null record, hence -3 and not -6.
             EXPECT_EQ(AL_LabelPrinter_GetStatus(nullptr), -3);
         }},
        {"AL_LabelPrinter_SetStatusChangedCallback", "set and removed while not open",
         [] {
             // There is no result to compare, so the case passes if both calls return. Removing
             // the callback last leaves none set for later cases.
             AL_LabelPrinter_SetStatusChangedCallback(ignore_status);
             AL_LabelPrinter_SetStatusChangedCallback(nullptr);
         }},
        {"AL_LabelPrinter_PrintSensorAD", "not open, null buffer",
         [] {
             uint8_t buffer[12];
             EXPECT_EQ(AL_LabelPrinter_PrintSensorAD(buffer), -3);
             // As with GetStatus, a null buffer gives the same -3 as a real one while the link is
             // closed.
             EXPECT_EQ(AL_LabelPrinter_PrintSensorAD(nullptr), -3);
         }},
        {"AL_LabelPrinter_Reprint", "not open", [] { EXPECT_EQ(AL_LabelPrinter_Reprint(), -3); }},
        {"AL_LabelPrinter_Feed", "not open", [] { EXPECT_EQ(AL_LabelPrinter_Feed(), -3); }},
        {"AL_LabelPrinter_ResetLabel", "not open", [] { EXPECT_EQ(AL_LabelPrinter_ResetLabel(), -3); }},
        {"AL_LabelPrinter_ClearMSBinfo", "not open", [] { EXPECT_EQ(AL_LabelPrinter_ClearMSBinfo(), -3); }},
        {"AL_LabelPrinter_SetLabelAdjust", "not open, extreme values",
         [] {
             // The value is not judged while the link is closed: both ends of the int range give
             // -3, as do the odd values in the setter cases below.
             EXPECT_EQ(AL_LabelPrinter_SetLabelAdjust(INT_MIN), -3);
             EXPECT_EQ(AL_LabelPrinter_SetLabelAdjust(INT_MAX), -3);
         }},
        {"AL_LabelPrinter_SetReceiptType", "not open",
         [] { EXPECT_EQ(AL_LabelPrinter_SetReceiptType(-1), -3); }},
        {"AL_LabelPrinter_SetPrintSpeed", "not open",
         [] { EXPECT_EQ(AL_LabelPrinter_SetPrintSpeed(999), -3); }},
        {"AL_LabelPrinter_SetPrintChroma", "not open",
         [] { EXPECT_EQ(AL_LabelPrinter_SetPrintChroma(-9), -3); }},
        {"AL_LabelPrinter_SetCheckClipType", "not open",
         [] { EXPECT_EQ(AL_LabelPrinter_SetCheckClipType(INT_MIN), -3); }},
        {"AL_LabelPrinter_GetMSBInfo", "not open, null record",
         [] {
             MsbInfo info{};
             EXPECT_EQ(AL_LabelPrinter_GetMSBInfo(&info), -3);
             EXPECT_EQ(AL_LabelPrinter_GetMSBInfo(nullptr), -3);
         }},
        {"AL_LabelPrinter_GetReceiptDotWidth", "without a link",
         [] { EXPECT_EQ(AL_LabelPrinter_GetReceiptDotWidth(), 384); }},
        {"AL_LabelPrinter_WriteEpsonData", "not open, null data, zero and negative sizes",
         [] {
             // This function answers -1 to all four calls, so its result does not tell a closed
             // link from null data or a bad size.
             EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(bytes, 2), -1);
             EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(nullptr, 2), -1);
             EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(bytes, 0), -1);
             EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(bytes, INT_MIN), -1);
         }},
        {"AL_LabelPriner_Test", "not open", [] { EXPECT_EQ(AL_LabelPriner_Test(), -1); }},
        {"AL_LabelPrinter_EnableEpsonMode", "USB channel kind: nothing sent",
         [] {
             // Depends on the channel kind being USB, which the failed serial open in the first
             // case must leave in place.
             EXPECT_EQ(AL_LabelPrinter_EnableEpsonMode(1), 0);
             EXPECT_EQ(AL_LabelPrinter_EnableEpsonMode(INT_MIN), 0);
         }},
        {"AL_LabelPrinter_PrintReceipt", "not open, null image, negative size",
         [] {
             EXPECT_EQ(AL_LabelPrinter_PrintReceipt(bytes, 16), -1);
             // The null image is caught before the closed link and gives -6. The negative size
             // below gives the same -1 as a good size, so it is not reported separately.
             EXPECT_EQ(AL_LabelPrinter_PrintReceipt(nullptr, 16), -6);
             EXPECT_EQ(AL_LabelPrinter_PrintReceipt(bytes, -5), -1);
         }},
        {"AL_OpScale_UpdateFirmware", "null path, not open",
         [] {
             EXPECT_EQ(AL_OpScale_UpdateFirmware(nullptr), -6);
             // The closed link is reported before the missing file, the reverse of the label
             // printer downloads, which give -4 for the same path.
             EXPECT_EQ(AL_OpScale_UpdateFirmware("/nonexistent"), -3);
         }},
        {"AL_OpScale_GetUpdateProgress", "after a refused update",
         [] {
             // Repeats the refused null path so that the case does not depend on the one before
             // it; a refused update must leave the progress at 0.
             AL_OpScale_UpdateFirmware(nullptr);
             EXPECT_EQ(AL_OpScale_GetUpdateProgress(), 0);
         }},
    };
}

}  // namespace badinput
