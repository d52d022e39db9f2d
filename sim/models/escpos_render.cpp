/*
 * Turns the printer's bytes into dots. CodePageChar and InternationalChar map a byte to a Unicode
 * character, Glyph draws that character once into a font cell and keeps it, and the three Modules
 * functions run Zint on a whole string and copy the result out. Font faces and the glyph cache
 * share one lock, while the code tables have their own, so text lookup and drawing do not wait on
 * each other. Without FreeType every cell is blank, and without Zint every code comes back empty
 * with a reason in `why`.
 */
#include "escpos_render.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <iconv.h>

#if defined(TORVI_SIM_HAVE_FREETYPE)
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

#if defined(TORVI_SIM_HAVE_ZINT)
#include <zint.h>
#endif

namespace sim::escpos {
namespace {

#if defined(TORVI_SIM_HAVE_FREETYPE)
// The fonts, loaded once per process; FreeType faces are not shared between threads, so every use
// holds the lock.
struct Fonts {
    FT_Library library = nullptr;
    FT_Face text = nullptr;
    FT_Face fallback = nullptr;

    Fonts() {
        // Each failure leaves a null pointer instead of stopping the program. Without the library
        // no face is opened; with it, either face may be missing on its own, and draw_glyph treats
        // a null face as one that lacks the character.
        if (FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            return;
        }
        if (FT_New_Face(library, kTextFontFile, 0, &text) != 0) {
            text = nullptr;
        }
        if (FT_New_Face(library, kFallbackFontFile, 0, &fallback) != 0) {
            fallback = nullptr;
        }
    }
    Fonts(const Fonts &) = delete;
    Fonts &operator=(const Fonts &) = delete;
    ~Fonts() = default;  // kept to process end: glyphs may be drawn until then
};

// Draws the glyph of `face` at `pixels` into the cell, its baseline where the face's ascender and
// descender centre it vertically and its advance centred horizontally. False when the face lacks it.
bool draw_glyph(FT_Face face, int pixels, char32_t codepoint, Dots &cell) {
    if (face == nullptr) {
        return false;
    }
    const FT_UInt index = FT_Get_Char_Index(face, codepoint);
    // Index 0 is FreeType's missing-glyph box. Turning it down here lets the caller try the
    // fallback font instead of printing the box.
    if (index == 0 || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0 ||
        FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) {
        return false;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &bm = slot->bitmap;
    // FreeType gives these metrics in 1/64 pixel, so adding 32 before the shift rounds to the
    // nearest pixel: 736 (11.5 pixels) becomes 768 >> 6 = 12. The descender is negative below the
    // baseline, hence the sign change.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
    const int descender = static_cast<int>((-face->size->metrics.descender + 32) >> 6);
    // The spare rows are split above and below the text. With a cell of 24 rows, ascender 18 and
    // descender 4, the baseline is (24 - 22) / 2 + 18 = row 19. It depends on the face and not on
    // the glyph, so letters of one font line up.
    const int baseline = (cell.height - (ascender + descender)) / 2 + ascender;
    const int advance = static_cast<int>((slot->advance.x + 32) >> 6);
    const int left = (cell.width - advance) / 2 + slot->bitmap_left;
    const int top = baseline - slot->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
            // A mono bitmap packs eight pixels in a byte, leftmost in the highest bit; otherwise
            // there is one grey byte per pixel, dark from 128 up. Rows are `pitch` bytes apart,
            // which may be more than the width needs.
            const bool on = bm.pixel_mode == FT_PIXEL_MODE_MONO
                                ? ((bm.buffer[r * bm.pitch + c / 8] >> (7 - c % 8)) & 1) != 0
                                : bm.buffer[r * bm.pitch + c] >= 128;
            const int x = left + static_cast<int>(c);
            const int y = top + static_cast<int>(r);
            // A glyph larger than its cell is clipped at the edges. Dots::set does no range check,
            // so this test is what keeps writes inside `px`.
            if (on && x >= 0 && y >= 0 && x < cell.width && y < cell.height) {
                cell.set(x, y);
            }
        }
    }
    // True even if no dot was set: the face has the character, so the fallback must not be tried.
    return true;
}

Fonts &fonts() {
    static Fonts *f = new Fonts();  // never destroyed: a model thread may draw during exit
    return *f;
}
#endif

// Guards both the FreeType faces and the glyph cache. Like the fonts it is left on the heap for
// good, so a thread still drawing at exit finds it intact.
std::mutex &glyph_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}

