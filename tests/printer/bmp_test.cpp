// BMP files to dot images: pictures drawn by ImageMagick against their PBM twins, and files built
// byte by byte for the headers that must be refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "tests/support/error_log.h"
#include "tests/support/pbm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using torvi_test::take_errors;

// The image and the struct holding it are two separate malloc blocks, so both have to be freed,
// and data first because its pointer is read from the struct. The null test matters only for a
// direct call: unique_ptr does not run its deleter on null.
struct BufferFree {
    void operator()(byte_buffer *b) const {
        if (b != nullptr) {
            std::free(b->data);
            std::free(b);
        }
    }
};
using Buffer = std::unique_ptr<byte_buffer, BufferFree>;

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size before they index into the bytes.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would overflow a signed int. There is no bounds check: at + 3 must lie inside b. Bytes 80 01
// 00 00 give 384.
std::uint32_t le32(const Bytes &b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Overwrites four existing bytes, low byte first, and never grows the vector. Negative numbers go
// in as their unsigned two's complement: -11 is stored as F5 FF FF FF.
void put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void put16(Bytes &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

using torvi_test::Pbm;

std::string image(const char *name) {
    return std::string(TORVI_BMP_IMAGES) + "/" + name;
}

// The leftmost dot is the highest bit of its byte: x = 10 is bit 5 of byte 1. row_bytes must be
// the row length of the result, (width + 7) / 8, not the stride of the BMP.
bool dot(const byte_buffer &b, int row_bytes, int row, int x) {
    return (b.data[row * row_bytes + x / 8] >> (7 - x % 8)) & 1;
}

class BmpFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "torvi-bmp-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX in place, so it needs the string's own
        // writable buffer, and dir_ can be set only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Drops messages left over from earlier tests, so that the checks on the error log see
        // only what this test caused.
        take_errors();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to the parser. Writing the same name again replaces the old
    // contents, which the loops over cases rely on.
    std::string write(const char *name, const Bytes &bytes) const {
        std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    std::filesystem::path dir_;
};

// Every dot of the picture comes out where the PBM twin has it, set for black; bytes beyond the
// stored row length are zero.
TEST_F(BmpFiles, ImageMagickPicturesMatchTheirPbm) {
    struct Case {
        const char *name;
        int width;
    };
    // The widths cover an exact fit, a picture narrower than the paper (100 dots in 384), pictures
    // cut off at the right (800 to 576), and a width of 3 that is smaller than one byte.
    for (const Case &c : {Case{"picture384", 384}, Case{"narrow100", 384}, Case{"wide800", 576},
                          Case{"odd37", 37}, Case{"odd37", 3}, Case{"picture384", 100}}) {
        SCOPED_TRACE(::testing::Message() << c.name << " at width " << c.width);
        const Pbm pbm = torvi_test::ReadPbm(image(c.name) + ".pbm");
        const Bytes bmp = read_file(image(c.name) + ".bmp");
        ASSERT_GE(bmp.size(), 62u);
        // BMP rows are padded to a multiple of 4 bytes: 37 pixels give (37 + 31) / 32 * 4 = 8
        // bytes, 100 pixels give 16.
        const int stride = static_cast<int>((le32(bmp, 18) + 31) / 32 * 4);

        Buffer dots(PharseBmpFile((image(c.name) + ".bmp").c_str(), c.width));
        ASSERT_NE(dots, nullptr);
        const int row_bytes = (c.width + 7) / 8;
        ASSERT_EQ(dots->size, static_cast<std::uint32_t>(row_bytes * pbm.height));
        int mismatches = 0;
        for (int row = 0; row < pbm.height; ++row) {
            // The result holds whole bytes, so a width of 3 still yields 8 dots a row and all 8
            // are compared. Pad bits right of the picture are left out here, since the PBM has no
            // dots there.
            for (int x = 0; x < std::min(pbm.width, 8 * row_bytes); ++x) {
                mismatches += dot(*dots, row_bytes, row, x) != pbm.dot(x, row);
            }
            // Runs only when the paper row is longer than the stored one: narrow100 at 384 checks
            // bytes 16 to 47, while odd37 at 37 has stride 8 against 5 bytes and checks nothing.
            for (int k = stride; k < row_bytes; ++k) {
                mismatches += dots->data[row * row_bytes + k] != 0;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
    EXPECT_THAT(take_errors(), IsEmpty());
}

TEST_F(BmpFiles, FullWidthPictureIsThePbmRaster) {
    const Pbm pbm = torvi_test::ReadPbm(image("picture384.pbm"));
    Buffer dots(PharseBmpFile(image("picture384.bmp").c_str(), 384));
    ASSERT_NE(dots, nullptr);
    EXPECT_EQ(dots->size, 4800u);
    // The buffers can be compared whole because 384 dots fill exactly 48 bytes, leaving no pad
    // bits in which the two formats could differ; 4800 bytes are 100 such rows.
    EXPECT_EQ(Bytes(dots->data, dots->data + dots->size), pbm.dots);
}

// Whole bytes are copied: the stored pad bits of a narrow picture are inverted with the rest when
// palette entry 0 is black, and the bytes past the stored row stay zero.
TEST_F(BmpFiles, NarrowPictureCarriesItsStoredPadBits) {
    const Bytes bmp = read_file(image("narrow100.bmp"));
    // The OR is 0 only if blue, green and red of palette entry 0 are all 0. The inversion expected
    // below depends on that.
    ASSERT_EQ(bmp[54] | bmp[55] | bmp[56], 0) << "ImageMagick puts black first";
    const std::uint32_t offset = le32(bmp, 10);
    Buffer dots(PharseBmpFile(image("narrow100.bmp").c_str(), 384));
    ASSERT_NE(dots, nullptr);
    ASSERT_EQ(dots->size, 30u * 48u);
    for (int row = 0; row < 30; ++row) {
        // Rows are stored bottom first, so result row 0 is stored row 29, which starts 29 * 16 =
        // 464 bytes into the pixel array.
        const std::uint8_t *stored = bmp.data() + offset + static_cast<std::ptrdiff_t>(29 - row) * 16;
        const std::uint8_t *out = dots->data + static_cast<std::ptrdiff_t>(row) * 48;
        // 100 dots take 12.5 bytes: byte 12 holds the last four dots and four pad bits, bytes 13
        // to 15 hold padding only.
        for (int k = 12; k < 16; ++k) {
            EXPECT_EQ(out[k], static_cast<std::uint8_t>(~stored[k])) << "row " << row << " byte " << k;
        }
    }
}

TEST_F(BmpFiles, PaletteEntryZeroDecidesInversion) {
    const Bytes black_first = read_file(image("picture384.bmp"));
    Buffer reference(PharseBmpFile(image("picture384.bmp").c_str(), 384));
    ASSERT_NE(reference, nullptr);
    const std::uint32_t offset = le32(black_first, 10);

    // The same picture stored with white first: palette entries swapped, pixel bits inverted.
    Bytes white_first = black_first;
    // Each palette entry is 4 bytes, so entry 0 at 54 to 57 trades places with entry 1 at 58 to
    // 61.
    std::swap_ranges(white_first.begin() + 54, white_first.begin() + 58, white_first.begin() + 58);
    // Any padding is inverted too. The parser copies these bits as they are, where it inverts the
    // black-first ones, so both files must end in the same bytes.
    for (std::size_t i = offset; i < white_first.size(); ++i) {
        white_first[i] = static_cast<std::uint8_t>(~white_first[i]);
    }
    Buffer same(PharseBmpFile(write("white-first.bmp", white_first).c_str(), 384));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(Bytes(same->data, same->data + same->size),
              Bytes(reference->data, reference->data + reference->size));

    // Only the palette changed: every byte of the result is inverted.
    Bytes palette_only = black_first;
    std::swap_ranges(palette_only.begin() + 54, palette_only.begin() + 58, palette_only.begin() + 58);
    Buffer inverted(PharseBmpFile(write("palette-only.bmp", palette_only).c_str(), 384));
    ASSERT_NE(inverted, nullptr);
    ASSERT_EQ(inverted->size, reference->size);
    int differing = 0;
    // The complement holds for every byte only because the picture fills its rows; a narrower one
    // would have zero bytes at the row ends in both results.
    for (std::uint32_t i = 0; i < reference->size; ++i) {
        differing += inverted->data[i] != static_cast<std::uint8_t>(~reference->data[i]);
    }
    EXPECT_EQ(differing, 0);

    // Black only when all three colour bytes are 0.
    Bytes dark_blue = black_first;
    // Byte 54 is the blue part of entry 0. A value of 1 is nearly black to the eye but must
    // already switch the inversion off.
    dark_blue[54] = 0x01;
    Buffer not_inverted(PharseBmpFile(write("dark-blue.bmp", dark_blue).c_str(), 384));
    ASSERT_NE(not_inverted, nullptr);
    EXPECT_EQ(not_inverted->data[0], static_cast<std::uint8_t>(~reference->data[0]));
}

// Rows are always taken last-stored-first, so a top-down file (negative height) comes out upside down.
TEST_F(BmpFiles, NegativeHeightComesOutUpsideDown) {
    Bytes bmp = read_file(image("odd37.bmp"));
    // The same picture stored top-down: rows in reverse order and a negative height.
    const std::uint32_t offset = le32(bmp, 10);
    Bytes top_down = bmp;
    // Stored row 0 moves to row 10, row 1 to row 9 and so on, 8 bytes each. Copying from bmp into
    // a separate vector keeps rows from being overwritten before they are read.
    for (std::ptrdiff_t row = 0; row < 11; ++row) {
        std::copy_n(bmp.begin() + offset + row * 8, 8, top_down.begin() + offset + (10 - row) * 8);
    }
    put32(top_down, 22, static_cast<std::uint32_t>(-11));
    const Pbm pbm = torvi_test::ReadPbm(image("odd37.pbm"));
    Buffer dots(PharseBmpFile(write("top-down.bmp", top_down).c_str(), 37));
    ASSERT_NE(dots, nullptr);
    ASSERT_EQ(dots->size, 11u * 5u);
    for (int row = 0; row < 11; ++row) {
        for (int x = 0; x < 37; ++x) {
            EXPECT_EQ(dot(*dots, 5, row, x), pbm.dot(x, 10 - row)) << "row " << row << " x " << x;
        }
    }
}

// A 62-byte header (palette black, white) with 8 × 2 pixels of 1 bit, stride 4.
Bytes small_bmp() {
    // 62 header bytes plus two rows of 4 make 70, and the pixel array ends exactly at the end of
    // the file. The refused cases depend on this: one byte fewer, or an offset one higher, is
    // already too much.
    Bytes b(62 + 2 * 4, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, 62);
    put32(b, 14, 40);
    put32(b, 18, 8);
    put32(b, 22, 2);
    put16(b, 26, 1);
    put16(b, 28, 1);
    put32(b, 46, 2);
    // Makes palette entry 1 white. Entry 0 at byte 54 stays zero, hence black, so the parser
    // inverts the pixel bits.
    b[58] = b[59] = b[60] = 0xFF;
    b[62] = 0xF0;  // bottom row
    b[66] = 0x0F;  // top row
    return b;
}

TEST_F(BmpFiles, AcceptedHeaders) {
    struct Case {
        const char *what;
        void (*edit)(Bytes &);
    };
    const Case cases[] = {
        {"two colours", [](Bytes &) {}},
        {"colour count 0", [](Bytes &b) { put32(b, 46, 0); }},
        {"pixel array starting inside the header", [](Bytes &b) { put32(b, 10, 54); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = small_bmp();
        c.edit(b);
        Buffer dots(PharseBmpFile(write("ok.bmp", b).c_str(), 8));
        ASSERT_NE(dots, nullptr);
        // Only the size is checked for each case, as an offset of 54 makes the parser take palette
        // bytes for pixels. One byte a row times two rows is 2.
        EXPECT_EQ(dots->size, 2u);
    }
    Buffer dots(PharseBmpFile(write("ok.bmp", small_bmp()).c_str(), 8));
    ASSERT_NE(dots, nullptr);
    // The top row is stored last as 0x0F and comes out first as 0xF0.
    EXPECT_THAT(Bytes(dots->data, dots->data + 2), ElementsAre(0xF0, 0x0F)) << "top row first, inverted";
    EXPECT_THAT(take_errors(), IsEmpty());
}

TEST_F(BmpFiles, RefusedHeaders) {
    struct Case {
        const char *what;
        void (*edit)(Bytes &);
        const char *message;  // regular expression, or null for no message
    };
    // The source line is matched as any number, so that edits to the parser do not break the test.
    const std::string at = " in func:PharseBmpFile line:[0-9]+";
    // The large values are chosen so that 32-bit arithmetic would let them through. Height
    // 0x7FFFFFFF times stride 4 wraps to 0xFFFFFFFC, and adding offset 62 gives 58, which seems to
    // fit in 70 bytes. Width 0xFFFFFFFF plus 31 wraps to 30 and gives stride 0. Offset 0xFFFFFFF8
    // plus 8 pixel bytes wraps to 0.
    const Case cases[] = {
        {"wrong type", [](Bytes &b) { b[1] = 'A'; },
         "Format error!bfType=4142 biSize=40 biPlanes=1 biWidth=8 biHeight=2"},
        {"header size 12", [](Bytes &b) { put32(b, 14, 12); },
         "Format error!bfType=4D42 biSize=12 biPlanes=1 biWidth=8 biHeight=2"},
        {"two planes", [](Bytes &b) { put16(b, 26, 2); },
         "Format error!bfType=4D42 biSize=40 biPlanes=2 biWidth=8 biHeight=2"},
        {"zero width", [](Bytes &b) { put32(b, 18, 0); },
         "Format error!bfType=4D42 biSize=40 biPlanes=1 biWidth=0 biHeight=2"},
        {"zero height", [](Bytes &b) { put32(b, 22, 0); },
         "Format error!bfType=4D42 biSize=40 biPlanes=1 biWidth=8 biHeight=0"},
        {"4 bits a pixel", [](Bytes &b) { put16(b, 28, 4); }, "Format unsupported!biBitCount=4 biClrUsed=2"},
        {"16 colours", [](Bytes &b) { put32(b, 46, 16); }, "Format unsupported!biBitCount=1 biClrUsed=16"},
        {"one byte short", [](Bytes &b) { b.pop_back(); }, "BMP Data missing!"},
        {"pixel array beyond the end", [](Bytes &b) { put32(b, 10, 63); }, "BMP Data missing!"},
        {"height wrapping 32 bits", [](Bytes &b) { put32(b, 22, 0x7FFFFFFF); }, "BMP Data missing!"},
        {"most negative height", [](Bytes &b) { put32(b, 22, 0x80000000u); }, "BMP Data missing!"},
        {"widest row", [](Bytes &b) { put32(b, 18, 0xFFFFFFFFu); }, "BMP Data missing!"},
        {"offset wrapping 32 bits", [](Bytes &b) { put32(b, 10, 0xFFFFFFF8u); }, "BMP Data missing!"},
        {"57 bytes", [](Bytes &b) { b.resize(57); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = small_bmp();
        c.edit(b);
        EXPECT_EQ(PharseBmpFile(write("bad.bmp", b).c_str(), 8), nullptr);
        if (c.message != nullptr) {
            // MatchesRegex has to match the whole message, and ElementsAre with one matcher also
            // demands that each refusal is reported exactly once.
            EXPECT_THAT(take_errors(), ElementsAre(MatchesRegex("printer: " + std::string(c.message) + at)));
        } else {
            EXPECT_THAT(take_errors(), IsEmpty());
        }
    }
}

// A colour count of 0 is accepted for a 1-bit file, so it is the 24 bits a pixel that cause this
// refusal.
TEST_F(BmpFiles, TrueColourFileIsUnsupported) {
    EXPECT_EQ(PharseBmpFile(image("rgb24.bmp").c_str(), 8), nullptr);
    EXPECT_THAT(take_errors(),
                ElementsAre(MatchesRegex(
                    "printer: Format unsupported!biBitCount=24 biClrUsed=0 in func:PharseBmpFile "
                    "line:[0-9]+")));
}

TEST_F(BmpFiles, UnreadableFiles) {
    const std::string missing = (dir_ / "missing.bmp").string();
    const std::string empty = write("empty.bmp", {});
    // An empty file is reported as a read error just like a missing one, unlike the 57-byte file
    // above, which is refused without a message.
    for (const std::string &path : {missing, empty}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(PharseBmpFile(path.c_str(), 8), nullptr);
        const std::vector<std::string> errors = take_errors();
        ASSERT_EQ(errors.size(), 1u);
        // StartsWith takes the path literally, where a regular expression would treat its dots as
        // wildcards.
        EXPECT_THAT(errors[0],
                    ::testing::StartsWith("printer: Read " + path + " error! in func:PharseBmpFile line:"));
    }
    EXPECT_EQ(PharseBmpFile(nullptr, 8), nullptr);
    EXPECT_THAT(take_errors(), ElementsAre(::testing::StartsWith("printer: Read (null) error!")));
}

TEST_F(BmpFiles, NonPositiveWidthDoesNotReadTheFile) {
    const std::string missing = (dir_ / "missing.bmp").string();
    const std::string good = write("ok.bmp", small_bmp());
    for (int width : {0, -1, -384}) {
        EXPECT_EQ(PharseBmpFile(missing.c_str(), width), nullptr);
        // The readable file shows that the width alone causes the null result; the missing one
        // shows, through the empty log, that the width is tested before the file is opened.
        EXPECT_EQ(PharseBmpFile(good.c_str(), width), nullptr);
    }
    EXPECT_THAT(take_errors(), IsEmpty()) << "a missing file would have been reported had it been read";
}

}  // namespace
