// The field lists of requests to and replies from the fiscal printer: each field is one length
// byte 0x20 + n followed by n ASCII characters.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace calibration {

// Largest number of data bytes in a message.
constexpr int kMaxMessageSize = 255;

struct Message {
    std::array<unsigned char, kMaxMessageSize> data{};
    int size = 0;
};

// Appends one field; returns false (and leaves the message as it was) when it does not fit.
bool add_field(Message &msg, std::string_view text);

// The request for calibration step k: the fields "1396", "11" and k.
Message calibration_request(int step);

struct ReplyField {
    bool present = false;
    // False when the field's length byte is not one (below 0x20), or when its characters run
    // past the reply's data bytes; such a field has no usable text.
    bool well_formed = false;
    std::string_view text;
};

// Field n of the reply, counted from 1.
ReplyField reply_field(const Message &reply, int n);

// The numeric value of a field: 1 to 5 decimal digits give their number cut to 16 bits; a field
// of another length (or an absent one) gives 0; a malformed field or one containing any other
// character gives 65535.
unsigned field_value(const ReplyField &field);

// True when the reply's error field reports no error: absent, empty, or a number that is zero.
bool error_field_clear(const ReplyField &field);

}  // namespace calibration
