#include "coprocessor.h"

#include <deque>
#include <set>
#include <stdexcept>

#include "sim/catalog.h"
#include "sim/gadget.h"
#include "sim/terminal.h"

namespace sim {

namespace {

constexpr std::size_t kHeaderSize = 13;
constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kMaxReport = 272;  // report ID and a frame of at most 271 bytes
constexpr std::size_t kIdentityMost = 256;
constexpr int kNotHolding = -1000;  // no block held (-1 is the announcement)

std::uint16_t be16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put16(Bytes &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

std::uint8_t long_report_id(std::size_t length) {
    if (length <= 21) {
        return 0x4E;
    }
    return length <= 271 ? 0x4A : 0x00;
}

std::uint16_t kesp_crc(const std::uint8_t *data, std::size_t length) {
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

KespRequest decode_kesp_request(const Bytes &report) {
    KespRequest r;
    r.wire = report;
    auto reject = [&r](const char *why) {
        r.fault = why;
        return r;
    };
    if (report.size() < 1 + kHeaderSize) {
        return reject("shorter than a report ID and a frame header");
    }
    if (report.size() > kMaxReport) {
        return reject("longer than one HID report");
    }
    const std::uint8_t *f = report.data() + 1;
    const std::size_t frame_len = report.size() - 1;
    r.report_id = report[0];
    if (r.report_id != long_report_id(frame_len)) {
        return reject("report ID does not match the request length");
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        sum = static_cast<std::uint8_t>(sum + f[i]);
    }
    if (f[12] != sum) {
        return reject("header sum mismatch");
    }
    r.start = f[0];
    r.address = (static_cast<std::uint32_t>(f[1]) << 24) | (static_cast<std::uint32_t>(f[2]) << 16) |
                (static_cast<std::uint32_t>(f[3]) << 8) | f[4];
    r.code = be16(f + 5);
    r.param = be16(f + 7);
    r.param_byte = f[9];
    const std::size_t p = be16(f + 10);
    if (frame_len != (p == 0 ? kHeaderSize : p + 15)) {
        return reject("length field does not match the frame");
    }
    if (p > 0 && kesp_crc(f + kHeaderSize, p) != be16(f + kHeaderSize + p)) {
        return reject("CRC mismatch");
    }
    if (r.start != 0xAA) {
        return reject("not a co-processor start byte");
    }
    if (r.address != 0) {
        return reject("address word not 0");
    }
    if (r.param_byte != (r.param & 0xFF)) {
        return reject("parameter byte is not the low byte of the parameter word");
    }
    r.payload.assign(f + kHeaderSize, f + kHeaderSize + p);
    r.valid = true;
    return r;
}

Bytes kesp_frame(std::uint16_t code, const Bytes &payload, std::uint16_t param, std::uint8_t param_byte) {
    Bytes out{0xAA, 0, 0, 0, 0};
    put16(out, code);
    put16(out, param);
    out.push_back(param_byte);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    std::uint8_t sum = 0;
    for (std::uint8_t b : out) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    out.push_back(sum);
    if (!payload.empty()) {
        out.insert(out.end(), payload.begin(), payload.end());
        put16(out, kesp_crc(payload.data(), payload.size()));
    }
    return out;
}

UsbDeviceSpec CoprocessorSpec(int port) {
    UsbDeviceSpec desc =
        HidDeviceSpec(kCoprocessorVendorId, kCoprocessorProductId, "Board Co-processor", "Torvi", "M3000001");
    desc.port = port;
    return desc;
}

UsbDeviceSpec BootDeviceSpec(int port) {
    UsbDeviceSpec desc =
        HidDeviceSpec(kCoprocessorVendorId, kBootDeviceProductId, kBootDeviceProduct, "Board", std::nullopt);
    desc.port = port;
    return desc;
}

struct CoprocessorBoard::Core {
    struct Scripted {
        std::uint16_t reply_code;
        Bytes payload;
        int times;
    };

    Terminal *terminal = nullptr;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<KespRequest> requests;
    std::map<std::uint16_t, std::deque<Scripted>> scripted;
    Bytes head_temperature{0x01, 0x2C};
    Bytes surrounding_temperature{0x00, 0xFA};
    Bytes clock{0x26, 0x12, 0x31, 0x12, 0x00, 0x00, 0x04};
    std::string oem_name = "Torvi Retail";
    std::string machine_id = "TRV-M3-000001";
    std::map<std::uint16_t, Bytes> counted;
    std::map<int, int> refuse;
    std::set<int> silence;
    int unplug_at = -1;
    std::set<int> hold;
    int holding = kNotHolding;
    std::optional<std::uint32_t> announced;
    std::map<int, Bytes> blocks;
    std::vector<int> order;
    bool boot = false;
    bool left = false;
    bool switch_requested = false;
    bool unplug_requested = false;  // a gadget's unplug at a block, done by the switcher
    bool stopping = false;
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<GadgetDevice> gadget;
    DeviceModel *model = nullptr;
};

namespace {

using Core = CoprocessorBoard::Core;

// The co-processor, or its boot loader, on the master side of the board's HID node.
class CoprocessorModel : public DeviceModel {
  public:
    CoprocessorModel(std::shared_ptr<Core> core, bool boot)
        : DeviceModel(ReportIds::Strip), core_(std::move(core)), boot_(boot) {}
    // The co-processor and its boot loader use the long-report scheme.
    const HidReports &Reports() const override { return LongReportScheme(); }

    ~CoprocessorModel() override {
        {
            std::lock_guard<std::mutex> hold(core_->lock);
            if (core_->model == this) {
                core_->model = nullptr;
            }
        }
        Stop();
    }

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override {
        // One HID report carries one request; a frame that claims more than the report holds is taken
        // whole and refused by the decoder.
        if (buffered.size() >= kHeaderSize) {
            const std::size_t p = be16(buffered.data() + 10);
            const std::size_t want = p == 0 ? kHeaderSize : p + 15;
            if (want <= buffered.size()) {
                return static_cast<long>(want);
            }
        }
        return static_cast<long>(buffered.size());
    }

    std::optional<Bytes> Reply(const Request &request) override {
        KespRequest r = decode_kesp_request(request.raw);
        r.to_boot_loader = boot_;
        std::unique_lock<std::mutex> hold(core_->lock);
        core_->requests.push_back(r);
        core_->changed.notify_all();
        if (!r.valid) {
            return kesp_frame(kKespRefused);
        }
        auto scripted = core_->scripted.find(r.code);
        if (scripted != core_->scripted.end() && !scripted->second.empty()) {
            Core::Scripted &s = scripted->second.front();
            const std::uint16_t code = s.reply_code;
            const Bytes payload = s.payload;
            if (--s.times <= 0) {
                scripted->second.pop_front();
            }
            if (code == 0) {
                return std::nullopt;
            }
            return kesp_frame(code, payload);
        }
        return boot_ ? BootReply(r, hold) : RunningReply(r);
    }

    std::optional<Bytes> Refusal(const Request &) override { return kesp_frame(kKespRefused); }

    int ReplyReportId(const Request &, const Bytes &reply) override { return long_report_id(reply.size()); }

  private:
    static Bytes ack(const Bytes &payload = {}) { return kesp_frame(kKespAcknowledged, payload); }
    static Bytes refuse() { return kesp_frame(kKespRefused); }

    static Bytes identity_part(const std::string &text) {
        const std::size_t n = text.size() < kIdentityMost ? text.size() : kIdentityMost;
        return Bytes(text.begin(), text.begin() + static_cast<long>(n));
    }

    std::optional<Bytes> RunningReply(const KespRequest &r) {
        const bool empty = r.payload.empty();
        switch (r.code) {
            case 0x9006:
            case 0x9307:
                return r.payload.size() == 1 ? ack() : refuse();
            case 0x9308:
            case 0x9301:
            case 0x9300:
            case 0x9303:
            case 0x9304:
            case 0x904D:
            case 0x930A:
            case 0x930B:
            case 0x930C:
            case 0x930D:
            case 0x9500:
                return empty ? ack() : refuse();
            case 0x9302:
                return empty ? ack(core_->head_temperature) : refuse();
            case 0x9309:
                return empty ? ack(core_->surrounding_temperature) : refuse();
            case 0x9306:
                return empty ? ack(core_->clock) : refuse();
            case 0x9305:
                core_->clock = r.payload;
                return ack();
            case 0x904A:
            case 0x904B:
            case 0x904C: {
                auto it = core_->counted.find(r.code);
                return ack(it != core_->counted.end() ? it->second : Bytes{0x01, 0x02, 0x03, 0x04});
            }
            case 0x9009:
                return ack(be32(static_cast<std::uint32_t>(core_->oem_name.size())));
            case 0x800C:
                return ack(identity_part(core_->oem_name));
            case 0x8009:
                return ack(be32(static_cast<std::uint32_t>(core_->machine_id.size())));
            case 0x800A:
                return ack(identity_part(core_->machine_id));
            case 0x8002:
                return !empty && r.payload.size() <= kBlockSize ? ack() : refuse();
            case 0x9002:
                return empty ? ack() : refuse();
            case 0x9700:
                core_->switch_requested = true;
                core_->changed.notify_all();
                return std::nullopt;
            default:
                return refuse();
        }
    }

    std::optional<Bytes> BootReply(const KespRequest &r, std::unique_lock<std::mutex> &hold) {
        if (r.code == 0x9701) {
            if (r.payload.size() != 4) {
                return refuse();
            }
            Hold(-1, hold);
            core_->announced = (static_cast<std::uint32_t>(r.payload[0]) << 24) |
                               (static_cast<std::uint32_t>(r.payload[1]) << 16) |
                               (static_cast<std::uint32_t>(r.payload[2]) << 8) | r.payload[3];
            core_->blocks.clear();
            core_->order.clear();
            return ack();
        }
        if (r.code != 0x9702 || r.payload.size() != kBlockSize) {
            return refuse();
        }
        const int block = r.param;
        if (block == core_->unplug_at) {
            core_->unplug_at = -1;
            if (core_->gadget) {
                // A gadget's model cannot take its own gadget apart: the switcher unplugs it.
                core_->unplug_requested = true;
                core_->changed.notify_all();
                return std::nullopt;
            }
            std::shared_ptr<UsbDevice> device = std::move(core_->device);
            core_->model = nullptr;
            Terminal *terminal = core_->terminal;
            hold.unlock();
            if (device) {
                terminal->Unplug(device);
            }
            return std::nullopt;
        }
        Hold(block, hold);
        if (core_->silence.count(block) != 0) {
            return std::nullopt;
        }
        auto refused = core_->refuse.find(block);
        if (refused != core_->refuse.end() && refused->second > 0) {
            --refused->second;
            return refuse();
        }
        core_->blocks[block] = r.payload;
        core_->order.push_back(block);
        return ack();
    }

    // Keeps a held block (or the announcement, -1) unanswered until the test releases it.
    void Hold(int block, std::unique_lock<std::mutex> &hold) {
        if (core_->hold.erase(block) == 0) {
            return;
        }
        core_->holding = block;
        core_->changed.notify_all();
        core_->changed.wait_for(hold, std::chrono::seconds(10),
                                [this, block] { return core_->holding != block || core_->stopping; });
        core_->holding = kNotHolding;
    }

    std::shared_ptr<Core> core_;
    bool boot_;
};

void attach(Terminal &terminal, const std::shared_ptr<Core> &core, bool boot, int port) {
    auto device = terminal.Plug(boot ? BootDeviceSpec(port) : CoprocessorSpec(port));
    auto &model = terminal.Attach<CoprocessorModel>(*device, 0, core, boot);
    std::lock_guard<std::mutex> hold(core->lock);
    core->device = device;
    core->model = &model;
    core->boot = boot;
    core->changed.notify_all();
}

void attach(GadgetBus &bus, const std::shared_ptr<Core> &core, bool boot) {
    std::shared_ptr<GadgetDevice> gadget =
        bus.Plug(boot ? BootDeviceSpec(0) : CoprocessorSpec(0), LongReportScheme());
    auto &model = gadget->Attach<CoprocessorModel>(0, core, boot);
    std::lock_guard<std::mutex> hold(core->lock);
    core->gadget = std::move(gadget);
    core->model = &model;
    core->boot = boot;
    core->changed.notify_all();
}

// Takes whatever is on the bus off it; called without the core's lock, never from a model's thread
// on gadgets (the gadget goes with its model).
void take_off(const std::shared_ptr<Core> &core) {
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<GadgetDevice> gadget;
    {
        std::lock_guard<std::mutex> hold(core->lock);
        device = std::move(core->device);
        gadget = std::move(core->gadget);
        core->model = nullptr;
    }
    if (device) {
        core->terminal->Unplug(device);
    }
    gadget.reset();  // unbound (the host sees it go) and taken apart
}

}  // namespace

CoprocessorBoard::CoprocessorBoard(Terminal &terminal) : CoprocessorBoard(terminal, Options{}) {}

CoprocessorBoard::CoprocessorBoard(Terminal &terminal, Options options)
    : terminal_(&terminal), options_(options), core_(std::make_shared<Core>()) {
    core_->terminal = &terminal;
    PutOnBus(options_.start_in_boot_loader);
    switcher_ = std::thread([this] { Switch(); });
}

CoprocessorBoard::CoprocessorBoard(GadgetBus &bus, Options options)
    : gadgets_(&bus), options_(options), core_(std::make_shared<Core>()) {
    PutOnBus(options_.start_in_boot_loader);
    switcher_ = std::thread([this] { Switch(); });
}

void CoprocessorBoard::PutOnBus(bool boot) {
    if (gadgets_ != nullptr) {
        attach(*gadgets_, core_, boot);
    } else {
        attach(*terminal_, core_, boot, options_.port);
    }
}

CoprocessorBoard::~CoprocessorBoard() {
    {
        std::lock_guard<std::mutex> hold(core_->lock);
        core_->stopping = true;
    }
    core_->changed.notify_all();
    switcher_.join();
    // A gadget leaves with the board; the terminal takes its devices down itself.
    if (gadgets_ != nullptr) {
        take_off(core_);
    }
}

// Leaves the bus after 0x9700 and, after the delay, comes back as the boot device.
void CoprocessorBoard::Switch() {
    std::unique_lock<std::mutex> hold(core_->lock);
    for (;;) {
        core_->changed.wait(
            hold, [this] { return core_->switch_requested || core_->unplug_requested || core_->stopping; });
        if (core_->stopping) {
            return;
        }
        if (core_->unplug_requested) {
            core_->unplug_requested = false;
            hold.unlock();
            take_off(core_);
            hold.lock();
            continue;
        }
        core_->switch_requested = false;
        hold.unlock();
        take_off(core_);
        hold.lock();
        core_->left = true;
        core_->changed.notify_all();
        if (core_->changed.wait_for(hold, options_.boot_delay, [this] { return core_->stopping; })) {
            return;
        }
        if (!options_.boot_device_comes) {
            continue;
        }
        hold.unlock();
        PutOnBus(true);
        hold.lock();
    }
}

std::vector<KespRequest> CoprocessorBoard::Requests() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->requests;
}

bool CoprocessorBoard::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(core_->lock);
    return core_->changed.wait_for(hold, timeout, [&] { return core_->requests.size() >= n; });
}

void CoprocessorBoard::ClearRequests() {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->requests.clear();
}

void CoprocessorBoard::Script(std::uint16_t code, std::uint16_t reply_code, Bytes payload, int times) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->scripted[code].push_back({reply_code, std::move(payload), times});
}

void CoprocessorBoard::SetPrintHeadTemperature(Bytes bytes) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->head_temperature = std::move(bytes);
}

