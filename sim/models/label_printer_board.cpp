/*
 * Simulates the printing and firmware update side of a label scale board, and the USB device that
 * leaves the bus and returns around an update. Answer takes each decoded request, records what it
 * did under lock_ and hands back the reply; Written follows once the reply is out, draws a pending
 * label and queues an update event. A runner thread collects those events and replugs the device,
 * while the printer object with its records outlives each plug. Callers read copies of the records
 * or wait on changed_.
 */
#include "label_printer_board.h"

#include <strings.h>

#include <algorithm>

#include "sim/catalog.h"
#include "sim/io.h"
#include "sim/terminal.h"

namespace sim {
namespace {

constexpr std::uint16_t kRefusal = 0x800D;
constexpr std::uint16_t kLabelElements = 0x5006;
constexpr std::uint16_t kPrint = 0x5004;
constexpr std::uint16_t kEpsonBlocks = 0x501C;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDc2 = 0x12;
constexpr std::uint16_t kUpdateProductId = 0x05CB;

// The fixed block commands only. Font commands are added at run time, so Answer looks in
// font_commands_ as well.
bool is_block_command(std::uint16_t code) {
    return code == kLabelElements || code == kEpsonBlocks || code == 0x981E || code == 0x981F ||
           code == 0x9820;
}

// The label elements of a transfer: per element its type, index, text length (big-endian), four
// zero bytes and the text.
PrintedLabel decode_elements(const Bytes &data) {
    PrintedLabel label;
    std::size_t at = 0;
    // Each round takes one element: 01 02 00 03, four zeros and "abc" give type 1, index 2 and a
    // text of 3 bytes, and move on by 11. A fault ends the walk but keeps the elements decoded
    // before it.
    while (at < data.size()) {
        if (data.size() - at < 8) {
            label.fault = "an element header cut short at byte " + std::to_string(at);
            return label;
        }
        const std::size_t length = (static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3];
        if (data[at + 4] != 0 || data[at + 5] != 0 || data[at + 6] != 0 || data[at + 7] != 0) {
            label.fault = "element header bytes 4 to 7 not zero at byte " + std::to_string(at);
            return label;
        }
        // Compares with what is left after the header, which the check above has shown to be at
        // least 8 bytes, so the subtraction cannot wrap.
        if (data.size() - at - 8 < length) {
            label.fault = "an element text cut short at byte " + std::to_string(at);
            return label;
        }
        LabelElement e;
        e.type = data[at];
        e.index = data[at + 1];
        e.text.assign(data.begin() + static_cast<long>(at + 8),
                      data.begin() + static_cast<long>(at + 8 + length));
        label.elements.push_back(std::move(e));
        at += 8 + length;
    }
    return label;
}

// Appends zeroed rows below what is printed. A row is width / 8 bytes, 48 for the 384 dots of a
// label, so 10 rows add 480 bytes. Zero or negative counts are ignored and the paper never
// shrinks.
void add_rows(Receipt &paper, int rows) {
    if (rows <= 0) return;
    paper.rows += rows;
    paper.dots.resize(static_cast<std::size_t>(paper.rows) * (paper.width / 8), 0);
}

Receipt blank_paper() {
    Receipt r;
    r.width = kLabelReceiptDots;
    return r;
}

// The monospace font of fonts-dejavu-core, which the demo's installation brings.
constexpr const char *kLabelFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Draws a label's text, a line an element, in the DejaVu monospace font on white paper as wide as the
// board's, 1 bit deep, with ImageMagick; false when that fails.
bool save_label_png(const std::string &text, const std::string &path) {
    // ImageMagick expands "%" escapes in a label's text: doubled, each stands for itself.
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    const std::string label = "label:" + escaped;
    const std::string width = std::to_string(kLabelReceiptDots) + "x";
    // Texts wider than the paper are cut at its edge, as the paper cuts them.
    return RunProgram({"convert", "-background", "white", "-fill", "black", "-font", kLabelFont, "-pointsize",
                       "20", label, "-gravity", "northwest", "-extent", width, "-monochrome", path});
}

}  // namespace

// The paper gets its width here, so rows can be added before the first Initialise command has
// come.
LabelPrinterBoard::LabelPrinterBoard() : paper_(blank_paper()) {}

// An empty directory turns saving off: the print command then prepares no picture.
void LabelPrinterBoard::SaveLabelsTo(std::string dir) {
    std::lock_guard<std::mutex> hold(lock_);
    save_dir_ = std::move(dir);
}

// A path is listed only after its picture was written, so this can lag behind Labels() or stay
// shorter when drawing fails.
std::vector<std::string> LabelPrinterBoard::SavedLabels() const {
    std::lock_guard<std::mutex> hold(lock_);
    return saved_labels_;
}

std::vector<PrintedLabel> LabelPrinterBoard::Labels() const {
    std::lock_guard<std::mutex> hold(lock_);
    return labels_;
}

// Returns true at once when n labels are there already, false on timeout. The wait gives up lock_,
// which lets Answer add labels meanwhile.
bool LabelPrinterBoard::WaitForLabels(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return labels_.size() >= n; });
}

