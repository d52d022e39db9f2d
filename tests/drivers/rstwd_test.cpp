// The reset watchdog and power-fail driver, loaded into the kernel stand-in with the power-fail
// line on GPIO 100 (high while the supply is good).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kstub.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The commands run consecutively from 0x80045201 to 0x80045209; OtherCommands uses the next
// number, 0x8004520A, as the invalid one.
constexpr unsigned kWaitForReset = 0x80045201, kCheckpointTerminated = 0x80045202, kSystemReset = 0x80045203,
                   kTurnOff = 0x80045204, kTurnOn = 0x80045205, kSuspend = 0x80045206, kGetNmi = 0x80045207,
                   kGetSeen = 0x80045208, kStartPowerFail = 0x80045209;
constexpr unsigned kLine = 100;
constexpr unsigned kIrq = 1100;  // the stand-in's interrupt of GPIO 100
constexpr char kDtNode[] = "/gpio_power_fail";

// Drops the levels and keeps the order, so a test can compare the whole log with ElementsAre.
std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto &l : kstub::log()) out.push_back(l.text);
    return out;
}

// The awaited lines are written by the waiter's thread, so their arrival has to be polled for.
// After 5000 tries with a 1 ms sleep between them it gives up and returns false instead of hanging
// the test.
bool wait_for_log(const std::string &text, size_t count = 1) {
    for (int i = 0; i < 5000; ++i) {
        if (kstub::log_count(text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Every test starts with the module loaded, the supply line high, one file open and an empty log.
// A blocking WAIT_FOR_RESET runs in a second thread through start_waiter(), while the test thread
// changes the line, fires interrupts and sends commands, and waiter_result() collects the outcome.
// Tests that need the waiter to stay asleep call hold_timeouts(true) first, so that only an event
// or a signal ends the wait.
class RstwdDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kstub::reset();
        // The node has to exist before the load, which fails with -ENODEV without it. Opening the
        // file logs a line of its own, so the log is cleared last.
        kstub::dt_set_gpio(kDtNode, "irq-gpios", kLine);
        kstub::gpio_set_level(kLine, 1);
        ASSERT_EQ(kstub::load_module("ostrel_rstwd"), 0);
        ASSERT_EQ(kstub::open("rstwd", &file_), 0);
        kstub::clear_log();
    }

    void TearDown() override {
        // The waiter's ioctl uses file_, so it must finish before the file is released. The future
        // is no longer valid once waiter_result() has fetched the value, and then there is nothing
        // to wait for.
        if (waiter_.valid()) waiter_.wait_for(std::chrono::seconds(30));
        if (file_.filp) kstub::release(file_);
        EXPECT_EQ(kstub::unload_module("ostrel_rstwd"), 0);
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
        EXPECT_THAT(kstub::misuse(), IsEmpty());
    }

    long ioctl(unsigned cmd, unsigned long arg = 0) { return kstub::ioctl(file_, cmd, arg); }

    // Reads an int that the driver stores through the pointer passed as the argument. Starting
    // from -1 shows up a command that returns 0 without storing anything.
    int flag(unsigned cmd) {
        int value = -1;
        EXPECT_EQ(ioctl(cmd, reinterpret_cast<uintptr_t>(&value)), 0);
        return value;
    }

    // WAIT_FOR_RESET in a thread of its own, once it sleeps in the wait queue.
    void start_waiter() {
        waiter_ = std::async(std::launch::async, [this] { return ioctl(kWaitForReset); });
        // Without this an interrupt could arrive before the thread sleeps; it would then be left
        // pending, and the ioctl would return 0 instead of a positive value.
        ASSERT_TRUE(kstub::wait_for_sleepers(1));
    }

    // If the ioctl hangs, timeouts are let go and the sleepers signalled so that the thread can
    // end; the destructor of a future from std::async would otherwise block on it. LONG_MIN fails
    // the comparisons the callers make.
    long waiter_result() {
        if (waiter_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "WAIT_FOR_RESET did not return";
            kstub::hold_timeouts(false);
            kstub::signal_sleepers();
            return LONG_MIN;
        }
        return waiter_.get();
    }

    kstub::File file_;
    std::future<long> waiter_;
};

TEST_F(RstwdDriverTest, LoadTakesTheLineItsInterruptTheTimerAndTheNode) {
    kstub::IrqInfo irq = kstub::irq_info(kIrq);
    EXPECT_TRUE(irq.requested);
    EXPECT_EQ(irq.name, "rstwd");
    // Linux demands the one-shot flag for a threaded interrupt without a primary handler: the line
    // stays masked until the thread function has finished.
    EXPECT_EQ(irq.flags, 0x2u | 0x2000u);  // falling edge, one-shot
    EXPECT_TRUE(irq.has_thread_fn);
    EXPECT_FALSE(irq.has_handler);
    EXPECT_EQ(kstub::mmio_mappings(), 1u);
    EXPECT_TRUE(kstub::gpio_line(kLine).requested);
    EXPECT_FALSE(kstub::gpio_line(kLine).output);
    EXPECT_EQ(kstub::node_class("rstwd"), "rstwd");
    std::string region;
    unsigned minors = 0;
    // The kernel keeps the minor in the low 20 bits of a device number, so the shift leaves the
    // major.
    ASSERT_TRUE(kstub::chrdev_region(kstub::node_devt("rstwd") >> 20, &region, &minors));
    EXPECT_EQ(region, "rstwd");
    EXPECT_EQ(minors, 1u);
    EXPECT_EQ(kstub::module_info("ostrel_rstwd", "license"), "GPL");
    // TearDown can unload the module because it releases this file first.
    EXPECT_EQ(kstub::unload_module("ostrel_rstwd"), -EBUSY);  // the file is open
}

TEST_F(RstwdDriverTest, AtMostSixFilesAreOpen) {
    std::vector<kstub::File> more(6);
    // file_ already counts as the first, so these five bring the total to six and the next open
    // must fail.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kstub::open("rstwd", &more[i]), 0);
    EXPECT_EQ(kstub::open("rstwd", &more[5]), -EBUSY);
    ASSERT_EQ(kstub::release(more[0]), 0);
    EXPECT_EQ(kstub::open("rstwd", &more[0]), 0);
    for (int i = 0; i < 5; ++i) kstub::release(more[i]);

    auto log = kstub::log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].level, '6');
    EXPECT_EQ(log[0].text, "\nrstwd_open--> start wd_open=1\n");
    // The count is logged as it stands before the call changes it. The five opens therefore log 1
    // to 5, and the refused one logs 6. The release that follows also logs 6, the reopen logs 5,
    // and the final loop starts from 6 again.
    EXPECT_EQ(kstub::log_count("\nrstwd_open--> start wd_open=6\n"), 1u);
    EXPECT_EQ(kstub::log_count("\nrstwd_release--> start wd_open=6\n"), 2u);  // before and after the reopen
}

