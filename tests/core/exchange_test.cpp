// The shared request/reply path on the simulated terminal: each frame kind's request as the device
// receives it and its reply as the family sees it (the same as the exported unpack functions give),
// the transport outcomes, and the exchange lock left free after every failing exchange.
#include "core/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "TorviPeripheral.h"
#include "internal.h"
#include "sim/terminal.h"
#include "tests/support/exchange_lock.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using torvi::FrameKind;
using torvi::Transport;
using torvi_test::ExpectExchangeLockFree;

// A Kb4n reply built here byte by byte: address, status, data, BCC, end byte.
Bytes kb4n_reply(std::uint8_t status, const Bytes &data) {
    Bytes r(data.size() + 5);
    r[1] = status;
    r[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), r.begin() + 3);
    std::uint8_t bcc = 0;
    for (std::size_t i = 0; i < data.size() + 3; ++i) {
        bcc ^= r[i];
    }
    r[data.size() + 3] = static_cast<std::uint8_t>(~bcc);
    r[data.size() + 4] = 0x03;
    return r;
}

const Bytes kKespAck = {0xAA, 0, 0, 0, 0, 0x80, 0x0E, 0, 0, 0, 0, 0, 0x38};

class Exchange : public ::testing::Test {
  protected:
    // A HID peripheral answering every request with `reply` (nothing for nullopt).
    void Plug(std::optional<Bytes> reply) {
        Plug([reply](const sim::Request &) { return reply; });
    }
    void Plug(sim::FunctionModel::ReplyFn reply) {
        device_ = terminal_.Plug(sim::HidDeviceSpec(0x1234, 0x0E01, "Exchange", "Torvi"));
        model_ = &terminal_.Attach<sim::FunctionModel>(*device_, 0, std::move(reply));
        handle_ = AL_RequestDevice(nullptr, AL_REQUEST_HID);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { AL_ReleaseDevice(handle_); }

    Transport Run(const torvi::Request &request, Bytes &storage) {
        reply_ = torvi::Reply{storage.data(), static_cast<int>(storage.size()), 0};
        return torvi::exchange(handle_, request, reply_);
    }

    sim::Terminal terminal_;
    std::shared_ptr<sim::UsbDevice> device_;
    sim::FunctionModel *model_ = nullptr;
    io_device *handle_ = nullptr;
    torvi::Reply reply_;
};

TEST_F(Exchange, EachFrameKindOnTheWireAndItsReply) {
    const Bytes data = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};
    struct Case {
        const char *name;
        FrameKind kind;
        Bytes reply;
        std::uint8_t payload;
        Bytes wire;  // the request as the device receives it, without the report ID (empty: as packed)
    };
    const std::vector<Case> cases = {
        {"Kb4n plain",
         FrameKind::Kb4nPlain,
         kb4n_reply(0x00, data),
         0x03,
         {0x20, 0x00, 0x60, 0x01, 0x03, 0x9D, 0x03}},
        {"Kb4n enciphered", FrameKind::Kb4nEnciphered, kb4n_reply(0x00, data), 0x03, {}},
        {"Kesp",
         FrameKind::Kesp,
         kKespAck,
         0x05,
         {0xAA, 0, 0, 0, 0, 0x90, 0x06, 0, 0, 0, 0, 0x01, 0x41, 0x05, 0x50, 0xA5}},
        {"raw", FrameKind::Raw, {0x10, 0x20, 0x30}, 0x03, {0x03}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.reply);
        torvi::Request request;
        request.kind = c.kind;
        request.address = 0x00;
        request.command = c.kind == FrameKind::Kesp ? 0x9006 : 0x60;
        const std::uint8_t payload[] = {c.payload};
        request.payload = payload;
        request.length = 1;
        Bytes storage(300, 0xEE);
        ASSERT_EQ(Run(request, storage), Transport::Ok);
        ASSERT_TRUE(model_->WaitForRequests(1, 2s));
        const Bytes sent = model_->Requests()[0].bytes;
        if (!c.wire.empty()) {
            EXPECT_EQ(sent, c.wire);
        }
        // The reply arrives as a whole report: padded to its ID's size, a multiple of 8 bytes here.
        EXPECT_EQ(reply_.received, static_cast<int>((c.reply.size() + 7) / 8 * 8));
        switch (c.kind) {
            case FrameKind::Kb4nPlain:
            case FrameKind::Kb4nEnciphered: {
                const int mode = c.kind == FrameKind::Kb4nEnciphered ? 1 : 0;
                torvi::ByteBufferPtr expected_request(Kb4nPro_Package(mode, 0x00, 0x60, payload, 1));
                EXPECT_EQ(sent,
                          Bytes(expected_request->data, expected_request->data + expected_request->size));
                torvi::MallocPtr<std::uint8_t> unpacked(
                    Kb4nPro_Unpackage(mode, c.reply.data(), static_cast<unsigned int>(c.reply.size())));
                ASSERT_NE(unpacked, nullptr);
                EXPECT_TRUE(std::equal(storage.begin() + 1, storage.begin() + 261, unpacked.get() + 1))
                    << "the unpack layout, deciphered in mode 1";
                EXPECT_EQ(storage[0], 0);
                EXPECT_EQ(storage[261], 0xEE) << "nothing beyond the unpacked reply is touched";
                break;
            }
            case FrameKind::Kesp: {
                EXPECT_EQ(storage[5], 0x0E);
                EXPECT_EQ(storage[6], 0x80) << "the code in host order";
                break;
            }
            case FrameKind::Raw:
                EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 3), c.reply);
                break;
        }
        AL_ReleaseDevice(handle_);
        handle_ = nullptr;
        terminal_.Unplug(device_);
    }
}

