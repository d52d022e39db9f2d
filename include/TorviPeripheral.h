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
/** Marks an exported declaration: visible outside the shared library while it is built, empty for its
 * users. */
#define TORVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the AL_ functions. */
#define AL_OK 0                 /**< success */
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

/** Bytes returned by the library. The record and its data are two malloc'ed blocks that belong to the
 * receiver: free data first, then the record. */
typedef struct byte_buffer {
    uint8_t *data; /**< the bytes; at least size bytes are allocated */
    uint32_t size; /**< number of valid bytes in data */
} byte_buffer;

/** Device descriptor and device-list node: a USB device (kind 0, fields in info.usb) or a serial line
 * (kind 1, fields in info.serial). Applications fill it for serial lines and receive it in lists for
 * USB devices; descriptors the library makes are zero-filled first. Two descriptors name the same
 * device when their kinds are equal and, for USB, their bus and device numbers are equal, or, for a
 * serial line, their paths are equal (letter case counts). The mode word selects the USB interface
 * and the request type. */
typedef struct AL_Device {
    int32_t kind; /**< AL_DEVICE_USB or AL_DEVICE_SERIAL; a descriptor of another kind opens nothing */
    union {
        struct {
            uint8_t bus;            /**< USB bus number (low 8 bits) */
            uint8_t device;         /**< device number on that bus (low 8 bits) */
            uint16_t vendor_id;     /**< USB vendor ID */
            uint16_t product_id;    /**< USB product ID */
            char product[256];      /**< product string, zero-terminated when shorter than 256 bytes */
            char manufacturer[256]; /**< manufacturer string, zero-terminated when shorter than 256 bytes */
            char serial[256];       /**< serial number string, zero-terminated when shorter than 256 bytes */
        } usb;                      /**< the USB device, for kind 0 */
        struct {
            char path[256]; /**< path of the serial line device, zero-terminated */
            uint16_t baud;  /**< line speed in bits per second (9600, 19200, 38400 or 57600 in use) */
        } serial;           /**< the serial line, for kind 1 */
    } info;                 /**< what names the device, by kind */
    uint32_t mode; /**< bits 0-7 interface class, 8-15 interface number filter, 16-23 request type */
    struct AL_Device *next; /**< next descriptor of the list, or NULL */
} AL_Device;

#define AL_DEVICE_USB 0    /**< descriptor kind: a USB device */
#define AL_DEVICE_SERIAL 1 /**< descriptor kind: a serial line */

/* Request types, the second argument of AL_RequestDevice. */
#define AL_REQUEST_PRINTER 0  /**< printer-class interface, bytes unchanged */
#define AL_REQUEST_HID 1      /**< HID interface, short-report scheme */
#define AL_REQUEST_SERIAL 2   /**< look-up of an already registered serial device */
#define AL_REQUEST_HID_LONG 3 /**< HID interface, long-report scheme (co-processor) */

/** @} */

/* ---- Logging, files, time and text utilities ------------------------------------------- */
/** @defgroup logging_files_time_and_text_utilities Logging, files, time and text utilities
 * @{ */

/** Formats one debug line and discards it: the library writes no log output. The line is the local
 * date and time (its last field the microseconds of the second modulo 1000), the tag in brackets,
 * the message and a newline, cut at 1023 characters.
 * @param tag     name of the reporting module; null formats nothing
 * @param format  printf format of the message; null formats nothing
 * @param ...     the arguments of the format
 * @return the length of the formatted line; 0 when tag or format is null */
