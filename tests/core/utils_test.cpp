// File, clock, hexadecimal and shell utilities on real files and real commands.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TorviPeripheral.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct BufferFree {
    void operator()(byte_buffer *b) const {
        if (b != nullptr) {
            std::free(b->data);
            std::free(b);
        }
    }
};
using Buffer = std::unique_ptr<byte_buffer, BufferFree>;
struct CharFree {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, CharFree>;

Bytes contents(const byte_buffer *b) {
    return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->size);
}

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return out;
}

class FileUtils : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "torvi-utils-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char *name) const { return (dir_ / name).string(); }

    std::string make(const char *name, const Bytes &bytes) const {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    static Bytes read_back(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(FileUtils, ReadHonoursOffsetAndShortReads) {
    const Bytes data = pattern(8200);
    const std::string p = make("data.bin", data);

    struct Case {
        int offset, size;
        std::size_t from, count;
    };
    for (const Case &c : {Case{0, 100, 0, 100}, Case{8192, 100, 8192, 8}, Case{17, 1, 17, 1},
                          Case{0, 10000, 0, 8200}, Case{8199, 5, 8199, 1}}) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
        Buffer b(file_read(p.c_str(), c.offset, c.size));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(contents(b.get()), Bytes(data.begin() + c.from, data.begin() + c.from + c.count));
    }
    EXPECT_EQ(file_read(p.c_str(), 8200, 10), nullptr) << "nothing left to read";
    EXPECT_EQ(file_read(p.c_str(), 0, 0), nullptr);
    EXPECT_EQ(file_read(p.c_str(), -5, 10), nullptr) << "a position before the start cannot be set";
    EXPECT_EQ(file_read(path("missing").c_str(), 0, 10), nullptr);
    EXPECT_EQ(file_read(nullptr, 0, 10), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path("missing"))) << "file_read never creates";
    EXPECT_EQ(read_back(p), data) << "reading leaves the file as it was";
}

TEST_F(FileUtils, ReadAllAndSize) {
    const Bytes data = pattern(3000);
    const std::string p = make("all.bin", data);
    const std::string empty = make("empty.bin", {});

    EXPECT_EQ(file_size(p.c_str()), 3000);
    EXPECT_EQ(file_size(empty.c_str()), 0);
    EXPECT_EQ(file_size(path("missing").c_str()), -1);
    EXPECT_EQ(file_size(nullptr), -1);

    Buffer all(file_readAll(p.c_str()));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(contents(all.get()), data);
    EXPECT_EQ(file_readAll(empty.c_str()), nullptr);
    EXPECT_EQ(file_readAll(path("missing").c_str()), nullptr);
    EXPECT_EQ(file_readAll(nullptr), nullptr);
}

// Gives up, for file access checks of this thread only, the privileges of root, which may open any
// file for writing; restored when it ends.
class UnprivilegedFileAccess {
  public:
    UnprivilegedFileAccess() : active_(::geteuid() == 0) {
        if (active_) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
    }
    UnprivilegedFileAccess(const UnprivilegedFileAccess &) = delete;
    UnprivilegedFileAccess &operator=(const UnprivilegedFileAccess &) = delete;
    ~UnprivilegedFileAccess() {
        if (active_) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }

  private:
    bool active_;
};

// A file the reader may read but not write (a picture on a read-only mount, a firmware image owned
// by another user): reading must not ask for write access.
TEST_F(FileUtils, ReadsReadOnlyFiles) {
    const Bytes data = pattern(64);
    const std::string p = make("readonly.bin", data);
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    UnprivilegedFileAccess unprivileged;
    const int writable = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (writable >= 0) {
        ::close(writable);
        GTEST_SKIP() << "the file stays writable here, so the check would prove nothing";
    }
    Buffer part(file_read(p.c_str(), 10, 20));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(contents(part.get()), Bytes(data.begin() + 10, data.begin() + 30));
    Buffer all(file_readAll(p.c_str()));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(contents(all.get()), data);
}

TEST_F(FileUtils, WriteNeverCreatesNorTruncates) {
    const Bytes old = pattern(10);
    const std::string p = make("target.bin", old);
    const std::uint8_t fresh[] = {0xA1, 0xB2, 0xC3};

    EXPECT_EQ(file_write(p.c_str(), fresh, 3, 0), 3);
    Bytes expected = old;
    std::copy(std::begin(fresh), std::end(fresh), expected.begin());
    EXPECT_EQ(read_back(p), expected) << "bytes beyond the written ones keep their values";

    EXPECT_EQ(file_write(p.c_str(), fresh, 2, 1), 2);
    expected.insert(expected.end(), fresh, fresh + 2);
    EXPECT_EQ(read_back(p), expected) << "append writes at the end";

    const std::string missing = path("missing.bin");
    EXPECT_EQ(file_write(missing.c_str(), fresh, 3, 0), -1);
    EXPECT_EQ(file_write(missing.c_str(), fresh, 3, 1), -1);
    EXPECT_FALSE(std::filesystem::exists(missing));

    EXPECT_EQ(file_write(nullptr, fresh, 3, 0), -1);
    EXPECT_EQ(file_write(p.c_str(), nullptr, 3, 0), -1);
    EXPECT_EQ(file_write(p.c_str(), fresh, 0, 0), -1);
    EXPECT_EQ(file_write(p.c_str(), fresh, -1, 0), -1);
    EXPECT_EQ(read_back(p), expected) << "refused writes leave the file alone";
}