std::vector<BlockTransfer> LabelPrinterBoard::Transfers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return transfers_;
}

// Holds only commands whose payload size was accepted; a refused one leaves no entry.
std::vector<std::pair<std::uint16_t, Bytes>> LabelPrinterBoard::Commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
}

void LabelPrinterBoard::SetMsbInfo(const Bytes &reply) {
    std::lock_guard<std::mutex> hold(lock_);
    msb_ = reply;
}

// Replaces whatever is left of an earlier script, unlike SilenceHost, whose counts add up.
void LabelPrinterBoard::ScriptBlocks(std::vector<BlockAnswer> answers) {
    std::lock_guard<std::mutex> hold(lock_);
    block_script_.assign(answers.begin(), answers.end());
}

void LabelPrinterBoard::SilenceHost(int group, int command, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    silent_host_[{group, command}] += count;
}

// Adds to the set, so earlier font commands stay valid. A code that has its own case in Answer is
// handled there and never gets as far as this set.
void LabelPrinterBoard::AddFontCommand(std::uint16_t command) {
    std::lock_guard<std::mutex> hold(lock_);
    font_commands_.insert(command);
}

void LabelPrinterBoard::SetSensors(const Bytes &reply) {
    std::lock_guard<std::mutex> hold(lock_);
    sensors_ = reply;
}

std::vector<PrintCommand> LabelPrinterBoard::EpsonCommands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return epson_;
}

bool LabelPrinterBoard::WaitForEpsonCommands(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return epson_.size() >= n; });
}

Receipt LabelPrinterBoard::Paper() const {
    std::lock_guard<std::mutex> hold(lock_);
    return paper_;
}

int LabelPrinterBoard::EpsonMode() const {
    std::lock_guard<std::mutex> hold(lock_);
    return epson_mode_;
}

int LabelPrinterBoard::SelfTests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return self_tests_;
}

// Must not hold lock_ itself, because Paper() takes it and the mutex is not recursive. The picture
// is made from the copy, off the lock.
bool LabelPrinterBoard::SavePaperPng(const std::string &path) const {
    return SaveReceiptPng(Paper(), path);
}

bool LabelPrinterBoard::InUpdateMode() const {
    std::lock_guard<std::mutex> hold(lock_);
    return update_mode_;
}

Bytes LabelPrinterBoard::FirmwareImage() const {
    std::lock_guard<std::mutex> hold(lock_);
    Bytes image;
    int expected = 0;
    // The map runs in ascending block number, so the order of arrival does not matter: with blocks
    // 0, 1 and 3 held, the image is 0 and 1.
    for (const auto &[number, block] : firmware_) {
        if (number != expected++) break;  // a gap ends what the board can use
        image.insert(image.end(), block.begin(), block.end());
    }
    return image;
}

std::vector<std::uint16_t> LabelPrinterBoard::UpdateCommands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return update_commands_;
}

std::optional<std::uint16_t> LabelPrinterBoard::Checksum() const {
    std::lock_guard<std::mutex> hold(lock_);
    return checksum_;
}

