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

/** A weight report or weight reply of the scale, decoded from the board's weight record: flags of the
 * status byte, the mode, and the weight and the two extra values divided by 10 to the power of the
 * record's decimal places. The library converts nothing between units. */
typedef struct OpscaleWeight {
    int flag0;        /**< bit 0 of the status byte (0 or 1) */
    int mode_set;     /**< 1 when the mode byte is not 0 */
    int mode2;        /**< 1 when the mode byte is 2 */
    int flag2_clear;  /**< 1 when bit 2 of the status byte is clear */
    int flag1;        /**< bit 1 of the status byte */
    int flag3;        /**< bit 3 of the status byte */
    int flags_clear;  /**< 1 when bits 1, 2 and 3 of the status byte are all clear */
    float weight;     /**< the signed weight count, scaled by the decimal places */
    float value1;     /**< the first extra value, scaled; 0 in mode 0 and in mode 0x7F */
    float value2;     /**< the second extra value, scaled; 0 in mode 0 and in mode 0x7F */
    const char *unit; /**< the unit's name as _getUnit gives it: a static text, never null */
} OpscaleWeight;

/** A label printer status report of the board: bits 0 to 7 of payload byte 0, then three other
 * payload bytes. Payload bytes beyond the end of the report read as 0. */
typedef struct LabelPrinterStatus {
    int bit0;  /**< bit 0 of payload byte 0 (0 or 1) */
    int bit1;  /**< bit 1 of payload byte 0 */
    int bit2;  /**< bit 2 of payload byte 0 */
    int bit3;  /**< bit 3 of payload byte 0 */
    int bit4;  /**< bit 4 of payload byte 0 */
    int bit5;  /**< bit 5 of payload byte 0 */
    int bit6;  /**< bit 6 of payload byte 0 */
    int bit7;  /**< bit 7 of payload byte 0 */
    int clear; /**< 1 when bits 0, 1, 2, 6 and 7 of payload byte 0 are all clear */
    int byte2; /**< payload byte 2 */
    int byte1; /**< payload byte 1 */
    int byte9; /**< payload byte 9 */
} LabelPrinterStatus;

/** Receives a decoded weight report on the link's reader thread, with no lock held: the eleven fields
 * of OpscaleWeight in their order. unit is a static text of the library. */
typedef void (*OpscaleWeightHandler)(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3,
                                     int flags_clear, float weight, float value1, float value2,
                                     const char *unit);
/** Receives a decoded label printer status report on the link's reader thread, with no lock held: the
 * twelve fields of LabelPrinterStatus in their order. */
typedef void (*LabelPrinterStatusHandler)(int bit0, int bit1, int bit2, int bit3, int bit4, int bit5, int bit6,
                                          int bit7, int clear, int byte2, int byte1, int byte9);

/** The OP box status reply of the board: reply bytes 0 to 4 (each unsigned), then bytes 5 to 8 as one
 * number, most significant byte first. */
typedef struct OpBoxStatus {
    int status0;     /**< reply byte 0 */
    int status1;     /**< reply byte 1 */
    int status2;     /**< reply byte 2 */
    int status3;     /**< reply byte 3 */
    int status4;     /**< reply byte 4 */
    int status_word; /**< reply bytes 5 to 8, most significant first */
} OpBoxStatus;

/** The board's device information, from the 256 data bytes r0 to r255 of its reply. Each field is
 * named after the first reply byte it holds; multi-byte numbers come most significant byte first.
 * The record is zero-filled first, so text fields and arrays are zero after the bytes copied into
 * them. Reply bytes after r79 are not read. 256 bytes. */
