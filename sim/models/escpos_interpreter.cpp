/*
 * Cuts a printer byte stream into ESC/POS commands and turns each into dot rows, feeds, cuts,
 * drawer pulses and status requests. EscposCommandLength measures the command at the front, 0
 * meaning that more bytes are needed; Execute then expects exactly that command and dispatches on
 * its first byte. Characters and column images gather as cells in line_ until LineFeed merges them
 * into one block, while raster images, stored images and codes print that line first and go
 * straight to EmitBlock. Settings are members that last until another command or Reset changes
 * them, so commands must run in stream order.
 */
#include "escpos_interpreter.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr std::uint8_t kHt = 0x09;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kFf = 0x0C;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kFs = 0x1C;
constexpr std::uint8_t kGs = 0x1D;

bool is_prefix(std::uint8_t b) {
    return b == kEsc || b == kGs || b == kFs || b == kDle;
}

// A command whose length the command set does not give: it reaches to the next prefix byte. With
// none in sight the bytes so far are taken once there are enough of them to be sure it is noise.
long to_next_prefix(std::span<const std::uint8_t> b, std::size_t from) {
    // The index found is also the length of the unknown command. 1B 7A 41 0A 1B 40 gives 4: the
    // line feed is swallowed with the unknown command and ESC @ starts the next one.
    for (std::size_t i = from; i < b.size(); ++i) {
        if (is_prefix(b[i])) {
            return static_cast<long>(i);
        }
    }
    return b.size() >= 1024 ? static_cast<long>(b.size()) : 0;
}

// Low byte first: 2C 01 is 300. Callers check that both bytes are there before they ask.
long le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<long>(b[at] | (b[at + 1] << 8));
}

// Bytes up to and including a NUL that ends a list (ESC D, GS k form 1); `limit` bytes at most.
long to_nul(std::span<const std::uint8_t> b, std::size_t from, std::size_t limit) {
    // ESC D 08 10 00 is searched from index 2, finds the NUL at 4 and gives length 5. Without a
    // NUL the command ends after `limit` list bytes, so a missing terminator cannot hold up the
    // stream for good.
    for (std::size_t i = from; i < b.size() && i < from + limit; ++i) {
        if (b[i] == 0x00) {
            return static_cast<long>(i + 1);
        }
    }
    if (b.size() >= from + limit) {
        return static_cast<long>(from + limit);
    }
    return 0;
}

// Gives the whole length, prefix included. Fixed forms give 0 until all their bytes are buffered.
// Counted forms answer as soon as their head can be read, so the result may be larger than b, and
// the caller has to wait for the rest before executing. b[1] exists because EscposCommandLength
// checks for it.
long esc_length(std::span<const std::uint8_t> b) {
    auto fixed = [&b](long n) { return static_cast<long>(b.size()) >= n ? n : 0; };
    switch (b[1]) {
        case kFf:
        case '2':
        case '<':
        case '@':
        case 'L':
        case 'S':
        case 'i':
        case 'm':
        case 'v':
            return 2;
        case ' ':
        case '!':
        case '%':
        case '-':
        case '3':
        case '=':
        case '?':
        case 'E':
        case 'G':
        case 'J':
        case 'K':
        case 'M':
        case 'R':
        case 'T':
        case 'U':
        case 'V':
        case 'a':
        case 'd':
        case 'e':
        case 't':
        case 'u':
        case '{':
            return fixed(3);
        case '$':
        case '\\':
        case 'c':
            return fixed(4);
        case 'p':
        case 'q':
        case 'C':
            return fixed(5);
        case 'W':
            return fixed(10);
        case 'D':
            // Room for 32 tab positions and the closing NUL.
            return to_nul(b, 2, 33);
        case '(':
            return b.size() < 5 ? 0 : 5 + le16(b, 3);
        case '*': {
            if (b.size() < 5) {
                return 0;
            }
            // n counts columns, not bytes. Modes 0 and 1 send one byte per column, 32 and 33 send
            // three: 1B 2A 21 64 00 is 100 columns in mode 33, so 5 + 300 = 305 bytes.
            const long n = le16(b, 3);
            if (b[2] == 0 || b[2] == 1) {
                return 5 + n;
            }
            if (b[2] == 32 || b[2] == 33) {
                return 5 + 3 * n;
            }
            return to_next_prefix(b, 2);
        }
        case '&': {
            // ESC & y c1 c2, then for each character x and x * y bytes.
            if (b.size() < 5) {
                return 0;
            }
            const long y = b[2];
            long at = 5;
            // Each character begins with its own width, so the next one can only be found by
            // walking. With y = 3 and a single character 12 wide, the length is 5 + 1 + 36 = 42. A
            // width byte that has not arrived yet gives 0, and the walk starts afresh on the next
            // call.
            for (int c = b[3]; c <= b[4]; ++c) {
                if (static_cast<long>(b.size()) <= at) {
                    return 0;
                }
                at += 1 + b[static_cast<std::size_t>(at)] * y;
            }
            return at;
        }
        default:
            return to_next_prefix(b, 2);
    }
}