// Compares the low 16 bits of the byte sum with the value the host sent: 512 bytes of 0xFF sum to
// 130560, which leaves 0xFE00. False as long as no checksum has come. Image and checksum are read
// under two separate locks, so the answer is meaningful once the update has finished.
bool LabelPrinterBoard::ChecksumMatches() const {
    const Bytes image = FirmwareImage();
    unsigned sum = 0;
    for (std::uint8_t b : image) sum += b;
    const auto got = Checksum();
    return got && *got == static_cast<std::uint16_t>(sum);
}

bool LabelPrinterBoard::UpdateDone() const {
    std::lock_guard<std::mutex> hold(lock_);
    return update_done_;
}

bool LabelPrinterBoard::WaitForUpdateDone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return update_done_; });
}

// The hook is called while Answer holds lock_. It must not call back into a method of this class
// that takes the lock, or the board's thread deadlocks.
void LabelPrinterBoard::OnChecksum(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    on_checksum_ = std::move(hook);
}

// Hands out events in the order they were queued, each once; None means the timeout passed without
// one.
LabelPrinterBoard::Event LabelPrinterBoard::NextEvent(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, timeout, [&] { return !events_.empty(); })) return Event::None;
    const Event e = events_.front();
    events_.erase(events_.begin());
    return e;
}

// Files one block under its command's open transfer. The caller holds lock_. Different commands
// can have transfers open side by side, since open_transfer_ is keyed by code.
void LabelPrinterBoard::Block(const BoardRequest &r) {
    auto open = open_transfer_.find(r.code);
    if (r.p1 == 0 || open == open_transfer_.end()) {
        BlockTransfer t;
        t.command = r.code;
        t.p2 = r.p2;
        transfers_.push_back(std::move(t));
        // Keeps an index and not a pointer, because transfers_ moves its elements when it grows.
        open = open_transfer_.insert_or_assign(r.code, transfers_.size() - 1).first;
    }
    BlockTransfer &t = transfers_[open->second];
    const bool repeat = !t.sequence.empty() && t.sequence.back() == r.p1;
    // Counts from the last number received, not from the last good one: after 0 and 2 the next due
    // is 3, so one gap gives one fault.
    const std::uint16_t next = t.sequence.empty() ? 0 : static_cast<std::uint16_t>(t.sequence.back() + 1);
    t.sequence.push_back(r.p1);
    t.sizes.push_back(r.payload.size());
    // sizes already ends with this block, so the entry before it is the earlier copy. With sizes
    // 256, 100, 100 the data shrinks from 356 to 256 bytes before the new 100 are added.
    if (repeat) {
        // A retry of the block the board took already (its acknowledgement was lost): it replaces it.
        t.data.resize(t.data.size() - t.sizes[t.sizes.size() - 2]);
    } else if (r.p1 != next && t.fault.empty()) {
        // Only the first fault is kept; the data is still taken, so the transfer shows all that
        // came.
        t.fault = "block " + std::to_string(r.p1) + " where " + std::to_string(next) + " was due";
    }
    t.data.insert(t.data.end(), r.payload.begin(), r.payload.end());
    if (r.code == kEpsonBlocks && !repeat) Epson(r.payload);
}

// Carries one decoded command over to the paper. Kinds without an effect on it fall to the default
// and are only recorded by Epson.
void LabelPrinterBoard::Apply(const PrintCommand &c) {
    switch (c.kind) {
        case PrintCommandKind::Initialise:
            paper_ = blank_paper();
            break;
        case PrintCommandKind::Raster: {
            // Taken before the rows are added, as it is the row where the image starts.
            const int first = paper_.rows;
            add_rows(paper_, c.rows);
            // Source rows are row_bytes apart and begin after the 8-byte command header, paper
            // rows are 48 bytes apart. At 60 bytes a row, 48 are copied and 12 cut off; at 20, the
            // other 28 stay zero.
            const int copy = std::min(c.row_bytes, kLabelReceiptDots / 8);
            for (int y = 0; y < c.rows; ++y) {
                std::copy_n(c.bytes.begin() + 8 + static_cast<long>(y) * c.row_bytes, copy,
                            paper_.dots.begin() + static_cast<long>(first + y) * (kLabelReceiptDots / 8));
            }
            break;
        }
        case PrintCommandKind::FeedDots:
            add_rows(paper_, c.value);
            break;
        case PrintCommandKind::FeedLines:
            add_rows(paper_, c.value * kLineRows);
            break;
        default:
            break;
    }
}

