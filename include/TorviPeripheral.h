/**
 * @file TorviPeripheral.h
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

/** Result codes of the AL_ functions. */
#define AL_OK 0
#define AL_ERR_REFUSED (-1)     /**< refused by the device, or an invalid reply */
#define AL_ERR_IO (-2)          /**< writing failed, no reply within the time-out, or reading failed */
#define AL_ERR_NOT_OPEN (-3)    /**< the device or link is not open */
#define AL_ERR_FILE (-4)        /**< a file cannot be read */
#define AL_ERR_NO_DEVICE (-5)   /**< no device could be requested at open */
#define AL_ERR_ARGUMENT (-6)    /**< bad argument */
#define AL_ERR_BUILD (-8)       /**< a frame or buffer cannot be built */
#define AL_ERR_MALFORMED (-9)   /**< the reply frame (or a file) is malformed */

/* ---- Shared records ---------------------------------------------------------------------- */
/** @defgroup shared_records Shared records
 * @{ */

/** Bytes returned by the library: both data and the record are malloc'ed; free data, then the record. */
typedef struct byte_buffer {
    uint8_t *data;
    uint32_t size;
} byte_buffer;

/** Device descriptor and device-list node. kind 0: USB device (info.usb), kind 1: serial line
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
    uint32_t mode; /**< bits 0-7 interface class, 8-15 interface number filter, 16-23 request type */
    struct AL_Device *next;
} AL_Device;

#define AL_DEVICE_USB 0
#define AL_DEVICE_SERIAL 1

/** Request types, the second argument of AL_RequestDevice. */
#define AL_REQUEST_PRINTER 0  /**< printer-class interface, bytes unchanged */
#define AL_REQUEST_HID 1      /**< HID interface, short-report scheme */
#define AL_REQUEST_SERIAL 2   /**< look-up of an already registered serial device */
#define AL_REQUEST_HID_LONG 3 /**< HID interface, long-report scheme (co-processor) */

/** @} */

/* ---- Logging, files, time and text utilities ------------------------------------------- */
/** @defgroup logging_files_time_and_text_utilities Logging, files, time and text utilities
 * @{ */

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

/** @} */

/* ---- Device descriptor list functions --------------------------------------------------- */
/** @defgroup device_descriptor_list_functions Device descriptor list functions
 * @{ */

TORVI_API AL_Device *AL_DeviceDup(const AL_Device *descriptor);
TORVI_API void AL_FreeDeviceList(AL_Device *list);

/** @} */

/* ---- Device registry and request API ---------------------------------------------------- */
/* @section registry */
/** @defgroup registry Device registry and request API
 * @{ */
struct io_device;

/** Opens (or shares) the device for a request type (AL_REQUEST_*). descriptor may be null: the first
 * listed peripheral of the system's own make that opens is taken. A USB descriptor leaves with its
 * mode word set. Give the handle back with AL_ReleaseDevice, never with io_close. Null on failure. */
TORVI_API struct io_device *AL_RequestDevice(AL_Device *descriptor, unsigned int type);
/** Counts one user less; the last release closes the handle. Always 0. */
TORVI_API int AL_ReleaseDevice(struct io_device *handle);
/** The attached peripherals of the system's own make, then those in their boot loader; free the list
 * with AL_FreeDeviceList. Null when there is none. */
TORVI_API AL_Device *AL_GetUSBDeviceList(void);
/** Attached USB devices whose strings pass the filters (null passes all); exact 0 compares ignoring
 * case, the manufacturer as a prefix. Free with AL_FreeDeviceList. Null when none passes. */
TORVI_API AL_Device *usb_GetDeviceList(const char *manufacturer, const char *product, const char *serial,
                                       int exact);

/** @} */

/* ---- I/O channel layer ------------------------------------------------------------------- */
/* @section io */
/** @defgroup io I/O channel layer
 * @{ */
/** An open device: a serial line or the device node of one USB interface. Opaque. */
typedef struct io_device io_device;

/** Opens the serial line or USB interface the descriptor names (read only; the handle keeps a copy).
 * Close with io_close, unless the handle came from AL_RequestDevice. Null on failure. */
TORVI_API io_device *io_open(const AL_Device *descriptor);
TORVI_API void io_close(io_device *handle);
/** Non-zero while the channel is open; 0 once it closed (for USB also after an unplug). */
TORVI_API int io_isOpen(io_device *handle);
/** Never waits: whole received chunks, oldest first, as many as fit; the rest of the last one is lost.
 * On HID handles the report ID is removed. Bytes placed, 0 when nothing waits, -1 when closed. */
TORVI_API int io_read(io_device *handle, void *buffer, int size);
/** Discards unread input, then writes (with the HID report ID in front on HID handles). Payload bytes
 * written or -1; 0 for a null handle. */
TORVI_API int io_write(io_device *handle, const void *data, int length);
TORVI_API void io_flush(io_device *handle);
/** Waits up to timeout ms (-1: without limit; below 1: not at all) for received data: the length of the
 * oldest waiting chunk, 0 when none came, -1 when the channel is closed or failed. */
TORVI_API int io_pollin(io_device *handle, int timeout);
/** 1 when the channel accepts a write within timeout ms (negative: without limit), 0 if not, -1 on failure. */
TORVI_API int io_pollout(io_device *handle, int timeout);
/** The handle's recursive exchange lock, held for one whole request and reply. */
TORVI_API int io_lock(io_device *handle);
TORVI_API int io_unlock(io_device *handle);
/** The handle's own copy of its descriptor, valid until io_close. */
TORVI_API AL_Device *io_GetInfo(io_device *handle);

/** @} */

/* ---- Serial port channel ----------------------------------------------------------------- */
/* @section serialport */
/** @defgroup serialport Serial port channel
 * @{ */
/** Line settings. parity: 0 none, 1 keep, 2 even, 3 odd, 4 space; stop_bits 1 or 2 (others keep);
 * flow: 0 none, 1 RTS/CTS, 2 XON/XOFF (others keep). */
typedef struct serialport_info {
    int32_t speed;
    int32_t data_bits;
    int32_t parity;
    int32_t stop_bits;
    int32_t flow;
} serialport_info;

/* The receive queue's chunks (rx_chunk) are declared with the USB channel, which shares them. */

/** An open serial line with its receive thread. Opaque. */
typedef struct serialport_device serialport_device;

/** Opens the line in raw mode, applies settings when given, starts the receive thread. Null on failure. */
TORVI_API serialport_device *serialport_open(const char *path, const serialport_info *settings);
/** Stops the receive thread, puts back the line's attributes as found at open, releases the device. */
TORVI_API void serialport_close(serialport_device *device);
/** 0 on success, -1 on failure; discards the line's pending input and output. */
TORVI_API int serialport_setInfo(serialport_device *device, serialport_info settings);
TORVI_API serialport_info *serialport_getInfo(serialport_device *device);
TORVI_API const char *serialport_getPath(serialport_device *device);
TORVI_API int serialport_fd(serialport_device *device);
TORVI_API int serialport_isOpen(serialport_device *device);
/** One write of the whole length (the timeout is not used): bytes written, 0 for nothing to write, -1. */
TORVI_API int serialport_write_timeout(serialport_device *device, const void *data, int length, int timeout);
TORVI_API int serialport_write(serialport_device *device, const void *data, int length);
/** The length of the oldest waiting chunk, 0 when none came within timeout ms, -1 when closed. */
TORVI_API int serialport_pollin(serialport_device *device, int timeout);
/** Pauses for the time size bytes take on the line, waits as serialport_pollin, then takes whole chunks
 * while they fit (the rest of the last one is lost). Bytes placed, 0, or -1. */
TORVI_API int serialport_read_timeout(serialport_device *device, void *buffer, unsigned int size, int timeout);
TORVI_API int serialport_read(serialport_device *device, void *buffer, unsigned int size);
TORVI_API int serialport_pollout(serialport_device *device, int timeout);
/** Discards every waiting chunk; the line's own buffers are not touched. */
TORVI_API void serialport_flush(serialport_device *device);

/** @} */

/* ---- USB channel ------------------------------------------------------------------------- */
/* @section usbapi */
/** @defgroup usbapi USB channel
 * @{ */
/** One received block of a channel's receive queue (USB and serial channels); data is owned. */
typedef struct rx_chunk {
    uint8_t *data;
    int length;
    struct rx_chunk *next;
} rx_chunk;

/** An endpoint of a listed USB interface; address includes the direction bit (0x80 = input). */
typedef struct usbapi_endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t max_packet;
    uint8_t interval;
} usbapi_endpoint;

/** One USB interface as listed by usbapi_enumerate; strings and endpoints are owned copies.
 * Release a list with usbapi_free_enumeration. */
typedef struct usbapi_info {
    char *node; /**< character device node of the interface, or NULL when none was found */
    uint16_t vendor_id;
    uint16_t product_id;
    char *serial;
    uint16_t revision; /**< "3.10" gives 310; 0 without a revision */
    char *manufacturer;
    char *product;
    int interface_number;
    int bus;
    int device;
    int interface_class;
    usbapi_endpoint *in_endpoint;  /**< first input endpoint, or NULL */
    usbapi_endpoint *out_endpoint; /**< first output endpoint, or NULL */
    struct usbapi_info *next;
} usbapi_info;

