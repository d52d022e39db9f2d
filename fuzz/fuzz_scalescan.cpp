// The label scale reader's scan over arbitrary byte streams in arbitrary read splits: every frame it
// hands on is whole and valid, nothing beyond its buffer is kept, and once the stream falls quiet a
// weight report that follows is recognised again, whatever came before.
#include <algorithm>
#include <initializer_list>

#include "fuzz_input.h"
#include "labelscale/labelscale.h"

namespace {

using torvi::labelscale::FrameScanner;

struct CheckingSink final : FrameScanner::Sink {
    int weight_reports = 0;
    void kesp_frame(const uint8_t *frame, size_t length) override {
        FUZZ_CHECK(frame[0] == 0xAA || frame[0] == 0xAB);
        FUZZ_CHECK(length <= torvi::labelscale::kReaderBuffer);
        FUZZ_CHECK(KespPro_Check(frame, static_cast<unsigned>(length)) == 1);
        const size_t payload = torvi::labelscale::kesp_payload_length(frame);
        FUZZ_CHECK(length == (payload == 0 ? 13 : payload + 15));
        if (torvi::labelscale::kesp_code(frame) == 0x8300) ++weight_reports;
    }
    void host_frame(const uint8_t *frame, size_t length) override {
        if (length == 1) {
            FUZZ_CHECK(frame[0] == 0x02);
            return;
        }
        FUZZ_CHECK(length == 301 && frame[0] == 0x03 && frame[300] == 0x04);
        uint8_t *block = LurnPro_Unpackage(frame, 301);
        FUZZ_CHECK(block != nullptr);
        std::free(block);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the read sizes and where the stream falls quiet.
    uint32_t state = (static_cast<uint32_t>(data[0]) << 8 | data[1]) * 2654435761u + 1;
    FuzzCopy stream(data + 2, size - 2);
    FrameScanner scanner;
    CheckingSink sink;
    size_t at = 0;
    while (at < stream.size) {
        state = state * 1103515245u + 12345u;
        if ((state >> 28) == 0) {
            scanner.idle(sink);
            continue;
        }
        size_t n = 1 + (state >> 16) % 96;
        n = std::min({n, stream.size - at, scanner.room()});
        std::memcpy(scanner.tail(), stream.bytes + at, n);
        scanner.scan(n, sink);
        FUZZ_CHECK(scanner.held() <= torvi::labelscale::kReaderBuffer);
        at += n;
    }
    for (int i = 0; i < 5; ++i) scanner.idle(sink);
    FUZZ_CHECK(scanner.held() == 0);
    static const uint8_t kReport[] = {0xAB, 0, 0, 0, 0, 0x83, 0, 0,    0,    0,    0,   8,
                                      0x36, 0, 0, 1, 3, 0,    0, 0x30, 0x39, 0x09, 0x9D};
    static_assert(sizeof kReport == 23);
    const int before = sink.weight_reports;
    std::memcpy(scanner.tail(), kReport, sizeof kReport);
    scanner.scan(sizeof kReport, sink);
    FUZZ_CHECK(sink.weight_reports == before + 1);
    return 0;
}
