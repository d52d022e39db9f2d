/*
 * Serves a simulated set of USB and serial devices to a browser over HTTP and lets the page act on
 * them. The terminal reports models through Attached, which files them under a Panel and gives
 * each a Tap; the Tap copies traffic into the EventRing on the model's thread, and the /events
 * streams read it on the server's workers. /state and the picture routes read the models directly,
 * while posts go through Act. lock_ guards the panels and the model pointers in them; the terminal
 * is called without it, because it calls back into Attached and Detaching, which take it. The
 * constructor already binds the port, then Watch connects the terminal and Start begins serving.
 */
#include "web_view.h"

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <httplib.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/models/card_readers.h"
#include "sim/models/customer_display.h"
#include "sim/models/kb4n_request.h"
#include "sim/models/label_printer_board.h"
#include "sim/models/label_scale_board.h"
#include "sim/models/receipt_printer.h"
#include "sim/models/rfid_reader.h"
#include "web_assets.h"

namespace sim::web {

using json = nlohmann::json;

// One plugged device (or serial line) as the page shows it.
struct WebView::Panel {
    // Key in panels_ and the number in the /devices/ paths. A device plugged again gets a new
    // panel with a new id.
    int id = 0;
    std::string kind;  // display, printer, scale, rfid, ibutton, magcard, device
    std::string title;
    std::string where;  // "bus 1 device 3, port 1-1" or the serial line's path
    // Weak, so a panel left on the page after an unplug does not keep its device alive. Attached
    // locks it to recognise further interfaces of the same device.
    std::weak_ptr<UsbDevice> device;
    std::weak_ptr<SerialPeer> line;
    // Raw pointers that the panel does not own. They may be used only under lock_, because
    // Detaching removes them under that lock before the model goes away.
    std::map<int, DeviceModel *> models;  // by interface number; -1 on a serial line
    // Turns false in Detaching when the last model is gone. The panel stays listed, so that the
    // page can offer to plug it again.
    bool plugged = true;
    // The preset that was running when the device was attached, or null outside BeginPreset and
    // EndPreset. Without it the device cannot be plugged again.
    const Preset *preset = nullptr;
    std::string arg;
    // What the page set that the models do not report back.
    bool paper_end = false;
    bool cover_open = false;
    // The last touched key as 16 hex digits without separators; empty after a remove.
    std::string ibutton;
    std::string magcard;
};

namespace {

constexpr const char *kTokenHeader = "X-Torvi-Token";

// The separator goes between bytes only, so 1B 40 gives "1B 40" with no trailing blank, and an
// empty span gives an empty string.
std::string Hex(std::span<const std::uint8_t> bytes, const char *sep = " ") {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += sep;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// Blanks and colons are dropped first, so "04:a1 B2" gives the bytes 04 A1 B2. An odd number of
// digits or a foreign character gives nullopt. Empty text gives an empty result and not nullopt,
// so callers must check the size as well.
std::optional<Bytes> ParseHex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ':') digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = v(digits[i]);
        const int lo = v(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Turns 16 random bytes into 32 hex digits, which can go into a URL without escaping.
std::string NewToken() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may be interrupted by a signal or return fewer bytes than asked. The first
        // case is retried and the second continues at the offset already reached; anything else
        // throws, so no token is made from a partly filled buffer.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes for the web view's token");
        got += static_cast<std::size_t>(n);
    }
    return Hex(bytes, "");
}

// Compares in time independent of where the texts differ.
bool SameToken(const std::string &given, const std::string &token) {
    // Differing lengths end here, which also lets the loop index both texts by the token's size.
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// A 1-bit picture as an 8-bit grey PNG in memory (set dots dark).
template <class DotFn>
std::string EncodePng(int width, int height, DotFn dot, int scale = 1) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return out;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        // Whatever is already in out is dropped. The empty string means failure, and the picture
        // route answers 404 for it.
        return std::string();
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            // Appends each piece libpng hands over to out, which was passed as the io pointer
            // above.
            static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), size);
        },
        nullptr);
    // A PNG may not have a zero side, so empty paper becomes at least one pixel. A 384-dot receipt
    // with 0 rows gives a 384 x 1 picture, and the bounds test in the loop keeps its pixels white
    // without calling dot out of range.
    const int w = std::max(1, width * scale);
    const int h = std::max(1, height * scale);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(w));
    // Integer division spreads each dot over scale x scale pixels: with scale 4, pixels 0 to 3
    // show dot 0 and pixels 4 to 7 show dot 1.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            row[static_cast<std::size_t>(x)] =
                (x / scale < width && y / scale < height && dot(x / scale, y / scale)) ? 0 : 255;
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

const char *PrintKindName(PrintCommandKind kind) {
    switch (kind) {
        case PrintCommandKind::Initialise:
            return "ESC @ initialise";
        case PrintCommandKind::FullCut:
            return "GS V 0 full cut";
        case PrintCommandKind::PartialCut:
            return "GS V 1 partial cut";
        case PrintCommandKind::Speed:
            return "GS E speed";
        case PrintCommandKind::DrawerPulse:
            return "ESC q drawer pulse";
        case PrintCommandKind::DrawerSecond:
            return "ESC C second drawer";
        case PrintCommandKind::FeedLines:
            return "ESC d feed lines";
        case PrintCommandKind::Raster:
            return "GS v 0 raster";
        case PrintCommandKind::FeedDots:
            return "ESC J feed dots";
        case PrintCommandKind::OfflineStatus:
            return "DLE EOT 2 offline status";
        // Leaves the switch for the final return. There is no default label, so a compiler with
        // switch warnings can point out a kind added later.
        case PrintCommandKind::Unknown:
            break;
    }
    return "unknown";
}

