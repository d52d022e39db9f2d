// A HID peripheral of the board that answers two plain Kb4n requests: 0xC8 with its firmware version
// text and 0x60 with a beep of the kind asked for. It checks every request byte itself (short-report
// ID, request mark, BCC, end byte, address) without the library's frame code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

struct Kb4nRequest {
    Bytes wire;  // report ID included
    bool valid = false;
    std::string fault;
    std::uint8_t report_id = 0;
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    Bytes payload;
};

// Decodes one HID report carrying a plain Kb4n request.
Kb4nRequest decode_kb4n_request(const Bytes &report);
// A reply frame without report ID: address 0x00, the status byte, the data, BCC, end byte.
Bytes kb4n_reply(std::uint8_t status, const Bytes &data = {});

inline constexpr std::uint16_t kHidPeripheralVendorId = 0x1234;
inline constexpr std::uint16_t kHidPeripheralProductId = 0x00A1;
UsbDeviceSpec HidPeripheralSpec(int port);

class HidPeripheralModel : public DeviceModel {
  public:
    explicit HidPeripheralModel(std::string firmware_version = "HID-PERIPH V2.14");
    ~HidPeripheralModel() override;

    std::vector<Kb4nRequest> Kb4nRequests() const;
    // The kinds of the beeps it made, in order.
    std::vector<int> Beeps() const;
    // Answers `status` instead of 0 to the next `count` well-formed requests.
    void AnswerStatus(std::uint8_t status, int count = 1);
    void SetFirmwareVersion(std::string text);

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::optional<Bytes> Refusal(const Request &request) override;
    int ReplyReportId(const Request &request, const Bytes &reply) override;

  private:
    mutable std::mutex lock_;
    std::string version_;
    std::vector<int> beeps_;
    std::uint8_t forced_status_ = 0;
    int forced_count_ = 0;
};

}  // namespace sim
