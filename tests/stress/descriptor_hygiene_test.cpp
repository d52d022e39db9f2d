// What the library leaves on the system: the serial line's settings after close are the ones it
// had before open, every descriptor the library opens is closed on exec, and no terminal it opens
// becomes the controlling terminal of the process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/model.h"
#include "sim/terminal.h"
#include "stress_util.h"

namespace {

using namespace std::chrono_literals;

std::set<int> OpenFds() {
    std::set<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// Cooked settings as a line has them before a program takes it: echo, canonical input, 9600 7E1.
termios CookedSettings() {
    termios t{};
    t.c_iflag = ICRNL | IXON | INPCK;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS7 | PARENB | CREAD | HUPCL;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VINTR] = 3;
    t.c_cc[VEOF] = 4;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

::testing::AssertionResult SameSettings(const termios &a, const termios &b) {
    if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
        a.c_lflag == b.c_lflag && a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
        cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hex << "iflag " << a.c_iflag << "/" << b.c_iflag << " oflag "
                                         << a.c_oflag << "/" << b.c_oflag << " cflag " << a.c_cflag << "/"
                                         << b.c_cflag << " lflag " << a.c_lflag << "/" << b.c_lflag;
}

TEST(LineSettings, AreTheSameAfterCloseAsBeforeOpen) {
    sim::Terminal terminal;
    auto peer = terminal.AddSerial("/dev/ttyS2");
    terminal.Attach<sim::EchoModel>(*peer);
    ASSERT_TRUE(peer->SetTermios(CookedSettings()));
    const termios before = peer->Termios();

    // Through the I/O layer at the descriptor's speed, then directly with every setting changed.
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strcpy(d.info.serial.path, "/dev/ttyS2");
    d.info.serial.baud = 57600;
    io_device *handle = io_open(&d);
    ASSERT_NE(handle, nullptr);
    const uint8_t ping[4] = {1, 2, 3, 4};
    EXPECT_EQ(io_write(handle, ping, sizeof ping), 4);
    EXPECT_GT(io_pollin(handle, 2000), 0);
    io_close(handle);
    EXPECT_TRUE(SameSettings(peer->Termios(), before));

    const serialport_info settings = {19200, 8, 3, 2, 1};
    serialport_device *port = serialport_open("/dev/ttyS2", &settings);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(serialport_setInfo(port, serialport_info{38400, 6, 2, 1, 2}), 0);
    serialport_close(port);
    EXPECT_TRUE(SameSettings(peer->Termios(), before));
}

// In a child of a fork (which inherits every descriptor as it is), checks the close-on-exec flag of
// the given descriptors; only async-signal-safe calls run there. The exit status is the number of
// descriptors without the flag (or 100 when one is not open in the child).
int CountInheritable(const std::vector<int> &fds) {
    const pid_t child = ::fork();
    if (child == 0) {
        int missing = 0;
        for (int fd : fds) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0) ::_exit(100);
            if ((flags & FD_CLOEXEC) == 0) ++missing;
        }
        ::_exit(missing);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The descriptors a child of system_exec has open, as it counts them.
std::string ChildDescriptorCount() {
    char *output = system_exec("ls /proc/self/fd | wc -l");
    EXPECT_NE(output, nullptr);
    std::string count = output == nullptr ? "" : output;
    std::free(output);
    EXPECT_NE(count.find_first_of("0123456789"), std::string::npos) << "no count: " << count;
    return count;
}

TEST(InheritedDescriptors, EveryDescriptorTheLibraryOpensIsClosedOnExec) {
    sim::Terminal terminal;
    auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0005, "Display", "Torvi", "D1"));
    auto peer = terminal.AddSerial("/dev/ttyS3");
    const std::set<int> before = OpenFds();
    // What a child started through the library's shell sees open before any channel exists.
    const std::string child_fds_before = ChildDescriptorCount();

    // A USB channel (node, control pipe, hot-plug socket and pipe) and a serial channel (line and
    // control pipe), through the registry.
    AL_Device usb{};
    usb.kind = AL_DEVICE_USB;
    usb.info.usb.bus = static_cast<uint8_t>(dev->bus());
    usb.info.usb.device = static_cast<uint8_t>(dev->number());
    io_device *hid = AL_RequestDevice(&usb, AL_REQUEST_HID);
    ASSERT_NE(hid, nullptr);
    AL_Device serial{};
    serial.kind = AL_DEVICE_SERIAL;
    std::strcpy(serial.info.serial.path, "/dev/ttyS3");
    serial.info.serial.baud = 9600;
    io_device *line = AL_RequestDevice(&serial, AL_REQUEST_PRINTER);
    ASSERT_NE(line, nullptr);
    // The utilities' own descriptors are short-lived; the shell pipe is checked by running a child,
    // which must see no more descriptors with the channels open than without.
    EXPECT_EQ(ChildDescriptorCount(), child_fds_before) << "a child of system_exec inherited descriptors";

    std::vector<int> opened;
    for (int fd : OpenFds()) {
        if (before.count(fd) == 0) opened.push_back(fd);
    }
    EXPECT_GE(opened.size(), 6U) << "fewer descriptors than two channels and the monitor hold";
    EXPECT_EQ(CountInheritable(opened), 0) << "descriptors a child process would inherit";

    AL_ReleaseDevice(line);
    AL_ReleaseDevice(hid);
    EXPECT_EQ(OpenFds().size(), before.size());
}

TEST(InheritedDescriptors, NoTerminalTheLibraryOpensBecomesTheControllingTerminal) {
    sim::Terminal terminal;
    auto peer = terminal.AddSerial("/dev/ttyS4");
    auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0006, "Reader", "Torvi", "R1"));
    const std::string node = dev->Interface(0)->node_path;
    // A child in a session of its own, without a controlling terminal, opens a serial line and a
    // USB interface node (both terminals here); then it must still have none.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setsid() < 0) ::_exit(10);
        serialport_device *port = serialport_open("/dev/ttyS4", nullptr);
        if (port == nullptr) ::_exit(11);
        usbapi_device *usb = usbapi_open_vid_pid_class(0x1234, 0x0006, 3);
        if (usb == nullptr) ::_exit(12);
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        const int code = tty >= 0 ? 13 : 0;
        if (tty >= 0) ::close(tty);
        usbapi_close(usb);
        serialport_close(port);
        ::_exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not finish within 10 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setsid failed, 11/12: open failed, 13: a controlling terminal";
}

}  // namespace
