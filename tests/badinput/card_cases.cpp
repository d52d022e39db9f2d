// Bad-input cases of the card readers: the RFID reader and card issuing, the iButton and magnetic
// card readers, before any open and with arguments out of range (refused before the open check).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "TorviPeripheral.h"
#include "badinput/handles.h"

namespace badinput {

// The three open calls here all fail, so the cases can count on closed readers in whatever order
// they run. Where a function checks its arguments, -6 means they were refused and -3 means they
// passed and the reader was then found not open. Close calls return 0 even when there is nothing
// to close.
Cases CardCases() {
    // Static, so the lambdas can use it without a capture and it still exists when they run, after
    // this function has returned.
    static const uint8_t bytes[64] = {0x41};
    return {
        {"AL_Rfid_Open", "no reader attached", [] { EXPECT_EQ(AL_Rfid_Open(nullptr), -5); }},
        {"AL_Rfid_Open", "descriptor of an unknown kind",
         [] {
             AL_Device d{};
             d.kind = 9;
             EXPECT_EQ(AL_Rfid_Open(&d), -5);
         }},
        {"AL_Rfid_Close", "not open", [] { EXPECT_EQ(AL_Rfid_Close(), 0); }},
        {"AL_Rfid_Errno", "before any reply", [] { EXPECT_EQ(AL_Rfid_Errno(), 0); }},
        {"AL_Rfid_Config", "not open", [] { EXPECT_EQ(AL_Rfid_Config(), -3); }},
        {"AL_Rfid_Request", "not open, any mode, null card",
         [] {
             // Neither the mode nor the null card is judged on a closed reader; both ends of int
             // give -3.
             EXPECT_EQ(AL_Rfid_Request(INT_MIN, nullptr), -3);
             EXPECT_EQ(AL_Rfid_Request(INT_MAX, nullptr), -3);
         }},
        {"AL_Rfid_Anticoll", "not open, null card", [] { EXPECT_EQ(AL_Rfid_Anticoll(nullptr), -3); }},
        {"AL_Rfid_Search", "not open, null card", [] { EXPECT_EQ(AL_Rfid_Search(-1, nullptr), -3); }},
        {"AL_Rfid_Select", "not open", [] { EXPECT_EQ(AL_Rfid_Select(rfid_card{}), -3); }},
        {"AL_Rfid_Auth", "sector above 15, then not open",
         [] {
             // 16 is the first sector refused and 15 the last one accepted. The last call also
             // passes a null key and an absurd mode and still reaches -3, so neither is refused at
             // this stage.
             EXPECT_EQ(AL_Rfid_Auth(16, 0x60, nullptr), -6);
             EXPECT_EQ(AL_Rfid_Auth(UINT_MAX, 0x60, bytes), -6);
             EXPECT_EQ(AL_Rfid_Auth(15, INT_MIN, nullptr), -3);
         }},
        {"AL_Rfid_SetKey", "null key, sector above 15",
         [] {
             // Unlike AL_Rfid_Auth, this function refuses a null key, even with a valid sector.
             EXPECT_EQ(AL_Rfid_SetKey(1, 0x60, nullptr), -6);
             EXPECT_EQ(AL_Rfid_SetKey(16, 0x60, bytes), -6);
             EXPECT_EQ(AL_Rfid_SetKey(0, 0x60, bytes), -3);
         }},
        {"AL_Rfid_ReadBlock", "block above 63, null buffer",
         [] {
             EXPECT_EQ(AL_Rfid_ReadBlock(64, nullptr), -6);
             EXPECT_EQ(AL_Rfid_ReadBlock(UINT_MAX, nullptr), -6);
             // Block 63 is the last one accepted. The null buffer does not lead to -6, while
             // AL_Rfid_WriteBlock below does refuse null data.
             EXPECT_EQ(AL_Rfid_ReadBlock(63, nullptr), -3);
         }},
        {"AL_Rfid_WriteBlock", "null data, block above 63",
         [] {
             EXPECT_EQ(AL_Rfid_WriteBlock(4, nullptr), -6);
             EXPECT_EQ(AL_Rfid_WriteBlock(67, bytes), -6);
             EXPECT_EQ(AL_Rfid_WriteBlock(4, bytes), -3);
         }},
        {"AL_Rfid_Increment", "block above 63",
         [] {
             EXPECT_EQ(AL_Rfid_Increment(64, 1), -6);
             // The block is valid and the amount is not range-checked, so the call gets as far as
             // the closed reader.
             EXPECT_EQ(AL_Rfid_Increment(4, INT_MIN), -3);
         }},
        {"AL_Rfid_Decrement", "block above 63",
         [] {
             EXPECT_EQ(AL_Rfid_Decrement(UINT_MAX, 1), -6);
             EXPECT_EQ(AL_Rfid_Decrement(4, INT_MAX), -3);
         }},
        {"AL_Rfid_Restore", "block above 63", [] { EXPECT_EQ(AL_Rfid_Restore(64), -6); }},
        {"AL_Rfid_Transfer", "block above 63", [] { EXPECT_EQ(AL_Rfid_Transfer(1000), -6); }},
        {"AL_Rfid_Value", "operation other than 0 to 2, blocks above 63",
         [] {
             // The operation is tested just outside both ends of 0 to 2, then each block number is
             // set to 64 in turn while the other arguments stay valid. The final call, with
             // operation 2 and both blocks at 5, passes the checks and gives -3.
             EXPECT_EQ(AL_Rfid_Value(3, 5, 1, 5), -6);
             EXPECT_EQ(AL_Rfid_Value(-1, 5, 1, 5), -6);
             EXPECT_EQ(AL_Rfid_Value(0, 64, 1, 5), -6);
             EXPECT_EQ(AL_Rfid_Value(0, 5, 1, 64), -6);
             EXPECT_EQ(AL_Rfid_Value(2, 5, 0, 5), -3);
         }},
        {"AL_Rfid_Reset", "not open", [] { EXPECT_EQ(AL_Rfid_Reset(INT_MIN), -3); }},
        {"AL_Rfid_Halt", "not open", [] { EXPECT_EQ(AL_Rfid_Halt(), -3); }},
        {"AL_Rfid_CloseRC500", "not open", [] { EXPECT_EQ(AL_Rfid_CloseRC500(), -3); }},
        {"AL_Rfid_Buzzer", "not open", [] { EXPECT_EQ(AL_Rfid_Buzzer(), -3); }},
        {"AL_Rfid_GetMac", "not open, null buffer", [] { EXPECT_EQ(AL_Rfid_GetMac(nullptr), -3); }},
        {"AL_Rfid_SetMac", "null data", [] { EXPECT_EQ(AL_Rfid_SetMac(nullptr), -6); }},
        {"AL_Rfid_Boss_Publish", "not offered", [] { EXPECT_EQ(AL_Rfid_Boss_Publish(), -1); }},
        {"AL_Rfid_Boss_Read", "null data", [] { EXPECT_EQ(AL_Rfid_Boss_Read(nullptr), -6); }},
        {"AL_Rfid_Manager_Publish", "null first or second item, then not open",
         [] {
             EXPECT_EQ(AL_Rfid_Manager_Publish(nullptr, bytes, bytes), -6);
             EXPECT_EQ(AL_Rfid_Manager_Publish(bytes, nullptr, nullptr), -6);
             // The third item is optional: leaving it null still gets the call past the argument
             // check.
             EXPECT_EQ(AL_Rfid_Manager_Publish(bytes, bytes, nullptr), -3);
         }},
        {"AL_Rfid_Manager_Read", "null data",
         [] {
             EXPECT_EQ(AL_Rfid_Manager_Read(nullptr, nullptr), -6);
             // The second argument is the required one; with it present, a null first argument is
             // accepted.
             EXPECT_EQ(AL_Rfid_Manager_Read(nullptr, bytes), -3);
         }},
        {"AL_Rfid_User_Publish", "negative, NaN amount, grade above 4, letters in the number",
         [] {
             rfid_user_number n{};
             // The number keeps these digits while the amount and then the grade are varied, so
             // those refusals do not come from letters in the number.
             std::memcpy(n.number, "123", 3);
             EXPECT_EQ(AL_Rfid_User_Publish(n, 0, -0.01F, 0), -6);
             // NaN compares false with everything, so a plain "less than zero" test would let it
             // through; it needs a check of its own.
             EXPECT_EQ(AL_Rfid_User_Publish(n, 0, std::numeric_limits<float>::quiet_NaN(), 0), -6);
             EXPECT_EQ(AL_Rfid_User_Publish(n, 5, 1.0F, 0), -6);
             EXPECT_EQ(AL_Rfid_User_Publish(n, UINT_MAX, 1.0F, 0), -6);
             std::memset(n.number, 0xFF, sizeof n.number);
             EXPECT_EQ(AL_Rfid_User_Publish(n, 0, 1.0F, 0), -6);
             // Nines fill the whole field and leave no terminating zero, so the number has to be
             // read by the size of the field. The amount is the largest float, and -3 shows that
             // neither is refused.
             std::memset(n.number, '9', sizeof n.number);
             EXPECT_EQ(AL_Rfid_User_Publish(n, 0, std::numeric_limits<float>::max(), 1), -3);
         }},
        {"AL_Rfid_User_Read", "not open", [] { EXPECT_EQ(AL_Rfid_User_Read(), -3); }},
        {"AL_Rfid_User_Return", "not open", [] { EXPECT_EQ(AL_Rfid_User_Return(), -3); }},
        {"AL_IButton_Open", "no reader attached", [] { EXPECT_EQ(AL_IButton_Open(nullptr), -5); }},
        {"AL_IButton_Close", "not open", [] { EXPECT_EQ(AL_IButton_Close(), 0); }},
        {"AL_IButton_Read", "not open, null buffer", [] { EXPECT_EQ(AL_IButton_Read(nullptr), -3); }},
        {"AL_Magcard_Open", "no reader attached", [] { EXPECT_EQ(AL_Magcard_Open(nullptr), -5); }},
        {"AL_Magcard_Close", "not open", [] { EXPECT_EQ(AL_Magcard_Close(), 0); }},
        {"AL_Magcard_Read", "not open, null buffer", [] { EXPECT_EQ(AL_Magcard_Read(nullptr), -3); }},
    };
}

}  // namespace badinput
