// Reads on the receipt printer's status channel: the status packet reader takes exactly the last 8
// bytes of a read, accepts them only with the mark and a matching check byte, and the decode of any
// accepted packet is one of the status values.
#include "fuzz_input.h"
#include "printer/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy read(data, size);
    const int length = static_cast<int>(size > 4096 ? 4096 : size);
    torvi::printer::StatusBytes bytes{};
    const bool accepted = torvi::printer::read_status_packet(read.bytes, length, &bytes);
    if (length < 8) {
        FUZZ_CHECK(!accepted);
        return 0;
    }
    const uint8_t *packet = read.bytes + length - 8;
    const unsigned sum = packet[0] + packet[1] + packet[2] + packet[3] + packet[4];
    FUZZ_CHECK(accepted == (packet[5] == 0xC0 && packet[6] == static_cast<uint8_t>(sum - 0x40)));
    if (!accepted) return 0;
    FUZZ_CHECK(std::memcmp(bytes.byte, packet, 5) == 0);
    const int status = torvi::printer::decode_status(bytes);
    FUZZ_CHECK(status == 0 || status == 1 || status == 2 || status == 3 || status == 7 || status == 8);
    // Byte 4 is never examined.
    torvi::printer::StatusBytes other = bytes;
    other.byte[3] ^= 0xFF;
    FUZZ_CHECK(torvi::printer::decode_status(other) == status);
    return 0;
}
