// Label format files, element lists built from a format and label content, and their serialisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "tests/support/error_log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using torvi_test::take_errors;

// Info owns the single block GetLabelInfo returns, and std::free releases it even when an ASSERT
// leaves the test early. unique_ptr skips the deleter for a null result, so a refused file needs
// no special case.
struct InfoFree {
    void operator()(LabelInfo *p) const { std::free(p); }
};
using Info = std::unique_ptr<LabelInfo, InfoFree>;
struct ListFree {
    // Holds the head alone. Nodes linked behind it through next are handed to FreeLabelElement
    // with it, so a test must not free them separately.
    void operator()(LabelElementNode *p) const { FreeLabelElement(p); }
};
using List = std::unique_ptr<LabelElementNode, ListFree>;
struct DataFree {
    // There are two blocks to release: the bytes and the struct that points to them. The bytes go
    // first, because their address is read from the struct.
    void operator()(LabelElementData *p) const {
        if (p != nullptr) {
            std::free(p->data);
            std::free(p);
        }
    }
};
using Serialised = std::unique_ptr<LabelElementData, DataFree>;

// A format file image with n items; item i is (type, index) from the list, its other bytes a pattern.
Bytes format_file(int format_no, const std::vector<std::pair<int, int>> &items, const char *number = "42") {
    // A 40-byte header is followed by 24 bytes per item, so three items make 112 bytes.
    Bytes f(40 + 24 * items.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        // The pattern runs from 0x80 to 0xFF and repeats after 128 bytes. No byte starts as zero,
        // and neighbours differ, so a field read one byte off, or left at zero, shows up in the
        // comparisons.
        f[i] = static_cast<std::uint8_t>(0x80 | (i & 0x7F));
    }
    // The number field is bytes 1 to 14, padded with spaces on the right. A longer number would
    // run into byte 15; "12345678901234" fills the field exactly.
    std::memset(f.data() + 1, ' ', 14);
    std::memcpy(f.data() + 1, number, std::strlen(number));
    // A digit directly behind the field would change the parsed value if reading ran on, so the
    // parser has to put its terminator here first.
    f[15] = '7';
    f[18] = static_cast<std::uint8_t>(format_no);
    f[23] = static_cast<std::uint8_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        f[40 + 24 * i] = static_cast<std::uint8_t>(items[i].first);
        f[40 + 24 * i + 1] = static_cast<std::uint8_t>(items[i].second);
    }
    return f;
}

