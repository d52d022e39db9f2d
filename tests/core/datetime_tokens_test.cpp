// The tokens of datetime expanded for a known time, through the expander the exported function
// calls with the clock's time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/utils.h"
#include "tests/support/known_time.h"

namespace {

using torvi_test::moment;

std::string expand(const char *format, long microseconds) {
    std::unique_ptr<char, decltype(&std::free)> text(torvi::datetime_at(format, moment(microseconds)),
                                                     &std::free);
    return text ? text.get() : "<null>";
}

TEST(DatetimeTokens, EachTokenForAKnownTime) {
    struct Case {
        const char *format;
        long microseconds;
        const char *expected;
    };
    const Case cases[] = {
        {"yyyy-MM-dd hh:mm:ss.zzz", 123456, "2026-03-07 09:05:02.456"},
        {"yy/M/d h:m:s", 0, "26/3/7 9:5:2"},
        // zzz and z are the microseconds modulo 1000, zzz padded to three digits.
        {"zzz", 1007, "007"},
        {"z", 1007, "7"},
        {"zzz", 999000, "000"},
        {"z", 999999, "999"},
        {"zzzz", 42, "04242"},  // the longest token first, then the rest
        {"z-z", 310, "310-310"},
        {"Tag: ABC #1", 5, "Tag: ABC #1"},  // no token letter in it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(expand(c.format, c.microseconds), c.expected) << c.format << " at " << c.microseconds;
    }
    EXPECT_EQ(torvi::datetime_at("", moment(0)), nullptr);
    EXPECT_EQ(torvi::datetime_at(nullptr, moment(0)), nullptr);
}

}  // namespace