/** An open USB channel (opaque). Closed by usbapi_close, which also releases it; after the device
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

/** @} */

/* ---- USB device listing ------------------------------------------------------------------ */
/* @section usblisting */
/** @defgroup usblisting USB device listing
 * @{ */
/** The tree of attached USB devices, built from the kernel's USB device listing by get_usb_devices
 * and released with free_usb_devices. Arrays hold count pointers (empty slots NULL, filled from
 * the first); every string is an owned copy. class_code is the listing's "Cls=" value. */
typedef struct usb_bandwidth {
    int allocated;
    int total;
    int interrupt_requests;
    int isochronous_requests;
} usb_bandwidth;

typedef struct usb_endpoint {
    int direction; /**< 0x80 input, 0 output */
    int address;   /**< direction bit included */
    int attributes;
    int max_packet;
    int interval;
} usb_endpoint;

typedef struct usb_interface {
    char *driver; /**< "(none)" when no driver is bound */
    char *node;   /**< character device node under "/dev", or NULL */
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

/** @} */

/* ---- USB hot-plug monitor ---------------------------------------------------------------- */
/* @section netlink */
/** @defgroup netlink USB hot-plug monitor
 * @{ */
#include <linux/netlink.h>

/** Hot-plug callback: bus number, device number (0 to 255) and the device name (the last part of
 * the event's device path, for example "1-1.2", or NULL). Runs on the monitor thread. */
typedef void (*linux_netlink_cb)(int bus, int device, const char *name);

TORVI_API extern linux_netlink_cb plugin_cb;
TORVI_API extern linux_netlink_cb plugout_cb;
TORVI_API extern struct sockaddr_nl snl;
TORVI_API int linux_netlink_start_monitor(linux_netlink_cb plugin, linux_netlink_cb plugout);
TORVI_API int linux_netlink_stop_monitor(void);

/** @} */

/* ---- Kb4n peripheral frame --------------------------------------------------------------- */
/* @section kb4n */
/** @defgroup kb4n Kb4n peripheral frame
 * @{ */
/** Block check character of a frame: the exclusive-or of the first length bytes, inverted (0 to 255). */
TORVI_API int GetBCC(const uint8_t *data, unsigned int length);
/** 1 when the first length bytes hold a valid reply frame (address, status, m, m data, BCC, 0x03), else 0. */
TORVI_API int Kb4nPro_Check(const uint8_t *reply, unsigned int length);
/** Builds a request frame; mode 0 plain, 1 enciphered under the frame key. A null payload means none.
 * Null when the payload exceeds 255 plain or 248 enciphered bytes, or memory runs out.
 * The caller frees data, then the record. */
TORVI_API byte_buffer *Kb4nPro_Package(int mode, int address, int command, const uint8_t *payload, int length);
/** Unpacks a reply into a malloc'ed 261-byte buffer, every field at its request offset (address at 1,
 * status at 2, m at 3, data from 4; deciphered in mode 1). Null when the reply is not valid. free() it. */
TORVI_API uint8_t *Kb4nPro_Unpackage(int mode, const uint8_t *reply, unsigned int length);

/** @} */

/* ---- DES, Triple DES and MAC ------------------------------------------------------------- */
/* @section des */
/** @defgroup des DES, Triple DES and MAC
 * @{ */
/** Not re-entrant: every function here works in the shared arrays key_buff, data_buff and data_out,
 * so callers serialise all DES use. Bit arrays hold one bit a byte, most significant bit first. */
TORVI_API extern uint8_t key_buff[64];
TORVI_API extern uint8_t data_buff[64];
TORVI_API extern uint8_t data_out[64];
TORVI_API extern const uint8_t data_ip[64];
TORVI_API extern const uint8_t data_ip_3[64];
TORVI_API extern const uint8_t data_ip_1[48];
TORVI_API extern const uint8_t data_ip_2[32];
TORVI_API extern const uint8_t key_ip[56];
TORVI_API extern const uint8_t key_ip_2[48];
TORVI_API extern const uint8_t shift[16];
TORVI_API extern const uint8_t Ts1[64];
TORVI_API extern const uint8_t Ts2[64];
TORVI_API extern const uint8_t Ts3[64];
TORVI_API extern const uint8_t Ts4[64];
TORVI_API extern const uint8_t Ts5[64];
TORVI_API extern const uint8_t Ts6[64];
TORVI_API extern const uint8_t Ts7[64];
TORVI_API extern const uint8_t Ts8[64];
TORVI_API extern const uint8_t binary[64];
TORVI_API void key_64(const uint8_t *key, uint8_t *bits);
TORVI_API void key_select(uint8_t *bits);
TORVI_API void data_64(const uint8_t *block, uint8_t *bits);
TORVI_API void data_selsect(uint8_t *bits);
TORVI_API uint8_t *key_data_loop(int direction, uint8_t *out);
/** One DES block: direction 0 enciphers, any other value deciphers. in and out may be the same. */
TORVI_API uint8_t *Des(const uint8_t *in, uint8_t *out, const uint8_t *key, int direction);
/** Two-key Triple DES of one block (K1 = key[0..7], K2 = key[8..15]): flag 0 E1(D2(E1(in))),
 * any other flag D1(E2(D1(in))). */
TORVI_API uint8_t *ThreeDES(const uint8_t *key, const uint8_t *in, uint8_t *out, int flag);
TORVI_API void _TripleDES_Enc(const uint8_t *key, const uint8_t *in, uint8_t *out);
TORVI_API void _TripleDES_Dec(const uint8_t *key, const uint8_t *in, uint8_t *out);
/** ECB, a final partial block filled with zeros; returns length rounded up to a multiple of 8. */
TORVI_API int TripleDES_Enc(const uint8_t *key, uint8_t *out, const uint8_t *in, int length);
/** ECB over the whole blocks only; trailing bytes are neither read nor written. */
TORVI_API void TripleDES_Dec(const uint8_t *key, uint8_t *out, const uint8_t *in, int length);
/** ECB, a final partial block followed by 0x80 and zeros; return length rounded up to a multiple of 8. */
TORVI_API int DataDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key, uint8_t direction);
TORVI_API int DataThreeDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key,
                           uint8_t direction);
/** CBC-MACs with 0x80 padding; chain holds the initial value and on return the last block; mac gets
 * its first 4 bytes. ThreeMAC chains under K1, then enciphers with K2 and again with K1. Return 0. */
TORVI_API int MAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac);
TORVI_API int ThreeMAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac);

/** @} */

/* ---- Kesp co-processor frame and CRC-16 -------------------------------------------------- */
/* @section kesp */
/** @defgroup kesp Kesp co-processor frame and CRC-16
 * @{ */
/** Builds a frame: start byte, address word, code, parameter word, parameter byte, length P, header sum,
 * then P payload bytes and their CRC-16 (XMODEM) when P > 0; multi-byte fields big-endian. A null
 * payload or length 0 gives the 13-byte frame without payload. Null when length exceeds 65535 or
 * memory runs out. The caller frees data, then the record. */
TORVI_API byte_buffer *KespPro_Package_Exp(unsigned int start, unsigned int address, unsigned int code,
                                           unsigned int param, uint8_t param_byte, const uint8_t *payload,
                                           unsigned int length);
/** KespPro_Package_Exp with start byte 0xAA. */
TORVI_API byte_buffer *KespPro_Package(unsigned int address, unsigned int code, unsigned int param,
                                       uint8_t param_byte, const uint8_t *payload, unsigned int length);
/** 1 when the first length bytes begin with a valid frame (header sum and, with payload, CRC), else 0. */
TORVI_API int KespPro_Check(const uint8_t *frame, unsigned int length);
/** A malloc'ed 65550-byte copy of the first length bytes (at most 65550) of a valid frame, with the
 * address, code, parameter word and length turned little-endian in place. Null when the check fails. */
TORVI_API uint8_t *KespPro_Unpackage(const uint8_t *frame, int length);

/** @} */

/* ---- Lurn label-scale host frame --------------------------------------------------------- */
/* @section lurn */
/** @defgroup lurn Lurn label-scale host frame
 * @{ */
/** Builds the 301-byte wire frame of the plain block group, command (little-endian) and 256 payload
 * bytes (the first length given, zeros after them). The caller frees data, then the record. */
TORVI_API byte_buffer *LurnPro_Package(unsigned int group, unsigned int command, const uint8_t *payload,
                                       int length);
/** The malloc'ed 259-byte plain block of a valid frame (byte 0 is 0x02 for the one-byte short reply).
 * Null when the frame is not valid. free() it. */
TORVI_API uint8_t *LurnPro_Unpackage(const uint8_t *frame, int length);

/** @} */

/* ---- Scale weight frame ------------------------------------------------------------------ */
/* @section weight */
/** @defgroup weight Scale weight frame
 * @{ */
