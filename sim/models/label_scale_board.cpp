/*
 * Simulates the device end of a label scale link: it cuts incoming bytes into frames, checks them,
 * runs their commands on a small weighing state, and sends answers and timed weight reports.
 * FrameLength finds where a unit ends, then Reply decodes it, gets an answer from the extension or
 * from Answer, applies a scripted fault and queues the result. RunLine, on the thread started by
 * the constructor, does the writing, taking the earliest due queue entry or a fresh report. The
 * state, queue, faults and counters are shared under lock_, and changed_ wakes both that thread
 * and waiting callers.
 */
#include "label_scale_board.h"

#include <termios.h>

#include <algorithm>
#include <cctype>

#include "sim/catalog.h"
#include "sim/io.h"

namespace sim {
namespace {

constexpr std::uint16_t kRefusal = 0x800D;
constexpr std::uint16_t kWeightReport = 0x8300;
constexpr std::uint16_t kLabelStatus = 0x5007;
// One start byte, 37 groups of 8 bytes, 3 sum bytes and one end byte: 1 + 296 + 3 + 1 = 301.
constexpr std::size_t kHostFrame = 301;
// Group, two command bytes and 256 data bytes. 259 is also 37 * 7, so the block fills its
// seven-byte groups exactly.
constexpr std::size_t kHostBlock = 259;

// Reads f[0] to f[12] without a size check, so the caller must have at least 13 bytes.
bool header_sum_ok(std::span<const std::uint8_t> f) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 12; ++i) sum += f[i];
    return (sum & 0xFF) == f[12];
}

Bytes default_device_info() {
    Bytes info(256);
    // The factor 7 is odd, so the filler takes 256 different values modulo 256, and a field read
    // at a wrong offset gives a different number. The fixed fields below overwrite parts of it.
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i * 7 + 1);
    info[23] = 0x21;  // version 2.105
    info[24] = 0x05;
    info[26] = 192;
    info[27] = 168;
    info[28] = 1;
    info[29] = 77;
    // Packed decimal, one digit in each half byte: 0x59 means 59, not 89.
    info[64] = 0x20;  // 2026-12-31 23:59:58
    info[65] = 0x26;
    info[66] = 0x12;
    info[67] = 0x31;
    info[68] = 0x23;
    info[69] = 0x59;
    info[70] = 0x58;
    info[76] = 'M';  // firmware tag
    info[77] = '3';
    info[78] = 0x01;
    info[79] = 0x02;
    return info;
}

}  // namespace

UsbDeviceSpec LabelScaleBoardSpec(std::string serial) {
    return PrinterDeviceSpec(kScaleBoardVendorId, kScaleBoardProductId, "Label Scale", "Torvi",
                             std::move(serial));
}

// CRC-16 with polynomial 0x1021, start value 0, highest bit first and no final inversion. The
// single byte 0x01 is shifted up to 0x8000 and then gives 0x1021. A length of 0 gives 0.
std::uint16_t board_crc16(const std::uint8_t *data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Builds a 13-byte header, followed by payload and CRC only when there is a payload, so a frame is
// 13 or payload + 15 bytes long. The address word is left at 0, the value decode_board_request
// demands. The length field has 16 bits, so a payload must not exceed 65535 bytes.
Bytes board_kesp_frame(std::uint8_t start, std::uint16_t code, std::uint16_t p1, std::uint8_t p2,
                       const Bytes &payload) {
    Bytes f = {start,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(code >> 8),
               static_cast<std::uint8_t>(code),
               static_cast<std::uint8_t>(p1 >> 8),
               static_cast<std::uint8_t>(p1),
               p2,
               static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size())};
    // The sum is taken before its own byte is appended, so it covers exactly the first 12 bytes.
    // Start 0xAA with code 0x500F and no payload gives 0xAA + 0x50 + 0x0F = 0x109, stored as 0x09.
    unsigned sum = 0;
    for (std::uint8_t b : f) sum += b;
    f.push_back(static_cast<std::uint8_t>(sum));
    if (!payload.empty()) {
        f.insert(f.end(), payload.begin(), payload.end());
        const std::uint16_t crc = board_crc16(payload.data(), payload.size());
        f.push_back(static_cast<std::uint8_t>(crc >> 8));
        f.push_back(static_cast<std::uint8_t>(crc));
    }
    return f;
}

