// The demo's iButton and magnetic card step: a key touched to the iButton reader and a card swiped
// through the magnetic card reader; the library reads the key's identifier and the card's data, and
// says when there is no key or card.
#include <cstdio>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/models/card_readers.h"
#include "sim/terminal.h"

namespace {

constexpr int kIButtonPort = 12;
constexpr int kMagcardPort = 13;

AL_Device *find_product(AL_Device *list, const char *serial) {
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (std::string(d->info.usb.serial) == serial) {
            return d;
        }
    }
    return nullptr;
}

int readers_step(sim::Terminal &terminal) {
    sim::UsbDeviceSpec ib = sim::IButtonReaderSpec("IB000042");
    ib.port = kIButtonPort;
    auto ib_device = terminal.Plug(ib);
    auto &ibutton = terminal.Attach<sim::IButtonReaderModel>(*ib_device, 0);
    sim::UsbDeviceSpec mc = sim::MagcardReaderSpec("MC000042");
    mc.port = kMagcardPort;
    auto mc_device = terminal.Plug(mc);
    auto &magcard = terminal.Attach<sim::MagcardReaderModel>(*mc_device, 0);
    std::printf("An iButton reader on port %d and a magnetic card reader on port %d.\n\n", kIButtonPort,
                kMagcardPort);

    AL_Device *list = AL_GetUSBDeviceList();
    int failed = 0;
    int r = AL_IButton_Open(find_product(list, "IB000042"));
    std::printf("AL_IButton_Open(the iButton reader) = %d\n", r);
    failed |= r != 0;
    r = AL_Magcard_Open(find_product(list, "MC000042"));
    std::printf("AL_Magcard_Open(the magnetic card reader) = %d\n", r);
    failed |= r != 0;
    AL_FreeDeviceList(list);

    std::uint8_t id[8] = {};
    r = AL_IButton_Read(id);
    std::printf("  no key at the reader\nAL_IButton_Read() = %d: the reader has no key to report\n", r);
    std::printf("  a key touched to the reader\n");
    ibutton.Touch({0x01, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08});
    r = AL_IButton_Read(id);
    std::printf("AL_IButton_Read() = %d: identifier", r);
    for (std::uint8_t b : id) {
        std::printf(" %02X", b);
    }
    std::printf(" (family code %02X, serial number, check byte)\n", id[0]);
    failed |= r != 0 || id[1] != 0xA2;

    const std::string track = ";6012345678901234=2912?";
    std::uint8_t data[37] = {};
    r = AL_Magcard_Read(data);
    std::printf("  no card swiped\nAL_Magcard_Read() = %d: the card data are all zero, so no card was read\n",
                r);
    failed |= r != -1;
    std::printf("  a card swiped\n");
    std::vector<std::uint8_t> swiped(track.begin(), track.end());
    swiped.resize(37, 0);
    magcard.Swipe(swiped);
    r = AL_Magcard_Read(data);
    const std::string text(reinterpret_cast<const char *>(data), track.size());
    std::printf(
        "AL_Magcard_Read() = %d: \"%s\" (track 2: start ';', card number, '=', expiry YYMM, end '?')\n", r,
        text.c_str());
    failed |= r != 0 || text != track;

    AL_IButton_Close();
    AL_Magcard_Close();
    terminal.Unplug(ib_device);
    terminal.Unplug(mc_device);
    return failed;
}

const bool kRegistered = demo::RegisterStep(55, "iButton and magnetic card readers", readers_step);

}  // namespace
