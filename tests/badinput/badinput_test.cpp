// Every exported function called with bad arguments: null pointers, zero and negative lengths,
// lengths beyond the documented maximum, closed and unknown handles. Each case checks the documented
// result; every case runs with the descriptor and thread counts checked around it, and the whole run
// is checked for heap leaks by the leak checker of the sanitizer build.
//
// A further test reads the public header and fails when an exported function has no case here, so
// that a new function cannot land without its bad-input cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/io.h"

namespace {

using badinput::Case;
using badinput::Cases;

// Frees the data before the struct, because the pointer to the data is stored in the struct. A
// null buffer is accepted, and free() takes a null data pointer, so a buffer without content needs
// no special case.
void FreeBuffer(byte_buffer *b) {
    if (b != nullptr) {
        std::free(b->data);
        std::free(b);
    }
}

// A file in the test's scratch directory, removed again at the end of the case.
struct ScratchFile {
    std::string path;
    // mkstemp writes the generated name over the six X's, so the template has to be a writable
    // array and not a pointer to a literal. When creation fails, the path stays empty and a case
    // then runs on an empty path.
    explicit ScratchFile(const std::string &content) {
        char name[] = "/tmp/torvi-badinput-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0) {
            // Empty content leaves a file of zero bytes, which the empty-file case of file_readAll
            // relies on. The check is an EXPECT because the ASSERT macros return from the
            // function, which a constructor does not allow.
            if (!content.empty()) {
                EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            }
            ::close(fd);
            // Set only once the file exists, so a non-empty path is the destructor's sign that
            // there is something to unlink.
            path = name;
        }
    }
    ~ScratchFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    // A copy would hold the same path, and whichever object died first would remove the file the
    // other still uses.
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
};

// The directory part cannot collide with a ScratchFile: mkstemp fills in exactly six characters,
// and "missing" has seven.
constexpr const char *kMissing = "/tmp/torvi-badinput-missing/none";