// The fields of one frame as the page's log shows them.
json Decode(const std::string &kind, int interface_number, bool from_host, const Bytes &bytes) {
    json d = json::object();
    // Chooses the frame format from the panel's kind. A printer speaks Kb4n only on its status
    // interface; requests on its other interfaces are printer commands, and its replies there get
    // no decoded fields.
    const bool kb4n_hid = kind == "display" || kind == "ibutton" || kind == "magcard" || kind == "rfid" ||
                          (kind == "printer" && interface_number == kStatusInterface);
    if (kb4n_hid && from_host) {
        const Kb4nRequest r = decode_kb4n_request(bytes);
        d["frame"] = "Kb4n request";
        // Shown even for a frame that fails to decode, since it depends only on there being a
        // first byte.
        if (!r.wire.empty()) d["report_id"] = r.wire[0];
        if (r.valid) {
            d["address"] = r.address;
            d["command"] = r.command;
            d["payload"] = Hex(r.payload);
            d["checksum"] = "good";
        } else {
            d["fault"] = r.fault;
        }
    } else if (kb4n_hid) {
        // Report ID, address, status, data length, data, BCC, end byte, then the zeros that pad the
        // report to its ID's declared size.
        d["frame"] = "Kb4n reply";
        // Six bytes surround the data, so the size is tested before bytes[3] is read and again
        // with the data length. With a length of 2 the frame needs 8 bytes: data at 4 and 5, BCC
        // at 6, end byte at 7. In a 64-byte report the remaining 56 are padding.
        if (bytes.size() >= 6 && bytes[3] + 6u <= bytes.size()) {
            const std::size_t n = bytes[3];
            if (bytes.size() > n + 6) d["padding"] = bytes.size() - (n + 6);
            d["report_id"] = bytes[0];
            d["address"] = bytes[1];
            d["status"] = bytes[2];
            d["payload"] = Hex(std::span(bytes).subspan(4, n));
            // The BCC is computed over address, status, length and data, which is n + 3 bytes
            // starting after the report ID. For 2 data bytes that is indexes 1 to 5.
            d["checksum"] = bytes[4 + n] == kb4n_bcc(bytes.data() + 1, n + 3) ? "good" : "bad";
        } else if (kind == "printer" && bytes.size() >= 1) {
            // A printer's report too short for the length it seems to state is not a framed reply,
            // so its bytes are shown as they are after the report ID.
            d["frame"] = "status report";
            d["report_id"] = bytes[0];
            d["payload"] = Hex(std::span(bytes).subspan(1));
        }
    } else if (kind == "printer" && from_host) {
        const PrintCommand c = DecodePrintCommand(bytes);
        d["frame"] = "printer command";
        d["command"] = PrintKindName(c.kind);
        // Each raster byte holds 8 dots of a row, so 48 row bytes and 200 rows read "384 x 200
        // dots".
        if (c.kind == PrintCommandKind::Raster)
            d["payload"] = std::to_string(c.row_bytes * 8) + " x " + std::to_string(c.rows) + " dots";
        if (!c.fault.empty()) d["fault"] = c.fault;
    } else if (kind == "scale" || kind == "device") {
        // The board's replies and reports have the requests' frame shapes; another device's bytes
        // are decoded only when they make a valid Kesp or Lurn frame.
        BoardRequest r = decode_board_request(bytes);
        if (!r.valid && kind == "device" && bytes.size() > 1)
            r = decode_board_request(std::span(bytes).subspan(1));  // behind a HID report ID
        // A scale's broken frame is still shown, with its fault. Bytes of an unrecognised device
        // that do not decode leave the object empty.
        if (kind == "scale" || r.valid) {
            d["frame"] = r.host ? "Lurn host frame" : "Kesp frame";
            if (r.valid) {
                d["address"] = r.address;
                d["command"] = r.host ? r.command : r.code;
                d["checksum"] = "good";
            } else {
                d["fault"] = r.fault;
            }
        }
    }
    return d;
}

// The power supply class as the library reads it (a power-supply preset fills it): every device's
// online, status and capacity attributes as they stand.
json PowerSupplies() {
    json out = json::array();
    // With an error code given, a directory that cannot be opened yields no entries instead of an
    // exception, so a system without this class gets an empty array.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
        json device = {{"name", entry.path().filename().string()}};
        for (const char *attribute : {"online", "status", "capacity"}) {
            std::ifstream in(entry.path() / attribute);
            std::string text;
            // An attribute that is missing or cannot be read is left out of the object, so the
            // page must expect any of the three to be absent.
            if (in && std::getline(in, text)) device[attribute] = text;
        }
        out.push_back(device);
    }
    // Directory order is unspecified; sorting keeps the entries in the same places from one /state
    // answer to the next.
    std::sort(out.begin(), out.end(), [](const json &a, const json &b) { return a["name"] < b["name"]; });
    return out;
}

// What the library's printer-mode status query makes of the five status bytes.
std::string PrinterStatusWord(const std::array<std::uint8_t, 5> &b) {
    // The order of the tests is the precedence, as the first match returns. With 0x60 in the
    // second byte both paper end and error are set, and the result is "2: paper end". The page's
    // paper_end switch works through that same 0x20 bit.
    if (b[0] & 0x40) return "7: status byte 1 bit 6";
    if (b[1] & 0x20) return "2: paper end";
    if ((b[1] & 0x08) || (b[4] & 0x02)) return "1: busy";
    if (b[1] & 0x40) return (b[2] & 0x40) ? "3: recoverable error" : "8: unrecoverable error";
    return "0: ready";
}

}  // namespace