// Packs the block so that each byte between the start 0x03 and the end 0x04 has bit 7 set and
// cannot be mistaken for either of them. Data beyond 256 bytes is cut off, and shorter data is
// padded with zeros.
Bytes board_host_frame(std::uint8_t group, std::uint16_t command, const Bytes &data) {
    Bytes plain(kHostBlock, 0);
    plain[0] = group;
    // The command goes low byte first here, unlike the fields of a Kesp frame.
    plain[1] = static_cast<std::uint8_t>(command);
    plain[2] = static_cast<std::uint8_t>(command >> 8);
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 256), plain.begin() + 3);
    unsigned sum = 0;
    for (std::uint8_t b : plain) sum += b;
    // Filling with 0x80 sets bit 7 in advance in the bytes that collect the high bits, so the loop
    // only has to add bits 0 to 6.
    Bytes f(kHostFrame, 0x80);
    f[0] = 0x03;
    f[300] = 0x04;
    // Seven plain bytes become seven bytes with their low bits plus an eighth holding their top
    // bits. Plain byte 10 has g = 1 and r = 3, so it goes to f[12], and its top bit to bit 3 of
    // f[16].
    for (std::size_t i = 0; i < kHostBlock; ++i) {
        const std::size_t g = i / 7;
        const std::size_t r = i % 7;
        f[8 * g + 1 + r] = static_cast<std::uint8_t>(0x80 | (plain[i] & 0x7F));
        if ((plain[i] & 0x80) != 0) f[8 * g + 8] = static_cast<std::uint8_t>(f[8 * g + 8] | (1U << r));
    }
    // The sum is sent modulo 65536 in the same seven-bit form, with both top bits in f[299]. A sum
    // of 0x0182 is sent as 0x82, 0x81, 0x81.
    const std::uint8_t lo = static_cast<std::uint8_t>(sum & 0xFF);
    const std::uint8_t hi = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    f[297] = static_cast<std::uint8_t>(0x80 | (lo & 0x7F));
    f[298] = static_cast<std::uint8_t>(0x80 | (hi & 0x7F));
    f[299] = static_cast<std::uint8_t>(0x80 | ((lo & 0x80) != 0 ? 1 : 0) | ((hi & 0x80) != 0 ? 2 : 0));
    return f;
}

// Expects exactly one whole frame. On failure valid stays false and fault gives the reason, while
// wire and the fields decoded up to that point are kept.
BoardRequest decode_board_request(std::span<const std::uint8_t> wire) {
    BoardRequest r;
    r.wire.assign(wire.begin(), wire.end());
    auto reject = [&r](const char *why) {
        r.fault = why;
        return r;
    };
    if (wire.empty()) return reject("empty");
    if (wire[0] == 0x03) {
        r.host = true;
        // The size is compared first, so the index 300 and those in the loop below exist.
        if (wire.size() != kHostFrame || wire[300] != 0x04) return reject("host frame without its end byte");
        Bytes plain(kHostBlock);
        for (std::size_t i = 0; i < kHostBlock; ++i) {
            const std::size_t g = i / 7;
            const std::size_t r7 = i % 7;
            if ((wire[8 * g + 1 + r7] & 0x80) == 0 || (wire[8 * g + 8] & 0x80) == 0)
                return reject("host frame byte without bit 7");
            plain[i] = static_cast<std::uint8_t>((wire[8 * g + 1 + r7] & 0x7F) |
                                                 ((wire[8 * g + 8] >> r7) & 1 ? 0x80 : 0));
        }
        unsigned sum = 0;
        for (std::uint8_t b : plain) sum += b;
        const unsigned got = (wire[297] & 0x7F) | ((wire[299] & 1) ? 0x80 : 0) |
                             (((wire[298] & 0x7F) | ((wire[299] & 2) ? 0x80 : 0)) << 8);
        // 259 bytes of 0xFF add up to 66045, more than 16 bits hold, so the local sum is cut to
        // the width that was sent.
        if ((sum & 0xFFFF) != got) return reject("host frame sum mismatch");
        r.group = plain[0];
        r.command = static_cast<std::uint16_t>(plain[1] | (plain[2] << 8));
        r.payload.assign(plain.begin() + 3, plain.end());
        r.valid = true;
        return r;
    }
    // Kesp frames begin with one of two start bytes. Answer uses the byte to choose between two
    // separate command sets.
    if (wire[0] != 0xAA && wire[0] != 0xAB) return reject("unknown start byte");
    if (wire.size() < 13) return reject("shorter than a header");
    if (!header_sum_ok(wire)) return reject("header sum mismatch");
    const std::size_t p = (static_cast<std::size_t>(wire[10]) << 8) | wire[11];
    // A frame without payload has no CRC either, hence 13 rather than 15. One payload byte makes a
    // frame of 16.
    if (wire.size() != (p == 0 ? 13 : p + 15)) return reject("length does not match the frame");
    r.start = wire[0];
    r.address = (static_cast<std::uint32_t>(wire[1]) << 24) | (wire[2] << 16) | (wire[3] << 8) | wire[4];
    r.code = static_cast<std::uint16_t>((wire[5] << 8) | wire[6]);
    r.p1 = static_cast<std::uint16_t>((wire[7] << 8) | wire[8]);
    r.p2 = wire[9];
    if (p > 0) {
        r.payload.assign(wire.begin() + 13, wire.begin() + 13 + static_cast<long>(p));
        const std::uint16_t crc = board_crc16(r.payload.data(), p);
        // The CRC follows the payload high byte first and covers the payload alone, since the
        // header has its own sum.
        if (wire[13 + p] != (crc >> 8) || wire[14 + p] != (crc & 0xFF)) return reject("CRC mismatch");
    }
    if (r.address != 0) return reject("address word not 0");
    r.valid = true;
    return r;
}

