// The card dialogue on the simulated terminal: search, select, authenticate and read one block of a
// card held to the RFID reader, against four bare write/poll/read round trips of a reader request on
// a pseudo-terminal pair answered by the same reader model, the two alternating in the same run. A
// dialogue is five exchanges (request and anticollision make the search), so a ratio near 1.25 means
// the library adds next to nothing per exchange. The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/rfid_reader.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;

// A raw pseudo-terminal pair with the reader model on its master: the bare round trip.
class BareReaderPty {
  public:
    BareReaderPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ < 0 || tcgetattr(slave_, &raw) != 0) {
            return;
        }
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        model_.Start(master_, true);
    }
    ~BareReaderPty() {
        model_.Stop();
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    BareReaderPty(const BareReaderPty &) = delete;
    BareReaderPty &operator=(const BareReaderPty &) = delete;

    bool ready() const { return slave_ >= 0 && model_.running(); }

    // The bytes AL_Rfid_Buzzer puts on the wire: written, waited for, read back.
    bool RoundTrip() {
        static const std::uint8_t kRequest[] = {0x50, 0x20, 0x00, 0x60, 0x00, 0x9F, 0x03};
        std::uint8_t reply[262];
        if (write(slave_, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) {
            return false;
        }
        pollfd p{slave_, POLLIN, 0};
        return poll(&p, 1, 200) == 1 && read(slave_, reply, sizeof reply) == 6 && reply[2] == 0x00;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    sim::RfidReaderModel model_;
};

void BM_CardDialogue(benchmark::State &state) {
    sim::Terminal terminal;
    sim::UsbDeviceSpec spec = sim::RfidReaderSpec();
    spec.port = 11;
    auto device = terminal.Plug(spec);
    sim::RfidReaderModel &reader = terminal.Attach<sim::RfidReaderModel>(*device, 0);
    reader.Present({0x3A, 0x5C, 0x7E, 0x91});
    BareReaderPty bare;
    AL_Device *list = AL_GetUSBDeviceList();
    AL_Device *found = nullptr;
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (d->info.usb.product_id == sim::kRfidProductId) {
            found = d;
        }
    }
    const int opened = found != nullptr ? AL_Rfid_Open(found) : -5;
    AL_FreeDeviceList(list);
    // The first search configures the reader; the dialogues measured are those of a configured one.
    if (opened != 0 || !bare.ready() || AL_Rfid_Search(0, nullptr) != 0) {
        state.SkipWithError("no reader");
        return;
    }
    std::uint8_t block[16];
    for (auto _ : state) {
        auto start = Clock::now();
        rfid_card card{};
        const bool ok = AL_Rfid_Search(0, &card) == 0 && AL_Rfid_Select(card) == 0 &&
                        AL_Rfid_Auth(1, 0x60, nullptr) == 0 && AL_Rfid_ReadBlock(4, block) == 0;
        bench::record(state, "card dialogue", Clock::now() - start);
        start = Clock::now();
        bool bare_ok = true;
        for (int i = 0; i < 4; ++i) {
            bare_ok = bare.RoundTrip() && bare_ok;
        }
        bench::samples("four bare reader round trips").push_back(bench::seconds(Clock::now() - start));
        if (!ok || !bare_ok) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    AL_Rfid_Close();
}

BENCHMARK(BM_CardDialogue)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    const double dialogue = bench::median(bench::samples("card dialogue"));
    const double bare = bench::median(bench::samples("four bare reader round trips"));
    if (dialogue > 0 && bare > 0) {
        std::printf(
            "  card dialogue: search, select, authenticate, read %.1f us / four bare pty round trips %.1f us "
            "= %.2f (five exchanges: about 1.25 is no overhead)\n",
            dialogue * 1e6, bare * 1e6, dialogue / bare);
    }
});

}  // namespace