// A push wakes nobody: readers look every kPollEvery, so a model's thread pays for one short lock and
// the streams send their events in batches instead of a wake-up and a write per event.
constexpr std::chrono::milliseconds kPollEvery{40};

// Numbers are given under the lock, so the events in the ring carry consecutive seq values in
// queue order; Take relies on this to find an event by subtraction. Past the capacity the oldest
// event is dropped and its number is not reused.
void EventRing::Push(ViewEvent event) {
    std::lock_guard<std::mutex> guard(lock_);
    event.seq = next_++;
    events_.push_back(std::move(event));
    if (events_.size() > capacity_) events_.pop_front();
}

// from is the reader's cursor: on entry the first number wanted, on return the next one to ask
// for. lost tells how many wanted events had already been dropped. The result is empty if nothing
// came within wait or if the ring was woken for shutdown.
std::vector<ViewEvent> EventRing::Take(std::uint64_t &from, std::size_t &lost,
                                       std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    from = std::min(from, next_);  // a resumed stream of an earlier run starts afresh
    const auto deadline = Clock::now() + wait;
    while (next_ <= from && !woken_) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Waits in slices of at most 40 ms and tests next_ again after each. The wait releases the
        // lock, so pushers are not held up meanwhile.
        pushed_.wait_for(guard, std::min<Clock::duration>(kPollEvery, deadline - now));
    }
    lost = 0;
    std::vector<ViewEvent> out;
    if (events_.empty()) return out;
    const std::uint64_t first = events_.front().seq;
    // The reader fell behind the ring. If it wants 5 and the oldest kept event is 8, then 5, 6 and
    // 7 are gone: lost becomes 3 and reading goes on at 8.
    if (from < first) {
        lost = static_cast<std::size_t>(first - from);
        from = first;
    }
    // Copy out under the lock, at most a batch, so that a slow reader never holds pushers long.
    constexpr std::size_t kBatch = 1024;
    // Consecutive numbers make the difference an index: from 12 with a first of 10 starts at
    // element 2. A cursor equal to next_ starts at the end and copies nothing.
    for (std::size_t i = static_cast<std::size_t>(from - first); i < events_.size() && out.size() < kBatch;
         ++i)
        out.push_back(events_[i]);
    // Steps past the last event copied. What did not fit in the batch stays in the ring for the
    // next call.
    if (!out.empty()) from = out.back().seq + 1;
    return out;
}

std::vector<ViewEvent> EventRing::Recent(std::size_t n) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Asking for more events than the ring holds returns all of them, oldest first.
    const std::size_t start = events_.size() > n ? events_.size() - n : 0;
    return {events_.begin() + static_cast<long>(start), events_.end()};
}

std::uint64_t EventRing::next_seq() const {
    std::lock_guard<std::mutex> guard(lock_);
    return next_;
}

void EventRing::WakeAll() {
    {
        // The flag is set under the lock so that a reader cannot test it, miss the notification
        // and then go to sleep.
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    pushed_.notify_all();
}

// Puts what crosses one model's node into the ring; runs on the model's thread.
class WebView::Tap : public ExchangeObserver {
  public:
    // The tap shares ownership of the ring, so a model that still holds its tap can push after the
    // view has gone. It carries the panel's id rather than a pointer for the same reason.
    Tap(std::shared_ptr<EventRing> ring, int panel, int interface_number)
        : ring_(std::move(ring)), panel_(panel), interface_(interface_number) {}
    void Exchange(bool from_host, std::span<const std::uint8_t> bytes, Clock::time_point at) override {
        ViewEvent e;
        e.kind = ViewEvent::Kind::Exchange;
        e.panel = panel_;
        e.interface_number = interface_;
        e.from_host = from_host;
        // The log shows a frame's head; a long raster block or download keeps its first bytes only.
        constexpr std::size_t kKept = 4096;
        // The full size is recorded before the cut, so a 10000-byte block shows length 10000 with
        // 4096 bytes kept.
        e.length = bytes.size();
        e.bytes.assign(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), kKept)));
        e.at = at;
        ring_->Push(std::move(e));
    }

  private:
    const std::shared_ptr<EventRing> ring_;
    const int panel_;
    const int interface_;
};