// Works to the same contract as esc_length: 0 asks for more bytes, and a counted form may report
// more than is buffered.
long gs_length(std::span<const std::uint8_t> b) {
    auto fixed = [&b](long n) { return static_cast<long>(b.size()) >= n ? n : 0; };
    switch (b[1]) {
        case ':':
        case 'c':
            return 2;
        case '!':
        case '/':
        case 'B':
        case 'E':
        case 'H':
        case 'I':
        case 'T':
        case 'a':
        case 'b':
        case 'f':
        case 'h':
        case 'r':
        case 'w':
            return fixed(3);
        case '$':
        case 'L':
        case 'P':
        case 'W':
        case '\\':
            return fixed(4);
        case '^':
            return fixed(5);
        case 'g':
            return fixed(6);
        case '(':
            return b.size() < 5 ? 0 : 5 + le16(b, 3);
        case '8':
            if (b.size() < 7) {
                return 0;
            }
            if (b[2] != 'L') {
                return to_next_prefix(b, 2);
            }
            // The count is four bytes here, low byte first, which lets this form carry more data
            // than the two-byte count of GS ( L.
            return 7 +
                   static_cast<long>(b[3] | (b[4] << 8) | (b[5] << 16) | (static_cast<unsigned>(b[6]) << 24));
        case '*':
            // x counts groups of 8 columns and y the bytes in a column: x = 2, y = 3 takes 4 + 2 *
            // 3 * 8 = 52 bytes.
            return b.size() < 4 ? 0 : 4 + static_cast<long>(b[2]) * b[3] * 8;
        case 'V':
            if (b.size() < 3) {
                return 0;
            }
            // The plain cuts are complete with three bytes. The other known forms carry one more
            // parameter, which has to be taken along or it would be read as the next command.
            switch (b[2]) {
                case 0:
                case 1:
                case 48:
                case 49:
                    return 3;
                case 65:
                case 66:
                case 97:
                case 98:
                case 103:
                case 104:
                    return fixed(4);
                default:
                    return to_next_prefix(b, 3);
            }
        case 'k':
            if (b.size() < 3) {
                return 0;
            }
            // Systems 0 to 6 end their data with a NUL; higher numbers put a count byte in front
            // of it instead, so a NUL may be part of the data.
            if (b[2] <= 6) {
                return to_nul(b, 3, 256);
            }
            return b.size() < 4 ? 0 : 4 + static_cast<long>(b[3]);
        case 'v':
            if (b.size() < 8) {
                return 0;
            }
            if (b[2] != '0') {
                return to_next_prefix(b, 2);
            }
            // Bytes per row times rows: 48 00 18 00 is 72 * 24 = 1728 bytes of dots, 1736 with the
            // head.
            return 8 + le16(b, 4) * le16(b, 6);
        default:
            return to_next_prefix(b, 2);
    }
}

long fs_length(std::span<const std::uint8_t> b) {
    auto fixed = [&b](long n) { return static_cast<long>(b.size()) >= n ? n : 0; };
    switch (b[1]) {
        case '&':
        case '.':
            return 2;
        case '!':
        case '-':
        case 'C':
        case 'W':
            return fixed(3);
        case 'S':
        case '?':
        case 'p':
            return fixed(4);
        case '2':
            // Two command bytes, two bytes of character code and the 72 bytes of a 24 x 24 dot
            // pattern.
            return fixed(76);
        case '(':
            return b.size() < 5 ? 0 : 5 + le16(b, 3);
        case 'q': {
            // FS q n, then n images of xL xH yL yH and x * y * 8 bytes.
            if (b.size() < 3) {
                return 0;
            }
            long at = 3;
            // The sizes of an image stand in front of its dots, so its four head bytes must be
            // buffered before the walk can step over it. An image with x = 2 and y = 3 moves `at`
            // on by 4 + 48. DefineNvImages takes the same steps when it reads the images.
            for (int i = 0; i < b[2]; ++i) {
                if (static_cast<long>(b.size()) < at + 4) {
                    return 0;
                }
                at +=
                    4 + le16(b, static_cast<std::size_t>(at)) * le16(b, static_cast<std::size_t>(at) + 2) * 8;
            }
            return at;
        }
        default:
            return to_next_prefix(b, 2);
    }
}

long dle_length(std::span<const std::uint8_t> b) {
    auto fixed = [&b](long n) { return static_cast<long>(b.size()) >= n ? n : 0; };
    switch (b[1]) {
        case 0x04:
            if (b.size() < 3) {
                return 0;
            }
            // Requests 7 and 8 have a further parameter byte; any other number is complete with
            // three.
            return b[2] == 7 || b[2] == 8 ? fixed(4) : 3;
        case 0x05:
            return fixed(3);
        case 0x14:
            if (b.size() < 3) {
                return 0;
            }
            switch (b[2]) {
                case 1:
                case 2:
                case 3:
                    return fixed(5);
                case 7:
                    return fixed(4);
                case 8:
                    return fixed(10);
                default:
                    return to_next_prefix(b, 3);
            }
        default:
            // A DLE that starts no real-time command is a byte the printer ignores.
            return 1;
    }
}

// Integer division repeats each source dot: with sx = 2, output columns 4 and 5 both read source
// column 2.
escpos::Dots scaled(const escpos::Dots &d, int sx, int sy) {
    escpos::Dots out(d.width * sx, d.height * sy);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            out.set(x, y, d.at(x / sx, y / sy));
        }
    }
    return out;
}

// CODE128 data of the command set's form: "{A", "{B", "{C" choose a code set ("{{" is a brace);
// in code set C each byte is a pair of digits.
std::string code128_text(std::span<const std::uint8_t> d) {
    // Reading starts in code set B. The bytes 7B 43 0C 22 select set C and then give "1234". In
    // set C values above 99 are left out, and a brace followed by an unknown letter is skipped
    // together with that letter.
    std::string out;
    char set = 'B';
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == '{' && i + 1 < d.size()) {
            const std::uint8_t next = d[++i];
            if (next == 'A' || next == 'B' || next == 'C') {
                set = static_cast<char>(next);
            } else if (next == '{') {
                out += '{';
            }
            continue;
        }
        if (set == 'C') {
            if (d[i] <= 99) {
                out += static_cast<char>('0' + d[i] / 10);
                out += static_cast<char>('0' + d[i] % 10);
            }
        } else {
            out += static_cast<char>(d[i]);
        }
    }
    return out;
}

// An image sent column by column: `columns` columns of `column_bytes` bytes each, top bit first.
escpos::Dots column_major(std::span<const std::uint8_t> d, int columns, int column_bytes) {
    escpos::Dots image(columns, column_bytes * 8);
    for (int x = 0; x < columns; ++x) {
        for (int b = 0; b < column_bytes; ++b) {
            const std::uint8_t v = d[static_cast<std::size_t>(x) * column_bytes + b];
            for (int bit = 0; bit < 8; ++bit) {
                image.set(x, b * 8 + bit, (v >> (7 - bit)) & 1);
            }
        }
    }
    return image;
}

// A raster image of `width` x `height` dots, rows of (width + 7) / 8 bytes.
escpos::Dots row_major(std::span<const std::uint8_t> d, int width, int height) {
    const int row_bytes = (width + 7) / 8;
    escpos::Dots image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v =
                d[static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x / 8)];
            image.set(x, y, (v >> (7 - x % 8)) & 1);
        }
    }
    return image;
}

}  // namespace

