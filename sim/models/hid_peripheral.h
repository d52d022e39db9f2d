// A HID peripheral of the board that answers two plain Kb4n requests: 0xC8 with its firmware version
// text and 0x60 with a beep of the kind asked for. It checks every request byte itself (short-report
// ID, request mark, BCC, end byte, address) without the library's frame code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kb4n_request.h"
#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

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