// A file is valid when its size is 40 + 24 * n, n is 1 to 128 and byte 23 holds that same n. The
// table breaks one condition at a time around the limits; for 128 items the size is 3112.
TEST(LabelInfoFile, SizeRules) {
    struct Case {
        const char *what;
        int size;
        int count;  // byte 23
        bool valid;
    };
    const Case cases[] = {
        {"one item", 64, 1, true},
        {"63 bytes", 63, 1, false},
        {"header only", 40, 0, false},
        {"100 bytes: 60 is no multiple of 24", 100, 2, false},
        {"88 bytes hold 2 items, not 3", 88, 3, false},
        {"88 bytes, 2 items", 88, 2, true},
        {"count 0 on a one-item file", 64, 0, false},
        {"128 items", 40 + 24 * 128, 128, true},
        {"129 items", 40 + 24 * 129, 129, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Byte 15 starts as 0x31, so the 0 expected there later can come only from GetLabelInfo.
        Bytes f(static_cast<std::size_t>(c.size), 0x31);
        f[23] = static_cast<std::uint8_t>(c.count);
        // The call may write to the buffer it is given, so the comparison for refused files needs
        // a copy taken beforehand.
        const Bytes before = f;
        Info info(GetLabelInfo(f.data(), c.size));
        EXPECT_EQ(info != nullptr, c.valid);
        if (c.valid) {
            EXPECT_EQ(f[15], 0) << "the number text is ended in the caller's bytes";
            EXPECT_EQ(info->item_count, c.count);
        } else {
            EXPECT_EQ(f, before) << "a refused file is left unchanged";
        }
    }
    EXPECT_EQ(GetLabelInfo(nullptr, 64), nullptr);
}

TEST(LabelInfoFile, Fields) {
    // The leading space and plus sign must be skipped. 12345678 is 0xBC614E, and the 16-bit field
    // keeps 0x614E, which is 24910.
    Bytes f = format_file(9, {{1, 2}, {7, 41}, {8, 0}}, " +12345678");
    Info info(GetLabelInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(f[15], 0);
    EXPECT_EQ(info->number, 12345678 & 0xFFFF);
    EXPECT_EQ(info->file16, f[16]);
    EXPECT_EQ(info->file17, f[17]);
    EXPECT_EQ(info->format_no, 9);
    EXPECT_THAT(info->file19, ElementsAre(f[19], f[20]));
    EXPECT_THAT(info->file21, ElementsAre(f[21], f[22]));
    EXPECT_EQ(info->item_count, 3);
    EXPECT_EQ(info->file24, f[24]);
    // Items are copied whole, with the 22 pattern bytes that follow type and index in each.
    EXPECT_EQ(std::memcmp(info->items, f.data() + 40, std::size_t{3} * 24), 0);
    // The item table has room for 128 items whatever the count. With three used, the 125 behind
    // them are read as one run of 3000 bytes that must be zero.
    const std::uint8_t *rest = &info->items[3][0];
    EXPECT_EQ(std::count(rest, rest + std::ptrdiff_t{125} * 24, 0), 125 * 24)
        << "items beyond the count are zero";
}

// Byte 15 ends the number: a digit there is not part of it, and reading stops at the first non-digit.
TEST(LabelInfoFile, NumberText) {
    struct Case {
        const char *text;
        std::uint16_t number;
    };
    // Values are cut to their low 16 bits: 12345678901234 leaves 12274, -1 leaves 0xFFFF and 65536
    // leaves 0. A parse that stopped at the 32-bit maximum would give 0xFFFF for the first. Text
    // without a leading number counts as 0.
    for (const Case &c : {Case{"12345678901234", static_cast<std::uint16_t>(12345678901234LL & 0xFFFF)},
                          Case{"  -1", 0xFFFF}, Case{"77x9", 77}, Case{"abc", 0}, Case{"65536", 0}}) {
        SCOPED_TRACE(c.text);
        Bytes f = format_file(0, {{1, 1}}, c.text);
        Info info(GetLabelInfo(f.data(), static_cast<int>(f.size())));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->number, c.number);
    }
}

struct Node {
    int type, index;
    const char *text;  // null for a node without text
};

// Flattens the linked list into values the matchers can compare, and checks on the way that each
// stored length agrees with its text. The returned nodes point into texts, which must therefore
// outlive them.
std::vector<Node> nodes(const LabelElementNode *n, std::vector<std::string> &texts) {
    std::vector<Node> out;
    texts.clear();
    // Growing the vector would move short strings and leave the stored c_str() pointers dangling.
    // A list has at most a head and 128 items, so 200 places are enough.
    texts.reserve(200);
    for (; n != nullptr; n = n->next) {
        if (n->text != nullptr) {
            EXPECT_EQ(n->length, std::strlen(n->text));
            texts.emplace_back(n->text);
            out.push_back({n->type, n->index, texts.back().c_str()});
        } else {
            EXPECT_EQ(n->length, 0);
            out.push_back({n->type, n->index, nullptr});
        }
    }
    return out;
}

bool same_text(const char *a, const char *b) {
    // A null text equals only another null, which keeps "no text" apart from an empty string.
    return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

MATCHER_P3(IsNode, type, index, text, "") {
    return arg.type == type && arg.index == index && same_text(arg.text, text);
}

// Item indexes count from 1 while the arrays count from 0: text1[8] belongs to item (1, 9). Filled
// entries sit mostly at the end of a group, where a wrong limit would show.
LabelData content() {
    LabelData d{};
    d.text1[0] = "name";
    d.text1[8] = "last of group 1";
    d.text2[2] = nullptr;
    d.text3[3] = "g3";
    d.text4[5] = "g4";
    d.text5[0] = "g5";
    d.number6[0] = 100;
    d.number6[1] = -17;
    d.number6[2] = 2147483647;
    // Item (6, 4) must come out without text; a limit one too high for group 6 could pick up this
    // 99.
    d.reserved6 = 99;
    d.text7[40] = "g7 last";
    d.number8 = 250;
    d.text9[0] = "g9";
    d.text10[63] = "g10 last";
    d.text11[10] = "g11 last";
    return d;
}

TEST(LabelElements, BuiltFromFormatAndContent) {
    Bytes f = format_file(
        7, {{1, 1}, {1, 9},  {1, 10}, {1, 0}, {2, 3},   {3, 4},   {4, 6},   {5, 1},  {6, 2}, {6, 3},  {6, 4},
            {6, 0}, {7, 41}, {8, 77}, {9, 1}, {10, 64}, {10, 65}, {11, 11}, {12, 1}, {0, 0}, {255, 3}});
    Info info(GetLabelInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_NE(info, nullptr);
    // Messages left from earlier work are dropped, so the list checked below belongs to this build
    // alone.
    take_errors();
    List list(GetLabelElement(*info, content()));
    ASSERT_NE(list, nullptr);
    std::vector<std::string> texts;
    // 21 items give 22 nodes, the head included. An index out of range, an unset text and an
    // unknown type still produce their node, just without text, so positions in the list follow
    // the format.
    EXPECT_THAT(nodes(list.get(), texts),
                ElementsAre(IsNode(0, 0, "8"), IsNode(1, 1, "name"), IsNode(1, 9, "last of group 1"),
                            IsNode(1, 10, nullptr), IsNode(1, 0, nullptr), IsNode(2, 3, nullptr),
                            IsNode(3, 4, "g3"), IsNode(4, 6, "g4"), IsNode(5, 1, "g5"), IsNode(6, 2, "-17"),
                            IsNode(6, 3, "2147483647"), IsNode(6, 4, nullptr), IsNode(6, 0, nullptr),
                            IsNode(7, 41, "g7 last"), IsNode(8, 77, "250"), IsNode(9, 1, "g9"),
                            IsNode(10, 64, "g10 last"), IsNode(10, 65, nullptr), IsNode(11, 11, "g11 last"),
                            IsNode(12, 1, nullptr), IsNode(0, 0, nullptr), IsNode(255, 3, nullptr)));
    const std::string at = " in func:GetLabelElement line:[0-9]+";
    // Only the three unknown types are reported, in item order. Out-of-range indexes such as (1,
    // 10) or (6, 0) pass silently.
    EXPECT_THAT(take_errors(), ElementsAre(MatchesRegex("LabelPrinter: unkown label type 12" + at),
                                           MatchesRegex("LabelPrinter: unkown label type 0" + at),
                                           MatchesRegex("LabelPrinter: unkown label type 255" + at)));
}

TEST(LabelElements, HeadNamesTheFormat) {
    // The head's text is the format number plus one. 255 must give "256", so the sum may not be
    // cut back to a byte.
    for (auto [format_no, text] : {std::pair{0, "1"}, std::pair{7, "8"}, std::pair{255, "256"}}) {
        Bytes f = format_file(format_no, {{8, 1}});
        Info info(GetLabelInfo(f.data(), static_cast<int>(f.size())));
        ASSERT_NE(info, nullptr);
        List list(GetLabelElement(*info, LabelData{}));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->type, 0);
        EXPECT_EQ(list->index, 0);
        EXPECT_STREQ(list->text, text);
        ASSERT_NE(list->next, nullptr);
        // A number of 0 is real content and prints as "0"; it is not treated like a missing text.
        EXPECT_STREQ(list->next->text, "0");
    }
}

TEST(LabelElements, TextsAreCopies) {
    char text[] = "price";
    // Type and index keep their low byte: 0x1FF becomes 0xFF and 0x102 becomes 0x02.
    List node(NewLabelElement(0x1FF, 0x102, text));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, 0xFF);
    EXPECT_EQ(node->index, 0x02);
    text[0] = 'X';
    EXPECT_STREQ(node->text, "price");
    EXPECT_EQ(node->length, 5);
    EXPECT_EQ(node->next, nullptr);

    List none(NewLabelElement(3, 1, nullptr));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text, nullptr);
    EXPECT_EQ(none->length, 0);
    FreeLabelElement(nullptr);
}

