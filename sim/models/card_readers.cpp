#include "card_readers.h"

#include "customer_display.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

namespace sim {

UsbDeviceSpec IButtonReaderSpec(std::string serial) {
    return HidDeviceSpec(kIButtonVendorId, kIButtonProductId, "iButton Reader", "Torvi", std::move(serial));
}

UsbDeviceSpec MagcardReaderSpec(std::string serial) {
    return HidDeviceSpec(kMagcardVendorId, kMagcardProductId, "Magnetic Card Reader", "Torvi",
                         std::move(serial));
}

CardReaderModel::CardReaderModel(std::uint8_t address, std::uint8_t command,
                                 std::vector<std::uint8_t> request_data)
    : DeviceModel(ReportIds::Strip),
      address_(address),
      command_(command),
      request_data_(std::move(request_data)) {}

CardReaderModel::~CardReaderModel() {
    Stop();
}

void CardReaderModel::SetData(std::optional<std::vector<std::uint8_t>> data) {
    std::lock_guard<std::mutex> hold(lock_);
    data_ = std::move(data);
}

std::vector<Kb4nRequest> CardReaderModel::ReaderRequests() const {
    std::vector<Kb4nRequest> out;
    for (const Request &r : Requests()) {
        out.push_back(decode_kb4n_request(r.raw));
    }
    return out;
}

long CardReaderModel::FrameLength(std::span<const std::uint8_t> buffered) {
    return kb4n_frame_length(buffered.data(), buffered.size());
}

std::optional<Bytes> CardReaderModel::Reply(const Request &request) {
    const Kb4nRequest decoded = decode_kb4n_request(request.raw);
    if (!decoded.valid || decoded.address != address_ || decoded.command != command_ ||
        decoded.payload != request_data_) {
        return kb4n_reply(address_, 0x00);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (!data_) {
        return kb4n_reply(address_, 0x00);
    }
    return kb4n_reply(address_, command_, *data_);
}

std::optional<Bytes> CardReaderModel::Refusal(const Request &) {
    return kb4n_reply(address_, 0x00);
}

int CardReaderModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

namespace {

std::vector<std::uint8_t> parse_hex(const std::string &hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

const bool kIButtonPreset = RegisterPreset(
    {"ibutton",
     "Torvi iButton reader with a key touched to it (ARG: identifier as 16 hex digits; 'none': no key)",
     [](Terminal &t, const std::string &arg) {
         auto dev = t.Plug(IButtonReaderSpec());
         auto &reader = t.Attach<IButtonReaderModel>(*dev, 0);
         if (arg == "none") {
             reader.Release();
         } else {
             reader.Touch(parse_hex(arg.empty() ? "01A2B3C4D5E6F708" : arg));
         }
     }});

const bool kMagcardPreset = RegisterPreset(
    {"magcard", "Torvi magnetic card reader with a card swiped (ARG: card data as text; 'none': no card)",
     [](Terminal &t, const std::string &arg) {
         auto dev = t.Plug(MagcardReaderSpec());
         auto &reader = t.Attach<MagcardReaderModel>(*dev, 0);
         if (arg == "none") {
             reader.NoCard();
             return;
         }
         const std::string text = arg.empty() ? ";6012345678901234=2912?" : arg;
         std::vector<std::uint8_t> data(text.begin(), text.end());
         data.resize(37, 0x00);
         reader.Swipe(data);
     }});

}  // namespace

}  // namespace sim