TEST_F(FileUtils, Unlink) {
    const std::string p = make("gone.bin", pattern(4));
    EXPECT_EQ(file_unlink(p.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_EQ(file_unlink(p.c_str()), -1);
    EXPECT_EQ(file_unlink(nullptr), -1);
}

// Expands a format while the clock stays within one second, so the result can be compared with
// the local time of that second. Returns false when the second never held still.
bool datetime_within_one_second(const char *format, std::string &text, std::tm &local) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        time_t before = ::time(nullptr);
        Text t(datetime(format));
        time_t after = ::time(nullptr);
        if (before == after && t) {
            text = t.get();
            localtime_r(&before, &local);
            return true;
        }
    }
    return false;
}

std::string printf_string(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *format, ...) {
    char out[128];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return out;
}

TEST(Datetime, TokensMatchTheClock) {
    struct Case {
        const char *format;
        std::string (*expected)(const std::tm &);
    };
    const Case cases[] = {
        {"yyyyMMddhhmmss",
         [](const std::tm &t) {
             return printf_string("%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                  t.tm_hour, t.tm_min, t.tm_sec);
         }},
        {"yyMMddhhmmss",
         [](const std::tm &t) {
             return printf_string("%02d%02d%02d%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                                  t.tm_hour, t.tm_min, t.tm_sec);
         }},
        {"d.M h:m",
         [](const std::tm &t) {
             return printf_string("%d.%d %d:%d", t.tm_mday, t.tm_mon + 1, t.tm_hour, t.tm_min);
         }},
        {"s", [](const std::tm &t) { return printf_string("%d", t.tm_sec); }},
        {"yyy", [](const std::tm &t) { return printf_string("%02dy", t.tm_year % 100); }},
        {"MMM", [](const std::tm &t) { return printf_string("%02d%d", t.tm_mon + 1, t.tm_mon + 1); }},
        {"[hh-mm]", [](const std::tm &t) { return printf_string("[%02d-%02d]", t.tm_hour, t.tm_min); }},
        {"Q", [](const std::tm &) { return std::string("Q"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        std::string text;
        std::tm local{};
        ASSERT_TRUE(datetime_within_one_second(c.format, text, local));
        EXPECT_EQ(text, c.expected(local));
    }
}

TEST(Datetime, MillisecondTokens) {
    Text three(datetime("zzz"));
    ASSERT_NE(three, nullptr);
    EXPECT_THAT(three.get(), ::testing::MatchesRegex("[0-9][0-9][0-9]"));

    Text twice(datetime("z-z"));
    ASSERT_NE(twice, nullptr);
    const std::string s = twice.get();
    const std::size_t dash = s.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(s.substr(0, dash), s.substr(dash + 1)) << "the clock is read once per call";
    EXPECT_LT(std::stoi(s.substr(0, dash)), 1000);
}

TEST(Datetime, EmptyOrNullFormat) {
    EXPECT_EQ(datetime(""), nullptr);
    EXPECT_EQ(datetime(nullptr), nullptr);
}

TEST(FromHex, Pairs) {
    struct Case {
        const char *text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"1A2b", {0x1A, 0x2B}},
        {"FF00ff", {0xFF, 0x00, 0xFF}},
        {"12G4", {0x12}},
        {"ABC", {0xAB}},
        {"", {}},
        {"G1", {}},
        {" 5", {0x05}},
        {"+5", {0x05}},
        {"-1", {0xFF}},
        {"5 ", {}},
        {"0x12", {}},
        {"  ", {}},
        {"26030709050299", {0x26, 0x03, 0x07, 0x09, 0x05, 0x02, 0x99}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
        Buffer b(fromHex(c.text));
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->data, nullptr);
        EXPECT_EQ(contents(b.get()), c.bytes);
    }
    EXPECT_EQ(fromHex(nullptr), nullptr);
}

TEST(SystemExec, CollectsOutput) {
    Text text(system_exec("printf 'one\\ntwo\\n'; echo three"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "one\ntwo\nthree\n");

    Text cut_at_zero(system_exec("printf 'ab\\000cd'"));
    ASSERT_NE(cut_at_zero, nullptr);
    EXPECT_STREQ(cut_at_zero.get(), "ab");
}

TEST(SystemExec, OutputLimits) {
    Text one_line(system_exec("head -c 5000 /dev/zero | tr '\\000' x"));
    ASSERT_NE(one_line, nullptr);
    EXPECT_EQ(std::string(one_line.get()), std::string(1023, 'x'));

    Text many_lines(system_exec("i=0; while [ $i -lt 300 ]; do echo 123456789; i=$((i+1)); done"));
    ASSERT_NE(many_lines, nullptr);
    std::string expected;
    while (expected.size() < 1023) {
        expected += "123456789\n";
    }
    EXPECT_EQ(std::string(many_lines.get()), expected.substr(0, 1023));

    Text endless(system_exec("yes"));
    ASSERT_NE(endless, nullptr) << "output beyond the limit is not read and the command still ends";
    EXPECT_EQ(std::strlen(endless.get()), 1023u);
}

TEST(SystemExec, NoOutput) {
    EXPECT_EQ(system_exec("true"), nullptr);
    EXPECT_EQ(system_exec("exit 3"), nullptr);
    EXPECT_EQ(system_exec("echo hidden >/dev/null"), nullptr);
    EXPECT_EQ(system_exec(nullptr), nullptr);
}

}  // namespace
