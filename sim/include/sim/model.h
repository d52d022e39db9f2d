// Device models: a thread on the master side of a simulated node that reassembles requests, records
// them for assertions and answers them, with faults injected on demand.
//
// A concrete model overrides FrameLength() (how long the request at the head of the buffered bytes
// is) and Reply() (the answer to one request); Refusal() gives its refusal reply. Models build and
// check their bytes themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "sim/io.h"

namespace sim {

class ExchangeObserver;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One report of a HID interface's report descriptor: its report ID and the size of its data in bytes
// (the ID not counted), the same for the input and the output report of that ID.
struct HidReport {
    uint8_t id = 0;
    size_t size = 0;
};
using HidReports = std::vector<HidReport>;

// The report sets of the terminal's peripherals, as the library chooses report IDs by length: the
// short one (0x50 to 0x57 for 8 to 64 bytes in steps of 8, 0x58 for 248) and the co-processor's long
// one (0x4E for 21 bytes, 0x4A for 271).
const HidReports &ShortReportScheme();
const HidReports &LongReportScheme();
// The declared report with that ID, or null.
const HidReport *FindReport(const HidReports &reports, uint8_t id);
// A HID report descriptor declaring every report: a vendor-defined application collection with, per
// report ID, an input and an output report of `size` bytes.
Bytes HidReportDescriptor(const HidReports &reports);

enum class FaultKind {
    NoReply,       // record the request, answer nothing
    LateReply,     // answer after `delay`
    CorruptFrame,  // flip the bits of one reply byte (`byte_index` into the reply, -1: the last one)
    SplitReply,    // write the reply in two pieces `delay` apart, split at `byte_index` (-1: the middle)
    Refusal,       // answer with the model's refusal reply
    Unplug,        // unplug the device after the request arrived, before any reply
};

struct Fault {
    FaultKind kind = FaultKind::NoReply;
    int count = 1;  // applies to this many of the next requests
    std::chrono::milliseconds delay{0};
    int byte_index = -1;
};

struct Request {
    Bytes bytes;           // the request as the model sees it (without a HID report ID)
    Bytes raw;             // the bytes as received, report ID included
    int report_id = -1;    // HID report ID, -1 when not stripped
    Clock::time_point at;  // when the request was complete
};

// How a model's writes reach the library through its node.
enum class Delivery {
    Auto,           // the node's own: ReportPerRead on HID nodes, Paced on serial lines, else Stream
    Stream,         // every write as it is (a pseudo-terminal may merge writes into one read)
    ReportPerRead,  // as a raw HID node: a report goes out once the library read the one before
    Paced,          // as a UART: a few bytes per read at the line speed the library set (sim::Pacing)
};

class DeviceModel {
  public:
    // Whether the first byte of every report is a HID report ID to strip from requests and put in
    // front of replies. Auto: yes when attached to a HID interface.
    enum class ReportIds { Auto, Strip, Keep };

    explicit DeviceModel(ReportIds report_ids = ReportIds::Auto) : report_ids_(report_ids) {}
    // Stops the thread. A derived model whose Reply() uses its own members must call Stop() in its
    // own destructor (the Terminal stops every model before destroying it).
    virtual ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // Starts the thread on the master descriptor (borrowed, not closed by the model). `hid` resolves
    // ReportIds::Auto.
    void Start(int fd, bool hid = false);
    // Ends the thread and joins it; called from the model's own thread it only asks it to end.
    void Stop();
    bool running() const;
    // True on the model's own thread (a fault handler unplugging its device runs there).
    bool running_on_this_thread() const {
        return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
    }

    void InjectFault(const Fault &fault);
    void ClearFaults();

    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // Waits until at least n requests were recorded; false after the timeout.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void ClearRequests();

    // Sends bytes unasked (a status report, a second reply); the report ID is added in HID mode and
    // the report padded to its declared size. False when not written, also for a HID report whose ID
    // is not declared or whose bytes exceed that ID's size.
    bool Send(const Bytes &bytes, int report_id = -1);

    // The reports a HID model declares (its report descriptor); the short-report scheme by default.
    virtual const HidReports &Reports() const { return ShortReportScheme(); }
    // Input reports not sent because their ID is not declared or they exceed the ID's size.
    size_t RefusedReports() const { return refused_reports_.load(); }
    // Called for the Unplug fault; the Terminal sets it when it attaches the model.
    void SetUnplugHandler(std::function<void()> handler);

    // Chooses how replies and unasked bytes go out; Auto (the default) takes the node's own way.
    void SetDelivery(Delivery delivery);
    // The way in force once attached (the node's own for Auto).
    Delivery delivery() const;
    // Pieces and reader wait of paced writes (sim::Pacing's defaults unless set).
    void SetPacing(const Pacing &pacing);
    // The slave side the simulator holds for the node (its input queue shows what the library has
    // not read yet) and the node's own way of delivery; the Terminal sets both before Start.
    void SetLine(int slave_fd, Delivery node_default);
    // Tells `observer` every request taken and every write made (the Terminal's observer sets it
    // when the model is attached).
    void SetObserver(std::shared_ptr<ExchangeObserver> observer);

