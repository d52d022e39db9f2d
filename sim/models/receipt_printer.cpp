#include "receipt_printer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "customer_display.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

#if defined(TORVI_SIM_HAVE_PNG)
#include <png.h>
#endif

namespace sim {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kGs = 0x1D;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kRequestMark = 0x20;
constexpr std::uint8_t kEndByte = 0x03;
constexpr std::uint8_t kPrinterAddress = 0x80;
constexpr std::uint8_t kStatusQuery = 0xC0;
constexpr std::uint8_t kCancel = 0xC1;
constexpr std::uint8_t kRefused = 0x01;
constexpr std::uint8_t kFs = 0x1C;
// Bounds of what the printer keeps for tests and viewers: the commands it took (the first bytes of
// each) and the dots of finished receipts.
constexpr std::size_t kKeptCommands = 4096;
constexpr std::size_t kKeptCommandBytes = 64;
constexpr std::size_t kKeptReceiptBytes = std::size_t{64} << 20;

Receipt fresh_paper(int dots) {
    Receipt r;
    r.width = dots;
    return r;
}

}  // namespace

UsbDeviceSpec ReceiptPrinterSpec(std::string serial) {
    UsbDeviceSpec desc = PrinterDeviceSpec(kPrinterVendorId, kReceiptPrinterProductId, "Receipt Printer",
                                           "Torvi", std::move(serial));
    InterfaceSpec status;
    status.number = kStatusInterface;
    status.cls = 3;
    status.endpoints = {{0x83, 3, 64, 1, 'm'}, {0x04, 3, 64, 1, 'm'}};
    desc.configs[0].interfaces.push_back(status);
    return desc;
}

bool Receipt::dot(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= rows) {
        return false;
    }
    return (dots[static_cast<std::size_t>(y) * (width / 8) + x / 8] & (0x80 >> (x % 8))) != 0;
}

int Receipt::dark_dots() const {
    int n = 0;
    for (std::uint8_t b : dots) {
        n += __builtin_popcount(b);
    }
    return n;
}

