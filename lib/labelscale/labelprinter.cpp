// The label printer of the label scale board: the format table and label printing, the numbered
// block transfers of labels, formats, background maps, fonts and ESC/POS data, printer options, the
// status query and the change filter in front of the application's status callback, and receipts in
// ESC/POS either written straight through the link (USB) or wrapped in blocks (serial line).
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

constexpr unsigned int kBoard = 0xAA;
constexpr int kPrinterUser = 0;
constexpr std::size_t kMaxFormats = 32;
// Dots across the paper at one bit each, so one image line is 384 / 8 = 48 bytes.
constexpr int kReceiptDots = 384;
constexpr int kBandLines = 24;

// Percentage of the latest transfer. Label prints and block-wrapped ESC/POS data go through the
// same sender, so they reset and move it too. It is atomic so that another thread can poll it
// while the sending call blocks.
std::atomic<int> g_progress{0};
// Kind of the channel found at the last successful open; it selects the raw or the block path for
// ESC/POS data.
std::atomic<int> g_channel_kind{0};

// Formats in load order, under their own lock (Load and Print may run on different threads).
struct FormatTable {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Entries 0 to count - 1 are in use and hold distinct format numbers, because loading a known
    // number overwrites its entry in place.
    std::array<LabelInfo, kMaxFormats> formats{};
    std::size_t count = 0;
};
FormatTable g_table;