    static constexpr size_t kMaxBuffered = size_t{64} * 1024;

    // Keeps at most `records` requests (the oldest go first), each with at most `bytes_each` bytes
    // of `bytes` and `raw`; a model that takes long streams bounds its record with it.
    void SetRecordLimit(size_t records, size_t bytes_each);
    // Waits until the model has taken every byte written to its node and handled them (nothing
    // unread for `quiet`); false when `deadline` came first.
    bool WaitIdle(std::chrono::milliseconds quiet, Clock::time_point deadline) const;
    // Bytes the model holds that do not make up a whole request yet.
    size_t PendingBytes() const { return pending_; }

  protected:
    // Length of the complete request at the head of `buffered` (report ID already removed): above 0
    // a request of that many bytes, 0 more bytes are needed, below 0 drop that many leading bytes.
    // The default takes whatever arrived as one request.
    virtual long FrameLength(std::span<const uint8_t> buffered) { return static_cast<long>(buffered.size()); }
    // The answer to one request; nullopt answers nothing.
    virtual std::optional<Bytes> Reply(const Request &request) = 0;
    // The model's refusal reply; nullopt answers nothing.
    virtual std::optional<Bytes> Refusal(const Request &) { return std::nullopt; }
    // The report ID put in front of a reply in HID mode; by default that of the smallest declared
    // report that holds the reply, as the library chooses IDs by length (the request's own when none
    // does, and the reply is refused).
    virtual int ReplyReportId(const Request &request, const Bytes &reply);

    bool hid_mode() const { return strip_ids_; }
    // Most bytes held while a request is incomplete; beyond it they are dropped.
    virtual size_t BufferLimit() const { return kMaxBuffered; }

  private:
    void Run();
    void Handle(Request &&request);
    bool WriteAll(const uint8_t *data, size_t size);
    // Pads a HID input report (report ID first) to its ID's declared size; false, and the report
    // counted as refused, when the ID is not declared or the report is longer than it allows.
    bool PadReport(Bytes &report);
    bool Pause(std::chrono::milliseconds delay);  // false when asked to stop meanwhile
    std::optional<Fault> TakeFault();

    ReportIds report_ids_;
    std::atomic<bool> strip_ids_{false};  // set by Start, read by threads of derived models
    std::atomic<Delivery> chosen_{Delivery::Auto};
    std::atomic<Delivery> node_default_{Delivery::Stream};
    std::atomic<int> slave_fd_{-1};
    Pacing pacing_;            // under write_lock_
    std::atomic<int> fd_{-1};  // -1 once stopped; writes take write_lock_
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> refused_reports_{0};
    std::mutex write_lock_;

    mutable std::mutex lock_;
    mutable std::condition_variable recorded_;
    std::vector<Request> requests_;
    size_t record_limit_ = 0;  // 0: every request is kept whole
    size_t record_bytes_ = 0;
    std::atomic<bool> handling_{false};
    std::atomic<size_t> pending_{0};
    std::deque<Fault> faults_;
    std::function<void()> unplug_;
    // Set when attached; read by every thread that writes (a model's own senders run from its
    // construction on).
    std::atomic<std::shared_ptr<ExchangeObserver>> observer_;
};

// Answers every request with the same bytes.
class EchoModel : public DeviceModel {
  public:
    using DeviceModel::DeviceModel;
    ~EchoModel() override { Stop(); }

  protected:
    std::optional<Bytes> Reply(const Request &request) override { return request.bytes; }
};

// Answers through a function given by the test; framing and refusal optional.
class FunctionModel : public DeviceModel {
  public:
    using ReplyFn = std::function<std::optional<Bytes>(const Request &)>;
    using FrameFn = std::function<long(std::span<const uint8_t>)>;
    explicit FunctionModel(ReplyFn reply, FrameFn frame = {}, ReplyFn refusal = {},
                           ReportIds report_ids = ReportIds::Auto)
        : DeviceModel(report_ids),
          reply_(std::move(reply)),
          frame_(std::move(frame)),
          refusal_(std::move(refusal)) {}
    ~FunctionModel() override { Stop(); }

  protected:
    long FrameLength(std::span<const uint8_t> buffered) override {
        return frame_ ? frame_(buffered) : DeviceModel::FrameLength(buffered);
    }
    std::optional<Bytes> Reply(const Request &request) override { return reply_(request); }
    std::optional<Bytes> Refusal(const Request &request) override {
        return refusal_ ? refusal_(request) : std::nullopt;
    }

  private:
    ReplyFn reply_;
    FrameFn frame_;
    ReplyFn refusal_;
};

}  // namespace sim