typedef struct M3DeviceInfo {
    uint8_t byte0;      /**< r0 */
    uint8_t code1[5];   /**< r1 and r2, then zeros */
    uint8_t code3[5];   /**< r3 to r6, then a zero */
    uint8_t text7[20];  /**< r7 to r22, then zeros */
    char version[20];   /**< "V%X.%03X" of v >> 12 and v & 0xFFF, where v = r23 * 256 + r24 */
    uint8_t byte25;     /**< r25 */
    char address[20];   /**< "%d.%d.%d.%d" of r26 to r29 */
    uint8_t raw30[6];   /**< r30 to r35 */
    uint8_t byte36;     /**< r36 */
    uint8_t byte37;     /**< r37 */
    uint16_t word38;    /**< r38 * 256 + r39 */
    uint16_t word40;    /**< r40 * 256 + r41 */
    uint8_t text42[20]; /**< r42 to r51, then zeros */
    uint32_t number56;  /**< r56 to r59 */
    uint32_t number52;  /**< r52 to r55 */
    uint32_t number60;  /**< r60 to r63 */
    char date_time[28]; /**< "YYYY-MM-DD hh:mm:ss" from r64 to r70, the digits as the board sends them */
    uint32_t number71;  /**< r71 to r74 */
    uint8_t byte75;     /**< r75 */
    uint8_t firmware_tag[107]; /**< r76 to r79, then zeros; the first two bytes name the fitting firmware */
} M3DeviceInfo;

/** Opens the link to the label scale board for one of its two users. The first open requests the
 * board's channel from the device registry as a printer-class device (request type 0) and starts
 * the link's reader thread. While the link is open, a further open only records the user: it
 * requests no device and does not use the descriptor. A link whose board went away is torn down
 * first and opened anew. Each user gives the link back with AL_LabelScale_Close.
 * @param descriptor  the board's serial line or USB interface, or null to take the first listed
 *                    peripheral of the system's own make that opens; the registry sets the mode word
 *                    of a USB descriptor. Not kept.
 * @param user        0 the label printer, 1 the scale; any other value opens the link without
 *                    recording a user
 * @retval AL_OK            the link is open (or was open already); the user is recorded
 * @retval AL_ERR_NO_DEVICE no device could be requested, or the reader thread could not be started
 *                          ("Create read thread failed!" is logged); the link stays closed and the
 *                          user is not recorded */
TORVI_API int AL_LabelScale_Open(AL_Device *descriptor, int user);
/** Gives the link back for one user. When neither the label printer nor the scale holds it any more,
 * the link is torn down: the reader thread is stopped and waited for (up to one 100 ms poll period
 * plus a handler that is running; from a handler on the reader thread itself it ends on its own),
 * the channel goes back to the registry, the weight-report handler is removed, a frame waiting for
 * a request is discarded and the cached ECR ID is forgotten. The label printer status handler and
 * the report rates stay.
 * @param user  0 the label printer, 1 the scale; any other value clears no user but still tears
 *              the link down when neither user holds it
 * @retval AL_OK  always, also when the link was not open */
TORVI_API int AL_LabelScale_Close(int user);
/** Tells whether the link is open. A link whose channel has closed (the board went away) is torn
 * down here, as AL_LabelScale_Close does, and counts as not open.
 * @return 1 when the link is open, 0 when it is not */
TORVI_API int AL_LabelScale_isOpen(void);
/** The descriptor of the link's open channel, as the channel layer keeps it (io_GetInfo). It belongs
 * to the library and stays valid until the channel closes; the caller must not free it. A link whose
 * board went away is torn down here.
 * @return the descriptor, or null when the link is not open */
TORVI_API AL_Device *AL_LabelScale_Info(void);
/** Writes raw bytes to the board under the channel's exchange lock, without a frame and without
 * waiting for anything. Input that the channel holds and the reader thread has not yet read is
 * discarded first.
 * @param data    the bytes to send; null sends nothing
 * @param length  number of bytes; 0 or less sends nothing
 * @return the number of bytes written; 0 when data is null or length is 0 or less; -1 when the link
 *         is not open or the write failed */
