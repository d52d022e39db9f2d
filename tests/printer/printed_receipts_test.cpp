// Receipts from an ESC/POS encoder nobody here wrote (an npm package, installed by the test step)
// and a few hand-made command streams, printed by the simulated printer through the library and
// checked on the paper: text against glyphs FreeType renders from the same font files, barcodes
// and QR codes read back with zbarimg, pictures dot for dot; malformed streams end with a defined
// result and bounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "printer_fixture.h"
#include "sim/models/escpos_interpreter.h"

namespace printer_test {
namespace {

// The directory serves both ways: PrintFile reads the encoder's .bin streams from it, and Decode
// writes its .png files beside them, so it has to be writable.
const std::string kReceipts = TORVI_ESCPOS_RECEIPTS;

// A file that cannot be opened gives empty Bytes and no error here; PrintFile turns the empty
// stream into a test failure.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A one-byte-per-dot picture of a region of the paper.
using Dots = sim::escpos::Dots;

// Dot (x0, y0) of the paper becomes (0, 0) of the result, so an expected picture can be built
// without knowing where on the receipt it sits.
Dots region(const sim::Receipt &r, int x0, int y0, int w, int h) {
    Dots d(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            d.set(x, y, r.dot(x0 + x, y0 + y) ? 1 : 0);
        }
    }
    return d;
}

// The dark part of a picture, cut to its bounding box.
Dots tight(const Dots &d) {
    // The minima start past the far edges and the maxima at -1, so the first dark dot replaces all
    // four. Dark dots at (3, 2) and (5, 2) alone leave x0 = 3, x1 = 5, y0 = y1 = 2.
    int x0 = d.width, y0 = d.height, x1 = -1, y1 = -1;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            if (d.at(x, y) != 0) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        }
    }
    // x1 still at -1 means no dark dot was found; the box would have a negative size, so an empty
    // picture is returned instead.
    if (x1 < 0) {
        return {};
    }
    // Both corners are inside the box, hence the + 1: columns 3 to 5 make a picture 3 wide.
    Dots out(x1 - x0 + 1, y1 - y0 + 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            out.set(x - x0, y - y0, d.at(x, y));
        }
    }
    return out;
}

// Pictures are compared as text so that a failed EXPECT_EQ shows both of them. The newline after
// each row makes pictures of different widths differ even when their dots run the same.
std::string art(const Dots &d) {
    std::string s;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            s += d.at(x, y) != 0 ? '#' : '.';
        }
        s += '\n';
    }
    return s;
}

// The glyph as FreeType renders it in one bit a dot from the same font file at the same size, in
// the font the printer would take it from.
Dots freetype_glyph(char32_t ch, int font) {
    // The library and both faces are set up on the first call and kept for the rest of the
    // process, so later glyphs cost no file access. Each call sets the pixel size again because
    // the faces are shared between sizes.
    static FT_Library library = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    static FT_Face text = nullptr;
    static FT_Face fallback = nullptr;
    if (text == nullptr) {
        FT_New_Face(library, sim::escpos::kTextFontFile, 0, &text);
        FT_New_Face(library, sim::escpos::kFallbackFontFile, 0, &fallback);
    }
    // Glyph index 0 is FreeType's answer for a character the font lacks, and it sends the
    // character to the fallback font. The fallback has its own table of pixel sizes, so the face
    // must be chosen before the size.
    FT_Face face = FT_Get_Char_Index(text, ch) != 0 ? text : fallback;
    const int size = face == text ? sim::escpos::kTextPixelSize[font] : sim::escpos::kFallbackPixelSize[font];
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    // The mono target and mono rendering give one bit a dot without grey levels, which is what
    // lets the test demand equality dot for dot.
    if (FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) {
        ADD_FAILURE() << "FreeType cannot render U+" << std::hex << static_cast<unsigned>(ch);
        return {};
    }
    const FT_Bitmap &bm = face->glyph->bitmap;
    Dots d(static_cast<int>(bm.width), static_cast<int>(bm.rows));
    for (unsigned y = 0; y < bm.rows; ++y) {
        for (unsigned x = 0; x < bm.width; ++x) {
            // FreeType packs eight dots to a byte with the leftmost in the top bit, and a row
            // takes `pitch` bytes. Dot x = 10 is in byte 1 of its row, shifted down by 7 - 2 = 5.
            d.set(static_cast<int>(x), static_cast<int>(y),
                  (bm.buffer[y * bm.pitch + x / 8] >> (7 - x % 8)) & 1);
        }
    }
    return tight(d);
}

