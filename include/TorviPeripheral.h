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
 * downloads refuse such a file before reading it whole.
 * The time-outs named below are those of a USB link; on a serial line the line time of the request
 * and of the longest reply is added. A link callback below means the weight-change or status-change
 * callback, run on the link's reader thread: a request made there that awaits a reply fails at once
 * (-2). */

/** The MSB record of AL_LabelPrinter_GetMSBInfo, taken from the printer's 11-byte reply. */
typedef struct MsbInfo {
    uint32_t value; /**< reply bytes 0 to 3 as one number, most significant byte first */
    char text[7];   /**< reply bytes 4 to 9 up to the first zero byte, then zeros: up to 6 characters */
} MsbInfo;

/** Opens the label printer side of the label scale link (user 0). Records the descriptor's kind, which
 * decides until the next Open whether ESC/POS data goes straight through the link (USB, or no
 * descriptor) or in numbered blocks (serial line); the kind is recorded even when the open fails.
 * When the link is already open (for the scale or the printer), the printer shares it and the
 * descriptor opens nothing; its kind is recorded all the same.
 * @param descriptor  the board's device (USB or serial line), or null to let the registry choose the
 *                    first of the terminal's own USB peripherals that opens; stays the caller's
 * @retval AL_OK             the link is open for the printer
 * @retval AL_ERR_NO_DEVICE  no device could be requested, or the link's reader thread could not be
 *                           started; the link stays closed */
TORVI_API int AL_LabelPrinter_Open(AL_Device *descriptor);
/** Closes the label printer side of the link: removes the status-change callback and gives up user 0.
 * The link is torn down (reader stopped, channel released) when the scale does not hold it either.
 * The format table and the download progress stay.
 * @retval AL_OK  always */
TORVI_API int AL_LabelPrinter_Close(void);
/** Reads a label format file and keeps it in the format table (32 formats, in load order) under its
 * format number; a format with the same number is replaced. Nothing is sent to the board. Formats
 * stay loaded until the library is unloaded, across Close. A format numbered above 31 is kept but
 * cannot be printed.
 * @param path  the format file; null allowed (gives -1)
 * @return the format number (0 to 255); -1 for a null path, an unreadable or empty file, a file that
 *         is not a label format, or a table already holding 32 other formats (logged as "Too many
 *         Label Infos! in func:%s line:%d") */
TORVI_API int AL_LabelPrinter_LoadFormat(const char *path);
/** Prints a label: builds the element list of the loaded format and the label content, sends it to
 * the board in numbered blocks (command 0x5006, each acknowledged within 500 ms, up to three tries a block),
 * then the print command 0x5004 and waits up to 500 ms for its acknowledgement. The download progress
 * follows the blocks.
 * @param format   format number of a format loaded with AL_LabelPrinter_LoadFormat, 0 to 31
 * @param content  the label's texts and numbers, by value; its texts stay the caller's and are only read
 * @retval AL_OK             the board acknowledged the elements and the print command
 * @retval AL_ERR_ARGUMENT   format negative or above 31
 * @retval AL_ERR_REFUSED    no format with that number is loaded, the element list cannot be built,
 *                           or the board refused a block (three times) or the print command
 * @retval AL_ERR_IO         writing failed or no acknowledgement within the time-out (a block after
 *                           three tries, or the print command), or called from a link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      a request frame cannot be built
 * @retval AL_ERR_MALFORMED  an acknowledgement that is not a valid frame */
