#include "sim/model.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

}  // namespace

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

bool DeviceModel::Send(const Bytes &bytes, int report_id) {
    Bytes out;
    if (strip_ids_) out.push_back(static_cast<uint8_t>(report_id < 0 ? 0 : report_id));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return WriteAll(out.data(), out.size());
}

void DeviceModel::Handle(Request &&request) {
    if (auto observer = observer_.load()) observer->Exchange(true, request.raw, request.at);
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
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
                if (buffered.size() > kMaxBuffered) buffered.clear();
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL) || (p[0].revents & POLLIN)) {
            // The other side is closed or gone: wait for it (or for the stop) without spinning.
            Pause(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace sim