// Runs a whole stream through the library to the simulated printer and hands back the finished
// receipt. PrintFile feeds Print from the encoder's files, Print sends through Send, and Decode
// works on the receipt alone. Print plugs and opens a printer each time, so a test that prints
// more than once renews the fixture in between.
class EscposReceiptTest : public PrinterTest {
  protected:
    // Prints a stream through the library in ESC/POS mode; the receipt it ends with a cut.
    sim::Receipt Print(const Bytes &stream, std::size_t receipts = 1) {
        Plug(576);
        EXPECT_EQ(AL_Epson_Open(1, nullptr), 0);
        Send(stream);
        EXPECT_TRUE(printer().WaitForReceipts(receipts, 10s)) << "no cut reached the printer";
        const auto all = printer().Receipts();
        // The checks above are EXPECT, since ASSERT cannot be used in a function that returns a
        // value. A missing receipt therefore comes back as an empty one, and the caller's own
        // checks have to cope with it.
        return all.size() >= receipts ? all[receipts - 1] : sim::Receipt{};
    }
    void Send(const Bytes &stream) {
        // Pieces are cut by size alone, so a command may be split between two calls and has to be
        // put together again on the printer's side. A stream of 40,000 bytes goes out as 16,384,
        // 16,384 and 7,232.
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < stream.size(); at += kPiece) {
            const int n = static_cast<int>(std::min(kPiece, stream.size() - at));
            ASSERT_EQ(AL_Epson_CmdData(const_cast<std::uint8_t *>(stream.data() + at), n), 0);
        }
    }
    sim::Receipt PrintFile(const std::string &name) {
        const Bytes stream = read_file(kReceipts + "/" + name + ".bin");
        EXPECT_FALSE(stream.empty()) << "the encoder wrote no " << name;
        return Print(stream);
    }
    // What zbarimg reads on the receipt (one line per symbol).
    std::string Decode(const sim::Receipt &r, const std::string &name) {
        const std::string png = kReceipts + "/" + name + ".png";
        EXPECT_TRUE(sim::SaveReceiptPng(r, png));
        // --raw leaves out the symbology name before each value, so the output can be compared
        // with the bare value. The path stands in single quotes for the shell, so neither the
        // directory nor the name may contain one.
        const std::string cmd =
            "zbarimg -q --raw -Supca.enable -Supce.enable -Sean8.enable '" + png + "' 2>/dev/null";
        std::string out;
        // If the command cannot be started, or reads nothing, the result stays empty and the
        // caller's comparison fails.
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p) != nullptr) {
                out += buf;
            }
            pclose(p);
        }
        // Only the newlines at the end go. Those between symbols stay, so a receipt with several
        // codes gives several lines.
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
};

// One style or code page and the text expected from it. The defaults describe plain font A text at
// single size, so a case names only what differs. When `stream` is filled, `file` is no more than
// the label in the failure trace.
struct TextCase {
    const char *file;
    std::u32string chars;
    int font = 0;
    int wide = 1;
    int high = 1;
    bool bold = false;
    int underline = 0;
    bool invert = false;
    Bytes stream;  // a stream of its own in place of the encoder's file
};

// ESC @, the set-up bytes, the text bytes, LF and a full cut.
Bytes own_text(Bytes setup, const std::string &text) {
    Bytes b{0x1B, 0x40};
    b.insert(b.end(), setup.begin(), setup.end());
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), {0x0A, 0x1D, 0x56, 0x00});
    return b;
}

