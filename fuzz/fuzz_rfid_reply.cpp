// RFID reader replies as the reader exchange reads them, in both frame modes: the status byte and
// the data copied to a caller's buffer of any size (never more than the buffer or the reply holds);
// and user card amounts, whose hundredths stay next to the float's own product.
#include <cmath>
#include <limits>

#include "fuzz_input.h"
#include "rfid/reader.h"

namespace {

void check_amount(const uint8_t *data, size_t size) {
    if (size < 4) return;
    float amount;
    std::memcpy(&amount, data, sizeof amount);
    std::uint32_t hundredths = 0;
    const bool ok = torvi::rfid::amount_in_hundredths(amount, &hundredths);
    FUZZ_CHECK(ok == !(std::isnan(amount) || amount < 0.0F));
    if (!ok) return;
    // The amount is the shortest decimal that reads back as this float: within half a step of the
    // float's own value, so the hundredths are within that much (and the rounding) of its product.
    const double product = static_cast<double>(amount) * 100.0;
    const double step = static_cast<double>(std::nextafter(amount, std::numeric_limits<float>::infinity())) -
                        static_cast<double>(amount);
    const double slack = std::isfinite(step) ? step * 50.0 + 1.0 : 0.0;
    const double max = std::numeric_limits<std::uint32_t>::max();
    if (hundredths == std::numeric_limits<std::uint32_t>::max()) {
        FUZZ_CHECK(product + slack >= max);
    } else {
        FUZZ_CHECK(std::fabs(product - hundredths) <= slack);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    check_amount(data + 1, size - 1);
    const int mode = data[0] & 1;
    const int out_size = data[0] >> 1;
    FuzzCopy reply(data + 1, size - 1);
    uint8_t *unpacked = Kb4nPro_Unpackage(mode, reply.bytes, static_cast<unsigned>(reply.size));
    if (unpacked == nullptr) return 0;

    // The caller's buffer with a guard behind it: nothing may be written past out_size.
    constexpr int kGuard = 16;
    auto *out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(out_size + kGuard)));
    std::memset(out, 0xA5, static_cast<size_t>(out_size + kGuard));
    uint8_t status = 0xEE;
    const int result = torvi::rfid::read_reply(unpacked, &status, out, out_size);
    FUZZ_CHECK(status == unpacked[2]);
    FUZZ_CHECK((result == 0) == (status == 0));
    FUZZ_CHECK(result == 0 || result == -1);
    const int m = unpacked[3];
    const int copied = result == 0 ? std::min(m, out_size) : 0;
    FUZZ_CHECK(std::memcmp(out, unpacked + 4, static_cast<size_t>(copied)) == 0);
    for (int i = copied; i < out_size + kGuard; ++i) {
        FUZZ_CHECK(out[i] == 0xA5);
    }
    std::free(out);
    std::free(unpacked);
    return 0;
}
