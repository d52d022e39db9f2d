// The label scale board as its firmware sees the host: Kesp commands of the weighing unit, the drawer,
// the light and the ECR ID, the host frames (connect, disconnect, device information), weight reports
// sent on its own at the report rate, and label printer status reports. Every frame is built and
// checked here, without the library's frame code. On a serial line the board sends no faster than the
// line speed its opener set, a few bytes per read (the serial node's paced delivery), and answers a
// request only after the request's own line time; on USB it writes each frame at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/model.h"
#include "sim/terminal.h"
#include "sim/usb.h"

namespace sim {

// The board's USB identity in the simulated terminal (a printer-class interface).
inline constexpr std::uint16_t kScaleBoardVendorId = 0x1234;
inline constexpr std::uint16_t kScaleBoardProductId = 0x05CA;
UsbDeviceSpec LabelScaleBoardSpec(std::string serial = "LS000001");

// Frames as the board builds them.
std::uint16_t board_crc16(const std::uint8_t *data, std::size_t length);
Bytes board_kesp_frame(std::uint8_t start, std::uint16_t code, std::uint16_t p1, std::uint8_t p2,
                       const Bytes &payload = {});
Bytes board_host_frame(std::uint8_t group, std::uint16_t command, const Bytes &data);

// What is on the scale: the fields of the weight record the board sends.
struct BoardWeight {
    std::uint8_t status = 0x01;  // bit 0: stable
    std::uint8_t mode = 0;
    std::uint8_t unit = 1;  // kg
    std::uint8_t decimals = 3;
    std::int32_t gross = 0;  // counts of the last decimal place
    std::uint16_t extra1 = 0;
    std::uint16_t extra2 = 0;
};

// One request as the board received it, decoded field by field.
struct BoardRequest {
    bool host = false;  // a host frame, else a Kesp frame
    bool valid = false;
    std::string fault;  // why the frame was rejected
    Bytes wire;
    // Kesp
    std::uint8_t start = 0;
    std::uint32_t address = 0;
    std::uint16_t code = 0;
    std::uint16_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes payload;  // Kesp payload, or the host frame's 256 data bytes
    // Host frame
    std::uint8_t group = 0;
    std::uint16_t command = 0;
};

BoardRequest decode_board_request(std::span<const std::uint8_t> wire);

// How the board answers the next requests.
enum class BoardFaultKind {
    Silence,        // no answer
    Late,           // the answer after `delay`
    GarbageBefore,  // `garbage` on the line before the answer
    Split,          // the answer in two writes `delay` apart, split after `at_byte`
    Refuse,         // the refusal 0x800D
    Substitute,     // `garbage` instead of the answer (a frame of the other kind, say)
};

struct BoardFault {
    BoardFaultKind kind = BoardFaultKind::Silence;
    int count = 1;
    std::chrono::milliseconds delay{0};
    int at_byte = 1;
    Bytes garbage;
};

// A further part of the board that takes commands of its own (the label printer, the update mode).
// Its calls come from the board's threads with the board's lock held (Answer, RawLength, Raw) or
// after a reply it gave was written (Written); it never calls back into the board.
class BoardExtension {
  public:
    virtual ~BoardExtension() = default;
    // The answer to a request that is the extension's (an inner nullopt: silence); nullopt when
    // the request is not its own.
    virtual std::optional<std::optional<Bytes>> Answer(const BoardRequest &request) = 0;
    // The length of a unit at the head of the stream that is no frame (ESC/POS written straight
    // to the board): 0 more bytes needed, -1 not the extension's.
    virtual long RawLength(std::span<const std::uint8_t>) { return -1; }
    virtual void Raw(std::span<const std::uint8_t>) {}
    virtual void Written(const BoardRequest &) {}
};

class LabelScaleBoardModel : public DeviceModel {
  public:
    // `line`: the serial peer whose speed paces the board's output; null on USB.
    explicit LabelScaleBoardModel(std::shared_ptr<SerialPeer> line = nullptr);
    ~LabelScaleBoardModel() override;

    void SetWeight(const BoardWeight &weight);
    BoardWeight Weight() const;
    // Goods on the scale: the gross weight in counts.
    void Put(std::int32_t gross);
    // Weight reports go out at the report rate the host set only while streaming is on (it is on).
    void SetStreaming(bool on);
    int ReportRate() const;
    std::int32_t Tare() const;
    std::int32_t ZeroOffset() const;
    int Light() const;
    int DrawerOpenings() const;
    std::string EcrId() const;
    void SetEcrIdReply(const Bytes &id);        // what 0x5021 answers (default "ECR0000000001")
    void SetDeviceInfo(const Bytes &info);      // 256 bytes for the device information reply
    void SetVersionReply(const Bytes &bytes);   // 8 bytes
    void SetStatusReply(const Bytes &bytes);    // 9 bytes
    void SetLabelStatus(const Bytes &payload);  // the payload of 0x5007 replies and reports

    void Script(const BoardFault &fault);
    void SetExtension(std::shared_ptr<BoardExtension> extension);
    std::shared_ptr<BoardExtension> Extension() const;
    // Unasked output, queued behind what the board is sending.
    void SendFrame(const Bytes &frame);
    void SendLabelStatusReport(const Bytes &payload);
    void SendRaw(const Bytes &bytes);

    std::vector<BoardRequest> BoardRequests() const;
    void ClearBoardRequests();
    bool WaitForBoardRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Frames written so far (replies, reports, queued frames), and when the last one's last byte went.
    std::uint64_t FramesSent() const;
    bool WaitForFramesSent(std::uint64_t n, std::chrono::milliseconds timeout) const;
    std::uint64_t ReportsSent() const;
    Clock::time_point LastReportAt() const;
    // Reports whose record differed from the report before, and when the last one's last byte went.
    std::uint64_t ChangedReports() const;
    Clock::time_point ChangedReportAt() const;
    // The line speed the board is paced by, 0 on USB.
    int LineSpeed() const;

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;

  private:
    struct Out {
        Clock::time_point due;
        Bytes bytes;
        bool report = false;
        std::optional<BoardFault> fault;
        std::optional<BoardRequest> of_extension;  // told once this answer is written
    };
    std::optional<Bytes> Answer(BoardRequest &request);
    Bytes WeightRecord() const;
    void Queue(Out out);
    void RunLine();
    bool Write(const Bytes &bytes);  // false once the line is gone
    bool PausedFor(std::chrono::microseconds pause);

    std::shared_ptr<SerialPeer> line_;
    std::shared_ptr<BoardExtension> extension_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    BoardWeight weight_;
    std::int32_t tare_ = 0;
    std::int32_t zero_ = 0;
    int rate_ = 10;
    bool streaming_ = true;
    int light_ = 0;
    int drawer_ = 0;
    std::string ecr_id_ = "ECR0000000001";
    Bytes ecr_reply_;
    Bytes device_info_;
    Bytes version_ = {0x12, 0x34, 0x20, 0x26, 0x12, 0x31, 0x00, 0x00};
    Bytes status_ = {1, 2, 3, 4, 5, 0x01, 0x02, 0x03, 0x04};
    Bytes label_status_ = {0x00, 0x00, 0x00};
    std::deque<BoardFault> faults_;
    std::deque<Out> queue_;
    std::vector<BoardRequest> requests_;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t reports_sent_ = 0;
    Clock::time_point last_report_at_{};
    std::uint64_t changed_reports_ = 0;
    Clock::time_point changed_report_at_{};
    Bytes last_report_;
    Clock::time_point last_write_at_{};  // when the last piece of the latest frame was handed to the line
    Clock::time_point next_report_{};
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace sim