// Looks only at the front of the buffer and keeps no state, so it can be asked again with more
// bytes after a 0.
long EscposCommandLength(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return 0;
    }
    const std::uint8_t first = b[0];
    if (is_prefix(first)) {
        if (b.size() < 2) {
            return 0;
        }
        switch (first) {
            case kEsc:
                return esc_length(b);
            case kGs:
                return gs_length(b);
            case kFs:
                return fs_length(b);
            default:
                return dle_length(b);
        }
    }
    if (first < 0x20) {
        return 1;
    }
    // A run of printable bytes is one command.
    std::size_t n = 1;
    // Any byte below 0x20 ends the run, the prefix bytes among them; bytes from 0x80 up belong to
    // it. Text cut off by the end of the buffer simply becomes two commands, which print alike
    // because line_ carries over between them.
    while (n < b.size() && b[n] >= 0x20) {
        ++n;
    }
    return static_cast<long>(n);
}

std::string EscposCommandName(std::span<const std::uint8_t> c) {
    if (c.empty()) {
        return "nothing";
    }
    // A blank counts as not printable, so it appears as 0x20 instead of vanishing in the name.
    auto printable = [](std::uint8_t b) {
        char buf[8];
        if (b > 0x20 && b < 0x7F) {
            return std::string(1, static_cast<char>(b));
        }
        (void)std::snprintf(buf, sizeof buf, "0x%02X", b);
        return std::string(buf);
    };
    const char *prefix = nullptr;
    switch (c[0]) {
        case kEsc:
            prefix = "ESC";
            break;
        case kGs:
            prefix = "GS";
            break;
        case kFs:
            prefix = "FS";
            break;
        case kDle:
            prefix = "DLE";
            break;
        default:
            if (c[0] >= 0x20) {
                return "text";
            }
            std::string control = "control ";
            control.append(printable(c[0]));
            return control;
    }
    std::string name = prefix;
    if (c.size() > 1) {
        name.append(" ").append(printable(c[1]));
    }
    // For these the second byte does not yet tell the function, so the third is added: 1D 28 4C
    // becomes "GS ( L", 10 04 01 becomes "DLE 0x04 0x01".
    if (c.size() > 2 && (c[1] == '(' || c[1] == '8' || c[0] == kDle)) {
        name.append(" ").append(printable(c[2]));
    }
    return name;
}

EscposInterpreter::EscposInterpreter(int dots) : dots_(dots) {
    Reset();
}

// Goes back to the power-on settings and drops the line in hand without printing it. The
// nv_images_ and nv_graphics_ stores are left alone. The cell cache may stay as well, because its
// key holds every setting that shapes a cell.
void EscposInterpreter::Reset() {
    font_ = 0;
    bold_ = false;
    underline_ = 0;
    width_mul_ = 1;
    height_mul_ = 1;
    reverse_ = false;
    upside_down_ = false;
    align_ = 0;
    spacing_ = 30;
    right_spacing_ = 0;
    left_margin_ = 0;
    print_width_ = dots_;
    code_page_ = 0;
    intl_set_ = 0;
    tabs_.clear();
    // The default stops are every 8 columns from 8 to 256. Tabs count character cells, not dots;
    // the HT case multiplies them by the cell width.
    for (int t = 8; t <= 32 * 8; t += 8) {
        tabs_.push_back(t);
    }
    bar_height_ = 162;
    bar_module_ = 3;
    hri_position_ = 0;
    hri_font_ = 0;
    qr_module_ = 3;
    qr_level_ = 1;
    qr_data_.clear();
    pdf_columns_ = 0;
    pdf_rows_ = 0;
    pdf_module_ = 3;
    pdf_row_height_ = 3;
    pdf_security_ = -1;
    pdf_data_.clear();
    graphics_ = {};
    download_graphics_.clear();
    bit_image_ = {};
    line_.clear();
    cursor_ = 0;
}

// Holds the margin at least 8 dots from the right edge: a margin of 600 on a 576-dot head becomes
// 568.
int EscposInterpreter::area_left() const {
    return std::min(left_margin_, dots_ - 8);
}

// Between 8 dots and what remains right of the margin, so the area always ends on the paper.
// Wrapping, alignment and the cursor limits use this value rather than the raw settings, so GS L
// and GS W can store what they are sent.
int EscposInterpreter::area_width() const {
    return std::max(8, std::min(print_width_, dots_ - area_left()));
}

// The right spacing is enlarged together with the character: a cell 12 dots wide with spacing 2 at
// double width takes 28 dots.
int EscposInterpreter::cell_width() const {
    const escpos::FontCell f = font_ == 1 ? escpos::kFontB : escpos::kFontA;
    return (f.width + right_spacing_) * width_mul_;
}

// c must be one complete command as measured by EscposCommandLength, since the handlers index many
// parameters without checking the size again. What does not reach the paper comes back with
// rendered false and a note.
EscposEffect EscposInterpreter::Execute(std::span<const std::uint8_t> c) {
    EscposEffect e;
    if (c.empty()) {
        return e;
    }
    switch (c[0]) {
        case kEsc:
            Esc(c, e);
            break;
        case kGs:
            Gs(c, e);
            break;
        case kDle:
            Dle(c, e);
            break;
        case kFs:
            if (c.size() >= 3 && c[1] == 'q') {
                DefineNvImages(c);
            } else if (c.size() == 4 && c[1] == 'p') {
                // Images are numbered from 1. A number outside the defined ones is passed on as a
                // null pointer, which PrintStored reports.
                const auto index = static_cast<std::size_t>(c[2]);
                PrintStored(index >= 1 && index <= nv_images_.size() ? &nv_images_[index - 1] : nullptr, c[3],
                            e);
            } else {
                e.rendered = false;
                e.note = "kanji commands are not printed";
            }
            break;
        case kLf:
        case kFf:  // in standard mode a form feed prints the line as LF does
            LineFeed(e, spacing_);
            break;
        case kCr:
            break;
        case kHt: {
            const int col = cell_width() > 0 ? cursor_ / cell_width() : 0;
            // upper_bound finds the first stop strictly beyond the current column, so a cursor on
            // a stop moves to the next one. With 12-dot cells, cursor 100 is column 8 and jumps to
            // column 16, dot 192. If no stop fits in the area the cursor stays put.
            auto next = std::upper_bound(tabs_.begin(), tabs_.end(), col);
            if (next != tabs_.end() && *next * cell_width() <= area_width()) {
                cursor_ = *next * cell_width();
            }
            break;
        }
        case kCan:
            line_.clear();
            cursor_ = 0;
            break;
        default:
            if (c[0] >= 0x20) {
                Text(c, e);
            } else {
                e.rendered = false;
                e.note = "control byte without a function";
            }
            break;
    }
    return e;
}