std::string Receipt::Art(int columns) const {
    const int scale = std::max(1, (width + columns - 1) / std::max(1, columns));
    const int cols = (width + scale - 1) / scale;
    // A block counts as dark when a quarter of its dots are.
    auto dark = [this, scale](int bx, int by) {
        int set = 0;
        for (int y = by; y < by + scale; ++y) {
            for (int x = bx; x < bx + scale; ++x) {
                set += dot(x, y) ? 1 : 0;
            }
        }
        return set * 4 >= scale * scale && set > 0;
    };
    std::string border(static_cast<std::size_t>(cols) + 3, '-');
    border.front() = '+';
    border[border.size() - 2] = '+';
    border.back() = '\n';
    std::string out = border;
    for (int y = 0; y < rows; y += 2 * scale) {
        out += '|';
        for (int c = 0; c < cols; ++c) {
            const bool top = dark(c * scale, y);
            const bool bottom = dark(c * scale, y + scale);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "|\n";
    }
    out += cut ? (partial_cut ? "  - - - - partial cut - - - -\n" : "  --------- full cut ---------\n") : "";
    return out;
}

bool PngSupported() {
#if defined(TORVI_SIM_HAVE_PNG)
    return true;
#else
    return false;
#endif
}

bool SaveReceiptPng(const Receipt &receipt, const std::string &path) {
#if defined(TORVI_SIM_HAVE_PNG)
    if (receipt.width <= 0 || receipt.rows <= 0) {
        return false;
    }
    FILE *f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool done = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(receipt.width),
                     static_cast<png_uint_32>(receipt.rows), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // In a grey PNG of one bit a set bit is white; on the paper a set bit is a dark dot.
        png_set_invert_mono(png);
        const std::size_t row_bytes = static_cast<std::size_t>(receipt.width / 8);
        for (int y = 0; y < receipt.rows; ++y) {
            png_write_row(
                png, const_cast<png_bytep>(receipt.dots.data() + static_cast<std::size_t>(y) * row_bytes));
        }
        png_write_end(png, nullptr);
        done = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::fclose(f) == 0 && done;
#else
    (void)receipt;
    (void)path;
    return false;
#endif
}

long PrintCommandLength(std::span<const std::uint8_t> b) {
    const long length = EscposCommandLength(b);
    if (length > kMaxCommandBytes) {
        return length;
    }
    return length <= static_cast<long>(b.size()) ? length : 0;
}

PrintCommand DecodePrintCommand(std::span<const std::uint8_t> b) {
    PrintCommand c;
    c.name = EscposCommandName(b);
    c.bytes.assign(b.begin(), b.end());
    if (b.empty()) {
        c.kind = PrintCommandKind::Unknown;
        c.fault = "nothing";
        return c;
    }
    const std::uint8_t a = b[0];
    if (a >= 0x20) {
        c.kind = PrintCommandKind::Text;
        c.value = static_cast<int>(b.size());
        return c;
    }
    if (b.size() < 2 || (a != kEsc && a != kGs && a != kDle && a != kFs)) {
        c.kind = PrintCommandKind::Control;
        return c;
    }
    const std::uint8_t k = b[1];
    c.kind = PrintCommandKind::Control;
    if (a == kEsc && k == 0x40) {
        c.kind = PrintCommandKind::Initialise;
    } else if (a == kEsc && (k == 0x64 || k == 0x4A) && b.size() == 3) {
        c.kind = k == 0x64 ? PrintCommandKind::FeedLines : PrintCommandKind::FeedDots;
        c.value = b[2];
    } else if (a == kEsc && k == 0x71 && b.size() == 5) {
        c.kind = PrintCommandKind::DrawerPulse;
    } else if (a == kEsc && k == 0x43 && b.size() == 5) {
        c.kind = PrintCommandKind::DrawerSecond;
    } else if (a == kGs && k == 0x56 && b.size() >= 3) {
        const int m = b[2];
        c.kind = (m == 0 || m == 48 || m == 65 || m == 97 || m == 103) ? PrintCommandKind::FullCut
                                                                       : PrintCommandKind::PartialCut;
        c.value = m;
    } else if (a == kGs && k == 0x45 && b.size() == 3) {
        c.kind = PrintCommandKind::Speed;
        c.value = b[2];
    } else if (a == kGs && k == 0x76 && b.size() >= 8) {
        c.value = b[3];
        c.row_bytes = b[4] | (b[5] << 8);
        c.rows = b[6] | (b[7] << 8);
        if (b[2] != 0x30) {
            c.kind = PrintCommandKind::Unknown;
            c.fault = "GS v other than GS v 0";
        } else if (c.row_bytes == 0 || c.rows == 0) {
            c.kind = PrintCommandKind::Unknown;
            c.fault = "raster block without dots";
        } else {
            c.kind = PrintCommandKind::Raster;
        }
    } else if (a == kDle && k == 0x04 && b.size() >= 3) {
        c.kind = PrintCommandKind::OfflineStatus;
        c.value = b[2];
    }
    return c;
}

ReceiptPrinter::ReceiptPrinter(int dots) : interpreter_(dots), paper_(fresh_paper(dots)), dots_(dots) {
    if (dots != 384 && dots != 576) {
        throw std::invalid_argument("a receipt printer has 384 or 576 dots a line");
    }
}

void ReceiptPrinter::SetStatusBytes(const std::array<std::uint8_t, 5> &bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = bytes;
}

std::array<std::uint8_t, 5> ReceiptPrinter::StatusBytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
}

void ReceiptPrinter::SetOfflineStatus(std::uint8_t byte) {
    std::lock_guard<std::mutex> hold(lock_);
    offline_status_ = byte;
}

void ReceiptPrinter::SetWorking(std::chrono::milliseconds busy, std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> hold(lock_);
    busy_for_ = busy;
    packet_every_ = std::max(every, std::chrono::milliseconds(1));
}

void ReceiptPrinter::SetSilent(bool silent) {
    std::lock_guard<std::mutex> hold(lock_);
    silent_ = silent;
}

