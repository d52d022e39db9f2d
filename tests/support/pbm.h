// Binary PBM pictures ("P4", as ImageMagick writes them), the expected dots of the picture tests:
// rows top first, (width + 7) / 8 bytes a row, a set bit black.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace torvi_test {

struct Pbm {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> dots;
    int row_bytes() const { return (width + 7) / 8; }
    // The dot at column x of row y; false outside the picture.
    bool dot(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        return (dots[static_cast<std::size_t>(y * row_bytes() + x / 8)] & (0x80 >> (x % 8))) != 0;
    }
};

// Reads a P4 file; a malformed one fails the test.
inline Pbm ReadPbm(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Pbm p;
    in >> magic >> p.width >> p.height;
    in.get();  // the one white-space character before the raster
    p.dots.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_EQ(magic, "P4") << path;
    EXPECT_EQ(p.dots.size(), static_cast<std::size_t>(p.height) * static_cast<std::size_t>(p.row_bytes()))
        << path;
    return p;
}

}  // namespace torvi_test
