// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"

// An exact-size heap copy of the input (a read one byte past its end is caught), optionally with a
// terminating zero for functions that take text.
struct FuzzCopy {
    uint8_t *bytes;
    size_t size;
    FuzzCopy(const uint8_t *data, size_t n, bool terminate = false) : size(n) {
        const size_t allocated = n + (terminate ? 1 : 0);
        bytes = static_cast<uint8_t *>(std::calloc(allocated == 0 ? 1 : allocated, 1));
        if (n != 0) std::memcpy(bytes, data, n);
    }
    ~FuzzCopy() { std::free(bytes); }
    FuzzCopy(const FuzzCopy &) = delete;
    FuzzCopy &operator=(const FuzzCopy &) = delete;
};

inline void free_buffer(byte_buffer *b) {
    if (b != nullptr) {
        std::free(b->data);
        std::free(b);
    }
}

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)
