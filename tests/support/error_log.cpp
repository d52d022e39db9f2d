/*
 * Collects the library's error lines in one mutex-guarded list: log_e formats a line and appends
 * it, and take_errors empties the list into the caller's vector.
 */
#include "tests/support/error_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_errors;

}  // namespace

extern "C" int log_e(const char *tag, const char *format, ...) {
    if (tag == nullptr || format == nullptr) {
        return 0;
    }
    // A longer message is cut to its first 1023 characters plus the terminating null.
    char message[1024];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_errors.push_back(std::string(tag) + ": " + message);
    return 0;
}

namespace torvi_test {

std::vector<std::string> take_errors() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::vector<std::string> out;
    out.swap(g_errors);
    return out;
}

}  // namespace torvi_test
