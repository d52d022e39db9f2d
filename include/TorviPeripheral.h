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

/* ---- I/O channel layer ------------------------------------------------------------------- */
/* @section io */

/* ---- Serial port channel ----------------------------------------------------------------- */
/* @section serialport */

/* ---- USB channel ------------------------------------------------------------------------- */
/* @section usbapi */
/* One received block of a channel's receive queue (USB and serial channels); data is owned. */
typedef struct rx_chunk {
    uint8_t *data;
    int length;
    struct rx_chunk *next;
} rx_chunk;

/* An endpoint of a listed USB interface; address includes the direction bit (0x80 = input). */
typedef struct usbapi_endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t max_packet;
    uint8_t interval;
} usbapi_endpoint;

/* One USB interface as listed by usbapi_enumerate; strings and endpoints are owned copies.
 * Release a list with usbapi_free_enumeration. */
typedef struct usbapi_info {
    char *node; /* character device node of the interface, or NULL when none was found */
    uint16_t vendor_id;
    uint16_t product_id;
    char *serial;
    uint16_t revision; /* "3.10" gives 310; 0 without a revision */
    char *manufacturer;
    char *product;
    int interface_number;
    int bus;
    int device;
    int interface_class;
    usbapi_endpoint *in_endpoint;  /* first input endpoint, or NULL */
    usbapi_endpoint *out_endpoint; /* first output endpoint, or NULL */
    struct usbapi_info *next;
} usbapi_info;

/* An open USB channel (opaque). Closed by usbapi_close, which also releases it; after the device
 * was unplugged the channel answers closed until usbapi_close. */
typedef struct usbapi_device usbapi_device;

TORVI_API usbapi_info *usbapi_enumerate(int vendor_id, int product_id);
TORVI_API usbapi_info *dup_usbapi_info(const usbapi_info *entry);
TORVI_API void usbapi_free_enumeration(usbapi_info *list);
TORVI_API usbapi_device *usbapi_open(const usbapi_info *entry);
TORVI_API usbapi_device *usbapi_open_vid_pid(int vendor_id, int product_id);
TORVI_API usbapi_device *usbapi_open_vid_pid_class(int vendor_id, int product_id, int interface_class);
TORVI_API void usbapi_close(usbapi_device *device);
TORVI_API int usbapi_isOpen(usbapi_device *device);
TORVI_API int usbapi_write_timeout(usbapi_device *device, const uint8_t *data, int length, int timeout);
TORVI_API int usbapi_write(usbapi_device *device, const uint8_t *data, int length);
TORVI_API int usbapi_pollin(usbapi_device *device, int timeout);
TORVI_API int usbapi_read_timeout(usbapi_device *device, uint8_t *buffer, unsigned int size, int timeout);
TORVI_API int usbapi_read(usbapi_device *device, uint8_t *buffer, unsigned int size);
TORVI_API int usbapi_pollout(usbapi_device *device, int timeout);
TORVI_API void usbapi_flush(usbapi_device *device);
TORVI_API usbapi_info *usbapi_getinfo(usbapi_device *device);
TORVI_API int usbapi_fd(usbapi_device *device);
TORVI_API int usb_plugout(int bus, int device);

/* ---- USB device listing ------------------------------------------------------------------ */
/* @section usblisting */
/* The tree of attached USB devices, built from the kernel's USB device listing by get_usb_devices
 * and released with free_usb_devices. Arrays hold count pointers (empty slots NULL, filled from
 * the first); every string is an owned copy. class_code is the listing's "Cls=" value. */
typedef struct usb_bandwidth {
    int allocated;
    int total;
    int interrupt_requests;
    int isochronous_requests;
} usb_bandwidth;

typedef struct usb_endpoint {
    int direction; /* 0x80 input, 0 output */
    int address;   /* direction bit included */
    int attributes;
    int max_packet;
    int interval;
} usb_endpoint;

typedef struct usb_interface {
    char *driver; /* "(none)" when no driver is bound */
    char *node;   /* character device node under "/dev", or NULL */
    int number;
    int alternate;
    int endpoint_count;
    int class_code;
    int subclass;
    int protocol;
    usb_endpoint **endpoints;
    int bound;
} usb_interface;

typedef struct usb_config {
    int number;
    int interface_count;
    int attributes;
    int max_power;
    usb_interface **interfaces;
} usb_config;

typedef struct usb_device {
    int bus;
    int level;
    int port;
    int count;
    int number;
    int speed;
    char *version;
    int class_code;
    int subclass;
    int protocol;
    int max_packet;
    int vendor_id;
    int product_id;
    char *revision;
    char *manufacturer;
    char *product;
    char *serial;
    int config_count;
    usb_config **configs;
    struct usb_device *parent;
    int max_children;
    struct usb_device **children;
    usb_bandwidth *bandwidth;
    struct usb_device *next;
} usb_device;

TORVI_API usb_device *get_usb_devices(void);
TORVI_API void free_usb_devices(usb_device *list);
TORVI_API const char *parse_usb_class_code(int code);
TORVI_API const char *parse_usb_transfer_type(unsigned int type);

/* ---- USB hot-plug monitor ---------------------------------------------------------------- */
/* @section netlink */
#include <linux/netlink.h>

/* Hot-plug callback: bus number, device number (0 to 255) and the device name (the last part of
 * the event's device path, for example "1-1.2", or NULL). Runs on the monitor thread. */
typedef void (*linux_netlink_cb)(int bus, int device, const char *name);

TORVI_API extern linux_netlink_cb plugin_cb;
TORVI_API extern linux_netlink_cb plugout_cb;
TORVI_API extern struct sockaddr_nl snl;
TORVI_API int linux_netlink_start_monitor(linux_netlink_cb plugin, linux_netlink_cb plugout);
TORVI_API int linux_netlink_stop_monitor(void);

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
