// The power-switch GPIO driver, loaded into the kernel stand-in with the power controller's
// registers as its memory resource.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kstub.h"

using ::testing::IsEmpty;

namespace {

constexpr uint64_t kPower = 0x80044000;  // the power controller's register block
// The register lies 0xC0 bytes into the block, so a resource of size 0xC0 ends just before it; one
// of the probe failure cases relies on that.
constexpr uint64_t kStatus = kPower + 0xC0;
constexpr unsigned long kMem = 0x200;  // IORESOURCE_MEM
constexpr unsigned kLine = 160;

// SetUp loads the module without a device, and each test adds one through probe(). A test that
// removes the device itself must set pdev_ back to null, or TearDown would remove it a second
// time.
class PswitchDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kstub::reset();
        ASSERT_EQ(kstub::load_module("ostrel_pswitch"), 0);
    }

    void TearDown() override {
        if (pdev_) kstub::platform_remove(pdev_);
        EXPECT_EQ(kstub::unload_module("ostrel_pswitch"), 0);
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
        EXPECT_THAT(kstub::misuse(), IsEmpty());
    }

    // The result starts at -1 so that a driver that was not probed cannot pass for success. pdev_
    // is set even when the probe fails, and that device still has to be removed.
    int probe(const std::vector<kstub::Resource> &res = {{kMem, kPower, 0x2000}},
              const std::string &compatible = "ostrel-pswitch") {
        int result = -1;
        pdev_ = kstub::platform_add("ostrel-pswitch", compatible, res, &result);
        return result;
    }

    platform_device *pdev_ = nullptr;
};

TEST_F(PswitchDriverTest, ProbeAddsTheChipAndExportsTheLineReadOnly) {
    EXPECT_EQ(kstub::module_info("ostrel_pswitch", "license"), "GPL v2");
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(kstub::gpio_chip_present(kLine));
    kstub::GpioLine line = kstub::gpio_line(kLine);
    EXPECT_TRUE(line.requested);
    EXPECT_EQ(line.label, "pswitch");
    EXPECT_FALSE(line.output);
    EXPECT_TRUE(line.exported);
    EXPECT_EQ(line.sysfs_name, "pswitch");
    // In the GPIO sysfs interface "high" also selects output, so both words must be refused to
    // keep the line an input.
    EXPECT_EQ(kstub::gpio_sysfs_set_direction("pswitch", "out"), -EPERM);
    EXPECT_EQ(kstub::gpio_sysfs_set_direction("pswitch", "high"), -EPERM);
}

TEST_F(PswitchDriverTest, TheLineReadsBit20OfTheStatusRegister) {
    ASSERT_EQ(probe(), 0);
    // 0xFFEFFFFF has every bit but 20 set and must read 0, while 1u << 21 tries the neighbouring
    // bit. A set bit must come back as 1, not as the masked value 0x100000.
    const struct {
        uint32_t reg;
        int value;
    } cases[] = {{0, 0}, {1u << 20, 1}, {0xFFEFFFFF, 0}, {0x001000FF, 1}, {0xFFFFFFFF, 1}, {1u << 21, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reg);
        kstub::mmio_set(kStatus, c.reg);
        int value = -1;
        ASSERT_EQ(kstub::gpio_sysfs_read("pswitch", &value), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(PswitchDriverTest, TheDeviceIsMatchedByNameToo) {
    ASSERT_EQ(probe({{kMem, kPower, 0x2000}}, ""), 0);
    EXPECT_TRUE(kstub::gpio_chip_present(kLine));
}

TEST_F(PswitchDriverTest, ProbeFailuresCreateNoLine) {
    struct Case {
        const char *name;
        std::vector<kstub::Resource> res;
        std::function<void()> arrange;
        int result;
    } cases[] = {
        {"no memory resource", {}, [] {}, -ENODEV},
        {"only an interrupt resource", {{0x400, 30, 1}}, [] {}, -ENODEV},
        {"resource too small for the status register", {{kMem, kPower, 0xC0}}, [] {}, -EINVAL},
        {"record", {{kMem, kPower, 0x2000}}, [] { kstub::fail("kmalloc", -ENOMEM); }, -ENOMEM},
        {"mapping", {{kMem, kPower, 0x2000}}, [] { kstub::fail("ioremap", -ENOMEM); }, -ENOMEM},
        {"chip", {{kMem, kPower, 0x2000}}, [] { kstub::fail("gpiochip_add", -EBUSY); }, -EBUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is armed here, after SetUp has loaded the module, so it strikes the probe
        // rather than the load.
        c.arrange();
        EXPECT_EQ(probe(c.res), c.result);
        EXPECT_FALSE(kstub::gpio_chip_present(kLine));
        EXPECT_FALSE(kstub::gpio_line(kLine).requested);
        // The driver model does not call remove for a device whose probe failed, so the probe
        // itself has to undo its mapping and its record.
        EXPECT_EQ(kstub::mmio_mappings(), 0u);
        EXPECT_EQ(kstub::live_allocations(), 0);
        kstub::platform_remove(pdev_);
        pdev_ = nullptr;
    }
}

// Losing the line request is not fatal: the chip stays registered and the line is simply not
// exported.
TEST_F(PswitchDriverTest, AFailedLineRequestStillProbes) {
    kstub::fail("gpio_request", -EBUSY);
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(kstub::gpio_chip_present(kLine));
    EXPECT_FALSE(kstub::gpio_line(kLine).exported);
}

TEST_F(PswitchDriverTest, RemoveGivesEverythingBack) {
    ASSERT_EQ(probe(), 0);
    kstub::platform_remove(pdev_);
    pdev_ = nullptr;
    EXPECT_FALSE(kstub::gpio_chip_present(kLine));
    EXPECT_FALSE(kstub::gpio_line(kLine).exported);
    EXPECT_EQ(kstub::mmio_mappings(), 0u);
    EXPECT_EQ(kstub::live_allocations(), 0);
}

// The module's own line does not hold the module: unloading it while bound unbinds the device.
TEST_F(PswitchDriverTest, UnloadWhileBoundRemovesTheChip) {
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(kstub::unload_module("ostrel_pswitch"), 0);
    EXPECT_FALSE(kstub::gpio_chip_present(kLine));
    EXPECT_FALSE(kstub::gpio_line(kLine).requested);
    EXPECT_EQ(kstub::mmio_mappings(), 0u);
    EXPECT_EQ(kstub::live_allocations(), 0);
    // The device outlives its driver, so it still has to be removed separately.
    kstub::platform_remove(pdev_);
    pdev_ = nullptr;
    // TearDown expects its own unload to return 0, so the module has to be loaded again.
    ASSERT_EQ(kstub::load_module("ostrel_pswitch"), 0);
}

}  // namespace
