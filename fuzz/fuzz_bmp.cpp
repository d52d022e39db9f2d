// BMP files through the file reader: any file and width either gives null or a dot image of
// exactly the rows the file holds at the requested width.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int width = 1 + ((data[0] | (data[1] << 8)) % 1024);
    static const std::string path = "/tmp/torvi-fuzz-bmp-" + std::to_string(getpid()) + ".bmp";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 2, 1, size - 2, f);
    std::fclose(f);
    byte_buffer *image = PharseBmpFile(path.c_str(), width);
    if (image != nullptr) {
        const uint32_t row = static_cast<uint32_t>((width + 7) / 8);
        FUZZ_CHECK(image->size % row == 0);
        if (image->size != 0) {
            volatile uint8_t last = image->data[image->size - 1];
            (void)last;
        }
    }
    free_buffer(image);
    std::remove(path.c_str());
    return 0;
}