// Holds the table mutex for one scope. The mutex is not recursive, so a thread must not create a
// second one while the first is alive.
class TableLock {
  public:
    TableLock() { pthread_mutex_lock(&g_table.lock); }
    ~TableLock() { pthread_mutex_unlock(&g_table.lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// The last status passed on; written by the reader thread only once a callback is installed.
LabelPrinterStatus g_last_status{};
std::atomic<LabelPrinterStatusHandler> g_status_callback{nullptr};

// Reply size 1 with no reply buffer makes the link wait for the board's answer and check it
// without copying anything. With size 0 the call would return right after the write, and a refusal
// (-1) or a missing reply (-2) would go unnoticed.
int acknowledged(unsigned int command, const std::uint8_t *payload = nullptr, unsigned int length = 0) {
    return AL_LabelScale_SendCmd(kBoard, command, 0, 0, payload, length, nullptr, 1);
}

// Sends the low eight bits of the value as a one-byte payload, so 256 goes out as 0 and -1 as 255.
int with_byte(unsigned int command, int value) {
    const auto b = static_cast<std::uint8_t>(static_cast<unsigned int>(value) & 0xFFU);
    return acknowledged(command, &b, 1);
}

bool same_status(const LabelPrinterStatus &a, const LabelPrinterStatus &b) {
    return a.bit0 == b.bit0 && a.bit1 == b.bit1 && a.bit2 == b.bit2 && a.bit3 == b.bit3 && a.bit4 == b.bit4 &&
           a.bit5 == b.bit5 && a.bit6 == b.bit6 && a.bit7 == b.bit7 && a.clear == b.clear &&
           a.byte2 == b.byte2 && a.byte1 == b.byte1 && a.byte9 == b.byte9;
}

// Runs on the link's reader thread for 0x5007 frames that arrive while no status query is waiting
// for one.
void status_filter(int bit0, int bit1, int bit2, int bit3, int bit4, int bit5, int bit6, int bit7, int clear,
                   int byte2, int byte1, int byte9) {
    // Loaded once, so that the null check and the call below use the same pointer even if another
    // thread changes it in between.
    const LabelPrinterStatusHandler callback = g_status_callback.load();
    if (callback == nullptr) {
        return;
    }
    const LabelPrinterStatus report{bit0, bit1, bit2,  bit3,  bit4,  bit5,
                                    bit6, bit7, clear, byte2, byte1, byte9};
    if (same_status(report, g_last_status)) {
        return;
    }
    // Stored before the call: a callback that installs a new callback resets this record, and
    // storing afterwards would undo that reset.
    g_last_status = report;
    callback(bit0, bit1, bit2, bit3, bit4, bit5, bit6, bit7, clear, byte2, byte1, byte9);
}

// Reads a download file whole, refusing one that the 16-bit block count cannot carry before it is
// read: 0 with the bytes, -4 unreadable, -6 too large.
int read_download(const char *path, ByteBufferPtr &out) {
    const int size = file_size(path);
    // The limit is 65535 * 256 = 16776960 bytes. A size of zero or less passes here and is left to
    // the read below.
    if (size > 0 && static_cast<long long>(size) > kMaxBlocks * kBlockSize) {
        return -6;
    }
    out.reset(file_readAll(path));
    return out ? 0 : -4;
}

int download(const char *path, unsigned int command, std::uint8_t p2) {
    // Reset before the first check, so that a transfer that fails early does not show the previous
    // one's percentage.
    g_progress.store(0);
    if (path == nullptr) {
        return -6;
    }
    ByteBufferPtr file;
    if (const int read = read_download(path, file); read != 0) {
        return read;
    }
    std::uint16_t sequence = 0;
    return AL_Label_SendData(command, &sequence, p2, file->data, static_cast<int>(file->size));
}

}  // namespace

void pause_ms(int milliseconds) {
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted sleep writes the remaining time back into left, so the loop sleeps just the
    // rest. Any other error, such as a negative time, ends the wait at once.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int AL_Label_SendData(unsigned int command, std::uint16_t *sequence, std::uint8_t p2,
                      const std::uint8_t *data, int length) {
    g_progress.store(0);
    if (!AL_LabelScale_isOpen()) {
        return -3;
    }
    if (sequence == nullptr) {
        log_e("UPDATE", "addr=null in func:%s line:%d", "AL_Label_SendData", __LINE__);
        return -6;
    }
    // A negative length or a count beyond 16 bits would wrap the count and send part of the data
    // (or read outside it) as if it were all.
    const long long blocks = (static_cast<long long>(length) + kBlockSize - 1) / kBlockSize;
    // The count rounds up: 600 bytes give (600 + 255) / 256 = 3 blocks, of 256, 256 and 88 bytes.
    if (length < 0 || blocks > kMaxBlocks || (data == nullptr && length > 0)) {
        return -6;
    }
    // Periodic weight reports are held off from here on. Each return below must end the spell, or
    // the nesting count never gets back to zero and the reports stay off.
    quiet_reports_begin();
    if (blocks == 0) {
        quiet_reports_end();
        return -1;
    }
    int offset = 0;
    for (long long k = 1; k <= blocks; ++k) {
        const int size = length - offset < kBlockSize ? length - offset : kBlockSize;
        int result = 0;
        // A repeat carries the same sequence number and the same bytes; the number moves on only
        // after an acknowledgement.
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = AL_LabelScale_SendCmd(kBoard, command & 0xFFFFU, *sequence, p2, data + offset,
                                           static_cast<unsigned int>(size), nullptr, 1);
            if (result == 0) {
                break;
            }
        }
        if (result != 0) {
            // The caller's sequence still holds the number of the block that failed.
            quiet_reports_end();
            return result;
        }
        *sequence = static_cast<std::uint16_t>(*sequence + 1);
        // With three blocks the progress reads 33, 66 and then 100.
        g_progress.store(static_cast<int>(100 * k / blocks));
        offset += kBlockSize;
    }
    quiet_reports_end();
    return 0;
}

}  // namespace torvi::labelscale

using namespace torvi::labelscale;

