// A fixed moment for tests of time stamps: 7 March 2026, 09:05:02 local time.
#pragma once

#include <sys/time.h>

#include <ctime>

namespace torvi_test {

// The moment with the given microseconds.
inline timeval moment(long microseconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 2;
    local.tm_isdst = -1;
    timeval tv{};
    tv.tv_sec = std::mktime(&local);
    tv.tv_usec = microseconds;
    return tv;
}

}  // namespace torvi_test