// Takes complete commands off the stream; ESC = n and DC2 T are the board's own, the rest is ESC/POS
// as the receipt printer decodes it.
void LabelPrinterBoard::Epson(std::span<const std::uint8_t> bytes) {
    // Commands may be split anywhere between blocks or raw writes, so bytes are collected first.
    // ESC = arriving without its n stays here and is completed by the next call. The caller holds
    // lock_.
    epson_stream_.insert(epson_stream_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (at < epson_stream_.size()) {
        // Points into epson_stream_, which is why nothing is erased until the loop has ended.
        const std::span<const std::uint8_t> rest(epson_stream_.data() + at, epson_stream_.size() - at);
        // The board's own commands are picked out before the general decoder sees them.
        if (rest[0] == kEsc && rest.size() >= 2 && rest[1] == 0x3D) {
            if (rest.size() < 3) break;
            epson_mode_ = rest[2];
            PrintCommand c;
            c.bytes.assign(rest.begin(), rest.begin() + 3);
            c.value = rest[2];
            epson_.push_back(std::move(c));
            at += 3;
            continue;
        }
        if (rest[0] == kDc2) {
            if (rest.size() < 2) break;
            PrintCommand c;
            c.bytes.assign(rest.begin(), rest.begin() + 2);
            if (rest[1] == 0x54) {
                ++self_tests_;
            } else {
                // The pair is still consumed, so decoding goes on behind it and the fault stays
                // visible in the records.
                c.fault = "DC2 without T";
            }
            epson_.push_back(std::move(c));
            at += 2;
            continue;
        }
        const long length = PrintCommandLength(rest);
        if (length > kMaxCommandBytes) {
            // A command claiming more than the printer takes: what is held of the stream is noise.
            at = epson_stream_.size();
            break;
        }
        // No whole command yet: the remaining bytes are kept for the next call.
        if (length <= 0) break;
        PrintCommand c = DecodePrintCommand(rest.first(static_cast<std::size_t>(length)));
        Apply(c);
        epson_.push_back(std::move(c));
        at += static_cast<std::size_t>(length);
    }
    // Drops only what was consumed, up to the start of an incomplete command.
    epson_stream_.erase(epson_stream_.begin(), epson_stream_.begin() + static_cast<long>(at));
    changed_.notify_all();
}

// Runs the update as a small state machine: command 0 enters update mode, 32 and up carry blocks,
// 1 brings the checksum and leaves the mode. An empty result means no reply is sent. The caller
// holds lock_.
std::optional<Bytes> LabelPrinterBoard::Update(const BoardRequest &r) {
    const Bytes ack{0x02};
    // Recorded before any check, so unanswered requests show up too.
    update_commands_.push_back(r.command);
    if (r.command == 0) {
        if (r.payload[0] != 0x66 || r.payload[1] != 0xFE || r.payload[2] != 0x00) return std::nullopt;
        update_mode_ = true;
        // A new update starts from nothing, so blocks of an aborted one cannot mix into its image.
        firmware_.clear();
        checksum_.reset();
        update_done_ = false;
        return ack;
    }
    if (!update_mode_) return std::nullopt;  // blocks and checksum only in update mode
    if (r.command >= 32) {
        // Command 32 carries block 0, 33 block 1 and so on. A block sent again overwrites its
        // earlier copy.
        firmware_[r.command - 32] = r.payload;
        return ack;
    }
    if (r.command == 1) {
        // Low byte first: 34 12 gives 0x1234.
        checksum_ = static_cast<std::uint16_t>(r.payload[0] | (r.payload[1] << 8));
        if (on_checksum_) on_checksum_();
        // Set whether or not the checksum fits the image; ChecksumMatches tells the two apart.
        update_done_ = true;
        update_mode_ = false;
        return ack;
    }
    return std::nullopt;
}

// The result has two levels: an empty outer optional means the request is not handled here, an
// empty inner one means it was taken but gets no reply. The outer level is tested by the caller of
// the extension, so the two must not be swapped.
std::optional<std::optional<Bytes>> LabelPrinterBoard::Answer(const BoardRequest &r) {
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<Bytes> answer;
    if (r.host) {
        // Checked before the group, so that groups this class does not otherwise handle can be
        // silenced as well.
        const auto silent = silent_host_.find({r.group, r.command});
        if (silent != silent_host_.end() && silent->second > 0) {
            --silent->second;
            // The silenced request is noted but not carried out: a silenced firmware block does
            // not reach the image.
            if (r.group == 15) update_commands_.push_back(r.command);
            return std::optional<Bytes>{};
        }
        if (r.group != 15) return std::nullopt;
        answer = Update(r);
        changed_.notify_all();
        return answer;
    }
    if (r.start != 0xAA) return std::nullopt;
    const Bytes ack = board_kesp_frame(0xAA, r.code, 0, 0);
    auto with = [&r](const Bytes &payload) { return board_kesp_frame(0xAA, r.code, 0, 0, payload); };
    switch (r.code) {
        case kPrint: {
            PrintedLabel label;
            // The element transfer stays open after printing, so a second print without new
            // elements gives the same label again.
            const auto open = open_transfer_.find(kLabelElements);
            if (open == open_transfer_.end()) {
                label.fault = "print without label elements";
            } else {
                label = decode_elements(transfers_[open->second].data);
            }
            if (!save_dir_.empty()) {
                std::string text;
                for (const LabelElement &e : label.elements) {
                    if (!text.empty()) text += '\n';
                    text += std::to_string(e.type) + "." + std::to_string(e.index) + " " + e.text;
                }
                // The fault becomes the last line, so the saved picture shows it below the
                // elements that did decode.
                if (!label.fault.empty()) text += (text.empty() ? "" : "\n") + label.fault;
                // The label is added to labels_ just below, hence the + 1: the first one is
                // label-1.png. Drawing is left to Written, so the acknowledgement does not wait
                // for it.
                label_to_save_.emplace(save_dir_ + "/label-" + std::to_string(labels_.size() + 1) + ".png",
                                       text);
            }
            labels_.push_back(std::move(label));
            answer = ack;
            break;
        }
        case 0x5002:
        case 0x5003:
        case 0x5009:
        case 0x500A:
        case 0x500B:
        case 0x500C:
        case 0x5014:
        case 0x501B: {
            const bool bare = r.code == 0x5002 || r.code == 0x500C || r.code == 0x5014;
            const bool one_byte = !bare && r.code != 0x5003;
            // Three payload rules: the bare codes take no byte, 0x5003 none or one, the others
            // exactly one.
            const bool fits =
                r.code == 0x5003 ? r.payload.size() <= 1 : r.payload.size() == (one_byte ? 1U : 0U);
            if (!fits) {
                answer = board_kesp_frame(0xAA, kRefusal, 0, 0);
                break;
            }
            commands_.emplace_back(r.code, r.payload);
            answer = ack;
            break;
        }
        case 0x5013:
            answer = with(msb_);
            break;
        case 0xA080:
            answer = with(sensors_);
            break;
        default:
            if (!is_block_command(r.code) && font_commands_.count(r.code) == 0) return std::nullopt;
            // A block holds 1 to 256 bytes. One outside that is refused before it uses up a script
            // entry or touches a transfer.
            if (r.payload.empty() || r.payload.size() > 256) {
                answer = board_kesp_frame(0xAA, kRefusal, 0, 0);
                break;
            }
            BlockAnswer how = BlockAnswer::Ack;
            if (!block_script_.empty()) {
                how = block_script_.front();
                block_script_.pop_front();
            }
            if (how == BlockAnswer::Refuse) {
                // A refused block is recorded as seen but not taken.
                BoardRequest seen = r;
                // With no payload the number enters the sequence with size 0. A retry of the same
                // number above 0 then replaces zero bytes and adds its own to the data.
                seen.payload.clear();
                Block(seen);
                answer = board_kesp_frame(0xAA, kRefusal, 0, 0);
                break;
            }
            Block(r);
            // A silent block has been taken in full and only its acknowledgement is missing, as if
            // that had been lost on the way.
            answer = how == BlockAnswer::Ack ? std::optional<Bytes>(ack) : std::nullopt;
            break;
    }
    changed_.notify_all();
    return answer;
}

// Tells how many bytes the command at the head takes, 0 while ESC = or DC2 is incomplete. The
// lengths must agree with those Epson uses. It touches no member and so takes no lock; buffered
// must hold at least one byte.
long LabelPrinterBoard::RawLength(std::span<const std::uint8_t> buffered) {
    if (buffered[0] == kEsc && buffered.size() >= 2 && buffered[1] == 0x3D)
        return buffered.size() >= 3 ? 3 : 0;
    if (buffered[0] == kDc2) return buffered.size() >= 2 ? 2 : 0;
    return PrintCommandLength(buffered);
}

void LabelPrinterBoard::Raw(std::span<const std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    Epson(bytes);
}

void LabelPrinterBoard::Written(const BoardRequest &r) {
    // A label to save is drawn once its acknowledgement is out, off the lock.
    std::optional<std::pair<std::string, std::string>> to_save;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Takes the pending label out, so it is drawn once even though Written runs for later
        // requests too.
        to_save.swap(label_to_save_);
    }
    if (to_save && save_label_png(to_save->second, to_save->first)) {
        std::lock_guard<std::mutex> hold(lock_);
        saved_labels_.push_back(to_save->first);
    }
    // Only the start of an update and its checksum concern the USB side; firmware blocks raise no
    // event.
    if (!r.host || r.group != 15 || (r.command != 0 && r.command != 1)) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(r.command == 0 ? Event::EnteredUpdate : Event::UpdateDone);
    }
    changed_.notify_all();
}