// Keyed by character and font (0 or 1). Entries are never erased and a std::map does not move its
// nodes, which is why Glyph can hand out references that outlive the lock.
std::map<std::pair<char32_t, int>, Dots> &glyph_cache() {
    static auto *cache = new std::map<std::pair<char32_t, int>, Dots>();
    return *cache;
}

// Maps the ESC t number to an iconv converter name. Page 1 is absent because CodePageChar computes
// it directly; null means there is no converter table for the number.
const char *code_page_name(int page) {
    switch (page) {
        case 0:
            return "IBM437";
        case 2:
            return "IBM850";
        case 3:
            return "IBM860";
        case 4:
            return "IBM863";
        case 5:
            return "IBM865";
        case 13:
            return "IBM857";
        case 16:
            return "CP1252";
        case 17:
            return "IBM866";
        case 18:
            return "IBM852";
        case 19:
            return "IBM858";
        case 45:
            return "CP1250";
        case 46:
            return "CP1251";
        default:
            return nullptr;
    }
}

using PageTable = std::array<char32_t, 128>;

// The upper half of a code table through the C library's converters (a table per page, made once).
const PageTable *page_table(int page) {
    static std::mutex *lock = new std::mutex();
    static auto *tables = new std::map<int, PageTable>();
    const char *name = code_page_name(page);
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(*lock);
    auto found = tables->find(page);
    if (found != tables->end()) {
        return &found->second;
    }
    // Starting from question marks means that a byte the converter rejects, or a whole page whose
    // converter cannot be opened, still has a defined character. The table is stored either way,
    // so a failed open is not tried again.
    PageTable table{};
    table.fill(U'?');
    iconv_t cd = iconv_open("UTF-32LE", name);
    if (reinterpret_cast<std::intptr_t>(cd) != -1) {
        for (int b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b);
            std::array<unsigned char, 8> out{};
            char *inp = &in;
            auto *outp = reinterpret_cast<char *>(out.data());
            std::size_t inleft = 1;
            std::size_t outleft = out.size();
            // Puts the converter back in its initial state, so that a byte rejected earlier cannot
            // affect this one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // Accepts the result only if at least four bytes, one UTF-32 unit, were written. The
            // explicit little-endian form carries no byte order mark, and the shifts work on any
            // host: byte 0x80 of CP1252 gives AC 20 00 00, that is U+20AC, in table[0].
            if (iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1) &&
                outleft <= out.size() - 4) {
                table[b - 0x80] =
                    static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24));
            }
        }
        iconv_close(cd);
    }
    return &tables->emplace(page, table).first->second;
}

}  // namespace

// Only the text font counts; a missing fallback font still gives true. The first call may be the
// one that loads the fonts, so it takes the lock as well.
bool GlyphsAvailable() {
#if defined(TORVI_SIM_HAVE_FREETYPE)
    std::lock_guard<std::mutex> hold(glyph_lock());
    return fonts().text != nullptr;
#else
    return false;
#endif
}

// Any font number but 1 is taken as Font A, which also keeps the index into the pixel size arrays
// in range. The lock is held from lookup to insert, so two threads cannot draw with the same face
// at once.
const Dots &Glyph(char32_t codepoint, int font) {
    font = font == 1 ? 1 : 0;
    std::lock_guard<std::mutex> hold(glyph_lock());
    auto &cache = glyph_cache();
    const auto key = std::make_pair(codepoint, font);
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second;
    }
    const FontCell size = font == 1 ? kFontB : kFontA;
    Dots cell(size.width, size.height);
