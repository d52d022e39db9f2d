// The receipt printer as its firmware sees it: one USB device with a printer-class interface (the
// print channel, a stream of ESC/POS commands turned into paper) and a HID interface (the status
// channel: Kb4n status queries and cancel, and status packets sent unasked while the printer works).
// Both sides check every byte themselves, without the library's frame code.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "escpos_interpreter.h"
#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

class Terminal;

inline constexpr std::uint16_t kPrinterVendorId = 0x1234;
inline constexpr std::uint16_t kReceiptPrinterProductId = 0x00E0;
inline constexpr int kPrintInterface = 0;
inline constexpr int kStatusInterface = 1;
// Dot rows one ESC d line feeds at the default line spacing.
inline constexpr int kLineRows = 30;
// Paper per receipt: 10 m at 8 dots a millimetre. Past it the printer reports paper end and drops
// what it is sent until the next cut.
inline constexpr int kMaxPaperRows = 80000;

// The printer's device: interface 0 printer class (bulk 0x81/0x02), interface 1 HID (0x83/0x04).
UsbDeviceSpec ReceiptPrinterSpec(std::string serial = "RP000001");

enum class PrintCommandKind {
    Initialise,     // ESC @
    FullCut,        // GS V 0
    PartialCut,     // GS V 1
    Speed,          // GS E n
    DrawerPulse,    // ESC q a b c
    DrawerSecond,   // ESC C a b c
    FeedLines,      // ESC d n
    Raster,         // GS v 0 m xL xH yL yH and the rows
    FeedDots,       // ESC J n
    OfflineStatus,  // DLE EOT 2
    Text,           // a run of printable bytes (its first bytes kept in `bytes`)
    Control,        // any other command the printer carries out
    Skipped,        // a command taken by its length that the printer does not print
    Unknown,        // a command the printer does not know (or a malformed one)
};

// One command as the printer decoded it from the print channel's byte stream.
struct PrintCommand {
    PrintCommandKind kind = PrintCommandKind::Unknown;
    Bytes bytes;        // the command's bytes as they came (a raster block with its rows)
    int value = 0;      // n of GS E, ESC d, ESC J, DLE EOT; m of GS v 0
    int row_bytes = 0;  // raster: bytes per dot row (xL, xH)
    int rows = 0;       // raster: dot rows (yL, yH)
    std::string fault;  // why the printer did not take it, empty when taken
    std::string name;   // "ESC !", "GS ( k", "text", ...
};

// One receipt: the paper printed between two cuts, `width` dots wide, growing downwards.
struct Receipt {
    int width = 0;
    int rows = 0;
    Bytes dots;  // rows x width / 8 bytes, most significant bit leftmost, set = dark
    bool cut = false;
    bool partial_cut = false;

    bool dot(int x, int y) const;
    int dark_dots() const;
    // The paper as text art about `columns` characters wide (two blocks of dots per character).
    std::string Art(int columns = 96) const;
};

// Writes a receipt as a 1-bit grey PNG file (a dark dot black); false when it cannot.
bool SaveReceiptPng(const Receipt &receipt, const std::string &path);
bool PngSupported();

// The printer's firmware state shared by its two interfaces; tests set its status and read what it
// printed.
class ReceiptPrinter {
  public:
    explicit ReceiptPrinter(int dots = 576);

    int dots() const { return dots_; }

