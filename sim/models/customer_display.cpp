/*
 * Decodes reports sent to a simulated customer display, applies the valid ones to a dot panel and
 * answers with a short status frame. A report first passes the frame decoder, then the display's
 * own checks of address, command and data length; only a request that passes both can reach
 * DisplayPanel::apply. The panel remembers the next free image row, so the arrival order of dot
 * blocks decides where they land. The model's lock_ guards the panel and the forced-status
 * counters, which Reply changes while other callers read or set them.
 */
#include "customer_display.h"

#include <array>
#include <stdexcept>

#include "kb4n_request.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

namespace sim {
namespace {

// The position in the table is the display type, so reordering rows changes what each type means.
// Types 3, 5 and 6 have no dots: their panels hold an empty buffer and dot() is false everywhere.
constexpr std::array<DisplayGeometry, 7> kGeometries = {{
    {0x09, 144, 32},
    {0x0A, 132, 65},
    {0x0B, 240, 32},
    {0x0D, 0, 0},
    {0x08, 128, 24},
    {0x06, 0, 0},
    {0x07, 0, 0},
}};

constexpr std::uint8_t kRequestMark = 0x20;
constexpr std::uint8_t kEndByte = 0x03;
constexpr std::uint8_t kDisplayFrameCommand = 0x1F;

}  // namespace

// Throws on an unknown type, so a DisplayPanel with a bad type is never built. The reference
// points into a static table and stays valid.
const DisplayGeometry &display_geometry(int display_type) {
    if (display_type < 0 || display_type >= static_cast<int>(kGeometries.size())) {
        throw std::out_of_range("display type");
    }
    return kGeometries[static_cast<std::size_t>(display_type)];
}

// Up to 64 bytes the ID rises by one for every 8 bytes: 8 gives 0x50, 9 gives 0x51, 64 gives 0x57.
// Length 0 is handled apart because the unsigned length - 1 would wrap.
std::uint8_t short_report_id(std::size_t length) {
    if (length <= 64) {
        return static_cast<std::uint8_t>(0x50 + (length == 0 ? 0 : (length - 1) / 8));
    }
    return length <= 248 ? 0x58 : 0x00;
}

std::uint8_t kb4n_bcc(const std::uint8_t *data, std::size_t length) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < length; ++i) {
        x ^= data[i];
    }
    return static_cast<std::uint8_t>(~x);
}

// The two sizes are sent high byte first: 0x00 0x12 means 18 bytes per row, or 144 dots. The head
// takes 8 bytes and the rows follow it.
std::optional<DisplayRequest::ImageBlock> DisplayRequest::image_block() const {
    if (!valid || command != 0xFF || data.size() < 8 || data[0] != 0x1D || data[1] != 0x76 ||
        data[2] != 0x30 || data[7] != 0x00) {
        return std::nullopt;
    }
    return ImageBlock{(data[3] << 8) | data[4], (data[5] << 8) | data[6]};
}

// Fields are filled in as the checks proceed, so a rejected request still shows what was read
// before its fault.
DisplayRequest decode_display_request(const std::vector<std::uint8_t> &report) {
    DisplayRequest r;
    r.wire = report;
    auto reject = [&r](const char *why) {
        r.fault = why;
        return r;
    };
    const Kb4nRequest frame = decode_kb4n_request(report);
    r.report_id = frame.report_id;
    r.address = frame.address;
    r.frame_command = frame.command;
    if (!frame.valid) {
        return reject(frame.fault.c_str());
    }
    if (r.address != 0x00) {
        return reject("not the display's address");
    }
    if (r.frame_command != kDisplayFrameCommand) {
        return reject("not a display request");
    }
    if (frame.payload.size() < 2) {
        return reject("payload without type byte and command");
    }
    r.type_byte = frame.payload[0];
    r.command = frame.payload[1];
    r.data.assign(frame.payload.begin() + 2, frame.payload.end());
    switch (r.command) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
        case 0xFE:
            if (!r.data.empty()) {
                return reject("data after a command that takes none");
            }
            break;
        case 0x04:
            if (r.data.size() != 1) {
                return reject("contrast without exactly one data byte");
            }
            break;
        case 0xFF:
            if (r.data.empty()) {
                return reject("write without data");
            }
            break;
        default:
            return reject("unknown display command");
    }
    // valid has to be set before image_block() is asked, because that returns nothing for an
    // invalid request. A block of 18 bytes by 8 rows must bring 8 + 144 = 152 data bytes.
    r.valid = true;
    if (const auto block = r.image_block();
        block && r.data.size() != 8 + static_cast<std::size_t>(block->row_bytes) * block->rows) {
        r.valid = false;
        return reject("dot image block whose head does not match its rows");
    }
    return r;
}