// Cuts each character cell out of the paper, takes the inversion and underline off again, and
// compares what is left with a FreeType glyph given the same bold and scaling. Both sides are
// trimmed to their dark dots first, so the shape and size of a glyph are checked but not its exact
// place within the cell.
TEST_F(EscposReceiptTest, TextMatchesTheFontGlyphInEveryStyleAndCodePage) {
    const std::u32string line = U"AbgQ19#";
    // The values follow the field order of TextCase. In the ESC ! case, 0x38 is 0x08 + 0x10 +
    // 0x20: bold, double height and double width together, hence 2, 2, true.
    const TextCase cases[] = {
        {"text-plain", line},
        {"text-bold", line, 0, 1, 1, true},
        {"text-underline", line, 0, 1, 1, false, 1},
        {"ESC - 2", line, 0, 1, 1, false, 2, false, own_text({0x1B, 0x2D, 0x02}, "AbgQ19#")},
        {"ESC ! double width and height, bold", line, 0, 2, 2, true, 0, false,
         own_text({0x1B, 0x21, 0x38}, "AbgQ19#")},
        {"katakana page", U"\uFF71\uFF72\uFF73\uFF9D", 0, 1, 1, false, 0, false,
         own_text({0x1B, 0x74, 0x01}, "\xB1\xB2\xB3\xDD")},
        {"German character set", U"ÄÖÜäöüß", 0, 1, 1, false, 0, false,
         own_text({0x1B, 0x52, 0x02}, "[\\]{|}~")},
        {"text-invert", line, 0, 1, 1, false, 0, true},
        {"text-fontb", line, 1},
        {"text-double", line, 0, 2, 2},
        {"text-wide3", line, 0, 3, 1},
        {"codepage-cp437", U"Äé½░"},
        {"codepage-cp850", U"ÄéÞø"},
        {"codepage-cp858", U"€ÄéÞ"},
        {"codepage-windows1252", U"€Grüße"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.file);
        const sim::Receipt r = c.stream.empty() ? PrintFile(c.file) : Print(c.stream);
        const sim::escpos::FontCell cell = c.font == 1 ? sim::escpos::kFontB : sim::escpos::kFontA;
        // Character i is looked for at column i * w from the left edge, so the text must start at
        // the margin with no extra spacing between characters.
        const int w = cell.width * c.wide;
        const int h = cell.height * c.high;
        // The first text line must be complete on the paper before its cells are read.
        ASSERT_GE(r.rows, h);
        for (std::size_t i = 0; i < c.chars.size(); ++i) {
            SCOPED_TRACE("character " + std::to_string(i));
            Dots got = region(r, static_cast<int>(i) * w, 0, w, h);
            // Flipping every dot of the cell turns light on dark back into dark on light, so the
            // steps below are the same for both.
            if (c.invert) {
                for (auto &p : got.px) {
                    p ^= 1;
                }
            }
            // Underlining fills the lowest rows of the cell from side to side. They are checked
            // and then cleared, or they would stretch the bounding box to the cell's full width.
            // With c.underline at 0 the loop does not run.
            for (int y = h - c.underline; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    EXPECT_EQ(got.at(x, y), 1) << "underline row " << y;
                    got.set(x, y, 0);
                }
            }
            Dots want = freetype_glyph(c.chars[i], c.font);
            // Bold is the glyph laid over itself one dot to the right, so it grows one column
            // wider: a row "#..#" becomes "##.##".
            if (c.bold) {
                Dots b(want.width + 1, want.height);
                for (int y = 0; y < want.height; ++y) {
                    for (int x = 0; x < b.width; ++x) {
                        b.set(x, y,
                              (x < want.width && want.at(x, y)) || (x > 0 && want.at(x - 1, y)) ? 1 : 0);
                    }
                }
                want = b;
            }
            // Scaling comes after bold, so the extra bold dot is enlarged too. The division
            // repeats each source dot: at c.wide = 3, columns 0 to 2 all come from source column
            // 0.
            Dots scaled(want.width * c.wide, want.height * c.high);
            for (int y = 0; y < scaled.height; ++y) {
                for (int x = 0; x < scaled.width; ++x) {
                    scaled.set(x, y, want.at(x / c.wide, y / c.high));
                }
            }
            const Dots printed = tight(got);
            EXPECT_EQ(art(printed), art(scaled));
        }
        // Renewing the fixture by hand gives each case a fresh printer whose first receipt is its
        // own. SetUp comes last so that the framework's own TearDown at the end of the test finds
        // a fixture to take down.
        TearDown();
        SetUp();
    }
}