UsbLabelBoard::UsbLabelBoard(Terminal &terminal, UsbDeviceSpec desc)
    : terminal_(terminal), desc_(std::move(desc)), printer_(std::make_shared<LabelPrinterBoard>()) {
    PlugAs(false);
    // Started last, when the first device is plugged and the members the thread uses are ready.
    runner_ = std::thread([this] { Run(); });
}

UsbLabelBoard::~UsbLabelBoard() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    // Joined before unplugging: a runner still at work could otherwise plug a new device after the
    // last Unplug.
    runner_.join();
    Unplug();
}

LabelScaleBoardModel *UsbLabelBoard::board() const {
    std::lock_guard<std::mutex> hold(lock_);
    return board_;
}

std::shared_ptr<UsbDevice> UsbLabelBoard::device() const {
    std::lock_guard<std::mutex> hold(lock_);
    return device_;
}

// Read by the runner after the normal device has left the bus, so a change made before that
// applies to the update in progress.
void UsbLabelBoard::SetUpdateDeviceDelay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard<std::mutex> hold(lock_);
    delay_ = delay;
}

int UsbLabelBoard::NormalPlugs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return normal_plugs_;
}

int UsbLabelBoard::UpdatePlugs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return update_plugs_;
}

bool UsbLabelBoard::WaitForNormalPlugs(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return normal_plugs_ >= n; });
}