// The null, zero and negative cases here mostly change one argument and keep the others usable, so
// a wrong result points at the check for that argument. Functions that return nothing pass simply
// by coming back.
Cases UtilityCases() {
    // Static, because the lambdas run long after this function has returned and use the array
    // without capturing it. Its 1024 bytes exceed what a log line holds, so log_raw can be given
    // INT_MAX and still stay inside the array if it stops at the line's limit.
    static const uint8_t bytes[1024] = {0x41};
    return {
        {"log_d", "null tag", [] { log_d(nullptr, "x %d", 1); }},
        {"log_d", "null format", [] { log_d("tag", nullptr); }},
        {"log_e", "null tag", [] { log_e(nullptr, "x %d", 1); }},
        {"log_e", "null format", [] { log_e("tag", nullptr); }},
        {"log_e", "message far longer than a line",
         [] {
             // The text goes in through %s, so the format stays two characters long and only the
             // expanded message is oversized.
             std::string longer(5000, 'x');
             log_e("tag", "%s", longer.c_str());
         }},
        {"log_raw", "null tag", [] { log_raw(nullptr, bytes, 4); }},
        {"log_raw", "null data", [] { log_raw("tag", nullptr, 4); }},
        {"log_raw", "zero length", [] { log_raw("tag", bytes, 0); }},
        {"log_raw", "negative length", [] { log_raw("tag", bytes, -1); }},
        // The line holds about 330 bytes: a longer length must not read past what the line takes.
        {"log_raw", "length beyond what a line holds", [] { log_raw("tag", bytes, INT_MAX); }},
        {"file_read", "null path", [] { EXPECT_EQ(file_read(nullptr, 0, 10), nullptr); }},
        {"file_read", "missing file", [] { EXPECT_EQ(file_read(kMissing, 0, 10), nullptr); }},
        {"file_read", "zero size",
         [] {
             // The file exists and has three bytes, so the size is the only thing wrong with the
             // call. The negative size, negative offset and past-the-end cases are set up the same
             // way.
             ScratchFile f("abc");
             EXPECT_EQ(file_read(f.path.c_str(), 0, 0), nullptr);
         }},
        {"file_read", "negative size",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_read(f.path.c_str(), 0, -1), nullptr);
         }},
        {"file_read", "negative offset",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_read(f.path.c_str(), -1, 3), nullptr);
         }},
        {"file_read", "offset past the end",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_read(f.path.c_str(), 100, 3), nullptr);
         }},
        {"file_read", "size far beyond the file",
         [] {
             ScratchFile f("abc");
             // A size beyond the end is no error: the buffer reports the 3 bytes that were read,
             // not the INT_MAX that was asked for. An offset beyond the end, as in the case
             // before, gives null instead.
             byte_buffer *b = file_read(f.path.c_str(), 0, INT_MAX);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(b->size, 3U);
             EXPECT_EQ(std::memcmp(b->data, "abc", 3), 0);
             FreeBuffer(b);
         }},
        {"file_size", "null path", [] { EXPECT_EQ(file_size(nullptr), -1); }},
        {"file_size", "missing file", [] { EXPECT_EQ(file_size(kMissing), -1); }},
        {"file_readAll", "null path", [] { EXPECT_EQ(file_readAll(nullptr), nullptr); }},
        {"file_readAll", "missing file", [] { EXPECT_EQ(file_readAll(kMissing), nullptr); }},
        {"file_readAll", "empty file",
         [] {
             ScratchFile f("");
             EXPECT_EQ(file_readAll(f.path.c_str()), nullptr);
         }},
        {"file_readAll", "a directory", [] { EXPECT_EQ(file_readAll("/tmp"), nullptr); }},
        {"file_write", "null path", [] { EXPECT_EQ(file_write(nullptr, bytes, 3, 0), -1); }},
        {"file_write", "null data",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_write(f.path.c_str(), nullptr, 3, 0), -1);
         }},
        {"file_write", "zero length",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_write(f.path.c_str(), bytes, 0, 1), -1);
         }},
        {"file_write", "negative length",
         [] {
             ScratchFile f("abc");
             EXPECT_EQ(file_write(f.path.c_str(), bytes, -1, 0), -1);
             // The old size shows that the refused call neither truncated the file nor added to
             // it.
             EXPECT_EQ(file_size(f.path.c_str()), 3);
         }},
        {"file_write", "missing file is not created",
         [] {
             EXPECT_EQ(file_write(kMissing, bytes, 3, 1), -1);
             EXPECT_EQ(file_size(kMissing), -1);
         }},
        {"file_unlink", "null path", [] { EXPECT_EQ(file_unlink(nullptr), -1); }},
        {"file_unlink", "missing file", [] { EXPECT_EQ(file_unlink(kMissing), -1); }},
        {"datetime", "null format", [] { EXPECT_EQ(datetime(nullptr), nullptr); }},
        {"datetime", "empty format", [] { EXPECT_EQ(datetime(""), nullptr); }},
        {"datetime", "long format",
         [] {
             std::string format(4000, 'y');
             // The result is heap memory that the caller frees. A length of 4000 also shows that
             // the text is not cut to some smaller fixed buffer.
             char *text = datetime(format.c_str());
             ASSERT_NE(text, nullptr);
             // "yyyy" repeated: four digits for each four letters.
             EXPECT_EQ(std::strlen(text), 4000U);
             std::free(text);
         }},
        {"fromHex", "null text", [] { EXPECT_EQ(fromHex(nullptr), nullptr); }},
        {"fromHex", "empty text",
         [] {
             byte_buffer *b = fromHex("");
             // Empty text is valid input and gives a buffer of size 0, which still has to be
             // freed; only null text gives null.
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(b->size, 0U);
             FreeBuffer(b);
         }},
        {"fromHex", "odd length",
         [] {
             byte_buffer *b = fromHex("ABC");
             ASSERT_NE(b, nullptr);
             // Three digits hold one complete pair, so the size is 3 / 2 = 1 and the unpaired
             // digit adds no byte.
             EXPECT_EQ(b->size, 1U);
             FreeBuffer(b);
         }},
        {"system_exec", "null command", [] { EXPECT_EQ(system_exec(nullptr), nullptr); }},
        {"system_exec", "command printing nothing", [] { EXPECT_EQ(system_exec("true"), nullptr); }},
        {"system_exec", "command that cannot run",
         [] { EXPECT_EQ(system_exec("/nonexistent/command 2>/dev/null"), nullptr); }},
        {"AL_DeviceDup", "null descriptor", [] { EXPECT_EQ(AL_DeviceDup(nullptr), nullptr); }},
        {"AL_FreeDeviceList", "null list", [] { AL_FreeDeviceList(nullptr); }},
    };
}