// The check byte covers the three bytes before it: status 0x1F gives 00 1F 00 E0 03.
std::vector<std::uint8_t> display_reply(std::uint8_t status) {
    std::vector<std::uint8_t> reply{0x00, status, 0x00};
    reply.push_back(kb4n_bcc(reply.data(), reply.size()));
    reply.push_back(kEndByte);
    return reply;
}

// Rows are padded to whole bytes: type 1 is 132 dots wide, so it takes 17 bytes by 65 rows, 1105
// in all.
DisplayPanel::DisplayPanel(int display_type)
    : type_(display_type),
      dots_(static_cast<std::size_t>(display_geometry(display_type).height) *
            display_geometry(display_type).row_bytes()) {}

// Dots outside the panel read as off, which art() relies on. The top bit is the leftmost dot: x =
// 10 is bit 0x20 of the row's second byte.
bool DisplayPanel::dot(int x, int y) const {
    const DisplayGeometry &g = geometry();
    if (x < 0 || y < 0 || x >= g.width || y >= g.height) {
        return false;
    }
    const std::uint8_t byte = dots_[static_cast<std::size_t>(y) * g.row_bytes() + x / 8];
    return (byte & (0x80 >> (x % 8))) != 0;
}

void DisplayPanel::fill(std::uint8_t value) {
    for (auto &b : dots_) {
        b = value;
    }
    image_row_ = 0;
}

// Expects a request the decoder accepted: the contrast case reads data[0] unchecked, as the
// decoder has made sure of exactly one byte.
void DisplayPanel::apply(const DisplayRequest &request) {
    switch (request.command) {
        case 0x00:
        case 0x01:
            backlight_ = request.command == 0x01;
            return;
        case 0x02:
            fill(0x00);
            text_.clear();
            return;
        case 0x03:
            fill(0xFF);
            return;
        case 0x04:
            contrast_ = request.data[0];
            return;
        case 0xFE:
            closed_ = true;
            return;
        default:
            break;
    }
    const auto block = request.image_block();
    // A write without an image head is text. It replaces the earlier text, leaves the dots alone
    // and sends the next image back to the top.
    if (!block) {
        text_.assign(request.data.begin(), request.data.end());
        image_row_ = 0;
        return;
    }
    // Rows land below the previous block; a block after a full screen starts at the top again.
    const DisplayGeometry &g = geometry();
    if (image_row_ >= g.height) {
        image_row_ = 0;
    }
    // A wider block loses its right edge; a narrower one leaves the rest of the panel row as it
    // was.
    const int copy_bytes = block->row_bytes < g.row_bytes() ? block->row_bytes : g.row_bytes();
    // image_row_ advances with the loop and outlives it. On 32 rows, two blocks of 24 fill rows 0
    // to 23 and 24 to 31; the other 16 rows are dropped.
    for (int row = 0; row < block->rows && image_row_ < g.height; ++row, ++image_row_) {
        const std::uint8_t *src = request.data.data() + 8 + static_cast<std::size_t>(row) * block->row_bytes;
        std::uint8_t *dst = dots_.data() + static_cast<std::size_t>(image_row_) * g.row_bytes();
        for (int i = 0; i < copy_bytes; ++i) {
            dst[i] = src[i];
        }
    }
}

