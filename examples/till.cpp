// The end of a sale at a till, in C++: the library's C functions wrapped so that every device is
// closed and every list freed on every path, and a failing call becomes an exception.
//
//   till_cpp RECEIPT.BMP [TOTAL]
//
// Build against the installed library with CMake:
//   find_package(TorviPeripheral REQUIRED)
//   target_link_libraries(till_cpp PRIVATE TorviPeripheral::TorviPeripheral)
#include <TorviPeripheral.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace till {

// A library call that failed, with its result code.
class Error : public std::runtime_error {
  public:
    Error(const std::string &what, int code)
        : std::runtime_error(what + " failed with code " + std::to_string(code)), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

void check(int code, const char *what) {
    if (code != 0) {
        throw Error(what, code);
    }
}

// The system's own peripherals; the list frees itself.
class DeviceList {
  public:
    DeviceList() : list_(AL_GetUSBDeviceList(), AL_FreeDeviceList) {}
    AL_Device *find(const char *word) const {
        for (AL_Device *d = list_.get(); d != nullptr; d = d->next) {
            if (d->kind == AL_DEVICE_USB && std::strstr(d->info.usb.product, word) != nullptr) {
                return d;
            }
        }
        throw std::runtime_error(std::string("no device named \"") + word + "\" attached");
    }

  private:
    std::unique_ptr<AL_Device, void (*)(AL_Device *)> list_;
};

class CustomerDisplay {
  public:
    CustomerDisplay(AL_Device *device, unsigned int type = 0) {
        check(AL_CDx_Open(type, device), "opening the display");
    }
    ~CustomerDisplay() { AL_CDx_Close(); }
    CustomerDisplay(const CustomerDisplay &) = delete;
    CustomerDisplay &operator=(const CustomerDisplay &) = delete;

    void show(const std::string &text) {
        check(AL_CDx_Clear(), "clearing the display");
        check(AL_CDx_WriteMsg(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size())),
              "showing text");
    }
};

class ReceiptPrinter {
  public:
    // Type 1: 576 dots a line.
    ReceiptPrinter(AL_Device *device, int type = 1) {
        check(AL_Printer_Open(type, device), "opening the printer");
    }
    ~ReceiptPrinter() { AL_Printer_Close(); }
    ReceiptPrinter(const ReceiptPrinter &) = delete;
    ReceiptPrinter &operator=(const ReceiptPrinter &) = delete;

    void print(const std::string &bmp) {
        const int rc = AL_Printer_PrintBmpFile(bmp.c_str());
        if (rc == 2) {
            throw std::runtime_error("the printer is out of paper");
        }
        check(rc, "printing");
        check(AL_Printer_Feed(48), "feeding");
        check(AL_Printer_Cut(), "cutting");
    }
    void open_drawer() { check(AL_Printer_OpenDrawer(), "opening the drawer"); }
};

}  // namespace till

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: till_cpp RECEIPT.BMP [TOTAL]\n");
        return 2;
    }
    const std::string total = std::string("TOTAL ") + (argc > 2 ? argv[2] : "6.80");
    try {
        till::DeviceList devices;
        till::CustomerDisplay display(devices.find("Display"));
        display.show(total);
        till::ReceiptPrinter printer(devices.find("Printer"));
        printer.print(argv[1]);
        printer.open_drawer();
        std::printf("%s shown, receipt printed, drawer opened\n", total.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "till_cpp: %s\n", e.what());
        return 1;
    }
    return 0;
}