// Two kinds of excess length are told apart here. A builder given too long a payload mostly
// refuses it with null, while the Kb4nPro and KespPro parsers given too long a buffer length must
// go by the length in the frame itself. The 70000 zeros cover the largest KespPro frame: 65535
// bytes of payload plus the 13 of an empty frame make 65548.
Cases FrameCases() {
    // Large enough for the longest frame each function may read, so that a length beyond the
    // maximum shows whether the function reads further than its frame.
    static std::vector<uint8_t> zeros(70000, 0);
    return {
        {"GetBCC", "null data", [] { EXPECT_EQ(GetBCC(nullptr, 5), -1); }},
        {"GetBCC", "zero length", [] { EXPECT_EQ(GetBCC(zeros.data(), 0), 0xFF); }},
        {"Kb4nPro_Check", "null reply", [] { EXPECT_EQ(Kb4nPro_Check(nullptr, 10), 0); }},
        {"Kb4nPro_Check", "zero length", [] { EXPECT_EQ(Kb4nPro_Check(zeros.data(), 0), 0); }},
        {"Kb4nPro_Check", "length far beyond the frame",
         [] {
             // address 0, status 0, m 0, BCC 0xFF, end 0x03: a valid empty reply in a long buffer.
             std::vector<uint8_t> reply(300, 0);
             reply[3] = 0xFF;
             reply[4] = 0x03;
             EXPECT_EQ(Kb4nPro_Check(reply.data(), UINT_MAX), 1);
         }},
        {"Kb4nPro_Package", "negative length",
         [] { EXPECT_EQ(Kb4nPro_Package(0, 1, 2, zeros.data(), -1), nullptr); }},
        {"Kb4nPro_Package", "plain payload over 255",
         [] { EXPECT_EQ(Kb4nPro_Package(0, 1, 2, zeros.data(), 256), nullptr); }},
        {"Kb4nPro_Package", "enciphered payload over 248",
         [] { EXPECT_EQ(Kb4nPro_Package(1, 1, 2, zeros.data(), 249), nullptr); }},
        {"Kb4nPro_Package", "null payload with a length",
         [] {
             byte_buffer *b = Kb4nPro_Package(0, 1, 2, nullptr, 100);
             ASSERT_NE(b, nullptr);
             // A null payload counts as no payload, whatever length comes with it: 6 bytes is the
             // bare frame, where honouring the length would have made it 106.
             EXPECT_EQ(b->size, 6U);
             FreeBuffer(b);
         }},
        {"Kb4nPro_Unpackage", "null reply", [] { EXPECT_EQ(Kb4nPro_Unpackage(0, nullptr, 10), nullptr); }},
        {"Kb4nPro_Unpackage", "zero length",
         [] { EXPECT_EQ(Kb4nPro_Unpackage(1, zeros.data(), 0), nullptr); }},
        {"Kb4nPro_Unpackage", "length far beyond the frame",
         [] {
             // The same empty reply as in the Kb4nPro_Check case. Unpacking it has to give an
             // allocation even though there is no payload, since null is the answer for a refused
             // reply.
             std::vector<uint8_t> reply(300, 0);
             reply[3] = 0xFF;
             reply[4] = 0x03;
             uint8_t *u = Kb4nPro_Unpackage(1, reply.data(), UINT_MAX);
             ASSERT_NE(u, nullptr);
             std::free(u);
         }},
        {"KespPro_Package_Exp", "payload over 65535",
         [] { EXPECT_EQ(KespPro_Package_Exp(0xAA, 0, 0, 0, 0, zeros.data(), 65536), nullptr); }},
        {"KespPro_Package_Exp", "null payload with a length",
         [] {
             byte_buffer *b = KespPro_Package_Exp(0xAA, 0, 0, 0, 0, nullptr, 100);
             ASSERT_NE(b, nullptr);
             // As with Kb4nPro_Package, the length of 100 is dropped together with the null
             // pointer, which leaves the 13 bytes of a frame without payload.
             EXPECT_EQ(b->size, 13U);
             FreeBuffer(b);
         }},
        {"KespPro_Package", "payload over 65535",
         [] { EXPECT_EQ(KespPro_Package(0, 0, 0, 0, zeros.data(), UINT_MAX), nullptr); }},
        {"KespPro_Check", "null frame", [] { EXPECT_EQ(KespPro_Check(nullptr, 13), 0); }},
        {"KespPro_Check", "zero length", [] { EXPECT_EQ(KespPro_Check(zeros.data(), 0), 0); }},
        {"KespPro_Unpackage", "null frame", [] { EXPECT_EQ(KespPro_Unpackage(nullptr, 13), nullptr); }},
        {"KespPro_Unpackage", "negative length",
         [] { EXPECT_EQ(KespPro_Unpackage(zeros.data(), -1), nullptr); }},
        {"KespPro_Unpackage", "length beyond the longest frame",
         [] {
             // All zeros is a valid frame without payload (header sum 0).
             uint8_t *u = KespPro_Unpackage(zeros.data(), INT_MAX);
             // Getting a result at all shows that an oversized length is taken as an upper bound
             // and not as an error; the header sets how much is read.
             ASSERT_NE(u, nullptr);
             std::free(u);
         }},
        {"LurnPro_Package", "negative length",
         [] {
             // This builder does not refuse a bad length, unlike the two above. The frame is 301
             // bytes for -1 and for INT_MAX alike, so callers cannot use a null result to detect a
             // wrong length.
             byte_buffer *b = LurnPro_Package(1, 2, zeros.data(), -1);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(b->size, 301U);
             FreeBuffer(b);
         }},
        {"LurnPro_Package", "length over 256",
         [] {
             // INT_MAX is far more than the 70000 bytes behind the pointer, so the copy has to
             // stop at the 256 bytes the frame takes.
             byte_buffer *b = LurnPro_Package(1, 2, zeros.data(), INT_MAX);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(b->size, 301U);
             FreeBuffer(b);
         }},
        {"LurnPro_Package", "null payload",
         [] {
             byte_buffer *b = LurnPro_Package(1, 2, nullptr, 256);
             ASSERT_NE(b, nullptr);
             FreeBuffer(b);
         }},
        {"LurnPro_Unpackage", "null frame", [] { EXPECT_EQ(LurnPro_Unpackage(nullptr, 301), nullptr); }},
        {"LurnPro_Unpackage", "zero length", [] { EXPECT_EQ(LurnPro_Unpackage(zeros.data(), 0), nullptr); }},
        {"LurnPro_Unpackage", "negative length",
         [] { EXPECT_EQ(LurnPro_Unpackage(zeros.data(), -1), nullptr); }},
        {"LurnPro_Unpackage", "length beyond the frame",
         [] { EXPECT_EQ(LurnPro_Unpackage(zeros.data(), INT_MAX), nullptr); }},
        {"OpScalePro_Unpackage", "null record",
         [] { EXPECT_EQ(OpScalePro_Unpackage(nullptr, 16), nullptr); }},
        {"OpScalePro_Unpackage", "zero length",
         [] { EXPECT_EQ(OpScalePro_Unpackage(zeros.data(), 0), nullptr); }},
        {"OpScalePro_Unpackage", "length beyond the record",
         [] {
             // A longer buffer than the record is accepted, and the result is the caller's to
             // free; only a null or empty record gives null.
             uint8_t *u = OpScalePro_Unpackage(zeros.data(), UINT_MAX);
             ASSERT_NE(u, nullptr);
             std::free(u);
         }},
    };
}