TORVI_API int AL_LabelScale_Write(const uint8_t *data, int length);
/** Sends one Kesp request to the board (address 0) and, when a reply is wanted, waits up to 500 ms
 * for the frame the reader thread hands on (on a serial line the line time of the request and of the
 * longest fitting reply is added). A frame left over from an earlier request is discarded before the
 * write, so a reply that came late is never taken as this one's. The frame taken is the reply: it is
 * not matched against the request. While a 0x5007 request is in flight, a 0x5007 frame counts as its
 * reply, not as a label printer status report. One request at a time holds the link.
 * @param start         start byte of the frame (low 8 bits used): 0xAB weighing commands, 0xAA the
 *                      others
 * @param command       the Kesp command (low 16 bits used)
 * @param p1            the parameter word (low 16 bits used)
 * @param p2            the parameter byte
 * @param payload       the request's payload, or null for none
 * @param length        payload length in bytes, 0 for none; at most 65535
 * @param reply         buffer for the reply's payload, or null to test the reply without copying it
 * @param reply_size    size of reply in bytes; 0 writes the request and waits for no reply. At most
 *                      this many payload bytes are copied.
 * @param reply_length  set to the number of payload bytes copied, when reply is given; may be null
 * @retval AL_OK            the reply came and is not a refusal, or no reply was wanted
 * @retval AL_ERR_REFUSED   the board replied with command 0x800D (refusal)
 * @retval AL_ERR_IO        writing failed, no frame within the time-out, an empty frame, or a reply
 *                          was awaited from a handler on the link's reader thread
 * @retval AL_ERR_NOT_OPEN  the link is not open (or its board went away; the link is then torn down)
 * @retval AL_ERR_BUILD     the request frame cannot be built: payload longer than 65535 bytes, or no
 *                          memory
 * @retval AL_ERR_MALFORMED the frame received is not a Kesp frame (a host frame, for one) */
TORVI_API int AL_LabelScale_SendCmd_Exp(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                        const uint8_t *payload, unsigned int length, uint8_t *reply,
                                        unsigned int reply_size, unsigned int *reply_length);
/** Sends one Kesp request and takes its reply, as AL_LabelScale_SendCmd_Exp does, without reporting
 * the number of reply bytes copied.
 * @param start       start byte of the frame (low 8 bits used): 0xAB weighing commands, 0xAA the
 *                    others
 * @param command     the Kesp command (low 16 bits used)
 * @param p1          the parameter word (low 16 bits used)
 * @param p2          the parameter byte
 * @param payload     the request's payload, or null for none
 * @param length      payload length in bytes, 0 for none; at most 65535
 * @param reply       buffer for the reply's payload, or null to test the reply without copying it
 * @param reply_size  size of reply in bytes; 0 writes the request and waits for no reply
 * @retval AL_OK            the reply came and is not a refusal, or no reply was wanted
 * @retval AL_ERR_REFUSED   the board replied with command 0x800D (refusal)
 * @retval AL_ERR_IO        writing failed, no frame within the time-out, an empty frame, or a reply
 *                          was awaited from a handler on the link's reader thread
 * @retval AL_ERR_NOT_OPEN  the link is not open (or its board went away; the link is then torn down)
 * @retval AL_ERR_BUILD     the request frame cannot be built: payload longer than 65535 bytes, or no
 *                          memory
 * @retval AL_ERR_MALFORMED the frame received is not a Kesp frame (a host frame, for one) */
TORVI_API int AL_LabelScale_SendCmd(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                    const uint8_t *payload, unsigned int length, uint8_t *reply,
                                    unsigned int reply_size);
/** Sets the handler that hears the board's weight reports (command 0x8300). A report whose record does
 * not decode, or that comes while no handler is set, is dropped. Every teardown of the link removes
 * the handler. The scale's weight-change callback (AL_OpScale_SetWeightChangeCallback) uses this
 * handler itself.
 * @param handler  called on the link's reader thread for each decoded report; null removes it */
TORVI_API void AL_LabelScale_SetWeightCallback(OpscaleWeightHandler handler);
/** Sets the handler that hears the board's label printer status reports (command 0x5007, while no
 * 0x5007 request is in flight). Without a handler the reports are dropped. The handler outlives
 * teardowns of the link.
 * @param handler  called on the link's reader thread for each report; null removes it */
TORVI_API void AL_LabelScale_SetLabelStatusCallback(LabelPrinterStatusHandler handler);
/** The weight report rate the board was last set to. Sends nothing.
 * @return reports per second: 10 at load, then the last rate set (as given, even above 10) */