LabelScaleBoardModel::LabelScaleBoardModel(std::shared_ptr<SerialPeer> line)
    : DeviceModel(ReportIds::Keep), line_(std::move(line)), device_info_(default_device_info()) {
    // The reply starts as a copy of the ID but is a separate value, so SetEcrIdReply can change
    // what is answered without touching EcrId.
    ecr_reply_.assign(ecr_id_.begin(), ecr_id_.end());
    // Started in the body, when all members are initialised, because RunLine uses them at once.
    writer_ = std::thread([this] { RunLine(); });
}

LabelScaleBoardModel::~LabelScaleBoardModel() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under lock_ so that RunLine cannot test stop_, miss the notification and then wait
        // with nobody left to wake it.
        stop_ = true;
    }
    changed_.notify_all();
    // The thread uses this object's members and must have ended before they are destroyed.
    writer_.join();
    Stop();
}

int LabelScaleBoardModel::LineSpeed() const {
    // Without a line, or with nothing present on it, the speed is 0, which Reply takes as no line
    // time to wait for.
    if (!line_ || !line_->present()) return 0;
    return static_cast<int>(sim::LineSpeed(line_->Termios()));
}

void LabelScaleBoardModel::SetWeight(const BoardWeight &weight) {
    std::lock_guard<std::mutex> hold(lock_);
    // Needs no wake-up: the record is built when a report or answer is made, so the next one
    // carries the new weight.
    weight_ = weight;
}

BoardWeight LabelScaleBoardModel::Weight() const {
    std::lock_guard<std::mutex> hold(lock_);
    return weight_;
}

void LabelScaleBoardModel::Put(std::int32_t gross) {
    std::lock_guard<std::mutex> hold(lock_);
    weight_.gross = gross;
}

void LabelScaleBoardModel::SetStreaming(bool on) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        streaming_ = on;
    }
    // With streaming off and nothing queued, the line thread waits without a deadline, so it must
    // be woken to start reports again.
    changed_.notify_all();
}

int LabelScaleBoardModel::ReportRate() const {
    std::lock_guard<std::mutex> hold(lock_);
    return rate_;
}

std::int32_t LabelScaleBoardModel::Tare() const {
    std::lock_guard<std::mutex> hold(lock_);
    return tare_;
}

std::int32_t LabelScaleBoardModel::ZeroOffset() const {
    std::lock_guard<std::mutex> hold(lock_);
    return zero_;
}

int LabelScaleBoardModel::Light() const {
    std::lock_guard<std::mutex> hold(lock_);
    return light_;
}

int LabelScaleBoardModel::DrawerOpenings() const {
    std::lock_guard<std::mutex> hold(lock_);
    return drawer_;
}

std::string LabelScaleBoardModel::EcrId() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ecr_id_;
}

void LabelScaleBoardModel::SetEcrIdReply(const Bytes &id) {
    std::lock_guard<std::mutex> hold(lock_);
    ecr_reply_ = id;
}

