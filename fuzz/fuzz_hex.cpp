// fromHex over any text: the result never exceeds half the text, and every byte read is the
// value of its digit pair.
#include <cctype>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy text(data, size, true);
    byte_buffer *bytes = fromHex(reinterpret_cast<const char *>(text.bytes));
    FUZZ_CHECK(bytes != nullptr);
    const size_t n = std::strlen(reinterpret_cast<const char *>(text.bytes));
    FUZZ_CHECK(bytes->size <= n / 2 + (n % 2));
    for (uint32_t i = 0; i < bytes->size; ++i) {
        const char pair[3] = {static_cast<char>(text.bytes[2 * i]), static_cast<char>(text.bytes[2 * i + 1]), 0};
        if (std::isxdigit(static_cast<unsigned char>(pair[0])) && std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            FUZZ_CHECK(bytes->data[i] == static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
        }
    }
    free_buffer(bytes);
    return 0;
}