// Moving the device out under the lock makes a second call find nothing and do nothing. The
// terminal is called after the lock is released.
void UsbLabelBoard::Unplug() {
    std::shared_ptr<UsbDevice> device;
    {
        std::lock_guard<std::mutex> hold(lock_);
        device = std::move(device_);
        device_.reset();
        board_ = nullptr;
    }
    if (device) terminal_.Unplug(device);
}

void UsbLabelBoard::PlugAs(bool update) {
    UsbDeviceSpec desc = desc_;
    if (update) {
        desc.product = "Update-Printer";
        desc.product_id = kUpdateProductId;
    }
    auto device = terminal_.Plug(desc);
    // Each plug gets a new board model but the same printer_, so labels, firmware blocks and
    // scripts carry over from one device to the next.
    auto &board = terminal_.Attach<LabelScaleBoardModel>(*device, 0);
    board.SetStreaming(false);
    board.SetExtension(printer_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        device_ = device;
        board_ = &board;
        // Counted only once the board is attached and stored, so whoever waits for a plug finds
        // board() and device() set.
        ++(update ? update_plugs_ : normal_plugs_);
        // A board whose given product name is already "Update-Printer", in any case of letters,
        // counts as being in update form from its first plug.
        plugged_as_update_ =
            update || (desc.product && strcasecmp(desc.product->c_str(), "Update-Printer") == 0);
    }
    changed_.notify_all();
}