void LabelScaleBoardModel::SetDeviceInfo(const Bytes &info) {
    std::lock_guard<std::mutex> hold(lock_);
    device_info_ = info;
}

void LabelScaleBoardModel::SetVersionReply(const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    version_ = bytes;
}

void LabelScaleBoardModel::SetStatusReply(const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = bytes;
}

void LabelScaleBoardModel::SetLabelStatus(const Bytes &payload) {
    std::lock_guard<std::mutex> hold(lock_);
    label_status_ = payload;
}

void LabelScaleBoardModel::Script(const BoardFault &fault) {
    std::lock_guard<std::mutex> hold(lock_);
    // Faults are used up in the order they were scripted, each for count requests. A count of 0 or
    // less adds nothing.
    if (fault.count > 0) faults_.push_back(fault);
}

void LabelScaleBoardModel::SetExtension(std::shared_ptr<BoardExtension> extension) {
    std::lock_guard<std::mutex> hold(lock_);
    extension_ = std::move(extension);
}

std::shared_ptr<BoardExtension> LabelScaleBoardModel::Extension() const {
    std::lock_guard<std::mutex> hold(lock_);
    return extension_;
}

// Takes lock_ itself, so the caller must not hold it.
void LabelScaleBoardModel::Queue(Out out) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(out));
    }
    changed_.notify_all();
}

void LabelScaleBoardModel::SendFrame(const Bytes &frame) {
    // Due at once, but an entry with an earlier due time still goes first. Frames sent this way
    // carry no scripted fault.
    Queue({Clock::now(), frame, false, std::nullopt, std::nullopt});
}

void LabelScaleBoardModel::SendLabelStatusReport(const Bytes &payload) {
    SendFrame(board_kesp_frame(0xAA, kLabelStatus, 0, 0, payload));
}

void LabelScaleBoardModel::SendRaw(const Bytes &bytes) {
    SendFrame(bytes);
}

std::vector<BoardRequest> LabelScaleBoardModel::BoardRequests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void LabelScaleBoardModel::ClearBoardRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

bool LabelScaleBoardModel::WaitForBoardRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Counts the requests held since the last ClearBoardRequests, not all those ever received.
    // Returns false if the timeout passes first.
    return changed_.wait_for(hold, timeout, [&] { return requests_.size() >= n; });
}

std::uint64_t LabelScaleBoardModel::FramesSent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_sent_;
}

bool LabelScaleBoardModel::WaitForFramesSent(std::uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Here n is a total since construction: to wait for one more frame, read FramesSent first and
    // pass that value plus 1.
    return changed_.wait_for(hold, timeout, [&] { return frames_sent_ >= n; });
}

std::uint64_t LabelScaleBoardModel::ReportsSent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_sent_;
}

Clock::time_point LabelScaleBoardModel::LastReportAt() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_report_at_;
}

std::uint64_t LabelScaleBoardModel::ChangedReports() const {
    std::lock_guard<std::mutex> hold(lock_);
    return changed_reports_;
}

Clock::time_point LabelScaleBoardModel::ChangedReportAt() const {
    std::lock_guard<std::mutex> hold(lock_);
    return changed_report_at_;
}

// Returns the unit's length, 0 while more bytes are needed, or -1 when the head is no frame. The
// buffer must not be empty.
long LabelScaleBoardModel::FrameLength(std::span<const std::uint8_t> buffered) {
    const std::uint8_t first = buffered[0];
    if (first == 0x03) return buffered.size() < kHostFrame ? 0 : static_cast<long>(kHostFrame);
    if (first != 0xAA && first != 0xAB) {
        std::lock_guard<std::mutex> hold(lock_);
        return extension_ ? extension_->RawLength(buffered) : -1;  // else line noise before a frame
    }
    if (buffered.size() < 13) return 0;
    // The header sum is checked before the length field is used, so a damaged length cannot make
    // the board wait for up to 65550 bytes.
    if (!header_sum_ok(buffered)) return -1;
    const std::size_t p = (static_cast<std::size_t>(buffered[10]) << 8) | buffered[11];
    const std::size_t total = p == 0 ? 13 : p + 15;
    return buffered.size() < total ? 0 : static_cast<long>(total);
}

