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
/** The customer display. Display types 0 to 6 (the type at load is 6); the display's contrast through
 * the board co-processor (AL_CDx_SetContrastEx, AL_CDx_IsCustDispExist) belongs to the co-processor
 * commands. Results: 0 acknowledged, -1 refused or invalid reply, -2 no reply within 200 ms or I/O
 * failure, -3 not open, -5 no device at open, -6 bad argument, -9 BMP file unreadable. */
TORVI_API int AL_CDx_Open(unsigned int type, AL_Device *device);
TORVI_API int AL_CDx_Close(void);
TORVI_API int AL_CDx_Close_Dev(void);
/** At most 240 bytes of the display's own text and control codes. */
TORVI_API int AL_CDx_WriteMsg(const uint8_t *data, int length);
TORVI_API int AL_CDx_SetContrast(int contrast);
TORVI_API int AL_CDx_SetBacklight(int on);
TORVI_API int AL_CDx_Clear(void);
TORVI_API int AL_CDx_AllOn(void);
/** Width and height in dots of the current display type; 0 for types without dot geometry. */
TORVI_API int AL_CDx_GetWidth(void);
TORVI_API int AL_CDx_GetHeight(void);
/** A dot image: rows top first, (width + 7) / 8 bytes a row, most significant bit leftmost, set = on. */
TORVI_API int AL_CDx_WriteDotMatrix(const uint8_t *image, int length);
/** A monochrome 1-bit BMP file, cut or padded to the whole screen. */
TORVI_API int AL_CDx_WriteBmpFile(const char *path);

/** @} */

/* ---- Board co-processor, downloads, power and identity ----------------------------------- */
/* @section board */
/** @defgroup board Board co-processor, downloads, power and identity
 * @{ */
/** Co-processor commands (Kesp over the long-report HID channel, request type 3). Each acquires the
 * co-processor, runs one request/reply and releases it again; commands of several threads take
 * turns, and none runs while a firmware or logo transfer holds the co-processor. Results: 0
 * acknowledged (0x800E), -1 another reply code, -2 write failed, no reply within 1000 ms or read
 * failed, -3 not available, -8 the request frame cannot be built, -9 not a valid reply frame.
 * Buffers of the copying commands get at most `size` payload bytes, whatever the reply code; a size
 * of 0 or less sends the request and returns 0 at once. The AL_OD_ functions with a size pointer
 * set it to the reply's full payload length (it may exceed what was copied); a null size gives -6. */
TORVI_API int AL_Printer_SetContrast_Kesp(int contrast);
TORVI_API int AL_CDx_SetContrastEx_Kesp(int contrast);
TORVI_API int AL_CDx_IsCustDispExist_Kesp(void);
TORVI_API int AL_StartCharge_Kesp(void);
TORVI_API int AL_StopCharge_Kesp(void);
TORVI_API int AL_GetPrnHeadTemperature_Kesp(uint8_t *buffer, int size);
TORVI_API int AL_GetSurroundingTemperature_Kesp(uint8_t *buffer, int size);
TORVI_API int AL_BuzzerOn_Kesp(void);
TORVI_API int AL_BuzzerOff_Kesp(void);
TORVI_API int AL_SetM3RTCTime_Kesp(const uint8_t *data, int length);
TORVI_API int AL_GetM3RTCTime_Kesp(uint8_t *buffer, int size);
TORVI_API int AL_OD_FirstSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_SecondSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_CompareTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_ClearTime_Kesp(void);
/** Code 0x930C when on is not 0, else 0x930D. */
TORVI_API int AL_OD_SetRTCPrint_Kesp(int on);
/** Code 0x930A for mode 1, 0x930B for any other mode. */
TORVI_API int AL_OD_SetLCDDisplay_Kesp(int mode);
/** The same commands under their plain names. */
TORVI_API int AL_Printer_SetContrast(int contrast);
TORVI_API int AL_CDx_SetContrastEx(int contrast);
TORVI_API int AL_CDx_IsCustDispExist(void);
TORVI_API int AL_StartCharge(void);
TORVI_API int AL_StopCharge(void);
TORVI_API int AL_GetPrnHeadTemperature(uint8_t *buffer, int size);
TORVI_API int AL_GetSurroundingTemperature(uint8_t *buffer, int size);
TORVI_API int AL_BuzzerOn(void);
TORVI_API int AL_BuzzerOff(void);
TORVI_API int AL_SetM3RTCTime(const uint8_t *data, int length);
TORVI_API int AL_GetM3RTCTime(uint8_t *buffer, int size);
TORVI_API int AL_OD_FirstSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_SecondSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_CompareTime(const uint8_t *data, int length, uint8_t *buffer, int *size);
TORVI_API int AL_OD_ClearTime(void);
TORVI_API int AL_OD_SetRTCPrint(int on);
TORVI_API int AL_OD_SetLCDDisplay(int mode);
/** The communication test (0x9500) with the named co-processor (null: the registry chooses); -5 when
 * the registry gives none. */