// Binds here and not in Start, so port_ and url() are valid as soon as the object exists. Throws
// if the address or port cannot be had.
WebView::WebView(WebOptions options)
    : options_(std::move(options)),
      token_(options_.token.empty() ? NewToken() : options_.token),
      server_(std::make_unique<httplib::Server>()),
      ring_(std::make_shared<EventRing>(options_.events)) {
    // The command run in the terminal must not inherit the listening socket.
    server_->set_socket_options([](socket_t sock) {
        // Allows binding again right after a restart, while old connections on the port are still
        // in TIME_WAIT.
        int yes = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // Every open page holds a worker with its stream; idle connections let go within a second, so
    // that the view stops promptly at Ctrl-C with a browser still connected.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_timeout(1);
    // The handlers are registered before any request can be served, as accepting begins only in
    // Start.
    Routes();
    // Port 0 lets the system pick a free one, and the number it picked is kept for url(). A failed
    // bind gives a value that the check below turns into an exception.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.address.c_str());
    } else if (server_->bind_to_port(options_.address.c_str(), options_.port)) {
        port_ = options_.port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("cannot listen on " + options_.address + ":" +
                                 std::to_string(options_.port));
}

WebView::~WebView() {
    // The observer is taken off first, so that the terminal makes no new calls into a view that is
    // being torn down.
    if (terminal_) terminal_->SetObserver(nullptr);
    Stop();
}

void WebView::Watch(Terminal &terminal) {
    // Kept as a plain pointer and used again in the destructor, so the terminal must outlive the
    // view.
    terminal_ = &terminal;
    terminal.SetObserver(this);
}

void WebView::Start() {
    // Shared with the thread and set when listening returns. Without it the loop below would spin
    // forever if the server failed before it reported running.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        server_->listen_after_bind();
        *ended = true;
    });
    // The server ignores a stop that comes before it runs: be sure it runs (or failed) first.
    while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebView::Stop() {
    // The order lets open streams finish: the flag makes their providers end, WakeAll gets them
    // out of a wait in Take, and only then is the server stopped and the thread joined. A second
    // call, such as the destructor's after an explicit Stop, finds nothing left to join.
    stopping_ = true;
    ring_->WakeAll();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string WebView::url() const {
    const std::string host =
        options_.address.find(':') != std::string::npos ? "[" + options_.address + "]" : options_.address;
    return "http://" + host + ":" + std::to_string(port_) + "/?token=" + token_;
}

void WebView::BeginPreset(const Preset &preset, const std::string &arg) {
    std::lock_guard<std::mutex> guard(lock_);
    // Devices attached from here to EndPreset remember this preset and its argument. Only the
    // address is stored, so the preset must outlive the panels that refer to it.
    preset_ = &preset;
    preset_arg_ = arg;
}

void WebView::EndPreset() {
    std::lock_guard<std::mutex> guard(lock_);
    preset_ = nullptr;
    preset_arg_.clear();
}

// Called for one model at a time. The models of a device with several interfaces are gathered in
// one panel, found by the identity of the device or line they share.
void WebView::Attached(DeviceModel &model, UsbDevice *device, int interface_number, SerialPeer *line) {
    // The terminal holds its own lock here; its accessors take it again on this thread.
    std::shared_ptr<UsbDevice> dev;
    std::shared_ptr<SerialPeer> peer;
    if (device) {
        // Finds the shared owner behind the raw pointer, because a panel needs a weak_ptr to it.
        for (auto &d : terminal_->Devices())
            if (d.get() == device) dev = d;
    }
    if (line) {
        for (auto &p : terminal_->Serials())
            if (p.get() == line) peer = p;
    }
    std::string kind = "device";
    if (dynamic_cast<CustomerDisplayModel *>(&model)) kind = "display";
    if (dynamic_cast<PrintChannelModel *>(&model) || dynamic_cast<PrinterStatusModel *>(&model))
        kind = "printer";
    if (dynamic_cast<LabelScaleBoardModel *>(&model)) kind = "scale";
    if (dynamic_cast<RfidReaderModel *>(&model)) kind = "rfid";
    if (dynamic_cast<IButtonReaderModel *>(&model)) kind = "ibutton";
    if (dynamic_cast<MagcardReaderModel *>(&model)) kind = "magcard";

    // Taken only after the terminal's accessors are done, which fixes the order as terminal lock
    // first, then this one. The opposite order could deadlock with a plug on another thread.
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<Panel> panel;
    for (auto &[id, p] : panels_) {
        // Unplugged panels are passed over, so a device that comes back starts a fresh panel
        // instead of reviving its old one.
        if (!p->plugged) continue;
        if ((dev && p->device.lock() == dev) || (peer && p->line.lock() == peer)) panel = p;
    }
    if (!panel) {
        panel = std::make_shared<Panel>();
        panel->id = next_id_++;
        panel->device = dev;
        panel->line = peer;
        panel->preset = preset_;
        panel->arg = preset_arg_;
        if (device) {
            const UsbDeviceSpec &d = device->desc();
            panel->title = d.product.value_or("USB device");
            panel->where = "bus " + std::to_string(device->bus()) + " device " +
                           std::to_string(device->number()) + ", port " + device->name();
        } else if (line) {
            panel->title = kind == "scale" ? "Label scale board" : "Serial device";
            panel->where = line->path();
        }
        panels_[panel->id] = panel;
    }
    // A recognised kind replaces what is there, but an unrecognised model does not. A display with
    // a further unknown interface stays a "display" whichever of the two is attached first.
    if (kind != "device" || panel->kind.empty()) panel->kind = kind;
    panel->models[interface_number] = &model;
    model.SetObserver(std::make_shared<Tap>(ring_, panel->id, interface_number));
}

// Once this returns, code that reaches models through panels_ under lock_ can no longer find this
// one, so the terminal may let it go. It waits here while a state or picture request is still
// using the model.
void WebView::Detaching(DeviceModel &model) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &[id, p] : panels_) {
        for (auto it = p->models.begin(); it != p->models.end();) {
            if (it->second == &model) {
                it = p->models.erase(it);
            } else {
                ++it;
            }
        }
        if (p->models.empty()) p->plugged = false;
    }
}

void WebView::Changed() {
    PushBus();
}

void WebView::PushBus() {
    // The event says only that something changed; the new state itself comes from /state.
    ViewEvent e;
    e.kind = ViewEvent::Kind::Bus;
    e.at = Clock::now();
    ring_->Push(std::move(e));
}

