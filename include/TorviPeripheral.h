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
/** Key bits of the DES operation in progress, one bit a byte, most significant bit first; after the
 * key selection entries 0-27 hold C, 28-55 hold D and 56-63 are 0. Like data_buff and data_out it is a
 * work array shared by every function here, so none of them is re-entrant: callers serialise all DES
 * use (the library takes no lock of its own). */
TORVI_API extern uint8_t key_buff[64];
/** Data bits after the initial permutation, one bit a byte; during the rounds entries 0-31 hold the
 * current right half. Shared work array (see key_buff). */
TORVI_API extern uint8_t data_buff[64];
/** Round state, one bit a byte: left half in entries 0-31, right half in 32-63. Shared work array (see
 * key_buff). */
TORVI_API extern uint8_t data_out[64];
/** Initial permutation IP: for each output bit the input bit it is taken from, counted from 0. */
TORVI_API extern const uint8_t data_ip[64];
/** Inverse initial permutation, applied after the last round; positions counted from 0. */
TORVI_API extern const uint8_t data_ip_3[64];
/** Expansion E of the 32-bit right half to 48 bits; positions counted from 0. */
TORVI_API extern const uint8_t data_ip_1[48];
/** Permutation P of the 32 S-box output bits; positions counted from 0. */
TORVI_API extern const uint8_t data_ip_2[32];
/** Permuted choice 1 (PC-1): the 56 key bits kept, counted from 0; the parity bits are dropped. */
TORVI_API extern const uint8_t key_ip[56];
/** Permuted choice 2 (PC-2): the 48 round-key bits taken from C and D, counted from 0. */
TORVI_API extern const uint8_t key_ip_2[48];
/** Left rotations of C and D before each of the 16 rounds: 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2,
 * 2, 1. */
TORVI_API extern const uint8_t shift[16];
/** S-box S1: 4 rows of 16 columns, row-major. A six-bit group is looked up at row = 2 x first bit +
 * sixth bit and column = the four middle bits, most significant first. */
TORVI_API extern const uint8_t Ts1[64];
/** S-box S2, laid out as Ts1. */
TORVI_API extern const uint8_t Ts2[64];
/** S-box S3, laid out as Ts1. */
TORVI_API extern const uint8_t Ts3[64];
/** S-box S4, laid out as Ts1. */
TORVI_API extern const uint8_t Ts4[64];
/** S-box S5, laid out as Ts1. */
TORVI_API extern const uint8_t Ts5[64];
/** S-box S6, laid out as Ts1. */
TORVI_API extern const uint8_t Ts6[64];
/** S-box S7, laid out as Ts1. */
TORVI_API extern const uint8_t Ts7[64];
/** S-box S8, laid out as Ts1. */
TORVI_API extern const uint8_t Ts8[64];
/** The binary digits of 0 to 15: 16 groups of 4 bytes, most significant digit first. Turns a 4-bit
 * S-box result into 4 bits. */
TORVI_API extern const uint8_t binary[64];
/** Spreads the 8 bytes of a DES key into a 64-entry bit array: one bit a byte, entry 0 the most
 * significant bit of byte 0. Does nothing when either pointer is null.
 * @param key   8 key bytes, read only
 * @param bits  64 bytes that receive the bits (Des uses key_buff) */
TORVI_API void key_64(const uint8_t *key, uint8_t *bits);
/** Key selection: applies permuted choice 1 (key_ip) in place, so entry i (0 to 55) becomes the former
 * entry key_ip[i] and entries 56 to 63 become 0. Does nothing for a null pointer.
 * @param bits  the 64-entry key bit array made by key_64 (Des uses key_buff) */
TORVI_API void key_select(uint8_t *bits);
/** Spreads an 8-byte data block into a 64-entry bit array, as key_64 does for a key. Does nothing when
 * either pointer is null.
 * @param block  8 data bytes, read only
 * @param bits   64 bytes that receive the bits (Des uses data_buff) */
TORVI_API void data_64(const uint8_t *block, uint8_t *bits);
/** Applies the initial permutation (data_ip) in place to all 64 entries. Does nothing for a null
 * pointer.
 * @param bits  the 64-entry data bit array made by data_64 (Des uses data_buff) */
TORVI_API void data_selsect(uint8_t *bits);
/** Runs the 16 DES rounds on the work arrays (key_buff as key_select left it, data_out holding the
 * permuted block), swaps the halves, applies the inverse initial permutation and packs the 64 result
 * bits into 8 bytes, most significant bit first. Changes key_buff, data_buff and data_out.
 * @param direction  0 enciphers; any other value deciphers (the round keys are taken in reverse)
 * @param out        8 bytes that receive the result block
 * @return out; null, with nothing done, when out is null */
