// The label printer and the update mode of the label scale board, as parts of the board model: block
// transfers with sequence numbers (label elements, formats, background maps, fonts, ESC/POS on a
// serial line) reassembled as they came; a print (0x5004) decodes the label elements it was sent
// into the label's element list, on its own without the library's format code; MSB info and sensor
// values; ESC/POS, written straight to the board or in blocks, rendered to paper; and the firmware
// update in numbered host-frame blocks with its checksum. On USB the board in update mode leaves the
// bus and comes back as "Update-Printer" (UsbLabelBoard), and returns as the normal board after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "label_scale_board.h"
#include "receipt_printer.h"

namespace sim {

inline constexpr int kLabelReceiptDots = 384;

struct LabelElement {
    int type = 0;
    int index = 0;
    std::string text;
    bool operator==(const LabelElement &) const = default;
};

// One printed label: the elements of the last label transfer when 0x5004 came.
struct PrintedLabel {
    std::vector<LabelElement> elements;
    std::string fault;  // why the element bytes did not decode, empty when they did
};

// One block transfer as the board received it: a new one starts with sequence number 0.
struct BlockTransfer {
    std::uint16_t command = 0;
    std::uint8_t p2 = 0;
    std::vector<std::uint16_t> sequence;  // P1 of every block received, retries included
    std::vector<std::size_t> sizes;       // payload size of every block received
    Bytes data;                           // the blocks in order, a repeated number taken once
    std::string fault;                    // a number out of order
};

class LabelPrinterBoard : public BoardExtension {
  public:
    LabelPrinterBoard();

    std::vector<PrintedLabel> Labels() const;
    bool WaitForLabels(std::size_t n, std::chrono::milliseconds timeout) const;
    std::vector<BlockTransfer> Transfers() const;
    // Commands with a one-byte or empty payload (options, feed, reprint ...), in order.
    std::vector<std::pair<std::uint16_t, Bytes>> Commands() const;
    void SetMsbInfo(const Bytes &reply);  // 11 bytes
    void SetSensors(const Bytes &reply);  // 12 bytes
    // How the board answers the next blocks of any transfer, one entry a block; acknowledged after.
    enum class BlockAnswer { Ack, Refuse, Silent };
    void ScriptBlocks(std::vector<BlockAnswer> answers);
    // The next `count` host frames of this group and command go unanswered (the device information
    // query, the connect, a firmware block ...).
    void SilenceHost(int group, int command, int count = 1);
    // Fonts come in blocks under a command of the caller's choice (0x9821 unless told more).
    void AddFontCommand(std::uint16_t command);

    // ESC/POS: what was decoded, the paper since the last ESC @ , ESC = n and the self tests.
    std::vector<PrintCommand> EpsonCommands() const;
    bool WaitForEpsonCommands(std::size_t n, std::chrono::milliseconds timeout) const;
    Receipt Paper() const;
    int EpsonMode() const;
    int SelfTests() const;
    bool SavePaperPng(const std::string &path) const;
    // Each label printed from now on is also saved as DIR/label-N.png: its elements as lines of
    // text ("type.index text"), since the layout stays with the format on the host.
    void SaveLabelsTo(std::string dir);
    std::vector<std::string> SavedLabels() const;

    // The firmware update.
    bool InUpdateMode() const;
    Bytes FirmwareImage() const;  // the blocks by number, 256 bytes each
    std::vector<std::uint16_t> UpdateCommands() const;
    std::optional<std::uint16_t> Checksum() const;  // as sent; nullopt before it came
    bool ChecksumMatches() const;
    bool UpdateDone() const;
    bool WaitForUpdateDone(std::chrono::milliseconds timeout) const;
    // Runs on the board's thread when the checksum request arrives, before it is answered.
    void OnChecksum(std::function<void()> hook);

    // For UsbLabelBoard: the acknowledgement of the update request, or of the checksum, was written.
    enum class Event { None, EnteredUpdate, UpdateDone };
    Event NextEvent(std::chrono::milliseconds timeout);

    std::optional<std::optional<Bytes>> Answer(const BoardRequest &request) override;
    long RawLength(std::span<const std::uint8_t> buffered) override;
    void Raw(std::span<const std::uint8_t> bytes) override;
    void Written(const BoardRequest &request) override;

  private:
    void Block(const BoardRequest &r);
    void Epson(std::span<const std::uint8_t> bytes);
    void Apply(const PrintCommand &command);
    std::optional<Bytes> Update(const BoardRequest &r);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<PrintedLabel> labels_;
    std::string save_dir_;
    std::optional<std::pair<std::string, std::string>> label_to_save_;  // path, text
    std::vector<std::string> saved_labels_;
    std::vector<BlockTransfer> transfers_;
    std::map<std::uint16_t, std::size_t> open_transfer_;
    std::set<std::uint16_t> font_commands_ = {0x9821};
    std::deque<BlockAnswer> block_script_;
    std::map<std::pair<int, int>, int> silent_host_;  // command -> index in transfers_
    std::vector<std::pair<std::uint16_t, Bytes>> commands_;
    Bytes msb_ = {0x00, 0x01, 0x02, 0x03, 'M', 'S', 'B', '0', '1', 0x00, 0x00};
    Bytes sensors_ = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes epson_stream_;  // ESC/POS blocks waiting for the rest of a command
    std::vector<PrintCommand> epson_;
    Receipt paper_;
    int epson_mode_ = 0;
    int self_tests_ = 0;
    bool update_mode_ = false;
    std::map<int, Bytes> firmware_;
    std::vector<std::uint16_t> update_commands_;
    std::optional<std::uint16_t> checksum_;
    bool update_done_ = false;
    std::function<void()> on_checksum_;
    std::vector<Event> events_;
};

// A label scale board with its label printer on USB. On the update request it leaves the bus once its
// acknowledgement was read and comes back as "Update-Printer" after `delay` (never when none); after
// the checksum it leaves again and comes back as the normal board.
class UsbLabelBoard {
  public:
    explicit UsbLabelBoard(Terminal &terminal, UsbDeviceSpec desc = LabelScaleBoardSpec("LP000001"));
    ~UsbLabelBoard();
    UsbLabelBoard(const UsbLabelBoard &) = delete;
    UsbLabelBoard &operator=(const UsbLabelBoard &) = delete;

    LabelPrinterBoard &printer() { return *printer_; }
    // The board model of the device plugged now (normal or update device); null between the two.
    LabelScaleBoardModel *board() const;
    std::shared_ptr<UsbDevice> device() const;
    void SetUpdateDeviceDelay(std::optional<std::chrono::milliseconds> delay);
    // Plugs so far: normal board and update device.
    int NormalPlugs() const;
    int UpdatePlugs() const;
    bool WaitForNormalPlugs(int n, std::chrono::milliseconds timeout) const;
    void Unplug();

  private:
    void PlugAs(bool update);
    void Run();

    Terminal &terminal_;
    UsbDeviceSpec desc_;
    std::shared_ptr<LabelPrinterBoard> printer_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::shared_ptr<UsbDevice> device_;
    LabelScaleBoardModel *board_ = nullptr;
    std::optional<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    bool plugged_as_update_ = false;  // read by the runner only after it was set under lock_
    int normal_plugs_ = 0;
    int update_plugs_ = 0;
    bool stop_ = false;
    std::thread runner_;
};

// The board with its label printer on a serial line.
LabelScaleBoardModel &AttachSerialLabelBoard(Terminal &terminal, const std::shared_ptr<SerialPeer> &line,
                                             const std::shared_ptr<LabelPrinterBoard> &printer);

}  // namespace sim
