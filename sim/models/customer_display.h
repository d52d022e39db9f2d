// The customer display as its firmware sees it: a Kb4n request decoder that checks every byte itself
// (report ID, frame mark, BCC, end byte, address, command) without the library's frame code, so that a
// fault in one is not mirrored in the other; the panel of dots; and the device model that answers on
// the master side of the display's HID node.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

// One customer display type: the type byte the host announces and the dots of the panel.
struct DisplayGeometry {
    std::uint8_t type_byte;
    int width;
    int height;
    int row_bytes() const { return (width + 7) / 8; }
};

// The seven display types the display family knows (index = display type).
const DisplayGeometry &display_geometry(int display_type);

// One request as the display received it, decoded field by field.
struct DisplayRequest {
    std::vector<std::uint8_t> wire;  // the bytes as they came off the master, report ID included
    bool valid = false;
    std::string fault;  // why the request was rejected, empty when valid
    std::uint8_t report_id = 0;
    std::uint8_t address = 0;
    std::uint8_t frame_command = 0;  // 0x1F for every display request
    std::uint8_t type_byte = 0;
    std::uint8_t command = 0;        // display command: 0x00 to 0x04, 0xFE, 0xFF
    std::vector<std::uint8_t> data;  // command data

    // For command 0xFF carrying a dot image block: its head fields, else nullopt.
    struct ImageBlock {
        int row_bytes;
        int rows;
    };
    std::optional<ImageBlock> image_block() const;
};

// The report ID a host puts in front of a request of `length` bytes on a short-report HID interface.
std::uint8_t short_report_id(std::size_t length);

// Block check character of a Kb4n frame: exclusive-or of the covered bytes, inverted.
std::uint8_t kb4n_bcc(const std::uint8_t *data, std::size_t length);

// Decodes one HID report carrying a display request.
DisplayRequest decode_display_request(const std::vector<std::uint8_t> &report);

// The reply frame (without report ID): address 0x00, the status byte, no data, BCC, end byte.
std::vector<std::uint8_t> display_reply(std::uint8_t status);

// The simulated panel: what the display shows after the requests it accepted.
class DisplayPanel {
  public:
    explicit DisplayPanel(int display_type);

    int display_type() const { return type_; }
    const DisplayGeometry &geometry() const { return display_geometry(type_); }
    bool dot(int x, int y) const;
    bool backlight() const { return backlight_; }
    int contrast() const { return contrast_; }
    bool closed() const { return closed_; }
    const std::string &text() const { return text_; }
    int image_rows_written() const { return image_row_; }

    // Shows a request the decoder accepted.
    void apply(const DisplayRequest &request);

    // The dots as text, two dot rows per line with half-block characters, framed.
    std::string art() const;
    // One character per dot ('#' on, '.' off), one line per dot row; for tests.
    std::string plain_art() const;

  private:
    void fill(std::uint8_t value);

    int type_;
    std::vector<std::uint8_t> dots_;
    bool backlight_ = false;
    int contrast_ = -1;
    bool closed_ = false;
    std::string text_;
    int image_row_ = 0;  // where the next dot image block goes: blocks carry no row position
};

// The display's USB identity in the simulated terminal.
inline constexpr std::uint16_t kDisplayVendorId = 0x1234;
inline constexpr std::uint16_t kDisplayProductId = 0x00CD;
UsbDeviceSpec CustomerDisplaySpec(std::string serial = "CD000001");

// Answers every well-formed display request it knows with the acknowledgement (status 0x1F) and
// shows it on the panel; a malformed or unknown request is recorded with its fault and refused
// (status 0x00). The base class injects the faults.
class CustomerDisplayModel : public DeviceModel {
  public:
    explicit CustomerDisplayModel(int display_type = 0);
    ~CustomerDisplayModel() override;

    // Every request received, decoded, in arrival order (those answered with a fault included).
    std::vector<DisplayRequest> DisplayRequests() const;
    DisplayPanel Panel() const;
    // Answers `status` instead of 0x1F to `count` well-formed requests, after `skip` more were
    // acknowledged; what is not acknowledged is not shown.
    void AnswerStatus(std::uint8_t status, int count = 1, int skip = 0);

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::optional<Bytes> Refusal(const Request &request) override;
    int ReplyReportId(const Request &request, const Bytes &reply) override;

  private:
    mutable std::mutex lock_;
    DisplayPanel panel_;
    std::uint8_t forced_status_ = 0;
    int forced_count_ = 0;
    int forced_skip_ = 0;
};

}  // namespace sim