/** Decodes a big-endian weight record of 8 to 16 bytes into a malloc'ed 16-byte host-order record:
 * flags, mode, unit, decimals (bytes 0-3), signed 32-bit weight (4), first and second extra values
 * as unsigned 32-bit (8, 12; 0 in mode 0; in mode 0x7F four 16-bit fields at 8-15 byte-swapped).
 * Null when record is null, shorter than 8, or shorter than 16 in a mode other than 0 and 0x7F. */
TORVI_API uint8_t *OpScalePro_Unpackage(const uint8_t *record, unsigned int length);

/** @} */

/* ---- BMP image reader -------------------------------------------------------------------- */
/* @section bmp */
/** @defgroup bmp BMP image reader
 * @{ */
/** Converts an uncompressed 1-bit BMP file into a dot image `width` dots wide: rows top first,
 * (width + 7) / 8 bytes a row, most significant bit leftmost, a set bit a dark dot. Returns null for
 * a width of 0 or less, an unreadable or unsupported file. Free data, then the record. */
TORVI_API byte_buffer *PharseBmpFile(const char *path, int width);

/** @} */

/* ---- Receipt printer ---------------------------------------------------------------------- */
/* @section printer */
/** @defgroup printer Receipt printer
 * @{ */
/** The receipt printer: a print channel (printer-class interface) and a status channel (HID, Kb4n
 * status queries and status packets), one printer per process. Printer types: 0 is 384 dots a line,
 * 1 is 576; the dot width is -1 before an open, after close and for other types.
 * Results: 0 done, -1 refused or invalid reply, -2 write, wait or read failed, -3 not open, -5 no
 * device at open, -6 bad argument, -8 out of memory. The status functions return status values
 * instead: 0 ready, 1 busy, 2 paper end, 3 recoverable error, 5 no status channel (in ESC/POS mode
 * also cover open), 6 communication failure, 7 bit 6 of status byte 1, 8 unrecoverable error. */
TORVI_API int AL_Printer_Open(int type, AL_Device *device);
TORVI_API int AL_Printer_Close(void);
TORVI_API int AL_Printer_Init(void);
/** 0 for type 0, 1 for type 1, -1 (logged) for any other type. */
TORVI_API int AL_Printer_setDotWidth(int type);
TORVI_API int AL_Printer_DotWidth(void);
/** Asks the printer unless a status watch is pending. */
TORVI_API int AL_Printer_Status(void);
/** The status as the status thread last saw it, without any I/O. */
TORVI_API int AL_Printer_RtStatus(void);
/** The cash drawer: 3 watch pending, 2 no status channel, 4 query failed, 5 bit 6, 0 closed signal
 * (bit 2), otherwise 1. */
TORVI_API int AL_Drawer_Status(void);
/** Stops a dot image being printed before its next block and sends the printer's cancel command. */
TORVI_API int AL_Printer_Cancle(void);
/** The status thread; starting it while it runs keeps the one thread, stopping it while none runs
 * gives -3. */
TORVI_API int createPrinterStatusThread(void);
TORVI_API int destroyPrinterStatusThread(void);

/** @} */

/* ---- Receipt printer output ---------------------------------------------------------------- */
/* @section printeroutput */
/** @defgroup printeroutput Receipt printer output
 * @{ */
TORVI_API int AL_Printer_Cut(void);
TORVI_API int AL_Printer_HalfCut(void);
/** Speeds 0, 1 and 2; others give -6. */
TORVI_API int AL_Printer_SetSpeed(int speed);
TORVI_API int AL_Printer_OpenDrawer(void);
/** A dot image as wide as the printer's dot width, in raster blocks of 24 dot rows. Also 2 when the
 * printer reports paper end (nothing printed); -6 while the dot width is -1. */
TORVI_API int AL_Printer_PrintDot(const uint8_t *image, unsigned int size);
/** Printer mode: `lines` empty dot rows (-6 for none or more than a dot image can hold). ESC/POS mode:
 * ESC d with the low 8 bits of `lines`, 1 written, 0 not. */
TORVI_API int AL_Printer_Feed(int lines);
/** A 1-bit BMP file at the printer's dot width; -1 when it cannot be read or converted. */
TORVI_API int AL_Printer_PrintBmpFile(const char *path);
/** Writes to "./prnbufdata.log" (created 0644 when missing, never through a symbolic link): the bytes
 * written, or -1. */
TORVI_API int SaveLogData(const uint8_t *data, int length, int append);
TORVI_API int SaveCurTime(void);

/** @} */

/* ---- ESC/POS printer ----------------------------------------------------------------------- */
/* @section escpos */
/** @defgroup escpos ESC/POS printer
 * @{ */
/** The receipt printer as a plain ESC/POS printer on its print channel alone; AL_Epson_Open switches
 * a printer opened with AL_Printer_Open to this mode, keeping its status channel and thread. */
TORVI_API int AL_Epson_Open(int type, AL_Device *device);
TORVI_API int AL_Epson_Close(void);
/** ESC d with the low 8 bits of `lines`: 1 written, 0 not, -3 not open. */
TORVI_API int AL_Epson_Feed(int lines);
/** Both are the partial cut. */
TORVI_API int AL_Epson_HalfCut(void);
TORVI_API int AL_Epson_Cut(void);
/** The bytes as they are; -6 for null data or a length of 0 or less. */
TORVI_API int AL_Epson_CmdData(const uint8_t *data, int length);
/** DLE EOT 2: 0 ready, 2 paper end, 8 error, 5 cover open or not open, 6 no answer. */
TORVI_API int AL_Epson_Status(void);
/** Sends `cmd` and stores its one-byte answer at `out`: 0, 6 no answer, 5 not open, -6 null `cmd`
 * or `out` or a length of 0 or less; a pending watch gives the status value. */
TORVI_API int AL_Epson_GetStatus(const uint8_t *cmd, int length, uint8_t *out);

/** @} */

/* ---- Customer display -------------------------------------------------------------------- */
/* @section display */
/** @defgroup display Customer display
 * @{ */
/** Opens the customer display. When the display family holds no open channel, requests one from the
 * registry (request type 1, HID short reports); then the display type becomes type. On a display
 * already open only the type changes and device is ignored. The type is 6 at load, stays across
 * AL_CDx_Close and changes only here. The display's contrast set through the board co-processor
 * (AL_CDx_SetContrastEx) and the question whether a display is attached (AL_CDx_IsCustDispExist) are
 * co-processor commands and need no open display.
 * @param type    display type 0 to 6: type 0 is 144 x 32 dots, 1 is 132 x 65, 2 is 240 x 32, 4 is
 *                128 x 24; 3, 5 and 6 have no dot geometry, and type 3 has no contrast and no dot images
 * @param device  descriptor of the display's HID peripheral, or null to let the registry choose; not
 *                kept after the call
 * @retval AL_OK            the display is open with the new type
 * @retval AL_ERR_NO_DEVICE the registry gave no device (or memory ran out); the type is left as it was
 * @retval AL_ERR_ARGUMENT  type above 6; nothing changes */
TORVI_API int AL_CDx_Open(unsigned int type, AL_Device *device);
/** Closes the customer display: gives its channel back to the registry and forgets it. When another
 * family shares the device only this family's reference goes; a channel another thread's exchange
 * still uses goes back when that exchange ends. The display type is kept. Nothing goes to the display.
 * @retval AL_OK  in every case, also when the display was not open */
TORVI_API int AL_CDx_Close(void);
/** Sends the display's own close command (display command 0xFE) and waits up to 200 ms for its
 * acknowledgement. The channel stays open. Every display command travels as the data of a plain Kb4n
 * request (address 0x00, command 0x1F) whose first byte is the type byte of the current display type;
 * the reply acknowledges when its status byte is 0x1F. A channel found closed (the display unplugged)
 * is released and forgotten.
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed */
TORVI_API int AL_CDx_Close_Dev(void);
/** Writes a message to the display: sends display command 0xFF with the bytes as they stand and waits
 * up to 200 ms for the acknowledgement. The bytes are the display's own text and control codes; the
 * library does not interpret them.
 * @param data    the message bytes; not null; the caller keeps them
 * @param length  number of bytes, 1 to 240 (one HID report carries no more)
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed
 * @retval AL_ERR_ARGUMENT  data null, or length 0 or less or above 240; nothing is sent */
TORVI_API int AL_CDx_WriteMsg(const uint8_t *data, int length);
/** Sets the display's contrast: sends display command 0x04 with one data byte, the low 8 bits of
 * contrast, and waits up to 200 ms for the acknowledgement. Display type 3 has no contrast.
 * @param contrast  contrast value; only its low 8 bits are sent (300 sends 0x2C)
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the display type is 3 (nothing is sent, also when the display is not
 *                          open), the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed */
TORVI_API int AL_CDx_SetContrast(int contrast);
/** Switches the display's backlight: sends display command 0x01 (on) or 0x00 (off) and waits up to
 * 200 ms for the acknowledgement.
 * @param on  0 switches the backlight off, any other value on
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed */
TORVI_API int AL_CDx_SetBacklight(int on);
/** Clears the display: sends display command 0x02 and waits up to 200 ms for the acknowledgement.
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed */
TORVI_API int AL_CDx_Clear(void);
/** Lights every dot of the display: sends display command 0x03 and waits up to 200 ms for the
 * acknowledgement.
 * @retval AL_OK            the display acknowledged
 * @retval AL_ERR_REFUSED   the reply was not a valid Kb4n frame, or its status byte was not 0x1F
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed */
TORVI_API int AL_CDx_AllOn(void);
/** The width of the current display type, in any state; nothing goes to the display.
 * @return the width in dots: 144, 132, 240, 0, 128, 0, 0 for types 0 to 6; 0 before any open (type 6) */
TORVI_API int AL_CDx_GetWidth(void);
/** The height of the current display type, in any state; nothing goes to the display.
 * @return the height in dots: 32, 65, 32, 0, 24, 0, 0 for types 0 to 6; 0 before any open (type 6) */
TORVI_API int AL_CDx_GetHeight(void);
/** Shows a dot image on the display. The whole rows of the image, at most the display's height, go
 * from the top in blocks of up to 232 image bytes (12, 13, 7 and 14 rows for types 0, 1, 2 and 4),
 * each sent as display command 0xFF with an 8-byte head (0x1D 0x76 0x30, bytes per row and rows in
 * the block, both big-endian, 0x00) and acknowledged within 200 ms. The first block not acknowledged
 * ends the call: the blocks before it stay on the display. Another thread's command may come between
 * two blocks. Display types 5 and 6 log "Missing width and height of lcd =%d!".
 * @param image   the dot image: rows top first, (width + 7) / 8 bytes a row, most significant bit
 *                leftmost, a set bit a dot that is on; not null; the caller keeps it
 * @param length  bytes in image; the bytes of a last partial row and rows below the display's height
 *                are ignored
 * @retval AL_OK            every block was acknowledged
 * @retval AL_ERR_REFUSED   the display type is 3 (nothing is sent), a reply was not a valid Kb4n frame
 *                          or its status byte was not 0x1F, or no memory for the block
 * @retval AL_ERR_IO        writing a block failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the display is not open, or its channel has closed
 * @retval AL_ERR_ARGUMENT  image null, length 0, fewer bytes than one row (a negative length too), or
 *                          a display type without dot geometry (5 or 6, also before any open); nothing
 *                          is sent */
TORVI_API int AL_CDx_WriteDotMatrix(const uint8_t *image, int length);
/** Shows a BMP file on the whole screen: converts an uncompressed 1-bit BMP file into a dot image of
 * the display's width (PharseBmpFile), cuts a taller picture at the display's height or fills a
 * shorter one with empty rows at the bottom, and writes it as AL_CDx_WriteDotMatrix does.
 * @param path  path of the BMP file; not null
 * @retval AL_OK             every block was acknowledged
 * @retval AL_ERR_REFUSED    a reply was not a valid Kb4n frame or its status byte was not 0x1F, or no
 *                           memory for the block
 * @retval AL_ERR_IO         writing a block failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   the display is not open, or its channel has closed
 * @retval AL_ERR_ARGUMENT   path null
 * @retval AL_ERR_MALFORMED  the file cannot be read, is not a supported BMP file, the display type has
 *                           no dot geometry (3, 5 or 6, also before any open), or no memory for the
 *                           image; nothing is sent */
TORVI_API int AL_CDx_WriteBmpFile(const char *path);

/** @} */

/* ---- Board co-processor, downloads, power and identity ----------------------------------- */
/* @section board */
/** @defgroup board Board co-processor, downloads, power and identity
 * @{ */
/** Sets the contrast of the printer head through the board co-processor: takes the co-processor
 * (request type 3, long HID reports), sends Kesp code 0x9006 with one data byte, the low 8 bits of
 * contrast, waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back.
 * Co-processor commands of several threads take turns; none runs while a firmware or logo transfer
 * holds the co-processor.
 * @param contrast  contrast value; only its low 8 bits are sent (0x105 sends 0x05)
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame (a reply split over two reads too) */
TORVI_API int AL_Printer_SetContrast_Kesp(int contrast);
/** Sets the contrast of the customer display through the board co-processor (the display itself need
 * not be open): takes the co-processor, sends Kesp code 0x9307 with one data byte, the low 8 bits of
 * contrast, waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back.
 * Co-processor commands of several threads take turns, and wait for a firmware or logo transfer.
 * @param contrast  contrast value; only its low 8 bits are sent
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_CDx_SetContrastEx_Kesp(int contrast);
/** Asks the board co-processor whether a customer display is attached: takes the co-processor, sends
 * Kesp code 0x9308 without data, waits up to 1000 ms for the reply and gives the co-processor back.
 * Co-processor commands of several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             acknowledged (0x800E): a customer display is attached
 * @retval AL_ERR_REFUSED    the reply carried another code: no customer display
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_CDx_IsCustDispExist_Kesp(void);
/** Starts charging the battery: takes the board co-processor, sends Kesp code 0x9301 without data,
 * waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back. Co-processor
 * commands of several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_StartCharge_Kesp(void);
/** Stops charging the battery: takes the board co-processor, sends Kesp code 0x9300 without data,
 * waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back. Co-processor
 * commands of several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_StopCharge_Kesp(void);
/** Reads the temperature of the printer head: takes the board co-processor, sends Kesp code 0x9302
 * without data, waits up to 1000 ms for the reply, copies its payload (the co-processor's own
 * encoding, passed through) and gives the co-processor back. Co-processor commands of several
 * threads take turns, and wait for a firmware or logo transfer.
 * @param buffer  receives at most size payload bytes, whatever the reply code; null: the reply is
 *                awaited and judged but not copied
 * @param size    room in buffer, in bytes; 0 or less sends the request and returns at once, without
 *                awaiting or reading the reply (buffer untouched)
 * @retval AL_OK             acknowledged (0x800E), or sent when size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_GetPrnHeadTemperature_Kesp(uint8_t *buffer, int size);
/** Reads the temperature around the board: takes the board co-processor, sends Kesp code 0x9309
 * without data, waits up to 1000 ms for the reply, copies its payload (the co-processor's own
 * encoding, passed through) and gives the co-processor back. Co-processor commands of several
 * threads take turns, and wait for a firmware or logo transfer.
 * @param buffer  receives at most size payload bytes, whatever the reply code; null: the reply is
 *                awaited and judged but not copied
 * @param size    room in buffer, in bytes; 0 or less sends the request and returns at once, without
 *                awaiting or reading the reply (buffer untouched)
 * @retval AL_OK             acknowledged (0x800E), or sent when size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_GetSurroundingTemperature_Kesp(uint8_t *buffer, int size);
/** Switches the board's buzzer on: takes the board co-processor, sends Kesp code 0x9303 without data
 * (AA 00 00 00 00 93 03 00 00 00 00 00 40), waits up to 1000 ms for the acknowledgement 0x800E and
 * gives the co-processor back. The buzzer sounds until AL_BuzzerOff_Kesp. Co-processor commands of
 * several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_BuzzerOn_Kesp(void);
/** Switches the board's buzzer off: takes the board co-processor, sends Kesp code 0x9304 without data,
 * waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back. Co-processor
 * commands of several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_BuzzerOff_Kesp(void);
/** Sets the co-processor's real-time clock: takes the board co-processor, sends Kesp code 0x9305 with
 * the caller's time data unchanged (the co-processor's own encoding), waits up to 1000 ms for the
 * acknowledgement 0x800E and gives the co-processor back. Co-processor commands of several threads
 * take turns, and wait for a firmware or logo transfer.
 * @param data    the time data; the caller keeps them; null (or a length of 0) sends the code without
 *                data
 * @param length  bytes of data; one report of the co-processor channel carries at most 256, yet more
 *                are written too and the co-processor's answer decides the result
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_BUILD      length negative or above 65535: no Kesp frame holds it; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_SetM3RTCTime_Kesp(const uint8_t *data, int length);
/** Reads the co-processor's real-time clock: takes the board co-processor, sends Kesp code 0x9306
 * without data, waits up to 1000 ms for the reply, copies its payload (the time in the co-processor's
 * own encoding) and gives the co-processor back. Co-processor commands of several threads take
 * turns, and wait for a firmware or logo transfer.
 * @param buffer  receives at most size payload bytes, whatever the reply code; null: the reply is
 *                awaited and judged but not copied
 * @param size    room in buffer, in bytes; 0 or less sends the request and returns at once, without
 *                awaiting or reading the reply (buffer untouched)
 * @retval AL_OK             acknowledged (0x800E), or sent when size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_GetM3RTCTime_Kesp(uint8_t *buffer, int size);
/** The first time-setting step of the time-keeping functions: takes the board co-processor, sends
 * Kesp code 0x904A with the caller's data unchanged, waits up to 1000 ms for the reply, copies its
 * payload and gives the co-processor back. Co-processor commands of several threads take turns, and
 * wait for a firmware or logo transfer.
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null (or a
 *                length of 0) sends the code without data
 * @param length  bytes of data; one report carries at most 256, yet more are written too
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (it may exceed what was copied); 0 when the reply was not a valid frame or reading
 *                failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null; nothing is sent
 * @retval AL_ERR_BUILD      length negative or above 65535: no Kesp frame holds it; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_OD_FirstSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The second time-setting step of the time-keeping functions: Kesp code 0x904B, otherwise as
 * AL_OD_FirstSetTime_Kesp: takes the board co-processor, sends the caller's data unchanged, waits up
 * to 1000 ms for the reply, copies its payload and gives the co-processor back.
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null (or a
 *                length of 0) sends the code without data
 * @param length  bytes of data; one report carries at most 256, yet more are written too
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (it may exceed what was copied); 0 when the reply was not a valid frame or reading
 *                failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null; nothing is sent
 * @retval AL_ERR_BUILD      length negative or above 65535: no Kesp frame holds it; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_OD_SecondSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The time comparison of the time-keeping functions: Kesp code 0x904C, otherwise as
 * AL_OD_FirstSetTime_Kesp: takes the board co-processor, sends the caller's data unchanged, waits up
 * to 1000 ms for the reply, copies its payload and gives the co-processor back.
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null (or a
 *                length of 0) sends the code without data
 * @param length  bytes of data; one report carries at most 256, yet more are written too
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (a size of 4 and a reply of 10 bytes copy 4 and give 10); 0 when the reply was not a
 *                valid frame or reading failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null; nothing is sent
 * @retval AL_ERR_BUILD      length negative or above 65535: no Kesp frame holds it; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_OD_CompareTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** Clears the time of the time-keeping functions: takes the board co-processor, sends Kesp code 0x904D
 * without data, waits up to 1000 ms for the acknowledgement 0x800E and gives the co-processor back.
 * Co-processor commands of several threads take turns, and wait for a firmware or logo transfer.
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_OD_ClearTime_Kesp(void);
/** Switches the printing of the real-time clock on or off: takes the board co-processor, sends Kesp
 * code 0x930C (on) or 0x930D (off) without data, waits up to 1000 ms for the acknowledgement 0x800E
 * and gives the co-processor back. Co-processor commands of several threads take turns, and wait for
 * a firmware or logo transfer.
 * @param on  0 sends 0x930D, any other value 0x930C
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_OD_SetRTCPrint_Kesp(int on);
/** Chooses the board display mode of the time-keeping functions: takes the board co-processor, sends
 * Kesp code 0x930A (mode 1) or 0x930B (any other mode) without data, waits up to 1000 ms for the
 * acknowledgement 0x800E and gives the co-processor back. Co-processor commands of several threads
 * take turns, and wait for a firmware or logo transfer.
 * @param mode  1 sends 0x930A, any other value 0x930B
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_OD_SetLCDDisplay_Kesp(int mode);
/** The plain name of AL_Printer_SetContrast_Kesp: the same command, arguments and results.
 * @copydetails AL_Printer_SetContrast_Kesp() */