TORVI_API uint8_t *key_data_loop(int direction, uint8_t *out);
/** One DES block under an 8-byte key. The key schedule is made anew on every call. Works in the shared
 * work arrays: not re-entrant.
 * @param in         the 8-byte block, read only; may be the same buffer as out
 * @param out        8 bytes that receive the result
 * @param key        8 key bytes; the least significant bit of each byte (parity) is ignored
 * @param direction  0 enciphers, any other value deciphers
 * @return out; null, with nothing done, when in, out or key is null */
TORVI_API uint8_t *Des(const uint8_t *in, uint8_t *out, const uint8_t *key, int direction);
/** Two-key Triple DES of one block with K1 = key[0..7] and K2 = key[8..15]: flag 0 gives
 * E1(D2(E1(in))), any other flag D1(E2(D1(in))). Works in the shared work arrays: not re-entrant.
 * @param key   16 key bytes, K1 then K2
 * @param in    the 8-byte block, read only; may be the same buffer as out
 * @param out   8 bytes that receive the result
 * @param flag  0 enciphers, any other value deciphers
 * @return out; null, with nothing done, when key, in or out is null */
TORVI_API uint8_t *ThreeDES(const uint8_t *key, const uint8_t *in, uint8_t *out, int flag);
/** Enciphers one block with two-key Triple DES: ThreeDES with flag 0. Does nothing when a pointer is
 * null.
 * @param key  16 key bytes, K1 then K2
 * @param in   the 8-byte block, read only; may be the same buffer as out
 * @param out  8 bytes that receive the result */
TORVI_API void _TripleDES_Enc(const uint8_t *key, const uint8_t *in, uint8_t *out);
/** Deciphers one block with two-key Triple DES: ThreeDES with flag 1. Does nothing when a pointer is
 * null.
 * @param key  16 key bytes, K1 then K2
 * @param in   the 8-byte block, read only; may be the same buffer as out
 * @param out  8 bytes that receive the result */
TORVI_API void _TripleDES_Dec(const uint8_t *key, const uint8_t *in, uint8_t *out);
/** Enciphers length bytes with two-key Triple DES in ECB, block by block. A final partial block is
 * copied into an 8-byte block of zeros and enciphered whole. The Kb4n frame enciphers its payload with
 * it. Note the order of the arguments: key, output, input, length.
 * @param key     16 key bytes, K1 then K2
 * @param out     room for length rounded up to a multiple of 8 bytes; may be in itself
 * @param in      length bytes, read only
 * @param length  bytes to encipher
 * @return the bytes written to out: length rounded up to a multiple of 8; 0, with nothing written, for
 *         a length of 0 or less or a null pointer */
TORVI_API int TripleDES_Enc(const uint8_t *key, uint8_t *out, const uint8_t *in, int length);
/** Deciphers the first length / 8 whole blocks with two-key Triple DES in ECB. Trailing bytes beyond
 * the last whole block are neither read nor written; a length below 8, or a null pointer, does nothing.
 * @param key     16 key bytes, K1 then K2
 * @param out     room for the whole blocks; may be in itself
 * @param in      length bytes, read only
 * @param length  bytes given; only whole blocks are deciphered */
TORVI_API void TripleDES_Dec(const uint8_t *key, uint8_t *out, const uint8_t *in, int length);
/** Single DES in ECB over length bytes. Whole blocks are taken as they are; a final partial block is
 * followed by one byte 0x80 and zeros up to 8 bytes. No block is added when length is a multiple of 8.
 * Works in the shared work arrays: not re-entrant.
 * @param in         length bytes, read only
 * @param length     bytes to process
 * @param out        room for length rounded up to a multiple of 8 bytes; may be in itself
 * @param key        8 key bytes
 * @param direction  0 enciphers, any other value deciphers
 * @return the bytes written to out: length rounded up to a multiple of 8 (0 for 0); 0, with nothing
 *         written, when in, out or key is null */
TORVI_API int DataDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key, uint8_t direction);
/** Two-key Triple DES in ECB over length bytes, filled as DataDes fills: direction 0 gives
 * E1(D2(E1(block))) for each block, any other direction D1(E2(D1(block))). Works in the shared work
 * arrays: not re-entrant.
 * @param in         length bytes, read only
 * @param length     bytes to process
 * @param out        room for length rounded up to a multiple of 8 bytes; may be in itself
 * @param key        16 key bytes, K1 then K2
 * @param direction  0 enciphers, any other value deciphers
 * @return the bytes written to out: length rounded up to a multiple of 8 (0 for 0); 0, with nothing
 *         written, when in, out or key is null */
