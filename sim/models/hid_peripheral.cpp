/*
 * Plays a USB HID device that answers Kb4n requests for its firmware version and for beeps.
 * FrameLength cuts the incoming bytes into requests, Reply checks and answers each one, and
 * ReplyReportId picks the report the answer travels in. Tests steer it through AnswerStatus and
 * SetFirmwareVersion and read back what it did; lock_ guards that shared state.
 */
#include "hid_peripheral.h"

#include "customer_display.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

namespace sim {

namespace {

constexpr std::uint8_t kRequestMark = 0x20;
constexpr std::uint8_t kFirmwareVersion = 0xC8;
constexpr std::uint8_t kBeep = 0x60;

// Replies come from the peripheral's address 0x00.
Bytes reply_of(std::uint8_t status, const Bytes &data = {}) {
    return kb4n_reply(0x00, status, data);
}

}  // namespace

UsbDeviceSpec HidPeripheralSpec(int port) {
    UsbDeviceSpec desc =
        HidDeviceSpec(kHidPeripheralVendorId, kHidPeripheralProductId, "HID Peripheral", "Torvi", "HP000001");
    desc.port = port;
    return desc;
}

HidPeripheralModel::HidPeripheralModel(std::string firmware_version)
    : DeviceModel(ReportIds::Strip), version_(std::move(firmware_version)) {}

// Stops the model while its members and overrides still exist; by the time the base destructor
// runs they are gone.
HidPeripheralModel::~HidPeripheralModel() {
    Stop();
}

// Decodes the raw bytes afresh and drops nothing, so requests that Reply turned down are listed
// too.
std::vector<Kb4nRequest> HidPeripheralModel::Kb4nRequests() const {
    std::vector<Kb4nRequest> out;
    for (const Request &r : Requests()) {
        out.push_back(decode_kb4n_request(r.raw));
    }
    return out;
}

std::vector<int> HidPeripheralModel::Beeps() const {
    std::lock_guard<std::mutex> hold(lock_);
    return beeps_;
}

// Replaces an earlier setting instead of adding to it; a count of 0 cancels it.
void HidPeripheralModel::AnswerStatus(std::uint8_t status, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    forced_status_ = status;
    forced_count_ = count;
}

void HidPeripheralModel::SetFirmwareVersion(std::string text) {
    std::lock_guard<std::mutex> hold(lock_);
    version_ = std::move(text);
}

// Byte 3 is the payload length and six bytes surround the payload, so a beep request with one
// payload byte is 7 long. Anything without the mark is taken whole, and Reply then judges it.
long HidPeripheralModel::FrameLength(std::span<const std::uint8_t> buffered) {
    if (buffered.size() >= 4 && buffered[0] == kRequestMark) {
        return static_cast<long>(buffered[3]) + 6;
    }
    return static_cast<long>(buffered.size());
}

std::optional<Bytes> HidPeripheralModel::Reply(const Request &request) {
    const Kb4nRequest r = decode_kb4n_request(request.raw);
    if (!r.valid || r.address != 0x00) {
        return reply_of(0x01);
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Comes after the validity check, so a malformed request does not use up a forced answer. A
    // beep answered this way is not recorded.
    if (forced_count_ > 0) {
        --forced_count_;
        return reply_of(forced_status_);
    }
    if (r.command == kFirmwareVersion && r.payload.empty()) {
        // Cuts the text at 255 bytes, the largest count one byte can hold.
        const std::size_t n = version_.size() < 255 ? version_.size() : 255;
        return reply_of(0x00, Bytes(version_.begin(), version_.begin() + static_cast<long>(n)));
    }
    if (r.command == kBeep && r.payload.size() == 1 && r.payload[0] >= 1 && r.payload[0] <= 5) {
        beeps_.push_back(r.payload[0]);
        return reply_of(0x00);
    }
    return reply_of(0x01);
}

std::optional<Bytes> HidPeripheralModel::Refusal(const Request &) {
    return reply_of(0x01);
}

int HidPeripheralModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

namespace {

// Initialising this constant does the registration. The device is plugged in first because the
// model attaches to it.
const bool kPreset = RegisterPreset(
    {"hid-peripheral",
     "HID peripheral answering firmware version (0xC8) and beep (0x60) on port ARG (default 6)",
     [](Terminal &t, const std::string &arg) {
         auto dev = t.Plug(HidPeripheralSpec(arg.empty() ? 6 : std::stoi(arg)));
         t.Attach<HidPeripheralModel>(*dev, 0);
     }});

}  // namespace

}  // namespace sim