// The arrays are static for the same reason as in UtilityCases. They are shared by all the cases,
// so a case that needs a chain value or a MAC of its own declares it locally.
Cases DesCases() {
    // Sixteen bytes make a two-key triple DES key; single DES needs only eight, so the same array
    // serves both families.
    static uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static uint8_t block[64] = {};
    static uint8_t out[64] = {};
    return {
        {"key_64", "null pointers",
         [] {
             // One pointer is null in each call, so that every check is reached by itself and not
             // hidden behind the one before. Nothing is returned, so the case passes when both
             // calls come back.
             key_64(nullptr, block);
             key_64(key, nullptr);
         }},
        {"key_select", "null bits", [] { key_select(nullptr); }},
        {"data_64", "null pointers",
         [] {
             data_64(nullptr, block);
             data_64(key, nullptr);
         }},
        {"data_selsect", "null bits", [] { data_selsect(nullptr); }},
        {"key_data_loop", "null output", [] { EXPECT_EQ(key_data_loop(0, nullptr), nullptr); }},
        {"Des", "null pointers",
         [] {
             EXPECT_EQ(Des(nullptr, out, key, 0), nullptr);
             EXPECT_EQ(Des(block, nullptr, key, 0), nullptr);
             EXPECT_EQ(Des(block, out, nullptr, 1), nullptr);
         }},
        {"ThreeDES", "null pointers",
         [] {
             EXPECT_EQ(ThreeDES(nullptr, block, out, 0), nullptr);
             EXPECT_EQ(ThreeDES(key, nullptr, out, 0), nullptr);
             EXPECT_EQ(ThreeDES(key, block, nullptr, 1), nullptr);
         }},
        {"_TripleDES_Enc", "null pointers",
         [] {
             _TripleDES_Enc(nullptr, block, out);
             _TripleDES_Enc(key, nullptr, out);
             _TripleDES_Enc(key, block, nullptr);
         }},
        {"_TripleDES_Dec", "null pointers",
         [] {
             _TripleDES_Dec(nullptr, block, out);
             _TripleDES_Dec(key, nullptr, out);
             _TripleDES_Dec(key, block, nullptr);
         }},
        {"TripleDES_Enc", "null pointers",
         [] {
             // Zero is the result for a null pointer and for a zero or negative length alike, so
             // the return value alone does not tell a caller which it was.
             EXPECT_EQ(TripleDES_Enc(nullptr, out, block, 8), 0);
             EXPECT_EQ(TripleDES_Enc(key, nullptr, block, 8), 0);
             EXPECT_EQ(TripleDES_Enc(key, out, nullptr, 8), 0);
         }},
        {"TripleDES_Enc", "zero and negative length",
         [] {
             EXPECT_EQ(TripleDES_Enc(key, out, block, 0), 0);
             EXPECT_EQ(TripleDES_Enc(key, out, block, -8), 0);
         }},
        {"TripleDES_Dec", "null pointers",
         [] {
             // TripleDES_Dec returns nothing, unlike TripleDES_Enc, so these calls can only show
             // that a null pointer is not followed.
             TripleDES_Dec(nullptr, out, block, 8);
             TripleDES_Dec(key, nullptr, block, 8);
             TripleDES_Dec(key, out, nullptr, 8);
         }},
        {"TripleDES_Dec", "negative length", [] { TripleDES_Dec(key, out, block, -8); }},
        {"DataDes", "null pointers",
         [] {
             EXPECT_EQ(DataDes(nullptr, 8, out, key, 0), 0);
             EXPECT_EQ(DataDes(block, 8, nullptr, key, 0), 0);
             EXPECT_EQ(DataDes(block, 8, out, nullptr, 1), 0);
         }},
        {"DataDes", "zero length", [] { EXPECT_EQ(DataDes(block, 0, out, key, 0), 0); }},
        {"DataThreeDes", "null pointers",
         [] {
             EXPECT_EQ(DataThreeDes(nullptr, 8, out, key, 0), 0);
             EXPECT_EQ(DataThreeDes(block, 8, nullptr, key, 0), 0);
             EXPECT_EQ(DataThreeDes(block, 8, out, nullptr, 1), 0);
         }},
        {"MAC", "null pointers",
         [] {
             uint8_t chain[8] = {};
             uint8_t mac[4] = {};
             // MAC uses -1 for a null pointer because 0 is its success value; the DataDes family
             // uses 0 for the same mistake.
             EXPECT_EQ(MAC(nullptr, 8, chain, key, mac), -1);
             EXPECT_EQ(MAC(block, 8, nullptr, key, mac), -1);
             EXPECT_EQ(MAC(block, 8, chain, nullptr, mac), -1);
             EXPECT_EQ(MAC(block, 8, chain, key, nullptr), -1);
         }},
        {"MAC", "zero length",
         [] {
             uint8_t chain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             uint8_t mac[4] = {};
             // With no data the null data pointer is allowed, and the MAC is the start of the
             // chaining value as it was passed in. The chain begins with 1 while mac starts as
             // zeros, so mac[0] == 1 proves that the result was written.
             EXPECT_EQ(MAC(nullptr, 0, chain, key, mac), 0);
             EXPECT_EQ(mac[0], 1);
         }},
        {"ThreeMAC", "null pointers",
         [] {
             uint8_t chain[8] = {};
             uint8_t mac[4] = {};
             EXPECT_EQ(ThreeMAC(nullptr, 8, chain, key, mac), -1);
             EXPECT_EQ(ThreeMAC(block, 8, nullptr, key, mac), -1);
             EXPECT_EQ(ThreeMAC(block, 8, chain, nullptr, mac), -1);
             EXPECT_EQ(ThreeMAC(block, 8, chain, key, nullptr), -1);
         }},
    };
}