void ReceiptPrinter::CorruptNextPackets(int count) {
    std::lock_guard<std::mutex> hold(lock_);
    corrupt_packets_ = count;
}

void ReceiptPrinter::AnswerStatus(std::uint8_t status, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    forced_status_ = status;
    forced_count_ = count;
}

void ReceiptPrinter::SendPacketBeforeCancelReplies(int count) {
    std::lock_guard<std::mutex> hold(lock_);
    packets_before_cancel_replies_ = count;
}

void ReceiptPrinter::SendReadyBeforeNextWork(int count) {
    std::lock_guard<std::mutex> hold(lock_);
    ready_before_work_ = count;
}

void ReceiptPrinter::AnswerQueriesWithPackets(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    packet_answers_ = on;
}

void ReceiptPrinter::HoldAfterRasterBlocks(int blocks, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> hold(lock_);
    hold_after_ = blocks;
    hold_limit_ = limit;
}

bool ReceiptPrinter::WaitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return held_; });
}

void ReceiptPrinter::Release() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        hold_after_ = -1;
        held_ = false;
    }
    changed_.notify_all();
}

bool ReceiptPrinter::working() const {
    std::lock_guard<std::mutex> hold(lock_);
    return Clock::now() < busy_until_;
}

int ReceiptPrinter::packets_sent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return packets_sent_;
}

std::vector<int> ReceiptPrinter::QueriedBytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return queried_;
}

int ReceiptPrinter::cancels() const {
    std::lock_guard<std::mutex> hold(lock_);
    return cancels_;
}

std::vector<PrintCommand> ReceiptPrinter::Commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
}

bool ReceiptPrinter::WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return commands_.size() >= n; });
}

void ReceiptPrinter::ClearCommands() {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.clear();
}

std::vector<Receipt> ReceiptPrinter::Receipts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return receipts_;
}

Receipt ReceiptPrinter::Paper() const {
    std::lock_guard<std::mutex> hold(lock_);
    return paper_;
}

bool ReceiptPrinter::WaitForReceipts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return receipts_.size() >= n; });
}

void ReceiptPrinter::SaveReceiptsTo(std::string dir) {
    std::lock_guard<std::mutex> hold(lock_);
    save_dir_ = std::move(dir);
}

std::vector<std::string> ReceiptPrinter::SavedFiles() const {
    std::lock_guard<std::mutex> hold(lock_);
    return saved_;
}

void ReceiptPrinter::StartWorking() {
    busy_until_ = Clock::now() + busy_for_;
    ++work_generation_;
}

std::array<std::uint8_t, 5> ReceiptPrinter::ReportedBytes() const {
    std::array<std::uint8_t, 5> bytes = status_;
    if (paper_end_) {
        bytes[1] |= 0x20;
    }
    if (Clock::now() < busy_until_) {
        bytes[4] |= 0x02;
    }
    return bytes;
}