void EscposInterpreter::Text(std::span<const std::uint8_t> text, EscposEffect &e) {
    for (std::uint8_t b : text) {
        PutChar(b, e);
    }
}

void EscposInterpreter::PutChar(std::uint8_t byte, EscposEffect &e) {
    // Without paper the character is dropped, not kept for later.
    if (paper_out_) {
        return;
    }
    // The lower half depends on the international set and the upper half on the code page. Both
    // choices end up in ch, so neither needs a place of its own in the cache key.
    const char32_t ch =
        byte < 0x80 ? escpos::InternationalChar(intl_set_, byte) : escpos::CodePageChar(code_page_, byte);
    // The fields must not overlap: a character needs 21 bits, font and emphasis one each, the
    // underline two, and each size factor four, as it goes up to 8. The right spacing comes last,
    // where it has room. A new setting that changes how a cell looks must be added here, or cells
    // drawn under the old setting would be reused.
    const std::uint64_t key =
        static_cast<std::uint64_t>(ch) | static_cast<std::uint64_t>(font_) << 21 |
        static_cast<std::uint64_t>(bold_) << 22 | static_cast<std::uint64_t>(underline_) << 23 |
        static_cast<std::uint64_t>(width_mul_) << 25 | static_cast<std::uint64_t>(height_mul_) << 29 |
        static_cast<std::uint64_t>(reverse_) << 33 | static_cast<std::uint64_t>(right_spacing_) << 34;
    if (const auto found = cells_.find(key); found != cells_.end()) {
        PutCell(found->second, e);
        return;
    }
    // Emptying the whole cache keeps its size bounded; cells still in use are drawn again on
    // demand.
    if (cells_.size() >= 4096) {
        cells_.clear();
    }
    const escpos::Dots &glyph = escpos::Glyph(ch, font_);
    // The glyph covers only the left part of the cell; the right spacing starts out white.
    escpos::Dots cell(glyph.width + right_spacing_, glyph.height);
    for (int y = 0; y < glyph.height; ++y) {
        for (int x = 0; x < glyph.width; ++x) {
            // Emphasis prints every dot twice, the second time one dot to the right.
            const bool on = glyph.at(x, y) != 0 || (bold_ && x > 0 && glyph.at(x - 1, y) != 0);
            cell.set(x, y, on ? 1 : 0);
        }
    }
    // The order of the steps shows on paper. Emphasis comes before scaling, so it thickens with
    // the character; the underline comes after, so it stays one or two dots high at any size and
    // runs through the right spacing; reversal comes last and inverts both.
    if (width_mul_ > 1 || height_mul_ > 1) {
        cell = scaled(cell, width_mul_, height_mul_);
    }
    if (underline_ > 0) {
        for (int y = cell.height - underline_; y < cell.height; ++y) {
            for (int x = 0; x < cell.width; ++x) {
                cell.set(x, y);
            }
        }
    }
    if (reverse_) {
        for (auto &p : cell.px) {
            p ^= 1;
        }
    }
    // The cell is cached first, and PutCell receives a copy of its own to move into the line.
    PutCell(cells_.emplace(key, std::move(cell)).first->second, e);
}

void EscposInterpreter::PutCell(escpos::Dots cell, EscposEffect &e) {
    if (paper_out_) {
        return;
    }
    // Only a line that already holds something is fed. On an empty line a cell that is too wide is
    // taken as it is, and LineFeed crops it to the print area.
    if (cursor_ + cell.width > area_width() && !line_.empty()) {
        // The line is full: it prints, and the character starts the next one.
        LineFeed(e, spacing_);
    }
    // The position is read after the possible feed, because LineFeed puts the cursor back to 0.
    const int x = cursor_;
    cursor_ += cell.width;
    line_.push_back({x, std::move(cell)});
}

void EscposInterpreter::LineFeed(EscposEffect &e, int rows) {
    int height = 0;
    int extent = 0;
    for (const auto &p : line_) {
        height = std::max(height, p.cell.height);
        extent = std::max(extent, p.x + p.cell.width);
    }
    // Nothing to draw: the whole pitch becomes white rows, and a cursor moved by a tab or ESC $
    // still returns to 0.
    if (height == 0) {
        Feed(e, rows);
        cursor_ = 0;
        return;
    }
    escpos::Dots block(std::min(extent, area_width()), height);
    for (const auto &p : line_) {
        // Characters of different heights stand on one baseline at the bottom of the line.
        const int top = height - p.cell.height;
        for (int y = 0; y < p.cell.height; ++y) {
            for (int x = 0; x < p.cell.width && p.x + x < block.width; ++x) {
                // Only black dots are copied, so where a cursor move makes cells overlap, both
                // remain visible.
                if (p.cell.at(x, y) != 0) {
                    block.set(p.x + x, top + y);
                }
            }
        }
    }
    if (upside_down_) {
        // Reversing the whole run of dots turns the block by 180 degrees: the first dot, top left,
        // becomes the last, bottom right.
        std::reverse(block.px.begin(), block.px.end());
    }
    line_.clear();
    cursor_ = 0;
    EmitBlock(block, e);
    Feed(e, rows - height);
}

// Images, codes and cuts call this first, so text sent before them stays above them on the paper.
void EscposInterpreter::PrintPending(EscposEffect &effect) {
    if (!line_.empty()) {
        LineFeed(effect, spacing_);
    }
}

// Only counts rows; EmitBlock draws them when something follows. Zero and negative amounts do
// nothing, which LineFeed and ESC d depend on.
void EscposInterpreter::Feed(EscposEffect &e, int rows) {
    if (rows > 0 && !paper_out_) {
        e.blank_rows += rows;
    }
}