TORVI_API int AL_CommTest(AL_Device *device);
/** The library's version and build date, "V1.023  May  9 2018". */
TORVI_API const char *AL_Version(void);
/** The firmware version text of a HID peripheral (Kb4n command 0xC8); the empty text when there is
 * none or it refuses. The text stays valid until the next call. */
TORVI_API const char *AL_GetFirmwareVersion(AL_Device *device);
/** A beep of kind 1 to 5 (others count as 1) on the HID peripheral (Kb4n command 0x60). */
TORVI_API int AL_Buzzer_Beep(unsigned int kind);

/** Updates the co-processor's firmware from the image at path (null: "./update.bin"; the path must
 * contain ".bin"). device names the co-processor, or a boot device already waiting; null lets the
 * registry choose. The co-processor is switched into its boot loader, which must show up within
 * 10 s, and the image goes in numbered 256-byte blocks, each tried up to three times. 0 when every
 * block was acknowledged; -1 the image cannot be examined, read or is empty, or no boot device came;
 * -6 no ".bin", not a regular file, or more than 65535 blocks; else the exchange's code. */
TORVI_API int AL_UpdateFirmware(const char *path, AL_Device *device);
/** Percent of the current or last transfer, -1 before the first; may be read from any thread. */
TORVI_API int AL_GetDownloadProgress(void);
/** Sends the logo in numbered blocks of up to 256 bytes, then the end with the block count. -6 for
 * null data, a length of 0 or less, or more than 65535 blocks. */
TORVI_API int AL_DownloadOEMLogo(const uint8_t *data, int length);
/** The OEM name (at most 255 bytes) and the machine ID (at most 256), or the empty text. The text
 * belongs to the library and stays valid until the next call of the same function. */
TORVI_API const char *AL_GetOEMName(void);
TORVI_API const char *AL_GetMachineID(void);

/** 0 on external power (also when unknown), 1 on battery. */
TORVI_API int AL_GetPowerType(void);
/** 0 discharging (also when unknown), 1 charging, 2 full. */
TORVI_API int AL_GetBattStatus(void);
/** The battery's charge in percent; -1 when it cannot be read. */
TORVI_API int AL_GetBattCapacity(void);
/** The 6-byte hardware address of "eth0" in transmission order, or null. Free data, then the record. */
TORVI_API byte_buffer *GetMac(void);
/** @} */

/* ---- iButton and magnetic card readers -------------------------------------------------- */
/* @section cardreaders */
/** @defgroup cardreaders iButton and magnetic card readers
 * @{ */
/** Opens the iButton reader: requests its HID channel from the registry (short-report scheme) and keeps
 * it as the family's one process-wide handle. When the family already holds an open channel, returns
 * 0 at once and does not look at device; a channel found closed (the reader was unplugged) is given
 * back and a new one requested. The family may share the channel with the other HID families that
 * request the same device. No thread is started.
 * @param device  descriptor of the peripheral to use; null lets the registry take the first listed
 *                peripheral of the system's own make that opens. It stays the caller's; the registry
 *                may set its mode word.
 * @retval AL_OK            the reader is open
 * @retval AL_ERR_NO_DEVICE the registry gave no device (or memory ran out) */
TORVI_API int AL_IButton_Open(AL_Device *device);
/** Closes the iButton reader: forgets the family's handle, which goes back to the registry
 * (AL_ReleaseDevice) once no read still uses it. Nothing is sent to the reader.
 * @retval AL_OK  in every case, also when the reader was not open */
