// Kb4n requests as the reader peripherals' firmware sees them: one HID report, decoded and checked
// byte by byte (report ID, request mark, length, BCC, end byte) without the library's frame code, and
// the reply frames the firmware sends back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Kb4nRequest {
    std::vector<std::uint8_t> wire;  // the report as it came off the master, report ID included
    bool valid = false;
    std::string fault;  // why the request was rejected, empty when valid
    std::uint8_t report_id = 0;
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> payload;  // as it travelled (enciphered in frame mode 1)
};

// Decodes one short-report HID report carrying a Kb4n request.
Kb4nRequest decode_kb4n_request(const std::vector<std::uint8_t> &report);

// A reply frame without report ID: address, status, data length, data, BCC, end byte.
std::vector<std::uint8_t> kb4n_reply(std::uint8_t address, std::uint8_t status,
                                     const std::vector<std::uint8_t> &data = {});

// How long the Kb4n request at the head of `buffered` is (the model's FrameLength): a request claims
// its length byte plus six; anything else is taken whole and refused by the decoder.
long kb4n_frame_length(const std::uint8_t *buffered, std::size_t size);

}  // namespace sim