void UsbLabelBoard::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_) return;
        }
        // The short timeout brings the loop back to stop_ about every 50 ms when nothing happens.
        const LabelPrinterBoard::Event event = printer_->NextEvent(std::chrono::milliseconds(50));
        if (event == LabelPrinterBoard::Event::None) continue;
        if (event == LabelPrinterBoard::Event::EnteredUpdate && plugged_as_update_) continue;  // already
        // The board restarts once the host has read its acknowledgement.
        for (;;) {
            std::shared_ptr<UsbDevice> device = this->device();
            UsbInterface *node = device ? device->Interface(0) : nullptr;
            // Unplugging earlier could take the acknowledgement away before the host has read it.
            // A device that is already gone ends the wait too.
            if (node == nullptr || node->InputDrained()) break;
            std::unique_lock<std::mutex> hold(lock_);
            // Serves as the 1 ms pause between two looks and as the way out when the object is
            // being destroyed.
            if (changed_.wait_for(hold, std::chrono::milliseconds(1), [this] { return stop_; })) return;
        }
        Unplug();
        // The normal board returns at once; the delay below applies only to the update device.
        if (event == LabelPrinterBoard::Event::UpdateDone) {
            PlugAs(false);
            continue;
        }
        std::optional<std::chrono::milliseconds> delay;
        {
            std::unique_lock<std::mutex> hold(lock_);
            delay = delay_;
            if (!delay) {
                changed_.wait(hold, [this] { return stop_; });  // a board that never comes back
                return;
            }
            // Sleeps for the delay but wakes early on stop. The lock is released before PlugAs,
            // which takes it again.
            if (changed_.wait_for(hold, *delay, [this] { return stop_; })) return;
        }
        PlugAs(true);
    }
}

// The serial counterpart of UsbLabelBoard, without a runner: an update changes the printer's
// state, but the line stays attached throughout.
LabelScaleBoardModel &AttachSerialLabelBoard(Terminal &terminal, const std::shared_ptr<SerialPeer> &line,
                                             const std::shared_ptr<LabelPrinterBoard> &printer) {
    auto &board = terminal.Attach<LabelScaleBoardModel>(*line, line);
    board.SetStreaming(false);
    board.SetExtension(printer);
    return board;
}

namespace {

// The initialiser registers the preset during static initialisation; the bool exists only to give
// that call a place.
const bool kUsbPreset =
    RegisterPreset({"label-printer-usb", "label scale board with its label printer and update mode on USB",
                    [](Terminal &t, const std::string &) {
                        auto board = std::make_shared<UsbLabelBoard>(t);
                        board->printer().SaveLabelsTo(Settings().save_receipts_dir);
                        // The terminal is given the shared pointer because the destructor unplugs
                        // the device, and it would run at the end of this lambda if no owner were
                        // left.
                        t.Keep(board);
                    }});

const bool kSerialPreset = RegisterPreset(
    {"label-printer",
     "label scale board with its label printer on a serial line (ARG: the port, default /dev/ttyS2)",
     [](Terminal &t, const std::string &arg) {
         auto line = t.AddSerial(arg.empty() ? "/dev/ttyS2" : arg);
         auto printer = std::make_shared<LabelPrinterBoard>();
         // Set before the board is attached, so that the first label printed is covered.
         printer->SaveLabelsTo(Settings().save_receipts_dir);
         AttachSerialLabelBoard(t, line, printer);
     }});

}  // namespace

}  // namespace sim
