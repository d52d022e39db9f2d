// Log line formatting, shared by the exported log functions and reachable by white-box tests.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace torvi {

// A log line is formatted into this many bytes: at most 1023 characters and the terminating zero.
inline constexpr std::size_t kLogLineSize = 1024;

enum class LogLevel { debug, error };

// Formats "<timestamp> [<tag>] <message>\n" (with "***[error]***" in front for errors) into line,
// cut at cap - 1 characters. Returns the number of characters placed. tag and format must not be null.
std::size_t format_log_line(char *line, std::size_t cap, LogLevel level, const timeval &now, const char *tag,
                            const char *format, va_list args);

// Formats "<timestamp> [<tag>] :\"XX XX \"\n" into line; a byte whose "XX " no longer fits ends the
// line there, without the closing quote. Returns the number of characters placed.
std::size_t format_raw_line(char *line, std::size_t cap, const timeval &now, const char *tag,
                            const std::uint8_t *data, int length);

}  // namespace torvi