TORVI_API int DataThreeDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key,
                           uint8_t direction);
/** Single-DES CBC-MAC with 0x80 filling: the message is followed by one byte 0x80 and zeros up to a
 * multiple of 8 (a whole extra block when its length already is one), then each block B gives
 * chain = E(chain XOR B). A length of 0 processes no block. mac gets the first 4 bytes of the final
 * chain value. Works in the shared work arrays: not re-entrant.
 * @param in      length bytes of message, read only; may be null when length is 0
 * @param length  message bytes
 * @param chain   8 bytes: the initial value on entry, the last cipher block on return
 * @param key     8 key bytes
 * @param mac     4 bytes that receive the code
 * @retval AL_OK           done
 * @retval AL_ERR_REFUSED  chain, key or mac is null, or in is null with a length above 0; nothing is
 *                         changed */
TORVI_API int MAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac);
/** The CBC-MAC of MAC under K1, after which the chain value is enciphered with K2 and then again with
 * K1 (both steps encipher); a length of 0 runs only these two steps. mac gets the first 4 bytes of the
 * final chain value. Works in the shared work arrays: not re-entrant.
 * @param in      length bytes of message, read only; may be null when length is 0
 * @param length  message bytes
 * @param chain   8 bytes: the initial value on entry, the final chain value on return
 * @param key     16 key bytes, K1 then K2
 * @param mac     4 bytes that receive the code
 * @retval AL_OK           done
 * @retval AL_ERR_REFUSED  chain, key or mac is null, or in is null with a length above 0; nothing is
 *                         changed */
TORVI_API int ThreeMAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac);

/** @} */

/* ---- Kesp co-processor frame and CRC-16 -------------------------------------------------- */
/* @section kesp */
/** @defgroup kesp Kesp co-processor frame and CRC-16
 * @{ */
/** Builds a Kesp frame of the board's command protocol: start byte, address word, code, parameter
 * word, parameter byte, payload length P, header sum (bytes 0-11 modulo 256), then, when P is above 0,
 * the P payload bytes and their CRC-16 (XMODEM: polynomial 0x1021, initial value 0, high byte first).
 * Multi-byte fields are big-endian. A null payload or a length of 0 gives the 13-byte frame without
 * payload and CRC; otherwise the frame is P + 15 bytes. No I/O, no state.
 * @param start       start byte, low 8 bits used (0xAA co-processor and label printer, 0xAB weighing
 *                    unit)
 * @param address     address word (every sender in the library puts 0)
 * @param code        command code, low 16 bits used
 * @param param       parameter word, low 16 bits used
 * @param param_byte  parameter byte
 * @param payload     payload bytes, read only; null for none
 * @param length      payload bytes, 0 to 65535
 * @return the frame in a new byte_buffer (size its length); the caller frees data, then the record.
 *         Null when a payload is given with a length above 65535, or when memory runs out. */
TORVI_API byte_buffer *KespPro_Package_Exp(unsigned int start, unsigned int address, unsigned int code,
                                           unsigned int param, uint8_t param_byte, const uint8_t *payload,
                                           unsigned int length);
/** Builds a Kesp frame with start byte 0xAA, as KespPro_Package_Exp does.
 * @param address     address word (every sender in the library puts 0)
 * @param code        command code, low 16 bits used
 * @param param       parameter word, low 16 bits used
 * @param param_byte  parameter byte
 * @param payload     payload bytes, read only; null for none
 * @param length      payload bytes, 0 to 65535
 * @return the frame in a new byte_buffer; the caller frees data, then the record. Null when a payload
 *         is given with a length above 65535, or when memory runs out. */
TORVI_API byte_buffer *KespPro_Package(unsigned int address, unsigned int code, unsigned int param,
                                       uint8_t param_byte, const uint8_t *payload, unsigned int length);
/** Checks whether the first length bytes begin with a valid Kesp frame: at least 13 bytes, the header
 * sum right and, when the length field announces a payload, the whole payload and its CRC present and
 * the CRC right. The start byte is not examined; bytes after the frame are ignored. Logs nothing.
 * @param frame   received bytes, read only; null gives 0
 * @param length  bytes received
 * @return 1 for a valid frame, else 0 */
