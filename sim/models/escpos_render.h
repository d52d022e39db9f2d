// What the receipt printer's firmware draws with: the glyphs of its two fonts (rendered from fonts
// installed on the system), the character code tables, and barcodes and two-dimensional codes
// (encoded by Zint). Everything here is a dot matrix of one byte per dot, 1 dark and 0 white.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::escpos {

// A small dot matrix, rows top first.
struct Dots {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> px;  // width * height, 1 = dark

    Dots() = default;
    Dots(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h, 0) {}
    std::uint8_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
    void set(int x, int y, std::uint8_t v = 1) { px[static_cast<std::size_t>(y) * width + x] = v; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// The printer's character fonts: Font A has cells of 12 x 24 dots, Font B of 9 x 17.
struct FontCell {
    int width;
    int height;
};
inline constexpr FontCell kFontA{12, 24};
inline constexpr FontCell kFontB{9, 17};

// The font files the glyphs come from: a monospaced outline font, and a wide-coverage font for the
// characters it lacks (half-width katakana among them). Both are Debian packages.
inline constexpr const char *kTextFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline constexpr const char *kFallbackFontFile = "/usr/share/fonts/opentype/unifont/unifont.otf";
// Pixel sizes the fonts are rendered at to fill a cell of Font A (index 0) and Font B (index 1).
inline constexpr int kTextPixelSize[2] = {19, 14};
inline constexpr int kFallbackPixelSize[2] = {24, 17};

// True when the glyphs can be drawn (the fonts and the rendering library are there).
bool GlyphsAvailable();
// The glyph of a Unicode character in a cell of the font (0 Font A, 1 Font B), unscaled and plain.
// A character neither font has, and every character when no font could be loaded, is a blank cell.
const Dots &Glyph(char32_t codepoint, int font);

// Unicode of byte `byte` (0x80 to 0xFF) in the character code table `page` (the ESC t number);
// U+003F for a byte the table leaves empty or a table the printer does not have.
char32_t CodePageChar(int page, std::uint8_t byte);
bool CodePageKnown(int page);
// The international character set (ESC R n) replaces twelve ASCII characters.
char32_t InternationalChar(int set, std::uint8_t byte);

// Barcode symbologies the printer prints (the GS k numbering of its second form).
enum class Symbology { UpcA, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128 };

// The modules of a one-dimensional barcode (1 = bar), or an empty vector when the data do not
// encode (`why` then says why). `text` receives the human-readable line Zint gives for it.
std::vector<std::uint8_t> BarcodeModules(Symbology symbology, const std::string &data, std::string &text,
                                         std::string &why);
// A QR code's modules (error correction level 1 L to 4 H), or empty Dots with `why`.
Dots QrModules(const std::string &data, int level, std::string &why);
// A PDF417 symbol's modules: `columns` data columns (0 automatic), security level 0-8 (-1
// automatic); each row one module high.
Dots Pdf417Modules(const std::string &data, int columns, int security, std::string &why);
bool CodesAvailable();

}  // namespace sim::escpos