void EscposInterpreter::EmitBlock(const escpos::Dots &block, EscposEffect &e, bool align) {
    if (block.empty() || paper_out_) {
        return;
    }
    // White rows fed before the block are drawn out now; a feed at the end stays a count.
    e.rows.resize(
        e.rows.size() + static_cast<std::size_t>(e.blank_rows) * static_cast<std::size_t>(dots_ / 8), 0);
    e.row_count += e.blank_rows;
    e.blank_rows = 0;
    // A block wider than the print area is cropped at its right edge. In an area of 576 dots a
    // block of 200 starts 188 dots in when centred and 376 when set right.
    const int width = std::min(block.width, area_width());
    int left = area_left();
    if (align && align_ == 1) {
        left += (area_width() - width) / 2;
    } else if (align && align_ == 2) {
        left += area_width() - width;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(dots_ / 8);
    // The row pointers below are taken after this resize, since growing the vector may move its
    // storage.
    const std::size_t at = e.rows.size();
    e.rows.resize(at + row_bytes * static_cast<std::size_t>(block.height), 0);
    for (int y = 0; y < block.height; ++y) {
        std::uint8_t *row = e.rows.data() + at + static_cast<std::size_t>(y) * row_bytes;
        // The source steps by the full block width, even when only the cropped `width` is copied.
        const std::uint8_t *src = block.px.data() + static_cast<std::size_t>(y) * block.width;
        for (int x = 0; x < width && left + x < dots_; ++x) {
            if (src[x] != 0) {
                // The block has one value per dot, the output eight dots per byte: dot 19 becomes
                // bit 0x10 of the row's third byte.
                row[(left + x) / 8] |= static_cast<std::uint8_t>(0x80 >> ((left + x) % 8));
            }
        }
    }
    e.row_count += block.height;
}

void EscposInterpreter::Esc(std::span<const std::uint8_t> c, EscposEffect &e) {
    const std::uint8_t k = c[1];
    const int n = c.size() > 2 ? c[2] : 0;
    switch (k) {
        case '@':
            Reset();
            e.initialised = true;
            break;
        case '!':
            // One byte sets all five attributes, so a clear bit switches its attribute off: 0x38
            // means emphasis at double height and width, in font A and without underline.
            font_ = n & 0x01;
            bold_ = (n & 0x08) != 0;
            height_mul_ = (n & 0x10) != 0 ? 2 : 1;
            width_mul_ = (n & 0x20) != 0 ? 2 : 1;
            underline_ = (n & 0x80) != 0 ? 1 : 0;
            break;
        case 'E':
        case 'G':
            bold_ = (n & 0x01) != 0;
            break;
        case '-':
            // Takes the number itself or its digit character, as several other commands here do;
            // anything else switches the underline off.
            underline_ = (n == 1 || n == '1') ? 1 : (n == 2 || n == '2') ? 2 : 0;
            break;
        case 'M':
            font_ = (n == 1 || n == '1') ? 1 : 0;
            break;
        case 'a':
            // '1' (49) and 1 both mean centred. The clamp keeps other values within the three
            // alignments EmitBlock tells apart.
            align_ = n >= '0' ? n - '0' : n;
            align_ = std::clamp(align_, 0, 2);
            break;
        case '{':
            upside_down_ = (n & 0x01) != 0;
            break;
        case '2':
            spacing_ = 30;
            break;
        case '3':
            spacing_ = n;
            break;
        case ' ':
            right_spacing_ = n;
            break;
        case 't':
            code_page_ = n;
            // The page number is kept either way; the note only makes the unknown page visible to
            // the caller.
            if (!escpos::CodePageKnown(n)) {
                e.note = "code page " + std::to_string(n) + " is not in this printer";
            }
            break;
        case 'R':
            intl_set_ = n;
            break;
        case 'd':
            // The line in hand prints and counts as the first of the n lines.
            if (line_.empty()) {
                // With n = 3 and spacing 30, an empty line feeds 90 rows, while a line in hand
                // takes 30 and is followed by 60. With n = 0 the line prints without extra rows,
                // as the negative rest is ignored.
                Feed(e, n * spacing_);
            } else {
                LineFeed(e, n > 0 ? spacing_ : 0);
                Feed(e, (n - 1) * spacing_);
            }
            break;
        case 'J':
            if (!line_.empty()) {
                LineFeed(e, n);
            } else {
                Feed(e, n);
            }
            break;
        case '$':
            cursor_ = std::min(static_cast<int>(c[2] | (c[3] << 8)), area_width());
            break;
        case '\\': {
            // The distance is signed: F6 FF is -10 and moves the cursor left, though never past
            // the start of the area.
            const auto rel = static_cast<std::int16_t>(c[2] | (c[3] << 8));
            cursor_ = std::clamp(cursor_ + rel, 0, area_width());
            break;
        }
        case 'D':
            tabs_.clear();
            for (std::size_t i = 2; i < c.size() && c[i] != 0; ++i) {
                // The HT case searches this list with upper_bound, which needs ascending order, so
                // a stop that does not lie beyond the previous one is left out. ESC D followed
                // directly by NUL removes all stops.
                if (tabs_.empty() || c[i] > tabs_.back()) {
                    tabs_.push_back(c[i]);
                }
            }
            break;
        case '*':
            // esc_length cuts unknown modes at the next prefix byte, so their column count does
            // not vouch for the data and must not reach ColumnImage.
            if (c.size() >= 5 && (c[2] == 0 || c[2] == 1 || c[2] == 32 || c[2] == 33)) {
                ColumnImage(c, e);
            } else {
                e.rendered = false;
                e.note = "unknown command, skipped to the next command";
            }
            break;
        case 'p':
        case 'q':
            e.drawer_pulse = true;
            break;
        case 'C':
            break;  // the drawer's second sequence on this printer
        case 'i':
        case 'm':
            PrintPending(e);
            e.cut = k == 'i' ? CutKind::Full : CutKind::Partial;
            break;
        case 'c':
        case '=':
        case '%':
        case '&':
        case '?':
        case 'U':
        case 'V':
        case 'T':
        case 'L':
        case 'S':
        case 'W':
        case kFf:
        case 'K':
        case 'e':
        case 'u':
        case 'v':
        case '<':
        case '(':
            // These commands matter for their length only: taking them whole keeps their
            // parameters from being printed as text.
            e.rendered = false;
            e.note = "taken without effect on the paper";
            break;
        default:
            e.rendered = false;
            e.note = "unknown command, skipped to the next command";
            break;
    }
}

void EscposInterpreter::ColumnImage(std::span<const std::uint8_t> c, EscposEffect &e) {
    const int m = c[2];
    const int n = static_cast<int>(c[3] | (c[4] << 8));
    // 8-dot images print each dot three rows high; single density doubles each column.
    const bool tall = m == 32 || m == 33;
    const int bytes_per_column = tall ? 3 : 1;
    // 100 columns in mode 0 become 200 dots wide and 8 * 3 = 24 high; in mode 33 they stay 100
    // wide with 24 dots of their own.
    const int sx = (m == 0 || m == 32) ? 2 : 1;
    const int sy = tall ? 1 : 3;
    escpos::Dots image(n, 8 * bytes_per_column);
    for (int x = 0; x < n; ++x) {
        for (int b = 0; b < bytes_per_column; ++b) {
            const std::uint8_t v = c[5 + static_cast<std::size_t>(x) * bytes_per_column + b];
            for (int bit = 0; bit < 8; ++bit) {
                image.set(x, b * 8 + bit, (v >> (7 - bit)) & 1);
            }
        }
    }
    // The image joins the line as a cell, like a character, so text and column images can stand
    // side by side, and the next line feed prints them.
    PutCell(scaled(image, sx, sy), e);
}

void EscposInterpreter::RasterImage(std::span<const std::uint8_t> c, EscposEffect &e) {
    // The mask maps the digits '0' to '3' onto 0 to 3. Bit 0 doubles the width and bit 1 the
    // height.
    const int m = c[3] & 0x03;
    const int xb = static_cast<int>(c[4] | (c[5] << 8));
    const int yr = static_cast<int>(c[6] | (c[7] << 8));
    // Checked before PrintPending, so an empty block leaves the line in hand as it is.
    if (xb == 0 || yr == 0) {
        e.rendered = false;
        e.note = "raster block without dots";
        return;
    }
    escpos::Dots image(xb * 8, yr);
    for (int y = 0; y < yr; ++y) {
        for (int x = 0; x < xb * 8; ++x) {
            const std::uint8_t v = c[8 + static_cast<std::size_t>(y) * xb + static_cast<std::size_t>(x / 8)];
            image.set(x, y, (v >> (7 - x % 8)) & 1);
        }
    }
    PrintPending(e);
    EmitBlock(m == 0 ? image : scaled(image, (m & 1) + 1, (m & 2) != 0 ? 2 : 1), e);
}

// Serves both GS ( L and GS 8 L: the callers cut off the head with its different count sizes, so p
// begins alike for either.
void EscposInterpreter::Graphics(std::span<const std::uint8_t> p, EscposEffect &e) {
    // p: m fn [parameters], m = 48.
    if (p.size() < 2 || p[0] != 48) {
        e.rendered = false;
        e.note = "graphics function not printed";
        return;
    }
    const int fn = p[1];
    if (fn == 2 || fn == 50) {
        PrintPending(e);
        // Printing uses up the buffered graphics; a second print with nothing new stored adds no
        // rows, because EmitBlock skips an empty block.
        EmitBlock(graphics_, e);
        graphics_ = {};
        return;
    }
    // Function 67 stores in nv_graphics_, which Reset keeps, and 83 in download_graphics_, which
    // Reset empties. The key bytes 47 31 become 0x4731, formed just as in the print functions 69
    // and 85, and storing under a used key replaces the image.
    if ((fn == 67 || fn == 83) && p.size() >= 10 && p[2] == 48) {
        // a kc1 kc2 b xL xH yL yH c d...: one colour plane kept under the key kc1 kc2.
        const int key = p[3] << 8 | p[4];
        const int w = static_cast<int>(p[6] | (p[7] << 8));
        const int h = static_cast<int>(p[8] | (p[9] << 8));
        // Eleven bytes come before the dots. An image of 20 x 10 has 3 bytes per row, so p must
        // hold at least 11 + 30 = 41 bytes for row_major to read.
        if (w == 0 || h == 0 || p.size() < 11 + static_cast<std::size_t>((w + 7) / 8) * h) {
            e.rendered = false;
            e.note = "graphics data shorter than their size";
            return;
        }
        (fn == 67 ? nv_graphics_ : download_graphics_)[key] = row_major(p.subspan(11), w, h);
        return;
    }
    if ((fn == 69 || fn == 85) && p.size() >= 6) {
        // kc1 kc2 x y: the kept graphics at once or twice the size.
        const auto &kept = fn == 69 ? nv_graphics_ : download_graphics_;
        const auto found = kept.find(p[2] << 8 | p[3]);
        if (found == kept.end()) {
            e.rendered = false;
            e.note = "no graphics kept under that key";
            return;
        }
        // Comes after the lookup, so an unknown key leaves the text line untouched.
        PrintPending(e);
        EmitBlock(scaled(found->second, p[4] == 2 ? 2 : 1, p[5] == 2 ? 2 : 1), e);
        return;
    }
    if (fn == 112 && p.size() >= 10) {
        // a bx by c xL xH yL yH d1...dk, one colour plane of a raster image.
        const int bx = p[3] == 2 ? 2 : 1;
        const int by = p[4] == 2 ? 2 : 1;
        const int w = static_cast<int>(p[6] | (p[7] << 8));
        const int h = static_cast<int>(p[8] | (p[9] << 8));
        const int row_bytes = (w + 7) / 8;
        if (w == 0 || h == 0 || p.size() < 10 + static_cast<std::size_t>(row_bytes) * h) {
            e.rendered = false;
            e.note = "graphics data shorter than their size";
            return;
        }
        // The sizes are checked first; another colour is then dropped without a note, and the
        // graphics stored before stay in the buffer.
        if (p[5] != 49) {
            return;  // a second colour is not on a thermal printer
        }
        escpos::Dots image(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v =
                    p[10 + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x / 8)];
                image.set(x, y, (v >> (7 - x % 8)) & 1);
            }
        }
        // Only stores, already enlarged, and replaces what was there; function 2 or 50 brings it
        // onto the paper.
        graphics_ = (bx > 1 || by > 1) ? scaled(image, bx, by) : image;
        return;
    }
    e.rendered = false;
    e.note = "graphics function " + std::to_string(fn) + " not printed";
}

