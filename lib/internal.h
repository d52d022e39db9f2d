// Helpers shared by the library's units. Nothing here is exported.
#pragma once

#include <cstdlib>
#include <memory>

#include "TorviPeripheral.h"

// Reports an error through log_e with the " in func:%s line:%d" ending every library message
// carries; the function name is the reporting function's own.
#define TORVI_LOGE(tag, fmt, ...) ::log_e(tag, fmt " in func:%s line:%d", ##__VA_ARGS__, __func__, __LINE__)

namespace torvi {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// malloc'ed memory owned until it is handed to a caller with release().
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct ByteBufferDeleter {
    void operator()(byte_buffer *b) const noexcept {
        if (b != nullptr) {
            std::free(b->data);
            std::free(b);
        }
    }
};
using ByteBufferPtr = std::unique_ptr<byte_buffer, ByteBufferDeleter>;

}  // namespace torvi