void CoprocessorBoard::SetSurroundingTemperature(Bytes bytes) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->surrounding_temperature = std::move(bytes);
}

void CoprocessorBoard::SetClock(Bytes bytes) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->clock = std::move(bytes);
}

void CoprocessorBoard::SetOemName(std::string text) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->oem_name = std::move(text);
}

void CoprocessorBoard::SetMachineId(std::string text) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->machine_id = std::move(text);
}

void CoprocessorBoard::SetCountedReply(std::uint16_t code, Bytes payload) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->counted[code] = std::move(payload);
}

void CoprocessorBoard::InjectFault(const Fault &fault) {
    std::lock_guard<std::mutex> hold(core_->lock);
    if (core_->model != nullptr) {
        core_->model->InjectFault(fault);
    }
}

void CoprocessorBoard::RefuseBlock(int block, int times) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->refuse[block] = times;
}

void CoprocessorBoard::SilenceBlock(int block) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->silence.insert(block);
}

void CoprocessorBoard::UnplugAtBlock(int block) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->unplug_at = block;
}

void CoprocessorBoard::HoldBlock(int block) {
    std::lock_guard<std::mutex> hold(core_->lock);
    core_->hold.insert(block);
}

bool CoprocessorBoard::WaitForHeldBlock(int block, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(core_->lock);
    return core_->changed.wait_for(hold, timeout, [&] { return core_->holding == block; });
}

