// The reader's scan of the board's byte stream: Kesp frames (0xAA/0xAB), host frames (0x03 ... 0x04)
// and the one-byte short reply 0x02, with garbage between them, split across reads at any byte.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

// Idle poll periods after which a frame whose header announced a payload that never came is given
// up; its bytes are then scanned as stray bytes. A board sends a frame without such pauses.
constexpr int kAnnouncedPatience = 5;

bool header_sum_valid(const std::uint8_t *frame) {
    unsigned int sum = 0;
    for (std::size_t i = 0; i < kKespHeader - 1; ++i) {
        sum += frame[i];
    }
    return (sum & 0xFFU) == frame[kKespHeader - 1];
}

// The board sends the address word 0: a beginning with another address byte is no header.
bool could_be_kesp_header(const std::uint8_t *frame, std::size_t length) {
    for (std::size_t i = 1; i < length && i < 5; ++i) {
        if (frame[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every coded byte of a host frame has bit 7 set; a beginning with any other byte is no frame.
bool could_be_host_frame(const std::uint8_t *frame, std::size_t length) {
    for (std::size_t i = 1; i < length; ++i) {
        if ((frame[i] & 0x80U) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void FrameScanner::scan(std::size_t added, Sink &sink) {
    held_ += added < room() ? added : room();
    idle_polls_ = 0;
    run(sink, false, false);
}

void FrameScanner::idle(Sink &sink) {
    if (held_ == 0) {
        return;
    }
    ++idle_polls_;
    run(sink, true, idle_polls_ >= kAnnouncedPatience);
}

void FrameScanner::run(Sink &sink, bool give_up_short, bool give_up_announced) {
    std::size_t at = 0;
    bool pending = false;
    while (at < held_ && !pending) {
        const std::uint8_t *p = buffer_.data() + at;
        const std::size_t rest = held_ - at;
        switch (p[0]) {
            case 0xAA:
            case 0xAB: {
                if (rest < kKespHeader) {
                    // Too few bytes to tell a header from stray bytes yet. A beginning that can
                    // still be a header (the address word is 0 on this link) is under way until
                    // a request's time-out has passed without its rest.
                    pending = could_be_kesp_header(p, rest) && !give_up_announced;
                    break;
                }
                if (!header_sum_valid(p)) {
                    break;
                }
                const std::size_t payload = kesp_payload_length(p);
                const std::size_t total = payload == 0 ? kKespHeader : payload + kKespHeader + 2;
                if (total > buffer_.size()) {
                    break;  // can never fit the buffer
                }
                if (rest < total) {
                    // A whole header with a valid sum: its payload is on its way.
                    pending = !give_up_announced;
                    break;
                }
                if (KespPro_Check(p, static_cast<unsigned int>(total)) != 0) {
                    sink.kesp_frame(p, total);
                    at += total;
                    continue;
                }
                break;
            }
            case kShortReply:
                if (sink.awaiting_kesp()) {
                    // A Kesp reply may follow at once: the byte is the short reply only when no
                    // frame begins right behind it, and a last byte waits for the next read.
                    if (rest == 1 && !give_up_short) {
                        pending = true;
                        break;
                    }
                    if (rest > 1 && (p[1] == 0xAA || p[1] == 0xAB)) {
                        break;
                    }
                }
                sink.host_frame(p, 1);
                at += 1;
                continue;
            case 0x03: {
                if (rest < kLurnFrame) {
                    pending = !give_up_short && could_be_host_frame(p, rest);
                    break;
                }
                MallocPtr<std::uint8_t> block(LurnPro_Unpackage(p, static_cast<int>(kLurnFrame)));
                if (block) {
                    sink.host_frame(p, kLurnFrame);
                    at += kLurnFrame;
                    continue;
                }
                break;
            }
            default:
                break;
        }
        if (!pending) {
            ++at;
        }
    }
    if (pending) {
        std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
        held_ -= at;
    } else {
        held_ = 0;
    }
}

}  // namespace torvi::labelscale
