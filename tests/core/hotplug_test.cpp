// The hot-plug monitor on the simulated terminal: which kernel messages reach the callbacks, the
// start and stop rules, and the monitor's life alongside the open USB channels, including the
// plug-out that closes the last channel from the monitor's own thread.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/terminal.h"
#include "sim/uevent.h"
#include "tests/support/hotplug.h"

namespace {

using namespace std::chrono_literals;

using torvi_test::Callback;
using torvi_test::WaitClosed;

struct Event {
    bool added;
    int bus;
    int device;
    std::optional<std::string> name;
    bool operator==(const Event &) const = default;
};

// What the callbacks saw, in order.
class Recorder {
  public:
    void Add(bool added, int bus, int device, const char *name) {
        std::lock_guard guard(lock_);
        events_.push_back(
            {added, bus, device, name == nullptr ? std::nullopt : std::optional<std::string>(name)});
        changed_.notify_all();
    }
    // Waits for an event matching the marker; returns the events before it and forgets them all.
    std::optional<std::vector<Event>> UntilMarker(const Event &marker, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        auto found = [&] { return std::find(events_.begin(), events_.end(), marker) != events_.end(); };
        if (!changed_.wait_for(guard, timeout, found)) return std::nullopt;
        std::vector<Event> before(events_.begin(), std::find(events_.begin(), events_.end(), marker));
        events_.clear();
        return before;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

Recorder g_recorder;
void RecordIn(int bus, int device, const char *name) {
    g_recorder.Add(true, bus, device, name);
}
void RecordOut(int bus, int device, const char *name) {
    g_recorder.Add(false, bus, device, name);
}

std::string Message(const std::string &action, const std::vector<std::string> &keys) {
    return sim::FormatUevent(action + "@/devices/platform/ci_hdrc.0/usb1/1-1", keys);
}

const std::string kMarker = Message("add", {"ACTION=add", "SUBSYSTEM=usb", "BUSNUM=099", "DEVNUM=099",
                                            "DEVPATH=/devices/platform/ci_hdrc.0/usb99/99-1"});
const Event kMarkerEvent{true, 99, 99, "99-1"};

TEST(HotPlug, MessagesReachingTheCallbacks) {
    sim::Terminal term;
    ASSERT_EQ(linux_netlink_start_monitor(RecordIn, RecordOut), 0);
    const std::string path = "DEVPATH=/devices/platform/ci_hdrc.0/usb1/1-1";
    struct Case {
        const char *what;
        std::string raw;
        std::vector<Event> expected;
    };
    const std::vector<Case> cases = {
        {"removal",
         Message("remove", {"ACTION=remove", path, "SUBSYSTEM=usb", "BUSNUM=001", "DEVNUM=005"}),
         {{false, 1, 5, "1-1"}}},
        {"addition",
         Message("add",
                 {"ACTION=add", path, "SUBSYSTEM=usb", "DEVTYPE=usb_device", "BUSNUM=002", "DEVNUM=017"}),
         {{true, 2, 17, "1-1"}}},
        {"nested name",
         Message("add", {"ACTION=add", "DEVPATH=/devices/x/usb1/1-1/1-1.2", "SUBSYSTEM=usb", "BUSNUM=001",
                         "DEVNUM=003"}),
         {{true, 1, 3, "1-1.2"}}},
        {"old form",
         Message("remove", {"ACTION=remove", "SUBSYSTEM=usb", "DEVICE=/proc/bus/usb/002/007"}),
         {{false, 2, 7, std::nullopt}}},
        {"numbers keep their low 8 bits",
         Message("add", {"ACTION=add", path, "SUBSYSTEM=usb", "BUSNUM=257", "DEVNUM=300"}),
         {{true, 1, 44, "1-1"}}},
        {"path without a name",
         Message("add", {"ACTION=add", "DEVPATH=/usb1", "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=2"}),
         {{true, 1, 2, std::nullopt}}},
        {"foreign subsystem usb_device",
         Message("remove", {"ACTION=remove", path, "SUBSYSTEM=usb_device", "BUSNUM=001", "DEVNUM=005"}),
         {}},
        {"foreign subsystem usbx",
         Message("remove", {"ACTION=remove", path, "SUBSYSTEM=usbx", "BUSNUM=001", "DEVNUM=005"}),
         {}},
        {"foreign subsystem tty",
         Message("add", {"ACTION=add", path, "SUBSYSTEM=tty", "BUSNUM=1", "DEVNUM=5"}),
         {}},
        {"action change",
         Message("change", {"ACTION=change", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}),
         {}},
        {"action bind", Message("bind", {"ACTION=bind", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}), {}},
        {"no action", Message("add", {path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}), {}},
        {"no device number", Message("add", {"ACTION=add", path, "SUBSYSTEM=usb", "BUSNUM=1"}), {}},
        {"no device path", Message("add", {"ACTION=add", "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}), {}},
        {"number out of range",
         Message("add", {"ACTION=add", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=99999999999999999999999"}),
         {}},
        {"interface message",
         Message("remove", {"ACTION=remove", path + ":1.0", "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                            "PRODUCT=1/2/100"}),
         {}},
        {"old form too short to hold a bus",
         Message("add", {"ACTION=add", "SUBSYSTEM=usb", "DEVICE=1/7"}),
         {}},
        {"the keys end at the first empty string",
         sim::FormatUevent("remove@/x", {"ACTION=remove", "", "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5", path}),
         {}},
        {"a key must be followed by =",
         Message("add", {"ACTIONS=add", "ACTION", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}),
         {}},
        {"shorter than 32 bytes", std::string("ACTION=add\0SUBSYSTEM=usb\0", 25), {}},
    };
    for (const Case &c : cases) {
        term.SendUevent(c.raw);
        term.SendUevent(kMarker);
        std::optional<std::vector<Event>> seen = g_recorder.UntilMarker(kMarkerEvent, 2s);
        ASSERT_TRUE(seen.has_value()) << c.what;
        EXPECT_EQ(*seen, c.expected) << c.what;
    }
    // A callback stored while the monitor runs takes effect from the next event.
    __atomic_store_n(&plugin_cb, nullptr, __ATOMIC_RELEASE);
    term.SendUevent(Message("add", {"ACTION=add", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=5"}));
    term.SendUevent(Message("remove", {"ACTION=remove", path, "SUBSYSTEM=usb", "BUSNUM=1", "DEVNUM=6"}));
    std::optional<std::vector<Event>> seen = g_recorder.UntilMarker({false, 1, 6, "1-1"}, 2s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
}

TEST(HotPlug, StartAndStopRules) {
    sim::Terminal term;
    int threads = sim::SettledThreadCount();
    int fds = sim::CountOpenFds();
    ASSERT_EQ(linux_netlink_start_monitor(RecordIn, RecordOut), 0);
    EXPECT_EQ(snl.nl_family, AF_NETLINK);
    EXPECT_EQ(snl.nl_pid, static_cast<__u32>(getpid()));
    EXPECT_EQ(snl.nl_groups, 1u);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 1);
    // A second start keeps the first callbacks and the one thread.
    EXPECT_EQ(linux_netlink_start_monitor(nullptr, nullptr), 0);
    EXPECT_EQ(Callback(plugin_cb), &RecordIn);
    EXPECT_EQ(Callback(plugout_cb), &RecordOut);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 1);
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
    EXPECT_EQ(Callback(plugin_cb), nullptr);
    EXPECT_EQ(Callback(plugout_cb), nullptr);
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    EXPECT_EQ(sim::CountOpenFds(), fds);
    // And it starts again afterwards, on the same address.
    ASSERT_EQ(linux_netlink_start_monitor(RecordIn, RecordOut), 0);
    term.SendUevent(kMarker);
    EXPECT_TRUE(g_recorder.UntilMarker(kMarkerEvent, 2s).has_value());
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
}

// A callback may stop the monitor, and even start it again, from the monitor's own thread.
std::atomic<int> g_restarts{0};
void StopFromCallback(int, int, const char *) {
    linux_netlink_stop_monitor();
}
void RestartFromCallback(int bus, int device, const char *name) {
    linux_netlink_stop_monitor();
    g_restarts.fetch_add(1);
    linux_netlink_start_monitor(RecordIn, RecordOut);
    RecordOut(bus, device, name);
}

TEST(HotPlug, StopAndRestartFromTheMonitorsOwnThread) {
    sim::Terminal term;
    int threads = sim::SettledThreadCount();
    int fds = sim::CountOpenFds();
    const std::string removal = Message("remove", {"ACTION=remove", "DEVPATH=/devices/x/usb1/1-1",
                                                   "SUBSYSTEM=usb", "BUSNUM=001", "DEVNUM=004"});
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(linux_netlink_start_monitor(nullptr, StopFromCallback), 0);
        term.SendUevent(removal);
        ASSERT_TRUE(sim::WaitForThreadCount(threads, 2s)) << round;
        EXPECT_EQ(Callback(plugout_cb), nullptr);
    }
    EXPECT_EQ(sim::CountOpenFds(), fds);

    ASSERT_EQ(linux_netlink_start_monitor(nullptr, RestartFromCallback), 0);
    term.SendUevent(removal);
    ASSERT_TRUE(g_recorder.UntilMarker({false, 1, 4, "1-1"}, 2s).has_value());
    EXPECT_EQ(g_restarts.load(), 1);
    // The run started inside the callback is the one listening now.
    term.SendUevent(kMarker);
    EXPECT_TRUE(g_recorder.UntilMarker(kMarkerEvent, 2s).has_value());
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    EXPECT_EQ(sim::CountOpenFds(), fds);
}

usbapi_device *OpenFirst(int vendor, int product) {
    usbapi_device *channel = usbapi_open_vid_pid(vendor, product);
    EXPECT_NE(channel, nullptr);
    return channel;
}

// Threads: one receive thread per open channel, and the monitor while at least one is open.
TEST(HotPlug, MonitorRunsExactlyWhileAUsbChannelIsOpen) {
    sim::Terminal term;
    term.Plug(sim::HidDeviceSpec(0x4001, 1));
    sim::UsbDeviceSpec second = sim::HidDeviceSpec(0x4001, 2);
    second.port = 1;
    term.Plug(second);
    int threads = sim::SettledThreadCount();
    usbapi_device *a = OpenFirst(0x4001, 1);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 2);
    EXPECT_NE(Callback(plugout_cb), nullptr);
    usbapi_device *b = OpenFirst(0x4001, 2);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 3);
    usbapi_close(a);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 2);
    usbapi_close(b);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    EXPECT_EQ(sim::SettledThreadCount(), threads);
    EXPECT_EQ(Callback(plugout_cb), nullptr);
    usbapi_device *c = OpenFirst(0x4001, 2);
    EXPECT_EQ(sim::SettledThreadCount(), threads + 2);
    usbapi_close(c);
    EXPECT_EQ(sim::SettledThreadCount(), threads);
}

// The unplug closes the last channel on the monitor's own thread, which therefore stops itself.
TEST(HotPlug, PlugOutClosingTheLastChannel) {
    for (sim::UeventForm form : {sim::UeventForm::Busnum, sim::UeventForm::Device}) {
        sim::Terminal::Options options;
        options.uevent_form = form;
        sim::Terminal term(options);
        int threads = sim::SettledThreadCount();
        int fds = sim::CountOpenFds();
        for (int round = 0; round < 50; ++round) {
            auto dev = term.Plug(sim::HidDeviceSpec(0x4002, 1));
            usbapi_device *channel = OpenFirst(0x4002, 1);
            ASSERT_NE(channel, nullptr);
            ASSERT_EQ(usbapi_isOpen(channel), 1);
            ASSERT_TRUE(term.Unplug(dev));
            ASSERT_TRUE(WaitClosed(channel)) << round;
            ASSERT_TRUE(sim::WaitForThreadCount(threads + 0, 2s)) << round;
            usbapi_close(channel);
        }
        EXPECT_EQ(sim::CountOpenFds(), fds);
    }
}

// The application's plug-out callback: records the removal and whether the watched channel was still
// open when the callback ran.
std::atomic<usbapi_device *> g_watched{nullptr};
std::atomic<int> g_open_in_callback{-1};
void RecordOutAndLook(int bus, int device, const char *name) {
    if (usbapi_device *channel = g_watched.load()) g_open_in_callback.store(usbapi_isOpen(channel));
    RecordOut(bus, device, name);
}

// Whether the application started the monitor with its own callbacks before the first channel opened,
// or replaced plugout_cb afterwards: its callback sees the removal, and the channel is closed first.
TEST(HotPlug, UnplugClosesTheChannelsUnderTheApplicationsOwnCallbacks) {
    sim::Terminal term;
    const int threads = sim::SettledThreadCount();
    for (bool monitor_first : {true, false}) {
        SCOPED_TRACE(monitor_first ? "the application started the monitor"
                                   : "the application set plugout_cb");
        g_recorder.Clear();
        auto dev = term.Plug(sim::HidDeviceSpec(0x4006, 1));
        if (monitor_first) {
            ASSERT_EQ(linux_netlink_start_monitor(RecordIn, RecordOutAndLook), 0);
        }
        usbapi_device *channel = OpenFirst(0x4006, 1);
        ASSERT_NE(channel, nullptr);
        if (!monitor_first) __atomic_store_n(&plugout_cb, &RecordOutAndLook, __ATOMIC_RELEASE);
        EXPECT_EQ(Callback(plugout_cb), &RecordOutAndLook);
        g_open_in_callback = -1;
        g_watched = channel;
        const std::string name = dev->devpath().substr(dev->devpath().rfind('/') + 1);
        ASSERT_TRUE(term.Unplug(dev));
        EXPECT_TRUE(g_recorder.UntilMarker({false, dev->bus(), dev->number(), name}, 2s).has_value())
            << "the application's callback missed the removal";
        ASSERT_TRUE(WaitClosed(channel)) << "the unplugged channel stayed open";
        EXPECT_EQ(g_open_in_callback.load(), 0) << "the application's callback ran before the channel closed";
        EXPECT_EQ(usbapi_pollin(channel, -1), -1);
        g_watched = nullptr;
        usbapi_close(channel);
        // The close of the last channel stopped the monitor, whoever started it.
        EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    }
}

// The application closes the channel while the unplug handler is about to close it.
TEST(HotPlug, CloseRacesTheUnplug) {
    sim::Terminal term;
    int threads = sim::SettledThreadCount();
    int fds = sim::CountOpenFds();
    for (int round = 0; round < 50; ++round) {
        auto dev = term.Plug(sim::HidDeviceSpec(0x4003, 1));
        usbapi_device *channel = OpenFirst(0x4003, 1);
        ASSERT_NE(channel, nullptr);
        std::thread unplug([&] { term.Unplug(dev); });
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        usbapi_close(channel);
        unplug.join();
    }
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    EXPECT_EQ(sim::CountOpenFds(), fds);
}

// The removal names a bus and a device number: channels of a neighbour on the same bus, and of a
// device with the same number on another bus, stay open across it.
TEST(HotPlug, UnplugClosesOnlyTheChannelsOfThatDevice) {
    sim::Terminal term;
    auto neighbour = term.Plug(sim::HidDeviceSpec(0x4004, 1));
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x4004, 2);
    desc.port = 1;
    auto removed = term.Plug(desc);
    sim::UsbDeviceSpec twin_desc = sim::HidDeviceSpec(0x4004, 3);
    twin_desc.bus = 2;
    twin_desc.number = removed->number();
    auto twin = term.Plug(twin_desc);
    // Unplugged after the first: messages are handled in order, so once its channel is closed the
    // first removal has been handled in full. Neither faulty match (bus alone, number alone) hits it.
    sim::UsbDeviceSpec marker_desc = sim::HidDeviceSpec(0x4004, 4);
    marker_desc.bus = 3;
    marker_desc.number = removed->number() + 10;
    auto marker = term.Plug(marker_desc);
    ASSERT_EQ(neighbour->bus(), removed->bus());
    ASSERT_NE(neighbour->number(), removed->number());
    ASSERT_EQ(twin->number(), removed->number());

    usbapi_device *a = OpenFirst(0x4004, 1);
    usbapi_device *b = OpenFirst(0x4004, 2);
    usbapi_device *b2 = OpenFirst(0x4004, 2);
    usbapi_device *t = OpenFirst(0x4004, 3);
    usbapi_device *m = OpenFirst(0x4004, 4);
    ASSERT_TRUE(term.Unplug(removed));
    EXPECT_TRUE(WaitClosed(b));
    EXPECT_TRUE(WaitClosed(b2));
    ASSERT_TRUE(term.Unplug(marker));
    EXPECT_TRUE(WaitClosed(m));
    EXPECT_EQ(usbapi_isOpen(a), 1) << "the unplug closed a neighbour on the same bus";
    EXPECT_EQ(usbapi_isOpen(t), 1) << "the unplug closed a device of that number on another bus";

    ASSERT_TRUE(term.Unplug(neighbour));
    EXPECT_TRUE(WaitClosed(a));
    EXPECT_EQ(usbapi_isOpen(t), 1);
    for (usbapi_device *channel : {a, b, b2, t, m}) usbapi_close(channel);
}

// More open channels than the list first holds: the list grows, and an unplug still finds them all.
TEST(HotPlug, UnplugClosesChannelsBeyondTheFirstListCapacity) {
    sim::Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x4005, 1));
    int threads = sim::SettledThreadCount();
    std::vector<usbapi_device *> channels;
    for (int i = 0; i < 200; ++i) {
        channels.push_back(OpenFirst(0x4005, 1));
        ASSERT_NE(channels.back(), nullptr) << i;
    }
    // A slot emptied in the middle is used again.
    usbapi_close(channels[5]);
    channels[5] = OpenFirst(0x4005, 1);
    ASSERT_TRUE(term.Unplug(dev));
    for (usbapi_device *channel : channels) EXPECT_TRUE(WaitClosed(channel));
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    for (usbapi_device *channel : channels) usbapi_close(channel);
}

}  // namespace