TORVI_API int AL_IButton_Close(void);
/** Reads the identifier of the iButton key at the reader: sends one plain Kb4n request (address 0x03,
 * command 0x1A, no data) and waits up to 200 ms for the reply; there is no retry, and the call does
 * not wait longer for a key. The reply is accepted when its status byte is 0x1A; its first (up to) 8
 * data bytes are the identifier, bytes the reply lacks are 0. A reader found unplugged is forgotten.
 * @param id  8 bytes that receive the identifier on AL_OK, as received; untouched on any failure.
 *            May be null: the read is done and nothing is copied.
 * @retval AL_OK            the reader answered with status 0x1A
 * @retval AL_ERR_REFUSED   the reply is not a valid Kb4n frame, or its status byte is not 0x1A
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed */
TORVI_API int AL_IButton_Read(uint8_t *id);
/** Opens the magnetic card reader: requests its HID channel from the registry (short-report scheme)
 * and keeps it as the family's one process-wide handle. When the family already holds an open
 * channel, returns 0 at once and does not look at device; a channel found closed (the reader was
 * unplugged) is given back and a new one requested. The family may share the channel with the other
 * HID families that request the same device. No thread is started.
 * @param device  descriptor of the peripheral to use; null lets the registry take the first listed
 *                peripheral of the system's own make that opens. It stays the caller's; the registry
 *                may set its mode word.
 * @retval AL_OK            the reader is open
 * @retval AL_ERR_NO_DEVICE the registry gave no device (or memory ran out) */
TORVI_API int AL_Magcard_Open(AL_Device *device);
/** Closes the magnetic card reader: forgets the family's handle, which goes back to the registry
 * (AL_ReleaseDevice) once no read still uses it. Nothing is sent to the reader.
 * @retval AL_OK  in every case, also when the reader was not open */
TORVI_API int AL_Magcard_Close(void);
/** Asks the reader for the data of a swiped card: sends one plain Kb4n request (address 0x04, command
 * 0x1B, the data byte 0x07) and waits up to 1000 ms for the reply; there is no retry, and the call
 * does not wait longer for a card. The reply is accepted when its status byte is 0x1B; its first (up
 * to) 37 data bytes are the card data, bytes the reply lacks are 0. Card data that are all zero mean
 * that no card was read. The track layout inside the 37 bytes is the reader's; they are passed
 * through as received. A reader found unplugged is forgotten.
 * @param data  37 bytes that receive the card data on AL_OK; untouched on any failure. May be null:
 *              the read is done and nothing is copied.
 * @retval AL_OK            the reader answered with status 0x1B and card data that are not all zero
 * @retval AL_ERR_REFUSED   the reply is not a valid Kb4n frame, its status byte is not 0x1B, or the
 *                          card data are all zero (no card)
 * @retval AL_ERR_IO        writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed */
TORVI_API int AL_Magcard_Read(uint8_t *data);

/** @} */

/* ---- RFID card reader and card issuing --------------------------------------------------- */
/* @section rfid */
/** @defgroup rfid RFID card reader and card issuing
 * @{ */
/** A card found by AL_Rfid_Search (6 packed bytes), filled by AL_Rfid_Request and AL_Rfid_Anticoll and
 * sent back by AL_Rfid_Select. */
typedef struct rfid_card {
    uint8_t type[2];   /**< card type: the 2 reply bytes of the request command (0x41), as received */
    uint8_t serial[4]; /**< serial number: the 4 reply bytes of the anticollision command (0x71) */
} rfid_card;

/** A user number for AL_Rfid_User_Publish, passed by value: decimal text of at most 14 digits. */
typedef struct rfid_user_number {
    char number[16]; /**< digits '0' to '9', ended by a zero byte or by the 14th digit; the rest is ignored */
} rfid_user_number;

/** Opens the RFID card reader: requests its HID channel from the registry (short-report scheme) and
 * keeps it as the family's one process-wide handle. When the family already holds an open channel,
 * returns 0 at once and does not look at device; a channel found closed (the reader was unplugged) is
 * given back and a new one requested, and the next AL_Rfid_Search configures the new reader again.
 * The channel may be shared with other HID families that request the same device. Nothing is sent.
 * @param device  descriptor of the peripheral to use; null lets the registry take the first listed
 *                peripheral of the system's own make that opens. It stays the caller's; the registry
 *                may set its mode word.
 * @retval AL_OK            the reader is open
 * @retval AL_ERR_NO_DEVICE the registry gave no device (or memory ran out) */