// The whole output of zbarimg must equal the value, so a second symbol or a stray misread on the
// paper fails the case as well.
TEST_F(EscposReceiptTest, BarcodesAndQrCodesReadBack) {
    const std::pair<const char *, const char *> cases[] = {
        {"barcode-upca", "012345678905"},   {"barcode-upce", "01234565"},
        {"barcode-ean13", "5901234123457"}, {"barcode-ean8", "96385074"},
        {"barcode-code39", "TORVI-42"},     {"barcode-itf", "12345678"},
        {"barcode-codabar", "A40156B"},     {"barcode-code93", "TORVI93"},
        {"barcode-code128", "Torvi-128"},   {"qrcode", "https://torvi.example/receipt/42"},
    };
    for (const auto &[file, value] : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Decode(PrintFile(file), file), value);
        TearDown();
        SetUp();
    }
    // zbarimg has no PDF417 reader: the symbol is there, centred, as wide as Zint makes it.
    const sim::Receipt pdf = PrintFile("pdf417");
    EXPECT_GT(pdf.dark_dots(), 1000);
    // Column 0 must be light at row 10: a centred symbol narrower than the paper leaves a margin
    // there, while one printed from the left edge would not.
    EXPECT_FALSE(pdf.dot(0, 10));
}

// The picture of receipts.mjs.
bool picture_dot(int width, int height, int x, int y) {
    // A frame, the diagonal from the top left corner and a filled box. At 64 x 40 the box covers
    // columns 33 to 51 and rows 9 to 29, and its place right of the middle makes a mirrored
    // picture show up.
    return x == 0 || y == 0 || x == width - 1 || y == height - 1 || x == y ||
           (x > width / 2 && x < width / 2 + 20 && y > 8 && y < 30);
}

TEST_F(EscposReceiptTest, EncoderPicturesPrintDotForDotInBothForms) {
    for (const char *file : {"image-column", "image-raster"}) {
        SCOPED_TRACE(file);
        const sim::Receipt r = PrintFile(file);
        // Larger than the 64 x 40 picture on purpose: the 16 columns to its right and the 8 rows
        // below it must stay light.
        Dots want(80, 48);
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 64; ++x) {
                want.set(x, y, picture_dot(64, 40, x, y) ? 1 : 0);
            }
        }
        EXPECT_EQ(art(region(r, 0, 0, 80, 48)), art(want));
        TearDown();
        SetUp();
    }
}

TEST_F(EscposReceiptTest, WholeReceiptIsSavedForPeopleToSee) {
    const sim::Receipt r = PrintFile("receipt");
    // The receipt carries more than one code, so each value is looked for within the output
    // instead of being compared with all of it.
    EXPECT_THAT(Decode(r, "receipt"), ::testing::HasSubstr("https://torvi.example/receipt/42"));
    EXPECT_THAT(Decode(r, "receipt"), ::testing::HasSubstr("5901234123457"));
    const auto commands = printer().Commands();
    // The pulse leaves no mark on the paper, so it can only be found in the printer's list of
    // commands.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const sim::PrintCommand &c) {
        return c.name == "ESC p";
    })) << "the drawer pulse";
}