#if defined(TORVI_SIM_HAVE_FREETYPE)
    Fonts &f = fonts();
    // A space skips both fonts and stays blank. When neither font has the character the blank cell
    // is cached too, so the search is not repeated.
    if (codepoint != U' ' && !draw_glyph(f.text, kTextPixelSize[font], codepoint, cell)) {
        draw_glyph(f.fallback, kFallbackPixelSize[font], codepoint, cell);
    }
#else
    (void)codepoint;
#endif
    return cache.emplace(key, std::move(cell)).first->second;
}

bool CodePageKnown(int page) {
    return page == 1 || code_page_name(page) != nullptr;
}

char32_t CodePageChar(int page, std::uint8_t byte) {
    if (byte < 0x80) {
        return byte;
    }
    if (page == 1) {
        // The katakana table: half-width katakana from 0xA1 to 0xDF as in JIS X 0201.
        if (byte == 0xA0) {
            return U' ';
        }
        // The two ranges run in step: 0xB1 gives 0xFF61 + 0x10 = U+FF71, and the last byte, 0xDF,
        // gives U+FF9F.
        if (byte >= 0xA1 && byte <= 0xDF) {
            return static_cast<char32_t>(0xFF61 + (byte - 0xA1));
        }
        return U'?';
    }
    const PageTable *table = page_table(page);
    return table != nullptr ? (*table)[byte - 0x80] : U'?';
}

