/*
 * libTorviPeripheral: access to the peripherals of the Torvi point-of-sale terminal.
 *
 * One header for every exported function, record and result code. Valid C99 and C++.
 * Ownership: lists, records, byte_buffers and strings returned by the library belong to the
 * caller and are freed with the matching release function or with free(); texts returned as
 * const char * belong to the library. Functions return 0 on success and a negative code on
 * failure (AL_ERR_* below) unless their comment says otherwise.
 */
#ifndef TORVI_PERIPHERAL_H
#define TORVI_PERIPHERAL_H

#include <stddef.h>
#include <stdint.h>

#if defined(TORVI_BUILDING_LIBRARY)
#define TORVI_API __attribute__((visibility("default")))
#else
#define TORVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the AL_ functions. */
#define AL_OK 0
#define AL_ERR_REFUSED (-1)     /* refused by the device, or an invalid reply */
#define AL_ERR_IO (-2)          /* writing failed, no reply within the time-out, or reading failed */
#define AL_ERR_NOT_OPEN (-3)    /* the device or link is not open */
#define AL_ERR_FILE (-4)        /* a file cannot be read */
#define AL_ERR_NO_DEVICE (-5)   /* no device could be requested at open */
#define AL_ERR_ARGUMENT (-6)    /* bad argument */
#define AL_ERR_BUILD (-8)       /* a frame or buffer cannot be built */
#define AL_ERR_MALFORMED (-9)   /* the reply frame (or a file) is malformed */

/* ---- Shared records ---------------------------------------------------------------------- */

/* Bytes returned by the library: both data and the record are malloc'ed; free data, then the record. */
typedef struct byte_buffer {
    uint8_t *data;
    uint32_t size;
} byte_buffer;

/* Device descriptor and device-list node. kind 0: USB device (info.usb), kind 1: serial line
 * (info.serial). The mode word selects the USB interface and the request type (see below). */
typedef struct AL_Device {
    int32_t kind;
    union {
        struct {
            uint8_t bus;
            uint8_t device;
            uint16_t vendor_id;
            uint16_t product_id;
            char product[256];
            char manufacturer[256];
            char serial[256];
        } usb;
        struct {
            char path[256];
            uint16_t baud;
        } serial;
    } info;
    uint32_t mode; /* bits 0-7 interface class, 8-15 interface number filter, 16-23 request type */
    struct AL_Device *next;
} AL_Device;

#define AL_DEVICE_USB 0
#define AL_DEVICE_SERIAL 1

/* Request types, the second argument of AL_RequestDevice. */
#define AL_REQUEST_PRINTER 0  /* printer-class interface, bytes unchanged */
#define AL_REQUEST_HID 1      /* HID interface, short-report scheme */
#define AL_REQUEST_SERIAL 2   /* look-up of an already registered serial device */
#define AL_REQUEST_HID_LONG 3 /* HID interface, long-report scheme (co-processor) */

/* ---- Logging, files, time and text utilities ------------------------------------------- */