TORVI_API int KespPro_Check(const uint8_t *frame, unsigned int length);
/** Unpacks a received Kesp frame into a new 65550-byte buffer (the longest frame) holding a copy of the
 * first length bytes, at most 65550, with the address word, code, parameter word and length turned
 * little-endian in place. Start byte, parameter byte, header sum, payload (from offset 13) and CRC stay
 * as received; bytes after those copied are not set.
 * @param frame   received bytes, read only
 * @param length  bytes received
 * @return the buffer, which the caller frees with free(); null when length is negative, KespPro_Check
 *         fails, or memory runs out */
TORVI_API uint8_t *KespPro_Unpackage(const uint8_t *frame, int length);

/** @} */

/* ---- Lurn label-scale host frame --------------------------------------------------------- */
/* @section lurn */
/** @defgroup lurn Lurn label-scale host frame
 * @{ */
/** Builds the 301-byte Lurn wire frame of a plain block: group byte, command (little-endian) and 256
 * payload bytes (the first length given, zeros after them). The 259 plain bytes travel 7 bits a byte in
 * 37 groups of 8 between the start byte 0x03 and the end byte 0x04, followed by their 16-bit sum; every
 * byte between start and end has bit 7 set. No I/O, no state.
 * @param group    command group, low 8 bits used (14 host connection, 15 firmware download)
 * @param command  command, low 16 bits used
 * @param payload  payload bytes, read only; null gives an all-zero payload
 * @param length   payload bytes; at most 256 are used, 0 or less gives an all-zero payload
 * @return the frame in a new byte_buffer of size 301; the caller frees data, then the record. Null
 *         when memory runs out. */
TORVI_API byte_buffer *LurnPro_Package(unsigned int group, unsigned int command, const uint8_t *payload,
                                       int length);
/** Decodes a received Lurn frame into its 259-byte plain block (group, command low byte, command high
 * byte, 256 payload bytes). A first byte 0x02 is the one-byte short reply: the result then has byte 0
 * 0x02 and zeros after it, and the rest of the read is not examined. Any other frame needs at least
 * 301 bytes, the start byte 0x03, the end byte 0x04 at offset 300 and the right block sum; bytes after
 * offset 300 are ignored.
 * @param frame   received bytes, read only
 * @param length  bytes received
 * @return the plain block in a new buffer, which the caller frees with free(); null for a null frame, a
 *         length below 1, a frame that is not valid, or when memory runs out */
TORVI_API uint8_t *LurnPro_Unpackage(const uint8_t *frame, int length);

/** @} */

/* ---- Scale weight frame ------------------------------------------------------------------ */
/* @section weight */
/** @defgroup weight Scale weight frame
 * @{ */
/** Decodes a big-endian weight record of the weighing unit (8 to 16 bytes) into a new 16-byte record
 * in host order: flags, mode, unit and decimals (bytes 0-3, as received); at 4 the weight as signed
 * 32-bit (the 24-bit magnitude of bytes 5-7, negated when the sign byte 4 is not 0); at 8 and 12 the
 * first and second extra values (big-endian 16-bit at 8 and 12 in the record) as unsigned 32-bit, 0 in
 * mode 0. In mode 0x7F the four 16-bit fields at 8-15 are only byte-swapped. A record longer than 16
 * bytes is decoded from its first 16.
 * @param record  the received record, read only
 * @param length  bytes in record
 * @return the decoded record, which the caller frees with free(); null when record is null, length is
 *         below 8, length is below 16 in a mode other than 0 and 0x7F, or memory runs out */
TORVI_API uint8_t *OpScalePro_Unpackage(const uint8_t *record, unsigned int length);

/** @} */

/* ---- BMP image reader -------------------------------------------------------------------- */
/* @section bmp */
/** @defgroup bmp BMP image reader
 * @{ */
/** Converts an uncompressed 1-bit BMP file (40-byte information header, one plane, 0 or 2 colours
 * used) into a dot image width dots wide: rows top first, (width + 7) / 8 bytes a row, most significant
 * bit leftmost, a set bit a dark dot. Rows are taken from the last stored row upwards (a file stored
 * top row first comes out upside down) and cut or filled with zero bytes to the row length; every byte
 * is inverted when palette entry 0 is black. The whole file is read once. Failures are logged with
 * the tag "printer": "Read %s error!", "Format error!...", "Format unsupported!..." or "BMP Data
 * missing!".
 * @param path   the file's path, read only
 * @param width  dots a row, above 0
 * @return the dot image in a new byte_buffer (size rows x row length); the caller frees data, then the
 *         record. Null, without reading the file, for a width of 0 or less; null for a null path, a
 *         missing, empty or unreadable file, a file under 58 bytes, a wrong or unsupported format,
 *         missing pixel data, or when memory runs out. */