TORVI_API int AL_LabelScale_GetFrequency(void);
/** Sets the board's weight report rate: sends the rate request (AL_OpScale_SetFrequency_Priv) with
 * the low 8 bits of rate, 10 when they are larger, and records rate itself when the board
 * acknowledges. A rate equal to the recorded one sends nothing.
 * @param rate  reports per second; 0 stops the reports
 * @retval AL_OK            the board took the rate, or the rate was in force already
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_LabelScale_SetFrequency(int rate);
/** Sets a report rate for a while and keeps the rate in force in a one-value save slot, for
 * AL_LabelScale_PopFrequency; a second push before a pop overwrites the slot. A rate equal to the one
 * in force sends nothing. The rate request goes as AL_LabelScale_SetFrequency sends it; when it
 * fails, the rate stays and the slot keeps the rate in force.
 * @param rate  reports per second; 0 stops the reports
 * @return the rate in force afterwards: rate on success, the unchanged rate when the request failed */
TORVI_API int AL_LabelScale_PushFrequency(int rate);
/** Sets the report rate back to the one kept by AL_LabelScale_PushFrequency. Sends nothing when that
 * rate is in force already; when the rate request fails, the rate stays.
 * @return the rate in force afterwards: the saved rate on success, the unchanged rate on failure */
TORVI_API int AL_LabelScale_PopFrequency(void);
/** Sends the rate request and nothing else: Kesp 0xAB, command 0x8001, the rate (10 when larger) in
 * the high byte of the parameter word, and waits for the acknowledgement. Records no rate.
 * @param rate  reports per second; every value above 10 is sent as 10
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_SetFrequency_Priv(unsigned int rate);
/** The name of a weight unit code: 0 "g", 1 "kg", 2 "t", 3 "Fen(HK)", 4 "Qian(HK)", 5 "Liang(HK)",
 * 6 "Jin(HK)", 7 "Picul(HK)", 8 "Fen(TW)", 9 "Qian(TW)", 10 "Liang(TW)", 11 "Jin(TW)",
 * 12 "Picul(TW)", 13 "oz", 14 "lb", 15 "klb".
 * @param code  the unit code of a weight record
 * @return a static text of the library (never null, not to be freed); the empty text for an unknown
 *         code */
TORVI_API const char *_getUnit(unsigned int code);

/** Sends one host frame to the board and, when a reply is wanted, waits up to 200 ms for the frame
 * the reader thread hands on (on a serial line the line time of the request and of a whole host frame
 * is added). The weight reports are stopped meanwhile: the report rate is pushed to 0 before and
 * popped after (AL_LabelScale_PushFrequency, AL_LabelScale_PopFrequency). A frame left over from an
 * earlier request is discarded before the write; the frame taken is the reply, its group and command
 * are not tested. A short reply (the single byte 0x02) leaves the reply buffer zero.
 * @param group       command group (low 8 bits used)
 * @param command     command (low 16 bits used, sent least significant byte first)
 * @param data        request data, or null for none; at most the first 256 bytes are sent, the rest
 *                    of the frame's 256 data bytes is zero
 * @param length      number of bytes in data; 0 or less for none
 * @param reply       buffer for the reply's data, or null to test the reply without copying it; the
 *                    whole reply_size is zero-filled, then up to 256 data bytes are copied
 * @param reply_size  size of reply in bytes; 0 writes the request and waits for no reply
 * @retval AL_OK            the reply came and is a host frame or the short reply, or no reply was
 *                          wanted
 * @retval AL_ERR_IO        writing failed, no frame within the time-out, an empty frame, or a reply
 *                          was awaited from a handler on the link's reader thread
 * @retval AL_ERR_NOT_OPEN  the link is not open; nothing is sent, not even a rate request
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the frame received is not a host frame (a late Kesp reply, for one) */
TORVI_API int AL_LabelScale_SendLurnCmd(int group, int command, const uint8_t *data, int length, uint8_t *reply,
                                        unsigned int reply_size);