void CoprocessorBoard::ReleaseBlock() {
    {
        std::lock_guard<std::mutex> hold(core_->lock);
        core_->holding = kNotHolding;
    }
    core_->changed.notify_all();
}

std::optional<std::uint32_t> CoprocessorBoard::Announced() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->announced;
}

Bytes CoprocessorBoard::Image() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    Bytes image(core_->announced.value_or(0) * kBlockSize, 0);
    for (const auto &[number, bytes] : core_->blocks) {
        const std::size_t at = static_cast<std::size_t>(number) * kBlockSize;
        if (at + kBlockSize <= image.size()) {
            std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
        }
    }
    return image;
}

std::vector<int> CoprocessorBoard::BlockNumbers() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->order;
}

bool CoprocessorBoard::in_boot_loader() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->boot && (core_->device != nullptr || core_->gadget != nullptr);
}

bool CoprocessorBoard::WaitForBootDevice(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(core_->lock);
    return core_->changed.wait_for(
        hold, timeout, [&] { return core_->boot && (core_->device != nullptr || core_->gadget != nullptr); });
}

bool CoprocessorBoard::WaitForLeave(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(core_->lock);
    return core_->changed.wait_for(hold, timeout, [&] { return core_->left; });
}

std::shared_ptr<UsbDevice> CoprocessorBoard::device() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->device;
}

std::shared_ptr<GadgetDevice> CoprocessorBoard::gadget() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->gadget;
}

void CoprocessorBoard::Unplug() {
    take_off(core_);
}

namespace {

// The board co-processor for torvi-sim, with its board object kept for the life of the program.
const bool kPreset =
    RegisterPreset({"coprocessor",
                    "board co-processor (buzzer, clock, temperatures, identity; boot loader after 0x9700) on "
                    "port ARG (default 5)",
                    [](Terminal &t, const std::string &arg) {
                        CoprocessorBoard::Options options;
                        options.port = arg.empty() ? 5 : std::stoi(arg);
                        static std::vector<std::unique_ptr<CoprocessorBoard>> boards;
                        boards.push_back(std::make_unique<CoprocessorBoard>(t, options));
                    }});

}  // namespace

}  // namespace sim