TORVI_API int log_d(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
TORVI_API int log_e(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
TORVI_API void log_raw(const char *tag, const uint8_t *data, int length);
TORVI_API byte_buffer *file_read(const char *path, int offset, int size);
TORVI_API int file_size(const char *path);
TORVI_API byte_buffer *file_readAll(const char *path);
TORVI_API int file_write(const char *path, const uint8_t *data, int length, int append);
TORVI_API int file_unlink(const char *path);
TORVI_API char *datetime(const char *format);
TORVI_API byte_buffer *fromHex(const char *text);
TORVI_API char *system_exec(const char *command);

/* ---- Device descriptor list functions --------------------------------------------------- */

TORVI_API AL_Device *AL_DeviceDup(const AL_Device *descriptor);
TORVI_API void AL_FreeDeviceList(AL_Device *list);

/* ---- Device registry and request API ---------------------------------------------------- */
/* @section registry */
struct io_device;

/* Opens (or shares) the device for a request type (AL_REQUEST_*). descriptor may be null: the first
 * listed peripheral of the system's own make that opens is taken. A USB descriptor leaves with its
 * mode word set. Give the handle back with AL_ReleaseDevice, never with io_close. Null on failure. */
TORVI_API struct io_device *AL_RequestDevice(AL_Device *descriptor, unsigned int type);
/* Counts one user less; the last release closes the handle. Always 0. */
TORVI_API int AL_ReleaseDevice(struct io_device *handle);
/* The attached peripherals of the system's own make, then those in their boot loader; free the list
 * with AL_FreeDeviceList. Null when there is none. */
TORVI_API AL_Device *AL_GetUSBDeviceList(void);
/* Attached USB devices whose strings pass the filters (null passes all); exact 0 compares ignoring
 * case, the manufacturer as a prefix. Free with AL_FreeDeviceList. Null when none passes. */
TORVI_API AL_Device *usb_GetDeviceList(const char *manufacturer, const char *product, const char *serial,
                                       int exact);

/* ---- I/O channel layer ------------------------------------------------------------------- */
/* @section io */
/* An open device: a serial line or the device node of one USB interface. Opaque. */
typedef struct io_device io_device;

/* Opens the serial line or USB interface the descriptor names (read only; the handle keeps a copy).
 * Close with io_close, unless the handle came from AL_RequestDevice. Null on failure. */
TORVI_API io_device *io_open(const AL_Device *descriptor);
TORVI_API void io_close(io_device *handle);
/* Non-zero while the channel is open; 0 once it closed (for USB also after an unplug). */
TORVI_API int io_isOpen(io_device *handle);
/* Never waits: whole received chunks, oldest first, as many as fit; the rest of the last one is lost.
 * On HID handles the report ID is removed. Bytes placed, 0 when nothing waits, -1 when closed. */
TORVI_API int io_read(io_device *handle, void *buffer, int size);
/* Discards unread input, then writes (with the HID report ID in front on HID handles). Payload bytes
 * written or -1; 0 for a null handle. */
TORVI_API int io_write(io_device *handle, const void *data, int length);
TORVI_API void io_flush(io_device *handle);
/* Waits up to timeout ms (-1: without limit; below 1: not at all) for received data: the length of the
 * oldest waiting chunk, 0 when none came, -1 when the channel is closed or failed. */
TORVI_API int io_pollin(io_device *handle, int timeout);
/* 1 when the channel accepts a write within timeout ms (negative: without limit), 0 if not, -1 on failure. */
TORVI_API int io_pollout(io_device *handle, int timeout);
/* The handle's recursive exchange lock, held for one whole request and reply. */
TORVI_API int io_lock(io_device *handle);
TORVI_API int io_unlock(io_device *handle);
/* The handle's own copy of its descriptor, valid until io_close. */
TORVI_API AL_Device *io_GetInfo(io_device *handle);

/* ---- Serial port channel ----------------------------------------------------------------- */
/* @section serialport */
/* Line settings. parity: 0 none, 1 keep, 2 even, 3 odd, 4 space; stop_bits 1 or 2 (others keep);
 * flow: 0 none, 1 RTS/CTS, 2 XON/XOFF (others keep). */
typedef struct serialport_info {
    int32_t speed;
    int32_t data_bits;
    int32_t parity;
    int32_t stop_bits;
    int32_t flow;
} serialport_info;

/* One received block of a channel's receive queue: length (at least 1) owned bytes. */
typedef struct rx_chunk {
    uint8_t *data;
    int length;
    struct rx_chunk *next;
} rx_chunk;

/* An open serial line with its receive thread. Opaque. */
typedef struct serialport_device serialport_device;

/* Opens the line in raw mode, applies settings when given, starts the receive thread. Null on failure. */
TORVI_API serialport_device *serialport_open(const char *path, const serialport_info *settings);
/* Stops the receive thread, puts back the line's attributes as found at open, releases the device. */
TORVI_API void serialport_close(serialport_device *device);
/* 0 on success, -1 on failure; discards the line's pending input and output. */
TORVI_API int serialport_setInfo(serialport_device *device, serialport_info settings);
TORVI_API serialport_info *serialport_getInfo(serialport_device *device);
TORVI_API const char *serialport_getPath(serialport_device *device);
TORVI_API int serialport_fd(serialport_device *device);
TORVI_API int serialport_isOpen(serialport_device *device);
/* One write of the whole length (the timeout is not used): bytes written, 0 for nothing to write, -1. */
TORVI_API int serialport_write_timeout(serialport_device *device, const void *data, int length, int timeout);
TORVI_API int serialport_write(serialport_device *device, const void *data, int length);
/* The length of the oldest waiting chunk, 0 when none came within timeout ms, -1 when closed. */
TORVI_API int serialport_pollin(serialport_device *device, int timeout);
/* Pauses for the time size bytes take on the line, waits as serialport_pollin, then takes whole chunks
 * while they fit (the rest of the last one is lost). Bytes placed, 0, or -1. */
TORVI_API int serialport_read_timeout(serialport_device *device, void *buffer, unsigned int size, int timeout);
TORVI_API int serialport_read(serialport_device *device, void *buffer, unsigned int size);
TORVI_API int serialport_pollout(serialport_device *device, int timeout);
/* Discards every waiting chunk; the line's own buffers are not touched. */
TORVI_API void serialport_flush(serialport_device *device);

/* ---- USB channel ------------------------------------------------------------------------- */
/* @section usbapi */

/* ---- USB device listing ------------------------------------------------------------------ */
/* @section usblisting */

/* ---- USB hot-plug monitor ---------------------------------------------------------------- */
/* @section netlink */

/* ---- Kb4n peripheral frame --------------------------------------------------------------- */
/* @section kb4n */

/* ---- DES, Triple DES and MAC ------------------------------------------------------------- */
/* @section des */

/* ---- Kesp co-processor frame and CRC-16 -------------------------------------------------- */
/* @section kesp */

/* ---- Lurn label-scale host frame --------------------------------------------------------- */
/* @section lurn */

/* ---- Scale weight frame ------------------------------------------------------------------ */
/* @section weight */

/* ---- BMP image reader -------------------------------------------------------------------- */
/* @section bmp */

/* ---- Customer display -------------------------------------------------------------------- */
/* @section display */

/* ---- Label format elements --------------------------------------------------------------- */
/* @section labelformat */

#ifdef __cplusplus
}
#endif

#endif /* TORVI_PERIPHERAL_H */
