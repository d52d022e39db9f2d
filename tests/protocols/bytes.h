// Small helpers for the frame tests: hex literals, and owners for what the library hands back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TorviPeripheral.h"

namespace torvi_test {

using Bytes = std::vector<uint8_t>;

// "20 00 C8" -> {0x20, 0x00, 0xC8}; spaces are ignored.
inline Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct FreeBytes {
    void operator()(uint8_t *p) const noexcept { std::free(p); }
};
using Owned = std::unique_ptr<uint8_t, FreeBytes>;

struct FreePacket {
    void operator()(byte_buffer *b) const noexcept {
        if (b != nullptr) {
            std::free(b->data);
            std::free(b);
        }
    }
};
using Packet = std::unique_ptr<byte_buffer, FreePacket>;

inline Bytes contents(const Packet &p) {
    return Bytes(p->data, p->data + p->size);
}

inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace torvi_test
