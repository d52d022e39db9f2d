// Layout of the log lines and their cut at 1023 characters.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "core/log.h"
#include "tests/support/known_time.h"

namespace {

using torvi::kLogLineSize;
using torvi::LogLevel;

using torvi_test::moment;

std::string line(LogLevel level, const timeval &now, const char *tag, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
std::string line(LogLevel level, const timeval &now, const char *tag, const char *format, ...) {
    char out[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::size_t n = torvi::format_log_line(out, sizeof out, level, now, tag, format, args);
    va_end(args);
    EXPECT_EQ(n, std::strlen(out));
    return std::string(out, n);
}

std::string raw_line(const timeval &now, const char *tag, const std::vector<std::uint8_t> &data) {
    char out[kLogLineSize];
    std::size_t n =
        torvi::format_raw_line(out, sizeof out, now, tag, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(n, std::strlen(out));
    return std::string(out, n);
}

TEST(LogLine, Layout) {
    EXPECT_EQ(line(LogLevel::debug, moment(123456), "USB", "found %d devices", 3),
              "2026-03-07 09:05:02.456 [USB] found 3 devices\n");
    EXPECT_EQ(
        line(LogLevel::error, moment(123456), "IO", "calloc failed! in func:%s line:%d", "new_device", 42),
        "***[error]***2026-03-07 09:05:02.456 [IO] calloc failed! in func:new_device line:42\n");
}

TEST(LogLine, MillisecondFieldHasAtLeastTwoDigits) {
    struct Case {
        long microseconds;
        const char *field;
    };
    for (const Case &c :
         {Case{0, ".00 "}, Case{7, ".07 "}, Case{1042, ".42 "}, Case{999999, ".999 "}, Case{100, ".100 "}}) {
        SCOPED_TRACE(c.microseconds);
        const std::string l = line(LogLevel::debug, moment(c.microseconds), "T", "x");
        EXPECT_EQ(l.substr(19, l.find(' ', 19) + 1 - 19), c.field);
    }
}

TEST(LogLine, CutAt1023Characters) {
    const std::string message(2000, 'm');
    const std::string l = line(LogLevel::error, moment(0), "LabelScale", "%s", message.c_str());
    const std::string head = "***[error]***2026-03-07 09:05:02.00 [LabelScale] ";
    ASSERT_EQ(l.size(), 1023u);
    EXPECT_EQ(l.substr(0, head.size()), head);
    EXPECT_EQ(l.substr(head.size()), std::string(1023 - head.size(), 'm')) << "the cut line has no newline";

    // A line of exactly 1023 characters keeps its newline.
    const std::string fits(1023 - 1 - std::string("2026-03-07 09:05:02.00 [T] ").size(), 'f');
    const std::string exact = line(LogLevel::debug, moment(0), "T", "%s", fits.c_str());
    EXPECT_EQ(exact.size(), 1023u);
    EXPECT_EQ(exact.back(), '\n');
}

TEST(RawLine, Layout) {
    EXPECT_EQ(raw_line(moment(5000), "HID", {0x01, 0xAB, 0x00, 0xFF}),
              "2026-03-07 09:05:02.00 [HID] :\"01 AB 00 FF \"\n");
}

TEST(RawLine, ByteThatNoLongerFitsEndsTheLine) {
    const std::string head = "2026-03-07 09:05:02.00 [HID] :\"";
    const std::size_t fitting = (1023 - head.size()) / 3;
    std::vector<std::uint8_t> data(400);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    const std::string l = raw_line(moment(0), "HID", data);
    EXPECT_EQ(l.size(), head.size() + 3 * fitting);
    EXPECT_EQ(l.back(), ' ') << "no closing quote after a cut";
    char last[8];
    (void)std::snprintf(last, sizeof last, "%02X ", static_cast<unsigned>((fitting - 1) & 0xFF));
    EXPECT_EQ(l.substr(l.size() - 3), last);
}

// The exported functions format the same line and ignore null tags and formats.
TEST(LogFunctions, NullArgumentsFormatNothing) {
    EXPECT_EQ(log_e(nullptr, "x"), 0);
    EXPECT_EQ(log_e("T", nullptr), 0);
    EXPECT_EQ(log_d(nullptr, "x"), 0);
    EXPECT_EQ(log_d("T", nullptr), 0);
    const std::string long_message(3000, 'z');
    EXPECT_EQ(log_e("T", "%s", long_message.c_str()), 1023);
    EXPECT_GT(log_d("T", "short"), 0);
    const std::uint8_t byte = 0x5A;
    log_raw("T", &byte, 1);
    log_raw("T", nullptr, 1);
    log_raw(nullptr, &byte, 1);
    log_raw("T", &byte, 0);
}

}  // namespace
