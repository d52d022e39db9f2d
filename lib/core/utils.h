// Helpers of the utility unit used by other units of the library.
#pragma once

#include <sys/time.h>

#include <cstddef>

#include "internal.h"

namespace torvi {

// A byte_buffer for n bytes: the record and n zero-filled data bytes, size set to n. Null when out of
// memory. The data pointer is never null, even for n == 0.
ByteBufferPtr new_byte_buffer(std::size_t n);

// The text of datetime(format) for the time `now` (local time; "zzz" and "z" are the microseconds
// modulo 1000). Malloc'ed; null for a null or empty format or when out of memory.
char *datetime_at(const char *format, const timeval &now);

}  // namespace torvi