TORVI_API int AL_Rfid_Open(AL_Device *device);
/** Closes the RFID card reader: forgets the family's handle, which goes back to the registry
 * (AL_ReleaseDevice) once no exchange still uses it. Nothing is sent to the reader. The reader counts
 * as configured for AL_Rfid_Search after a close and a new open.
 * @retval AL_OK  in every case, also when the reader was not open */
TORVI_API int AL_Rfid_Close(void);
/** The reader's status byte of the last reply that was a valid frame, kept process-wide until the next
 * one, without I/O. After AL_ERR_REFUSED it tells the reader's own status; after any other failure it
 * still shows an earlier reply's status.
 * @return the status byte, 0 to 255; 0 before the first reply */
TORVI_API int AL_Rfid_Errno(void);
/** Configures the reader: sends command 0x52 without data and waits up to 200 ms for the reply.
 * Every AL_Rfid_ command that talks to the reader is one plain Kb4n exchange of this kind (address
 * 0x00), one attempt without retry, under the channel's lock; its status byte becomes AL_Rfid_Errno.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Config(void);
/** Asks for a card in the field: sends command 0x41 with the mode byte and waits up to 200 ms. On
 * status 0 the first 2 reply data bytes are the card type; bytes the reply lacks are 0.
 * @param mode  request mode, 0 or 1, passed to the reader; any other value is sent as 0
 * @param card  receives the card type in card->type on AL_OK (serial untouched); untouched on any
 *              failure. May be null.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status, for one no card (AL_Rfid_Errno)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Request(int mode, rfid_card *card);
/** Runs the anticollision loop: sends command 0x71 with the data byte 0x00 and waits up to 200 ms. On
 * status 0 the first 4 reply data bytes are the card's serial number; bytes the reply lacks are 0.
 * @param card  receives the serial number in card->serial on AL_OK (type untouched); untouched on any
 *              failure. May be null.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Anticoll(rfid_card *card);
/** Finds one card: configures the reader with AL_Rfid_Config on the first search of the process (and
 * on the first after the reader was found unplugged), then runs AL_Rfid_Request and AL_Rfid_Anticoll.
 * The first step that fails ends the search with its code; a failed configuration is tried again by
 * the next search. A successful search leaves card ready for AL_Rfid_Select. A card dialogue of
 * several calls (search, select, authenticate, read) is not atomic: the application keeps other
 * threads' dialogues apart.
 * @param mode  request mode, 0 or 1; any other value is sent as 0
 * @param card  receives the card type and the serial number; when the anticollision step fails the
 *              type may already be filled. May be null.
 * @retval AL_OK            card found: every step answered with status 0
 * @retval AL_ERR_REFUSED   a step was answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED a reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Search(int mode, rfid_card *card);
/** Selects the card: sends command 0x43 with the 4 serial number bytes of the record and waits up to
 * 200 ms. The card type is not sent.
 * @param card  the card as found by AL_Rfid_Search, by value
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Select(rfid_card card);
/** Authenticates a sector of the selected card: sends command 0x73 with the key selector, the sector
 * and 6 key bytes and waits up to 200 ms.
 * @param sector        sector number, 0 to 15
 * @param key_selector  key selector byte for the reader (low 8 bits sent)
 * @param key           6 key bytes, the caller's; null authenticates with the factory key
 *                      FF FF FF FF FF FF
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  sector above 15; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Auth(unsigned int sector, int key_selector, const uint8_t *key);
/** Loads a key into the reader: sends command 0x4C with the key selector, the sector and 6 key bytes
 * and waits up to 200 ms.
 * @param sector        sector number, 0 to 15
 * @param key_selector  key selector byte for the reader (low 8 bits sent)
 * @param key           6 key bytes, the caller's; not null
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  key is null or sector above 15; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_SetKey(unsigned int sector, int key_selector, const uint8_t *key);
/** Reads a block of the card: sends command 0x46 with the block number and waits up to 200 ms. On
 * status 0 the reply data, at most 16 bytes, go to out.
 * @param block  block number, 0 to 63
 * @param out    16 bytes that receive the block's contents on AL_OK; a shorter reply fills only as many
 *               bytes as it carries. Untouched on any failure. May be null: nothing is copied.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_ReadBlock(unsigned int block, uint8_t *out);
/** Writes a block of the card: sends command 0x47 with the block number and 16 bytes and waits up to
 * 200 ms.
 * @param block  block number, 0 to 63
 * @param data   the 16 bytes of the block's new contents, the caller's; not null
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  data is null or block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_WriteBlock(unsigned int block, const uint8_t *data);
/** Increments a value block: sends command 0x48 with the block number and the value (32 bits,
 * little-endian) and waits up to 200 ms.
 * @param block  block number, 0 to 63
 * @param value  amount to add, signed 32-bit
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Increment(unsigned int block, int value);
/** Decrements a value block: sends command 0x49 with the block number and the value (32 bits,
 * little-endian) and waits up to 200 ms.
 * @param block  block number, 0 to 63
 * @param value  amount to subtract, signed 32-bit
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Decrement(unsigned int block, int value);
/** Restores a value block into the card's transfer buffer: sends command 0x4A with the block number
 * and waits up to 200 ms.
 * @param block  block number, 0 to 63
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Restore(unsigned int block);
/** Transfers the card's transfer buffer into a block: sends command 0x4B with the block number and
 * waits up to 200 ms.
 * @param block  block number, 0 to 63
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Transfer(unsigned int block);
/** One value operation and its transfer in one command: sends command 0x70 with the operation code
 * (0xC1 increment, 0xC0 decrement, 0xC2 restore), the block, the value (32 bits, little-endian) and
 * the transfer block, and waits up to 200 ms.
 * @param operation       0 increment, 1 decrement, 2 restore
 * @param block           block number of the value, 0 to 63
 * @param value           amount, signed 32-bit (sent also for a restore)
 * @param transfer_block  block number that receives the result, 0 to 63
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  operation not 0, 1 or 2, or block or transfer_block above 63; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Value(int operation, unsigned int block, int value, unsigned int transfer_block);
/** Sends the reader's reset command 0x4E with one argument byte and waits up to 200 ms.
 * @param argument  passed to the reader; its low 8 bits are sent
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Reset(int argument);
/** Sends the halt command for the selected card: command 0x45 without data and waits up to 200 ms.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Halt(void);
/** Sends the close command of the reader chip: command 0x3F without data, and waits up to 200 ms.
 * The channel stays open.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_CloseRC500(void);
/** Sounds the reader's buzzer: sends command 0x60 without data and waits up to 200 ms.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Buzzer(void);
/** Reads the 16 bytes the reader keeps (set by AL_Rfid_SetMac): sends command 0xC9 without data and
 * waits up to 200 ms. On status 0 the reply data, at most 16 bytes, go to out.
 * @param out  16 bytes that receive the reply data on AL_OK; a shorter reply fills only as many bytes
 *             as it carries. Untouched on any failure. May be null: nothing is copied.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_GetMac(uint8_t *out);
/** Stores 16 bytes in the reader: sends command 0xCA with them and waits up to 200 ms.
 * @param data  the 16 bytes, the caller's; not null
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  data is null; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_SetMac(const uint8_t *data);
/** Issuing of boss cards: not offered by the reader. Sends nothing and leaves AL_Rfid_Errno as it is.
 * @retval AL_ERR_REFUSED  always */