/** Connects to the board's host interface: sends host group 14, command 1 with the identifier (most
 * significant byte first), the local date and time "yyMMddhhmmss" as six BCD bytes, and the line
 * speed code (serial line at 9600, 19200, 38400, 57600 baud: 0 to 3; any other speed and USB: 4),
 * and waits for the acknowledgement. When the date text does not convert to six bytes, "Date time
 * format to hex error!" is logged and the request goes out with six zero date bytes. The library
 * keeps no state of the connection.
 * @param identifier  the host's connection identifier
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a host frame */
TORVI_API int AL_LabelScale_LurnConnect(int identifier);
/** Disconnects from the board's host interface: sends host group 14, command 2 with the identifier
 * (most significant byte first) and waits for the acknowledgement.
 * @param identifier  the identifier given at connect
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_IO        writing failed, no reply within 200 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a host frame */
TORVI_API int AL_LabelScale_LurnDisconnect(int identifier);
/** Reads the board's device information: sets the report rate to 0, connects with identifier 1324
 * (AL_LabelScale_LurnConnect), sends host group 14, command 3 with FF 0F 00 and decodes the 256
 * reply data bytes; on every exit the report rate is set back. No disconnect follows. A short reply
 * gives a record decoded from zeros.
 * @param info  filled on success; null still connects and queries, and stores nothing
 * @retval AL_OK            the information was read (and stored when info is given)
 * @retval AL_ERR_IO        writing failed, or no reply within 200 ms, to the connect or the query, or
 *                          called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     a request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED a reply is not a host frame */
TORVI_API int AL_OpScale_GetM3DeviceInfo(M3DeviceInfo *info);
/** The terminal's 13-character ECR ID. The first call after the link opened asks the board (Kesp
 * 0xAA, command 0x5021) and caches the answer until the link is torn down. The ID is mirrored in
 * "/etc/macno" (one trailing CR or LF there is ignored): a board ID of 13 characters that differs
 * from the file's is written into the file, which is neither created nor shortened. When the
 * exchange fails (link not open, no answer, a refusal), "EcrID not found!" is logged and the file's
 * ID is returned without caching it. A board ID shorter than 13 characters gives the file's ID,
 * cached. Without a usable file the default "0000000000000" is returned, not cached.
 * @return the ID, never null: a text of the library, not to be freed; the cached text holds the ID
 *         until the link is torn down, the file's ID after a failed exchange until the next call */
TORVI_API const char *AL_LabelScale_GetEcrID(void);
/** Stores the terminal's ECR ID: writes the 13 characters to "/etc/macno" (an existing file only; it
 * is neither created nor shortened, and a failed write is not reported), then sends them to the board
 * (Kesp 0xAA, command 0x5020, no terminating zero) and waits for the acknowledgement. The file is
 * written even when the board then refuses or does not answer. The cached ID of
 * AL_LabelScale_GetEcrID does not change until the link is torn down.
 * @param id  the ID, a text of exactly 13 characters
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the ID (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open (the file is written all the same)
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame
 * @retval AL_ERR_ARGUMENT  id is null or not 13 characters long; nothing is written or sent */
TORVI_API int AL_LabelScale_SetEcrID(const char *id);

/** The last weight report passed on to the weight-change callback. Zero at load and whenever a
 * callback is installed; AL_OpScale_Close does not clear it. Written on the link's reader thread
 * without a lock: a reader on another thread may see a record in the middle of an update. */
TORVI_API extern OpscaleWeight sOpscaleWeight;
/** The weight-change callback installed with AL_OpScale_SetWeightChangeCallback, or null. Cleared by
 * AL_OpScale_Close; a teardown of the link leaves it, but it is not called again until it is installed
 * anew. */
TORVI_API extern OpscaleWeightHandler sWeightCallback;
/** Opens the link as the scale user (AL_LabelScale_Open with user 1), then sets the report rate to 10
 * (AL_LabelScale_SetFrequency, which sends nothing when 10 is in force; its result is not examined).
 * @param descriptor  the board's serial line or USB interface, or null to take the first listed
 *                    peripheral of the system's own make that opens; not used when the link is open
 * @retval AL_OK            the link is open for the scale
 * @retval AL_ERR_NO_DEVICE no device could be requested, or the reader thread could not be started */
TORVI_API int AL_OpScale_Open(AL_Device *descriptor);
/** Closes the scale's use of the link: removes the weight-change callback (sWeightCallback and the
 * link's weight-report handler), then AL_LabelScale_Close with user 1. The link stays open while the
 * label printer holds it.
 * @retval AL_OK  always */
