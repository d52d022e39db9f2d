#include "hid_peripheral.h"

#include "customer_display.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

namespace sim {

namespace {

constexpr std::uint8_t kRequestMark = 0x20;
constexpr std::uint8_t kEndByte = 0x03;
constexpr std::uint8_t kFirmwareVersion = 0xC8;
constexpr std::uint8_t kBeep = 0x60;

}  // namespace

Kb4nRequest decode_kb4n_request(const Bytes &report) {
    Kb4nRequest r;
    r.wire = report;
    auto reject = [&r](const char *why) {
        r.fault = why;
        return r;
    };
    if (report.size() < 7) {
        return reject("shorter than a report ID and an empty frame");
    }
    const std::uint8_t *frame = report.data() + 1;
    const std::size_t frame_len = report.size() - 1;
    r.report_id = report[0];
    if (r.report_id != short_report_id(frame_len)) {
        return reject("report ID does not match the request length");
    }
    if (frame[0] != kRequestMark) {
        return reject("no request mark");
    }
    r.address = frame[1];
    r.command = frame[2];
    const std::size_t n = frame[3];
    if (frame_len != n + 6) {
        return reject("length byte does not match the frame");
    }
    if (frame[4 + n] != kb4n_bcc(frame + 1, n + 3)) {
        return reject("BCC mismatch");
    }
    if (frame[5 + n] != kEndByte) {
        return reject("no end byte");
    }
    if (r.address != 0x00) {
        return reject("not the peripheral's address");
    }
    r.payload.assign(frame + 4, frame + 4 + n);
    r.valid = true;
    return r;
}

Bytes kb4n_reply(std::uint8_t status, const Bytes &data) {
    Bytes reply;
    reply.reserve(data.size() + 5);
    reply.push_back(0x00);
    reply.push_back(status);
    reply.push_back(static_cast<std::uint8_t>(data.size()));
    for (std::uint8_t b : data) {
        reply.push_back(b);
    }
    reply.push_back(kb4n_bcc(reply.data(), reply.size()));
    reply.push_back(kEndByte);
    return reply;
}

UsbDeviceSpec HidPeripheralSpec(int port) {
    UsbDeviceSpec desc =
        HidDeviceSpec(kHidPeripheralVendorId, kHidPeripheralProductId, "HID Peripheral", "Torvi", "HP000001");
    desc.port = port;
    return desc;
}

HidPeripheralModel::HidPeripheralModel(std::string firmware_version)
    : DeviceModel(ReportIds::Strip), version_(std::move(firmware_version)) {}

HidPeripheralModel::~HidPeripheralModel() {
    Stop();
}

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

void HidPeripheralModel::AnswerStatus(std::uint8_t status, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    forced_status_ = status;
    forced_count_ = count;
}

void HidPeripheralModel::SetFirmwareVersion(std::string text) {
    std::lock_guard<std::mutex> hold(lock_);
    version_ = std::move(text);
}

long HidPeripheralModel::FrameLength(std::span<const std::uint8_t> buffered) {
    if (buffered.size() >= 4 && buffered[0] == kRequestMark) {
        return static_cast<long>(buffered[3]) + 6;
    }
    return static_cast<long>(buffered.size());
}

std::optional<Bytes> HidPeripheralModel::Reply(const Request &request) {
    const Kb4nRequest r = decode_kb4n_request(request.raw);
    if (!r.valid) {
        return kb4n_reply(0x01);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (forced_count_ > 0) {
        --forced_count_;
        return kb4n_reply(forced_status_);
    }
    if (r.command == kFirmwareVersion && r.payload.empty()) {
        const std::size_t n = version_.size() < 255 ? version_.size() : 255;
        return kb4n_reply(0x00, Bytes(version_.begin(), version_.begin() + static_cast<long>(n)));
    }
    if (r.command == kBeep && r.payload.size() == 1 && r.payload[0] >= 1 && r.payload[0] <= 5) {
        beeps_.push_back(r.payload[0]);
        return kb4n_reply(0x00);
    }
    return kb4n_reply(0x01);
}

std::optional<Bytes> HidPeripheralModel::Refusal(const Request &) {
    return kb4n_reply(0x01);
}

int HidPeripheralModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

namespace {

const bool kPreset = RegisterPreset(
    {"hid-peripheral",
     "HID peripheral answering firmware version (0xC8) and beep (0x60) on port ARG (default 6)",
     [](Terminal &t, const std::string &arg) {
         auto dev = t.Plug(HidPeripheralSpec(arg.empty() ? 6 : std::stoi(arg)));
         t.Attach<HidPeripheralModel>(*dev, 0);
     }});

}  // namespace

}  // namespace sim
