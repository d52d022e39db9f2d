// Runs inside the emulated board (scripts/board-run): plugs the asked peripherals as USB gadgets
// served by their device models, runs the program, and reports its exit status on the console.
//   torvi-board-agent [--device NAME]... -- PROGRAM [ARGS...]
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/gadget.h"
#include "sim/models/card_readers.h"
#include "sim/models/coprocessor.h"
#include "sim/models/customer_display.h"
#include "sim/models/label_printer_board.h"
#include "sim/models/label_scale_board.h"
#include "sim/models/receipt_printer.h"
#include "sim/models/rfid_reader.h"

namespace {

// The gadgets, and the boards that plug their own in turn (the co-processor).
using Plugged = std::vector<std::shared_ptr<void>>;
using PlugFn = std::function<void(sim::GadgetBus &, Plugged &)>;

const std::map<std::string, PlugFn> &Peripherals() {
    static const std::map<std::string, PlugFn> table = {
        {"customer-display",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::CustomerDisplaySpec());
             d->Attach<sim::CustomerDisplayModel>(0, 0);
             out.push_back(d);
         }},
        {"receipt-printer",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::ReceiptPrinterSpec());
             auto printer = std::make_shared<sim::ReceiptPrinter>(576);
             d->Attach<sim::PrinterStatusModel>(sim::kStatusInterface, printer);
             d->Attach<sim::PrintChannelModel>(sim::kPrintInterface, printer);
             out.push_back(d);
         }},
        {"rfid-reader",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::RfidReaderSpec());
             d->Attach<sim::RfidReaderModel>(0).Present({0x3A, 0x5C, 0x7E, 0x91});
             out.push_back(d);
         }},
        {"ibutton-reader",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::IButtonReaderSpec());
             d->Attach<sim::IButtonReaderModel>(0).Touch({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
             out.push_back(d);
         }},
        {"magcard-reader",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::MagcardReaderSpec());
             d->Attach<sim::MagcardReaderModel>(0);
             out.push_back(d);
         }},
        {"label-scale",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::LabelScaleBoardSpec());
             d->Attach<sim::LabelScaleBoardModel>(0);
             out.push_back(d);
         }},
        {"label-printer",
         [](sim::GadgetBus &bus, Plugged &out) {
             auto d = bus.Plug(sim::LabelScaleBoardSpec("LP000001"));
             auto &board = d->Attach<sim::LabelScaleBoardModel>(0);
             board.SetStreaming(false);
             board.SetExtension(std::make_shared<sim::LabelPrinterBoard>());
             out.push_back(d);
         }},
        {"coprocessor",
         [](sim::GadgetBus &bus, Plugged &out) {
             out.push_back(std::make_shared<sim::CoprocessorBoard>(bus, sim::CoprocessorBoard::Options{}));
         }},
    };
    return table;
}

int Usage() {
    std::fprintf(stderr, "usage: torvi-board-agent [--device NAME]... -- PROGRAM [ARGS...]\ndevices:");
    for (const auto &entry : Peripherals()) std::fprintf(stderr, " %s", entry.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> devices;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            devices.emplace_back(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (i + 1 >= argc) return Usage();
    char **program = argv + i + 1;

    // The bus outlives the devices on it: they give their controllers back to it when they go.
    std::unique_ptr<sim::GadgetBus> bus;
    Plugged plugged;
    try {
        bus = std::make_unique<sim::GadgetBus>();
        for (const std::string &name : devices) {
            auto found = Peripherals().find(name);
            if (found == Peripherals().end()) {
                std::fprintf(stderr, "torvi-board: no device %s\n", name.c_str());
                return Usage();
            }
            found->second(*bus, plugged);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "torvi-board: cannot plug the devices: %s\n", e.what());
        return 2;
    }

    std::printf("torvi-board: start\n");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execv(program[0], program);
        std::fprintf(stderr, "torvi-board: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    int code = 127;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::printf("torvi-board: exit %d\n", code);
    std::fflush(stdout);
    return 0;
}