TEST_F(Exchange, FailuresAndTheLockLeftFree) {
    Plug(kb4n_reply(0x1F, {}));
    Bytes storage(261);
    torvi::Request request;
    request.timeout_ms = 100;

    const Bytes too_long(256, 0x55);
    request.payload = too_long.data();
    request.length = 256;
    EXPECT_EQ(Run(request, storage), Transport::BuildFailed) << "more than a Kb4n frame carries";
    request.kind = FrameKind::Kesp;
    request.length = 0x10000;
    EXPECT_EQ(Run(request, storage), Transport::BuildFailed) << "more than the Kesp length field holds";
    request.kind = FrameKind::Raw;
    request.payload = nullptr;
    request.length = 3;
    EXPECT_EQ(Run(request, storage), Transport::BuildFailed) << "a raw request needs bytes";
    EXPECT_EQ(model_->RequestCount(), 0u);

    request = torvi::Request{};
    request.timeout_ms = 100;
    Bytes small(100);
    EXPECT_EQ(Run(request, small), Transport::BadFrame) << "a Kb4n reply needs 261 bytes of storage";
    ExpectExchangeLockFree(handle_, "a reply without room");

    model_->InjectFault({sim::FaultKind::CorruptFrame, 1});
    EXPECT_EQ(Run(request, storage), Transport::BadFrame);
    ExpectExchangeLockFree(handle_, "a corrupt reply");

    model_->InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(Run(request, storage), Transport::NoReply);
    ExpectExchangeLockFree(handle_, "no reply");

    EXPECT_EQ(Run(request, storage), Transport::Ok);
    EXPECT_EQ(storage[2], 0x1F);

    ASSERT_TRUE(terminal_.Unplug(device_));
    for (int i = 0; i < 500 && io_isOpen(handle_) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Run(request, storage), Transport::WriteFailed);
    ExpectExchangeLockFree(handle_, "a write to a closed channel");
}

// The exchange lock is held from the write until the reply is read: a second thread's request is
// written only after the first thread has its reply, so that neither can take the other's. The
// device answers the first request only when the test sends its reply, and the second at once.
TEST_F(Exchange, TheLockCoversTheWholeExchange) {
    std::atomic<int> asked{0};
    Plug([&asked](const sim::Request &) -> std::optional<Bytes> {
        if (asked.fetch_add(1) == 0) {
            return std::nullopt;
        }
        return kb4n_reply(0x22, {});
    });
    torvi::Request request;
    request.timeout_ms = 3000;
    const auto exchange_on_thread = [this, &request](Bytes &storage, Transport &outcome) {
        return std::thread([this, &request, &storage, &outcome] {
            torvi::Reply reply{storage.data(), static_cast<int>(storage.size()), 0};
            outcome = torvi::exchange(handle_, request, reply);
        });
    };
    Bytes first_storage(261);
    Bytes second_storage(261);
    Transport first = Transport::NoReply;
    Transport second = Transport::NoReply;
    std::thread first_thread = exchange_on_thread(first_storage, first);
    EXPECT_TRUE(model_->WaitForRequests(1, 2s));
    std::thread second_thread = exchange_on_thread(second_storage, second);
    EXPECT_FALSE(model_->WaitForRequests(2, 300ms))
        << "the second request was written while the first waited for its reply";
    EXPECT_TRUE(model_->Send(kb4n_reply(0x11, {}), 0x50)) << "the first reply, in the report of 8 bytes";
    first_thread.join();
    second_thread.join();
    EXPECT_EQ(first, Transport::Ok);
    EXPECT_EQ(first_storage[2], 0x11) << "the first request's own reply";
    EXPECT_EQ(second, Transport::Ok);
    EXPECT_EQ(second_storage[2], 0x22) << "the second request's own reply";
    EXPECT_EQ(model_->RequestCount(), 2u);
}

}  // namespace