TEST_F(RstwdDriverTest, WaitWithNothingHappeningTimesOutWithZero) {
    // Timeouts are not held here, so the wait runs out by itself. The second call shows that a
    // timeout leaves nothing behind that would cut the next wait short.
    EXPECT_EQ(ioctl(kWaitForReset), 0);
    EXPECT_EQ(ioctl(kWaitForReset), 0);
    EXPECT_THAT(log_texts(),
                ElementsAre("rstwd_ioctl--> got WAIT_FOR_RESET ioctl\n", "rstwd_ioctl: wait for NMI\n",
                            "rstwd_ioctl: wakeupped!! ret: 0\n", "rstwd_ioctl--> got WAIT_FOR_RESET ioctl\n",
                            "rstwd_ioctl: wait for NMI\n", "rstwd_ioctl: wakeupped!! ret: 0\n"));
}

TEST_F(RstwdDriverTest, InterruptWithTheLineStillLowIsAConfirmedPowerFailure) {
    kstub::hold_timeouts(true);
    start_waiter();
    kstub::gpio_set_level(kLine, 0);
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    EXPECT_GT(waiter_result(), 0);

    // One interrupt causes exactly one register write, and both its physical address and its value
    // are pinned here.
    EXPECT_THAT(kstub::mmio_writes(),
                ElementsAre(::testing::AllOf(::testing::Field(&kstub::MmioWrite::phys, 0x800680E0u),
                                             ::testing::Field(&kstub::MmioWrite::value, 0xC0u))));
    // The debounce reads the line, sleeps 10 ms and reads it again; the failure is confirmed
    // because the line is low both times.
    EXPECT_THAT(kstub::sleeps(), ElementsAre(10u));
    auto log = log_texts();
    EXPECT_THAT(log, Contains("rstwd: IRQ handler wake up\n"));
    EXPECT_THAT(log, Contains("rstwd: Freeze Timer 3 Control Register\n"));
    EXPECT_THAT(log, Contains("rstwd: IRQ handler wakeable\n"));
    EXPECT_THAT(log, Not(Contains("NMI debounce good\n")));
    // The two flags live separately: ending the wait consumes the pending event, but the record
    // that a power failure was seen remains.
    EXPECT_EQ(flag(kGetSeen), 1);
    EXPECT_EQ(flag(kGetNmi), 0);  // taken by the waiter
}

