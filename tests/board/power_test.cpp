// Power source, battery status and capacity from the simulated power supply class of both board
// variants, the candidate cache (found once, a failed search retried), and the MAC address from the
// ifconfig output of the stand-in busybox. ctest runs every test in a process of its own, so each
// starts with the caches as at load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/models/power_supply.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"

namespace {

using sim::PowerAttribute;
using sim::PowerVariant;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using torvi_test::take_errors;

// Runs each test once per board variant. The tests keep their PowerSupply as a local variable, so
// it is gone before TearDown destroys the terminal it was built on.
class Power : public ::testing::TestWithParam<PowerVariant> {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        take_errors();
    }
    void TearDown() override { terminal_.reset(); }

    std::unique_ptr<sim::Terminal> terminal_;
};

// The text is the exact content of the attribute file, with or without its newline.
struct TextCase {
    const char *text;
    int expected;
};

TEST_P(Power, SourceStatusAndCapacity) {
    sim::PowerSupply supply(*terminal_, GetParam());
    // Text that is no number is no reading of 0: neither on battery nor a charge of 0 percent.
    const std::vector<TextCase> online = {{"1\n", 0},  {"0\n", 1}, {"2\n", 0}, {"  0\n", 1},
                                          {"-1\n", 0}, {"", 0},    {"\n", 0},  {"off\n", 0}};
    // The result is the reverse of the attribute: a parsed 0 means running on battery and gives 1,
    // while other numbers such as 2 or -1 give 0.
    for (const TextCase &c : online) {
        supply.Set(PowerAttribute::Online, c.text);
        EXPECT_EQ(AL_GetPowerType(), c.expected) << c.text;
    }
    const std::vector<TextCase> status = {{"Discharging\n", 0}, {"Charging\n", 1}, {"Full\n", 2},
                                          {"FULL\n", 2},        {"fUlL", 2},       {"charging", 1},
                                          {"DISCHARGING\n", 0}};
    // Letter case and a missing newline make no difference, but the whole word counts:
    // "Discharging" contains "charging" and must still give 0.
    for (const TextCase &c : status) {
        supply.Set(PowerAttribute::Status, c.text);
        EXPECT_EQ(AL_GetBattStatus(), c.expected) << c.text;
    }
    const std::vector<TextCase> capacity = {{"87\n", 87}, {"100\n", 100}, {"0\n", 0},    {" 5%\n", 5},
                                            {"", -1},     {"\n", -1},     {"full\n", -1}};
    // Leading blanks and a trailing percent sign are accepted, so " 5%" is 5. Text without a
    // number gives -1, which keeps it apart from a real charge of 0.
    for (const TextCase &c : capacity) {
        supply.Set(PowerAttribute::Capacity, c.text);
        EXPECT_EQ(AL_GetBattCapacity(), c.expected) << c.text;
    }
    EXPECT_THAT(take_errors(), IsEmpty());
}

TEST_P(Power, UnknownStatusWordsAreLogged) {
    sim::PowerSupply supply(*terminal_, GetParam());
    for (const char *text : {"Not charging\n", "Unknown\n", ""}) {
        supply.Set(PowerAttribute::Status, text);
        // 0 is also the result for "Discharging", so the log entry is what tells an unknown word
        // from a real reading. The text is logged as read, with its newline.
        EXPECT_EQ(AL_GetBattStatus(), 0) << text;
        EXPECT_THAT(take_errors(), ElementsAre(HasSubstr(std::string("POWER: unkown status:") + text +
                                                         " in func:AL_GetBattStatus line:")));
    }
}

TEST_P(Power, MissingAttributesAreFoundOnceTheyAppear) {
    // With false the supply starts without its attribute files, so each of the three searches
    // fails and logs its own message.
    sim::PowerSupply supply(*terminal_, GetParam(), false);
    EXPECT_EQ(AL_GetPowerType(), 0);
    EXPECT_EQ(AL_GetBattStatus(), 0);
    EXPECT_EQ(AL_GetBattCapacity(), -1);
    EXPECT_THAT(take_errors(),
                ElementsAre(HasSubstr("POWER: battery type not found in func:AL_GetPowerType line:"),
                            HasSubstr("POWER: battery status not found in func:AL_GetBattStatus line:"),
                            HasSubstr("POWER: battery capacity not found in func:AL_GetBattCapacity line:")));
    // A driver loaded late: the failed search was not remembered.
    supply.Set(PowerAttribute::Online, "0\n");
    supply.Set(PowerAttribute::Status, "Full\n");
    supply.Set(PowerAttribute::Capacity, "64\n");
    EXPECT_EQ(AL_GetPowerType(), 1);
    EXPECT_EQ(AL_GetBattStatus(), 2);
    EXPECT_EQ(AL_GetBattCapacity(), 64);
    EXPECT_THAT(take_errors(), IsEmpty());

    // Found once, the attribute is not looked for elsewhere: gone, it is simply not readable.
    supply.Remove(PowerAttribute::Capacity);
    // A file that was found and then vanished gives the same result and the same message as one
    // never found.
    EXPECT_EQ(AL_GetBattCapacity(), -1);
    EXPECT_THAT(take_errors(), ElementsAre(HasSubstr("battery capacity not found")));
}