// Builds a one-bit BMP in memory: 14 bytes of file header, 40 of info header and two palette
// entries of 4 bytes make the 62 before the pixels. An 8 by 8 image has rows of 4 bytes, so the
// file is 62 + 4 * 8 = 94 bytes. The pixels stay zero, which selects palette entry 0.
std::string Bmp1Bit(int width, int height) {
    // BMP rows are padded to whole 32-bit words: width 8 gives (39 / 32) * 4 = 4 bytes and width
    // 33 gives (64 / 32) * 4 = 8.
    const int stride = ((width + 31) / 32) * 4;
    const int size = 62 + stride * height;
    std::string file(static_cast<size_t>(size), '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        // Written byte by byte, lowest first, because BMP fields are little-endian and some of
        // these offsets, such as 2 and 10, are not aligned for a 32-bit store.
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<uint32_t>(size));
    // Where the pixels start, followed by the size of the info header, the width and the height. A
    // positive height means the rows are stored bottom-up.
    put32(10, 62);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    // The plane count and the bits per pixel are 16-bit fields; only their low bytes are set, as
    // the string is already zero-filled.
    file[26] = 1;
    file[28] = 1;
    // Entry 0 at offset 54 stays black and entry 1 at offset 58 becomes white.
    put32(54 + 4, 0x00FFFFFF);
    return file;
}