TORVI_API byte_buffer *PharseBmpFile(const char *path, int width);

/** @} */

/* ---- Receipt printer ---------------------------------------------------------------------- */
/* @section printer */
/** @defgroup printer Receipt printer
 * @{ */
/** Opens the receipt printer in printer mode. The printer has two channels on one USB device: the
 * print channel (printer-class interface, request type 0) and the status channel (HID interface with
 * Kb4n status queries and status packets, request type 1); there is one printer per process. Requests
 * both channels, starts the status thread, sends the initialise command ESC \@ (0x1B 0x40) without
 * examining its result and sets the dot width for type. On a printer already open only the mode and
 * the dot width change and device is ignored (a printer opened with AL_Epson_Open keeps having no
 * status channel). Nothing stays open after a failed open.
 * @param type    printer type: 0 is 384 dots a line, 1 is 576; any other type leaves the dot width at -1
 *                and logs "printer type unsupported!", yet the printer opens
 * @param device  the printer's descriptor, or null for the first peripheral of the system's own make
 *                that opens (see AL_RequestDevice)
 * @retval AL_OK             the printer is open, or was open already
 * @retval AL_ERR_NO_DEVICE  the print channel or the status channel cannot be had, or the print
 *                           channel closed during the open */
TORVI_API int AL_Printer_Open(int type, AL_Device *device);
/** Closes the receipt printer if it is open: in printer mode stops the status thread, then gives the
 * status channel and the print channel back to the registry; the dot width becomes -1. The mode stays
 * as it was. In ESC/POS mode a running status thread is not stopped.
 * @retval AL_OK  always, also when the printer was not open */
TORVI_API int AL_Printer_Close(void);
/** Sends the initialise command ESC \@ (0x1B 0x40) on the print channel under the channel's exchange
 * lock; no answer is awaited.
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open, or its print channel closed (which closes the
 *                          printer)
 * @retval AL_ERR_IO        the write failed */
TORVI_API int AL_Printer_Init(void);
/** Sets the dot width for a printer type without touching the device: type 0 gives 384 dots a line (48
 * bytes), type 1 gives 576 (72 bytes), any other type -1 and the log line "printer type unsupported!"
 * with the tag "printer".
 * @param type  printer type
 * @return 0 for type 0, 1 for type 1, -1 for any other type */
TORVI_API int AL_Printer_setDotWidth(int type);
/** The receipt printer's current dot width, without any I/O.
 * @return 384 or 576; -1 before the first open, after close, and after an unsupported printer type */
TORVI_API int AL_Printer_DotWidth(void);
/** Asks the printer for its status. In ESC/POS mode this is AL_Epson_Status. In printer mode, while a
 * status watch is pending (the status thread follows the printer after a cut or a printout) it gives
 * the status value the thread last saw, without any I/O (any value below). Otherwise it queries the
 * status bytes with Kb4n status queries on the status channel (100 ms each), only those the answer
 * needs and never status byte 4, testing for 7, then 2, 1, 3 or 8, and last 1 or 0. Does not change
 * the stored status value.
 * @retval 0  ready
 * @retval 1  busy: status byte 2 bit 3, or status byte 5 bit 1
 * @retval 2  paper end: status byte 2 bit 5
 * @retval 3  recoverable error: status byte 2 bit 6 with status byte 3 bit 6
 * @retval 5  no status channel: the printer is not open, or was opened with AL_Epson_Open and then
 *            switched to printer mode; in ESC/POS mode also cover open
 * @retval 6  communication failure: a query could not be written, got no reply within 100 ms, could not
 *            be read, or was refused or answered invalidly
 * @retval 7  status byte 1 bit 6 (tested first)
 * @retval 8  unrecoverable error: status byte 2 bit 6 without status byte 3 bit 6 */
TORVI_API int AL_Printer_Status(void);
/** The status value as the status thread, the last busy mark or the last failed write left it, without
 * any I/O. It is 0 once the status thread starts and 1 from a write of the library until the status
 * thread sees the printer again; the last value stays after a watch ends (a paper end stays visible).
 * @retval 0  ready
 * @retval 1  busy: the library wrote to the printer, or the printer reports busy
 * @retval 2  paper end
 * @retval 3  recoverable error
 * @retval 5  the status thread found no status channel
 * @retval 6  communication failure: a cut or printout could not be written, or the status thread could
 *            not read the status channel
 * @retval 7  status byte 1 bit 6
 * @retval 8  unrecoverable error */
