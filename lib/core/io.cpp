// I/O channel layer: one handle over a serial line or a USB interface node, with the HID report ID
// added on writes and removed on reads.
#include "core/io.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/sync.h"
#include "core/usbapi.h"
#include "internal.h"

struct io_device {
    void *channel = nullptr;          // serialport_device (kind 1) or usbapi_device (kind 0)
    int channel_kind = -1;            // the kind the channel was opened as; io_close relies on it
    AL_Device *descriptor = nullptr;  // private copy, mode word included
    pthread_mutex_t lock;             // exchange lock, recursive
};

namespace {

constexpr const char *kTag = "IO";

serialport_device *serial_of(const io_device *handle) {
    return static_cast<serialport_device *>(handle->channel);
}
usbapi_device *usb_of(const io_device *handle) {
    return static_cast<usbapi_device *>(handle->channel);
}

// The kind the operations dispatch on: the descriptor's, as long as it still names the channel that
// was opened; a descriptor changed to another kind afterwards makes the handle do nothing.
int dispatch_kind(const io_device *handle) {
    return handle->descriptor->kind == handle->channel_kind ? handle->channel_kind : -1;
}

// One byte of a mode word read as a signed 8-bit value (0x80 to 0xFF are negative).
int signed_byte(uint32_t word, int shift) {
    const int value = static_cast<int>((word >> shift) & 0xFF);
    return value < 0x80 ? value : value - 0x100;
}

int request_type(const io_device *handle) {
    return signed_byte(handle->descriptor->mode, 16);
}

bool hid_report_mode(const io_device *handle) {
    const int type = request_type(handle);
    return dispatch_kind(handle) == AL_DEVICE_USB && (type == AL_REQUEST_HID || type == AL_REQUEST_HID_LONG);
}

void close_channel(int kind, void *channel) {
    if (kind == AL_DEVICE_SERIAL) {
        serialport_close(static_cast<serialport_device *>(channel));
    } else if (kind == AL_DEVICE_USB) {
        usbapi_close(static_cast<usbapi_device *>(channel));
    }
}

io_device *new_device(const AL_Device *descriptor, int kind, void *channel) {
    auto *handle = static_cast<io_device *>(std::calloc(1, sizeof(io_device)));
    AL_Device *copy = handle != nullptr ? static_cast<AL_Device *>(std::malloc(sizeof(AL_Device))) : nullptr;
    if (copy == nullptr || !torvi::init_recursive_mutex(&handle->lock)) {
        TORVI_LOGE(kTag, "calloc failed!");
        std::free(copy);
        std::free(handle);
        close_channel(kind, channel);
        return nullptr;
    }
    std::memcpy(copy, descriptor, sizeof(AL_Device));
    handle->descriptor = copy;
    handle->channel = channel;
    handle->channel_kind = kind;
    return handle;
}

io_device *open_serial(const AL_Device *descriptor) {
    // The path field need not be terminated when it fills all its bytes.
    char path[sizeof descriptor->info.serial.path + 1];
    std::memcpy(path, descriptor->info.serial.path, sizeof descriptor->info.serial.path);
    path[sizeof path - 1] = '\0';
    const serialport_info settings{descriptor->info.serial.baud, 8, 0, 1, 0};
    serialport_device *channel = serialport_open(path, &settings);
    return channel != nullptr ? new_device(descriptor, AL_DEVICE_SERIAL, channel) : nullptr;
}

// Opens the USB interface the descriptor names, found in a device tree already read, or read now
// when `tree` is null.
io_device *open_usb(const AL_Device *descriptor, const usb_device *tree) {
    const int interface_class = signed_byte(descriptor->mode, 0);
    const int interface_number = signed_byte(descriptor->mode, 8);
    usbapi_info *list =
        tree != nullptr ? torvi::usbapi_enumerate_in(tree, descriptor->info.usb.vendor_id,
                                                     descriptor->info.usb.product_id)
                        : usbapi_enumerate(descriptor->info.usb.vendor_id, descriptor->info.usb.product_id);
    usbapi_info *match = list;
    while (match != nullptr &&
           !(match->bus == descriptor->info.usb.bus && match->device == descriptor->info.usb.device &&
             match->interface_class == interface_class &&
             (interface_number <= 0 || match->interface_number == interface_number))) {
        match = match->next;
    }
    usbapi_device *channel = match != nullptr ? usbapi_open(match) : nullptr;
    usbapi_free_enumeration(list);
    return channel != nullptr ? new_device(descriptor, AL_DEVICE_USB, channel) : nullptr;
}

int channel_read(io_device *handle, uint8_t *buffer, unsigned int size) {
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            return serialport_read(serial_of(handle), buffer, size);
        case AL_DEVICE_USB:
            return torvi::usb_read_within(usb_of(handle), buffer, size, 0);
        default:
            return -1;
    }
}

int channel_write(io_device *handle, const uint8_t *data, int length) {
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            return serialport_write(serial_of(handle), data, length);
        case AL_DEVICE_USB:
            return torvi::usb_write(usb_of(handle), data, length);
        default:
            return -1;
    }
}