TORVI_API int AL_Printer_SetContrast(int contrast);
/** The plain name of AL_CDx_SetContrastEx_Kesp: the same command, arguments and results.
 * @copydetails AL_CDx_SetContrastEx_Kesp() */
TORVI_API int AL_CDx_SetContrastEx(int contrast);
/** The plain name of AL_CDx_IsCustDispExist_Kesp: the same command and results.
 * @copydetails AL_CDx_IsCustDispExist_Kesp() */
TORVI_API int AL_CDx_IsCustDispExist(void);
/** The plain name of AL_StartCharge_Kesp: the same command and results.
 * @copydetails AL_StartCharge_Kesp() */
TORVI_API int AL_StartCharge(void);
/** The plain name of AL_StopCharge_Kesp: the same command and results.
 * @copydetails AL_StopCharge_Kesp() */
TORVI_API int AL_StopCharge(void);
/** The plain name of AL_GetPrnHeadTemperature_Kesp: the same command, arguments and results.
 * @copydetails AL_GetPrnHeadTemperature_Kesp() */
TORVI_API int AL_GetPrnHeadTemperature(uint8_t *buffer, int size);
/** The plain name of AL_GetSurroundingTemperature_Kesp: the same command, arguments and results.
 * @copydetails AL_GetSurroundingTemperature_Kesp() */
TORVI_API int AL_GetSurroundingTemperature(uint8_t *buffer, int size);
/** The plain name of AL_BuzzerOn_Kesp: the same command and results.
 * @copydetails AL_BuzzerOn_Kesp() */
TORVI_API int AL_BuzzerOn(void);
/** The plain name of AL_BuzzerOff_Kesp: the same command and results.
 * @copydetails AL_BuzzerOff_Kesp() */
TORVI_API int AL_BuzzerOff(void);
/** The plain name of AL_SetM3RTCTime_Kesp: the same command, arguments and results.
 * @copydetails AL_SetM3RTCTime_Kesp() */
TORVI_API int AL_SetM3RTCTime(const uint8_t *data, int length);
/** The plain name of AL_GetM3RTCTime_Kesp: the same command, arguments and results.
 * @copydetails AL_GetM3RTCTime_Kesp() */
TORVI_API int AL_GetM3RTCTime(uint8_t *buffer, int size);
/** The plain name of AL_OD_FirstSetTime_Kesp: the same command, arguments and results.
 * @copydetails AL_OD_FirstSetTime_Kesp() */
TORVI_API int AL_OD_FirstSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The plain name of AL_OD_SecondSetTime_Kesp: the same command, arguments and results.
 * @copydetails AL_OD_SecondSetTime_Kesp() */
TORVI_API int AL_OD_SecondSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The plain name of AL_OD_CompareTime_Kesp: the same command, arguments and results.
 * @copydetails AL_OD_CompareTime_Kesp() */
TORVI_API int AL_OD_CompareTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The plain name of AL_OD_ClearTime_Kesp: the same command and results.
 * @copydetails AL_OD_ClearTime_Kesp() */
TORVI_API int AL_OD_ClearTime(void);
/** The plain name of AL_OD_SetRTCPrint_Kesp: the same command, argument and results.
 * @copydetails AL_OD_SetRTCPrint_Kesp() */
TORVI_API int AL_OD_SetRTCPrint(int on);
/** The plain name of AL_OD_SetLCDDisplay_Kesp: the same command, argument and results.
 * @copydetails AL_OD_SetLCDDisplay_Kesp() */
TORVI_API int AL_OD_SetLCDDisplay(int mode);
/** Tests the communication with the board co-processor: takes the co-processor named by device (a
 * handle already held is used as it is), sends Kesp code 0x9500 without data, waits up to 1000 ms for
 * the acknowledgement 0x800E and gives the co-processor back. Co-processor commands of several
 * threads take turns, and wait for a firmware or logo transfer.
 * @param device  descriptor of the co-processor, or null to let the registry choose; not kept
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   the co-processor's channel closed right after it was taken (an unplug)
 * @retval AL_ERR_NO_DEVICE  the registry gave no co-processor
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame */
TORVI_API int AL_CommTest(AL_Device *device);
/** The library's version and build date. Touches no device.
 * @return the constant text "V1.023  May  9 2018" (two blanks after the version and two before the
 *         day), the same on every call; it belongs to the library and is never null */
TORVI_API const char *AL_Version(void);
/** Asks a HID peripheral of the terminal for its firmware version: requests it from the registry
 * (request type 1), sends the plain Kb4n command 0xC8 (address 0x00) without data, waits up to
 * 1000 ms for the reply (status byte 0: its data, at most 255 bytes, are the text) and gives the
 * device back. Concurrent calls take turns over the text buffer.
 * @param device  descriptor of the peripheral, or null to let the registry choose; not kept
 * @return the firmware version text, terminated, in a process-wide buffer of 256 bytes that belongs to
 *         the library and stays valid until the next call; the empty text when no peripheral could be
 *         requested or the exchange failed (write or read failure, no reply, an invalid frame, a
 *         non-zero status byte); never null */
TORVI_API const char *AL_GetFirmwareVersion(AL_Device *device);
/** Sounds the beeper of a HID peripheral of the terminal: requests the first one the registry gives
 * (request type 1), sends the plain Kb4n command 0x60 (address 0x00) with one data byte, the kind,
 * waits up to 1000 ms for the reply and gives the device back. The sound of each kind is the
 * peripheral's.
 * @param kind  beep kind 1 to 5; any other value sends 1
 * @retval AL_OK             the reply's status byte was 0
 * @retval AL_ERR_REFUSED    the reply's status byte was not 0
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   the registry gave no peripheral, or its channel has closed
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kb4n frame */
TORVI_API int AL_Buzzer_Beep(unsigned int kind);