TORVI_API int log_d(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
/** Formats one error line as log_d does, with the fixed prefix "***[error]***" in front, and discards
 * it. The library reports its own errors this way, each message ending with the reporting function's
 * name and source line.
 * @param tag     name of the reporting module; null formats nothing
 * @param format  printf format of the message; null formats nothing
 * @param ...     the arguments of the format
 * @return the length of the formatted line; 0 when tag or format is null */
TORVI_API int log_e(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
/** Formats one line of bytes and discards it: the time and tag as log_d has them, then each byte as two
 * upper-case hexadecimal digits and a blank, between double quotes. A line that reaches 1023 characters
 * ends after the last byte that fits, without the closing quote.
 * @param tag     name of the reporting module; null formats nothing
 * @param data    the bytes; null formats nothing
 * @param length  number of bytes; 0 formats nothing, a negative length gives a line without bytes */
TORVI_API void log_raw(const char *tag, const uint8_t *data, int length);
/** Reads up to size bytes of a file from offset on, with one read. The file is opened read-only and
 * never created; of a regular file at most the bytes past the offset are allocated.
 * @param path    path of the file; null gives null
 * @param offset  position from the start of the file, in bytes
 * @param size    most bytes to read, above 0
 * @return a new byte_buffer whose size is the count read (free data, then the record); null for a null
 *         path, a size of 0 or below, a file that cannot be opened, an offset that cannot be reached or
 *         lies at or past the end, a read that yields nothing or fails, or no memory */
TORVI_API byte_buffer *file_read(const char *path, int offset, int size);
/** The size of a file from its status information (a link is followed).
 * @param path  path of the file; null gives -1
 * @return the size in bytes; -1 for a null path, a file whose status cannot be read, or a size above
 *         the largest int */
TORVI_API int file_size(const char *path);
/** Reads a whole file: file_size, then file_read from offset 0 for that size.
 * @param path  path of the file; null gives null
 * @return a new byte_buffer of the file's bytes (free data, then the record); null for a null path, a
 *         missing or unreadable file, an empty file, or no memory */
TORVI_API byte_buffer *file_readAll(const char *path);
/** Writes bytes into an existing file with one write. The file is never created and never truncated:
 * with append 0 the bytes go over the start of the file and the bytes beyond them keep their values.
 * @param path    path of the file; null gives -1
 * @param data    the bytes to write; null gives -1
 * @param length  number of bytes, above 0
 * @param append  non-zero writes at the end of the file, 0 at its start
 * @return the number of bytes written (it may be short); -1 for a null path or data, a length of 0 or
 *         below, a file that cannot be opened (a missing one too), or a failed write */
TORVI_API int file_write(const char *path, const uint8_t *data, int length, int append);
/** Removes a file.
 * @param path  path of the file; null gives -1
 * @retval 0   the file was removed
 * @retval -1  a null path, or the file could not be removed */
TORVI_API int file_unlink(const char *path);
/** The current local time in a format of letter tokens. At each position the first token that matches
 * is expanded, in this order: yyyy (four-digit year), yy (year modulo 100), MM and M (month 1-12), dd
 * and d (day of the month), hh and h (hour 0-23), mm and m (minute), ss and s (second), zzz and z
 * (microseconds of the second modulo 1000). yyyy gives four digits, zzz three and the other doubled
 * letters two, with leading zeros; single letters give no padding; every other character is copied.
 * There is no escape, so every listed letter is a token wherever it stands.
 * @param format  the format, for example "yyMMddhhmmss"; null or empty gives null
 * @return a new zero-terminated text (free it with free()); null for a null or empty format, a time
 *         that cannot be converted, or no memory */
TORVI_API char *datetime(const char *format);
/** Reads a text of hexadecimal digit pairs into bytes, from its start up to the first pair that does
 * not convert as strtol in base 16 would take both of its characters (so a blank or a sign before one
 * digit is taken: "-1" gives 0xFF). An odd last digit is dropped.
 * @param text  the zero-terminated text; null gives null
 * @return a new byte_buffer of the bytes read, possibly of size 0 (free data, then the record); null
 *         for a null text or no memory */
TORVI_API byte_buffer *fromHex(const char *text);
/** Runs a command through the shell, collects at most 1023 characters of what it prints on standard
 * output (further output is not read) and waits for it to end. The text runs as it stands: it must not
 * carry input from outside.
 * @param command  the shell command; null gives null
 * @return a new zero-terminated copy of the output (free it with free()); null for a null command, a
 *         command that cannot be started, or one that printed nothing */
TORVI_API char *system_exec(const char *command);

/** @} */

/* ---- Device descriptor list functions --------------------------------------------------- */
/** @defgroup device_descriptor_list_functions Device descriptor list functions
 * @{ */

/** Copies one descriptor into a new allocation of its own; the copy's next is NULL, so a node taken
 * from the middle of a list is copied alone.
 * @param descriptor  the descriptor to copy, only read; null gives null
 * @return the new copy (free it with AL_FreeDeviceList or free()); null for a null descriptor or no
 *         memory */
TORVI_API AL_Device *AL_DeviceDup(const AL_Device *descriptor);
/** Frees every node of a list, following next from the given node on.
 * @param list  first node to free; null does nothing */
TORVI_API void AL_FreeDeviceList(AL_Device *list);

/** @} */

/* ---- Device registry and request API ---------------------------------------------------- */
/* @section registry */
/** @defgroup registry Device registry and request API
 * @{ */
struct io_device;

/** Gives the shared handle of a device for a request type, opening the device when no open handle for
 * it is registered. A registered handle is taken when it is still open and names the same device (for
 * USB also with the same request type; a serial handle serves every type), or, without a descriptor,
 * when it is a USB handle of that type or, for AL_REQUEST_SERIAL, a serial handle; it then counts one
 * user more. Otherwise a USB descriptor gets its mode word set (0xFF07 for type 0, type in bits 16-23
 * with 0xFF03 for the others) and is opened; a serial descriptor is opened as it is, at its speed with
 * 8 data bits, no parity, one stop bit and no flow control. Without a descriptor, types 0, 1 and 3 open
 * the first peripheral of AL_GetUSBDeviceList that opens (its printer-class interface for type 0, its
 * HID interface otherwise). A new handle is registered with one user; when all 100 entries are taken
 * it is handed out unshared.
 * @param descriptor  the device, or null for the first of the system's own peripherals; a USB
 *                    descriptor leaves with its mode word set; the handle keeps a copy of its own
 * @param type        request type, AL_REQUEST_PRINTER, AL_REQUEST_HID, AL_REQUEST_SERIAL or
 *                    AL_REQUEST_HID_LONG
 * @return the handle; give it back with AL_ReleaseDevice, never with io_close. Null when the descriptor
 *         cannot be opened, no listed peripheral opens, without a descriptor no registered handle
 *         matches and type is not 0, 1 or 3, or all 100 entries are taken and no memory is left to
 *         keep the unshared handle (it is then closed again) */
TORVI_API struct io_device *AL_RequestDevice(AL_Device *descriptor, unsigned int type);
/** Counts one user of a registered handle less; the last release closes the handle (io_close) and
 * frees its entry. A handle handed out unshared is closed by its release; a handle the registry does
 * not know is left alone.
 * @param handle  a handle from AL_RequestDevice; null does nothing
 * @retval AL_OK  always, also for a null or unknown handle */
TORVI_API int AL_ReleaseDevice(struct io_device *handle);
/** Lists the system's own peripherals: the attached USB devices whose manufacturer begins with "Torvi",
 * then those whose product is "TORVI BOOT  HID" (two blanks before HID: a peripheral in its boot
 * loader), both ignoring case and in the kernel's listing order. A device that matches both is listed
 * twice. Every descriptor is of kind 0 with mode 0.
 * @return a new list (free it with AL_FreeDeviceList); null when no device matches or the USB listing
 *         cannot be read */
TORVI_API AL_Device *AL_GetUSBDeviceList(void);
/** Lists the attached USB devices whose strings pass three filters, in the kernel's listing order. A
 * null filter passes every device; a non-null filter fails a device that lacks that string. Each
 * descriptor is of kind 0 with the device's bus, device number, IDs and strings (cut to 256 bytes) and
 * mode 0. A device whose descriptor cannot be allocated is left out.
 * @param manufacturer  with exact 0 a prefix of the manufacturer string, ignoring case; or null
 * @param product       the product string, with exact 0 ignoring case; or null
 * @param serial        the serial number string, with exact 0 ignoring case; or null
 * @param exact         non-zero: every filter must equal its string exactly, letter case included
 * @return a new list (free it with AL_FreeDeviceList); null when no device passes or the USB listing
 *         cannot be read */
TORVI_API AL_Device *usb_GetDeviceList(const char *manufacturer, const char *product, const char *serial,
                                       int exact);

/** @} */

/* ---- I/O channel layer ------------------------------------------------------------------- */
/* @section io */
/** @defgroup io I/O channel layer
 * @{ */
/** An open device: a serial line or the device node of one USB interface. Opaque. A USB handle whose
 * request type (mode bits 16-23) is 1 or 3 is in HID report mode: writes get a report ID in front,
 * reads lose their first byte. */
typedef struct io_device io_device;

/** Opens the serial line or USB interface a descriptor names. A serial line opens at the descriptor's
 * speed with 8 data bits, no parity, one stop bit and no flow control. For USB the interfaces of the
 * devices with the descriptor's vendor and product IDs are listed (both 0: every device), and the first
 * on the descriptor's bus and device number with the class of mode bits 0-7 is opened; a number of 1
 * to 127 in mode bits 8-15 also asks for that interface number. A failed open tries no other entry.
 * @param descriptor  the device, only read; the handle keeps a copy of its own
 * @return the new handle (close it with io_close, unless it came from AL_RequestDevice); null for a
 *         null descriptor, one of another kind, no matching interface, a failed open, or no memory */
TORVI_API io_device *io_open(const AL_Device *descriptor);
/** Closes the channel (its receive thread is stopped and waited for) and frees the handle with its
 * descriptor copy and lock. No other thread may still use the handle; a handle from AL_RequestDevice
 * is closed by AL_ReleaseDevice, not here.
 * @param handle  the handle; null does nothing */
TORVI_API void io_close(io_device *handle);
/** Tells whether the channel is open.
 * @param handle  the handle; null gives 0
 * @return 1 while the channel is open; 0 for a null handle, a closed channel, or a USB channel whose
 *         device was unplugged */
TORVI_API int io_isOpen(io_device *handle);
/** Takes the received data without waiting for more: whole received chunks, oldest first, as many as
 * fit; the bytes of the last one that do not fit are lost. A serial handle first pauses for the time
 * size bytes take on the line. In HID report mode up to size + 1 bytes are taken and the first one, the
 * report ID, is removed.
 * @param handle  the handle; null gives -1
 * @param buffer  where the bytes go, size bytes long
 * @param size    room in buffer, in bytes
 * @return the number of bytes placed; 0 when nothing waits, for a size of 0 or below or a null buffer
 *         (on a closed USB channel only while data are left queued), and for a report that held only
 *         its ID; -1 for a null handle, a closed channel with nothing left queued (whatever the size
 *         and buffer), or no memory for a large HID read */
TORVI_API int io_read(io_device *handle, void *buffer, int size);
/** Discards the unread input (as io_flush), then writes all the bytes (a write cut short by a signal
 * goes on with the rest). In HID report mode the report ID goes in front, chosen by length:
 * short scheme 0x50 for up to 8 bytes, one more per 8 bytes up to 0x57 for 57-64, 0x58 for 65-248;
 * long scheme 0x4E for up to 21 bytes, 0x4A for 22-271; longer payloads are logged and go out with
 * 0x00.
 * @param handle  the handle; null gives 0
 * @param data    the payload
 * @param length  payload length in bytes
 * @return the payload bytes written (in HID report mode the count without the report ID); 0 for a
 *         null handle, and on an open channel for a null payload or a length of 0 or below; -1 when
 *         the channel is closed, the USB interface has no output endpoint, the write fails, or no
 *         memory */
TORVI_API int io_write(io_device *handle, const void *data, int length);
/** Discards every received chunk still waiting on the channel.
 * @param handle  the handle; null does nothing */
TORVI_API void io_flush(io_device *handle);
/** Waits for received data.
 * @param handle   the handle; null gives -1
 * @param timeout  the longest wait in ms; -1 waits without limit, any other value below 1 does not wait
 * @return the length of the oldest waiting chunk (not the total waiting); 0 when nothing came in time;
 *         -1 for a null handle, a channel closed (also while waiting) with nothing queued, or a failed
 *         wait */
TORVI_API int io_pollin(io_device *handle, int timeout);
/** Waits until the channel accepts a write.
 * @param handle   the handle; null gives -1
 * @param timeout  the longest wait in ms; negative waits without limit
 * @return 1 when the channel accepts a write; 0 when it does not within the time; -1 for a null handle,
 *         a closed channel, a USB interface without output endpoint, or a failed wait */
TORVI_API int io_pollout(io_device *handle, int timeout);
/** Takes the handle's exchange lock, waiting for it, to keep one request and its reply together. The
 * lock is recursive: a thread that holds it may take it again and releases it as many times. No io_
 * function takes it by itself.
 * @param handle  the handle; null gives 0
 * @return 0 once the lock is held, else the error number of the lock operation; 0 for a null handle */
TORVI_API int io_lock(io_device *handle);
/** Releases the handle's exchange lock once.
 * @param handle  the handle; null gives 0
 * @return 0 on success, else the error number of the unlock operation (the calling thread does not
 *         hold the lock); 0 for a null handle */
TORVI_API int io_unlock(io_device *handle);
/** The handle's own copy of the descriptor it was opened from, mode word included.
 * @param handle  the handle; null gives null
 * @return the copy, owned by the handle and valid until io_close (do not free it); null for a null
 *         handle */
TORVI_API AL_Device *io_GetInfo(io_device *handle);

/** @} */

/* ---- Serial port channel ----------------------------------------------------------------- */
/* @section serialport */
/** @defgroup serialport Serial port channel
 * @{ */
/** Line settings of a serial port. */
typedef struct serialport_info {
    int32_t speed;     /**< line speed in bits per second (9600, 19200, 38400, 57600 ...) */
    int32_t data_bits; /**< 5, 6, 7 or 8; any other value sets 5 */
    int32_t parity;    /**< 0 none, 1 keep, 2 even, 3 odd, 4 space (parity and second stop bit off) */
    int32_t stop_bits; /**< 1 or 2; any other value keeps the port's setting */
    int32_t flow;      /**< 0 none, 1 RTS/CTS, 2 XON/XOFF; any other value keeps the port's setting */
} serialport_info;

/* The receive queue's chunks (rx_chunk) are declared with the USB channel, which shares them. */

/** An open serial line with its receive thread, which queues what the line delivers in chunks of 1
 * to 2048 bytes, at most 100 of them (the oldest is dropped). Opaque. */
typedef struct serialport_device serialport_device;

/** Opens a serial line: opens the path for reading and writing, keeps the line's attributes as found
 * (put back at close, and read into the settings serialport_getInfo reports), switches the line to raw
 * mode with the receiver on and the modem control lines ignored, applies the settings when given, and
 * starts the receive thread.
 * @param path      path of the serial line device; null gives null
 * @param settings  line settings to apply, or null to keep the line's own
 * @return the new device (close it with serialport_close); null for a null path, a line that cannot be
 *         opened, attributes that cannot be read or set, settings the line refuses, a failed pipe or
 *         thread, or no memory */
TORVI_API serialport_device *serialport_open(const char *path, const serialport_info *settings);
/** Closes a serial line: stops the receive thread and waits for it, waits until the calls reading the
 * queue have left (a waiting reader gets -1), puts back the line's attributes as found at open, closes
 * the line and frees the device with its waiting chunks.
 * @param device  the device, not used afterwards; null does nothing */
TORVI_API void serialport_close(serialport_device *device);
/** Applies line settings at once. The speed must be one the terminal interface knows; stop bits are
 * set after parity, so parity 4 with stop_bits 2 ends with two stop bits. The line's pending input and
 * output are discarded; on success the settings are kept as the device's settings.
 * @param device    the device; null gives -1
 * @param settings  the settings, see serialport_info
 * @retval 0   the line took the settings
 * @retval -1  a null device, a line that is not open, attributes that cannot be read, a speed the
 *             system does not know, or the line refused the settings (the kept settings stay) */
TORVI_API int serialport_setInfo(serialport_device *device, serialport_info settings);
/** The device's settings: those read from the line at open, then the last ones applied.
 * @param device  the device; null gives null
 * @return the device's own record, valid until serialport_close (do not free it); null for a null
 *         device */
TORVI_API serialport_info *serialport_getInfo(serialport_device *device);
/** The path the device was opened with.
 * @param device  the device; null gives an empty text
 * @return the device's own copy, valid until serialport_close; an empty text for a null device */
TORVI_API const char *serialport_getPath(serialport_device *device);
/** The descriptor of the open line, for the caller's own waits; the device keeps and closes it.
 * @param device  the device; null gives -1
 * @return the descriptor; -1 for a null device */
TORVI_API int serialport_fd(serialport_device *device);
/** Tells whether the line is open.
 * @param device  the device; null gives 0
 * @return 1 while the line is open and its close has not begun; 0 otherwise */
TORVI_API int serialport_isOpen(serialport_device *device);
/** Writes the whole length to the line, outside the queue's lock; the write blocks as the line does.
 * A write cut short by a signal goes on with the rest, and an interrupted write is repeated.
 * @param device   the device; null gives -1
 * @param data     the bytes; null writes nothing
 * @param length   number of bytes; 0 or below writes nothing
 * @param timeout  not used
 * @return length once every byte was written; 0 for nothing to write; -1 for a null or closed
 *         device, or a write that failed (whatever part went out before it) */
TORVI_API int serialport_write_timeout(serialport_device *device, const void *data, int length, int timeout);
/** Writes as serialport_write_timeout does.
 * @param device  the device; null gives -1
 * @param data    the bytes; null writes nothing
 * @param length  number of bytes; 0 or below writes nothing
 * @return as serialport_write_timeout */
TORVI_API int serialport_write(serialport_device *device, const void *data, int length);
/** Waits for received data. One deadline holds for the whole wait.
 * @param device   the device; null gives -1
 * @param timeout  the longest wait in ms; -1 waits without limit, any other value below 1 does not wait
 * @return the length of the oldest waiting chunk; 0 when nothing came in time; -1 for a null device, a
 *         line that is not open, once the close has begun (also while waiting), or a failed wait */
TORVI_API int serialport_pollin(serialport_device *device, int timeout);
/** Reads received data: first pauses for the time size bytes take on the line at 10 bits a byte (no
 * pause at speed 0), then waits as serialport_pollin does, then takes whole chunks, oldest first, while
 * they fit; the bytes of the last one that do not fit are lost.
 * @param device   the device; null gives -1
 * @param buffer   where the bytes go, size bytes long; null reads nothing
 * @param size     room in buffer, in bytes; 0 reads nothing and does not pause
 * @param timeout  the longest wait after the pause in ms, as for serialport_pollin
 * @return the number of bytes placed; 0 for a size of 0 or a null buffer, or when nothing came in time;
 *         -1 for a null device, a line that is not open, once the close has begun, or a failed wait */
TORVI_API int serialport_read_timeout(serialport_device *device, void *buffer, unsigned int size, int timeout);
/** Reads as serialport_read_timeout does with timeout 0: after the pause, without waiting.
 * @param device  the device; null gives -1
 * @param buffer  where the bytes go, size bytes long; null reads nothing
 * @param size    room in buffer, in bytes
 * @return as serialport_read_timeout */
TORVI_API int serialport_read(serialport_device *device, void *buffer, unsigned int size);
/** Waits until the line accepts a write.
 * @param device   the device; null gives -1
 * @param timeout  the longest wait in ms; negative waits without limit
 * @return 1 when the line accepts a write; 0 when it does not within the time; -1 for a null device, a
 *         line that is not open, or a failed wait */
TORVI_API int serialport_pollout(serialport_device *device, int timeout);
/** Discards every waiting chunk; the line's own buffers are not touched.
 * @param device  the device; null does nothing */
TORVI_API void serialport_flush(serialport_device *device);

/** @} */

/* ---- USB channel ------------------------------------------------------------------------- */
/* @section usbapi */
/** @defgroup usbapi USB channel
 * @{ */
/** One received block of a channel's receive queue (USB and serial channels). */
typedef struct rx_chunk {
    uint8_t *data;         /**< the received bytes, owned by the chunk */
    int length;            /**< number of bytes, 1 to 2048 */
    struct rx_chunk *next; /**< the next (newer) chunk, or NULL */
} rx_chunk;

/** An endpoint of a listed USB interface. */
typedef struct usbapi_endpoint {
    uint8_t address;     /**< endpoint address, direction bit included (0x80 = input) */
    uint8_t attributes;  /**< attributes; the low two bits are the transfer type */
    uint16_t max_packet; /**< largest packet, in bytes */
    uint8_t interval;    /**< polling interval as the listing gives it */
} usbapi_endpoint;

/** One USB interface as listed by usbapi_enumerate; strings and endpoints are owned copies.
 * Release a list with usbapi_free_enumeration. */
typedef struct usbapi_info {
    char *node; /**< character device node of the interface, or NULL when none was found */
    uint16_t vendor_id;  /**< the device's vendor ID */
    uint16_t product_id; /**< the device's product ID */
    char *serial;        /**< the device's serial number string, or NULL */
    uint16_t revision; /**< "3.10" gives 310; 0 without a revision */
    char *manufacturer;   /**< the device's manufacturer string, or NULL */
    char *product;        /**< the device's product string, or NULL */
    int interface_number; /**< the interface's number */
    int bus;              /**< the device's bus number */
    int device;           /**< the device's number on its bus */
    int interface_class;  /**< the interface's class code (3 HID, 7 printer) */
    usbapi_endpoint *in_endpoint;  /**< first input endpoint, or NULL */
    usbapi_endpoint *out_endpoint; /**< first output endpoint, or NULL */
    struct usbapi_info *next;      /**< next entry of the list, or NULL */
} usbapi_info;

/** An open USB channel (opaque), with its receive thread, which queues what the node delivers in
 * chunks of 1 to 2048 bytes, at most 100 of them (the oldest is dropped). Closed by usbapi_close, which
 * also releases it; after the device was unplugged the channel answers closed until usbapi_close. */
typedef struct usbapi_device usbapi_device;

/** Lists the interfaces of the attached USB devices: one entry for each interface slot of each
 * configuration, in the kernel's listing order, with the device's IDs, strings, revision, bus and
 * number, and the interface's node, number, class and first input and output endpoints. An interface
 * whose entry cannot be allocated is left out (logged) with the rest of its device.
 * @param vendor_id   vendor ID the devices must have
 * @param product_id  product ID the devices must have; with both IDs 0 every device is listed, hubs too
 * @return a new list (free it with usbapi_free_enumeration); null when the USB listing cannot be read
 *         or no interface matches */
TORVI_API usbapi_info *usbapi_enumerate(int vendor_id, int product_id);
/** Copies one entry with its strings and endpoints; the copy's next is NULL.
 * @param entry  the entry, only read; null gives null
 * @return the new copy (free it with usbapi_free_enumeration); null for a null entry or no memory */
TORVI_API usbapi_info *dup_usbapi_info(const usbapi_info *entry);
/** Frees every entry of a list, following next, with its strings and endpoints.
 * @param list  first entry to free; null does nothing */
TORVI_API void usbapi_free_enumeration(usbapi_info *list);
/** Opens the character device node of a listed interface for reading and writing, enters the channel
 * in the list of open USB channels (the first one starts the hot-plug monitor, which closes the
 * channels of an unplugged device; a failed start is not reported here) and starts the receive thread.
 * An interface without an input endpoint opens but never receives.
 * @param entry  the interface, only read; the channel keeps a copy of its own
 * @return the new channel (close it with usbapi_close); null for a null entry, one without a node, a
 *         node that cannot be opened, a failed pipe or thread, or no memory */
TORVI_API usbapi_device *usbapi_open(const usbapi_info *entry);
/** Opens the first listed interface of a device with these IDs; a failed open tries no other.
 * @param vendor_id   the device's vendor ID
 * @param product_id  the device's product ID
 * @return the new channel (close it with usbapi_close); null when no interface matches or the open
 *         fails */
TORVI_API usbapi_device *usbapi_open_vid_pid(int vendor_id, int product_id);
/** Opens the first listed interface of this class of a device with these IDs; a failed open tries no
 * other.
 * @param vendor_id        the device's vendor ID
 * @param product_id       the device's product ID
 * @param interface_class  the interface class code (3 HID, 7 printer)
 * @return the new channel (close it with usbapi_close); null when no interface matches or the open
 *         fails */
TORVI_API usbapi_device *usbapi_open_vid_pid_class(int vendor_id, int product_id, int interface_class);
/** Closes a channel, as an unplug does, and frees it: takes it out of the list of open channels (the
 * last one stops the hot-plug monitor), stops the receive thread and waits for it, closes the node and
 * frees the waiting chunks and the entry copy. Also for a channel closed by an unplug.
 * @param device  the channel, not used afterwards; null does nothing */
TORVI_API void usbapi_close(usbapi_device *device);
/** Tells whether the channel is open.
 * @param device  the channel; null gives 0
 * @return 1 while the channel is open; 0 for a null channel or after its close or unplug */
TORVI_API int usbapi_isOpen(usbapi_device *device);
/** Writes the whole length to the node: a write cut short by a signal goes on with the rest, and a
 * write that is interrupted or would block is repeated.
 * @param device   the channel; null gives -1
 * @param data     the bytes; null writes nothing
 * @param length   number of bytes; 0 or below writes nothing
 * @param timeout  not used
 * @return length once every byte was written; 0 for nothing to write; -1 for a null or closed
 *         channel, an interface without output endpoint (logged), or a write that failed (whatever
 *         part went out before it) */
TORVI_API int usbapi_write_timeout(usbapi_device *device, const uint8_t *data, int length, int timeout);
/** Writes as usbapi_write_timeout does.
 * @param device  the channel; null gives -1
 * @param data    the bytes; null writes nothing
 * @param length  number of bytes; 0 or below writes nothing
 * @return as usbapi_write_timeout */
TORVI_API int usbapi_write(usbapi_device *device, const uint8_t *data, int length);
/** Waits for received data. One deadline holds for the whole wait; chunks received before a close stay
 * waiting.
 * @param device   the channel; null gives -1
 * @param timeout  the longest wait in ms; -1 waits without limit, any other value below 1 does not wait
 * @return the length of the oldest waiting chunk; 0 when nothing came in time; -1 for a null channel,
 *         a channel closed (also while waiting) with nothing queued, or a failed wait */
TORVI_API int usbapi_pollin(usbapi_device *device, int timeout);
/** Waits as usbapi_pollin does, then takes whole chunks, oldest first, while they fit; the bytes of the
 * last one that do not fit are lost. Chunks received before a close can still be read.
 * @param device   the channel; null gives -1
 * @param buffer   where the bytes go, size bytes long; null reads nothing
 * @param size     room in buffer, in bytes; 0 reads nothing
 * @param timeout  the longest wait in ms, as for usbapi_pollin
 * @return the number of bytes placed; 0 when nothing came in time, or for a size of 0 or a null buffer
 *         on a channel still open or with chunks queued; -1 for a null channel, a closed channel with
 *         nothing queued (whatever the size and buffer), or a failed wait */
TORVI_API int usbapi_read_timeout(usbapi_device *device, uint8_t *buffer, unsigned int size, int timeout);
/** Reads as usbapi_read_timeout does with timeout 0, without waiting.
 * @param device  the channel; null gives -1
 * @param buffer  where the bytes go, size bytes long; null reads nothing
 * @param size    room in buffer, in bytes
 * @return as usbapi_read_timeout */
TORVI_API int usbapi_read(usbapi_device *device, uint8_t *buffer, unsigned int size);
/** Waits until the node accepts a write.
 * @param device   the channel; null gives -1
 * @param timeout  the longest wait in ms; negative waits without limit
 * @return 1 when the node accepts a write; 0 when it does not within the time; -1 for a null or closed
 *         channel, an interface without output endpoint (logged), or a failed wait */
TORVI_API int usbapi_pollout(usbapi_device *device, int timeout);
/** Discards every waiting chunk.
 * @param device  the channel; null does nothing */
TORVI_API void usbapi_flush(usbapi_device *device);
/** The channel's own copy of the entry it was opened from (its next is NULL).
 * @param device  the channel; null gives null
 * @return the copy, owned by the channel and valid until usbapi_close (do not free it); null for a null
 *         channel */
TORVI_API usbapi_info *usbapi_getinfo(usbapi_device *device);
/** The descriptor of the open node; the channel keeps and closes it.
 * @param device  the channel; null gives -1
 * @return the descriptor; -1 for a null channel or once the node is closed */
TORVI_API int usbapi_fd(usbapi_device *device);
/** Closes every open channel of the device with this bus and device number, as its unplug does; the
 * channels stay allocated until usbapi_close. The hot-plug monitor calls it for each removed device.
 * @param bus     the device's bus number
 * @param device  the device's number on its bus
 * @return always 0 */
TORVI_API int usb_plugout(int bus, int device);

/** @} */

/* ---- USB device listing ------------------------------------------------------------------ */
/* @section usblisting */
/** @defgroup usblisting USB device listing
 * @{ */
/** The bandwidth line of a root hub in the kernel's USB device listing. The tree of attached USB
 * devices is built from that listing by get_usb_devices and released with free_usb_devices. Arrays
 * hold count pointers (empty slots NULL, filled from the first); every string is an owned copy; counts
 * that size arrays are at most 255. */
typedef struct usb_bandwidth {
    int allocated;            /**< the listing's "Alloc=" value */
    int total;                /**< the number after the first "/" of the line */
    int interrupt_requests;   /**< number of interrupt requests */
    int isochronous_requests; /**< number of isochronous requests */
} usb_bandwidth;

/** One endpoint of a listed interface (an "E:" line). */
typedef struct usb_endpoint {
    int direction; /**< 0x80 input, 0 output */
    int address;   /**< direction bit included */
    int attributes; /**< the "Atr=" value; the low two bits are the transfer type */
    int max_packet; /**< largest packet in bytes, "MxPS=" */
    int interval;   /**< polling interval, the leading number of "Ivl=" */
} usb_endpoint;

/** One interface of a configuration (an "I:" line); every alternate setting takes a slot of its own. */
typedef struct usb_interface {
    char *driver; /**< "(none)" when no driver is bound */
    char *node;   /**< character device node under "/dev", or NULL */
    int number;         /**< interface number, "If#=" */
    int alternate;      /**< alternate setting, "Alt=" */
    int endpoint_count; /**< number of endpoint slots */
    int class_code;     /**< interface class, the listing's "Cls=" value */
    int subclass;       /**< interface subclass, "Sub=" */
    int protocol;       /**< interface protocol, "Prot=" */
    usb_endpoint **endpoints; /**< endpoint_count pointers, or NULL when endpoint_count is 0 */
    int bound;                /**< 1 when a driver other than "(none)" is named, else 0 */
} usb_interface;

/** One configuration of a device (a "C:" line). */
typedef struct usb_config {
    int number;                 /**< configuration number, "Cfg#=" */
    int interface_count;        /**< number of interface slots */
    int attributes;             /**< configuration attributes, "Atr=" */
    int max_power;              /**< largest current drawn in mA, "MxPwr=" */
    usb_interface **interfaces; /**< interface_count pointers, or NULL when interface_count is 0 */
} usb_config;

/** One attached USB device (a "T:" line and the lines after it), linked in the listing's order. */
typedef struct usb_device {
    int bus;        /**< bus number, "Bus=" */
    int level;      /**< depth in the tree, 0 for a root hub, "Lev=" */
    int port;       /**< port on the parent, counted from 0, "Port=" */
    int count;      /**< the listing's "Cnt=" value */
    int number;     /**< device number on the bus, "Dev#=" (-1 is stored as 0) */
    int speed;      /**< speed in Mbit/s, the whole part of "Spd=" (1 for 1.5) */
    char *version;  /**< USB version, for example "2.00", or NULL */
    int class_code; /**< device class, the listing's "Cls=" value */
    int subclass;   /**< device subclass, "Sub=" */
    int protocol;   /**< device protocol, "Prot=" */
    int max_packet; /**< largest packet of endpoint 0, "MxPS=" */
    int vendor_id;  /**< vendor ID, "Vendor=" */
    int product_id; /**< product ID, "ProdID=" */
    char *revision;     /**< device revision, for example "3.10", or NULL */
    char *manufacturer; /**< manufacturer string, or NULL */
    char *product;      /**< product string, or NULL */
    char *serial;       /**< serial number string, or NULL */
    int config_count;   /**< number of configuration slots */
    usb_config **configs; /**< config_count pointers, or NULL when config_count is 0 */
    struct usb_device *parent; /**< the hub it hangs on, or NULL for a root hub or when not found */
    int max_children;          /**< number of child slots, "MxCh=" */
    struct usb_device **children; /**< max_children pointers to the devices behind it, or NULL */
    usb_bandwidth *bandwidth;     /**< the bandwidth line, or NULL */
    struct usb_device *next;      /**< next device of the list, or NULL */
} usb_device;

/** Builds the tree of attached USB devices from the kernel's USB device listing ("/proc/bus/usb/devices"
 * or "/sys/kernel/debug/usb/devices", the first that exists, chosen once per process), read anew on
 * every call. For each interface with a bound driver the device node is found through
 * "/sys/bus/usb/devices" and a search of "/dev". Faults of the listing are logged and their lines
 * ignored.
 * @return the first device of a new list (free it with free_usb_devices); null when neither listing
 *         exists (for the rest of the process), the listing cannot be opened (logged), it lists no
 *         device, or no memory */
TORVI_API usb_device *get_usb_devices(void);
/** Frees a whole list from get_usb_devices, following next, with every record and string in it.
 * @param list  first device of the list; null does nothing */
TORVI_API void free_usb_devices(usb_device *list);
/** The short name of a USB class code, for example "HID" for 3, "print" for 7, "hub" for 9 and
 * "vendor" for 0xFF.
 * @param code  the class code
 * @return a constant text, never null (do not free it); "unkown", spelt so, for a code without a name */
TORVI_API const char *parse_usb_class_code(int code);
/** The short name of an endpoint's transfer type: "Cont.", "ISO.", "Bulk", "Int." or "Stream" for 0 to 4.
 * @param type  the transfer type
 * @return a constant text, never null (do not free it); "unkown", spelt so, above 4 */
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

/** Called for every USB device the kernel adds, on the monitor thread, or not at all when NULL. Read at
 * each event; set by linux_netlink_start_monitor, cleared by linux_netlink_stop_monitor. */
TORVI_API extern linux_netlink_cb plugin_cb;
/** Called for every USB device the kernel removes, as plugin_cb is for additions. When the first USB
 * channel starts the monitor, it is set to close the channels of a removed device. Whatever it holds,
 * the monitor closes the open USB channels of a removed device before it calls this callback. */
TORVI_API extern linux_netlink_cb plugout_cb;
/** The address the monitor's kernel event socket binds to: AF_NETLINK, the process ID as port ID and
 * the kernel's event group 1; filled by every linux_netlink_start_monitor. */
TORVI_API extern struct sockaddr_nl snl;
/** Starts the hot-plug monitor: opens a kernel event socket, binds it to snl, starts the monitor thread
 * and then stores the callbacks. The thread reports every USB device added or removed. The first USB
 * channel opened starts the monitor itself with its own plug-out callback, and the last one closed
 * stops it, whoever started it. A monitor the application started first keeps the application's
 * callbacks; the channels of an unplugged device are closed all the same, before plugout_cb is
 * called.
 * @param plugin   callback for additions, or null
 * @param plugout  callback for removals, or null
 * @retval 0   the monitor runs; when it ran already, the callbacks are left unchanged
 * @retval -1  the socket, its flags, its binding, the control pipe or the thread failed (logged);
 *             nothing is left open */
TORVI_API int linux_netlink_start_monitor(linux_netlink_cb plugin, linux_netlink_cb plugout);
/** Stops the hot-plug monitor: wakes its thread and waits for it to end, closes the socket and sets
 * both callbacks to NULL. Called from a callback on the monitor thread, it does not wait: the thread
 * ends once the callback returns. Nothing is done when the monitor is not running.
 * @retval 0  always */
TORVI_API int linux_netlink_stop_monitor(void);

/** @} */

/* ---- Kb4n peripheral frame --------------------------------------------------------------- */
/* @section kb4n */
/** @defgroup kb4n Kb4n peripheral frame
 * @{ */
/** Block check character of a frame: the exclusive-or of the bytes, inverted.
 * @param data    the bytes; null gives -1
 * @param length  number of bytes covered; 0 gives 0xFF
 * @return the check character, 0 to 255; -1 for null data */
TORVI_API int GetBCC(const uint8_t *data, unsigned int length);
/** Checks a reply frame: address, status, data length m, m data bytes, block check character over all
 * the bytes before it, end byte 0x03. Address and status are not examined; bytes after the end byte
 * are ignored.
 * @param reply   the received bytes (over HID without the report ID); null gives 0
 * @param length  number of bytes received
 * @return 1 when the bytes hold a valid reply; 0 when reply is null, shorter than 5 bytes or than its
 *         length byte promises, or its check character or end byte is wrong */
TORVI_API int Kb4nPro_Check(const uint8_t *reply, unsigned int length);
/** Builds a request frame: 0x20, address, command, payload length n, the payload, the block check
 * character over address to payload, end byte 0x03 (n + 6 bytes). In mode 1 the payload is enciphered
 * with two-key Triple DES under the frame key, each 8-byte block alone, the last one filled up with
 * zero bytes; n is then the length rounded up to whole blocks. Mode 1 uses the shared DES work arrays:
 * enciphered calls must not run in two threads at once.
 * @param mode     1 enciphered; 0 (or any other value) plain
 * @param address  address byte (low 8 bits)
 * @param command  command byte (low 8 bits)
 * @param payload  the plain payload; null means none, whatever length says
 * @param length   payload length: 0 to 255 plain, 0 to 248 enciphered
 * @return a new byte_buffer holding the frame (free data, then the record); null for a negative length
 *         or one beyond the limit with a payload given, or no memory */
TORVI_API byte_buffer *Kb4nPro_Package(int mode, int address, int command, const uint8_t *payload, int length);
/** Unpacks a valid reply (see Kb4nPro_Check) into a new 261-byte buffer, every field at its request
 * offset: 0 holds 0, then address at 1, status at 2, m at 3, data from 4, check character and end byte;
 * at most 260 received bytes are copied and the rest is zero. In mode 1 the data bytes that fill whole
 * 8-byte blocks (m rounded down to a multiple of 8) are deciphered under the frame key and the rest
 * stay as received; the shared DES work arrays forbid two such calls at once.
 * @param mode    1 enciphered; 0 (or any other value) plain
 * @param reply   the received bytes (over HID without the report ID)
 * @param length  number of bytes received
 * @return the new buffer (free it with free()); null when the reply is not valid or no memory */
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
 * @retval AL_ERR_NO_DEVICE  the print channel or the status channel cannot be had, the status thread
 *                           cannot be started, or the print channel closed during the open */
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
 * channel, waiting up to 100 ms for its reply. A status packet the working printer sends on its own
 * ahead of the reply is not taken for it: its status becomes the status value (as AL_Printer_RtStatus
 * gives it) and the wait goes on. The flag stays set when the command fails.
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
 *                          width is -1 (the printer is not open, or was opened with an unsupported
 *                          type)
 * @retval AL_ERR_NOT_OPEN  the print channel closed while the printer was open, or the status answer
 *                          was 5 (as AL_Printer_PrintDot)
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
 * @param data    the time data; the caller keeps them; null only with a length of 0, which sends the
 *                code without data
 * @param length  bytes of data, 0 to 256 (the most one report of the co-processor channel carries)
 * @retval AL_OK             the co-processor acknowledged
 * @retval AL_ERR_REFUSED    the reply carried a code other than 0x800E
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   length negative or above 256, or data null with a positive length;
 *                           nothing is sent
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
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null only
 *                with a length of 0, which sends the code without data
 * @param length  bytes of data, 0 to 256 (the most one report of the co-processor channel carries)
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (it may exceed what was copied); 0 when the reply was not a valid frame or reading
 *                failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null, length negative or above 256, or data null with a positive
 *                           length; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_OD_FirstSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The second time-setting step of the time-keeping functions: Kesp code 0x904B, otherwise as
 * AL_OD_FirstSetTime_Kesp: takes the board co-processor, sends the caller's data unchanged, waits up
 * to 1000 ms for the reply, copies its payload and gives the co-processor back.
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null only
 *                with a length of 0, which sends the code without data
 * @param length  bytes of data, 0 to 256 (the most one report of the co-processor channel carries)
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (it may exceed what was copied); 0 when the reply was not a valid frame or reading
 *                failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null, length negative or above 256, or data null with a positive
 *                           length; nothing is sent
 * @retval AL_ERR_MALFORMED  the reply was not a valid Kesp frame; nothing is copied */
TORVI_API int AL_OD_SecondSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size);
/** The time comparison of the time-keeping functions: Kesp code 0x904C, otherwise as
 * AL_OD_FirstSetTime_Kesp: takes the board co-processor, sends the caller's data unchanged, waits up
 * to 1000 ms for the reply, copies its payload and gives the co-processor back.
 * @param data    request data in the co-processor's own encoding; the caller keeps them; null only
 *                with a length of 0, which sends the code without data
 * @param length  bytes of data, 0 to 256 (the most one report of the co-processor channel carries)
 * @param buffer  receives at most *size payload bytes, whatever the reply code; may be null
 * @param size    not null. In: room in buffer; 0 or less sends the request and returns at once, without
 *                awaiting the reply, and leaves *size as it is. Out: the reply's full payload length
 *                (a size of 4 and a reply of 10 bytes copy 4 and give 10); 0 when the reply was not a
 *                valid frame or reading failed; left as it is on every other failure
 * @retval AL_OK             acknowledged (0x800E), or sent when *size is 0 or less
 * @retval AL_ERR_REFUSED    the reply carried another code; its payload is copied all the same
 * @retval AL_ERR_IO         writing failed, no reply within 1000 ms, or reading failed
 * @retval AL_ERR_NOT_OPEN   no co-processor could be requested, or its channel has closed
 * @retval AL_ERR_ARGUMENT   size null, length negative or above 256, or data null with a positive
 *                           length; nothing is sent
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
 * @return 0 on external power (the attribute reads 1), 1 on battery (it reads 0); 0 for any other
 *         number, for a text that is no number (an empty attribute too) and when the attribute cannot
 *         be found or read */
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
 * @return the charge in percent as the kernel reports it; -1 when the attribute cannot be found or
 *         read, or holds a text that is no number (an empty attribute too; not logged) */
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
 * handler itself. When the previous handler is running on the reader thread, the call returns only
 * after it has returned (unless it is called from a handler itself), so its state may then be freed.
 * @param handler  called on the link's reader thread for each decoded report; null removes it */
TORVI_API void AL_LabelScale_SetWeightCallback(OpscaleWeightHandler handler);
/** Sets the handler that hears the board's label printer status reports (command 0x5007, while no
 * 0x5007 request is in flight). Without a handler the reports are dropped. The handler outlives
 * teardowns of the link. Like AL_LabelScale_SetWeightCallback, it waits for a handler that is running.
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
 * reply data bytes; on every exit the report rate is set back. No disconnect follows.
 * @param info  filled on success; null still connects and queries, and stores nothing
 * @retval AL_OK            the information was read (and stored when info is given)
 * @retval AL_ERR_REFUSED   the board answered the query with the short reply (an acknowledgement
 *                          without data): no information, nothing stored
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
 * label printer holds it. Returns after a weight callback that is running has returned.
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
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame, carries fewer than the 8 bytes of a weight
 *                          record (a bare acknowledgement), or the record cannot be decoded */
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
/** Reads the OP box status: Kesp 0xAB, command 0x9116, 9 reply bytes.
 * @param status  filled on success; null makes the exchange and stores nothing
 * @retval AL_OK            the status was read
 * @retval AL_ERR_REFUSED   the board refused the request (0x800D)
 * @retval AL_ERR_IO        writing failed, no reply within 500 ms, or called from a link handler
 * @retval AL_ERR_NOT_OPEN  the link is not open
 * @retval AL_ERR_BUILD     the request frame cannot be built (no memory)
 * @retval AL_ERR_MALFORMED the reply is not a Kesp frame, or carries fewer than the 9 status bytes */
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
 * the link when the printer's open found the link on USB, in blocks on a serial line.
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

/** Opens the label printer side of the label scale link (user 0). After a successful open it records
 * the kind of the channel the link is open on, which decides until the next successful Open whether
 * ESC/POS data goes straight through the link (USB) or in numbered blocks (serial line); a failed
 * open leaves the kind as it was (USB before any open). When the link is already open (for the scale
 * or the printer), the printer shares it and the descriptor opens nothing: the kind is the open
 * link's, whatever the descriptor says.
 * @param descriptor  the board's device (USB or serial line), or null to let the registry choose the
 *                    first of the terminal's own USB peripherals that opens; stays the caller's
 * @retval AL_OK             the link is open for the printer
 * @retval AL_ERR_NO_DEVICE  no device could be requested, or the link's reader thread could not be
 *                           started; the link stays closed */
TORVI_API int AL_LabelPrinter_Open(AL_Device *descriptor);
/** Closes the label printer side of the link: removes the status-change callback and gives up user 0.
 * The link is torn down (reader stopped, channel released) when the scale does not hold it either.
 * The format table and the download progress stay. Returns after a status callback that is running
 * has returned.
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
 * @retval AL_ERR_MALFORMED  the reply is not a valid frame, or carries no status byte (a bare
 *                           acknowledgement) */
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
/** Sends ESC/POS bytes to the printer. Link on USB at the printer's open: the bytes are written
 * straight through the link, with no reply awaited. Opened on a serial line: they go in numbered
 * 256-byte blocks (command 0x501C), each acknowledged within 500 ms, up to three tries a block; the
 * download progress follows the blocks.
 * @param data  the bytes; stay the caller's; null only with a size of 0
 * @param size  the number of bytes
 * @retval AL_OK             USB: every byte was written; serial line: every block was acknowledged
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
 * @retval AL_OK             USB: every byte was written; serial line: the block was acknowledged
 * @retval AL_ERR_REFUSED    USB: nothing was written (link not open, or the write failed); serial line:
 *                           the board refused the block three times
 * @retval AL_ERR_NOT_OPEN   serial line: the link is not open
 * @retval AL_ERR_IO         serial line: writing failed or no acknowledgement after three tries, or
 *                           called from a link callback
 * @retval AL_ERR_BUILD      serial line: the request frame cannot be built
 * @retval AL_ERR_MALFORMED  serial line: the acknowledgement is not a valid frame */
TORVI_API int AL_LabelPriner_Test(void);
/** Switches the printer's ESC/POS mode on or off. On a serial line sends ESC = n (1B 3D n) as
 * AL_LabelPrinter_WriteEpsonData does; with the link on USB at the printer's open sends nothing.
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
 * @retval AL_ERR_FILE       the file cannot be read where its 2 identifying bytes lie (missing, not a
 *                           regular file, no read access; tested when the board's information could be
 *                           read), or its image cannot be read
 * @retval AL_ERR_MALFORMED  the identifying bytes do not match the board, or the file is too short to
 *                           hold both of them (17493 bytes or fewer; tested when the board's
 *                           information could be read); the file is 8192 bytes or shorter (or missing,
 *                           when the board's information could not be read); or a reply is not a valid
 *                           host frame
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