void flush_channel(io_device *handle) {
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            serialport_flush(serial_of(handle));
            break;
        case AL_DEVICE_USB:
            torvi::usb_flush(usb_of(handle));
            break;
        default:
            break;
    }
}

// A report with its ID in front: in the caller's stack storage up to the longest report either
// scheme sends, on the heap beyond that, so that an exchange allocates nothing.
class ReportCopy {
  public:
    static constexpr size_t kOnStack = 512;
    using Local = uint8_t[kOnStack];
    ReportCopy(size_t size, Local &local)
        : data_(size <= kOnStack ? local : static_cast<uint8_t *>(std::malloc(size))),
          heap_(data_ != local ? data_ : nullptr) {}
    ReportCopy(const ReportCopy &) = delete;
    ReportCopy &operator=(const ReportCopy &) = delete;
    uint8_t *data() const { return data_; }

  private:
    uint8_t *data_;
    torvi::MallocPtr<uint8_t> heap_;
};

}  // namespace

namespace torvi {

uint8_t HID_GetReportID(uint16_t length) {
    if (length <= 64) {
        return static_cast<uint8_t>(0x50 + (length <= 8 ? 0 : (length - 1) / 8));
    }
    if (length <= 248) {
        return 0x58;
    }
    TORVI_LOGE("HID", "len=%d not supported", length);
    return 0x00;
}

int io_is_open(io_device *handle) {
    if (handle == nullptr) {
        return 0;
    }
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            return serialport_isOpen(serial_of(handle));
        case AL_DEVICE_USB:
            return torvi::usb_is_open(usb_of(handle));
        default:
            return 0;
    }
}

void io_close_if_gone(io_device *handle) {
    if (handle != nullptr && dispatch_kind(handle) == AL_DEVICE_USB) {
        torvi::usb_close_if_gone(usb_of(handle));
    }
}

bool io_hid_report_mode(const io_device *handle) {
    return handle != nullptr && hid_report_mode(handle);
}

int io_send(io_device *handle, const void *data, int length) {
    if (handle == nullptr) {
        return 0;
    }
    flush_channel(handle);
    return io_send_keeping_input(handle, data, length);
}

int io_send_keeping_input(io_device *handle, const void *data, int length) {
    if (handle == nullptr) {
        return 0;
    }
    if (!hid_report_mode(handle) || length < 0 || data == nullptr) {
        return channel_write(handle, static_cast<const uint8_t *>(data), length < 0 ? 0 : length);
    }
    const uint8_t id = request_type(handle) == AL_REQUEST_HID
                           ? torvi::HID_GetReportID(static_cast<uint16_t>(length))
                           : torvi::HID_Update_GetReportID(length);
    ReportCopy::Local local;
    ReportCopy report(static_cast<size_t>(length) + 1, local);
    if (report.data() == nullptr) {
        return -1;
    }
    report.data()[0] = id;
    std::memcpy(report.data() + 1, data, static_cast<size_t>(length));
    const int written = channel_write(handle, report.data(), length + 1);
    if (written <= 0) {
        return written;
    }
    return written == 1 ? 0 : written - 1;
}

int io_send_after_room(io_device *handle, uint8_t *room_and_data, int length) {
    if (!hid_report_mode(handle) || length < 0) {
        return io_send(handle, room_and_data + 1, length);
    }
    flush_channel(handle);
    room_and_data[0] = request_type(handle) == AL_REQUEST_HID
                           ? torvi::HID_GetReportID(static_cast<uint16_t>(length))
                           : torvi::HID_Update_GetReportID(length);
    const int written = channel_write(handle, room_and_data, length + 1);
    if (written <= 0) {
        return written;
    }
    return written == 1 ? 0 : written - 1;
}

int io_read_within_after_room(io_device *handle, uint8_t *room_and_buffer, int size, int timeout,
                              bool *arrived) {
    if (!hid_report_mode(handle) || size <= 1) {
        return io_read_within(handle, room_and_buffer + 1, size - 1, timeout, arrived);
    }
    // The report lands whole: its ID in the room, the reply behind it.
    *arrived = false;
    const int got =
        torvi::usb_read_within(usb_of(handle), room_and_buffer, static_cast<unsigned int>(size), timeout);
    if (got <= 0) {
        return got;
    }
    *arrived = true;
    return got - 1;
}

void io_exchange_lock(io_device *handle) {
    pthread_mutex_lock(&handle->lock);
}

void io_exchange_unlock(io_device *handle) {
    pthread_mutex_unlock(&handle->lock);
}