void EscposInterpreter::DefineBitImage(std::span<const std::uint8_t> c, EscposEffect &e) {
    // GS * x y d...: x * 8 columns of y bytes.
    const int columns = c[2] * 8;
    const int column_bytes = c[3];
    if (columns == 0 || column_bytes == 0) {
        e.rendered = false;
        e.note = "downloaded bit image without dots";
        return;
    }
    // x = 2 and y = 3 make an image 16 dots wide and 24 high from the 48 bytes after the head. GS
    // / prints it until it is replaced or Reset clears it.
    bit_image_ = column_major(c.subspan(4), columns, column_bytes);
}

void EscposInterpreter::DefineNvImages(std::span<const std::uint8_t> c) {
    // FS q n, then n images of xL xH yL yH (x * 8 columns of y bytes) and their columns; the images
    // defined before are replaced.
    nv_images_.clear();
    std::size_t at = 3;
    for (int i = 0; i < c[2]; ++i) {
        // The width is sent in groups of 8 columns, the height in bytes of 8 dots. `at` has to
        // move exactly as in fs_length, or the next image's head would be read from the middle of
        // these dots.
        const int columns = static_cast<int>(c[at] | (c[at + 1] << 8)) * 8;
        const int column_bytes = static_cast<int>(c[at + 2] | (c[at + 3] << 8));
        at += 4;
        nv_images_.push_back(column_major(c.subspan(at), columns, column_bytes));
        at += static_cast<std::size_t>(columns) * static_cast<std::size_t>(column_bytes);
    }
}