Cases ImageAndLabelCases() {
    return {
        {"PharseBmpFile", "null path", [] { EXPECT_EQ(PharseBmpFile(nullptr, 8), nullptr); }},
        {"PharseBmpFile", "missing file", [] { EXPECT_EQ(PharseBmpFile(kMissing, 8), nullptr); }},
        {"PharseBmpFile", "zero and negative width",
         [] {
             ScratchFile f(Bmp1Bit(8, 8));
             EXPECT_EQ(PharseBmpFile(f.path.c_str(), 0), nullptr);
             EXPECT_EQ(PharseBmpFile(f.path.c_str(), -8), nullptr);
         }},
        {"PharseBmpFile", "file shorter than its header",
         [] {
             // The cut at 40 falls inside the info header, which ends at 54: the width, the height
             // and the bit depth can still be read, but the palette and the pixels are gone.
             ScratchFile f(Bmp1Bit(8, 8).substr(0, 40));
             EXPECT_EQ(PharseBmpFile(f.path.c_str(), 8), nullptr);
         }},
        {"PharseBmpFile", "header announcing more rows than the file has",
         [] {
             std::string bmp = Bmp1Bit(8, 8);
             // Sets the low two bytes of the height, so it reads 0x7FFF, or 32767 rows. At 4 bytes
             // a row that is 131068 bytes of pixels where the file has 32.
             bmp[22] = static_cast<char>(0xFF);
             bmp[23] = static_cast<char>(0x7F);
             ScratchFile f(bmp);
             EXPECT_EQ(PharseBmpFile(f.path.c_str(), 8), nullptr);
         }},
        {"GetLabelInfo", "null bytes", [] { EXPECT_EQ(GetLabelInfo(nullptr, 49), nullptr); }},
        {"GetLabelInfo", "zero and negative size",
         [] {
             uint8_t bytes[64] = {};
             EXPECT_EQ(GetLabelInfo(bytes, 0), nullptr);
             EXPECT_EQ(GetLabelInfo(bytes, -1), nullptr);
         }},
        {"NewLabelElement", "null text",
         [] {
             LabelElementNode *n = NewLabelElement(1, 0, nullptr);
             ASSERT_NE(n, nullptr);
             // Null text is not refused: the node is made with no text and length 0, and it is
             // freed like any other.
             EXPECT_EQ(n->text, nullptr);
             EXPECT_EQ(n->length, 0);
             FreeLabelElement(n);
         }},
        {"FreeLabelElement", "null list", [] { FreeLabelElement(nullptr); }},
        {"GetLabelElement", "item count beyond 128 and no texts",
         [] {
             LabelInfo format{};
             format.item_count = 200;
             // The first byte of an item is its element type. Every slot gets a type that yields a
             // node, so the length of the list shows how many items were walked.
             for (auto &item : format.items) item[0] = 1;
             LabelData content{};
             LabelElementNode *list = GetLabelElement(format, content);
             ASSERT_NE(list, nullptr);
             int n = 0;
             for (LabelElementNode *e = list; e != nullptr; e = e->next) ++n;
             // The list has one node besides those of the items. The announced count of 200 is
             // capped at 128, and items without text still get a node.
             EXPECT_EQ(n, 1 + 128);
             FreeLabelElement(list);
         }},
        {"GetLabelElement", "unknown element types",
         [] {
             LabelInfo format{};
             format.item_count = 3;
             // Types 0, 12 and 255 are the unknown ones here. The case asks only for a list that
             // can be walked and freed, and leaves open how many nodes such items produce.
             format.items[0][0] = 0;
             format.items[1][0] = 12;
             format.items[2][0] = 255;
             format.items[2][1] = 255;
             LabelElementNode *list = GetLabelElement(format, LabelData{});
             ASSERT_NE(list, nullptr);
             FreeLabelElement(list);
         }},
        {"GetLabelElementLength", "null list", [] { EXPECT_EQ(GetLabelElementLength(nullptr), 0); }},
        {"GetLabelElementData", "null list", [] { EXPECT_EQ(GetLabelElementData(nullptr), nullptr); }},
    };
}

