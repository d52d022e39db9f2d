// The demo's label step: a label scale board with its label printer on the serial line "/dev/ttyS5"
// at 57600 baud; a format loaded, goods weighed, a label with the name, the price and the weight from
// the scale printed, and the label as the board decoded it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/models/label_printer_board.h"

namespace {

const char *element_name(int type, int index) {
    if (type == 0) return "format";
    if (type == 1 && index == 1) return "name";
    if (type == 1 && index == 2) return "price";
    if (type == 1 && index == 3) return "weight";
    if (type == 8) return "PLU";
    return "element";
}

// A format file of format 2: the name, the price, the weight as texts and the PLU number.
std::vector<char> format_file() {
    std::vector<char> f(40 + 24 * 4, 0);
    std::memcpy(f.data() + 1, "2", 1);
    f[18] = 2;
    f[23] = 4;
    const int items[4][2] = {{1, 1}, {1, 2}, {1, 3}, {8, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        f[40 + 24 * i] = static_cast<char>(items[i][0]);
        f[41 + 24 * i] = static_cast<char>(items[i][1]);
    }
    return f;
}

int label_step(sim::Terminal &terminal) {
    auto line = terminal.AddSerial("/dev/ttyS5");
    auto printer = std::make_shared<sim::LabelPrinterBoard>();
    printer->SaveLabelsTo(demo::OutputDir());
    sim::LabelScaleBoardModel &board = sim::AttachSerialLabelBoard(terminal, line, printer);
    std::printf("A label scale board with its label printer on the serial line /dev/ttyS5.\n\n");
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strcpy(d.info.serial.path, "/dev/ttyS5");
    d.info.serial.baud = 57600;
    int r = AL_LabelPrinter_Open(&d);
    std::printf("AL_LabelPrinter_Open(/dev/ttyS5 at 57600 baud) = %d\n", r);
    bool ok = r == 0 && AL_OpScale_Open(&d) == 0;

    char path[] = "/tmp/label-demo.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::close(fd);
        const std::vector<char> f = format_file();
        std::ofstream(path, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
    }
    r = AL_LabelPrinter_LoadFormat(path);
    std::printf("AL_LabelPrinter_LoadFormat(a format with name, price, weight and PLU) = %d\n", r);
    ok = r == 2 && ok;
    ::unlink(path);

    std::printf("  a bag of apples on the scale\n");
    board.Put(1250);
    OpscaleWeight w{};
    r = AL_OpScale_ReadWeight(&w);
    std::printf("AL_OpScale_ReadWeight() = %d: %.3f %s\n", r, static_cast<double>(w.weight), w.unit);
    ok = r == 0 && ok;
    char weight[24];
    std::snprintf(weight, sizeof weight, "%.3f %s", static_cast<double>(w.weight), w.unit);
    char price[24];
    std::snprintf(price, sizeof price, "%.2f", static_cast<double>(w.weight) * 2.40);

    LabelData data{};
    data.text1[0] = "Apples, Braeburn";
    data.text1[1] = price;
    data.text1[2] = weight;
    data.number8 = 4711;
    r = AL_LabelPrinter_Print(2, data);
    std::printf("AL_LabelPrinter_Print(2, name, price at 2.40 a kg, weight, PLU 4711) = %d\n", r);
    ok = r == 0 && ok;
    if (printer->WaitForLabels(1, std::chrono::seconds(3))) {
        const sim::PrintedLabel label = printer->Labels().back();
        const std::string fault = label.fault.empty() ? "" : " (" + label.fault + ")";
        std::printf("  the board printed a label of %zu elements%s:\n", label.elements.size(), fault.c_str());
        for (const sim::LabelElement &e : label.elements) {
            std::printf("    type %2d index %2d  %-7s \"%s\"\n", e.type, e.index,
                        element_name(e.type, e.index), e.text.c_str());
        }
        ok = label.fault.empty() && label.elements.size() == 5 && label.elements[3].text == weight && ok;
        for (const std::string &file : printer->SavedLabels()) {
            std::printf("  the label as a picture: %s\n", file.c_str());
        }
    } else {
        std::printf("  the board printed no label\n");
        ok = false;
    }
    std::printf("AL_LabelPrinter_GetDownloadProgress() = %d\n", AL_LabelPrinter_GetDownloadProgress());
    AL_OpScale_Close();
    AL_LabelPrinter_Close();
    terminal.RemoveSerial(line);
    return ok ? 0 : 1;
}

const bool kRegistered = demo::RegisterStep(65, "label printer", label_step);

}  // namespace
