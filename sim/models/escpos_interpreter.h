// The receipt printer's command interpreter: takes ESC/POS commands one at a time (framed by
// EscposCommandLength) and turns them into dot rows of a 384- or 576-dot thermal line, as the
// printer's firmware does: text in the two fonts with its styles, column and raster images, stored
// graphics, barcodes and two-dimensional codes, feeds and cuts. It keeps no paper of its own: every
// call hands back the rows it finished, and the printer model puts them on the paper.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "escpos_render.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// The largest raster block or graphics store the printer takes: the data of GS v 0, ESC *, GS ( L,
// GS 8 L and GS * (a full-width picture of 2,400 rows at 576 dots, about 30 cm). The print model's
// input buffer holds one such block with its header.
inline constexpr long kMaxImageBytes = 72L * 2400;
inline constexpr long kMaxCommandBytes = kMaxImageBytes + 16;

// Length of the command at the head of the bytes, from the command set's own forms: above 0 the
// command (or run of printable text) is that many bytes, 0 more bytes are needed. A command whose
// length cannot be known reaches up to the next ESC, GS, FS or DLE byte. The length may exceed
// kMaxCommandBytes when a command claims more data than the printer takes.
long EscposCommandLength(std::span<const std::uint8_t> buffered);

// The name of a command for logs ("ESC !", "GS ( k", "text"), from its first bytes.
std::string EscposCommandName(std::span<const std::uint8_t> command);

enum class CutKind { None, Full, Partial };
enum class StatusKind { None, RealTime, Transmit, AutoStatus };

// What one command did besides drawing.
struct EscposEffect {
    Bytes rows;  // finished dot rows, width / 8 bytes each, top first
    int row_count = 0;
    int blank_rows = 0;  // white rows after `rows` (a feed), not drawn out
    CutKind cut = CutKind::None;
    bool drawer_pulse = false;
    StatusKind status = StatusKind::None;  // DLE EOT n, GS r n, GS a n asked for
    int status_n = 0;
    bool initialised = false;
    bool rendered = true;  // false: taken by its length and ignored (see `note`)
    std::string note;      // why a command was not rendered
};

class EscposInterpreter {
  public:
    explicit EscposInterpreter(int dots);

    int dots() const { return dots_; }
    // Runs one whole command (as framed by EscposCommandLength).
    EscposEffect Execute(std::span<const std::uint8_t> command);
    // Prints the text line in progress, as a printer does before a cut.
    void PrintPending(EscposEffect &effect);
    // ESC @: the power-on state (the stored graphics and QR data too).
    void Reset();
    // Dot rows one ESC d line feeds now.
    int line_spacing() const { return spacing_; }
    // Out of paper the printer draws nothing until it has paper again; commands still set its state.
    void SetPaperOut(bool out) { paper_out_ = out; }

  private:
    struct Placed {
        int x;
        escpos::Dots cell;
    };

    void Text(std::span<const std::uint8_t> text, EscposEffect &e);
    void PutChar(std::uint8_t byte, EscposEffect &e);
    void PutCell(escpos::Dots cell, EscposEffect &e);
    void LineFeed(EscposEffect &e, int rows);
    void Feed(EscposEffect &e, int rows);
    // Rows drawn across the print area, aligned as text is.
    void EmitBlock(const escpos::Dots &block, EscposEffect &e, bool align = true);
    void Esc(std::span<const std::uint8_t> c, EscposEffect &e);
    void Gs(std::span<const std::uint8_t> c, EscposEffect &e);
    void Dle(std::span<const std::uint8_t> c, EscposEffect &e);
    void ColumnImage(std::span<const std::uint8_t> c, EscposEffect &e);
    void RasterImage(std::span<const std::uint8_t> c, EscposEffect &e);
    void Graphics(std::span<const std::uint8_t> params, EscposEffect &e);
    // GS * and FS q: images defined column by column, printed later by GS / and FS p.
    void DefineBitImage(std::span<const std::uint8_t> c, EscposEffect &e);
    void DefineNvImages(std::span<const std::uint8_t> c);
    void PrintStored(const escpos::Dots *image, int mode, EscposEffect &e);
    void Barcode(std::span<const std::uint8_t> c, EscposEffect &e);
    void TwoDimensional(std::span<const std::uint8_t> params, EscposEffect &e);
    int area_left() const;
    int area_width() const;
    int cell_width() const;  // of the current font, scaled, with its right spacing

    const int dots_;
    // Character and line state (ESC @ restores it).
    int font_ = 0;
    bool bold_ = false;
    int underline_ = 0;
    int width_mul_ = 1;
    int height_mul_ = 1;
    bool reverse_ = false;
    bool upside_down_ = false;
    int align_ = 0;
    int spacing_ = 30;
    int right_spacing_ = 0;
    int left_margin_ = 0;
    int print_width_ = 0;
    int code_page_ = 0;
    int intl_set_ = 0;
    std::vector<int> tabs_;  // in columns of the current font
    // Barcodes.
    int bar_height_ = 162;
    int bar_module_ = 3;
    int hri_position_ = 0;
    int hri_font_ = 0;
    // Two-dimensional codes.
    int qr_module_ = 3;
    int qr_level_ = 1;  // 1 L .. 4 H
    std::string qr_data_;
    int pdf_columns_ = 0;
    int pdf_rows_ = 0;
    int pdf_module_ = 3;
    int pdf_row_height_ = 3;
    int pdf_security_ = -1;
    std::string pdf_data_;
    // Graphics stored with GS ( L / GS 8 L for the next print command.
    escpos::Dots graphics_;
    // Images kept by key (GS ( L functions 67 and 83), the downloaded bit image (GS *) and the NV
    // bit images (FS q). NV images and graphics outlive ESC @, as they outlive a power cycle.
    std::map<int, escpos::Dots> nv_graphics_;
    std::map<int, escpos::Dots> download_graphics_;
    escpos::Dots bit_image_;
    std::vector<escpos::Dots> nv_images_;
    // Styled character cells drawn so far (a receipt uses few), by character and style.
    std::unordered_map<std::uint64_t, escpos::Dots> cells_;
    bool paper_out_ = false;
    // The line being filled.
    std::vector<Placed> line_;
    int cursor_ = 0;  // dots from the left edge of the print area
};

}  // namespace sim