std::string WebView::EventJson(const ViewEvent &e) {
    json j;
    j["seq"] = e.seq;
    // Counted from the epoch of Clock, with fractions of a millisecond.
    j["ms"] = std::chrono::duration<double, std::milli>(e.at.time_since_epoch()).count();
    if (e.kind == ViewEvent::Kind::Bus) {
        j["kind"] = "bus";
        return j.dump();
    }
    std::string kind;
    std::string title;
    {
        // Held just long enough to copy two strings. If the panel was erased by a replug, both
        // stay empty and Decode, which matches no kind then, returns an empty object.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = panels_.find(e.panel);
        if (it != panels_.end()) {
            kind = it->second->kind;
            title = it->second->title;
        }
    }
    j["kind"] = "exchange";
    j["device"] = e.panel;
    j["device_kind"] = kind;
    j["title"] = title;
    j["interface"] = e.interface_number;
    j["direction"] = e.from_host ? "request" : "reply";
    j["length"] = e.length;
    constexpr std::size_t kShown = 64;  // a raster block is long: the log shows its head
    j["bytes"] = Hex(std::span(e.bytes).first(std::min(e.bytes.size(), kShown))) +
                 (e.bytes.size() > kShown ? " ..." : "");
    // Works on all the kept bytes, up to the 4096 of the Tap, and not just on the 64 shown above.
    j["decoded"] = Decode(kind, e.interface_number, e.from_host, e.bytes);
    return j.dump();
}

