// The same from C++: the header's declarations have C linkage.
#include <TorviPeripheral.h>

#include <cstdio>
#include <memory>
#include <string>

int main() {
    // The deleter frees the data before the struct that holds its pointer, and unique_ptr does not
    // call it for null. "0a1B" gives two bytes, 0x0A and 0x1B.
    std::unique_ptr<byte_buffer, void (*)(byte_buffer *)> bytes(fromHex("0a1B"), [](byte_buffer *b) {
        std::free(b->data);
        std::free(b);
    });
    if (!bytes || bytes->size != 2 || bytes->data[1] != 0x1B ||
        std::string(parse_usb_class_code(3)) != "HID") {
        std::fprintf(stderr, "unexpected answers from the library\n");
        return 1;
    }
    std::printf("c++ ok %d\n", AL_Printer_Cut());
    return 0;
}
