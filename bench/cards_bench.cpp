// The card dialogue on the simulated terminal: search, select, authenticate and read one block of a
// card held to the RFID reader, against four bare write/poll/read round trips of a reader request on
// a pseudo-terminal pair answered by the same reader model, the two alternating in the same run. A
// dialogue is five exchanges (request and anticollision make the search), so a ratio near 1.25 means
// the library adds next to nothing per exchange. One exchange on its own (the buzzer) is set against
// the relay floor (the same bytes through the bench's own receive thread) and the bare round trip.
// The figures are printed, never asserted.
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

// The bytes AL_Rfid_Buzzer puts on the wire.
const std::uint8_t kBuzzerRequest[] = {0x50, 0x20, 0x00, 0x60, 0x00, 0x9F, 0x03};

// The buzzer request written, waited for, read back.
bool bare_round_trip(int node) {
    std::uint8_t reply[262];
    if (write(node, kBuzzerRequest, sizeof kBuzzerRequest) != static_cast<ssize_t>(sizeof kBuzzerRequest)) {
        return false;
    }
    pollfd p{node, POLLIN, 0};
    return poll(&p, 1, 200) == 1 && read(node, reply, sizeof reply) == 6 && reply[2] == 0x00;
}

void BM_CardDialogue(benchmark::State &state) {
    sim::Terminal terminal;
    sim::UsbDeviceSpec desc = sim::RfidReaderSpec();
    desc.port = 11;
    auto device = terminal.Plug(desc);
    sim::RfidReaderModel &reader = terminal.Attach<sim::RfidReaderModel>(*device, 0);
    reader.Present({0x3A, 0x5C, 0x7E, 0x91});
    bench::BarePty<sim::RfidReaderModel> bare;
    bench::BarePty<sim::RfidReaderModel> relayed;
    bench::Relay relay(relayed.node());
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
    if (opened != 0 || !bare.ready() || !relayed.ready() || !relay.ready() ||
        AL_Rfid_Search(0, nullptr) != 0) {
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
            bare_ok = bare_round_trip(bare.node()) && bare_ok;
        }
        bench::samples("four bare reader round trips").push_back(bench::seconds(Clock::now() - start));
        // One exchange on its own: the buzzer, its bare round trip and its relay floor.
        start = Clock::now();
        const bool buzzed = AL_Rfid_Buzzer() == 0;
        bench::samples("buzzer").push_back(bench::seconds(Clock::now() - start));
        start = Clock::now();
        bare_ok = bare_round_trip(bare.node()) && bare_ok;
        bench::samples("buzzer bare").push_back(bench::seconds(Clock::now() - start));
        std::uint8_t reply[262];
        start = Clock::now();
        const int relayed_reply =
            relay.round_trip(kBuzzerRequest, sizeof kBuzzerRequest, reply, sizeof reply, 200);
        bench::samples("buzzer relay").push_back(bench::seconds(Clock::now() - start));
        if (!ok || !bare_ok || !buzzed || relayed_reply != 6 || reply[2] != 0x00) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    AL_Rfid_Close();
}

BENCHMARK(BM_CardDialogue)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    bench::print_exchange("card reader (AL_Rfid_Buzzer)", "buzzer", "buzzer relay", "buzzer bare");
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
