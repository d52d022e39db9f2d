// The customer display's panel and its Kb4n request decoder, as the display firmware sees them. The
// decoder checks every byte itself (report ID, frame mark, BCC, end byte, address, command) and never
// uses the library's frame code, so that a fault in one is not mirrored in the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The reply report: report ID, address 0x00, the status byte, no data, BCC, end byte.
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

    // Applies an accepted request; returns false when the display does not know the command.
    bool apply(const DisplayRequest &request);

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

}  // namespace sim
