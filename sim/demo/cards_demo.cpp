// The demo's card step: a MIFARE Classic card is presented to the simulated RFID reader; the library
// finds it, selects it, authenticates sector 1 with the factory key and reads block 4, and shows the
// card's serial number and the block.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/models/rfid_reader.h"
#include "sim/terminal.h"

namespace {

constexpr int kReaderPort = 11;

std::string hex(const std::uint8_t *bytes, std::size_t n) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += two;
    }
    return out;
}

std::string text(const std::uint8_t *bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
    }
    return out;
}

AL_Device *find_reader(AL_Device *list) {
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (d->info.usb.product_id == sim::kRfidProductId) {
            return d;
        }
    }
    return nullptr;
}

int cards_step(sim::Terminal &terminal) {
    sim::UsbDeviceSpec desc = sim::RfidReaderSpec();
    desc.port = kReaderPort;
    auto device = terminal.Plug(desc);
    sim::RfidReaderModel &reader = terminal.Attach<sim::RfidReaderModel>(*device, 0);
    reader.Present({0x3A, 0x5C, 0x7E, 0x91});
    reader.WithCards([](auto &cards) {
        sim::Block greeting{};
        const char message[] = "Welcome, member!";
        std::memcpy(greeting.data(), message, greeting.size());
        cards.front()->set_raw_block(4, greeting);
        return 0;
    });
    std::printf(
        "An RFID reader on USB; a MIFARE Classic 1K card (serial 3A 5C 7E 91)\n"
        "is held to it, block 4 written beforehand.\n\n");

    AL_Device *list = AL_GetUSBDeviceList();
    int r = AL_Rfid_Open(find_reader(list));
    AL_FreeDeviceList(list);
    std::printf("AL_Rfid_Open(RFID reader) = %d\n", r);
    if (r != 0) {
        return 1;
    }
    rfid_card found{};
    r = AL_Rfid_Search(0, &found);
    std::printf("AL_Rfid_Search(0) = %d: card type %s, serial number %s\n", r, hex(found.type, 2).c_str(),
                hex(found.serial, 4).c_str());
    int failed = r != 0;
    if (r == 0) {
        r = AL_Rfid_Select(found);
        std::printf("AL_Rfid_Select(card) = %d\n", r);
        failed |= r != 0;
    }
    if (r == 0) {
        r = AL_Rfid_Auth(1, 0x60, nullptr);
        std::printf("AL_Rfid_Auth(sector 1, key A, factory key) = %d\n", r);
        failed |= r != 0;
    }
    std::uint8_t block[16] = {};
    if (r == 0) {
        r = AL_Rfid_ReadBlock(4, block);
        std::printf("AL_Rfid_ReadBlock(4) = %d: %s  \"%s\"\n", r, hex(block, sizeof block).c_str(),
                    text(block, sizeof block).c_str());
        failed |= r != 0;
    }
    const std::uint8_t wrong[6] = {1, 2, 3, 4, 5, 6};
    r = AL_Rfid_Auth(1, 0x60, wrong);
    std::printf("AL_Rfid_Auth(sector 1, key A, a wrong key) = %d, reader status %d: the card is refused\n", r,
                AL_Rfid_Errno());
    failed |= r != -1;
    r = AL_Rfid_ReadBlock(65, block);
    std::printf("AL_Rfid_ReadBlock(65) = %d: there is no block 65, nothing is sent\n", r);
    failed |= r != -6;
    AL_Rfid_Close();
    terminal.Unplug(device);
    return failed;
}

const bool kRegistered = demo::RegisterStep(50, "RFID reader", cards_step);

}  // namespace