// Reads the weighing state without locking, so the caller must hold lock_, as Answer and RunLine
// do.
Bytes LabelScaleBoardModel::WeightRecord() const {
    const std::int32_t net = weight_.gross - zero_ - tare_;
    // Sign and size travel apart, with 24 bits for the size. Gross 1000 with tare 1500 and zero 0
    // is net -500: sign 1, then 0x00, 0x01, 0xF4.
    const std::uint32_t magnitude = static_cast<std::uint32_t>(net < 0 ? -net : net) & 0xFFFFFF;
    return {weight_.status,
            weight_.mode,
            weight_.unit,
            weight_.decimals,
            static_cast<std::uint8_t>(net < 0 ? 1 : 0),
            static_cast<std::uint8_t>(magnitude >> 16),
            static_cast<std::uint8_t>(magnitude >> 8),
            static_cast<std::uint8_t>(magnitude),
            static_cast<std::uint8_t>(weight_.extra1 >> 8),
            static_cast<std::uint8_t>(weight_.extra1),
            0xEE,
            0xEE,
            static_cast<std::uint8_t>(weight_.extra2 >> 8),
            static_cast<std::uint8_t>(weight_.extra2),
            0xEE,
            0xEE};
}

// The board's answer to one request, under lock_; nullopt answers nothing.
std::optional<Bytes> LabelScaleBoardModel::Answer(BoardRequest &r) {
    if (!r.valid) {
        if (r.host) return std::nullopt;  // a host frame that does not decode is ignored
        // The start byte comes from wire because r.start is not yet set when decoding fails in the
        // header.
        return board_kesp_frame(r.wire[0], kRefusal, 0, 0);
    }
    if (r.host) {
        if (r.group != 14) return std::nullopt;
        switch (r.command) {
            case 1:
            case 2:
                // A bare byte, not a frame.
                return Bytes{0x02};
            case 3:
                // A valid host frame has 256 data bytes, so these three exist.
                if (r.payload[0] != 0xFF || r.payload[1] != 0x0F || r.payload[2] != 0x00) return std::nullopt;
                return board_host_frame(14, 3, device_info_);
            default:
                return std::nullopt;
        }
    }
    // An acknowledgement repeats the request's start byte and code with zero parameters and no
    // payload. A refusal differs only in its code.
    const Bytes ack = board_kesp_frame(r.start, r.code, 0, 0);
    const Bytes refusal = board_kesp_frame(r.start, kRefusal, 0, 0);
    auto with = [&r](const Bytes &payload) { return board_kesp_frame(r.start, r.code, 0, 0, payload); };
    if (r.start == 0xAB) {
        switch (r.code) {
            case 0x8001:
                // The rate is the high byte of p1, in reports per second: 0x0A00 asks for 10, the
                // maximum, and 0 stops them.
                if ((r.p1 >> 8) > 10 || (r.p1 & 0xFF) != 0 || !r.payload.empty()) return refusal;
                rate_ = r.p1 >> 8;
                // An empty time makes RunLine count a full new period from when it next looks.
                // Reply's notification wakes it for that.
                next_report_ = {};
                return ack;
            case 0x8002:
                return with(WeightRecord());
            case 0x8003:
                // Zero and tare are each set with the other kept, so that net becomes 0. With
                // gross 1250 and tare 200, zero becomes 1050.
                zero_ = weight_.gross - tare_;
                return ack;
            case 0x8004:
                tare_ = weight_.gross - zero_;
                return ack;
            case 0x8005:
                tare_ = r.p1;
                return ack;
            case 0x8006:
                if ((r.p1 >> 8) > 7) return refusal;
                weight_.unit = static_cast<std::uint8_t>(r.p1 >> 8);
                return ack;
            case 0x8007:
                zero_ = 0;
                return ack;
            case 0x7003:
                // The 12 digits are checked but not stored.
                if (r.payload.size() != 12 || !std::all_of(r.payload.begin(), r.payload.end(),
                                                           [](std::uint8_t c) { return std::isdigit(c); }))
                    return refusal;
                return ack;
            case 0x9112:
                return with(version_);
            case 0x9116:
                return with(status_);
            default:
                return refusal;
        }
    }
    switch (r.code) {
        case 0x500F:
            ++drawer_;
            return ack;
        case 0x5011:
            if (r.payload.size() != 1 || r.payload[0] > 1) return refusal;
            light_ = r.payload[0];
            return ack;
        case 0x5021:
            return with(ecr_reply_);
        case 0x5020:
            if (r.payload.size() != 13) return refusal;
            ecr_id_.assign(r.payload.begin(), r.payload.end());
            // Replaces a reply set through SetEcrIdReply, so the next 0x5021 returns the ID just
            // written.
            ecr_reply_ = r.payload;
            return ack;
        case kLabelStatus:
            // The same frame that SendLabelStatusReport sends, so the host cannot tell a reply
            // from a report by its bytes.
            return board_kesp_frame(0xAA, kLabelStatus, 0, 0, label_status_);
        default:
            return refusal;
    }
}