TORVI_API int AL_LabelPrinter_Print(int format, LabelData content);
/** Downloads a label format file into the board's memory: reads it whole, checks that it is a label
 * format, and sends the file in numbered 256-byte blocks (command 0x981E, P2 the format number), each
 * acknowledged within 500 ms, up to three tries a block. Byte 15 of the sent image is 0 (the end of
 * the format's number text). The download progress starts at 0 and follows the blocks.
 * @param path  the format file; null allowed (gives -6)
 * @retval AL_OK             every block was acknowledged
 * @retval AL_ERR_ARGUMENT   null path, or a file of more than 65535 blocks (refused before it is read)
 * @retval AL_ERR_FILE       the file cannot be read, or is empty
 * @retval AL_ERR_MALFORMED  the file is not a label format, or an acknowledgement is not a valid frame
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_REFUSED    the board refused a block three times
 * @retval AL_ERR_IO         writing failed or no acknowledgement for a block after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      a request frame cannot be built */
TORVI_API int AL_LabelPrinter_DownloadFormat(const char *path);
/** Downloads a background image file to the board: the whole file in numbered 256-byte blocks
 * (command 0x981F), each acknowledged within 500 ms, up to three tries a block. The download progress
 * starts at 0 and follows the blocks.
 * @param path    the image file; null allowed (gives -6)
 * @param number  the image's number on the board, sent as P2 of every block (low 8 bits used)
 * @retval AL_OK             every block was acknowledged
 * @retval AL_ERR_ARGUMENT   null path, or a file of more than 65535 blocks (refused before it is read)
 * @retval AL_ERR_FILE       the file cannot be read, or is empty
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_REFUSED    the board refused a block three times
 * @retval AL_ERR_IO         writing failed or no acknowledgement for a block after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      a request frame cannot be built
 * @retval AL_ERR_MALFORMED  an acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_DownloadBakMap(const char *path, int number);
/** Downloads the data of a background image to the board: as AL_LabelPrinter_DownloadBakMap, with
 * command 0x9820.
 * @param path    the data file; null allowed (gives -6)
 * @param number  the image's number on the board, sent as P2 of every block (low 8 bits used)
 * @retval AL_OK             every block was acknowledged
 * @retval AL_ERR_ARGUMENT   null path, or a file of more than 65535 blocks (refused before it is read)
 * @retval AL_ERR_FILE       the file cannot be read, or is empty
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_REFUSED    the board refused a block three times
 * @retval AL_ERR_IO         writing failed or no acknowledgement for a block after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      a request frame cannot be built
 * @retval AL_ERR_MALFORMED  an acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_DownloadBakMapData(const char *path, int number);
/** Downloads a font file to the board: the whole file in numbered 256-byte blocks with the caller's
 * command (P2 0), each acknowledged within 500 ms, up to three tries a block. The download progress
 * starts at 0 and follows the blocks.
 * @param command  the board's command for this font (low 16 bits used)
 * @param path     the font file; null allowed (gives -6)
 * @retval AL_OK             every block was acknowledged
 * @retval AL_ERR_ARGUMENT   null path, or a file of more than 65535 blocks (refused before it is read)
 * @retval AL_ERR_FILE       the file cannot be read, or is empty
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_REFUSED    the board refused a block three times
 * @retval AL_ERR_IO         writing failed or no acknowledgement for a block after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      a request frame cannot be built
 * @retval AL_ERR_MALFORMED  an acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_DownloadFont(int command, const char *path);
/** Reads the download progress. Every block transfer sets it to 0 at its start, label prints and
 * ESC/POS data on a serial line included, and raises it with each acknowledged block. It keeps its
 * last value after the transfer ends or fails. May be called from any thread.
 * @return the percentage (0 to 100) of the blocks of the current or last transfer that were
 *         acknowledged; 0 before the first transfer */
TORVI_API int AL_LabelPrinter_GetDownloadProgress(void);
/** Asks the printer for its status (command 0x5007) and waits up to 500 ms for the 12-byte status
 * payload. A status report the board sends on its own while the request waits is taken as the reply.
 * @param status  filled with the decoded status on success (bytes missing from a short reply read as
 *                0); null allowed: the request is still made and its code returned, nothing stored
 * @retval AL_OK             the status arrived (and was stored when status is not null)
 * @retval AL_ERR_REFUSED    the board refused the request
 * @retval AL_ERR_IO         writing failed, no reply within the time-out, or called from a link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the reply is not a valid frame */