void ReceiptPrinter::AddRows(const EscposEffect &effect) {
    const long wanted = static_cast<long>(effect.row_count) + effect.blank_rows;
    if (wanted <= 0) {
        return;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(dots_ / 8);
    const int room = std::max(0, kMaxPaperRows - paper_.rows);
    const int taken = std::min(room, effect.row_count);
    if (taken > 0) {
        paper_.dots.insert(
            paper_.dots.end(), effect.rows.begin(),
            effect.rows.begin() + static_cast<long>(row_bytes * static_cast<std::size_t>(taken)));
        paper_.rows += taken;
    }
    // A feed is white paper: only the part that fits is ever made.
    const int blank = std::min(room - taken, effect.blank_rows);
    if (blank > 0) {
        paper_.rows += blank;
        paper_.dots.resize(static_cast<std::size_t>(paper_.rows) * row_bytes, 0);
    }
    if (taken + blank < wanted) {
        if (!paper_end_) {
            (void)std::fprintf(
                stderr,
                "torvi-sim: receipt printer: paper end after %d dot rows (10 m of paper); what "
                "follows up to the next cut is dropped\n",
                kMaxPaperRows);
        }
        paper_end_ = true;
        dropped_rows_ += static_cast<std::size_t>(wanted - taken - blank);
    }
}

void ReceiptPrinter::Cut(bool partial, std::string &save_path, Receipt &finished) {
    paper_.cut = true;
    paper_.partial_cut = partial;
    ++cuts_;
    if (!save_dir_.empty()) {
        save_path = save_dir_ + "/receipt-" + std::to_string(cuts_) + ".png";
        finished = paper_;
    }
    receipts_.push_back(std::move(paper_));
    // Receipts are kept for the tests and viewers up to a bound; the oldest go first.
    std::size_t kept = 0;
    for (const auto &r : receipts_) {
        kept += r.dots.size();
    }
    while (kept > kKeptReceiptBytes && receipts_.size() > 1) {
        kept -= receipts_.front().dots.size();
        receipts_.erase(receipts_.begin());
    }
    paper_ = fresh_paper(dots_);
    paper_end_ = false;
    StartWorking();
}

std::optional<Bytes> ReceiptPrinter::StatusAnswer(StatusKind kind, int n) const {
    const std::uint8_t paper = paper_end_ ? 0x60 : 0x00;
    switch (kind) {
        case StatusKind::RealTime:
            switch (n) {
                case 1:
                    return Bytes{static_cast<std::uint8_t>(0x12 | (paper_end_ ? 0x08 : 0x00))};
                case 2:
                    return Bytes{static_cast<std::uint8_t>(offline_status_ | (paper_end_ ? 0x28 : 0x00))};
                case 3:
                    return Bytes{0x12};
                case 4:
                    return Bytes{static_cast<std::uint8_t>(0x12 | paper)};
                default:
                    return std::nullopt;
            }
        case StatusKind::Transmit:
            if (n == 1 || n == 49) {
                return Bytes{static_cast<std::uint8_t>(paper_end_ ? 0x0C : 0x00)};
            }
            if (n == 2 || n == 50) {
                return Bytes{0x00};
            }
            return std::nullopt;
        case StatusKind::AutoStatus:
            if (n == 0) {
                return std::nullopt;
            }
            // Automatic status back: four bytes, sent at once when enabled.
            return Bytes{0x10, 0x00, static_cast<std::uint8_t>(paper_end_ ? 0x0C : 0x00), 0x00};
        default:
            return std::nullopt;
    }
}

void ReceiptPrinter::Record(PrintCommand command) {
    if (command.kind == PrintCommandKind::Raster) {
        command.bytes.resize(8);
    }
    // The log keeps the head of long commands: their rows are on the paper.
    if (command.bytes.size() > kKeptCommandBytes) {
        command.bytes.resize(kKeptCommandBytes);
    }
    if (commands_.size() >= kKeptCommands) {
        commands_.erase(commands_.begin(), commands_.begin() + static_cast<long>(kKeptCommands / 4));
    }
    commands_.push_back(std::move(command));
}

std::optional<Bytes> ReceiptPrinter::Apply(std::span<const std::uint8_t> bytes) {
    PrintCommand command = DecodePrintCommand(bytes);
    {
        std::lock_guard<std::mutex> hold(lock_);
        interpreter_.SetPaperOut(paper_end_);
    }
    // The interpreter runs outside the lock: drawing a code or a picture takes a while, and the
    // status side and viewers must not wait for it.
    EscposEffect effect = interpreter_.Execute(bytes);
    if (effect.cut != CutKind::None) {
        interpreter_.PrintPending(effect);
    }
    if (!effect.rendered && command.kind == PrintCommandKind::Control) {
        command.kind =
            effect.note.rfind("unknown", 0) == 0 ? PrintCommandKind::Unknown : PrintCommandKind::Skipped;
    }
    if (command.kind == PrintCommandKind::Raster && !effect.rendered) {
        command.kind = PrintCommandKind::Unknown;
    }
    if (command.kind == PrintCommandKind::Unknown && command.fault.empty()) {
        command.fault = effect.note;
    }
    std::optional<Bytes> answer;
    std::string save_path;
    Receipt finished;
    {
        std::lock_guard<std::mutex> hold(lock_);
        AddRows(effect);
        if (command.kind == PrintCommandKind::Raster) {
            StartWorking();
            if (hold_after_ > 0 && --hold_after_ == 0) {
                held_ = true;
            }
        }
        if (effect.cut != CutKind::None) {
            Cut(effect.cut == CutKind::Partial, save_path, finished);
        }
        answer = StatusAnswer(effect.status, effect.status_n);
        if (!effect.rendered) {
            auto found = std::find_if(skipped_.begin(), skipped_.end(),
                                      [&](const auto &s) { return s.first == command.name; });
            if (found != skipped_.end()) {
                ++found->second;
            } else if (skipped_.size() < 256) {
                skipped_.emplace_back(command.name, 1);
            }
        }
        Record(std::move(command));
    }
    changed_.notify_all();
    {
        // A full buffer: the model's thread takes no more bytes until released.
        std::unique_lock<std::mutex> hold(lock_);
        if (held_) {
            changed_.wait_for(hold, hold_limit_, [&] { return !held_; });
            held_ = false;
            hold_after_ = -1;
        }
    }
    if (!save_path.empty() && SaveReceiptPng(finished, save_path)) {
        std::lock_guard<std::mutex> hold(lock_);
        saved_.push_back(save_path);
    }
    return answer;
}

ReceiptPrinter::PaperProgress ReceiptPrinter::PaperSince(int from_row, int max_rows) const {
    std::lock_guard<std::mutex> hold(lock_);
    PaperProgress p;
    p.receipt = cuts_;
    p.width = dots_;
    p.rows = paper_.rows;
    p.paper_end = paper_end_;
    p.first_row = std::clamp(from_row, 0, paper_.rows);
    const int n = std::clamp(paper_.rows - p.first_row, 0, std::max(0, max_rows));
    const std::size_t row_bytes = static_cast<std::size_t>(dots_ / 8);
    const auto begin =
        paper_.dots.begin() + static_cast<long>(row_bytes * static_cast<std::size_t>(p.first_row));
    p.dots.assign(begin, begin + static_cast<long>(row_bytes * static_cast<std::size_t>(n)));
    return p;
}

bool ReceiptPrinter::paper_end() const {
    std::lock_guard<std::mutex> hold(lock_);
    return paper_end_;
}

std::vector<std::pair<std::string, int>> ReceiptPrinter::SkippedCommands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return skipped_;
}