/** Updates the firmware of the board co-processor from an image file. Switches the co-processor into
 * its boot loader (Kesp code 0x9700, no reply awaited) and looks for the boot device (USB product
 * "TORVI BOOT  HID", case ignored) up to 101 times, 100 ms apart; takes it, announces the image
 * (0x9701, the block count as 4 bytes big-endian) and sends the image in numbered 256-byte blocks
 * (0x9702, the last one filled with zero bytes), each acknowledged within 1000 ms and tried up to three
 * times. No command follows the last block. Progress goes to AL_GetDownloadProgress. Other
 * co-processor commands wait until the update ends. Errors are logged with tag "UPDATE" ("stat
 * error!%s", "empty file!", "Open %s failed!"). After a successful update the co-processor restarts
 * on its own; the library does not wait for it.
 * @param path    path of the image, which must contain ".bin"; it is only read. Null: "./update.bin"
 * @param device  the co-processor to switch, or a boot device already waiting (a USB descriptor with
 *                the boot product string, taken at once); null: a boot device already attached is
 *                used without switching, else the registry chooses the co-processor. Not kept
 * @retval AL_OK             the announcement and every block were acknowledged
 * @retval AL_ERR_REFUSED    the image's status cannot be read, the image is empty or cannot be opened,
 *                           its length changed after it was announced or it could not be read whole, no boot
 *                           device came within 10 s, or the co-processor answered the announcement,
 *                           or a block three times, with a code other than 0x800E
 * @retval AL_ERR_IO         writing the switch command failed, or for the announcement or the third
 *                           try of a block: writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   the co-processor's or the boot device's channel closed during the update
 * @retval AL_ERR_NO_DEVICE  the registry gave no co-processor to switch, or no handle for the boot
 *                           device (or the boot device left the list before it was taken)
 * @retval AL_ERR_ARGUMENT   no ".bin" in the path, the path is not a regular file (a directory too),
 *                           or the image needs more than 65535 blocks; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply to the announcement, or to the third try of a block, was not a
 *                           valid Kesp frame */
TORVI_API int AL_UpdateFirmware(const char *path, AL_Device *device);
/** The progress of the current or last transfer to the co-processor (AL_UpdateFirmware,
 * AL_DownloadOEMLogo); may be read from any thread while the transfer runs.
 * @return percent 0 to 100: 0 when AL_UpdateFirmware starts (also a call that then fails at once) or
 *         a logo starts going out, then 100 x acknowledged blocks / blocks after each block; a transfer
 *         that ends or fails keeps its last value. -1 before the first transfer since the library was
 *         loaded */
TORVI_API int AL_GetDownloadProgress(void);
/** Sends an OEM logo to the board co-processor: takes the co-processor, sends the data in numbered
 * blocks of up to 256 bytes (Kesp code 0x8002; the last block as long as the data left), each
 * acknowledged within 1000 ms and tried up to three times, then the end (0x9002) with the number of
 * blocks, and gives the co-processor back. The logo format is the co-processor's; the library does not
 * examine it. Progress goes to AL_GetDownloadProgress. Other co-processor commands wait until the
 * transfer ends.
 * @param data    the logo bytes; not null; the caller keeps them
 * @param length  bytes of data, 1 to 16776960 (65535 blocks)
 * @retval AL_OK             every block and the end were acknowledged
 * @retval AL_ERR_REFUSED    a block was answered three times, or the end once, with a code other than
 *                           0x800E
 * @retval AL_ERR_IO         for the end or the third try of a block: writing failed, no reply within
 *                           1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   data null, or length 0 or less or above 16776960; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply to the end, or to the third try of a block, was not a valid Kesp
 *                           frame */
TORVI_API int AL_DownloadOEMLogo(const uint8_t *data, int length);
/** Reads the OEM name from the board co-processor: takes the co-processor, asks for the name's length
 * (Kesp code 0x9009, 4 bytes big-endian), then for the name (0x800C), and gives the co-processor
 * back. A refusal still uses the bytes the answer carried. A length above 256 is logged with tag
 * "Name" ("Warning: length=%d(>%d)") and the name is read all the same. Co-processor commands of
 * several threads take turns, and wait for a firmware or logo transfer.
 * @return the OEM name, at most 255 bytes and terminated, in a process-wide buffer of 256 bytes that
 *         belongs to the library and stays valid until the next call of this function; the empty text
 *         when no co-processor could be requested, a query failed (writing, no reply within 1000 ms,
 *         reading, an invalid frame) or the length is 0; never null */
TORVI_API const char *AL_GetOEMName(void);
/** Reads the machine ID from the board co-processor: takes the co-processor, asks for the ID's length
 * (Kesp code 0x8009, 4 bytes big-endian), then for the ID (0x800A), and gives the co-processor back.
 * A refusal still uses the bytes the answer carried. A length above 256 is logged with tag
 * "MachineID" ("Warning: length=%d(>%d)") and the ID is read all the same. Co-processor commands of
 * several threads take turns, and wait for a firmware or logo transfer.
 * @return the machine ID, at most 256 bytes and terminated, in a process-wide buffer of 257 bytes that
 *         belongs to the library and stays valid until the next call of this function; the empty text
 *         when no co-processor could be requested, a query failed (writing, no reply within 1000 ms,
 *         reading, an invalid frame) or the length is 0; never null */
TORVI_API const char *AL_GetMachineID(void);

/** Tells whether the terminal runs on external power, from the power-supply attribute
 * "/sys/class/power_supply/dollar_cove_charger/online" or, on the other board variant,
 * "/sys/class/power_supply/Ac/online" (the first found is kept for the life of the process). Safe
 * from any thread. A missing or unreadable attribute is logged with tag "POWER" ("battery type not
 * found").
 * @return 0 on external power (the attribute reads 1), 1 on battery (it reads 0, or a text that is
 *         not a number); 0 for any other number and when the attribute cannot be found or read */
TORVI_API int AL_GetPowerType(void);
/** The battery's charging state, from the power-supply attribute
 * "/sys/class/power_supply/dollar_cove_battery/status" or "/sys/class/power_supply/Battery/status"
 * (the first found is kept for the life of the process). Safe from any thread. A missing or
 * unreadable attribute is logged with tag "POWER" ("battery status not found"), a text of another
 * state too ("unkown status:%s").
 * @return by the start of the text, case ignored: 0 "discharging", 1 "charging", 2 "full"; 0 for any
 *         other text and when the attribute cannot be found or read */
TORVI_API int AL_GetBattStatus(void);
/** The battery's charge, from the power-supply attribute
 * "/sys/class/power_supply/dollar_cove_battery/capacity" or "/sys/class/power_supply/Battery/capacity"
 * (the first found is kept for the life of the process). Safe from any thread. A missing or
 * unreadable attribute is logged with tag "POWER" ("battery capacity not found").
 * @return the charge in percent as the kernel reports it (a text that is not a number gives 0); -1
 *         when the attribute cannot be found or read */
TORVI_API int AL_GetBattCapacity(void);
/** The hardware address of the wired network interface "eth0": runs "busybox ifconfig -a eth0 | grep
 * HWaddr" through the shell and reads the six hexadecimal groups (either case) after "HWaddr".
 * @return a new byte_buffer of 6 bytes in transmission order, which the caller frees (data, then the
 *         record); null when the command gives no output, no "HWaddr" or fewer than six groups, or
 *         memory runs out */
TORVI_API byte_buffer *GetMac(void);
/** @} */

/* ---- iButton and magnetic card readers -------------------------------------------------- */
/* @section cardreaders */
/** @defgroup cardreaders iButton and magnetic card readers
 * @{ */
/** Results: 0 done; -1 the request cannot be built, the reply is invalid or refused, or (magnetic
 * card) no card data; -2 no reply within the wait (200 ms iButton, 1000 ms magnetic card) or I/O
 * failure; -3 not open; -5 no device at open. */
TORVI_API int AL_IButton_Open(AL_Device *device);
TORVI_API int AL_IButton_Close(void);
/** The key's 8 identifier bytes go to id (when not null); bytes the reply lacks are 0. */
TORVI_API int AL_IButton_Read(uint8_t *id);
TORVI_API int AL_Magcard_Open(AL_Device *device);
TORVI_API int AL_Magcard_Close(void);
/** The 37 card data bytes go to data (when not null); all-zero data mean no card and give -1. */
TORVI_API int AL_Magcard_Read(uint8_t *data);

/** @} */

/* ---- RFID card reader and card issuing --------------------------------------------------- */
/* @section rfid */
/** @defgroup rfid RFID card reader and card issuing
 * @{ */
/** A card found by AL_Rfid_Search: the 2 card type bytes of the request command and the 4 serial
 * number bytes of the anticollision command, as received. */
typedef struct rfid_card {
    uint8_t type[2];
    uint8_t serial[4];
} rfid_card;

/** A user number as decimal text: at most 14 digits count, ended by a zero byte or the 14th digit. */
typedef struct rfid_user_number {
    char number[16];
} rfid_user_number;

/** Results: 0 the reader answered with status 0; -1 another status (AL_Rfid_Errno gives it); -2 no
 * reply within 200 ms or I/O failure; -3 not open; -5 no device at open; -6 bad argument (blocks
 * above 63, sectors above 15 and null data are refused before any I/O); -8 the request cannot be
 * built; -9 the reply is not a valid frame. A card dialogue of several calls is not atomic. */