// Shared by FS p and GS /. A null pointer stands for an unknown number and an empty image for one
// never defined; both give the same note.
void EscposInterpreter::PrintStored(const escpos::Dots *image, int mode, EscposEffect &e) {
    if (image == nullptr || image->empty()) {
        e.rendered = false;
        e.note = "no image defined to print";
        return;
    }
    const int m = mode >= '0' ? mode - '0' : mode;
    PrintPending(e);
    EmitBlock(m == 0 ? *image : scaled(*image, (m & 1) + 1, (m & 2) != 0 ? 2 : 1), e);
}

void EscposInterpreter::Barcode(std::span<const std::uint8_t> c, EscposEffect &e) {
    const int m = c[2];
    std::span<const std::uint8_t> data;
    int kind = m;
    if (m <= 6) {
        // The closing NUL is not data. It is missing when to_nul gave up at its limit, hence the
        // look at the last byte.
        data = c.subspan(3, c.size() - 3 - (c.back() == 0 ? 1 : 0));
    } else {
        data = c.subspan(4, c[3]);
        // The counted form numbers its systems from 65: 65 is entry 0 of kKinds and 73 is entry 8,
        // CODE128. Numbers 7 to 64 turn negative and are refused below.
        kind = m - 65;
    }
    static constexpr escpos::Symbology kKinds[] = {
        escpos::Symbology::UpcA,    escpos::Symbology::UpcE,   escpos::Symbology::Ean13,
        escpos::Symbology::Ean8,    escpos::Symbology::Code39, escpos::Symbology::Itf,
        escpos::Symbology::Codabar, escpos::Symbology::Code93, escpos::Symbology::Code128};
    if (kind < 0 || kind > 8 || (m <= 6 && kind > 6)) {
        e.rendered = false;
        e.note = "barcode system " + std::to_string(m) + " not printed";
        return;
    }
    const escpos::Symbology sym = kKinds[kind];
    std::string text(data.begin(), data.end());
    if (sym == escpos::Symbology::Code128) {
        text = code128_text(data);
    } else if (sym == escpos::Symbology::Code39 && text.size() >= 2 && text.front() == '*' &&
               text.back() == '*') {
        // Asterisks are the start and stop characters of Code 39, so "*ABC*" is passed on as
        // "ABC".
        text = text.substr(1, text.size() - 2);
    }
    std::string hri;
    std::string why;
    const std::vector<std::uint8_t> modules = escpos::BarcodeModules(sym, text, hri, why);
    // No modules means the data could not be encoded; `why` has the reason. The text line is not
    // printed in that case.
    if (modules.empty()) {
        e.rendered = false;
        e.note = "barcode not printed: " + why;
        return;
    }
    PrintPending(e);
    const int module = std::clamp(bar_module_, 1, 6);
    // Each module becomes `module` dot columns: the 95 modules of an EAN-13 at width 3 make 285
    // dots.
    escpos::Dots bars(static_cast<int>(modules.size()) * module, std::max(1, bar_height_));
    for (int x = 0; x < bars.width; ++x) {
        if (modules[static_cast<std::size_t>(x / module)] != 0) {
            for (int y = 0; y < bars.height; ++y) {
                bars.set(x, y);
            }
        }
    }
    // A code that is too wide is left out, since EmitBlock would crop it and a barcode without its
    // right end cannot be scanned.
    if (bars.width > area_width()) {
        e.rendered = false;
        e.note = "barcode wider than the print area";
        return;
    }
    auto hri_line = [&]() {
        const escpos::FontCell f = hri_font_ == 1 ? escpos::kFontB : escpos::kFontA;
        escpos::Dots line(static_cast<int>(hri.size()) * f.width, f.height);
        for (std::size_t i = 0; i < hri.size(); ++i) {
            const escpos::Dots &g = escpos::Glyph(static_cast<unsigned char>(hri[i]), hri_font_);
            for (int y = 0; y < g.height; ++y) {
                for (int x = 0; x < g.width; ++x) {
                    line.set(static_cast<int>(i) * f.width + x, y, g.at(x, y));
                }
            }
        }
        return line;
    };
    // The readable line sits centred under (or over) the bars.
    auto centred = [&](const escpos::Dots &line) {
        // The block is as wide as the bars, so EmitBlock shifts both by the same amount under any
        // alignment.
        escpos::Dots out(bars.width, line.height);
        const int off = std::max(0, (bars.width - line.width) / 2);
        for (int y = 0; y < line.height; ++y) {
            for (int x = 0; x < line.width && off + x < out.width; ++x) {
                out.set(off + x, y, line.at(x, y));
            }
        }
        return out;
    };
    // 1 puts the readable text above the bars, 2 below and 3 both; the digit characters mean the
    // same. With other values only the bars print.
    const int pos = hri_position_ >= '0' ? hri_position_ - '0' : hri_position_;
    if ((pos == 1 || pos == 3) && !hri.empty()) {
        EmitBlock(centred(hri_line()), e);
    }
    EmitBlock(bars, e);
    if ((pos == 2 || pos == 3) && !hri.empty()) {
        EmitBlock(centred(hri_line()), e);
    }
}