// After a glitch the caller waits again and stays wakeable: a real failure during that second
// wait ends it at once.
TEST_F(RstwdDriverTest, AGlitchIsRejectedAndTheWaiterStaysWakeable) {
    struct Case {
        const char *name;
        int level_at_interrupt;
        int level_after_10ms;
    } cases[] = {{"high at the first reading", 1, 1}, {"high at the second reading", 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kstub::clear_log();
        kstub::hold_timeouts(true);
        kstub::gpio_set_level(kLine, c.level_at_interrupt);
        int level_after = c.level_after_10ms;
        // The level changes inside the driver's own debounce sleep, so the second reading is
        // certain to see it without any timing in the test.
        kstub::on_msleep([level_after](unsigned) { kstub::gpio_set_level(kLine, level_after); });
        start_waiter();
        ASSERT_EQ(kstub::fire_irq(kIrq), 0);
        ASSERT_TRUE(wait_for_log("NMI debounce good\n"));
        for (const auto &l : kstub::log()) {
            if (l.text == "NMI debounce good\n") {
                EXPECT_EQ(l.level, 'd');
            }
        }
        ASSERT_TRUE(kstub::wait_for_sleepers(1));

        // If the hook stayed, it would raise the line again during the next debounce, and the real
        // failure would be rejected as another glitch.
        kstub::on_msleep(nullptr);
        kstub::gpio_set_level(kLine, 0);
        ASSERT_EQ(kstub::fire_irq(kIrq), 0);
        EXPECT_GT(waiter_result(), 0);
        // The log was cleared at the top of the round, so the two lines are the glitch and the
        // real failure. Both interrupts must find the caller wakeable, the second one after it has
        // gone back to sleep.
        EXPECT_EQ(kstub::log_count("rstwd: IRQ handler wakeable\n"), 2u);
        EXPECT_EQ(kstub::log_count("rstwd: IRQ handler NOT wakeable\n"), 0u);
    }
}

// Several callers wait: an event wakes one of them, the others sleep on.
TEST_F(RstwdDriverTest, OneEventWakesOneSleeper) {
    kstub::File second;
    ASSERT_EQ(kstub::open("rstwd", &second), 0);
    kstub::hold_timeouts(true);
    auto first_waiter = std::async(std::launch::async, [this] { return ioctl(kWaitForReset); });
    auto second_waiter =
        std::async(std::launch::async, [&] { return kstub::ioctl(second, kWaitForReset, 0); });
    ASSERT_TRUE(kstub::wait_for_sleepers(2));

    kstub::gpio_set_level(kLine, 0);
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    std::future<long> *woken = nullptr, *asleep = nullptr;
    // Either caller may be the one that wakes, so both futures are polled in turn, with the 1 ms
    // wait on the first one pacing the loop.
    for (int i = 0; i < 5000 && !woken; ++i) {
        if (first_waiter.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            woken = &first_waiter;
            asleep = &second_waiter;
        } else if (second_waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            woken = &second_waiter;
            asleep = &first_waiter;
        }
    }
    ASSERT_NE(woken, nullptr);
    EXPECT_GT(woken->get(), 0);
    EXPECT_EQ(kstub::sleeping_tasks(), 1);
    EXPECT_NE(asleep->wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    // Timeouts are still held, so the remaining caller needs a signal to return; get() would block
    // without it. Its file can be released only after that.
    kstub::signal_sleepers();
    EXPECT_EQ(asleep->get(), -EPERM);
    kstub::release(second);
}

TEST_F(RstwdDriverTest, AnEventWithNobodyWaitingIsPendingAndEndsTheNextWaitAtOnce) {
    kstub::gpio_set_level(kLine, 0);
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    EXPECT_EQ(kstub::log_count("rstwd: IRQ handler NOT wakeable\n"), 1u);
    // Reading the flag does not clear it: the wait below still finds the event pending. That wait
    // consumes it, and the flag reads 0 afterwards.
    EXPECT_EQ(flag(kGetNmi), 1);
    kstub::clear_log();

    // The result is 0 because the call does not sleep at all, so the log has to tell this case
    // from a timeout.
    EXPECT_EQ(ioctl(kWaitForReset), 0);
    EXPECT_THAT(log_texts(), ElementsAre("rstwd_ioctl--> got WAIT_FOR_RESET ioctl\n",
                                         "rstwd_ioctl: NMI already received, don't wait\n",
                                         "rstwd_ioctl: wakeupped!! ret: 0\n"));
    EXPECT_EQ(flag(kGetNmi), 0);
}

TEST_F(RstwdDriverTest, StartPowerFailWakesTheWaiterWhoFindsTheLineHighAndWaitsAgain) {
    // SetUp left the line high, so the debounce turns the simulated event down and the caller
    // waits a second time.
    kstub::hold_timeouts(true);
    start_waiter();
    EXPECT_EQ(ioctl(kStartPowerFail, 42), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got START_POWER_FAIL ioctl, PID = 42\n"), 1u);
    EXPECT_EQ(kstub::log_count("rstwd: wakeable\n"), 1u);
    ASSERT_TRUE(wait_for_log("NMI debounce good\n"));
    ASSERT_TRUE(kstub::wait_for_sleepers(1));
    // Timeouts are let go only once the caller sleeps again, so it is the second wait that runs
    // out and gives 0.
    kstub::hold_timeouts(false);
    EXPECT_EQ(waiter_result(), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl: wait for NMI\n"), 2u);
    // A simulated failure neither freezes the timer nor counts as a seen power failure.
    EXPECT_TRUE(kstub::mmio_writes().empty());
    EXPECT_EQ(flag(kGetSeen), 0);
}

TEST_F(RstwdDriverTest, WithTheCheckpointOffEventsAreSwallowedUntilItIsOnAgain) {
    EXPECT_EQ(ioctl(kTurnOff, 7), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got TURN_OFF_CHECKPOINT ioctl, PID = 7\n"), 1u);
    kstub::hold_timeouts(true);
    // The line stays low from here on, so the first interrupt is ignored because of the disabled
    // checkpoint and not as a glitch, and the one after TURN_ON passes the debounce.
    kstub::gpio_set_level(kLine, 0);
    start_waiter();
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    // The interrupt does wake the caller; the caller itself finds the checkpoint off and goes back
    // to sleep.
    ASSERT_TRUE(wait_for_log("rstwd_ioctl: checkpoint disabled!!\n"));
    ASSERT_TRUE(kstub::wait_for_sleepers(1));
    EXPECT_TRUE(kstub::sleeps().empty());  // no debounce while disabled

    EXPECT_EQ(ioctl(kTurnOn), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got TURN_ON_CHECKPOINT ioctl\n"), 1u);
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    EXPECT_GT(waiter_result(), 0);
}

TEST_F(RstwdDriverTest, SuspendedCheckpointIgnoresEventsButInterruptsStillFreezeTheTimer) {
    EXPECT_EQ(ioctl(kSuspend, 9), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got SUSPEND_CHECKPOINT ioctl, PID = 9\n"), 1u);
    // While suspended, the command is logged and returns 0 but goes no further: it reports no
    // wakeable state and leaves no pending event.
    EXPECT_EQ(ioctl(kStartPowerFail, 3), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got START_POWER_FAIL ioctl, PID = 3\n"), 1u);
    EXPECT_EQ(kstub::log_count("rstwd: NOT wakeable\n"), 0u);
    EXPECT_EQ(flag(kGetNmi), 0);

    // A real interrupt is still recorded as seen and still writes the timer register, although it
    // too leaves nothing pending.
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    EXPECT_EQ(flag(kGetSeen), 1);
    EXPECT_EQ(flag(kGetNmi), 0);
    EXPECT_EQ(kstub::mmio_writes().size(), 1u);

    // TURN_ON also lifts a suspension: the same START_POWER_FAIL that had no effect above now
    // leaves an event pending.
    EXPECT_EQ(ioctl(kTurnOn), 0);
    EXPECT_EQ(ioctl(kStartPowerFail, 3), 0);
    EXPECT_EQ(kstub::log_count("rstwd: NOT wakeable\n"), 1u);
    EXPECT_EQ(flag(kGetNmi), 1);
}

TEST_F(RstwdDriverTest, ASignalEndsTheWaitWithEPERM) {
    kstub::hold_timeouts(true);
    start_waiter();
    kstub::signal_sleepers();
    EXPECT_EQ(waiter_result(), -EPERM);
    // -512 is the kernel's internal ERESTARTSYS, which must not reach user space, so the driver
    // logs it and hands the caller -EPERM instead.
    EXPECT_THAT(log_texts(),
                ElementsAre("rstwd_ioctl--> got WAIT_FOR_RESET ioctl\n", "rstwd_ioctl: wait for NMI\n",
                            "rstwd_ioctl: wakeupped!! ret: -512\n",
                            "rstwd_ioctl: interrupted by a signal, return to app.\n"));
}

TEST_F(RstwdDriverTest, SystemResetLogsItsLineAndActsAsStartPowerFail) {
    EXPECT_EQ(ioctl(kSystemReset, 5), 0);
    // SYSTEM_RESET runs on into the START_POWER_FAIL handling with the same argument, hence the
    // second line with PID 5. Nobody is waiting, so the event stays pending.
    EXPECT_THAT(log_texts(),
                ElementsAre("rstwd_ioctl--> got SYSTEM_RESET ioctl\n",
                            "rstwd_ioctl--> got START_POWER_FAIL ioctl, PID = 5\n", "rstwd: NOT wakeable\n"));
    EXPECT_EQ(flag(kGetNmi), 1);
}

TEST_F(RstwdDriverTest, OtherCommands) {
    EXPECT_EQ(ioctl(kCheckpointTerminated), 0);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> got CHECKPOINT_TERMINATED ioctl\n"), 1u);
    EXPECT_EQ(ioctl(0x8004520A), -EINVAL);
    EXPECT_EQ(kstub::log_count("rstwd_ioctl--> invalid ioctl\n"), 1u);
    EXPECT_EQ(ioctl(kGetNmi, 0), -EFAULT);
    int value = 0;
    // The address is valid but marked as faulting, which exercises a failed copy to user space
    // apart from the null pointer above.
    kstub::user_fault(&value, sizeof(value));
    EXPECT_EQ(ioctl(kGetSeen, reinterpret_cast<uintptr_t>(&value)), -EFAULT);
}

TEST_F(RstwdDriverTest, TheLastReleaseForgetsAPendingEvent) {
    kstub::File second;
    ASSERT_EQ(kstub::open("rstwd", &second), 0);
    // The line is still high here, yet the event becomes pending: the interrupt does not judge the
    // level, which is left to a caller that wakes from its wait.
    ASSERT_EQ(kstub::fire_irq(kIrq), 0);
    ASSERT_EQ(kstub::release(second), 0);
    // Another file is still open, so the event survives this release; it is dropped when the count
    // reaches zero.
    EXPECT_EQ(flag(kGetNmi), 1);
    ASSERT_EQ(kstub::release(file_), 0);
    ASSERT_EQ(kstub::open("rstwd", &file_), 0);
    EXPECT_EQ(flag(kGetNmi), 0);
}

// Leaves the loading to the tests, which vary the parameters and the failures. No file is opened,
// so nothing keeps a loaded module from being unloaded.
class RstwdDriverLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kstub::reset();
        kstub::dt_set_gpio(kDtNode, "irq-gpios", kLine);
    }
    void TearDown() override {
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
        EXPECT_THAT(kstub::misuse(), IsEmpty());
    }
};

TEST_F(RstwdDriverLoadTest, ModeParameter) {
    // Without a number the delay is 160000. A number that is 0 or has trailing characters, such as
    // 12x, is reported but the load still succeeds, whereas an unknown mode makes it fail.
    // "simulations" shows that a matching prefix is not enough.
    struct Case {
        std::string params;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {"", 0, {}},
        {"mode=simulation", 0, {"rstwd: run simulation mode\n", "rstwd: random factor delay: 160000\n"}},
        {"mode=simulation,5000", 0, {"rstwd: run simulation mode\n", "rstwd: random factor delay: 5000\n"}},
        {"mode=simulation,0",
         0,
         {"rstwd: run simulation mode\n", "rstwd. invalid module operand value: 0\n"}},
        {"mode=simulation,12x",
         0,
         {"rstwd: run simulation mode\n", "rstwd. invalid module operand value: 12x\n"}},
        {"mode=test", -EINVAL, {"rstwd. parameter unknown\n"}},
        {"mode=simulations", -EINVAL, {"rstwd. parameter unknown\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        kstub::clear_log();
        ASSERT_EQ(kstub::load_module("ostrel_rstwd", c.params), c.result);
        std::vector<std::string> lines;
        for (const auto &l : kstub::log())
            if (l.text.rfind("rstwd", 0) == 0) {
                lines.push_back(l.text);
                // Messages starting with "rstwd." are errors at level 3, those starting with
                // "rstwd:" are information at level 6.
                EXPECT_EQ(l.level, l.text.rfind("rstwd.", 0) == 0 ? '3' : '6') << l.text;
            }
        EXPECT_EQ(lines, c.log);
        if (c.result == 0) {
            kstub::ParamInfo info;
            ASSERT_TRUE(kstub::param_info("ostrel_rstwd", "mode", &info));
            // Permission 0 gives the parameter no sysfs file, so the mode is fixed once the module
            // is loaded.
            EXPECT_EQ(info.perm, 0u);
            EXPECT_EQ(kstub::set_param("ostrel_rstwd", "mode", "simulation"), -EPERM);
            ASSERT_EQ(kstub::unload_module("ostrel_rstwd"), 0);
        }
    }
}

TEST_F(RstwdDriverLoadTest, LoadFailuresAreLoggedAndUndone) {
    // A level of 0 marks the steps that fail without logging. Trouble with the GPIO or its
    // interrupt number is returned as -EIO whatever the cause, so a taken line gives -EIO although
    // the request failed with -EBUSY. Later steps pass their own error on, and -16 in their
    // messages is -EBUSY.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int result;
        char level;
        std::string log;
    } cases[] = {
        {"no device-tree node", [] { kstub::reset(); }, -ENODEV, '3',
         "(E) Failed to find device-tree node: /gpio_power_fail\n"},
        {"GPIO number too large", [] { kstub::dt_set_gpio(kDtNode, "irq-gpios", 256); }, -EIO, '4',
         "ostrel_rstwd.c rstwd_init 470\n"},
        {"GPIO property unreadable", [] { kstub::dt_set_gpio(kDtNode, "irq-gpios", -EINVAL); }, -EIO, '4',
         "ostrel_rstwd.c rstwd_init 470\n"},
        {"line taken", [] { kstub::fail("gpio_request", -EBUSY); }, -EIO, '4',
         "ostrel_rstwd.c rstwd_init 470\n"},
        {"no interrupt for the line", [] { kstub::fail("gpio_to_irq", -ENXIO); }, -EIO, '4',
         "ostrel_rstwd.c rstwd_init 481\n"},
        {"interrupt taken", [] { kstub::fail("request_irq", -EBUSY); }, -EBUSY, '3',
         "rstwd_init-->request_irq failed ret: -16\n"},
        {"no device numbers", [] { kstub::fail("alloc_chrdev_region", -EBUSY); }, -EBUSY, '3',
         "rstwd_init-->alloc_chrdev_region failed ret: -16\n"},
        {"cdev", [] { kstub::fail("cdev_add", -ENOMEM); }, -ENOMEM, 0, ""},
        {"class", [] { kstub::fail("class_create", -EEXIST); }, -EEXIST, 0, ""},
        {"node", [] { kstub::fail("device_create", -ENOMEM); }, -ENOMEM, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kstub::dt_set_gpio(kDtNode, "irq-gpios", kLine);
        kstub::clear_log();
        c.arrange();
        EXPECT_EQ(kstub::load_module("ostrel_rstwd"), c.result);
        // The driver has to undo the steps it had completed before the failing one, because a
        // module whose init fails does not get its exit function called.
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
        auto log = kstub::log();
        if (c.level) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].level, c.level);
            EXPECT_EQ(log[0].text, c.log);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

}  // namespace