Bytes serialise(const LabelElementNode *list) {
    // Copies the bytes out before the Serialised owner frees them, and checks that the separately
    // computed length matches. A null result comes back as an empty vector.
    Serialised data(GetLabelElementData(list));
    if (!data) {
        return {};
    }
    EXPECT_EQ(data->length, GetLabelElementLength(list));
    return Bytes(data->data, data->data + data->length);
}

TEST(LabelElementSerialisation, Layout) {
    List list(NewLabelElement(0, 0, "1"));
    list->next = NewLabelElement(4, 2, "apple");
    EXPECT_EQ(GetLabelElementLength(list.get()), 22);
    // A node is type, index, a two-byte length, four zero bytes and then the text without its
    // terminator. Here that is 8 + 1 and 8 + 5 bytes, 22 in total.
    EXPECT_THAT(serialise(list.get()),
                ElementsAre(0, 0, 0, 1, 0, 0, 0, 0, '1', 4, 2, 0, 5, 0, 0, 0, 0, 'a', 'p', 'p', 'l', 'e'));

    List empty(NewLabelElement(9, 3, nullptr));
    EXPECT_EQ(GetLabelElementLength(empty.get()), 8);
    EXPECT_THAT(serialise(empty.get()), ElementsAre(9, 3, 0, 0, 0, 0, 0, 0));
}