PrintChannelModel::PrintChannelModel(std::shared_ptr<ReceiptPrinter> printer)
    : DeviceModel(ReportIds::Keep), printer_(std::move(printer)) {
    // A long stream is kept as rows on the paper; the record of requests keeps only their heads.
    SetRecordLimit(kKeptCommands, kKeptCommandBytes);
}

PrintChannelModel::~PrintChannelModel() {
    printer_->Release();
    Stop();
}

long PrintChannelModel::FrameLength(std::span<const std::uint8_t> buffered) {
    if (skip_ > 0) {
        const long drop = std::min(skip_, static_cast<long>(buffered.size()));
        skip_ -= drop;
        return -drop;
    }
    const long length = PrintCommandLength(buffered);
    if (length > kMaxCommandBytes) {
        (void)std::fprintf(
            stderr,
            "torvi-sim: receipt printer: %s of %ld bytes is more than the printer takes (%ld); "
            "skipped\n",
            EscposCommandName(buffered.first(std::min<std::size_t>(buffered.size(), 3))).c_str(), length,
            kMaxCommandBytes);
        skip_ = length;
        return FrameLength(buffered);
    }
    return length;
}

std::size_t PrintChannelModel::BufferLimit() const {
    // One whole command of the largest size, and the read that completes it.
    return static_cast<std::size_t>(kMaxCommandBytes) + 4096;
}

