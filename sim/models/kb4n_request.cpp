/*
 * Decodes a captured HID report into a Kb4n request and builds the reply frame, both by plain byte
 * offsets. The decoder checks from the outside in (size, report ID, mark, length byte, BCC, end
 * byte), and the first failure decides the fault. Address, command and payload are filled in only
 * once every check has passed, so a rejected request carries none of them.
 */
#include "kb4n_request.h"

#include <algorithm>

#include "customer_display.h"

namespace sim {
namespace {

constexpr std::uint8_t kRequestMark = 0x20;
constexpr std::uint8_t kEndByte = 0x03;
constexpr std::size_t kMaxReport = 249;  // report ID and a request of at most 248 bytes

}  // namespace

Kb4nRequest decode_kb4n_request(const std::vector<std::uint8_t> &report) {
    Kb4nRequest r;
    r.wire = report;
    auto reject = [&r](const char *why) {
        r.fault = why;
        return r;
    };
    if (report.size() < 7) {
        return reject("shorter than a report ID and an empty frame");
    }
    if (report.size() > kMaxReport) {
        return reject("longer than one HID report");
    }
    const std::uint8_t *frame = report.data() + 1;
    const std::size_t frame_len = report.size() - 1;
    r.report_id = report[0];
    if (r.report_id != short_report_id(frame_len)) {
        return reject("report ID does not match the request length");
    }
    if (frame[0] != kRequestMark) {
        return reject("no request mark");
    }
    const std::size_t n = frame[3];
    // Also the bounds check for the reads below: with n = 2 the frame is 8 bytes, the BCC at
    // offset 6 and the end byte at 7.
    if (frame_len != n + 6) {
        return reject("length byte does not match the frame");
    }
    // Covers address, command, length byte and payload; the request mark stays out.
    if (frame[4 + n] != kb4n_bcc(frame + 1, n + 3)) {
        return reject("BCC mismatch");
    }
    if (frame[5 + n] != kEndByte) {
        return reject("no end byte");
    }
    r.address = frame[1];
    r.command = frame[2];
    r.payload.assign(frame + 4, frame + 4 + n);
    r.valid = true;
    return r;
}

std::vector<std::uint8_t> kb4n_reply(std::uint8_t address, std::uint8_t status,
                                     const std::vector<std::uint8_t> &data) {
    std::vector<std::uint8_t> reply(data.size() + 3);
    reply[0] = address;
    reply[1] = status;
    reply[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), reply.begin() + 3);
    // Taken before the end byte is added, so it covers address, status, length and data only.
    reply.push_back(kb4n_bcc(reply.data(), reply.size()));
    reply.push_back(kEndByte);
    return reply;
}

long kb4n_frame_length(const std::uint8_t *buffered, std::size_t size) {
    if (size >= 4 && buffered[0] == kRequestMark) {
        return static_cast<long>(buffered[3]) + 6;
    }
    return static_cast<long>(size);
}

}  // namespace sim