TORVI_API int AL_LabelPrinter_GetStatus(LabelPrinterStatus *status);
/** Sets the callback that hears the status reports the board sends on its own. The callback is called
 * on the link's reader thread, only for a report that differs in any field from the last one passed
 * on; installing a callback resets that last report to all zeros, so the first report passes unless
 * all its fields are 0. The callback stays installed across link teardowns until Close or a null.
 * @param callback  the application's handler, called with the twelve status fields; null removes it */
TORVI_API void AL_LabelPrinter_SetStatusChangedCallback(LabelPrinterStatusHandler callback);
/** Asks the printer for its sensor A/D readings (command 0xA080) and waits up to 500 ms for the reply.
 * @param buffer  12 bytes, zeroed first and then filled with up to 12 bytes of the reply; null waits for
 *                the acknowledgement only
 * @retval AL_OK             the reply arrived
 * @retval AL_ERR_REFUSED    the board refused the request
 * @retval AL_ERR_IO         writing failed, no reply within the time-out, or called from a link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the reply is not a valid frame */
TORVI_API int AL_LabelPrinter_PrintSensorAD(uint8_t *buffer);
/** Prints the last label again (command 0x5002) and waits up to 500 ms for the acknowledgement.
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the command
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_Reprint(void);
/** Feeds the paper (command 0x500C) and waits up to 500 ms for the acknowledgement.
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the command
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_Feed(void);
/** Resets the label (command 0x5003 without payload) and waits up to 500 ms for the acknowledgement.
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the command
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_ResetLabel(void);
/** Clears the printer's MSB information (command 0x5014) and waits up to 500 ms for the acknowledgement.
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the command
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_ClearMSBinfo(void);
/** Sets the label adjustment (command 0x5003 with one payload byte, the same command as
 * AL_LabelPrinter_ResetLabel) and waits up to 500 ms for the acknowledgement.
 * @param value  the adjustment; its low 8 bits are sent, unchecked
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the setting
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_SetLabelAdjust(int value);
/** Sets the printer's receipt type (command 0x5009 with one payload byte) and waits up to 500 ms for
 * the acknowledgement.
 * @param value  the receipt type; its low 8 bits are sent, unchecked
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the setting
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_SetReceiptType(int value);
/** Sets the print speed (command 0x500A with one payload byte) and waits up to 500 ms for the
 * acknowledgement.
 * @param value  the speed setting; its low 8 bits are sent, unchecked
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the setting
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_SetPrintSpeed(int value);
/** Sets the print chroma (command 0x500B with one payload byte) and waits up to 500 ms for the
 * acknowledgement.
 * @param value  the chroma setting; its low 8 bits are sent, unchecked
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the setting
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_SetPrintChroma(int value);
/** Sets the printer's check clip type (command 0x501B with one payload byte) and waits up to 500 ms
 * for the acknowledgement.
 * @param value  the clip type; its low 8 bits are sent, unchecked
 * @retval AL_OK             the printer acknowledged
 * @retval AL_ERR_REFUSED    the board refused the setting
 * @retval AL_ERR_IO         writing failed, no acknowledgement within the time-out, or called from a
 *                           link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_SetCheckClipType(int value);
/** Reads the printer's MSB information (command 0x5013) and waits up to 500 ms for the 11-byte reply.
 * @param info  filled on success (bytes missing from a short reply read as 0); null allowed: the
 *              request is still made and its code returned, nothing stored
 * @retval AL_OK             the reply arrived (and was stored when info is not null)
 * @retval AL_ERR_REFUSED    the board refused the request
 * @retval AL_ERR_IO         writing failed, no reply within the time-out, or called from a link callback
 * @retval AL_ERR_NOT_OPEN   the link is not open
 * @retval AL_ERR_BUILD      the request frame cannot be built
 * @retval AL_ERR_MALFORMED  the reply is not a valid frame */