// Builds the table on the first call and keeps it, so both tests look at the same cases. For the
// families defined above, building only stores the lambdas; the library is called when a case
// runs. A new family has to be added to this list, or neither test sees it.
const Cases &AllCases() {
    static const Cases all = [] {
        Cases out;
        for (Cases (*family)() : {UtilityCases, FrameCases, DesCases, ImageAndLabelCases,
                                  badinput::DeviceCoreCases, badinput::DisplayCases, badinput::PrinterCases,
                                  badinput::BoardCases, badinput::CardCases, badinput::LabelScaleCases,
                                  badinput::LabelPrinterCases}) {
            Cases part = family();
            // The elements are moved because part is a local that is dropped at the end of each
            // round.
            out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        return out;
    }();
    return all;
}

// One test over the whole table: each case names itself in the failure message.
TEST(BadInput, EveryCaseGivesItsResultWithoutLeaks) {
    // Has to come before the first count, so that whatever it opens belongs to the starting state
    // and is not blamed on a case.
    badinput::EnsureHandles();
    // A sanitizer runtime starts a helper thread of its own with the process's first thread.
    std::thread([] {}).join();
    for (const Case &c : AllCases()) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.input);
        // Counted afresh for each case, so a leak is reported under the case that caused it and
        // does not fail all the later ones.
        const int fds = sim::CountOpenFds();
        const int threads = sim::CountThreads();
        // A failed ASSERT inside a case returns only from its lambda, so the counts below are
        // still checked and the remaining cases still run.
        c.run();
        // A hot-plug monitor stopped from its own thread gives up its socket and pipe when its
        // callback has returned, so the count may take a moment to come back.
        EXPECT_TRUE(sim::WaitForThreadCount(threads, std::chrono::seconds(5))) << "threads left running";
        // Waits at most 500 * 10 ms = 5 seconds and stops as soon as the count matches. Comparing
        // for inequality also catches a case that closed a descriptor it did not own.
        for (int i = 0; i < 500 && sim::CountOpenFds() != fds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(sim::CountOpenFds(), fds) << "descriptors left open";
    }
}