TORVI_API int AL_Rfid_Boss_Publish(void);
/** Reads a boss card through the reader's card-issuing function: sends command 0xA2 with the 8-byte
 * item, enciphered under the frame key, and waits up to 200 ms. Every card-issuing command is one
 * enciphered Kb4n exchange (address 0x00); enciphering, the exchange and deciphering all run under the
 * channel's lock, so enciphered exchanges of several threads never overlap.
 * @param data  the 8-byte item, passed through to the reader; the caller's; not null
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  data is null; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Boss_Read(const uint8_t *data);
/** Issues a manager card: sends command 0xA5, enciphered, with 8 bytes of each given item in order
 * (16 bytes without third, 24 with it) and waits up to 200 ms.
 * @param first   first 8-byte item, the caller's; not null
 * @param second  second 8-byte item, the caller's; not null
 * @param third   third 8-byte item, the caller's; null sends only the first two
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  first or second is null; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Manager_Publish(const uint8_t *first, const uint8_t *second, const uint8_t *third);
/** Reads a manager card: sends command 0xA6, enciphered, with the 8-byte item and waits up to 200 ms.
 * Of the deciphered reply data (up to 24 bytes) bytes 16 to 23 are handed on.
 * @param out   8 bytes that receive reply data bytes 16 to 23 on AL_OK; zeros where the reply is
 *              shorter. Untouched on any failure. May be null: nothing is copied.
 * @param data  the 8-byte item, passed through to the reader; the caller's; not null
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  data is null; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_Manager_Read(uint8_t *out, const uint8_t *data);
/** Issues a user card: builds the 16-byte user card record and sends it with command 0xA7,
 * enciphered, then waits up to 200 ms. The record: the amount in hundredths (unsigned 32-bit,
 * big-endian), four flag bytes (0x01 each when flag is not 0, else 0x00), the user number in 7 bytes
 * of packed BCD (first digit in the high nibble, 0xF after the last digit) and the grade letter.
 * @param number  the user number, by value: at most 14 digits '0' to '9' count; an empty text sends
 *                the BCD bytes all 0xFF
 * @param grade   0 to 4, sent as the letter 'A' to 'E'
 * @param amount  the amount, 0 or more; stored rounded to the nearest hundredth of the decimal it
 *                stands for (0.53 gives 53), saturating at 4294967295 hundredths (also infinity)
 * @param flag    0 or not 0, see above
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_ARGUMENT  amount negative or NaN, grade above 4, or a character other than a digit
 *                          before the end of the number; nothing is sent
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_User_Publish(rfid_user_number number, unsigned int grade, float amount, int flag);
/** Reads a user card: sends command 0xAA, enciphered, without data and waits up to 200 ms. The reply
 * data (up to 32 bytes) are read and not handed on; only the outcome is returned.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_User_Read(void);
/** Sends the user card return command: command 0xE0, enciphered, without data and waits up to 200 ms.
 * @retval AL_OK            the reader answered with status 0
 * @retval AL_ERR_REFUSED   the reader answered with another status (AL_Rfid_Errno gives it)
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN  the reader is not open, or its channel was found closed
 * @retval AL_ERR_MALFORMED the reply is not a valid Kb4n frame */