TORVI_API int AL_LabelPrinter_GetMSBInfo(MsbInfo *info);
/** Gives the width of a receipt line, without asking the board.
 * @return 384, the dots of one receipt line (48 bytes) */
TORVI_API int AL_LabelPrinter_GetReceiptDotWidth(void);
/** Sends ESC/POS bytes to the printer. Opened on USB (or without a descriptor): the bytes are written
 * straight through the link, with no reply awaited. Opened on a serial line: they go in numbered
 * 256-byte blocks (command 0x501C), each acknowledged within 500 ms, up to three tries a block; the
 * download progress follows the blocks.
 * @param data  the bytes; stay the caller's; null only with a size of 0
 * @param size  the number of bytes
 * @retval AL_OK             USB: the write took at least one byte; serial line: every block was
 *                           acknowledged
 * @retval AL_ERR_REFUSED    USB: nothing was written (size 0 or less, null data, link not open, or the
 *                           write failed); serial line: size 0, or the board refused a block three times
 * @retval AL_ERR_ARGUMENT   serial line: size negative, null data with a size above 0, or more than
 *                           65535 blocks
 * @retval AL_ERR_NOT_OPEN   serial line: the link is not open
 * @retval AL_ERR_IO         serial line: writing failed or no acknowledgement for a block after three
 *                           tries, or called from a link callback
 * @retval AL_ERR_BUILD      serial line: a request frame cannot be built
 * @retval AL_ERR_MALFORMED  serial line: an acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_WriteEpsonData(const uint8_t *data, int size);
/** Prints the printer's self-test page: sends the eight bytes 1B 3D 01 12 54 1B 3D 00 (ESC = 1,
 * DC2 T, ESC = 0) as AL_LabelPrinter_WriteEpsonData does.
 * @retval AL_OK             USB: the write took at least one byte; serial line: the block was
 *                           acknowledged
 * @retval AL_ERR_REFUSED    USB: nothing was written (link not open, or the write failed); serial line:
 *                           the board refused the block three times
 * @retval AL_ERR_NOT_OPEN   serial line: the link is not open
 * @retval AL_ERR_IO         serial line: writing failed or no acknowledgement after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      serial line: the request frame cannot be built
 * @retval AL_ERR_MALFORMED  serial line: the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPriner_Test(void);
/** Switches the printer's ESC/POS mode on or off. On a serial line sends ESC = n (1B 3D n) as
 * AL_LabelPrinter_WriteEpsonData does; opened on USB (or without a descriptor) sends nothing.
 * @param on  non-zero: ESC = 1, mode on; 0: ESC = 0, mode off
 * @retval AL_OK             USB: always, nothing sent; serial line: the block was acknowledged
 * @retval AL_ERR_REFUSED    serial line: the board refused the block three times
 * @retval AL_ERR_NOT_OPEN   serial line: the link is not open
 * @retval AL_ERR_IO         serial line: writing failed or no acknowledgement after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      serial line: the request frame cannot be built
 * @retval AL_ERR_MALFORMED  serial line: the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_EnableEpsonMode(int on);
/** Prints a raster image on the receipt: sends ESC @ (1B 40), waits 100 ms, then for every band of
 * 24 lines sends ESC J 0 (1B 4A 00) and the band as GS v 0 (1D 76 30 00 30 00 18 00, then 1152 bytes),
 * each as AL_LabelPrinter_WriteEpsonData does. The last band is filled up with zeros. The first
 * failure stops the print.
 * @param image  a raster of 384-dot lines, 48 bytes a line, top line first, one bit a dot, most
 *               significant bit leftmost; stays the caller's; null allowed only with a size of 0 or less
 * @param size   the image's bytes; 0 or less sends only ESC @
 * @retval AL_OK             every write succeeded (USB) or was acknowledged (serial line)
 * @retval AL_ERR_ARGUMENT   null image with a size above 0 (nothing sent)
 * @retval AL_ERR_BUILD      the band buffer cannot be allocated, or (serial line) a request frame cannot
 *                           be built
 * @retval AL_ERR_REFUSED    USB: a write wrote nothing (link not open, or the write failed); serial
 *                           line: the board refused a block three times
 * @retval AL_ERR_NOT_OPEN   serial line: the link is not open
 * @retval AL_ERR_IO         serial line: writing failed or no acknowledgement for a block after three
 *                           tries, or called from a link callback
 * @retval AL_ERR_MALFORMED  serial line: an acknowledgement is not a valid frame */