std::optional<Bytes> PrintChannelModel::Reply(const Request &request) {
    return printer_->Apply(request.bytes);
}

std::string PrintChannelModel::Finish(Clock::time_point deadline) {
    const bool idle = WaitIdle(std::chrono::milliseconds(100), deadline);
    const std::size_t pending = PendingBytes();
    std::string dropped;
    if (!idle) {
        dropped = "the receipt printer had not printed everything it was sent when the time ran out";
    } else if (pending > 0) {
        dropped = "the receipt printer dropped the last " + std::to_string(pending) +
                  " bytes it was sent: they do not make up a whole command";
    }
    return dropped;
}

Bytes StatusPacket(const std::array<std::uint8_t, 5> &bytes, bool check_ok) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) {
        sum += b;
    }
    const auto check = static_cast<std::uint8_t>(sum - 0x40U);
    return Bytes{bytes[0],
                 bytes[1],
                 bytes[2],
                 bytes[3],
                 bytes[4],
                 0xC0,
                 static_cast<std::uint8_t>(check_ok ? check : check ^ 0x01),
                 0x00};
}

Bytes PrinterReply(std::uint8_t status, const Bytes &data) {
    Bytes reply;
    reply.reserve(data.size() + 5);
    reply.push_back(kPrinterAddress);
    reply.push_back(status);
    reply.push_back(static_cast<std::uint8_t>(data.size()));
    for (std::uint8_t b : data) {
        reply.push_back(b);
    }
    reply.push_back(kb4n_bcc(reply.data(), reply.size()));
    reply.push_back(kEndByte);
    return reply;
}

PrinterStatusModel::PrinterStatusModel(std::shared_ptr<ReceiptPrinter> printer)
    : DeviceModel(ReportIds::Strip), printer_(std::move(printer)) {
    unsigned seen = 0;
    {
        std::lock_guard<std::mutex> hold(printer_->lock_);
        seen = printer_->work_generation_;
    }
    // The work seen so far is taken here: the thread may start after the first cut came.
    sender_ = std::thread([this, seen] { SendWhileWorking(seen); });
}

PrinterStatusModel::~PrinterStatusModel() {
    {
        std::lock_guard<std::mutex> hold(printer_->lock_);
        stop_ = true;
    }
    printer_->changed_.notify_all();
    sender_.join();
    Stop();
}

bool PrinterStatusModel::SendPacket(const std::array<std::uint8_t, 5> &bytes, bool check_ok) {
    const Bytes packet = StatusPacket(bytes, check_ok);
    const bool sent = Send(packet, short_report_id(packet.size()));
    if (sent) {
        std::lock_guard<std::mutex> hold(printer_->lock_);
        ++printer_->packets_sent_;
    }
    return sent;
}

void PrinterStatusModel::SendWhileWorking(unsigned seen) {
    ReceiptPrinter &p = *printer_;
    std::unique_lock<std::mutex> hold(p.lock_);
    auto send_now = [&](bool busy_packet) {
        if (p.silent_) {
            return;
        }
        std::array<std::uint8_t, 5> bytes = busy_packet ? p.ReportedBytes() : p.status_;
        bool check_ok = true;
        if (p.corrupt_packets_ > 0) {
            --p.corrupt_packets_;
            check_ok = false;
        }
        hold.unlock();
        SendPacket(bytes, check_ok);
        hold.lock();
    };
    while (!stop_) {
        if (p.work_generation_ == seen) {
            p.changed_.wait(hold);
            continue;
        }
        if (p.ready_before_work_ > 0) {
            --p.ready_before_work_;
            hold.unlock();
            SendPacket({0, 0, 0, 0, 0});
            hold.lock();
            // The work's own reports follow one packet interval later.
            if (p.changed_.wait_for(hold, p.packet_every_, [&] { return stop_; })) {
                break;
            }
        }
        while (!stop_ && Clock::now() < p.busy_until_) {
            send_now(true);
            const Clock::time_point next = std::min(Clock::now() + p.packet_every_, p.busy_until_);
            p.changed_.wait_until(hold, next, [&] { return stop_; });
        }
        if (stop_) {
            break;
        }
        seen = p.work_generation_;
        send_now(false);
    }
}

