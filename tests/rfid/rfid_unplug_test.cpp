// The RFID reader unplugged while idle and in the middle of an exchange, and the absence of leaks
// over many plug/open/exchange/unplug/close cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "rfid_support.h"
#include "sim/io.h"
#include "tests/support/leak_cycles.h"

namespace {

using namespace rfid_test;

TEST_F(RfidReader, UnplugWhileIdleThenReopen) {
    sim::RfidReaderModel *model = &OpenReader();
    ASSERT_EQ(AL_Rfid_Buzzer(), 0);
    ASSERT_TRUE(terminal_->Unplug(reader_device_));
    ASSERT_TRUE(wait_until_not_open());
    EXPECT_EQ(AL_Rfid_Buzzer(), -3);
    EXPECT_EQ(AL_Rfid_Open(nullptr), -5);

    model = &PlugReader();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    EXPECT_EQ(AL_Rfid_Buzzer(), 0);
    EXPECT_EQ(model->Log().beeps, 1);
}

TEST_F(RfidReader, UnplugDuringAnExchange) {
    sim::RfidReaderModel &model = OpenReader();
    model.InjectFault({sim::FaultKind::Unplug, 1});
    EXPECT_EQ(AL_Rfid_Buzzer(), -2);
    ASSERT_TRUE(wait_until_not_open());
    EXPECT_EQ(AL_Rfid_User_Read(), -3);
    EXPECT_EQ(AL_Rfid_Open(nullptr), -5);
    PlugReader();
    EXPECT_EQ(AL_Rfid_Open(nullptr), 0);
    EXPECT_EQ(AL_Rfid_Buzzer(), 0);
}

// Each cycle plugs a reader, opens it, runs a plain and an enciphered exchange, unplugs it and closes
// the family; afterwards the process holds the descriptors, threads and heap it held before.
TEST_F(RfidReader, NoLeakAfter200Cycles) {
    const Bytes item(8, 0x42);
    auto cycle = [this, &item] {
        PlugReader();
        if (AL_Rfid_Open(nullptr) != 0 || AL_Rfid_Buzzer() != 0 || AL_Rfid_Boss_Read(item.data()) != -1) {
            return false;
        }
        terminal_->Unplug(reader_device_);
        reader_device_.reset();
        const bool noticed = wait_until_not_open();
        AL_Rfid_Close();
        return noticed;
    };
    torvi_test::ExpectNothingLeftAfterCycles(Scaled(200), cycle);
}

}  // namespace
