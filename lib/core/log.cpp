// Diagnostic log functions. Lines are formatted on the stack and discarded: the library has no log
// sink, except standard error in builds made with TORVI_LOG_STDERR for debugging.
#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "TorviPeripheral.h"

namespace torvi {
namespace {

// Appends printf output at line[used], keeping the result within cap - 1 characters.
std::size_t append(char *line, std::size_t cap, std::size_t used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

std::size_t append_v(char *line, std::size_t cap, std::size_t used, const char *format, va_list args) {
    if (used + 1 >= cap) {
        return used;
    }
    // args comes started from the caller; the analyzer loses track of it across calls.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int n = std::vsnprintf(line + used, cap - used, format, args);
    if (n < 0) {
        line[used] = '\0';
        return used;
    }
    std::size_t added = static_cast<std::size_t>(n);
    return used + added < cap ? used + added : cap - 1;
}

std::size_t append(char *line, std::size_t cap, std::size_t used, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::size_t result = append_v(line, cap, used, format, args);
    va_end(args);
    return result;
}

// The timestamp in local time; the last field is the microseconds of the second modulo 1000.
void format_timestamp(char (&stamp)[40], const timeval &now) {
    std::tm local{};
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        local = std::tm{};
    }
    // The fields of a valid time give at most 39 characters; anything wider is cut.
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%02d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(now.tv_usec % 1000));
    if (n < 0) {
        stamp[0] = '\0';
    }
}

timeval current_time() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

void emit(const char *line, std::size_t length) {
#if defined(TORVI_LOG_STDERR)
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
#else
    (void)line;
    (void)length;
#endif
}

int log_line(LogLevel level, const char *tag, const char *format, va_list args) {
    char line[kLogLineSize];
    std::size_t length = format_log_line(line, sizeof line, level, current_time(), tag, format, args);
    emit(line, length);
    return static_cast<int>(length);
}

}  // namespace

std::size_t format_log_line(char *line, std::size_t cap, LogLevel level, const timeval &now, const char *tag,
                            const char *format, va_list args) {
    if (cap == 0) {
        return 0;
    }
    line[0] = '\0';
    char stamp[40];
    format_timestamp(stamp, now);
    std::size_t used =
        append(line, cap, 0, level == LogLevel::error ? "***[error]***%s [%s] " : "%s [%s] ", stamp, tag);
    used = append_v(line, cap, used, format, args);
    return append(line, cap, used, "\n");
}

std::size_t format_raw_line(char *line, std::size_t cap, const timeval &now, const char *tag,
                            const std::uint8_t *data, int length) {
    if (cap == 0) {
        return 0;
    }
    line[0] = '\0';
    char stamp[40];
    format_timestamp(stamp, now);
    std::size_t used = append(line, cap, 0, "%s [%s] :\"", stamp, tag);
    for (int i = 0; i < length; ++i) {
        if (used + 3 > cap - 1) {
            return used;
        }
        used = append(line, cap, used, "%02X ", data[i]);
    }
    return append(line, cap, used, "\"\n");
}

}  // namespace torvi

extern "C" {

TORVI_API int log_d(const char *tag, const char *format, ...) {
    if (tag == nullptr || format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = torvi::log_line(torvi::LogLevel::debug, tag, format, args);
    va_end(args);
    return result;
}

TORVI_API int log_e(const char *tag, const char *format, ...) {
    if (tag == nullptr || format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = torvi::log_line(torvi::LogLevel::error, tag, format, args);
    va_end(args);
    return result;
}

TORVI_API void log_raw(const char *tag, const uint8_t *data, int length) {
    if (tag == nullptr || data == nullptr || length == 0) {
        return;
    }
    char line[torvi::kLogLineSize];
    std::size_t used = torvi::format_raw_line(line, sizeof line, torvi::current_time(), tag, data, length);
    torvi::emit(line, used);
}

}  // extern "C"