std::string WebView::StateJson() {
    json state;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    std::string listing;
    // The terminal is read before lock_ is taken, in line with the lock order in Attached.
    if (terminal_) {
        devices = terminal_->Devices();
        listing = terminal_->ListingText();
    }
    json tree = json::array();
    for (const auto &d : devices) {
        json node;
        node["name"] = d->name();
        node["bus"] = d->bus();
        node["number"] = d->number();
        node["level"] = d->level();
        node["port"] = d->port_path();
        // The text takes 9 characters and a terminator.
        char id[16];
        (void)std::snprintf(id, sizeof id, "%04x:%04x", d->desc().vendor_id, d->desc().product_id);
        node["id"] = id;
        node["product"] = d->desc().product.value_or("");
        json nodes = json::array();
        for (const auto &intf : d->interfaces())
            if (!intf->node_path.empty()) nodes.push_back(intf->node_path);
        node["nodes"] = nodes;
        tree.push_back(node);
    }
    // Names compare as text, so "1-10" comes before "1-2".
    std::sort(tree.begin(), tree.end(), [](const json &a, const json &b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    state["usb"] = {{"devices", tree}, {"listing", listing}};
    state["power"] = PowerSupplies();

    json panels = json::array();
    // Held to the end of the function, since the loop follows raw model pointers that stay valid
    // only under it.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &[id, p] : panels_) {
        json j;
        j["id"] = id;
        j["kind"] = p->kind;
        j["title"] = p->title;
        j["where"] = p->where;
        j["plugged"] = p->plugged;
        j["can_plug"] = !p->plugged && p->preset != nullptr;
        // The blocks below add their own keys to the same object, so one panel can carry the state
        // of several models.
        for (const auto &[intf, model] : p->models) {
            if (auto *m = dynamic_cast<CustomerDisplayModel *>(model)) {
                // One local copy for all fields, so that the text, the flags and the dots belong
                // to the same moment.
                const DisplayPanel d = m->Panel();
                const DisplayGeometry &g = d.geometry();
                json rows = json::array();
                for (int y = 0; y < g.height; ++y) {
                    std::string row;
                    // A row travels as a string of one character per dot, '1' for a set dot.
                    for (int x = 0; x < g.width; ++x) row += d.dot(x, y) ? '1' : '0';
                    rows.push_back(row);
                }
                j["display"] = {{"type", d.display_type()},   {"width", g.width},
                                {"height", g.height},         {"text", d.text()},
                                {"backlight", d.backlight()}, {"contrast", d.contrast()},
                                {"closed", d.closed()},       {"dots", rows}};
            }
            if (auto *m = dynamic_cast<PrintChannelModel *>(model)) {
                const ReceiptPrinter &printer = *m->printer();
                json receipts = json::array();
                for (const Receipt &r : printer.Receipts())
                    receipts.push_back({{"width", r.width}, {"rows", r.rows}, {"partial", r.partial_cut}});
                // There is no drawer sensor to read: the drawer counts as opened once the
                // printer's command list holds at least one pulse of either kind.
                int pulses = 0;
                for (const PrintCommand &c : printer.Commands())
                    if (c.kind == PrintCommandKind::DrawerPulse || c.kind == PrintCommandKind::DrawerSecond)
                        ++pulses;
                const auto status = printer.StatusBytes();
                j["printer"] = {{"dots", printer.dots()},
                                {"receipts", receipts},
                                {"paper_rows", printer.Paper().rows},
                                {"drawer_pulses", pulses},
                                {"drawer", pulses > 0 ? "opened" : "closed"},
                                {"status_bytes", Hex(status)},
                                {"status", PrinterStatusWord(status)},
                                {"paper_end", p->paper_end},
                                {"cover_open", p->cover_open}};
            }
            if (auto *m = dynamic_cast<LabelScaleBoardModel *>(model)) {
                const BoardWeight w = m->Weight();
                // The board counts in units of its last decimal place. With 3 decimals a gross of
                // 1250 is 1.25, and tare and zero offset are divided the same way.
                const double scale = std::pow(10.0, w.decimals);
                // The label printer is an optional extension of the scale board. Without it the
                // "labels" key is absent.
                if (auto labels = std::dynamic_pointer_cast<LabelPrinterBoard>(m->Extension())) {
                    json printed = json::array();
                    for (const PrintedLabel &l : labels->Labels()) {
                        json lines = json::array();
                        for (const LabelElement &e : l.elements)
                            lines.push_back(std::to_string(e.type) + "." + std::to_string(e.index) + " " +
                                            e.text);
                        printed.push_back({{"elements", lines}, {"fault", l.fault}});
                    }
                    json transfers = json::array();
                    for (const BlockTransfer &t : labels->Transfers()) {
                        char command[8];
                        (void)std::snprintf(command, sizeof command, "0x%04X", t.command);
                        transfers.push_back({{"command", command},
                                             {"blocks", t.sequence.size()},
                                             {"bytes", t.data.size()},
                                             {"fault", t.fault}});
                    }
                    j["labels"] = {{"printed", printed},
                                   {"transfers", transfers},
                                   {"paper_rows", labels->Paper().rows},
                                   {"update_mode", labels->InUpdateMode()}};
                }
                j["scale"] = {{"gross", w.gross},
                              {"decimals", w.decimals},
                              {"kg", static_cast<double>(w.gross) / scale},
                              {"unit", w.unit == 1 ? "kg" : "unit " + std::to_string(w.unit)},
                              {"stable", (w.status & 0x01) != 0},
                              {"tare", static_cast<double>(m->Tare()) / scale},
                              {"zero", static_cast<double>(m->ZeroOffset()) / scale},
                              {"drawer_openings", m->DrawerOpenings()}};
            }
            if (auto *m = dynamic_cast<RfidReaderModel *>(model)) {
                // The cards are turned into JSON inside the callback, so no reference to the
                // reader's list is kept after it returns.
                json cards = m->WithCards([](const std::vector<std::shared_ptr<MifareCard>> &cards) {
                    json out = json::array();
                    for (const auto &c : cards) {
                        json blocks = json::array();
                        for (int b = 0; b < 64; ++b) blocks.push_back(Hex(c->raw_block(b), ""));
                        out.push_back({{"serial", Hex(c->serial(), "")},
                                       {"state", static_cast<int>(c->state())},
                                       {"blocks", blocks}});
                    }
                    return out;
                });
                j["rfid"] = {{"cards", cards}};
            }
            if (dynamic_cast<IButtonReaderModel *>(model)) j["ibutton"] = {{"key", p->ibutton}};
            if (dynamic_cast<MagcardReaderModel *>(model)) j["magcard"] = {{"card", p->magcard}};
        }
        panels.push_back(j);
    }
    state["devices"] = panels;
    return state.dump();
}

// Carries out one posted action. The returned text is for the user and status receives the HTTP
// code: 404 for an unknown panel, 400 for a refused action, 500 for a preset that threw, 200 when
// done.
std::string WebView::Act(int id, const std::string &action, const std::map<std::string, std::string> &params,
                         int &status) {
    auto param = [&params](const char *name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    // Actions run one at a time, so two plug requests for one panel cannot both find it unplugged
    // and add the device twice.
    std::lock_guard<std::mutex> one(act_lock_);
    std::shared_ptr<Panel> panel;
    bool plugged = false;
    const Preset *preset = nullptr;
    std::string arg;
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<SerialPeer> line;
    {
        // Copies what plugging needs and lets go of the lock again, as the terminal calls made
        // below lead back into Attached and Detaching.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = panels_.find(id);
        if (it != panels_.end()) {
            panel = it->second;
            plugged = panel->plugged;
            preset = panel->preset;
            arg = panel->arg;
            device = panel->device.lock();
            line = panel->line.lock();
        }
    }
    status = 404;
    if (!panel) return "no such device";
    // From here on every early return that leaves status alone means a bad request.
    status = 400;
    // Plugging and unplugging call into the terminal, which calls the observer: without the lock.
    if (action == "plug") {
        if (plugged) return "plugged already";
        if (!preset) return "this device cannot be plugged again";
        // Makes Attached store the same preset and argument in the new panel, so that it can be
        // unplugged and plugged again in turn.
        BeginPreset(*preset, arg);
        try {
            preset->add(*terminal_, arg);
        } catch (const std::exception &e) {
            // Must also happen on failure, or devices attached later would be credited with this
            // preset. The old panel is kept in that case and can be tried again.
            EndPreset();
            status = 500;
            return e.what();
        }
        EndPreset();
        std::lock_guard<std::mutex> guard(lock_);
        // Attached has created a new panel for the device by now, so the old unplugged entry would
        // only be a duplicate.
        panels_.erase(id);
        status = 200;
        return "plugged";
    }
    if (!plugged) return "unplugged";
    if (action == "unplug") {
        // The panel is not changed here: the terminal calls Detaching, which marks it unplugged
        // once its last model is gone.
        if (device) {
            terminal_->Unplug(device);
        } else if (line) {
            terminal_->RemoveSerial(line);
        }
        status = 200;
        return "unplugged";
    }
    // The models stay alive while the panel lock is held (the terminal detaches them under it).
    std::lock_guard<std::mutex> guard(lock_);
    // Checked again because the device may have gone between the two times the lock was held.
    if (!panel->plugged) return "unplugged";
    if (action == "fault") {
        const std::string kind = param("kind");
        Fault f;
        if (kind == "delay") {
            f.kind = FaultKind::LateReply;
            const std::string ms = param("ms");
            // Missing milliseconds mean 500. Other values are kept within 0 to 60000: "90000"
            // becomes 60000, and text that is not a number counts as 0.
            f.delay =
                std::chrono::milliseconds(ms.empty() ? 500 : std::clamp(std::atoi(ms.c_str()), 0, 60000));
        } else if (kind == "drop") {
            f.kind = FaultKind::NoReply;
        } else if (kind == "corrupt") {
            f.kind = FaultKind::CorruptFrame;
        } else {
            return "kind: delay, drop or corrupt";
        }
        for (auto &[intf, model] : panel->models) {
            // The scale board answers from its own line thread: its faults are its own.
            if (auto *board = dynamic_cast<LabelScaleBoardModel *>(model)) {
                BoardFault bf;
                if (f.kind == FaultKind::LateReply) {
                    bf.kind = BoardFaultKind::Late;
                    bf.delay = f.delay;
                } else if (f.kind == FaultKind::CorruptFrame) {
                    // In place of the answer, a frame whose check bytes do not match.
                    bf.kind = BoardFaultKind::Substitute;
                    bf.garbage = board_kesp_frame(0xAA, 0x8000, 0, 0);
                    // Inverting every bit of the last byte makes it differ from the computed one
                    // whatever its value.
                    bf.garbage.back() ^= 0xFF;
                }
                board->Script(bf);
                continue;
            }
            model->InjectFault(f);
        }
        status = 200;
        return "next reply: " + kind;
    }
    // Each model is offered the action and takes it only if type and name both fit. status stays
    // 400 if none does, which selects the refusal at the end.
    for (auto &[intf, model] : panel->models) {
        if (auto *m = dynamic_cast<PrintChannelModel *>(model); m && action == "printer") {
            ReceiptPrinter &printer = *m->printer();
            // An absent or empty parameter leaves the flag as it was, so the page can change one
            // switch without sending the other. "1" sets it and any other text clears it.
            if (!param("paper_end").empty()) panel->paper_end = param("paper_end") == "1";
            if (!param("cover_open").empty()) panel->cover_open = param("cover_open") == "1";
            // The bytes are read, changed in one bit and written back, so other status bits
            // survive. Paper end shows both here and in the offline status, cover open only in the
            // latter: with both set that byte is 0x12 | 0x20 | 0x04 = 0x36.
            auto bytes = printer.StatusBytes();
            bytes[1] = static_cast<std::uint8_t>(panel->paper_end ? bytes[1] | 0x20 : bytes[1] & ~0x20);
            printer.SetStatusBytes(bytes);
            // DLE EOT 2: paper end bit 5, cover open bit 2, over the fixed bits of the reply.
            printer.SetOfflineStatus(static_cast<std::uint8_t>(0x12 | (panel->paper_end ? 0x20 : 0) |
                                                               (panel->cover_open ? 0x04 : 0)));
            status = 200;
        }
        if (auto *m = dynamic_cast<LabelScaleBoardModel *>(model); m && action == "weight") {
            const BoardWeight w = m->Weight();
            const std::string kg = param("kg");
            char *end = nullptr;
            // An empty value takes the load off the scale by putting 0 on it.
            const double value = kg.empty() ? 0.0 : std::strtod(kg.c_str(), &end);
            // The whole text must be a number: "1.5x" is refused because end does not reach the
            // terminator. Infinity, NaN and anything beyond 100000 either way are refused before
            // the conversion to an integer.
            if (!kg.empty() &&
                (end == kg.c_str() || *end != '\0' || !std::isfinite(value) || std::fabs(value) > 1e5))
                return "kg: a number";
            // The inverse of the division in StateJson. Rounding matters: with 2 decimals, 0.29 *
            // 100 falls just short of 29 in binary and truncation would put 28 on the scale.
            m->Put(static_cast<std::int32_t>(std::lround(value * std::pow(10.0, w.decimals))));
            status = 200;
        }
        if (auto *m = dynamic_cast<RfidReaderModel *>(model); m && action == "card") {
            if (param("remove") == "1") {
                m->RemoveAll();
            } else {
                auto serial = ParseHex(param("serial"));
                // ParseHex accepts any even number of digits, so the size test is what guarantees
                // the four indexes used below.
                if (!serial || serial->size() != 4) return "serial: 8 hex digits";
                m->Present({(*serial)[0], (*serial)[1], (*serial)[2], (*serial)[3]});
            }
            status = 200;
        }
        if (auto *m = dynamic_cast<IButtonReaderModel *>(model); m && action == "ibutton") {
            if (param("remove") == "1") {
                m->Release();
                panel->ibutton.clear();
            } else {
                auto key = ParseHex(param("id"));
                if (!key || key->size() != 8) return "id: 16 hex digits";
                m->Touch(*key);
                // Stored in normal form, so the page shows capital digits without separators
                // however the id was typed.
                panel->ibutton = Hex(*key, "");
            }
            status = 200;
        }
        if (auto *m = dynamic_cast<MagcardReaderModel *>(model); m && action == "swipe") {
            const std::string tracks = param("tracks");
            if (tracks.size() > 37) return "tracks: at most 37 characters";
            if (tracks.empty()) {
                m->NoCard();
            } else {
                Bytes data(tracks.begin(), tracks.end());
                // Fills the record to its fixed 37 bytes with zeros: a text of 3 characters is
                // followed by 34 of them. The length test above keeps this from cutting a longer
                // one.
                data.resize(37, 0x00);
                m->Swipe(data);
            }
            // Empty after NoCard, which is how the page sees that there is no card.
            panel->magcard = tracks;
            status = 200;
        }
    }
    if (status == 200) {
        PushBus();  // the page reads the new state
        return "done";
    }
    return "no action " + action + " on this device";
}

void WebView::Routes() {
    httplib::Server &s = *server_;
    // Runs before the routes, so every path, the page and its scripts included, needs the token.
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // The header is looked at first and the query parameter is the fallback. The fallback is
        // needed for the address opened by hand and for browser requests that cannot set headers
        // of their own, such as images and event streams.
        std::string given = req.get_header_value(kTokenHeader);
        if (given.empty()) given = req.get_param_value("token");
        if (SameToken(given, token_)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("403 forbidden: this page needs the token torvi-sim printed\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // State and pictures change under the same address, so a cached answer would show an old
    // device.
    s.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    s.Get("/", [this](const httplib::Request &, httplib::Response &res) {
        std::string page(kIndexHtml);
        // Puts the token into the page in place of each 7-character mark, so that its script can
        // send it back with later requests.
        for (std::size_t at; (at = page.find("@TOKEN@")) != std::string::npos;) page.replace(at, 7, token_);
        res.set_content(page, "text/html; charset=utf-8");
    });
    s.Get("/app.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kAppJs.data(), kAppJs.size(), "text/javascript; charset=utf-8");
    });
    s.Get("/style.css", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kStyleCss.data(), kStyleCss.size(), "text/css; charset=utf-8");
    });
    s.Get("/state", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(StateJson(), "application/json");
    });
    s.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
        // From the next event on, or from the one the browser saw last when it reconnects.
        std::uint64_t from = ring_->next_seq();
        // "recent=N": begin with up to N events from before (a page that opens after the command
        // started shows what happened so far).
        const std::string recent = req.get_param_value("recent");
        // Steps back at most from - 1 places, so the unsigned number does not wrap below 1. With
        // from at 11, recent=3 starts at 8 and recent=50 starts at 1.
        if (!recent.empty())
            from -= std::min<std::uint64_t>(from - 1, std::strtoull(recent.c_str(), nullptr, 10));
        const std::string last = req.get_header_value("Last-Event-ID");
        // Overrides recent, because the browser sends this header when it reconnects. If the last
        // event seen was 41, the stream goes on at 42.
        if (!last.empty()) from = std::strtoull(last.c_str(), nullptr, 10) + 1;
        // The provider below is called again and again for one stream; the shared cursor carries
        // the position from call to call, and each stream has its own.
        auto cursor = std::make_shared<std::uint64_t>(from);
        res.set_chunked_content_provider(
            "text/event-stream", [this, cursor](std::size_t, httplib::DataSink &sink) {
                if (stopping_) return false;
                std::size_t lost = 0;
                // Waits up to a second for news. An event in the ring ends the wait within one
                // polling step, and the loop below sends the whole batch in one write.
                std::vector<ViewEvent> events = ring_->Take(*cursor, lost, std::chrono::milliseconds(1000));
                std::string out;
                // Sent without an id, so the browser's last event number stays that of a real
                // event.
                if (lost > 0) out += "event: lost\ndata: {\"lost\":" + std::to_string(lost) + "}\n\n";
                for (const ViewEvent &e : events)
                    out += "id: " + std::to_string(e.seq) +
                           "\nevent: " + (e.kind == ViewEvent::Kind::Bus ? "bus" : "exchange") +
                           "\ndata: " + EventJson(e) + "\n\n";
                if (out.empty()) out = ": idle\n\n";  // finds a vanished browser
                // Returning false ends the stream, both when the view is stopping and when the
                // browser no longer takes data.
                return !stopping_ && sink.write(out.data(), out.size());
            });
    });
    s.Get(R"(/devices/(\d+)/(receipt/(\d+)|paper|label-paper|display)\.png)",
          [this](const httplib::Request &req, httplib::Response &res) {
              // The first group of the pattern is the panel's id, the second the picture's name,
              // and the third the receipt's index, which is empty for the other pictures.
              const int id = std::atoi(req.matches[1].str().c_str());
              const std::string what = req.matches[2].str();
              std::string png;
              // Held while the picture is encoded, since the model pointers are valid only under
              // it. A large receipt therefore delays attaching and detaching for that time.
              std::lock_guard<std::mutex> guard(lock_);
              auto it = panels_.find(id);
              if (it != panels_.end()) {
                  for (const auto &[intf, model] : it->second->models) {
                      if (auto *m = dynamic_cast<PrintChannelModel *>(model);
                          m && (what == "paper" || what.rfind("receipt/", 0) == 0)) {
                          Receipt r;
                          if (what == "paper") {
                              r = m->printer()->Paper();
                          } else {
                              const auto receipts = m->printer()->Receipts();
                              const std::size_t n = std::strtoul(req.matches[3].str().c_str(), nullptr, 10);
                              // Indexes count from 0. One past the end leaves png empty, which
                              // gives the 404 below.
                              if (n >= receipts.size()) break;
                              r = receipts[n];
                          }
                          png = EncodePng(r.width, r.rows, [&r](int x, int y) { return r.dot(x, y); });
                      }
                      if (auto *m = dynamic_cast<LabelScaleBoardModel *>(model); m && what == "label-paper") {
                          if (auto labels = std::dynamic_pointer_cast<LabelPrinterBoard>(m->Extension())) {
                              const Receipt r = labels->Paper();
                              png = EncodePng(r.width, r.rows, [&r](int x, int y) { return r.dot(x, y); });
                          }
                      }
                      if (auto *m = dynamic_cast<CustomerDisplayModel *>(model); m && what == "display") {
                          const DisplayPanel d = m->Panel();
                          // Enlarges each display dot to 4 x 4 pixels, so a panel 100 dots wide
                          // gives a picture of 400 pixels. Paper is drawn dot for pixel.
                          png = EncodePng(
                              d.geometry().width, d.geometry().height,
                              [&d](int x, int y) { return d.dot(x, y); }, 4);
                      }
                  }
              }
              if (png.empty()) {
                  res.status = 404;
                  res.set_content("no such picture\n", "text/plain");
                  return;
              }
              res.set_content(png, "image/png");
          });
    s.Post(R"(/devices/(\d+)/(\w+))", [this](const httplib::Request &req, httplib::Response &res) {
        std::map<std::string, std::string> params;
        // Flattens the request's multimap, so of a parameter given twice the last value counts.
        for (const auto &[k, v] : req.params) params[k] = v;
        // Only a starting value: Act sets the code on each path by which it returns.
        int status = 500;
        const std::string text =
            Act(std::atoi(req.matches[1].str().c_str()), req.matches[2].str(), params, status);
        res.status = status;
        res.set_content(text + "\n", "text/plain");
    });
}

}  // namespace sim::web