TORVI_API int AL_Printer_RtStatus(void);
/** Reads the cash drawer signal: one Kb4n status query of status byte 1 on the status channel (100 ms),
 * unless a status watch is pending. The results are tested in the order below.
 * @retval 3  a status watch is pending; the printer is not asked
 * @retval 2  no status channel: the printer is not open, or was opened with AL_Epson_Open alone
 * @retval 4  the query failed
 * @retval 5  status byte 1 bit 6 set
 * @retval 0  the drawer's closed signal (status byte 1 bit 2) is set
 * @retval 1  otherwise */
TORVI_API int AL_Drawer_Status(void);
/** Cancels printing: sets the cancel flag, so that a dot image being printed stops before its next
 * block (AL_Printer_PrintDot then gives AL_OK), and sends the Kb4n cancel command 0xC1 on the status
 * channel, waiting up to 100 ms for its reply. The flag stays set when the command fails.
 * @retval AL_OK            the printer answered with status 0 or 0xC1
 * @retval AL_ERR_NOT_OPEN  the printer is not open (no flag set), or it has no status channel (opened
 *                          with AL_Epson_Open alone; the flag is set)
 * @retval AL_ERR_REFUSED   the printer answered with another status, or the reply was not valid
 * @retval AL_ERR_IO        the command could not be written, no reply came within 100 ms, or reading
 *                          failed */
TORVI_API int AL_Printer_Cancle(void);
/** Starts the printer status thread. It sleeps until a busy mark (a cut, a printout, a status request
 * in ESC/POS mode) starts a status watch, then follows the printer on the status channel, about one
 * poll every 55 ms, until the printer reports ready or stays silent for 15 polls in a row while the
 * library is not writing. Clears the stop flag and the pending watch and sets the status value to 0.
 * AL_Printer_Open starts it; an application starts it itself only for a printer opened with
 * AL_Epson_Open. While the thread runs, another start keeps the one thread and changes nothing.
 * @retval AL_OK   the thread runs
 * @retval EAGAIN  the system cannot start another thread (the positive error number of
 *                 pthread_create) */
TORVI_API int createPrinterStatusThread(void);
/** Stops the printer status thread: sets the stop flag, wakes the thread and waits until it has
 * ended. AL_Printer_Close calls it in printer mode.
 * @retval AL_OK            the thread has ended
 * @retval AL_ERR_NOT_OPEN  no status thread runs */
TORVI_API int destroyPrinterStatusThread(void);

/** @} */

/* ---- Receipt printer output ---------------------------------------------------------------- */
/* @section printeroutput */
/** @defgroup printeroutput Receipt printer output
 * @{ */
/** Full cut: writes GS V 0 (0x1D 0x56 0x00) on the print channel under the channel's exchange lock,
 * after a busy mark (status value 1) that starts a status watch; the watch goes on after the return.
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        the write failed; the status value becomes 6 and the watch ends */
TORVI_API int AL_Printer_Cut(void);
/** Partial cut: writes GS V 1 (0x1D 0x56 0x01) on the print channel under the channel's exchange lock,
 * after a busy mark (status value 1) that starts a status watch; the watch goes on after the return.
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        the write failed; the status value becomes 6 and the watch ends */
TORVI_API int AL_Printer_HalfCut(void);
/** Sets the print speed: writes GS E (0x1D 0x45) with 0x00, 0x10 or 0x20 on the print channel under
 * the channel's exchange lock. No busy mark.
 * @param speed  0, 1 or 2; what each means belongs to the printer's firmware
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open (tested before speed)
 * @retval AL_ERR_ARGUMENT  speed is not 0, 1 or 2; nothing written
 * @retval AL_ERR_IO        the write failed */
TORVI_API int AL_Printer_SetSpeed(int speed);
/** Opens the cash drawer: writes ESC q (0x1B 0x71 0x00 0x3C 0xFF) and, when that succeeded, ESC C (0x1B
 * 0x43 0x00 0x00 0x00) on the print channel, both under one hold of the channel's exchange lock. No
 * busy mark.
 * @retval AL_OK            both written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        either write failed */
