// printer_command_tool: sends the fixed command block to the printer device. Arguments are ignored.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace {

constexpr const char *kPrinterNode = "/dev/printer_0";
constexpr size_t kCommandBlockSize = 76;

}  // namespace

int main() {
    std::array<unsigned char, kCommandBlockSize> block{};
    block[0] = 0xFF;
    block[1] = 0x01;

    const int fd = open(kPrinterNode, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        (void)std::fputs("Failed to open /dev/printer_0.\n", stderr);
        return 255;
    }
    const ssize_t written = write(fd, block.data(), block.size());
    close(fd);
    if (written != static_cast<ssize_t>(block.size())) {
        (void)std::fputs("Failed to write /dev/printer_0.\n", stderr);
        return 255;
    }
    return 0;
}