// A raster block of `row_bytes` x `rows` whose dot (x, y) is dark when x + y is a multiple of 3.
Bytes raster(int m, int row_bytes, int rows) {
    // GS v 0 with the mode, then the width in bytes and the height in dots, each low byte first.
    // For 72 bytes by 1000 rows the sizes are 0x48 0x00 and 0xE8 0x03.
    Bytes b{0x1D,
            0x76,
            0x30,
            static_cast<std::uint8_t>(m),
            static_cast<std::uint8_t>(row_bytes),
            static_cast<std::uint8_t>(row_bytes >> 8),
            static_cast<std::uint8_t>(rows),
            static_cast<std::uint8_t>(rows >> 8)};
    for (int y = 0; y < rows; ++y) {
        for (int xb = 0; xb < row_bytes; ++xb) {
            std::uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                // The top bit is the leftmost dot. In row 0 the first byte has dots 0, 3 and 6
                // dark: 0x80 + 0x10 + 0x02 = 0x92.
                v |= (xb * 8 + bit + y) % 3 == 0 ? 0x80 >> bit : 0;
            }
            b.push_back(v);
        }
    }
    return b;
}
// The rule that raster() encodes, for checking the paper; the two must be changed together.
bool raster_dot(int x, int y) {
    return (x + y) % 3 == 0;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// A receipt is complete only once it is cut, so a stream without this at its end leaves Print
// waiting until its time runs out.
const Bytes kCut{0x1D, 0x56, 0x00};

TEST_F(EscposReceiptTest, ImageFormsAndDensitiesScaleTheirDots) {
    // Column image: 2 columns of 8-dot single density (each dot 2 wide and 3 high), LF.
    Bytes column{0x1B, 0x2A, 0x00, 0x02, 0x00, 0x81, 0xFF, 0x0A};
    // Stores a 16 x 4 picture with a scale of 2 both ways. The two zeros after 0x4C hold the place
    // of the byte count, filled in once the data is appended.
    Bytes graphics{0x1D, 0x28, 0x4C, 0, 0, 0x30, 0x70, 0x30, 0x02, 0x02, 0x31, 0x10, 0x00, 0x04, 0x00};
    for (int i = 0; i < 8; ++i) {
        // Two bytes make a row, F0 then 0F, so each row is dark in dots 0 to 3 and 12 to 15.
        graphics.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0xF0 : 0x0F));
    }
    // The count covers what follows the five leading bytes: 15 + 8 - 5 = 18. The high byte stays
    // 0, which holds only while the count is below 256.
    graphics[3] = static_cast<std::uint8_t>(graphics.size() - 5);
    const Bytes print_graphics{0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x32};
    // An 8 x 8 diagonal sent column by column: the downloaded bit image and an NV bit image.
    const Bytes diagonal{0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    // GS * 1 1 announces 1 x 1 x 8 = 8 bytes, one to a column with the top dot in the top bit.
    // Byte k is 0x80 >> k, so column k has its dot in row k.
    const Bytes bit_image = cat({Bytes{0x1D, 0x2A, 1, 1}, diagonal, Bytes{0x1D, 0x2F, 1}});
    const Bytes nv_image = cat({Bytes{0x1C, 0x71, 1, 1, 0, 1, 0}, diagonal, Bytes{0x1C, 0x70, 1, 3}});
    // Graphics kept under the key "A1" and printed by their key.
    const Bytes kept_graphics{0x1D, 0x28, 0x4C, 13,   0,    48,   67, 48, 'A', '1', 1,   8,   0, 2, 0,
                              49,   0xAA, 0x55, 0x1D, 0x28, 0x4C, 6,  0,  48,  69,  'A', '1', 1, 1};
    struct Case {
        const char *name;
        Bytes stream;
        // The scale across and down, then the size of the picture in its own dots before scaling;
        // `dot` is asked in those unscaled coordinates.
        int sx, sy, w, h;
        std::function<bool(int, int)> dot;
    } cases[] = {
        {"GS v 0 normal", raster(0, 2, 6), 1, 1, 16, 6, raster_dot},
        {"GS v 0 double width", raster(1, 2, 6), 2, 1, 16, 6, raster_dot},
        {"GS v 0 double height", raster(2, 2, 6), 1, 2, 16, 6, raster_dot},
        {"GS v 0 quadruple", raster(3, 2, 6), 2, 2, 16, 6, raster_dot},
        {"ESC * 8-dot single density", column, 2, 3, 2, 8,
         [](int x, int y) { return x == 1 || y == 0 || y == 7; }},
        {"GS ( L stored and printed at twice the size", cat({graphics, print_graphics}), 2, 2, 16, 4,
         [](int x, int) { return x < 4 || x >= 12; }},
        {"GS * and GS / at double width", bit_image, 2, 1, 8, 8, [](int x, int y) { return x == y; }},
        {"FS q and FS p at quadruple size", nv_image, 2, 2, 8, 8, [](int x, int y) { return x == y; }},
        {"GS ( L graphics kept by key", kept_graphics, 1, 1, 8, 2,
         [](int x, int y) { return (x % 2 == 0) == (y == 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::Receipt r = Print(cat({c.stream, kCut}));
        // The strip of 4 columns and 2 rows past the scaled picture must be light, so a picture
        // printed too large is caught too.
        Dots want(c.w * c.sx + 4, c.h * c.sy + 2);
        for (int y = 0; y < c.h * c.sy; ++y) {
            for (int x = 0; x < c.w * c.sx; ++x) {
                want.set(x, y, c.dot(x / c.sx, y / c.sy) ? 1 : 0);
            }
        }
        EXPECT_EQ(art(region(r, 0, 0, want.width, want.height)), art(want));
        TearDown();
        SetUp();
    }
}

TEST_F(EscposReceiptTest, ParameterBytesThatLookLikeCommandsAreNotCommands) {
    // Each prefix ends in a parameter byte of DLE, ESC or GS; the picture after it still prints.
    const Bytes prefixes[] = {
        {0x1B, 0x21, 0x10}, {0x1B, 0x74, 0x10}, {0x1D, 0x21, 0x10},
        {0x1B, 0x33, 0x1B}, {0x1D, 0x68, 0x1D}, {0x1B, 0x61, 0x00, 0x1B, 0x2D, 0x10},
    };
    for (const Bytes &prefix : prefixes) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        const sim::Receipt r = Print(cat({prefix, raster(0, 1, 3), kCut}));
        ASSERT_GE(r.rows, 3);
        for (int x = 0; x < 8; ++x) {
            // Row 2 is the last of the block, dark at dots 1, 4 and 7. It comes out right only if
            // the header and the data before it were framed correctly.
            EXPECT_EQ(r.dot(x, 2), raster_dot(x, 2)) << x;
        }
        TearDown();
        SetUp();
    }
}

TEST(EscposFraming, EveryFormHasItsDocumentedLength) {
    // The count bytes 00 00 01 00 are 65,536 with the low byte first, the smallest length that
    // needs more than two bytes.
    const Bytes graphics_4 = cat({Bytes{0x1D, 0x38, 0x4C, 0x00, 0x00, 0x01, 0x00}, Bytes(65536, 0)});
    // Many payloads hold 0x10, 0x1B or 0x1D, so a length found by looking for the next command
    // byte would come out short. Lengths follow from the parameters: GS v 0 with 2 bytes by 3 rows
    // is 8 + 6 = 14, and ESC * 33 with 2 columns of 3 bytes is 5 + 6 = 11.
    const struct {
        const char *name;
        Bytes bytes;
        long length;  // 0: more bytes are needed
    } cases[] = {
        {"ESC @", {0x1B, 0x40, 0x41}, 2},
        {"ESC ! n", {0x1B, 0x21, 0x10, 0x1B}, 3},
        {"ESC ! cut short", {0x1B, 0x21}, 0},
        {"ESC * 33, 2 columns", cat({Bytes{0x1B, 0x2A, 33, 2, 0}, Bytes(6, 0x1D), Bytes{0x0A}}), 11},
        {"ESC * 0, 3 columns", {0x1B, 0x2A, 0, 3, 0, 0x10, 0x1B, 0x1D, 0x0A}, 8},
        {"ESC D tabs", {0x1B, 0x44, 8, 16, 0, 0x41}, 5},
        {"ESC & two characters", {0x1B, 0x26, 3, 65, 66, 1, 1, 2, 3, 0, 0x0A}, 10},
        {"ESC ( A counted", {0x1B, 0x28, 0x41, 3, 0, 1, 2, 3, 0x0A}, 8},
        {"ESC p", {0x1B, 0x70, 0, 0x19, 0xFA}, 5},
        {"GS ( k counted", {0x1D, 0x28, 0x6B, 4, 0, 49, 65, 50, 0, 0x0A}, 9},
        {"GS 8 L counted in four bytes", graphics_4, 7 + 65536},
        {"GS 8 L cut short", Bytes(graphics_4.begin(), graphics_4.begin() + 6), 0},
        {"GS k form 1 up to NUL", {0x1D, 0x6B, 4, 'A', 'B', 0, 0x0A}, 6},
        {"GS k form 2 counted", cat({Bytes{0x1D, 0x6B, 67, 13}, Bytes(13, '5')}), 17},
        {"GS v 0 counted", cat({Bytes{0x1D, 0x76, 0x30, 0, 2, 0, 3, 0}, Bytes(6, 0x1B)}), 14},
        {"GS V 0", {0x1D, 0x56, 0x00, 0x1B}, 3},
        {"GS V 66 n", {0x1D, 0x56, 66, 3, 0x1B}, 4},
        {"GS * x y", cat({Bytes{0x1D, 0x2A, 1, 2}, Bytes(16, 0x10)}), 20},
        {"GS ! n", {0x1D, 0x21, 0x10, 0x0A}, 3},
        {"DLE EOT n", {0x10, 0x04, 0x01, 0x10}, 3},
        {"DLE DC4 1 m t", {0x10, 0x14, 1, 0, 1}, 5},
        {"DLE DC4 8", {0x10, 0x14, 8, 1, 3, 20, 1, 6, 2, 8}, 10},
        {"FS p n m", {0x1C, 0x70, 1, 0}, 4},
        {"FS q one image", cat({Bytes{0x1C, 0x71, 1, 1, 0, 1, 0}, Bytes(8, 0x1D)}), 15},
        {"a run of text", {'a', 'b', 0xE9, 0x0A}, 3},
        {"LF", {0x0A, 'a'}, 1},
        {"unknown ESC: to the next command", {0x1B, 0x01, 0x41, 0x42, 0x1D, 0x56, 0}, 4},
    };
    for (const auto &c : cases) {
        // A length greater than the bytes at hand also means that more are needed, so it is
        // compared as 0.
        EXPECT_EQ(sim::EscposCommandLength(c.bytes) <= static_cast<long>(c.bytes.size())
                      ? sim::EscposCommandLength(c.bytes)
                      : 0,
                  c.length)
            << c.name;
    }
}

TEST_F(EscposReceiptTest, LargestPictureBlockPrintsAndABiggerOneIsSkippedWhole) {
    // 576 x 1000 dots in one block, then a block past the printer's limit, then a small one.
    Bytes over = raster(0, 72, static_cast<int>(sim::kMaxImageBytes / 72) + 1);
    const sim::Receipt r = Print(cat({raster(0, 72, 1000), over, raster(0, 1, 3), kCut}));
    // 1000 rows and 3 rows: the skipped block adds none, and none of its data is printed as text.
    ASSERT_EQ(r.rows, 1003);
    // A light dot in the last row (5 + 999 = 1004) and, next, a dark one near the right edge (574
    // + 998 = 1572, a multiple of 3).
    EXPECT_EQ(r.dot(5, 999), raster_dot(5, 999));
    EXPECT_EQ(r.dot(574, 998), raster_dot(574, 998));
    EXPECT_EQ(r.dot(6, 1000 + 1), raster_dot(6, 1));
}

TEST_F(EscposReceiptTest, MalformedStreamsEndDefinedWithBoundedMemory) {
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(29);
    Bytes noise(256 << 10);
    for (auto &b : noise) {
        b = static_cast<std::uint8_t>(random());
    }
    Bytes text(1 << 20, 'x');
    Bytes feeds;
    // 2,000 x 255 is 510,000 lines of feed, from only 6,000 bytes of input.
    for (int i = 0; i < 2000; ++i) {
        feeds.insert(feeds.end(), {0x1B, 0x64, 0xFF});
    }
    struct Case {
        const char *name;
        Bytes stream;
        std::size_t pending;  // bytes the printer still waits to complete a command; -1 any
        int rows;             // rows of the receipt cut after the stream; -1 none is cut
    } cases[] = {
        {"truncated raster header", {0x1D, 0x76, 0x30, 0x00, 0x48}, 5, -1},
        {"block that claims more than it sends",
         cat({Bytes{0x1D, 0x76, 0x30, 0, 72, 0, 100, 0}, Bytes(720, 0xFF)}), 728, -1},
        {"1 MiB of text", cat({text, kCut}), 0, sim::kMaxPaperRows},
        {"2,000 x ESC d 255", cat({feeds, kCut}), 0, sim::kMaxPaperRows},
        {"256 KiB of random bytes", noise, static_cast<std::size_t>(-1), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opened by hand and not through Print, which would wait for a receipt that the streams
        // without a cut never produce.
        Plug(576);
        ASSERT_EQ(AL_Epson_Open(1, nullptr), 0);
        Send(c.stream);
        // The printer has to work through its input, or reach the deadline, before the counts
        // below mean anything.
        const std::string dropped = plugged_.print->Finish(std::chrono::steady_clock::now() + 10s);
        if (c.pending != static_cast<std::size_t>(-1)) {
            EXPECT_EQ(plugged_.print->PendingBytes(), c.pending);
            // Something is reported as dropped exactly when an incomplete command was left over.
            EXPECT_EQ(dropped.empty(), c.pending == 0) << dropped;
        }
        // At -1 the receipts are not looked at; the random bytes may happen to contain a cut.
        if (c.rows >= 0) {
            ASSERT_EQ(printer().Receipts().size(), 1u);
            EXPECT_EQ(printer().Receipts()[0].rows, c.rows);
        }
        EXPECT_TRUE(plugged_.print->running());
        // The lists of commands and requests and the paper must stay within fixed limits however
        // much was sent.
        EXPECT_LE(printer().Commands().size(), 4096u);
        EXPECT_LE(plugged_.print->RequestCount(), 4096u);
        EXPECT_LE(printer().Paper().rows, sim::kMaxPaperRows);
        TearDown();
        SetUp();
    }
}

TEST_F(EscposReceiptTest, PaperEndIsReportedUntilTheCut) {
    Bytes feeds;
    // 20 x 255 = 5,100 lines fed without a cut, to run the paper to its end.
    for (int i = 0; i < 20; ++i) {
        feeds.insert(feeds.end(), {0x1B, 0x64, 0xFF});
    }
    Plug(576);
    ASSERT_EQ(AL_Epson_Open(1, nullptr), 0);
    Send(feeds);
    // ESC @ of the open and the 20 feeds all taken: the status request is answered at once.
    ASSERT_TRUE(printer().WaitForCommands(21, 5s));
    EXPECT_TRUE(printer().paper_end());
    std::uint8_t roll = 0;
    std::uint8_t ask[] = {0x10, 0x04, 0x04};
    ASSERT_EQ(AL_Epson_GetStatus(ask, 3, &roll), 0);
    // Both bits of the mask must be set; `roll` starts at 0, so they can only come from the
    // answer.
    EXPECT_EQ(roll & 0x60, 0x60) << "roll paper sensor: paper end";
    // The cut completes the receipt and ends the paper-end state. Waiting for the receipt first
    // makes sure the state is read after the printer has handled the cut.
    Send(kCut);
    ASSERT_TRUE(printer().WaitForReceipts(1, 5s));
    EXPECT_FALSE(printer().paper_end());
}

}  // namespace
}  // namespace printer_test
