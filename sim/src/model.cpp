#include "sim/model.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "sim/io.h"
#include "sim/observer.h"

namespace sim {
namespace {

int MsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Longest a single reply write may wait for room before the model gives up on it.
constexpr std::chrono::milliseconds kWriteBound{2000};

HidReports MakeShortReportScheme() {
    HidReports reports;
    for (uint8_t i = 0; i < 8; ++i) reports.push_back({static_cast<uint8_t>(0x50 + i), size_t{8} * (i + 1U)});
    reports.push_back({0x58, 248});
    return reports;
}

void PutItem(Bytes &out, uint8_t prefix, uint32_t value) {
    // A short item with the smallest data size that holds the value: 1, 2 or 4 bytes, low byte first.
    const int size = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
    out.push_back(static_cast<uint8_t>(prefix | (size == 4 ? 3 : size)));
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

const HidReports &ShortReportScheme() {
    static const HidReports reports = MakeShortReportScheme();
    return reports;
}

const HidReports &LongReportScheme() {
    static const HidReports reports = {{0x4E, 21}, {0x4A, 271}};
    return reports;
}

const HidReport *FindReport(const HidReports &reports, uint8_t id) {
    for (const HidReport &r : reports) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

Bytes HidReportDescriptor(const HidReports &reports) {
    Bytes d;
    PutItem(d, 0x04, 0xFF00);  // Usage Page (vendor defined)
    PutItem(d, 0x08, 0x01);    // Usage 1
    PutItem(d, 0xA0, 0x01);    // Collection (Application)
    PutItem(d, 0x14, 0x00);    // Logical Minimum 0
    PutItem(d, 0x24, 0xFF);    // Logical Maximum 255
    PutItem(d, 0x74, 8);       // Report Size: 8 bits
    for (const HidReport &r : reports) {
        PutItem(d, 0x84, r.id);                           // Report ID
        PutItem(d, 0x94, static_cast<uint32_t>(r.size));  // Report Count
        PutItem(d, 0x08, 0x01);                           // Usage 1
        PutItem(d, 0x80, 0x02);                           // Input (Data, Variable, Absolute)
        PutItem(d, 0x08, 0x01);                           // Usage 1
        PutItem(d, 0x90, 0x02);                           // Output (Data, Variable, Absolute)
    }
    d.push_back(0xC0);  // End Collection
    return d;
}

DeviceModel::~DeviceModel() {
    Stop();
}

void DeviceModel::Start(int fd, bool hid) {
    if (thread_.joinable() || fd < 0) throw std::logic_error("DeviceModel::Start: already running or no fd");
    strip_ids_ = report_ids_ == ReportIds::Strip || (report_ids_ == ReportIds::Auto && hid);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("DeviceModel: pipe failed");
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fd_ = fd;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void DeviceModel::Stop() {
    stop_ = true;
    {
        // After this no write reaches the descriptor, which its owner closes next.
        std::lock_guard<std::mutex> guard(write_lock_);
        fd_ = -1;
    }
    if (wake_[1] >= 0) {
        char one = 1;
        ssize_t ignored = write(wake_[1], &one, 1);
        (void)ignored;
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;  // the loop ends after this call returns
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

bool DeviceModel::running() const {
    return thread_.joinable() && !stop_;
}

void DeviceModel::InjectFault(const Fault &fault) {
    std::lock_guard<std::mutex> guard(lock_);
    if (fault.count > 0) faults_.push_back(fault);
}

void DeviceModel::ClearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

std::optional<Fault> DeviceModel::TakeFault() {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults_.empty()) return std::nullopt;
    Fault f = faults_.front();
    if (--faults_.front().count <= 0) faults_.pop_front();
    return f;
}

std::vector<Request> DeviceModel::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

size_t DeviceModel::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

bool DeviceModel::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return recorded_.wait_for(guard, timeout, [&] { return requests_.size() >= n; });
}

void DeviceModel::SetRecordLimit(size_t records, size_t bytes_each) {
    std::lock_guard<std::mutex> guard(lock_);
    record_limit_ = records;
    record_bytes_ = bytes_each;
}

bool DeviceModel::WaitIdle(std::chrono::milliseconds quiet, Clock::time_point deadline) const {
    Clock::time_point idle_since = Clock::now();
    bool idle = false;
    while (Clock::now() < deadline) {
        int unread = 0;
        const int fd = fd_;
        if (fd < 0 || !thread_.joinable()) return true;
        const bool now_idle = ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 && !handling_;
        if (now_idle && !idle) idle_since = Clock::now();
        idle = now_idle;
        if (idle && Clock::now() - idle_since >= quiet) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void DeviceModel::ClearRequests() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

void DeviceModel::SetUnplugHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    unplug_ = std::move(handler);
}

void DeviceModel::SetDelivery(Delivery delivery) {
    chosen_ = delivery;
}

Delivery DeviceModel::delivery() const {
    Delivery d = chosen_.load();
    return d == Delivery::Auto ? node_default_.load() : d;
}

void DeviceModel::SetPacing(const Pacing &pacing) {
    std::lock_guard<std::mutex> guard(write_lock_);
    pacing_ = pacing;
}

void DeviceModel::SetLine(int slave_fd, Delivery node_default) {
    slave_fd_ = slave_fd;
    node_default_ = node_default == Delivery::Auto ? Delivery::Stream : node_default;
}

bool DeviceModel::Pause(std::chrono::milliseconds delay) {
    auto deadline = Clock::now() + delay;
    while (!stop_) {
        int left = MsUntil(deadline);
        if (left == 0) return true;
        pollfd p{wake_[0], POLLIN, 0};
        poll(&p, 1, left);
    }
    return false;
}

void DeviceModel::SetObserver(std::shared_ptr<ExchangeObserver> observer) {
    observer_.store(std::move(observer));
}

bool DeviceModel::WriteAll(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> guard(write_lock_);
    if (fd_ < 0) return false;
    if (auto observer = observer_.load())
        observer->Exchange(false, std::span<const uint8_t>(data, size), Clock::now());
    switch (delivery()) {
        case Delivery::Paced:
            return sim::WritePaced(fd_, slave_fd_, data, size, pacing_, &stop_);
        case Delivery::ReportPerRead:
            return sim::WriteReport(fd_, slave_fd_, data, size, kWriteBound, &stop_);
        default:
            break;
    }
    auto deadline = Clock::now() + kWriteBound;
    size_t done = 0;
    while (done < size && !stop_) {
        ssize_t n = write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (MsUntil(deadline) == 0) return false;
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        poll(p, 2, std::min(MsUntil(deadline), 50));
    }
    return done == size;
}

int DeviceModel::ReplyReportId(const Request &request, const Bytes &reply) {
    const HidReport *best = nullptr;
    for (const HidReport &r : Reports()) {
        if (r.size >= reply.size() && (best == nullptr || r.size < best->size)) best = &r;
    }
    return best != nullptr ? best->id : request.report_id;
}

bool DeviceModel::PadReport(Bytes &report) {
    const HidReport *declared = report.empty() ? nullptr : FindReport(Reports(), report[0]);
    if (declared == nullptr || report.size() - 1 > declared->size) {
        ++refused_reports_;
        return false;
    }
    report.resize(declared->size + 1, 0);
    return true;
}

bool DeviceModel::Send(const Bytes &bytes, int report_id) {
    Bytes out;
    if (strip_ids_) out.push_back(static_cast<uint8_t>(report_id < 0 ? 0 : report_id));
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (strip_ids_ && !PadReport(out)) return false;
    return WriteAll(out.data(), out.size());
}

void DeviceModel::Handle(Request &&request) {
    if (auto observer = observer_.load()) observer->Exchange(true, request.raw, request.at);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (record_limit_ == 0) {
            requests_.push_back(request);
        } else {
            Request kept;
            kept.report_id = request.report_id;
            kept.at = request.at;
            kept.bytes.assign(
                request.bytes.begin(),
                request.bytes.begin() + static_cast<long>(std::min(request.bytes.size(), record_bytes_)));
            kept.raw.assign(
                request.raw.begin(),
                request.raw.begin() + static_cast<long>(std::min(request.raw.size(), record_bytes_)));
            if (requests_.size() >= record_limit_) {
                requests_.erase(requests_.begin(),
                                requests_.begin() + static_cast<long>(record_limit_ / 4 + 1));
            }
            requests_.push_back(std::move(kept));
        }
    }
    recorded_.notify_all();

    std::optional<Fault> fault = TakeFault();
    std::optional<Bytes> reply;
    if (fault && fault->kind == FaultKind::Unplug) {
        std::function<void()> unplug;
        {
            std::lock_guard<std::mutex> guard(lock_);
            unplug = unplug_;
        }
        if (unplug) unplug();
        return;
    }
    if (fault && fault->kind == FaultKind::NoReply) return;
    reply = fault && fault->kind == FaultKind::Refusal ? Refusal(request) : Reply(request);
    if (!reply) return;

    Bytes out;
    if (strip_ids_) out.push_back(static_cast<uint8_t>(ReplyReportId(request, *reply)));
    size_t payload_at = out.size();
    out.insert(out.end(), reply->begin(), reply->end());

    if (fault && fault->kind == FaultKind::CorruptFrame && out.size() > payload_at) {
        size_t len = out.size() - payload_at;
        size_t at =
            fault->byte_index < 0 ? len - 1 : std::min(static_cast<size_t>(fault->byte_index), len - 1);
        out[payload_at + at] ^= 0xFF;
    }
    // A HID peripheral sends whole reports of their declared size (the kernel drops shorter ones).
    if (strip_ids_ && !PadReport(out)) return;
    if (fault && fault->kind == FaultKind::LateReply && !Pause(fault->delay)) return;
    if (fault && fault->kind == FaultKind::SplitReply && out.size() > 1) {
        size_t split = fault->byte_index < 0
                           ? out.size() / 2
                           : std::clamp<size_t>(static_cast<size_t>(fault->byte_index), 1, out.size() - 1);
        if (!WriteAll(out.data(), split) || !Pause(fault->delay)) return;
        WriteAll(out.data() + split, out.size() - split);
        return;
    }
    WriteAll(out.data(), out.size());
}

void DeviceModel::Run() {
    const int fd = fd_;  // Stop() clears fd_ for writers; the loop ends before the owner closes it
    Bytes buffered;
    while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        handling_ = true;
        if (stop_) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents & POLLIN) {
            uint8_t buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                Clock::time_point at = Clock::now();
                Bytes chunk(buf, buf + n);
                // One read is one report on a HID node: the report ID leads every chunk.
                if (strip_ids_) {
                    while (!chunk.empty() && !stop_) {
                        Request req;
                        req.report_id = chunk[0];
                        std::span<const uint8_t> payload(chunk.data() + 1, chunk.size() - 1);
                        long len = FrameLength(payload);
                        size_t take =
                            len > 0 ? std::min(static_cast<size_t>(len), payload.size()) : payload.size();
                        req.raw.assign(chunk.begin(), chunk.begin() + static_cast<long>(take) + 1);
                        req.bytes.assign(payload.begin(), payload.begin() + static_cast<long>(take));
                        req.at = at;
                        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(take) + 1);
                        Handle(std::move(req));
                    }
                    handling_ = false;
                    continue;
                }
                buffered.insert(buffered.end(), chunk.begin(), chunk.end());
                while (!buffered.empty() && !stop_) {
                    long len = FrameLength(buffered);
                    if (len == 0) break;
                    if (len < 0) {
                        size_t drop = std::min(static_cast<size_t>(-len), buffered.size());
                        buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(drop));
                        continue;
                    }
                    size_t take = std::min(static_cast<size_t>(len), buffered.size());
                    Request req;
                    req.raw.assign(buffered.begin(), buffered.begin() + static_cast<long>(take));
                    req.bytes = req.raw;
                    req.at = at;
                    buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(take));
                    Handle(std::move(req));
                }
                if (buffered.size() > BufferLimit()) buffered.clear();
                pending_ = buffered.size();
                handling_ = false;
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                handling_ = false;
                continue;
            }
        }
        handling_ = false;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL) || (p[0].revents & POLLIN)) {
            // The other side is closed or gone: wait for it (or for the stop) without spinning.
            Pause(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace sim
