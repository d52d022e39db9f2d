// The iButton reader and the magnetic card reader as their firmware sees them: each checks every
// byte of its one Kb4n request itself and answers with the command byte echoed in the status byte,
// followed by what the test put in front of it (a key's identifier, a card's data).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kb4n_request.h"
#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

inline constexpr std::uint16_t kIButtonVendorId = 0x1234;
inline constexpr std::uint16_t kIButtonProductId = 0x00C2;
inline constexpr std::uint16_t kMagcardVendorId = 0x1234;
inline constexpr std::uint16_t kMagcardProductId = 0x00C3;
UsbDeviceSpec IButtonReaderSpec(std::string serial = "IB000001");
UsbDeviceSpec MagcardReaderSpec(std::string serial = "MC000001");

// One reader: address and command byte of its request, and the request data it expects.
class CardReaderModel : public DeviceModel {
  public:
    CardReaderModel(std::uint8_t address, std::uint8_t command, std::vector<std::uint8_t> request_data);
    ~CardReaderModel() override;

    // The data of the next replies (status = the command byte); nullopt: nothing to read, which the
    // reader answers with status 0x00 and no data.
    void SetData(std::optional<std::vector<std::uint8_t>> data);
    std::vector<Kb4nRequest> ReaderRequests() const;

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::optional<Bytes> Refusal(const Request &request) override;
    int ReplyReportId(const Request &request, const Bytes &reply) override;

  private:
    std::uint8_t address_;
    std::uint8_t command_;
    std::vector<std::uint8_t> request_data_;
    mutable std::mutex lock_;
    std::optional<std::vector<std::uint8_t>> data_;
};

// The iButton reader (address 0x03, command 0x1A, no request data): a key's 8 identifier bytes, or
// no key.
class IButtonReaderModel : public CardReaderModel {
  public:
    IButtonReaderModel() : CardReaderModel(0x03, 0x1A, {}) {}
    void Touch(const std::vector<std::uint8_t> &id) { SetData(id); }
    void Release() { SetData(std::nullopt); }
};

// The magnetic card reader (address 0x04, command 0x1B, request byte 0x07): a swiped card's 37 data
// bytes; without a card it answers 37 zero bytes.
class MagcardReaderModel : public CardReaderModel {
  public:
    MagcardReaderModel() : CardReaderModel(0x04, 0x1B, {0x07}) { SetData(std::vector<std::uint8_t>(37, 0)); }
    void Swipe(const std::vector<std::uint8_t> &data) { SetData(data); }
    void NoCard() { SetData(std::vector<std::uint8_t>(37, 0)); }
};

}  // namespace sim