    // The five status bytes the status side reports (index 0 is status byte 1).
    void SetStatusBytes(const std::array<std::uint8_t, 5> &bytes);
    std::array<std::uint8_t, 5> StatusBytes() const;
    // The answer to DLE EOT 2 on the print channel.
    void SetOfflineStatus(std::uint8_t byte);
    // After each cut and each raster block the printer works for `busy`, sending a status packet every
    // `every` with the busy bit (bit 1 of status byte 5) added, then one packet of its plain status.
    void SetWorking(std::chrono::milliseconds busy, std::chrono::milliseconds every);
    // No status packets at all.
    void SetSilent(bool silent);
    // The next `count` status packets carry a wrong check byte.
    void CorruptNextPackets(int count);
    // The next `count` Kb4n replies carry `status` instead of their own status byte (0xC1 to a cancel
    // is the firmware's "done"; to a status query it is a refusal).
    void AnswerStatus(std::uint8_t status, int count = 1);
    // Status queries are answered with a status packet in place of a Kb4n reply.
    void AnswerQueriesWithPackets(bool on);
    // The next `count` cancels are answered with a status packet first, as a working printer may
    // send one on its own just before its reply.
    void SendPacketBeforeCancelReplies(int count);
    // The next `count` starts of work are preceded by a ready packet (all status bytes clear): the
    // report of the printer's state before the work, still queued when the work began; the work's
    // own packets follow one packet interval (SetWorking's `every`) later.
    void SendReadyBeforeNextWork(int count);
    // After `blocks` more raster blocks the print side stops taking bytes until Release() (or for at
    // most `limit`), so that the host's writes back up as on a printer whose buffer is full.
    void HoldAfterRasterBlocks(int blocks, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool WaitHeld(std::chrono::milliseconds timeout) const;
    void Release();
    bool working() const;
    int packets_sent() const;
    // Status byte numbers asked for by status queries, in order; cancel commands received.
    std::vector<int> QueriedBytes() const;
    int cancels() const;

    std::vector<PrintCommand> Commands() const;
    bool WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const;
    void ClearCommands();
    // Receipts ended by a cut, oldest first, and the paper printed since the last cut.
    std::vector<Receipt> Receipts() const;
    Receipt Paper() const;
    bool WaitForReceipts(std::size_t n, std::chrono::milliseconds timeout) const;
    // The paper in progress as it grows, for a viewer that polls it: rows from `from_row` on (at
    // most `max_rows`), copied under the printer's lock and nothing else, so that the print side
    // never waits on the viewer. `receipt` counts the cuts so far: a new value means a new paper.
    struct PaperProgress {
        int receipt = 0;
        int width = 0;
        int rows = 0;       // rows on the paper now
        int first_row = 0;  // the first row in `dots`
        Bytes dots;         // (rows - first_row, at most max_rows) x width / 8 bytes
        bool paper_end = false;
    };
    PaperProgress PaperSince(int from_row, int max_rows = 4096) const;
    // True after the paper of the current receipt ran out (kMaxPaperRows), until the next cut.
    bool paper_end() const;
    // Commands the printer took and did not print, by name, with how often each came.
    std::vector<std::pair<std::string, int>> SkippedCommands() const;
    // Saves every receipt ended by a cut from now on as "<dir>/receipt-N.png".
    void SaveReceiptsTo(std::string dir);
    std::vector<std::string> SavedFiles() const;

  private:
    friend class PrintChannelModel;
    friend class PrinterStatusModel;

    // Print side: one whole command as framed by PrintCommandLength.
    std::optional<Bytes> Apply(std::span<const std::uint8_t> bytes);
    // Puts finished rows on the paper within its bound; a cut ends the receipt. Under lock_.
    void AddRows(const EscposEffect &effect);
    void Cut(bool partial, std::string &save_path, Receipt &finished);
    std::optional<Bytes> StatusAnswer(StatusKind kind, int n) const;
    void Record(PrintCommand command);
    void StartWorking();
    // The status bytes as the status side reports them now (the busy bit while working).
    std::array<std::uint8_t, 5> ReportedBytes() const;

    EscposInterpreter interpreter_;  // the print side's thread alone uses it
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::chrono::milliseconds busy_for_{0};
    std::chrono::milliseconds packet_every_{50};
    std::chrono::milliseconds hold_limit_{0};
    Clock::time_point busy_until_{};
    std::vector<int> queried_;
    std::vector<PrintCommand> commands_;
    std::vector<Receipt> receipts_;
    Receipt paper_;
    std::size_t dropped_rows_ = 0;
    std::vector<std::pair<std::string, int>> skipped_;
    std::string save_dir_;
    std::vector<std::string> saved_;
    const int dots_;
    int corrupt_packets_ = 0;
    unsigned work_generation_ = 0;  // counts the starts of work
    int packets_sent_ = 0;
    int forced_count_ = 0;
    int packets_before_cancel_replies_ = 0;
    int ready_before_work_ = 0;
    int hold_after_ = -1;  // raster blocks to take before holding; -1 none
    int cancels_ = 0;
    int cuts_ = 0;
    std::array<std::uint8_t, 5> status_{};
    std::uint8_t offline_status_ = 0x12;
    std::uint8_t forced_status_ = 0;
    bool silent_ = false;
    bool packet_answers_ = false;
    bool held_ = false;
    bool paper_end_ = false;
};

// The length of the command at the head of a print channel byte stream (0: more bytes needed); a
// command longer than kMaxCommandBytes is given whole: the print side skips it.
long PrintCommandLength(std::span<const std::uint8_t> buffered);
PrintCommand DecodePrintCommand(std::span<const std::uint8_t> command);

// The print channel: takes the byte stream apart into commands and prints them.
class PrintChannelModel : public DeviceModel {
  public:
    explicit PrintChannelModel(std::shared_ptr<ReceiptPrinter> printer);
    ~PrintChannelModel() override;
    const std::shared_ptr<ReceiptPrinter> &printer() const { return printer_; }

    // Lets the printer take and print every byte sent to it, until `deadline`; says what it had to
    // drop (empty when nothing).
    std::string Finish(Clock::time_point deadline);

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::size_t BufferLimit() const override;

  private:
    std::shared_ptr<ReceiptPrinter> printer_;
    long skip_ = 0;  // bytes of an oversized command still to drop (model thread only)
};

// The status channel: answers status queries (0xC0) and cancel (0xC1); refuses anything else, and
// sends status packets while the printer works.
class PrinterStatusModel : public DeviceModel {
  public:
    explicit PrinterStatusModel(std::shared_ptr<ReceiptPrinter> printer);
    ~PrinterStatusModel() override;

    // A status packet of the given bytes sent now (`check_ok` false: a wrong check byte).
    bool SendPacket(const std::array<std::uint8_t, 5> &bytes, bool check_ok = true);

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::optional<Bytes> Refusal(const Request &request) override;
    int ReplyReportId(const Request &request, const Bytes &reply) override;

  private:
    void SendWhileWorking(unsigned seen);

    std::shared_ptr<ReceiptPrinter> printer_;
    bool stop_ = false;  // guarded by the printer's lock
    std::thread sender_;
};

// The 8-byte status packet of five status bytes.
Bytes StatusPacket(const std::array<std::uint8_t, 5> &bytes, bool check_ok = true);
// The Kb4n reply frame of the printer (address 0x80) without report ID.
Bytes PrinterReply(std::uint8_t status, const Bytes &data = {});

// A receipt printer plugged into a terminal with both models attached.
struct ReceiptPrinterDevice {
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<ReceiptPrinter> printer;
    PrintChannelModel *print = nullptr;    // owned by the terminal, valid until the unplug
    PrinterStatusModel *status = nullptr;  // owned by the terminal, valid until the unplug
};
ReceiptPrinterDevice PlugReceiptPrinter(Terminal &terminal, int dots = 576,
                                        const UsbDeviceSpec &desc = ReceiptPrinterSpec());

}  // namespace sim