// Names of the functions the public header exports (exported data are not functions).
std::set<std::string> ExportedFunctions() {
    // TORVI_SOURCE_DIR has to be defined by the build as a string literal. If the file cannot be
    // opened, the text is empty and so is the set, which the caller checks for.
    std::ifstream in(std::string(TORVI_SOURCE_DIR) + "/include/TorviPeripheral.h");
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    // Declarations may span lines: join each TORVI_API declaration up to its end.
    std::set<std::string> names;
    // The first group takes the return type and the second the last identifier before the
    // parenthesis: "TORVI_API int file_size(" gives "int " and "file_size". The first group may
    // cross line ends but not a semicolon, so exported data without a parenthesis does not run on
    // into the next declaration.
    const std::regex declaration(R"(TORVI_API\s+([^;(]*?)\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2].str();
        // Skips matches that are not functions to cover, for example a definition of TORVI_API
        // itself as __attribute__((...)), where the name found is __attribute__. Only two leading
        // underscores are skipped, so _TripleDES_Enc with its single one is kept.
        if ((*it)[1].str().find("extern") != std::string::npos || name.rfind("__", 0) == 0) continue;
        names.insert(name);
    }
    return names;
}

// Compares the two sets in both directions: an exported function without a case fails, and so does
// a case whose function name the header does not have. The names in the table must therefore match
// the header letter for letter.
TEST(BadInputTable, CoversEveryExportedFunction) {
    std::set<std::string> covered;
    for (const Case &c : AllCases()) covered.insert(c.function);
    const std::set<std::string> exported = ExportedFunctions();
    // Without this, an empty set would let the first loop pass without checking anything. ASSERT
    // stops the test here, so the second loop does not report every case as stale.
    ASSERT_GT(exported.size(), 40U) << "the header could not be read";
    for (const std::string &name : exported) {
        EXPECT_TRUE(covered.count(name) == 1) << name << " has no bad-input case";
    }
    for (const std::string &name : covered) {
        EXPECT_TRUE(exported.count(name) == 1) << name << " is not exported (stale case)";
    }
}

}  // namespace