extern "C" {

TORVI_API int AL_LabelPrinter_Open(AL_Device *descriptor) {
    const int result = AL_LabelScale_Open(descriptor, kPrinterUser);
    // The kind of the channel actually open decides how ESC/POS goes: the descriptor may be null or
    // unused (the scale opened the link first), and raw bytes on a serial link would corrupt its frames.
    // A failed open leaves the kind as it was.
    if (result == 0) {
        // The link can go away between the open and this look, in which case there is no
        // descriptor and the earlier kind is kept.
        if (const AL_Device *open = AL_LabelScale_Info(); open != nullptr) {
            g_channel_kind.store(open->kind);
        }
    }
    return result;
}

TORVI_API int AL_LabelPrinter_Close(void) {
    // The link's teardown clears the weight handler but not this one, so it is removed here. The
    // call also waits for a running status_filter to return, unless Close itself runs on the
    // reader thread. The link stays open as long as the scale still uses it.
    AL_LabelScale_SetLabelStatusCallback(nullptr);
    g_status_callback.store(nullptr);
    return AL_LabelScale_Close(kPrinterUser);
}

TORVI_API int AL_LabelPrinter_LoadFormat(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    torvi::ByteBufferPtr file(file_readAll(path));
    if (!file) {
        return -1;
    }
    torvi::MallocPtr<LabelInfo> info(GetLabelInfo(file->data, static_cast<int>(file->size)));
    if (!info) {
        return -1;
    }
    // Taken after the file is read and parsed, so that slow file access does not hold up a print
    // on another thread.
    TableLock hold;
    for (std::size_t i = 0; i < g_table.count; ++i) {
        if (g_table.formats[i].format_no == info->format_no) {
            g_table.formats[i] = *info;
            return info->format_no;
        }
    }
    // Checked after the search, so a format that is already loaded can still be replaced when the
    // table is full.
    if (g_table.count == kMaxFormats) {
        log_e("LabelPrinter", "Too many Label Infos! in func:%s line:%d", "AL_LabelPrinter_LoadFormat",
              __LINE__);
        return -1;
    }
    g_table.formats[g_table.count++] = *info;
    return info->format_no;
}

TORVI_API int AL_LabelPrinter_Print(int format, LabelData content) {
    // The unsigned comparison also refuses negative numbers, which turn into very large ones.
    if (static_cast<unsigned int>(format) > 31) {
        return -6;
    }
    LabelElementData *serialised = nullptr;
    {
        // found points into the table, so the lock stays until the elements are serialised; a load
        // could otherwise overwrite the entry in use. It is released before the slow transfer.
        TableLock hold;
        const LabelInfo *found = nullptr;
        for (std::size_t i = 0; i < g_table.count; ++i) {
            if (g_table.formats[i].format_no == format) {
                found = &g_table.formats[i];
                break;
            }
        }
        if (found == nullptr) {
            return -1;
        }
        LabelElementNode *elements = GetLabelElement(*found, content);
        serialised = GetLabelElementData(elements);
        FreeLabelElement(elements);
    }
    // The serialised label is two allocations, the record and its data, and each path has to free
    // whatever it received.
    if (serialised == nullptr || serialised->data == nullptr) {
        if (serialised != nullptr) {
            std::free(serialised);
        }
        return -1;
    }
    std::uint16_t sequence = 0;
    int result = AL_Label_SendData(0x5006, &sequence, 0, serialised->data, serialised->length);
    std::free(serialised->data);
    std::free(serialised);
    // 0x5004 follows only when each block of the label was acknowledged, so it is never sent after
    // a partial transfer.
    if (result == 0) {
        result = acknowledged(0x5004);
    }
    return result;
}

// Unlike the other downloads, the file must parse as a format first, because its format number
// goes along as P2. A file that does not parse gives -9 and nothing is sent.
TORVI_API int AL_LabelPrinter_DownloadFormat(const char *path) {
    g_progress.store(0);
    if (path == nullptr) {
        return -6;
    }
    torvi::ByteBufferPtr file;
    if (const int read = read_download(path, file); read != 0) {
        return read;
    }
    // Parsing ends the number text with a zero at byte 15 of the image that is sent.
    torvi::MallocPtr<LabelInfo> info(GetLabelInfo(file->data, static_cast<int>(file->size)));
    if (!info) {
        return -9;
    }
    std::uint16_t sequence = 0;
    return AL_Label_SendData(0x981E, &sequence, info->format_no, file->data, static_cast<int>(file->size));
}

TORVI_API int AL_LabelPrinter_DownloadBakMap(const char *path, int number) {
    return download(path, 0x981F, static_cast<std::uint8_t>(number & 0xFF));
}

TORVI_API int AL_LabelPrinter_DownloadBakMapData(const char *path, int number) {
    return download(path, 0x9820, static_cast<std::uint8_t>(number & 0xFF));
}

// The caller chooses the command, of which the low 16 bits are sent; P2 is 0.
TORVI_API int AL_LabelPrinter_DownloadFont(int command, const char *path) {
    return download(path, static_cast<unsigned int>(command) & 0xFFFFU, 0);
}

// After a failed transfer this stays at the share of the blocks acknowledged before the failure,
// so completion is judged by the transfer's return code.
TORVI_API int AL_LabelPrinter_GetDownloadProgress(void) {
    return g_progress.load();
}

TORVI_API int AL_LabelPrinter_GetStatus(LabelPrinterStatus *status) {
    std::uint8_t reply[12] = {};
    unsigned int got = 0;
    // While this request waits, the link hands a 0x5007 frame to it and not to status_filter, so a
    // query neither triggers the callback nor changes the last status kept for it.
    const int result = AL_LabelScale_SendCmd_Exp(kBoard, 0x5007, 0, 0, nullptr, 0, reply, sizeof reply, &got);
    if (result != 0) {
        return result;
    }
    // The status byte must be there; a shorter status reads its missing bytes as 0. A bare
    // acknowledgement (or an echo of the request) would otherwise read as all clear.
    if (got == 0) {
        return -9;
    }
    // A null pointer is accepted: the call then just tells whether the board answered with a
    // status.
    if (status == nullptr) {
        return 0;
    }
    *status = decode_label_status(reply, sizeof reply);
    return 0;
}

TORVI_API void AL_LabelPrinter_SetStatusChangedCallback(LabelPrinterStatusHandler callback) {
    if (callback != nullptr) {
        // The first report is compared with this empty status, so one that equals it is not passed
        // on.
        g_last_status = LabelPrinterStatus{};
        AL_LabelScale_SetLabelStatusCallback(status_filter);
    } else {
        AL_LabelScale_SetLabelStatusCallback(nullptr);
    }
    // Stored last: on a first installation status_filter finds null until now and leaves the fresh
    // record alone. On removal the link has already waited for a running call to return, unless
    // this runs on the reader thread.
    g_status_callback.store(callback);
}

// A buffer must hold at least 12 bytes. It is cleared first, so a failed request or a short reply
// leaves zeros in the bytes not received. Without a buffer just the acknowledgement is awaited.
TORVI_API int AL_LabelPrinter_PrintSensorAD(uint8_t *buffer) {
    if (buffer == nullptr) {
        return AL_LabelScale_SendCmd(kBoard, 0xA080, 0, 0, nullptr, 0, nullptr, 1);
    }
    std::memset(buffer, 0, 12);
    return AL_LabelScale_SendCmd(kBoard, 0xA080, 0, 0, nullptr, 0, buffer, 12);
}

TORVI_API int AL_LabelPrinter_Reprint(void) {
    return acknowledged(0x5002);
}

TORVI_API int AL_LabelPrinter_Feed(void) {
    return acknowledged(0x500C);
}

// Same command number as AL_LabelPrinter_SetLabelAdjust; the missing payload byte is what sets the
// two apart.
TORVI_API int AL_LabelPrinter_ResetLabel(void) {
    return acknowledged(0x5003);
}

TORVI_API int AL_LabelPrinter_ClearMSBinfo(void) {
    return acknowledged(0x5014);
}

TORVI_API int AL_LabelPrinter_SetLabelAdjust(int value) {
    return with_byte(0x5003, value);
}

TORVI_API int AL_LabelPrinter_SetReceiptType(int value) {
    return with_byte(0x5009, value);
}

TORVI_API int AL_LabelPrinter_SetPrintSpeed(int value) {
    return with_byte(0x500A, value);
}

TORVI_API int AL_LabelPrinter_SetPrintChroma(int value) {
    return with_byte(0x500B, value);
}

TORVI_API int AL_LabelPrinter_SetCheckClipType(int value) {
    return with_byte(0x501B, value);
}

TORVI_API int AL_LabelPrinter_GetMSBInfo(MsbInfo *info) {
    std::uint8_t reply[11] = {};
    const int result = AL_LabelScale_SendCmd(kBoard, 0x5013, 0, 0, nullptr, 0, reply, sizeof reply);
    if (result != 0 || info == nullptr) {
        return result;
    }
    // Big-endian: reply bytes 00 01 02 03 give 66051. Bytes missing from a short reply count as 0.
    info->value = (static_cast<std::uint32_t>(reply[0]) << 24) |
                  (static_cast<std::uint32_t>(reply[1]) << 16) | (static_cast<std::uint32_t>(reply[2]) << 8) |
                  reply[3];
    std::memset(info->text, 0, sizeof info->text);
    // Copies at most six characters and stops at the first zero byte.
    for (std::size_t i = 0; i < 6 && reply[4 + i] != 0; ++i) {
        info->text[i] = static_cast<char>(reply[4 + i]);
    }
    return 0;
}

TORVI_API int AL_LabelPrinter_GetReceiptDotWidth(void) {
    return kReceiptDots;
}

// Both paths return 0 for success, but their failures differ: USB turns anything but a positive
// write count, including empty data, into -1, while the block path passes on the sender's codes
// and numbers its blocks from 0 in each call.
TORVI_API int AL_LabelPrinter_WriteEpsonData(const uint8_t *data, int size) {
    if (g_channel_kind.load() == AL_DEVICE_USB) {
        return AL_LabelScale_Write(data, size) > 0 ? 0 : -1;
    }
    std::uint16_t sequence = 0;
    return AL_Label_SendData(0x501C, &sequence, 0, data, size);
}

TORVI_API int AL_LabelPriner_Test(void) {
    // The first and last three bytes are what AL_LabelPrinter_EnableEpsonMode sends for on and
    // off, so the two in between are received with that mode on.
    static const std::uint8_t kTest[] = {0x1B, 0x3D, 0x01, 0x12, 0x54, 0x1B, 0x3D, 0x00};
    return AL_LabelPrinter_WriteEpsonData(kTest, sizeof kTest);
}

TORVI_API int AL_LabelPrinter_EnableEpsonMode(int on) {
    // Over USB the data goes out raw, so there is no mode to switch and the call succeeds without
    // sending.
    if (g_channel_kind.load() == AL_DEVICE_USB) {
        return 0;
    }
    const std::uint8_t mode[] = {0x1B, 0x3D, static_cast<std::uint8_t>(on != 0 ? 1 : 0)};
    return AL_LabelPrinter_WriteEpsonData(mode, sizeof mode);
}

// Sends the image as separate raster commands of 24 lines each, 48 bytes per line. A size of 0
// sends just the initialise command and returns 0.
TORVI_API int AL_LabelPrinter_PrintReceipt(const uint8_t *image, int size) {
    static const std::uint8_t kInitialise[] = {0x1B, 0x40};
    static const std::uint8_t kFeedNone[] = {0x1B, 0x4A, 0x00};
    if (image == nullptr && size > 0) {
        return -6;
    }
    int result = AL_LabelPrinter_WriteEpsonData(kInitialise, sizeof kInitialise);
    if (result != 0) {
        return result;
    }
    pause_ms(100);
    const int line = (AL_LabelPrinter_GetReceiptDotWidth() + 7) / 8;
    // 48 * 24 = 1152 image bytes; with the 8-byte header a band is 1160 bytes, which takes five
    // blocks on a serial line.
    const int band = line * kBandLines;
    torvi::MallocPtr<std::uint8_t> buffer(static_cast<std::uint8_t *>(std::malloc(8 + band)));
    if (!buffer) {
        return -8;
    }
    std::uint8_t *b = buffer.get();
    // The ESC/POS raster command GS v 0: mode 0, then the width in bytes and the height in lines,
    // each low byte first. It is the same for each band, so it is written once.
    const std::uint8_t header[] = {
        0x1D,       0x76, 0x30, 0x00, static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(line >> 8),
        kBandLines, 0x00};
    std::memcpy(b, header, sizeof header);
    for (int start = 0; start < size; start += band) {
        // The header announces 24 lines even for a short last band, so the rest must be blank.
        // With 1200 bytes the second band takes 48, one line, and the other 23 lines stay white
        // instead of repeating the previous band.
        std::memset(b + 8, 0, static_cast<std::size_t>(band));
        const int take = size - start < band ? size - start : band;
        std::memcpy(b + 8, image + start, static_cast<std::size_t>(take));
        result = AL_LabelPrinter_WriteEpsonData(kFeedNone, sizeof kFeedNone);
        if (result == 0) {
            result = AL_LabelPrinter_WriteEpsonData(b, 8 + band);
        }
        // Bands already sent are not taken back, so a failure here can leave part of the receipt
        // printed.
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

}  // extern "C"