int io_read_within(io_device *handle, void *buffer, int size, int timeout, bool *arrived) {
    *arrived = false;
    const bool hid = handle != nullptr && hid_report_mode(handle);
    if (handle == nullptr || dispatch_kind(handle) != AL_DEVICE_USB || size <= 0 || buffer == nullptr) {
        const int waiting = io_pollin(handle, timeout);
        if (waiting <= 0) {
            return waiting;
        }
        *arrived = true;
        return io_read(handle, buffer, size);
    }
    // The USB channel waits and collects under one hold of its queue lock.
    const auto wanted = static_cast<unsigned int>(size);
    if (!hid) {
        const int got =
            torvi::usb_read_within(usb_of(handle), static_cast<uint8_t *>(buffer), wanted, timeout);
        *arrived = got > 0;
        return got;
    }
    if (static_cast<size_t>(wanted) + 1 > ReportCopy::kOnStack) {
        // A buffer for the longest frame (the co-processor's replies) is far larger than any report:
        // the report lands in it whole and its ID is moved out, with no copy of the reply elsewhere.
        // Only a queue holding more than the whole buffer would keep one byte less than a read of
        // size + 1, and no report is that long.
        auto *into = static_cast<uint8_t *>(buffer);
        const int got = torvi::usb_read_within(usb_of(handle), into, wanted, timeout);
        if (got <= 0) {
            return got;
        }
        *arrived = true;
        std::memmove(into, into + 1, static_cast<size_t>(got - 1));
        return got - 1;
    }
    ReportCopy::Local local;
    ReportCopy report(wanted + 1, local);
    const int got = torvi::usb_read_within(usb_of(handle), report.data(), wanted + 1, timeout);
    if (got <= 0) {
        return got;
    }
    *arrived = true;
    if (got == 1) {
        return 0;
    }
    std::memcpy(buffer, report.data() + 1, static_cast<size_t>(got - 1));
    return got - 1;
}

io_device *io_open_in(const AL_Device *descriptor, const usb_device *tree) {
    if (descriptor == nullptr || descriptor->kind != AL_DEVICE_USB || tree == nullptr) {
        return io_open(descriptor);
    }
    return open_usb(descriptor, tree);
}

uint8_t HID_Update_GetReportID(int length) {
    if (length <= 21) {
        return 0x4E;
    }
    if (length <= 271) {
        return 0x4A;
    }
    TORVI_LOGE("UPDATE", "len=%d unsupported!", length);
    return 0x00;
}

}  // namespace torvi

extern "C" {

TORVI_API io_device *io_open(const AL_Device *descriptor) {
    if (descriptor == nullptr) {
        return nullptr;
    }
    switch (descriptor->kind) {
        case AL_DEVICE_SERIAL:
            return open_serial(descriptor);
        case AL_DEVICE_USB:
            return open_usb(descriptor, nullptr);
        default:
            return nullptr;
    }
}

TORVI_API void io_close(io_device *handle) {
    if (handle == nullptr) {
        return;
    }
    close_channel(handle->channel_kind, handle->channel);
    std::free(handle->descriptor);
    pthread_mutex_destroy(&handle->lock);
    std::free(handle);
}

TORVI_API int io_isOpen(io_device *handle) {
    return torvi::io_is_open(handle);
}

TORVI_API int io_read(io_device *handle, void *buffer, int size) {
    if (handle == nullptr) {
        return -1;
    }
    // A negative size reads nothing, as size 0 does, instead of standing for a huge buffer.
    const unsigned int wanted = size > 0 ? static_cast<unsigned int>(size) : 0;
    if (!hid_report_mode(handle) || wanted == 0 || buffer == nullptr) {
        return channel_read(handle, static_cast<uint8_t *>(buffer), wanted);
    }
    ReportCopy::Local local;
    ReportCopy report(wanted + 1, local);
    if (report.data() == nullptr) {
        return -1;
    }
    const int got = channel_read(handle, report.data(), wanted + 1);
    if (got <= 1) {
        return got <= 0 ? got : 0;
    }
    std::memcpy(buffer, report.data() + 1, static_cast<size_t>(got - 1));
    return got - 1;
}

TORVI_API int io_write(io_device *handle, const void *data, int length) {
    return torvi::io_send(handle, data, length);
}

TORVI_API void io_flush(io_device *handle) {
    if (handle != nullptr) {
        flush_channel(handle);
    }
}

TORVI_API int io_pollin(io_device *handle, int timeout) {
    if (handle == nullptr) {
        return -1;
    }
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            return serialport_pollin(serial_of(handle), timeout);
        case AL_DEVICE_USB:
            return usbapi_pollin(usb_of(handle), timeout);
        default:
            return -1;
    }
}

TORVI_API int io_pollout(io_device *handle, int timeout) {
    if (handle == nullptr) {
        return -1;
    }
    switch (dispatch_kind(handle)) {
        case AL_DEVICE_SERIAL:
            return serialport_pollout(serial_of(handle), timeout);
        case AL_DEVICE_USB:
            return usbapi_pollout(usb_of(handle), timeout);
        default:
            return -1;
    }
}

TORVI_API int io_lock(io_device *handle) {
    return handle != nullptr ? pthread_mutex_lock(&handle->lock) : 0;
}

TORVI_API int io_unlock(io_device *handle) {
    return handle != nullptr ? pthread_mutex_unlock(&handle->lock) : 0;
}

TORVI_API AL_Device *io_GetInfo(io_device *handle) {
    return handle != nullptr ? handle->descriptor : nullptr;
}

}  // extern "C"