TORVI_API int AL_OpScale_Close(void);
/** Sets the board's weight report rate, as AL_LabelScale_SetFrequency does.
 * @param rate  reports per second; the low 8 bits are sent, 10 when they are larger; 0 stops the
 *              reports
 * @retval AL_OK            the board took the rate, or the rate was in force already
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_SetFrequency(int rate);
/** Reads the weight: Kesp 0xAB, command 0x8002, and decodes the 16-byte weight record of the reply
 * (bytes that did not come count as 0). Does not touch sOpscaleWeight.
 * @param weight  filled on success; null makes the exchange and stores nothing
 * @retval AL_OK            the weight was read
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame, or the weight record cannot be decoded (no
 *                          memory) */
TORVI_API int AL_OpScale_ReadWeight(OpscaleWeight *weight);
/** Installs the weight-change callback. It hears a weight report only when the report differs from
 * the last one passed on (sOpscaleWeight) in any of its eleven fields, bit for bit; it is called on
 * the link's reader thread. Installing a callback zeroes sOpscaleWeight, so the first report always
 * reaches it. A teardown of the link removes the link's handler: install the callback again after the
 * link is opened anew.
 * @param callback  the callback; null removes it */
TORVI_API void AL_OpScale_SetWeightChangeCallback(OpscaleWeightHandler callback);
/** Selects the scale's weight unit: Kesp 0xAB, command 0x8006, the low 8 bits of the unit code (7
 * when larger) in the high byte of the parameter word; waits for the acknowledgement.
 * @param unit  unit code 0 to 7 (see _getUnit); the low 8 bits are used, larger values select 7
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_SetUnit(unsigned int unit);
/** Sets the scale to zero: Kesp 0xAB, command 0x8003; waits for the acknowledgement.
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_Zero(void);
/** Tares the scale with the load on it: Kesp 0xAB, command 0x8004; waits for the acknowledgement.
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_Tare(void);
/** Sets a preset tare: Kesp 0xAB, command 0x8005, the value's low 16 bits in the parameter word and
 * its low 8 bits again in the parameter byte; waits for the acknowledgement.
 * @param value  the preset tare as the board counts it; the low 16 bits are sent
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_PreTare(int value);
/** Resets the scale's zero: Kesp 0xAB, command 0x8007; waits for the acknowledgement.
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_ResetZero(void);
/** Opens the cash drawer on the board's drawer output: Kesp 0xAA, command 0x500F; waits for the
 * acknowledgement.
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_OpenDrawer(void);
/** Switches the board's light: Kesp 0xAA, command 0x5011 with one payload byte, 1 on or 0 off; waits
 * for the acknowledgement.
 * @param on  non-zero switches the light on, 0 off
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_OpenLight(int on);
/** The OP box version: Kesp 0xAB, command 0x9112, formatted from the 8-byte reply b0 to b7 as
 * "V%X.%03X  %04X-%02X-%02X" with v >> 12, v & 0xFFF (v = b0 * 256 + b1), b2 * 256 + b3, b4 and b5.
 * The board sends BCD digits, so the text reads as the decimal version and date.
 * @return a static text of the library (never null, not to be freed), rewritten by every call; the
 *         empty text when the exchange failed */
TORVI_API const char *AL_OpScale_GetOPBoxVersion(void);
/** Reads the OP box status: Kesp 0xAB, command 0x9116, 9 reply bytes (bytes that did not come count
 * as 0).
 * @param status  filled on success; null makes the exchange and stores nothing
 * @retval AL_OK            the status was read
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
TORVI_API int AL_OpScale_GetOPBoxStatus(OpBoxStatus *status);
/** Sets the board's clock to the terminal's local date and time: Kesp 0xAB, command 0x7003 with the
 * 12 digits "yyMMddhhmmss" as payload (no terminating zero); waits for the acknowledgement.
 * @retval AL_OK            the board acknowledged
 * @retval AL_ERR_REFUSED   no date text is available (nothing is sent), or the board refused the
 *                          request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame */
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
