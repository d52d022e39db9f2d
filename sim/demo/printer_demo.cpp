// The demo's receipt printer step: a till receipt drawn by ImageMagick as a 1-bit BMP, printed with
// AL_Printer_PrintBmpFile, cut, the cash drawer opened; the printed paper as text art and as a PNG
// file, and the printer's status as the status thread's watch follows it.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/io.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"

namespace {

using namespace std::chrono_literals;

const char *status_text(int status) {
    switch (status) {
        case 0:
            return "ready";
        case 1:
            return "busy";
        case 2:
            return "paper end";
        case 3:
            return "recoverable error";
        case 5:
            return "no status channel";
        case 6:
            return "communication failure";
        case 8:
            return "unrecoverable error";
        default:
            return "other";
    }
}

// A short till receipt in the DejaVu monospace font, as wide as the paper.
bool draw_receipt(const std::string &dir, int width, std::string *bmp) {
    static const char kText[] =
        "      TORVI MARKET\n"
        "   Till 3 - receipt 0042\n"
        "-------------------------\n"
        "Coffee               2.50\n"
        "Croissant 2 x 1.60   3.20\n"
        "Water                1.10\n"
        "-------------------------\n"
        "TOTAL                6.80\n"
        "Cash                10.00\n"
        "Change               3.20\n"
        "\n"
        " Thank you, come again!";
    *bmp = dir + "/receipt.bmp";
    const char *convert = access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    return sim::RunProgram({convert,
                            "-background",
                            "white",
                            "-fill",
                            "black",
                            "+antialias",
                            "-font",
                            "DejaVu-Sans-Mono",
                            "-pointsize",
                            "30",
                            std::string("label:") + kText,
                            "-bordercolor",
                            "white",
                            "-border",
                            "24x16",
                            "-gravity",
                            "northwest",
                            "-extent",
                            std::to_string(width) + "x",
                            "-monochrome",
                            "BMP3:" + *bmp});
}

AL_Device *find_printer(AL_Device *list, const char *serial) {
    for (AL_Device *d = list; d != nullptr; d = d->next) {
        if (d->info.usb.product_id == sim::kReceiptPrinterProductId &&
            std::strcmp(d->info.usb.serial, serial) == 0) {
            return d;
        }
    }
    return nullptr;
}

// Prints each change of the status the watch reports, until the watch has ended.
void follow_watch(const char *after) {
    const auto start = std::chrono::steady_clock::now();
    int last = -1;
    std::printf("  status after %s, as the status thread follows the printer:\n", after);
    for (;;) {
        const int status = AL_Printer_RtStatus();
        const bool pending = AL_Drawer_Status() == 3;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (status != last) {
            std::printf("    %5lld ms  AL_Printer_RtStatus() = %d (%s)\n", static_cast<long long>(ms.count()),
                        status, status_text(status));
            last = status;
        }
        if (!pending || ms > std::chrono::seconds(5)) {
            std::printf("    %5lld ms  watch ended\n", static_cast<long long>(ms.count()));
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The same till receipt as ESC/POS commands: text in the printer's own fonts (a double-size
// heading, bold total), an EAN-13 barcode with its digits and a QR code, printed with AL_Epson_*.
int print_escpos_receipt() {
    const auto add = [](std::vector<std::uint8_t> &out, std::initializer_list<int> bytes) {
        for (int b : bytes) {
            out.push_back(static_cast<std::uint8_t>(b));
        }
    };
    const auto text = [](std::vector<std::uint8_t> &out, const char *t) {
        out.insert(out.end(), t, t + std::strlen(t));
    };
    std::vector<std::uint8_t> job;
    add(job, {0x1B, 0x40, 0x1B, 0x61, 1, 0x1B, 0x21, 0x30});
    text(job, "TORVI MARKET\n");
    add(job, {0x1B, 0x21, 0x00});
    text(job, "Till 3 - receipt 0042\n\n");
    add(job, {0x1B, 0x61, 0});
    text(job,
         "Coffee                                      2.50\n"
         "Croissant 2 x 1.60                          3.20\n"
         "Water                                       1.10\n");
    add(job, {0x1B, 0x45, 1});
    text(job, "TOTAL                                       6.80\n");
    add(job, {0x1B, 0x45, 0, 0x1B, 0x2D, 1});
    text(job, "Thank you, come again!\n");
    add(job, {0x1B, 0x2D, 0, 0x0A, 0x1B, 0x61, 1});
    // EAN-13 (GS k form 2) with its digits below, 80 dots high, modules of 3 dots.
    add(job, {0x1D, 0x48, 2, 0x1D, 0x68, 80, 0x1D, 0x77, 3, 0x1D, 0x6B, 67, 13});
    text(job, "5901234123457");
    // A QR code: modules of 6 dots, level M, the data stored and printed.
    static const char kUrl[] = "https://torvi.example/receipt/0042";
    const int stored = static_cast<int>(std::strlen(kUrl)) + 3;
    add(job, {0x0A, 0x1D, 0x28, 0x6B, 3, 0, 49, 67, 6, 0x1D, 0x28, 0x6B, 3, 0, 49, 69, 49});
    add(job, {0x1D, 0x28, 0x6B, stored & 0xFF, stored >> 8, 49, 80, 48});
    text(job, kUrl);
    add(job, {0x1D, 0x28, 0x6B, 3, 0, 49, 81, 48});
    const int sent = AL_Epson_CmdData(job.data(), static_cast<int>(job.size()));
    const int fed = AL_Epson_Feed(3);
    const int cut = AL_Epson_Cut();
    std::printf(
        "AL_Epson_CmdData(%zu bytes of text, an EAN-13 and a QR code) = %d, AL_Epson_Feed(3) = %d, "
        "AL_Epson_Cut() = %d\n",
        job.size(), sent, fed, cut);
    return sent == 0 && fed == 1 && cut == 0 ? 0 : 1;
}

int printer_step(sim::Terminal &terminal) {
    static const char kSerial[] = "RP000042";
    sim::UsbDeviceSpec desc = sim::ReceiptPrinterSpec(kSerial);
    desc.port = 3;
    sim::ReceiptPrinterDevice plugged = sim::PlugReceiptPrinter(terminal, 576, desc);
    sim::ReceiptPrinter &printer = *plugged.printer;
    // Printing takes the printer a moment; it reports busy meanwhile.
    printer.SetWorking(400ms, 60ms);
    printer.SaveReceiptsTo(demo::OutputDir());
    std::printf("A receipt printer (576 dots a line, print and status interfaces) on port 3.\n\n");

    AL_Device *list = AL_GetUSBDeviceList();
    int r = AL_Printer_Open(1, find_printer(list, kSerial));
    AL_FreeDeviceList(list);
    std::printf("AL_Printer_Open(1, the receipt printer) = %d; AL_Printer_DotWidth() = %d\n", r,
                AL_Printer_DotWidth());
    if (r != 0) {
        return 1;
    }
    std::printf("AL_Printer_Status() = %d (%s)\n", AL_Printer_Status(), status_text(AL_Printer_Status()));

    char work[] = "/tmp/torvi-demo-receipt-XXXXXX";
    std::string bmp;
    if (mkdtemp(work) == nullptr || !draw_receipt(work, AL_Printer_DotWidth(), &bmp)) {
        std::fprintf(stderr, "ImageMagick's convert could not draw the receipt\n");
        AL_Printer_Close();
        return 1;
    }
    const int printed = AL_Printer_PrintBmpFile(bmp.c_str());
    std::printf("AL_Printer_PrintBmpFile(\"receipt.bmp\") = %d\n", printed);
    follow_watch("the printout");
    const int fed = AL_Printer_Feed(48);
    const int cut = AL_Printer_Cut();
    std::printf("AL_Printer_Feed(48) = %d, AL_Printer_Cut() = %d\n", fed, cut);
    follow_watch("the cut");
    const int drawer = AL_Printer_OpenDrawer();
    const int drawer_status = AL_Drawer_Status();
    std::printf("AL_Printer_OpenDrawer() = %d; AL_Drawer_Status() = %d (%s)\n", drawer, drawer_status,
                drawer_status == 1   ? "1: the drawer's closed signal is off, the drawer is open"
                : drawer_status == 0 ? "0: the drawer's closed signal is on, the drawer is shut"
                                     : "no drawer signal");
    std::remove(bmp.c_str());
    std::remove((std::string(work) + "/receipt.txt").c_str());
    rmdir(work);

    const bool arrived = printer.WaitForReceipts(1, std::chrono::seconds(3));
    int pulses = 0;
    for (int i = 0; i < 50 && pulses < 2; ++i) {
        pulses = 0;
        for (const auto &c : printer.Commands()) {
            pulses +=
                c.kind == sim::PrintCommandKind::DrawerPulse || c.kind == sim::PrintCommandKind::DrawerSecond;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!arrived) {
        std::printf("the printer did not receive the receipt\n");
        AL_Printer_Close();
        return 1;
    }
    const sim::Receipt receipt = printer.Receipts().front();
    std::printf("\nThe printed paper (%d x %d dots, one character for 4 x 8 dots):\n%s", receipt.width,
                receipt.rows, receipt.Art(144).c_str());
    std::printf(
        "The printer got the %d drawer commands of the one AL_Printer_OpenDrawer() call: ESC q, the pulse\n"
        "that opens the drawer, and ESC C, the second write that always follows it.\n",
        pulses);
    const auto files = printer.SavedFiles();
    if (!files.empty()) {
        std::printf("The receipt as a picture: %s\n", files.front().c_str());
    } else {
        std::printf("(no PNG file: the simulator was built without libpng)\n");
    }

    // The same printer switched to ESC/POS mode prints the receipt as text and codes.
    std::printf("\nAL_Epson_Open(1, ...) = %d: the printer in ESC/POS mode\n", AL_Epson_Open(1, nullptr));
    const int escpos = print_escpos_receipt();
    follow_watch("the ESC/POS cut");
    const bool second = printer.WaitForReceipts(2, std::chrono::seconds(3));
    if (second) {
        const sim::Receipt text = printer.Receipts()[1];
        std::printf("\nThe ESC/POS receipt (%d x %d dots):\n%s", text.width, text.rows,
                    text.Art(144).c_str());
        const auto pngs = printer.SavedFiles();
        if (pngs.size() > 1) {
            std::printf("The ESC/POS receipt as a picture: %s\n", pngs[1].c_str());
        }
    } else {
        std::printf("the printer did not receive the ESC/POS receipt\n");
    }
    // Back in printer mode, closing stops the status thread too.
    (void)AL_Printer_Open(1, nullptr);
    AL_Printer_Close();
    return printed == 0 && fed == 0 && cut == 0 && drawer == 0 && pulses == 2 && escpos == 0 && second ? 0
                                                                                                       : 1;
}

const bool kRegistered = demo::RegisterStep(40, "receipt printer", printer_step);

}  // namespace
