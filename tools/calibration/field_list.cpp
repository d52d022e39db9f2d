#include "field_list.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace calibration {

namespace {

constexpr unsigned char kLengthBase = 0x20;
constexpr unsigned kInvalidValue = 65535;
constexpr size_t kMaxDigits = 5;

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool add_field(Message &msg, std::string_view text) {
    const size_t room = static_cast<size_t>(kMaxMessageSize - msg.size);
    if (text.size() + 1 > room || text.size() > 0xFF - kLengthBase) return false;
    msg.data[msg.size] = static_cast<unsigned char>(kLengthBase + text.size());
    std::memcpy(msg.data.data() + msg.size + 1, text.data(), text.size());
    msg.size += static_cast<int>(text.size() + 1);
    return true;
}

Message calibration_request(int step) {
    Message msg;
    add_field(msg, "1396");
    add_field(msg, "11");
    add_field(msg, std::to_string(step));
    return msg;
}

ReplyField reply_field(const Message &reply, int n) {
    const size_t size = static_cast<size_t>(reply.size);
    size_t pos = 0;
    for (int i = 1;; ++i) {
        if (pos >= size) return {};
        const unsigned char length = reply.data[pos];
        // A byte below 0x20 cannot be a length byte: neither this field nor any after it can be
        // found, and they are reported as present but malformed rather than as absent.
        if (length < kLengthBase) return {true, false, {}};
        const size_t chars = length - kLengthBase;
        if (i == n) {
            if (pos + 1 + chars > size) return {true, false, {}};
            return {true, true, {reinterpret_cast<const char *>(reply.data.data()) + pos + 1, chars}};
        }
        pos += chars + 1;
    }
}

unsigned field_value(const ReplyField &field) {
    if (!field.present) return 0;
    if (!field.well_formed) return kInvalidValue;
    if (field.text.empty() || field.text.size() > kMaxDigits) return 0;
    if (!all_digits(field.text)) return kInvalidValue;
    const unsigned value = std::accumulate(field.text.begin(), field.text.end(), 0U, [](unsigned v, char c) {
        return v * 10 + static_cast<unsigned>(c - '0');
    });
    return value & 0xFFFF;
}

bool error_field_clear(const ReplyField &field) {
    if (!field.present) return true;
    if (!field.well_formed) return false;
    if (field.text.empty()) return true;
    // Only a number that is zero itself: an error code whose 16-bit cut is 0 ("65536") or a
    // field too long to be read as a number is still an error.
    return field.text.size() <= kMaxDigits && all_digits(field.text) &&
           field.text.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace calibration
