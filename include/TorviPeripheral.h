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
/* The customer display. Display types 0 to 6 (the type at load is 6); the display's contrast through
 * the board co-processor (AL_CDx_SetContrastEx, AL_CDx_IsCustDispExist) belongs to the co-processor
 * commands. Results: 0 acknowledged, -1 refused or invalid reply, -2 no reply within 200 ms or I/O
 * failure, -3 not open, -5 no device at open, -6 bad argument, -9 BMP file unreadable. */
TORVI_API int AL_CDx_Open(unsigned int type, AL_Device *device);
TORVI_API int AL_CDx_Close(void);
TORVI_API int AL_CDx_Close_Dev(void);
/* At most 240 bytes of the display's own text and control codes. */
TORVI_API int AL_CDx_WriteMsg(const uint8_t *data, int length);
TORVI_API int AL_CDx_SetContrast(int contrast);
TORVI_API int AL_CDx_SetBacklight(int on);
TORVI_API int AL_CDx_Clear(void);
TORVI_API int AL_CDx_AllOn(void);
/* Width and height in dots of the current display type; 0 for types without dot geometry. */
TORVI_API int AL_CDx_GetWidth(void);
TORVI_API int AL_CDx_GetHeight(void);
/* A dot image: rows top first, (width + 7) / 8 bytes a row, most significant bit leftmost, set = on. */
TORVI_API int AL_CDx_WriteDotMatrix(const uint8_t *image, int length);
/* A monochrome 1-bit BMP file, cut or padded to the whole screen. */
TORVI_API int AL_CDx_WriteBmpFile(const char *path);

/* ---- Label format elements --------------------------------------------------------------- */
/* @section labelformat */

#ifdef __cplusplus
}
#endif

#endif /* TORVI_PERIPHERAL_H */