char32_t InternationalChar(int set, std::uint8_t byte) {
    static constexpr std::array<std::uint8_t, 12> kPlaces = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                                             0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};
    // The twelve characters of each set in the order of kPlaces.
    static constexpr std::array<std::array<char32_t, 12>, 11> kSets = {{
        {U'#', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // U.S.A.
        {U'#', U'$', U'à', U'°', U'ç', U'§', U'^', U'`', U'é', U'ù', U'è', U'¨'},   // France
        {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'`', U'ä', U'ö', U'ü', U'ß'},   // Germany
        {U'£', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // U.K.
        {U'#', U'$', U'@', U'Æ', U'Ø', U'Å', U'^', U'`', U'æ', U'ø', U'å', U'~'},   // Denmark I
        {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'é', U'ä', U'ö', U'å', U'ü'},   // Sweden
        {U'#', U'$', U'@', U'°', U'\\', U'é', U'^', U'ù', U'à', U'ò', U'è', U'ì'},  // Italy
        {U'₧', U'$', U'@', U'¡', U'Ñ', U'¿', U'^', U'`', U'¨', U'ñ', U'}', U'~'},   // Spain I
        {U'#', U'$', U'@', U'[', U'¥', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // Japan
        {U'#', U'¤', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // Norway
        {U'#', U'$', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // Denmark II
    }};
    // Set 0 equals ASCII, and an unknown set is treated the same way. In other sets only the bytes
    // in kPlaces change: in set 2, 0x5B is at index 3 and becomes Ä, while 'A' passes through.
    if (set <= 0 || set >= static_cast<int>(kSets.size())) {
        return byte;
    }
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
        if (kPlaces[i] == byte) {
            return kSets[static_cast<std::size_t>(set)][i];
        }
    }
    return byte;
}

bool CodesAvailable() {
#if defined(TORVI_SIM_HAVE_ZINT)
    return true;
#else
    return false;
#endif
}

#if defined(TORVI_SIM_HAVE_ZINT)
namespace {

// Owns one Zint symbol for the length of a call. Copying is barred because two owners would delete
// the same symbol twice.
struct Symbol {
    zint_symbol *s = ZBarcode_Create();
    Symbol() = default;
    Symbol(const Symbol &) = delete;
    Symbol &operator=(const Symbol &) = delete;
    ~Symbol() { ZBarcode_Delete(s); }
};

// Zint packs modules from the lowest bit up, the reverse of a FreeType bitmap: column 10 is bit 2
// of byte 1.
bool module(const zint_symbol *s, int row, int col) {
    return ((s->encoded_data[row][col >> 3] >> (col & 7)) & 1) != 0;
}

// The caller sets the symbology and options first, since encoding reads them. The data go in with
// their length as raw bytes, so they need not be printable.
bool encode(Symbol &sym, const std::string &data, std::string &why) {
    if (sym.s == nullptr) {
        why = "no memory for the symbol";
        return false;
    }
    sym.s->input_mode = DATA_MODE;
    const int err = ZBarcode_Encode(sym.s, reinterpret_cast<const unsigned char *>(data.data()),
                                    static_cast<int>(data.size()));
    // Zint's warnings rank below ZINT_ERROR and still leave a usable symbol, so only real errors
    // are reported.
    if (err >= ZINT_ERROR) {
        why = sym.s->errtxt;
        return false;
    }
    return true;
}

// Copies the modules out, as the symbol is deleted when the calling function returns. Each Zint
// row becomes one dot row; scaling is left to the caller.
Dots matrix(const zint_symbol *s) {
    Dots d(s->width, s->rows);
    for (int y = 0; y < s->rows; ++y) {
        for (int x = 0; x < s->width; ++x) {
            d.set(x, y, module(s, y, x) ? 1 : 0);
        }
    }
    return d;
}

}  // namespace

std::vector<std::uint8_t> BarcodeModules(Symbology symbology, const std::string &data, std::string &text,
                                         std::string &why) {
    Symbol sym;
    // Checked before the switch because the cases write through the pointer.
    if (sym.s == nullptr) {
        why = "no memory for the symbol";
        return {};
    }
    switch (symbology) {
        case Symbology::UpcA:
            sym.s->symbology = BARCODE_UPCA;
            break;
        case Symbology::UpcE:
            sym.s->symbology = BARCODE_UPCE;
            break;
        case Symbology::Ean13:
        case Symbology::Ean8:
            // With its check digit the number is checked, without it the digit is added.
            sym.s->symbology = data.size() == 13 || data.size() == 8 ? BARCODE_EANX_CHK : BARCODE_EANX;
            break;
        case Symbology::Code39:
            sym.s->symbology = BARCODE_CODE39;
            break;
        case Symbology::Itf:
            sym.s->symbology = BARCODE_C25INTER;
            break;
        case Symbology::Codabar:
            sym.s->symbology = BARCODE_CODABAR;
            break;
        case Symbology::Code93:
            sym.s->symbology = BARCODE_CODE93;
            break;
        case Symbology::Code128:
            sym.s->symbology = BARCODE_CODE128;
            break;
    }
    if (!encode(sym, data, why)) {
        return {};
    }
    // A linear code has the same bars over its whole height, so row 0 is enough and the caller
    // chooses the height. `text` is written only on success.
    std::vector<std::uint8_t> modules(static_cast<std::size_t>(sym.s->width));
    for (int x = 0; x < sym.s->width; ++x) {
        modules[static_cast<std::size_t>(x)] = module(sym.s, 0, x) ? 1 : 0;
    }
    text = reinterpret_cast<const char *>(sym.s->text);
    return modules;
}

Dots QrModules(const std::string &data, int level, std::string &why) {
    Symbol sym;
    if (sym.s == nullptr) {
        why = "no memory for the symbol";
        return {};
    }
    sym.s->symbology = BARCODE_QRCODE;
    sym.s->option_1 = level;
    return encode(sym, data, why) ? matrix(sym.s) : Dots{};
}

Dots Pdf417Modules(const std::string &data, int columns, int security, std::string &why) {
    Symbol sym;
    if (sym.s == nullptr) {
        why = "no memory for the symbol";
        return {};
    }
    // Zint reads option_1 by symbology: here it is the security level, for a QR code the error
    // correction level.
    sym.s->symbology = BARCODE_PDF417;
    sym.s->option_1 = security;
    sym.s->option_2 = columns;
    return encode(sym, data, why) ? matrix(sym.s) : Dots{};
}
#else
std::vector<std::uint8_t> BarcodeModules(Symbology, const std::string &, std::string &, std::string &why) {
    why = "built without a barcode encoder";
    return {};
}
Dots QrModules(const std::string &, int, std::string &why) {
    why = "built without a barcode encoder";
    return {};
}
Dots Pdf417Modules(const std::string &, int, int, std::string &why) {
    why = "built without a barcode encoder";
    return {};
}
#endif

}  // namespace sim::escpos
