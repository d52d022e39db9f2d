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

// Writes all length bytes to a blocking descriptor: a write cut short (a signal arrived after part of
// the bytes went out) goes on with the rest, and an interrupted or would-block write is repeated.
// length when every byte was written, -1 when a write failed (whatever part went out before).
int write_all(int fd, const void *data, int length);

}  // namespace torvi