std::optional<Bytes> LabelScaleBoardModel::Reply(const Request &request) {
    const std::uint8_t first = request.bytes.empty() ? 0 : request.bytes[0];
    if (first != 0xAA && first != 0xAB && first != 0x03) {
        std::lock_guard<std::mutex> hold(lock_);
        // Bytes that start no frame go to the extension only. They are not recorded as requests
        // and use up no fault.
        if (extension_) extension_->Raw(request.bytes);
        return std::nullopt;
    }
    BoardRequest decoded = decode_board_request(request.bytes);
    std::optional<BoardFault> fault;
    std::optional<Bytes> answer;
    bool extension_answered = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (extension_ && decoded.valid) {
            // The extension is asked before the board's own commands. An outer nullopt passes the
            // request on, while an inner one claims it and keeps silent.
            if (auto own = extension_->Answer(decoded)) {
                answer = std::move(*own);
                extension_answered = true;
            }
        }
        if (!extension_answered) answer = Answer(decoded);
        requests_.push_back(decoded);
        // Each decoded request uses up one count, even if it gets no answer or the fault's kind
        // does not apply to it. The fault is copied first because the entry may be removed.
        if (!faults_.empty()) {
            fault = faults_.front();
            if (--faults_.front().count <= 0) faults_.pop_front();
        }
        // The command has already run by now, so a Refuse or Silence fault hides the answer but
        // does not undo a changed tare or rate.
        if (fault && fault->kind == BoardFaultKind::Refuse && !decoded.host)
            answer = board_kesp_frame(decoded.start, kRefusal, 0, 0);
        // Sends the garbage even where the board would have said nothing.
        if (fault && fault->kind == BoardFaultKind::Substitute) answer = fault->garbage;
    }
    changed_.notify_all();
    if (!answer || (fault && fault->kind == BoardFaultKind::Silence)) return std::nullopt;
    // The request was still arriving for its line time at this speed: the answer starts after it.
    Clock::time_point due = Clock::now();
    if (const int baud = LineSpeed(); baud > 0) {
        // Ten bits on the line per byte, in microseconds: 13 bytes at 9600 baud take 13 * 10000000
        // / 9600 = 13541.
        due += std::chrono::microseconds(static_cast<long long>(request.bytes.size()) * 10'000'000LL / baud);
    }
    // The fault travels with the answer because GarbageBefore and Split take effect only when
    // RunLine writes it.
    Out out{due, std::move(*answer), false, fault, std::nullopt};
    if (extension_answered) out.of_extension = std::move(decoded);
    if (fault && fault->kind == BoardFaultKind::Late) out.due += fault->delay;
    Queue(std::move(out));
    return std::nullopt;  // the line thread writes it, paced
}

bool LabelScaleBoardModel::PausedFor(std::chrono::microseconds pause) {
    std::unique_lock<std::mutex> hold(lock_);
    // Waits on changed_ instead of sleeping, so the destructor can cut the pause short. Other
    // notifications do not end it. Returns false when stopping, and must be called without lock_.
    return !changed_.wait_for(hold, pause, [this] { return stop_; });
}

// On a serial line the node's own delivery paces the bytes at the speed the host set, a few bytes per
// read; on USB they go out as written.
bool LabelScaleBoardModel::Write(const Bytes &bytes) {
    const bool written = Send(bytes);
    // Used by the line thread alone, so it needs no lock.
    last_write_at_ = Clock::now();
    return written;
}