TORVI_API int AL_Rfid_User_Return(void);

/** @} */

/* ---- Label format elements --------------------------------------------------------------- */
/* @section labelformat */
/** @defgroup labelformat Label format elements
 * @{ */
/** One label format as read from its file by GetLabelInfo (3083 bytes, packed). The library uses
 * format_no, item_count and the first two bytes of each item; the other fields only travel with it. */
typedef struct __attribute__((packed)) LabelInfo {
    uint16_t number;        /**< the format's number text (file bytes 1 to 14), low 16 bits */
    uint8_t file16;         /**< file byte 16, carried unread */
    uint8_t file17;         /**< file byte 17, carried unread */
    uint8_t format_no;      /**< the format's key, 0 to 255 (file byte 18) */
    uint8_t file19[2];      /**< file bytes 19 and 20, in order, carried unread */
    uint8_t file21[2];      /**< file bytes 21 and 22, in order, carried unread */
    uint8_t item_count;     /**< number of items, 1 to 128 (file byte 23) */
    uint8_t file24;         /**< file byte 24, carried unread */
    uint8_t items[128][24]; /**< byte 0 element type, byte 1 element index; unused items are zero */
} LabelInfo;

/** The content of a label, one group per element type (155 words on the 32-bit target). Texts are
 * zero-terminated and stay the caller's; a null pointer stands for no text. Entry x of a group is the
 * text of element index x (counted from 1). */
typedef struct LabelData {
    const char *text1[9];   /**< texts of element type 1 */
    const char *text2[5];   /**< texts of element type 2 */
    const char *text3[4];   /**< texts of element type 3 */
    const char *text4[6];   /**< texts of element type 4 */
    const char *text5[6];   /**< texts of element type 5 */
    int32_t number6[3];     /**< integers of element type 6, sent as decimal text */
    int32_t reserved6;      /**< not read */
    const char *text7[41];  /**< texts of element type 7 */
    int32_t number8;        /**< the integer of element type 8 (any index), sent as decimal text */
    const char *text9[4];   /**< texts of element type 9 */
    const char *text10[64]; /**< texts of element type 10 */
    const char *text11[11]; /**< texts of element type 11 */
} LabelData;