TORVI_API int AL_LabelPrinter_PrintReceipt(const uint8_t *image, int size);

/** Loads new firmware into the label scale board over the open link. The file is an 8192-byte header
 * that is not sent, then the image. When the board's device information can be read, the two bytes at
 * file offset 17492 must equal the first two of its firmware_tag. With weight reports stopped, it
 * connects (identifier 1324), puts the board into its update mode (host frame group 15, command 0,
 * data 66 FE 00), waits 500 ms, sends the image in 256-byte host-frame blocks (group 15, commands 32,
 * 33 and so on; each acknowledged within 200 ms, up to three tries a block) and then its 16-bit byte
 * sum (group 15, command 1), and waits 1 s. On a serial line, or on USB when the link is already on
 * the "Update-Printer" device, the transfer runs over the open link. On USB with the normal board, it
 * closes the scale and the label printer, waits up to 60 s for the "Update-Printer" device, opens the
 * link on it as the scale, transfers, closes again, waits 3 s and opens the scale on the first of the
 * terminal's own USB peripherals, putting the weight-change callback back when that open succeeds
 * (the result stays the transfer's). The label printer must then be opened again by the caller, and
 * its status-change callback set again. The report rate is set back at the end. Blocks the caller
 * throughout, on USB up to 60 s longer while it waits for the update device.
 * @param path  the firmware file; null allowed (gives -6)
 * @retval AL_OK             every block and the checksum were acknowledged
 * @retval AL_ERR_ARGUMENT   null path, or an image of more than 65535 blocks (refused before it is read)
 * @retval AL_ERR_NOT_OPEN   the link is not open (at the start, or for a later request)
 * @retval AL_ERR_FILE       the file's 2 identifying bytes cannot be read (also for a file of 17492
 *                           bytes or fewer, when the board's information could be read), or its image
 *                           cannot be read
 * @retval AL_ERR_MALFORMED  the identifying bytes do not match the board or only one exists; the file
 *                           is 8192 bytes or shorter (or missing, when the board's information could
 *                           not be read); or a reply is not a valid host frame
 * @retval AL_ERR_REFUSED    USB: the "Update-Printer" device did not appear within 60 s or could not be
 *                           listed (the link stays closed); a descriptor that is neither USB nor serial
 * @retval AL_ERR_NO_DEVICE  USB: the link cannot be opened on the "Update-Printer" device (the link
 *                           stays closed)
 * @retval AL_ERR_IO         writing failed or no reply within the time-out: the connect, the update
 *                           mode, a block after three tries, or the checksum; or called from a link
 *                           callback
 * @retval AL_ERR_BUILD      a request frame cannot be built */
TORVI_API int AL_OpScale_UpdateFirmware(const char *path);
/** Reads the firmware update progress: set to 0 when an update starts and raised with each
 * acknowledged block; it keeps its last value until the next update. May be called from any thread.
 * @return the percentage (0 to 100) of the firmware blocks acknowledged in the current or last update;
 *         100 once the last block is acknowledged, before the checksum */
TORVI_API int AL_OpScale_GetUpdateProgress(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TORVI_PERIPHERAL_H */
