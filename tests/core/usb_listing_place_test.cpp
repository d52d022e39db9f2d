// Where the listing is read from: of the two files the kernel may offer, "/proc/bus/usb/devices"
// wins when both exist, and the choice holds for the life of the process.
#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "sim/terminal.h"

namespace {

TEST(UsbListingPlace, ProcBusFirstThenForTheLifeOfTheProcess) {
    {
        sim::Terminal::Options options;
        options.listing = sim::ListingPlace::Both;
        sim::Terminal term(options);
        term.WriteFile("/proc/bus/usb/devices",
                       "T:  Bus=07 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 0\n");
        term.WriteFile("/sys/kernel/debug/usb/devices",
                       "T:  Bus=03 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 0\n");
        usb_device *list = get_usb_devices();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->bus, 7);
        free_usb_devices(list);
    }
    // With only the other file present later, the first choice still holds: no listing.
    sim::Terminal term;
    term.Plug(sim::HidDeviceSpec(1, 2));
    EXPECT_EQ(get_usb_devices(), nullptr);
}

}  // namespace
