// The terminal board's co-processor as its firmware sees it: a Kesp request decoder that checks every
// byte itself (long-report ID, header sum, CRC-16) without the library's frame code; the running
// co-processor answering its command table; and its boot loader, which it becomes after 0x9700 by
// leaving the bus and coming back as the boot device that assembles a firmware image.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

class GadgetBus;
class GadgetDevice;
class Terminal;

// One Kesp request as the co-processor (or its boot loader) received it, decoded field by field.
struct KespRequest {
    Bytes wire;  // report ID included
    bool valid = false;
    std::string fault;  // why the request was rejected, empty when valid
    bool to_boot_loader = false;
    std::uint8_t report_id = 0;
    std::uint8_t start = 0;
    std::uint32_t address = 0;
    std::uint16_t code = 0;
    std::uint16_t param = 0;
    std::uint8_t param_byte = 0;
    Bytes payload;
};

// The report ID in front of `length` bytes on a long-report HID interface.
std::uint8_t long_report_id(std::size_t length);
// CRC-16 of the Kesp payload (polynomial 0x1021, initial 0, computed bit by bit).
std::uint16_t kesp_crc(const std::uint8_t *data, std::size_t length);
// Decodes one HID report carrying a Kesp request.
KespRequest decode_kesp_request(const Bytes &report);
// A Kesp frame from the co-processor (start byte 0xAA, address 0), without report ID.
Bytes kesp_frame(std::uint16_t code, const Bytes &payload = {}, std::uint16_t param = 0,
                 std::uint8_t param_byte = 0);

inline constexpr std::uint16_t kKespAcknowledged = 0x800E;
inline constexpr std::uint16_t kKespRefused = 0x800D;
inline constexpr std::uint16_t kCoprocessorVendorId = 0x1234;
inline constexpr std::uint16_t kCoprocessorProductId = 0x00C3;
inline constexpr std::uint16_t kBootDeviceProductId = 0x00B7;
inline constexpr const char *kBootDeviceProduct = "TORVI BOOT  HID";

UsbDeviceSpec CoprocessorSpec(int port);
UsbDeviceSpec BootDeviceSpec(int port);

// The co-processor on a port of the terminal, and its boot loader. The running co-processor
// acknowledges every command of its table (temperatures, clock bytes and identity texts as set
// here); Script() sets other replies. 0x9700 makes it leave the bus (listing, hang-up, "remove") and,
// after `boot_delay`, come back as the boot device ("add"), which takes the 0x9701 announcement and
// the numbered 0x9702 blocks and assembles the image. On the emulated board's own USB stack (a
// GadgetBus) the co-processor and the boot device are gadgets in turn, each enumerated anew by the
// kernel; `port` has no meaning there.
class CoprocessorBoard {
  public:
    struct Options {
        int port = 5;
        std::chrono::milliseconds boot_delay{50};
        bool boot_device_comes = true;      // false: the co-processor leaves and nothing comes back
        bool start_in_boot_loader = false;  // the boot device is there from the start
    };

    explicit CoprocessorBoard(Terminal &terminal);
    CoprocessorBoard(Terminal &terminal, Options options);
    CoprocessorBoard(GadgetBus &bus, Options options);
    ~CoprocessorBoard();
    CoprocessorBoard(const CoprocessorBoard &) = delete;
    CoprocessorBoard &operator=(const CoprocessorBoard &) = delete;

    // Every request of the co-processor and the boot device, in arrival order.
    std::vector<KespRequest> Requests() const;
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    void ClearRequests();

    // The next `times` requests with `code` get this reply (code and payload) instead of the usual
    // one; a reply code of 0 stays silent.
    void Script(std::uint16_t code, std::uint16_t reply_code, Bytes payload = {}, int times = 1);
    void SetPrintHeadTemperature(Bytes bytes);
    void SetSurroundingTemperature(Bytes bytes);
    void SetClock(Bytes bytes);
    // The length query answers the text's length; the data query the first 256 bytes of it.
    void SetOemName(std::string text);
    void SetMachineId(std::string text);
    // The reply payload of a counted query (0x904A to 0x904C).
    void SetCountedReply(std::uint16_t code, Bytes payload);
    // Faults of the device model now on the bus (co-processor or boot device).
    void InjectFault(const Fault &fault);

    // Boot loader: refuse (0x800D) block `block` `times` times, then accept it; or never answer it.
    void RefuseBlock(int block, int times);
    void SilenceBlock(int block);
    // The boot device unplugs itself when block `block` arrives, before it answers.
    void UnplugAtBlock(int block);
    // The boot device keeps block `block` (-1: the announcement) unanswered, the first time it
    // arrives, until ReleaseBlock(); WaitForHeldBlock() waits until it is being held.
    void HoldBlock(int block);
    bool WaitForHeldBlock(int block, std::chrono::milliseconds timeout) const;
    void ReleaseBlock();
    // The block count of the last announcement, and the image assembled from the blocks (the
    // announced count of 256-byte blocks; blocks not received are zero).
    std::optional<std::uint32_t> Announced() const;
    Bytes Image() const;
    std::vector<int> BlockNumbers() const;  // of every acknowledged block, in order

    bool in_boot_loader() const;
    bool WaitForBootDevice(std::chrono::milliseconds timeout) const;
    // Whether the co-processor has left the bus after 0x9700.
    bool WaitForLeave(std::chrono::milliseconds timeout) const;
    std::shared_ptr<UsbDevice> device() const;     // on the simulated terminal
    std::shared_ptr<GadgetDevice> gadget() const;  // on the board's USB stack
    // Unplugs whatever is on the bus now.
    void Unplug();

    struct Core;

  private:
    void Switch();
    void PutOnBus(bool boot);

    Terminal *terminal_ = nullptr;
    GadgetBus *gadgets_ = nullptr;
    Options options_;
    std::shared_ptr<Core> core_;
    std::thread switcher_;
};

}  // namespace sim
