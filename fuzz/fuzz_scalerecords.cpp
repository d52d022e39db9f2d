// The label scale board's records from arbitrary bytes: label printer status payloads of any length,
// the 256-byte device information and weight records, each checked field by field against the bytes.
#include <algorithm>
#include <cmath>

#include "fuzz_input.h"
#include "labelscale/labelscale.h"

namespace {

// The search stops at the field's own size, so a field with no zero byte gives false instead of
// being read past its end.
bool terminated_within(const char *field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy input(data, size);
    const LabelPrinterStatus s = torvi::labelscale::decode_label_status(input.bytes, size);
    const int b0 = size > 0 ? input.bytes[0] : 0;
    const int bits[] = {s.bit0, s.bit1, s.bit2, s.bit3, s.bit4, s.bit5, s.bit6, s.bit7};
    for (int i = 0; i < 8; ++i) FUZZ_CHECK(bits[i] == ((b0 >> i) & 1));
    // The mask leaves out bits 3 to 5: a first byte of 0x38 must still give clear = 1, while 0x01
    // gives 0.
    FUZZ_CHECK(s.clear == ((b0 & 0xC7) == 0 ? 1 : 0));
    // A payload too short to hold a byte must decode it as 0; byte9 needs at least 10 bytes.
    FUZZ_CHECK(s.byte1 == (size > 1 ? input.bytes[1] : 0));
    FUZZ_CHECK(s.byte9 == (size > 9 ? input.bytes[9] : 0));

    uint8_t reply[256] = {};
    // Short input leaves the tail of the record zero, and input beyond 256 bytes is cut off.
    std::memcpy(reply, input.bytes, std::min<size_t>(size, sizeof reply));
    M3DeviceInfo info;
    // With a nonzero fill, the terminators and zero tail checked below can only come from the
    // decoder.
    std::memset(&info, 0xA5, sizeof info);
    torvi::labelscale::decode_device_info(reply, &info);
    FUZZ_CHECK(terminated_within(info.version, sizeof info.version));
    FUZZ_CHECK(terminated_within(info.address, sizeof info.address));
    FUZZ_CHECK(terminated_within(info.date_time, sizeof info.date_time));
    FUZZ_CHECK(std::memcmp(info.firmware_tag, reply + 76, 4) == 0);
    for (size_t i = 4; i < sizeof info.firmware_tag; ++i) FUZZ_CHECK(info.firmware_tag[i] == 0);
    FUZZ_CHECK(info.word38 == ((reply[38] << 8) | reply[39]));
    // Big-endian; the cast keeps a first byte of 0x80 or more from overflowing a signed int when
    // shifted.
    FUZZ_CHECK(info.number71 ==
               (static_cast<uint32_t>(reply[71]) << 24 | reply[72] << 16 | reply[73] << 8 | reply[74]));

    uint8_t *decoded = OpScalePro_Unpackage(input.bytes, static_cast<unsigned>(size));
    if (decoded != nullptr) {
        const OpscaleWeight w = torvi::labelscale::decode_weight(decoded);
        FUZZ_CHECK(w.unit != nullptr);
        FUZZ_CHECK(w.mode_set == (decoded[1] != 0 ? 1 : 0));
        FUZZ_CHECK(!std::isnan(w.weight));
        if (decoded[1] == 0x7F) FUZZ_CHECK(w.value1 == 0.0f && w.value2 == 0.0f);
        std::free(decoded);
    }
    return 0;
}