INSTANTIATE_TEST_SUITE_P(BothVariants, Power,
                         ::testing::Values(PowerVariant::DollarCove, PowerVariant::Generic),
                         [](const auto &info) {
                             return info.param == PowerVariant::DollarCove ? "dollar_cove" : "generic";
                         });

// Not parameterised, because these tests mix the paths of both variants to see which candidate is
// taken.
class PowerCandidates : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        take_errors();
    }
    std::unique_ptr<sim::Terminal> terminal_;
};

TEST_F(PowerCandidates, TheCandidateFoundIsKept) {
    sim::PowerSupply generic(*terminal_, PowerVariant::Generic, false);
    generic.Set(PowerAttribute::Online, "1\n");
    // This first successful read settles which file is used from now on.
    EXPECT_EQ(AL_GetPowerType(), 0);
    // The first candidate appears later, saying "on battery": the second one stays in use.
    terminal_->WriteFile("/sys/class/power_supply/dollar_cove_charger/online", "0\n");
    // A new search would find the first candidate and return 1.
    EXPECT_EQ(AL_GetPowerType(), 0);
    generic.Set(PowerAttribute::Online, "0\n");
    // What is kept is the choice of file and not its value: the changed content shows at once.
    EXPECT_EQ(AL_GetPowerType(), 1);
}

TEST_F(PowerCandidates, ADirectoryIsNoAttribute) {
    sim::PowerSupply cove(*terminal_, PowerVariant::DollarCove, false);
    cove.MakeDirectory(PowerAttribute::Capacity);
    EXPECT_EQ(AL_GetBattCapacity(), -1);
    EXPECT_THAT(take_errors(), ElementsAre(HasSubstr("battery capacity not found")));
    terminal_->WriteFile("/sys/class/power_supply/Battery/capacity", "42\n");
    EXPECT_EQ(AL_GetBattCapacity(), 42) << "the second candidate, since the first is a directory";
    // Each attribute is searched for on its own: the capacity found above does not settle the
    // status, whose first candidate is again a directory to be passed over.
    cove.MakeDirectory(PowerAttribute::Status);
    terminal_->WriteFile("/sys/class/power_supply/Battery/status", "Charging\n");
    EXPECT_EQ(AL_GetBattStatus(), 1);
}

class Mac : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        standin_ = std::make_unique<sim::IfconfigStandIn>(*terminal_);
    }
    void TearDown() override {
        standin_.reset();
        terminal_.reset();
    }
    std::unique_ptr<sim::Terminal> terminal_;
    std::unique_ptr<sim::IfconfigStandIn> standin_;
};

// Takes ownership of the buffer: the bytes are copied out, then the data and the struct are freed
// separately, in that order because the pointer to the data is in the struct. Null gives an empty
// vector, so a missing address fails the comparison instead of crashing the test.
std::vector<int> bytes_of(byte_buffer *mac) {
    std::vector<int> out;
    if (mac != nullptr) {
        out.assign(mac->data, mac->data + mac->size);
        std::free(mac->data);
        std::free(mac);
    }
    return out;
}

TEST_F(Mac, HardwareAddressOfEth0) {
    standin_->SetOutput(
        "eth0      Link encap:Ethernet  HWaddr 00:1A:2b:3C:4d:5E  \n"
        "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n");
    EXPECT_THAT(bytes_of(GetMac()), ElementsAre(0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E));
    standin_->SetOutput("eth0 Link encap:Ethernet HWaddr ff:ee:dd:cc:bb:aa\n");
    // The second address is returned although one was read before, so the result is not cached.
    // Both letter cases are accepted, and so is a varying number of blanks.
    EXPECT_THAT(bytes_of(GetMac()), ElementsAre(0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA));
}

TEST_F(Mac, NoAddress) {
    // No output, no address field, five bytes instead of six, and a last byte that is not
    // hexadecimal: an incomplete address gives null, not a shorter buffer.
    for (const char *output :
         {"", "eth0      Link encap:Ethernet\n", "eth0 Link encap:Ethernet HWaddr 00:1A:2B:3C:4D\n",
          "eth0 Link encap:Ethernet HWaddr 00:1A:2B:3C:4D:zz\n"}) {
        standin_->SetOutput(output);
        EXPECT_EQ(GetMac(), nullptr) << output;
    }
}

}  // namespace