long PrinterStatusModel::FrameLength(std::span<const std::uint8_t> buffered) {
    // One HID report carries one request.
    if (buffered.size() >= 4 && buffered[0] == kRequestMark) {
        return static_cast<long>(buffered[3]) + 6;
    }
    return static_cast<long>(buffered.size());
}

std::optional<Bytes> PrinterStatusModel::Reply(const Request &request) {
    const Bytes &f = request.bytes;
    if (f.size() < 6 || f[0] != kRequestMark || f.size() != static_cast<std::size_t>(f[3]) + 6 ||
        request.report_id != short_report_id(f.size()) || f[4 + f[3]] != kb4n_bcc(f.data() + 1, f[3] + 3U) ||
        f[5 + f[3]] != kEndByte || f[1] != kPrinterAddress) {
        return PrinterReply(kRefused);
    }
    const std::uint8_t command = f[2];
    const std::size_t n = f[3];
    if (command == kCancel && n == 0) {
        std::unique_lock<std::mutex> hold(printer_->lock_);
        if (printer_->packets_before_cancel_replies_ > 0) {
            --printer_->packets_before_cancel_replies_;
            const std::array<std::uint8_t, 5> bytes = printer_->ReportedBytes();
            hold.unlock();
            SendPacket(bytes);
        }
    }
    std::lock_guard<std::mutex> hold(printer_->lock_);
    ReceiptPrinter &p = *printer_;
    std::uint8_t status = 0x00;
    if (p.forced_count_ > 0) {
        --p.forced_count_;
        status = p.forced_status_;
    }
    if (command == kStatusQuery && n == 1 && f[4] >= 1 && f[4] <= 5) {
        p.queried_.push_back(f[4]);
        if (p.packet_answers_) {
            return StatusPacket(p.ReportedBytes());
        }
        return PrinterReply(status, Bytes{p.ReportedBytes()[f[4] - 1U]});
    }
    if (command == kCancel && n == 0) {
        ++p.cancels_;
        return PrinterReply(status);
    }
    return PrinterReply(kRefused);
}

std::optional<Bytes> PrinterStatusModel::Refusal(const Request &) {
    return PrinterReply(kRefused);
}

int PrinterStatusModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

ReceiptPrinterDevice PlugReceiptPrinter(Terminal &terminal, int dots, const UsbDeviceSpec &desc) {
    ReceiptPrinterDevice d;
    d.printer = std::make_shared<ReceiptPrinter>(dots);
    d.device = terminal.Plug(desc);
    // The status side first: its sender thread runs from construction and learns of work through
    // the printer's lock, which the print side's thread takes only after the status side started.
    d.status = &terminal.Attach<PrinterStatusModel>(*d.device, kStatusInterface, d.printer);
    d.print = &terminal.Attach<PrintChannelModel>(*d.device, kPrintInterface, d.printer);
    return d;
}

namespace {

const bool kPreset = RegisterPreset(
    {"receipt-printer",
     "Torvi receipt printer; ARG is 384 or 576 dots (default 576), then optionally :DIR to save each "
     "receipt as DIR/receipt-N.png",
     [](Terminal &t, const std::string &arg) {
         const std::size_t colon = arg.find(':');
         const std::string width = arg.substr(0, colon);
         const int dots = width.empty() ? 576 : std::stoi(width);
         ReceiptPrinterDevice d = PlugReceiptPrinter(t, dots);
         // When the command ends the printer still prints what it was sent.
         AddFinisher([print = d.print](Clock::time_point deadline) { return print->Finish(deadline); });
         if (colon != std::string::npos) {
             d.printer->SaveReceiptsTo(arg.substr(colon + 1));
         } else if (!Settings().save_receipts_dir.empty()) {
             d.printer->SaveReceiptsTo(Settings().save_receipts_dir);
         }
     }});

}  // namespace

}  // namespace sim