/** One label element of a list; lists are freed with FreeLabelElement. */
typedef struct LabelElementNode {
    uint8_t type;                  /**< element type; 0 for the head that names the format */
    uint8_t index;                 /**< element index within its type */
    uint16_t length;               /**< length of text in bytes (low 16 bits of it), 0 without text */
    char *text;                    /**< the node's own zero-terminated copy, or null */
    struct LabelElementNode *next; /**< the following node, or null at the end of the list */
} LabelElementNode;

/** A serialised element list: per element type, index, text length (big-endian 16 bits), 4 zero
 * bytes and the text. Both data and the record are malloc'ed: free data, then the record. */
typedef struct LabelElementData {
    uint8_t *data; /**< the serialised elements, in list order */
    int length;    /**< number of bytes in data */
} LabelElementData;

/** Parses a label format file image. A valid image is exactly 40 + 24 * n bytes long, at least 64,
 * with the item count n (1 to 128) in byte 23. For a valid image the parser writes 0 into byte 15 of
 * bytes, ending the number text of bytes 1 to 14 (the image keeps that zero), reads the number text
 * as a decimal integer (leading blanks and a sign allowed), and copies the fields and the n items.
 * A malformed image is left unchanged. No device is touched.
 * @param bytes  the file's bytes, the caller's; byte 15 is changed as above. Null gives null.
 * @param size   length of bytes in bytes
 * @return a new record, malloc'ed, which the caller frees with free(); items beyond n are zero. Null
 *         when bytes is null, size is below 64 or not 40 + 24 * n, byte 23 differs from n, n is above
 *         128, or memory runs out. */
TORVI_API LabelInfo *GetLabelInfo(uint8_t *bytes, int size);
/** Makes one label element node with its own copy of the text; next is null.
 * @param type   element type; its low 8 bits are kept
 * @param index  element index; its low 8 bits are kept
 * @param text   zero-terminated text, copied (the caller keeps its own); null for a node without text
 *               and length 0
 * @return the new node, malloc'ed; free it with FreeLabelElement. Null when memory runs out. */
TORVI_API LabelElementNode *NewLabelElement(int type, int index, const char *text);
/** Frees a node, its text and every node after it in the list.
 * @param node  first node to free; null does nothing */
TORVI_API void FreeLabelElement(LabelElementNode *node);
/** The element list of a label: a head naming the format, then one element per format item. The
 * head has type 0, index 0 and the decimal text of format_no + 1. Each of the first item_count items
 * (at most 128) gives, in order, a node with the item's type t and index x (its bytes 0 and 1): types
 * 1 to 5, 7 and 9 to 11 take a copy of text x of group t of content (entries count from 1); type 6
 * takes the decimal text of integer x (1 to 3); type 8 the decimal text of number8, whatever x is. An
 * index outside its group or a null text gives a node without text; so does a type of 0 or above 11,
 * which is also logged ("unkown label type" with the type, tag "LabelPrinter").
 * @param format   the format, by value (as GetLabelInfo reads it)
 * @param content  the label content, by value; its texts stay the caller's and are copied
 * @return the head of a new list, freed with FreeLabelElement. Null when the head cannot be allocated;
 *         an item whose node cannot be allocated is left out of the list. */
TORVI_API LabelElementNode *GetLabelElement(LabelInfo format, LabelData content);
/** The serialised length of an element list: the sum of each node's text length plus 8.
 * @param node  first node of the list; may be null
 * @return the length in bytes; 0 for null */
TORVI_API int GetLabelElementLength(const LabelElementNode *node);
/** Serialises an element list for the label scale board: per node, in list order, type, index, text
 * length (big-endian 16 bits), 4 zero bytes and the text without its terminating zero. The list is
 * not changed.
 * @param node  first node of the list; may be null
 * @return a new record whose data hold GetLabelElementLength(node) bytes; data and the record are
 *         malloc'ed: free data, then the record. Null for a null node or when memory runs out. */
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