std::string DisplayPanel::art() const {
    const DisplayGeometry &g = geometry();
    std::string border(1, '+');
    border.append(static_cast<std::size_t>(g.width), '-');
    border += "+\n";
    std::string out = border;
    // With 65 rows the last line pairs row 64 with row 65, which lies outside and reads as off.
    for (int y = 0; y < g.height; y += 2) {
        out += '|';
        for (int x = 0; x < g.width; ++x) {
            const bool top = dot(x, y);
            const bool bottom = dot(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "|\n";
    }
    out += border;
    return out;
}

std::string DisplayPanel::plain_art() const {
    const DisplayGeometry &g = geometry();
    std::string out;
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            out += dot(x, y) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

UsbDeviceSpec CustomerDisplaySpec(std::string serial) {
    return HidDeviceSpec(kDisplayVendorId, kDisplayProductId, "Customer Display", "Torvi", std::move(serial));
}

CustomerDisplayModel::CustomerDisplayModel(int display_type)
    : DeviceModel(ReportIds::Strip), panel_(display_type) {}

// Stop() belongs here and not only in the base class: after this destructor, panel_ and lock_ are
// gone and Reply no longer dispatches to this class.
CustomerDisplayModel::~CustomerDisplayModel() {
    Stop();
}

std::vector<DisplayRequest> CustomerDisplayModel::DisplayRequests() const {
    std::vector<DisplayRequest> out;
    for (const Request &r : Requests()) {
        out.push_back(decode_display_request(r.raw));
    }
    return out;
}

// Hands out a copy made under the lock, so the caller's picture stays whole while Reply goes on
// painting.
DisplayPanel CustomerDisplayModel::Panel() const {
    std::lock_guard<std::mutex> hold(lock_);
    return panel_;
}

// Replaces whatever an earlier call had left. With count 2 and skip 1, the first valid request is
// acknowledged, the next two get `status`, and then normal service resumes.
void CustomerDisplayModel::AnswerStatus(std::uint8_t status, int count, int skip) {
    std::lock_guard<std::mutex> hold(lock_);
    forced_status_ = status;
    forced_count_ = count;
    forced_skip_ = skip;
}

long CustomerDisplayModel::FrameLength(std::span<const std::uint8_t> buffered) {
    // One HID report carries one request; a frame that claims more than the report holds is taken
    // whole and refused by the decoder.
    if (buffered.size() >= 4 && buffered[0] == kRequestMark) {
        // The byte at index 3 counts the payload; four leading bytes, the check byte and the end
        // byte make up the other 6.
        return static_cast<long>(buffered[3]) + 6;
    }
    return static_cast<long>(buffered.size());
}

std::optional<Bytes> CustomerDisplayModel::Reply(const Request &request) {
    const DisplayRequest decoded = decode_display_request(request.raw);
    // Invalid requests are refused before the counters are touched, so they use up neither skip
    // nor count.
    if (!decoded.valid) {
        return display_reply(0x00);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (forced_count_ > 0) {
        if (forced_skip_ > 0) {
            --forced_skip_;
        } else {
            --forced_count_;
            // Returning before apply() keeps the panel unchanged for a request that is not
            // acknowledged.
            return display_reply(forced_status_);
        }
    }
    panel_.apply(decoded);
    return display_reply(kDisplayFrameCommand);
}

std::optional<Bytes> CustomerDisplayModel::Refusal(const Request &) {
    return display_reply(0x00);
}

int CustomerDisplayModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

namespace {

const bool kPreset = RegisterPreset(
    {"customer-display", "Torvi customer display (display type 0 to 6, default 0) showing what it is sent",
     [](Terminal &t, const std::string &arg) {
         // The type is parsed and looked up before anything is plugged in, so a bad argument
         // throws without leaving a device behind.
         const int type = arg.empty() ? 0 : std::stoi(arg);
         (void)display_geometry(type);
         auto dev = t.Plug(CustomerDisplaySpec());
         t.Attach<CustomerDisplayModel>(*dev, 0, type);
     }});

}  // namespace

}  // namespace sim
