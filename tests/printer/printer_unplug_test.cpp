// The receipt printer unplugged while idle and during a printout: the operation's code, the status
// thread's end, the dot width, reopening, and no descriptor, thread or heap left after many cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <future>
#include <vector>

#include "tests/printer/printer_fixture.h"
#include "tests/support/leak_cycles.h"

#ifndef TORVI_STRESS_DIVISOR
#define TORVI_STRESS_DIVISOR 1
#endif

namespace printer_test {
namespace {

TEST_F(PrinterTest, UnplugWhileIdleThenReopen) {
    Plug();
    const int threads = sim::SettledThreadCount();
    ASSERT_EQ(AL_Printer_Open(1, nullptr), 0);
    ASSERT_EQ(AL_Printer_Status(), 0);
    ASSERT_TRUE(terminal_->Unplug(plugged_.device));
    const int models = 3;  // the two models' threads and the status packet sender are gone too
    EXPECT_TRUE(eventually([] { return AL_Printer_Init() == -3; }));
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Printer_Status(), 5);
    EXPECT_EQ(AL_Printer_Cut(), -3);
    EXPECT_TRUE(sim::WaitForThreadCount(threads - models, 2s))
        << "the status thread ended: " << sim::CountThreads();
    EXPECT_EQ(destroyPrinterStatusThread(), -3);
    EXPECT_EQ(AL_Printer_Open(1, nullptr), -5);

    Plug(384);
    ASSERT_EQ(AL_Printer_Open(0, nullptr), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(printer().Receipts().size(), 1u);
}

TEST_F(PrinterTest, UnplugDuringAPrintout) {
    Open(1);
    // The printer goes away with its third command: after ESC @ and the first block, at its ESC J 0.
    const Bytes image(200 * 1728, 0xAA);
    plugged_.print->InjectFault({sim::FaultKind::NoReply, 2});
    plugged_.print->InjectFault({sim::FaultKind::Unplug, 1});
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), -2);
    EXPECT_EQ(AL_Printer_RtStatus(), 6) << "the failure mark";
    EXPECT_TRUE(eventually([] { return AL_Printer_Init() == -3; })) << "once the unplug is noticed";
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(destroyPrinterStatusThread(), -3) << "closing everything stopped the status thread";
}

// Each cycle plugs a printer, opens it, prints and cuts, unplugs it and closes the family.
TEST_F(PrinterTest, NoLeakAfterUnplugCycles) {
    const Bytes image(72 * 30, 0x3C);
    auto cycle = [&] {
        Plug(576);
        if (AL_Printer_Open(1, nullptr) != 0 || AL_Printer_PrintDot(image.data(), 72 * 30) != 0 ||
            AL_Printer_Cut() != 0) {
            return false;
        }
        terminal_->Unplug(plugged_.device);
        plugged_ = {};
        const bool noticed = eventually([] { return AL_Printer_Init() == -3; });
        AL_Printer_Close();
        return noticed && AL_Printer_DotWidth() == -1;
    };
    torvi_test::ExpectNothingLeftAfterCycles(200 / TORVI_STRESS_DIVISOR, cycle);
}

}  // namespace
}  // namespace printer_test