TORVI_API int AL_Printer_OpenDrawer(void);
/** Prints a dot image as wide as the printer's dot width: rows top first, (dot width + 7) / 8 bytes a
 * row, most significant bit leftmost, a set bit printed. First asks AL_Printer_Status (in ESC/POS mode
 * AL_Epson_Status); then sets the busy mark, sends ESC \@ and writes raster blocks GS v 0 of 24 dot
 * rows each, the last one shorter with its last row filled with zero bytes, each followed by ESC J 0
 * and sent in one write. The channel's exchange lock is held for the whole printout. A cancel
 * (AL_Printer_Cancle from another thread) stops it before the next block. The status watch goes on
 * after the return.
 * @param image  the dot image, read only
 * @param size   bytes of image, above 0
 * @retval AL_OK            printed, or stopped by a cancel
 * @retval 2                the printer reports paper end; nothing printed
 * @retval AL_ERR_ARGUMENT  a null image or a size of 0 (tested first), or a dot width of -1
 *                          (unsupported printer type)
 * @retval AL_ERR_NOT_OPEN  the printer is not open, or the status answer was 5 (no status channel; in
 *                          ESC/POS mode also cover open)
 * @retval AL_ERR_IO        the status answer was 6, or ESC \@ or a block could not be written; after a
 *                          failed write the status value is 6 and the watch ends
 * @retval AL_ERR_BUILD     no memory for the block buffer */
TORVI_API int AL_Printer_PrintDot(const uint8_t *image, unsigned int size);
/** Feeds paper. Printer mode: prints lines empty dot rows with AL_Printer_PrintDot. ESC/POS mode:
 * writes ESC d (0x1B 0x64) with the low 8 bits of lines, a feed of that many text lines, on the print
 * channel without the channel's exchange lock, and reports success as 1.
 * @param lines  printer mode: dot rows, above 0; ESC/POS mode: text lines, low 8 bits used
 * @retval 0                printer mode: fed; ESC/POS mode: the write FAILED
 * @retval 1                ESC/POS mode: written
 * @retval 2                printer mode: the printer reports paper end; nothing printed
 * @retval AL_ERR_NOT_OPEN  the printer is not open; printer mode also as AL_Printer_PrintDot
 * @retval AL_ERR_ARGUMENT  printer mode: lines of 0 or less, a dot width of -1, or more rows than a dot
 *                          image can hold
 * @retval AL_ERR_IO        printer mode: as AL_Printer_PrintDot
 * @retval AL_ERR_BUILD     printer mode: no memory for the empty rows or the block buffer */
TORVI_API int AL_Printer_Feed(int lines);
/** Prints a 1-bit BMP file: converts it with PharseBmpFile at the printer's dot width and prints the
 * image with AL_Printer_PrintDot. The image is freed on every path.
 * @param path  the file's path, read only
 * @retval AL_OK            printed, or stopped by a cancel
 * @retval 2                the printer reports paper end; nothing printed
 * @retval AL_ERR_ARGUMENT  path is null
 * @retval AL_ERR_REFUSED   the file cannot be read or converted (PharseBmpFile logs why), or the dot
 *                          width is -1, which is also the case when the printer is not open
 * @retval AL_ERR_NOT_OPEN  the print channel closed, or the status answer was 5 (as AL_Printer_PrintDot)
 * @retval AL_ERR_IO        as AL_Printer_PrintDot
 * @retval AL_ERR_BUILD     no memory for the block buffer */
TORVI_API int AL_Printer_PrintBmpFile(const char *path);
/** Writes bytes to the file "./prnbufdata.log" in the working directory, as a record of printer data;
 * the library itself never calls it. A missing file is first created empty with mode 0644, even when
 * the data are then refused; the name is never followed through a symbolic link. Without append the
 * bytes overwrite the start of the file, which is not truncated.
 * @param data    bytes to write, read only
 * @param length  bytes to write, above 0
 * @param append  non-zero appends at the end of the file, 0 writes from its start
 * @return the bytes written; -1 for null data, a length of 0 or less, a file that cannot be opened
 *         (logged) or a failed write */
TORVI_API int SaveLogData(const uint8_t *data, int length, int append);
/** Kept for callers of the printer family; does nothing.
 * @retval AL_OK  always */
TORVI_API int SaveCurTime(void);

/** @} */

/* ---- ESC/POS printer ----------------------------------------------------------------------- */
/* @section escpos */
/** @defgroup escpos ESC/POS printer
 * @{ */