// Holds lock_ except while waiting or writing. Each round picks one frame, writes it and updates
// the counters.
void LabelScaleBoardModel::RunLine() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        const bool reporting = streaming_ && rate_ > 0;
        // Whole milliseconds, so a rate of 3 gives 333. The test also prevents a division by zero
        // at rate 0.
        const auto period = std::chrono::milliseconds(reporting ? 1000 / rate_ : 0);
        if (reporting && next_report_ == Clock::time_point{}) next_report_ = now + period;
        auto due = queue_.end();
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (due == queue_.end() || it->due < due->due) due = it;
        Clock::time_point wake = Clock::time_point::max();
        if (due != queue_.end()) wake = due->due;
        if (reporting) wake = std::min(wake, next_report_);
        if (wake > now) {
            // With no deadline a plain wait is used, since converting the largest time point
            // inside wait_until can overflow.
            if (wake == Clock::time_point::max())
                changed_.wait(hold);
            else
                changed_.wait_until(hold, wake);
            // Starts again from the top, because the rate, streaming, queue or stop_ may have
            // changed during the wait.
            continue;
        }
        Out out;
        // When an answer and a report are both due, the answer goes first.
        if (due != queue_.end() && due->due <= now) {
            out = std::move(*due);
            queue_.erase(due);
        } else {
            out = Out{now, board_kesp_frame(0xAB, kWeightReport, 0, 0, WeightRecord()), true, std::nullopt,
                      std::nullopt};
            // Counting from the planned time keeps the rate from drifting, and max drops missed
            // periods. With a period of 100 ms and a report planned for 500, running at 530 gives
            // 600, while running at 900 gives 900.
            next_report_ = std::max(next_report_ + period, now);
        }
        // Writing may take long and PausedFor locks lock_ itself, so it is released here. Setters
        // and Reply can go on meanwhile.
        hold.unlock();
        bool written = true;
        if (out.fault && out.fault->kind == BoardFaultKind::GarbageBefore)
            written = Write(out.fault->garbage);
        if (written && out.fault && out.fault->kind == BoardFaultKind::Split && out.bytes.size() > 1) {
            // Both pieces keep at least one byte: at_byte 20 on a 13-byte answer splits after byte
            // 12. A one-byte answer is written whole.
            const std::size_t at = std::clamp<std::size_t>(
                static_cast<std::size_t>(std::max(out.fault->at_byte, 1)), 1, out.bytes.size() - 1);
            written = Write(Bytes(out.bytes.begin(), out.bytes.begin() + static_cast<long>(at))) &&
                      PausedFor(out.fault->delay) &&
                      Write(Bytes(out.bytes.begin() + static_cast<long>(at), out.bytes.end()));
        } else if (written) {
            written = Write(out.bytes);
        }
        if (written && out.of_extension) {
            std::shared_ptr<BoardExtension> extension;
            {
                std::lock_guard<std::mutex> again(lock_);
                // The copy keeps the extension alive during the call even if SetExtension replaces
                // it.
                extension = extension_;
            }
            if (extension) extension->Written(*out.of_extension);
        }
        hold.lock();
        if (written) {
            ++frames_sent_;
            if (out.report) {
                ++reports_sent_;
                last_report_at_ = last_write_at_;
                // last_report_ starts empty, so the first report counts as changed. Comparing
                // whole frames is enough, since they differ only through the weight record.
                if (out.bytes != last_report_) {
                    ++changed_reports_;
                    changed_report_at_ = last_write_at_;
                    last_report_ = out.bytes;
                }
            }
        }
        // Wakes callers in WaitForFramesSent, which wait on the same condition as this thread.
        changed_.notify_all();
    }
}

namespace {

// Registration happens as a side effect of initialising this constant.
const bool kSerialPreset = RegisterPreset(
    {"label-scale",
     "label scale board on a serial line (ARG: the port, default /dev/ttyS1), reporting weights",
     [](Terminal &t, const std::string &arg) {
         auto line = t.AddSerial(arg.empty() ? "/dev/ttyS1" : arg);
         // The serial line is passed twice: as the place to attach to and as the model's peer,
         // from which LineSpeed reads the speed.
         t.Attach<LabelScaleBoardModel>(*line, line);
     }});

const bool kUsbPreset =
    RegisterPreset({"label-scale-usb", "label scale board on USB (printer-class interface)",
                    [](Terminal &t, const std::string &) {
                        auto dev = t.Plug(LabelScaleBoardSpec());
                        // No peer is passed, so LineSpeed returns 0 and answers are due at once.
                        t.Attach<LabelScaleBoardModel>(*dev, 0);
                    }});

}  // namespace

}  // namespace sim