// The codes are built over several commands: sizes, level and data are stored in members, and
// function 81 draws from them. The data stays afterwards, so a second 81 prints the same code
// again.
void EscposInterpreter::TwoDimensional(std::span<const std::uint8_t> p, EscposEffect &e) {
    // p: cn fn [parameters].
    if (p.size() < 2) {
        e.rendered = false;
        e.note = "two-dimensional code function without parameters";
        return;
    }
    const int cn = p[0];
    const int fn = p[1];
    const int n = p.size() > 2 ? p[2] : 0;
    auto print = [&](const escpos::Dots &modules, int mw, int mh, const std::string &why) {
        if (modules.empty()) {
            e.rendered = false;
            e.note = "code not printed: " + why;
            return;
        }
        // The text line is printed before the width check, so it is out even if the code proves
        // too wide.
        PrintPending(e);
        const escpos::Dots code = scaled(modules, mw, mh);
        if (code.width > area_width()) {
            e.rendered = false;
            e.note = "code wider than the print area";
            return;
        }
        EmitBlock(code, e);
    };
    if (cn == 49) {  // QR code
        switch (fn) {
            case 65:
                return;  // model 1 or 2: Zint draws model 2
            case 67:
                qr_module_ = std::clamp(n, 1, 16);
                return;
            case 69:
                // The parameters 48 to 51 become levels 1 to 4, and anything outside is pulled to
                // the nearer end.
                qr_level_ = std::clamp(n - 48, 0, 3) + 1;
                return;
            case 80:
                // The data follows cn, fn and one more byte. The min keeps the start inside p when
                // that byte is absent, which leaves the data empty.
                qr_data_.assign(p.begin() + static_cast<long>(std::min<std::size_t>(3, p.size())), p.end());
                return;
            case 81: {
                std::string why;
                const escpos::Dots modules = escpos::QrModules(qr_data_, qr_level_, why);
                print(modules, qr_module_, qr_module_, why);
                return;
            }
            default:
                break;
        }
    } else if (cn == 48) {  // PDF417
        switch (fn) {
            case 65:
                pdf_columns_ = std::clamp(n, 0, 30);
                return;
            case 66:
                pdf_rows_ = n;
                return;
            case 67:
                pdf_module_ = std::clamp(n, 1, 8);
                return;
            case 68:
                pdf_row_height_ = std::clamp(n, 2, 8);
                return;
            case 69:
                // Only the form 48 carries a level digit: '2' gives 2. Other forms return to -1,
                // the value Reset sets.
                pdf_security_ = (n == 48 && p.size() > 3) ? std::clamp(p[3] - 48, 0, 8) : -1;
                return;
            case 70:
                return;
            case 80:
                pdf_data_.assign(p.begin() + static_cast<long>(std::min<std::size_t>(3, p.size())), p.end());
                return;
            case 81: {
                std::string why;
                const escpos::Dots modules =
                    escpos::Pdf417Modules(pdf_data_, pdf_columns_, pdf_security_, why);
                // The row height is counted in modules, so the default 3 and 3 give rows 9 dots
                // high.
                print(modules, pdf_module_, pdf_module_ * pdf_row_height_, why);
                return;
            }
            default:
                break;
        }
    }
    e.rendered = false;
    e.note =
        "two-dimensional code " + std::to_string(cn) + " function " + std::to_string(fn) + " not printed";
}

void EscposInterpreter::Gs(std::span<const std::uint8_t> c, EscposEffect &e) {
    const std::uint8_t k = c[1];
    const int n = c.size() > 2 ? c[2] : 0;
    switch (k) {
        case '!':
            // The high half is the width and the low half the height, each one less than the
            // factor: 0x11 doubles both, 0x77 gives 8 by 8.
            width_mul_ = ((n >> 4) & 0x07) + 1;
            height_mul_ = (n & 0x07) + 1;
            break;
        case 'B':
            reverse_ = (n & 0x01) != 0;
            break;
        case 'L':
            // Stored as sent; area_left() applies the limits at the time of use.
            left_margin_ = static_cast<int>(c[2] | (c[3] << 8));
            break;
        case 'W':
            print_width_ = static_cast<int>(c[2] | (c[3] << 8));
            break;
        case 'V':
            // Forms 65/66 (and 103/104) feed to the cutter position first.
            PrintPending(e);
            if (c.size() == 4 && (c[2] == 65 || c[2] == 66 || c[2] == 103 || c[2] == 104)) {
                Feed(e, c[3]);
            }
            e.cut = (c[2] == 0 || c[2] == 48 || c[2] == 65 || c[2] == 97 || c[2] == 103) ? CutKind::Full
                                                                                         : CutKind::Partial;
            break;
        case 'v':
            if (c.size() >= 8 && c[2] == '0') {
                RasterImage(c, e);
            } else {
                e.rendered = false;
                e.note = "unknown command, skipped to the next command";
            }
            break;
        case '(':
            if (c[2] == 'L') {
                // The five bytes skipped are GS, the bracket, the letter and the two count bytes;
                // the GS 8 L form below has four count bytes and skips seven.
                Graphics(c.subspan(5), e);
            } else if (c[2] == 'k') {
                TwoDimensional(c.subspan(5), e);
            } else {
                e.rendered = false;
                e.note = "taken without effect on the paper";
            }
            break;
        case '8':
            if (c.size() >= 7 && c[2] == 'L') {
                Graphics(c.subspan(7), e);
            } else {
                e.rendered = false;
                e.note = "unknown command, skipped to the next command";
            }
            break;
        case 'k':
            Barcode(c, e);
            break;
        case 'h':
            bar_height_ = std::max(1, n);
            break;
        case 'w':
            bar_module_ = n;
            break;
        case 'H':
            hri_position_ = n;
            break;
        case 'f':
            hri_font_ = (n == 1 || n == '1') ? 1 : 0;
            break;
        case 'r':
            // A status request puts nothing on paper; its kind and number go back in the effect,
            // and answering is left to the caller.
            e.status = StatusKind::Transmit;
            e.status_n = n;
            break;
        case 'a':
            e.status = StatusKind::AutoStatus;
            e.status_n = n;
            break;
        case 'E':
            break;  // print speed: no effect on the dots
        case '*':
            DefineBitImage(c, e);
            break;
        case '/':
            PrintStored(&bit_image_, n, e);
            break;
        default:
            e.rendered = false;
            e.note = "taken without effect on the paper";
            break;
    }
}

void EscposInterpreter::Dle(std::span<const std::uint8_t> c, EscposEffect &e) {
    // dle_length gives 1 for a DLE that starts no known request, so such a byte arrives here
    // alone.
    if (c.size() < 3) {
        e.rendered = false;
        e.note = "lone DLE ignored";
        return;
    }
    if (c[1] == 0x04) {
        e.status = StatusKind::RealTime;
        e.status_n = c[2];
    } else if (c[1] == 0x14 && c[2] == 1) {
        e.drawer_pulse = true;
    } else {
        e.rendered = false;
        e.note = "real-time request without effect on the paper";
    }
}

}  // namespace sim