/** Opens the receipt printer as a plain ESC/POS printer on its print channel alone (request type 0):
 * no status channel and no status thread. Sets ESC/POS mode first, so that AL_Printer_Status answers
 * through AL_Epson_Status and AL_Printer_Feed feeds with ESC d; the mode lasts until AL_Printer_Open.
 * Then requests the print channel, sends ESC \@ (0x1B 0x40) without examining its result and sets the
 * dot width for type. On a printer already open, also one opened with AL_Printer_Open, it only
 * switches the mode and sets the dot width, keeping the status channel and the status thread; device
 * is then ignored.
 * @param type    printer type: 0 is 384 dots a line, 1 is 576; any other type leaves the dot width at -1
 *                and logs "printer type unsupported!", yet the printer opens
 * @param device  the printer's descriptor, or null for the first peripheral of the system's own make
 *                that opens (see AL_RequestDevice)
 * @retval AL_OK             the printer is open in ESC/POS mode
 * @retval AL_ERR_NO_DEVICE  the print channel cannot be had, or it closed during the open */
TORVI_API int AL_Epson_Open(int type, AL_Device *device);
/** Closes the receipt printer as AL_Printer_Close does: gives its channels back to the registry and
 * sets the dot width to -1. In ESC/POS mode a running status thread is not stopped: an application
 * that started one stops it with destroyPrinterStatusThread.
 * @retval AL_OK  always, also when the printer was not open */
TORVI_API int AL_Epson_Close(void);
/** Prints and feeds: writes ESC d (0x1B 0x64) with the low 8 bits of lines on the print channel, in
 * either mode, without the channel's exchange lock (so a feed from another thread between a status
 * request and its answer can discard the answer).
 * @param lines  text lines to feed; low 8 bits used (256 feeds 0)
 * @retval 1                written
 * @retval 0                the write FAILED (0 is not success here)
 * @retval AL_ERR_NOT_OPEN  the printer is not open */
TORVI_API int AL_Epson_Feed(int lines);
/** Partial cut: writes GS V 1 (0x1D 0x56 0x01) on the print channel under the channel's exchange lock,
 * after a busy mark (status value 1, a status watch when a status thread runs).
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        the write failed; the status value becomes 6 and the watch ends */
TORVI_API int AL_Epson_HalfCut(void);
/** The same partial cut GS V 1 (0x1D 0x56 0x01) as AL_Epson_HalfCut, not the full cut of
 * AL_Printer_Cut.
 * @retval AL_OK            written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        the write failed; the status value becomes 6 and the watch ends */
TORVI_API int AL_Epson_Cut(void);
/** Writes bytes as they are on the print channel under the channel's exchange lock: any ESC/POS
 * command or text. No busy mark, no answer awaited.
 * @param data    bytes to write, read only
 * @param length  bytes to write, above 0
 * @retval AL_OK            written
 * @retval AL_ERR_ARGUMENT  null data or a length of 0 or less (tested first); nothing written
 * @retval AL_ERR_NOT_OPEN  the printer is not open
 * @retval AL_ERR_IO        the write failed */
TORVI_API int AL_Epson_CmdData(const uint8_t *data, int length);
/** Asks the printer for its offline status with DLE EOT 2 (0x10 0x04 0x02) on the print channel and
 * waits up to 100 ms for the one-byte answer, all under the channel's exchange lock. A busy mark comes
 * before the request, so the status value is 1 afterwards. While a status thread follows the printer
 * (a watch is pending) the stored status value is given instead, without any I/O; without a status
 * thread every call asks the printer. The answer is decoded in the order below.
 * @retval 2  paper end: bit 5
 * @retval 8  error: bit 6
 * @retval 5  cover open: bit 2; also the printer is not open
 * @retval 0  ready: none of these bits
 * @retval 6  the request could not be written, no answer came within 100 ms, or reading failed
 * @retval 1  a watch is pending and the status thread has not seen the printer since the last busy
 *            mark (the other values of AL_Printer_RtStatus are possible then too) */
TORVI_API int AL_Epson_Status(void);
/** Sends the caller's own status command on the print channel and stores its one-byte answer at out,
 * with a busy mark, a wait of up to 100 ms and the channel's exchange lock as for AL_Epson_Status. While
 * a status thread follows the printer (a watch is pending) the stored status value is given instead,
 * without any I/O, and out is not written.
 * @param cmd     the command bytes, read only
 * @param length  bytes of cmd, above 0
 * @param out     one byte that receives the answer; written only when the answer came
 * @retval AL_OK            the answer is at out
 * @retval AL_ERR_ARGUMENT  null cmd or out, or a length of 0 or less; nothing sent
 * @retval 5                the printer is not open
 * @retval 6                the command could not be written, no answer came within 100 ms, or reading
 *                          failed; out is not written
 * @retval 1                a watch is pending (the other values of AL_Printer_RtStatus are possible
 *                          then too, 0 among them); out is not written */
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