TEST(LabelElementSerialisation, LengthIsBigEndian) {
    const std::string long_text(300, 'w');
    List node(NewLabelElement(10, 1, long_text.c_str()));
    const Bytes bytes = serialise(node.get());
    ASSERT_EQ(bytes.size(), 308u);
    // 300 is 0x012C, so a length written low byte first, or in one byte, would fail here.
    EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 8), ElementsAre(10, 1, 0x01, 0x2C, 0, 0, 0, 0));
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), long_text);
}

TEST(LabelElementSerialisation, WholeLabel) {
    Bytes f = format_file(2, {{1, 1}, {6, 1}, {12, 0}});
    Info info(GetLabelInfo(f.data(), static_cast<int>(f.size())));
    ASSERT_NE(info, nullptr);
    List list(GetLabelElement(*info, content()));
    // Building the list reported type 12 as unknown; taking the message keeps it from reaching a
    // later test.
    take_errors();
    EXPECT_THAT(serialise(list.get()), ElementsAre(0, 0, 0, 1, 0, 0, 0, 0, '3',                 //
                                                   1, 1, 0, 4, 0, 0, 0, 0, 'n', 'a', 'm', 'e',  //
                                                   6, 1, 0, 3, 0, 0, 0, 0, '1', '0', '0',       //
                                                   12, 0, 0, 0, 0, 0, 0, 0));
}

TEST(LabelElementSerialisation, NullList) {
    // A null list measures 0 bytes and gives no data block, rather than an empty one to free.
    EXPECT_EQ(GetLabelElementLength(nullptr), 0);
    EXPECT_EQ(GetLabelElementData(nullptr), nullptr);
}

}  // namespace