TORVI_API int AL_Rfid_Open(AL_Device *device);
TORVI_API int AL_Rfid_Close(void);
/** The status byte of the last reply (0 to 255). */
TORVI_API int AL_Rfid_Errno(void);
TORVI_API int AL_Rfid_Config(void);
/** Mode 0 or 1 (any other value is sent as 0). */
TORVI_API int AL_Rfid_Request(int mode, rfid_card *card);
TORVI_API int AL_Rfid_Anticoll(rfid_card *card);
/** Configures the reader once (again after it was unplugged), then request and anticollision. */
TORVI_API int AL_Rfid_Search(int mode, rfid_card *card);
TORVI_API int AL_Rfid_Select(rfid_card card);
/** A null key authenticates with the factory key FF FF FF FF FF FF. */
TORVI_API int AL_Rfid_Auth(unsigned int sector, int key_selector, const uint8_t *key);
TORVI_API int AL_Rfid_SetKey(unsigned int sector, int key_selector, const uint8_t *key);
/** 16 bytes of the block go to out (when not null). */
TORVI_API int AL_Rfid_ReadBlock(unsigned int block, uint8_t *out);
TORVI_API int AL_Rfid_WriteBlock(unsigned int block, const uint8_t *data);
TORVI_API int AL_Rfid_Increment(unsigned int block, int value);
TORVI_API int AL_Rfid_Decrement(unsigned int block, int value);
TORVI_API int AL_Rfid_Restore(unsigned int block);
TORVI_API int AL_Rfid_Transfer(unsigned int block);
/** Operation 0 increment, 1 decrement, 2 restore, then transfer to transfer_block. */
TORVI_API int AL_Rfid_Value(int operation, unsigned int block, int value, unsigned int transfer_block);
TORVI_API int AL_Rfid_Reset(int argument);
TORVI_API int AL_Rfid_Halt(void);
TORVI_API int AL_Rfid_CloseRC500(void);
TORVI_API int AL_Rfid_Buzzer(void);
/** Up to 16 bytes go to out (when not null). */
TORVI_API int AL_Rfid_GetMac(uint8_t *out);
TORVI_API int AL_Rfid_SetMac(const uint8_t *data);
/** Card issuing, enciphered under the frame key. Items are 8 bytes; a null third manager item sends
 * two. AL_Rfid_Boss_Publish is not offered and gives -1 without I/O. */
TORVI_API int AL_Rfid_Boss_Publish(void);
TORVI_API int AL_Rfid_Boss_Read(const uint8_t *data);
TORVI_API int AL_Rfid_Manager_Publish(const uint8_t *first, const uint8_t *second, const uint8_t *third);
/** Bytes 16 to 23 of the reply go to out (when not null). */
TORVI_API int AL_Rfid_Manager_Read(uint8_t *out, const uint8_t *data);
/** Grade 0 to 4 ('A' to 'E'); the amount is stored rounded to the nearest hundredth (saturating at
 * 4294967295 hundredths); a negative or NaN amount, a non-digit in the number gives -6. */
TORVI_API int AL_Rfid_User_Publish(rfid_user_number number, unsigned int grade, float amount, int flag);
TORVI_API int AL_Rfid_User_Read(void);
TORVI_API int AL_Rfid_User_Return(void);

/** @} */

/* ---- Label format elements --------------------------------------------------------------- */
/* @section labelformat */
/** @defgroup labelformat Label format elements
 * @{ */
/** One label format as read from its file (3083 bytes, packed). */
typedef struct __attribute__((packed)) LabelInfo {
    uint16_t number;    /**< the format's number text (file bytes 1 to 14), low 16 bits */
    uint8_t file16;
    uint8_t file17;
    uint8_t format_no;  /**< the format's key, 0 to 255 */
    uint8_t file19[2];
    uint8_t file21[2];
    uint8_t item_count; /**< 1 to 128 */
    uint8_t file24;
    uint8_t items[128][24]; /**< byte 0 element type, byte 1 element index; unused items are zero */
} LabelInfo;

/** The content of a label, one group per element type (155 words on the 32-bit target). Texts are
 * zero-terminated and stay the caller's; a null pointer stands for no text. */
typedef struct LabelData {
    const char *text1[9];
    const char *text2[5];
    const char *text3[4];
    const char *text4[6];
    const char *text5[6];
    int32_t number6[3];
    int32_t reserved6; /**< not read */
    const char *text7[41];
    int32_t number8;
    const char *text9[4];
    const char *text10[64];
    const char *text11[11];
} LabelData;

/** One label element; lists are freed with FreeLabelElement. */
typedef struct LabelElementNode {
    uint8_t type;
    uint8_t index;
    uint16_t length; /**< length of text */
    char *text;      /**< the node's own zero-terminated copy, or null */
    struct LabelElementNode *next;
} LabelElementNode;

/** A serialised element list: per element type, index, text length (big-endian 16 bits), 4 zero
 * bytes and the text. Both data and the record are malloc'ed: free data, then the record. */
typedef struct LabelElementData {
    uint8_t *data;
    int length;
} LabelElementData;

/** Parses a format file image of `size` bytes; writes 0 into byte 15 of `bytes` when it is valid.
 * Null for a malformed file. The record is malloc'ed. */
TORVI_API LabelInfo *GetLabelInfo(uint8_t *bytes, int size);
TORVI_API LabelElementNode *NewLabelElement(int type, int index, const char *text);
TORVI_API void FreeLabelElement(LabelElementNode *node);
/** The element list of a label: a head naming the format, then one element per format item. */
TORVI_API LabelElementNode *GetLabelElement(LabelInfo format, LabelData content);
TORVI_API int GetLabelElementLength(const LabelElementNode *node);
TORVI_API LabelElementData *GetLabelElementData(const LabelElementNode *node);

/** @} */

/* ---- Label scale link, host connection and scale --------------------------------------- */
/* @section labelscale */
/** @defgroup labelscale Label scale link, host connection and scale
 * @{ */
/* One link to the label scale board (serial line or USB printer-class interface) shared by its two
 * users, the label printer (user 0) and the scale (user 1). A reader thread of the library takes
 * the board's byte stream apart: weight reports and label printer status reports go to the
 * handlers below (called on the reader thread with no lock held), every other frame is the reply
 * of the one request in flight. A handler may call back into the link; a request made from a
 * handler that awaits a reply returns -2 at once (the reader thread is the only receiver). */

/** A weight report or reply: flags of the status byte, the mode, and the weight and the two extra
 * values scaled by the report's decimal places. unit is a static text of the library. */
typedef struct OpscaleWeight {
    int flag0;       /**< bit 0 of the status byte */
    int mode_set;    /**< 1 when the mode byte is not 0 */
    int mode2;       /**< 1 when the mode byte is 2 */
    int flag2_clear; /**< 1 when bit 2 of the status byte is clear */
    int flag1;       /**< bit 1 */
    int flag3;       /**< bit 3 */
    int flags_clear; /**< 1 when bits 1, 2 and 3 are all clear */
    float weight;
    float value1; /**< 0 in mode 0x7F */
    float value2; /**< 0 in mode 0x7F */
    const char *unit;
} OpscaleWeight;

/** A label printer status report; bits 0 to 7 of payload byte 0, then the other payload bytes. */
typedef struct LabelPrinterStatus {
    int bit0;
    int bit1;
    int bit2;
    int bit3;
    int bit4;
    int bit5;
    int bit6;
    int bit7;
    int clear; /**< 1 when bits 0, 1, 2, 6 and 7 of payload byte 0 are all clear */
    int byte2;
    int byte1;
    int byte9;
} LabelPrinterStatus;

/** The handlers take the record's fields in order. */
typedef void (*OpscaleWeightHandler)(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3,
                                     int flags_clear, float weight, float value1, float value2,
                                     const char *unit);
typedef void (*LabelPrinterStatusHandler)(int bit0, int bit1, int bit2, int bit3, int bit4, int bit5, int bit6,
                                          int bit7, int clear, int byte2, int byte1, int byte9);

/** The OP box status reply: bytes 0 to 4, then bytes 5 to 8 as one number, most significant first. */
typedef struct OpBoxStatus {
    int status0;
    int status1;
    int status2;
    int status3;
    int status4;
    int status_word;
} OpBoxStatus;

/** The board's device information; each field is named after the first reply byte it holds. Text
 * fields and arrays are zero after the bytes copied into them. 256 bytes. */
typedef struct M3DeviceInfo {
    uint8_t byte0;
    uint8_t code1[5];
    uint8_t code3[5];
    uint8_t text7[20];
    char version[20]; /**< "V%X.%03X" */
    uint8_t byte25;
    char address[20]; /**< "%d.%d.%d.%d" */
    uint8_t raw30[6];
    uint8_t byte36;
    uint8_t byte37;
    uint16_t word38;
    uint16_t word40;
    uint8_t text42[20];
    uint32_t number56;
    uint32_t number52;
    uint32_t number60;
    char date_time[28]; /**< "YYYY-MM-DD hh:mm:ss" */
    uint32_t number71;
    uint8_t byte75;
    uint8_t firmware_tag[107]; /**< reply bytes 76 to 79, then zeros */
} M3DeviceInfo;

/** user 0 label printer, 1 scale. 0, or -5 when no device can be requested (or the reader thread
 * cannot be started). An open link is shared and the descriptor is then not used. */
TORVI_API int AL_LabelScale_Open(AL_Device *descriptor, int user);
TORVI_API int AL_LabelScale_Close(int user);
TORVI_API int AL_LabelScale_isOpen(void);
TORVI_API AL_Device *AL_LabelScale_Info(void);
/** Raw bytes to the board: what io_write returns; 0 for no data; -1 when the link is not open. */
TORVI_API int AL_LabelScale_Write(const uint8_t *data, int length);
/** One Kesp request and its reply. reply_size 0: no reply awaited; a null reply with a size above 0
 * waits and tests the reply without copying. Results: 0, -1 refused (0x800D), -2 write failed or
 * no reply, -3 not open, -8 frame not built, -9 the reply is not a Kesp frame. */
TORVI_API int AL_LabelScale_SendCmd_Exp(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                        const uint8_t *payload, unsigned int length, uint8_t *reply,
                                        unsigned int reply_size, unsigned int *reply_length);
TORVI_API int AL_LabelScale_SendCmd(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                    const uint8_t *payload, unsigned int length, uint8_t *reply,
                                    unsigned int reply_size);
TORVI_API void AL_LabelScale_SetWeightCallback(OpscaleWeightHandler handler);
TORVI_API void AL_LabelScale_SetLabelStatusCallback(LabelPrinterStatusHandler handler);
/** Weight reports per second the board was last asked for (10 at load). */
TORVI_API int AL_LabelScale_GetFrequency(void);
TORVI_API int AL_LabelScale_SetFrequency(int rate);
/** Sets a rate and keeps the old one in a one-value save slot; returns the rate in force. */
TORVI_API int AL_LabelScale_PushFrequency(int rate);
TORVI_API int AL_LabelScale_PopFrequency(void);
TORVI_API int AL_OpScale_SetFrequency_Priv(unsigned int rate);
/** Unit name of a unit code ("g", "kg", ...), the empty text for an unknown code. */
TORVI_API const char *_getUnit(unsigned int code);

/** One host frame and its reply (the short reply 0x02 leaves the reply buffer zero). Results: 0, -2,
 * -3, -8, -9 the reply is not a host frame. The report rate is 0 during the exchange. */
TORVI_API int AL_LabelScale_SendLurnCmd(int group, int command, const uint8_t *data, int length, uint8_t *reply,
                                        unsigned int reply_size);
TORVI_API int AL_LabelScale_LurnConnect(int identifier);
TORVI_API int AL_LabelScale_LurnDisconnect(int identifier);
TORVI_API int AL_OpScale_GetM3DeviceInfo(M3DeviceInfo *info);
/** The terminal's 13-character ID from the board, mirrored in "/etc/macno"; never null. */
TORVI_API const char *AL_LabelScale_GetEcrID(void);
/** -6 unless id has 13 characters; writes "/etc/macno" and sends the ID to the board. */
TORVI_API int AL_LabelScale_SetEcrID(const char *id);

/** The last weight report passed on to the weight-change callback, and the callback. */
TORVI_API extern OpscaleWeight sOpscaleWeight;
TORVI_API extern OpscaleWeightHandler sWeightCallback;
TORVI_API int AL_OpScale_Open(AL_Device *descriptor);
TORVI_API int AL_OpScale_Close(void);
TORVI_API int AL_OpScale_SetFrequency(int rate);
TORVI_API int AL_OpScale_ReadWeight(OpscaleWeight *weight);
/** The callback hears a weight report only when it differs from the last one passed on. */
TORVI_API void AL_OpScale_SetWeightChangeCallback(OpscaleWeightHandler callback);
TORVI_API int AL_OpScale_SetUnit(unsigned int unit);
TORVI_API int AL_OpScale_Zero(void);
TORVI_API int AL_OpScale_Tare(void);
TORVI_API int AL_OpScale_PreTare(int value);
TORVI_API int AL_OpScale_ResetZero(void);
TORVI_API int AL_OpScale_OpenDrawer(void);
TORVI_API int AL_OpScale_OpenLight(int on);
/** "V%X.%03X  %04X-%02X-%02X" from the board, the empty text on failure; a static text. */
TORVI_API const char *AL_OpScale_GetOPBoxVersion(void);
TORVI_API int AL_OpScale_GetOPBoxStatus(OpBoxStatus *status);
/** -1 when no date text is available. */
TORVI_API int AL_OpScale_SyncDateTime(void);

/** @} */

/* ---- Label printer and scale firmware update -------------------------------------------- */
/* @section labelprinter */
/** @defgroup labelprinter Label printer and scale firmware update
 * @{ */
/* The label printer of the label scale board, the link's user 0. Formats loaded into a table of 32
 * (by format number, a reload replaces), labels printed from a format and LabelData in numbered
 * blocks, downloads to the board in the same blocks, and ESC/POS receipts: written straight through
 * the link when the printer was opened on USB (or without a descriptor), in blocks on a serial line.
 * Block transfers refuse (-6) a negative length and more than 65535 blocks before sending anything;
 * downloads refuse such a file before reading it whole. */

/* The MSB record: reply bytes 0 to 3 most significant first, then up to 6 characters. */
typedef struct MsbInfo {
    uint32_t value;
    char text[7];
} MsbInfo;

TORVI_API int AL_LabelPrinter_Open(AL_Device *descriptor);
TORVI_API int AL_LabelPrinter_Close(void);
/* The format number, or -1 (null path, unreadable or invalid file, table full). */
TORVI_API int AL_LabelPrinter_LoadFormat(const char *path);
/* -6 for a format number above 31, -1 when it is not loaded; else the transfer's or print's code. */
TORVI_API int AL_LabelPrinter_Print(int format, LabelData content);
/* -6 null path, -4 unreadable, -9 not a format (DownloadFormat), else the transfer's code. */
TORVI_API int AL_LabelPrinter_DownloadFormat(const char *path);
TORVI_API int AL_LabelPrinter_DownloadBakMap(const char *path, int number);
TORVI_API int AL_LabelPrinter_DownloadBakMapData(const char *path, int number);
TORVI_API int AL_LabelPrinter_DownloadFont(int command, const char *path);
/* Percentage of the blocks of the current or last transfer; may be read from any thread. */
TORVI_API int AL_LabelPrinter_GetDownloadProgress(void);
TORVI_API int AL_LabelPrinter_GetStatus(LabelPrinterStatus *status);
/* The callback hears a status report only when it differs from the last one passed on. */
TORVI_API void AL_LabelPrinter_SetStatusChangedCallback(LabelPrinterStatusHandler callback);
/* buffer: 12 bytes, or null to wait for the acknowledgement only. */
TORVI_API int AL_LabelPrinter_PrintSensorAD(uint8_t *buffer);
TORVI_API int AL_LabelPrinter_Reprint(void);
TORVI_API int AL_LabelPrinter_Feed(void);
TORVI_API int AL_LabelPrinter_ResetLabel(void);
TORVI_API int AL_LabelPrinter_ClearMSBinfo(void);
TORVI_API int AL_LabelPrinter_SetLabelAdjust(int value);
TORVI_API int AL_LabelPrinter_SetReceiptType(int value);
TORVI_API int AL_LabelPrinter_SetPrintSpeed(int value);
TORVI_API int AL_LabelPrinter_SetPrintChroma(int value);
TORVI_API int AL_LabelPrinter_SetCheckClipType(int value);
TORVI_API int AL_LabelPrinter_GetMSBInfo(MsbInfo *info);
/* 384 dots a receipt line. */
TORVI_API int AL_LabelPrinter_GetReceiptDotWidth(void);
/* 0, or -1 when a direct write wrote nothing; on a serial line the transfer's code. */
TORVI_API int AL_LabelPrinter_WriteEpsonData(const uint8_t *data, int size);
/* The printer's self test (ESC = 1, DC2 T, ESC = 0). */
TORVI_API int AL_LabelPriner_Test(void);
/* ESC = n on a serial line; 0 without sending on USB. */
TORVI_API int AL_LabelPrinter_EnableEpsonMode(int on);
/* A raster of 384-dot lines (48 bytes a line, top first) in bands of 24 lines after ESC @; -6 for a
 * null image with a size above 0, -8 when the band buffer cannot be had. */
TORVI_API int AL_LabelPrinter_PrintReceipt(const uint8_t *image, int size);

/* New firmware from a file (an 8192-byte header, then the image). 0, -6 null path or an image beyond
 * 65535 blocks, -3 link not open, -4 unreadable, -9 not for this board or too short, -1 the update
 * device did not appear within 60 s, or a link code. */
TORVI_API int AL_OpScale_UpdateFirmware(const char *path);
/* Percentage of the firmware blocks acknowledged in the current or last update. */
TORVI_API int AL_OpScale_GetUpdateProgress(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TORVI_PERIPHERAL_H */
