// The calibration program's reply-field and language-file rules, on bytes and texts in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "field_list.h"
#include "language_table.h"
#include "operator_display.h"

namespace {

using namespace calibration;

// Checks the calibration program's parsing and text rules without running the program. Replies are
// built field by field through add_field or, where the bytes must break the format, directly by
// raw_reply; reply_field splits them, and field_value and error_field_clear interpret the result.
// Language texts go through table_of into a LanguageTable, whose lookups show what the reader kept
// or dropped. The last test covers a text composed with two values within a length limit.
Message reply_of(std::initializer_list<std::string> fields) {
    Message m;
    for (const std::string &f : fields) EXPECT_TRUE(add_field(m, f));
    return m;
}

// Copies the bytes without going through add_field, so a test can place bad length bytes. No bound
// is tested, so the list must fit in the message's data.
Message raw_reply(std::initializer_list<int> bytes) {
    Message m;
    for (int b : bytes) m.data[m.size++] = static_cast<unsigned char>(b);
    return m;
}

TEST(CalibrationRequest, EncodesTheThreeFields) {
    const Message step2 = calibration_request(2);
    const std::string bytes(reinterpret_cast<const char *>(step2.data.data()), step2.size);
    // A length byte is 0x20 plus the number of characters: 0x24 for the four of 1396, 0x22 for
    // two, 0x21 for one. The literal is split after these bytes because a hex escape would
    // otherwise swallow the digits that follow it.
    EXPECT_EQ(bytes,
              "\x24"
              "1396\x22"
              "11\x21"
              "2");
}

TEST(FieldList, AFieldThatDoesNotFitIsRefused) {
    Message m;
    // Each field costs its characters plus one length byte: 200 + 1 gives 201, another 60 + 1
    // would reach 262 and is refused with the size unchanged, and 53 + 1 fills the message to
    // exactly 255. After that even an empty field is refused, as its length byte alone needs room.
    ASSERT_TRUE(add_field(m, std::string(200, 'a')));
    EXPECT_FALSE(add_field(m, std::string(60, 'b')));
    EXPECT_EQ(m.size, 201);
    EXPECT_TRUE(add_field(m, std::string(53, 'b')));
    EXPECT_EQ(m.size, 255);
    EXPECT_FALSE(add_field(m, ""));
}

TEST(ReplyField, FindsFieldsByTheirLengthBytes) {
    const Message r = reply_of({"1396", "11", "7", "", "300", "abc"});
    EXPECT_EQ(reply_field(r, 1).text, "1396");
    EXPECT_EQ(reply_field(r, 3).text, "7");
    // Fields count from 1. An empty field inside the data is present and well formed, which sets
    // it apart from field 7, which lies past the last one and is not present.
    const ReplyField empty = reply_field(r, 4);
    EXPECT_TRUE(empty.present && empty.well_formed && empty.text.empty());
    EXPECT_EQ(reply_field(r, 6).text, "abc");
    EXPECT_FALSE(reply_field(r, 7).present);
    EXPECT_FALSE(reply_field(Message{}, 1).present);
}

TEST(ReplyField, BytesThatAreNotFieldsAreMalformedNotRead) {
    // Field 2 claims 10 characters but only 2 follow: it is malformed, and field 3 lies past the data.
    const Message cut = raw_reply({0x21, '1', 0x2A, '1', '2'});
    EXPECT_TRUE(reply_field(cut, 1).well_formed);
    const ReplyField f2 = reply_field(cut, 2);
    EXPECT_TRUE(f2.present);
    EXPECT_FALSE(f2.well_formed);
    EXPECT_FALSE(reply_field(cut, 3).present);
    // A byte below 0x20 cannot be stepped over: it and every later field are malformed.
    const Message low = raw_reply({0x21, '1', 0x05, 'x', 0x20});
    EXPECT_FALSE(reply_field(low, 2).well_formed);
    EXPECT_FALSE(reply_field(low, 4).well_formed);
    EXPECT_TRUE(reply_field(low, 4).present);
}

struct ValueCase {
    const char *name;
    const char *text;
    unsigned value;
    bool error_clear;
};

void PrintTo(const ValueCase &c, std::ostream *os) {
    *os << c.name;
}

class FieldValue : public testing::TestWithParam<ValueCase> {};

TEST_P(FieldValue, NumberAndErrorReading) {
    const Message r = reply_of({GetParam().text});
    const ReplyField f = reply_field(r, 1);
    EXPECT_EQ(field_value(f), GetParam().value);
    EXPECT_EQ(error_field_clear(f), GetParam().error_clear);
}

// Up to five digits are read as a number and cut to 16 bits, so 99999 gives 99999 - 65536 = 34463.
// Six digits give 0 and a non-digit gives 65535. The error reading is a separate rule: 65536 and
// 000000 both have the value 0, yet neither counts as clear.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldValue,
    testing::Values(ValueCase{"Empty", "", 0, true}, ValueCase{"Zero", "0", 0, true},
                    ValueCase{"FiveZeros", "00000", 0, true}, ValueCase{"Digit", "7", 7, false},
                    ValueCase{"AboveAByte", "300", 300, false}, ValueCase{"Largest", "65535", 65535, false},
                    ValueCase{"CutTo16BitsZero", "65536", 0, false},
                    ValueCase{"CutTo16Bits", "99999", 34463, false},
                    ValueCase{"SixDigits", "123456", 0, false}, ValueCase{"SixZeros", "000000", 0, false},
                    ValueCase{"Letter", "1a", 65535, false}, ValueCase{"Sign", "-1", 65535, false},
                    ValueCase{"Blank", " 0", 65535, false}),
    [](const testing::TestParamInfo<ValueCase> &i) { return i.param.name; });

TEST(FieldValue, AbsentCountsZeroAndMalformedIsInvalid) {
    EXPECT_EQ(field_value(ReplyField{}), 0u);
    EXPECT_TRUE(error_field_clear(ReplyField{}));
    const ReplyField bad{true, false, {}};
    EXPECT_EQ(field_value(bad), 65535u);
    EXPECT_FALSE(error_field_clear(bad));
}

// Reads a language file given as text.
LanguageTable table_of(const std::string &text, bool *read_ok = nullptr) {
    LanguageTable t;
    // The stream reads from the string's own memory, so the text has to outlive it; with mode "r"
    // the buffer is not written, despite the const_cast.
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_NE(f, nullptr);
    const bool ok = t.read(f, "test.txt");
    (void)std::fclose(f);
    if (read_ok != nullptr) *read_ok = ok;
    return t;
}

TEST(LanguageTable, ReadsEntriesAndFallsBackToTheKey) {
    const LanguageTable t = table_of(
        "\"B\" = \"bee\";\n"
        "  \"A\"\t=\t\"a $(x) `y` 'z' | & \\\";\n"
        "\"C\"=\"\";\n"
        "junk before \"D\" junk = junk \"dee\"; trailing\n");
    // A backslash is an ordinary character: it does not escape the quote after it, which still
    // closes the value.
    EXPECT_EQ(t.lookup("A"), "a $(x) `y` 'z' | & \\");
    EXPECT_EQ(t.lookup("B"), "bee");
    EXPECT_EQ(t.lookup("C"), "");
    EXPECT_EQ(t.lookup("D"), "dee");
    EXPECT_EQ(t.lookup("E"), "E");
    EXPECT_EQ(LanguageTable().lookup("A"), "A");
}

TEST(LanguageTable, SemicolonDropsWhatIsBeingCollected) {
    const LanguageTable t = table_of(
        "\"K1\" = \"one; two\";\n"
        "\"K;2\" = \"x\";\n"
        "\"K3\" = \"three\";\n");
    EXPECT_EQ(t.lookup("K1"), "K1");
    EXPECT_EQ(t.lookup("K3"), "three");
    EXPECT_EQ(t.lookup("2"), "2");
}

// Without the ';' the character after the closing quote is consumed: a newline costs nothing,
// but an entry that follows at once loses its opening quote and is not read.
TEST(LanguageTable, MissingSemicolonConsumesOneCharacter) {
    const LanguageTable t = table_of(
        "\"A\" = \"a\"\n"
        "\"B\" = \"b\"\"C\" = \"c\";\n"
        "\"D\" = \"d\";\n");
    EXPECT_EQ(t.lookup("A"), "a");
    EXPECT_EQ(t.lookup("B"), "b");
    EXPECT_EQ(t.lookup("C"), "C");
    EXPECT_EQ(t.lookup("D"), "d");
}

TEST(LanguageTable, RepeatedKeysAreAllKept) {
    const LanguageTable t =
        table_of("\"R\" = \"first\";\n\"A\" = \"a\";\n\"R\" = \"second\";\n\"Z\" = \"z\";\n");
    EXPECT_EQ(t.size(), 4u);
    const std::string r = t.lookup("R");
    EXPECT_TRUE(r == "first" || r == "second") << r;
    EXPECT_EQ(t.lookup("A"), "a");
    EXPECT_EQ(t.lookup("Z"), "z");
}

TEST(LanguageTable, ManyEntriesAreFoundByBisection) {
    // 7919 and 300 share no factor, so i from 0 to 299 yields each of K0 to K299 once, in
    // scrambled order: K0, K119, K238, K57. A repeated key would make the expected value
    // ambiguous.
    auto key = [](int i) { return std::string("K").append(std::to_string((i * 7919) % 300)); };
    auto value = [](int i) { return std::string("v").append(std::to_string(i)); };
    std::string text;
    for (int i = 0; i < 300; ++i)
        text.append("\"").append(key(i)).append("\" = \"").append(value(i)).append("\";\n");
    const LanguageTable t = table_of(text);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(t.lookup(key(i)), value(i));
}

TEST(LanguageTable, OverLongEntriesAreSkippedAtTheLimits) {
    const std::string key_max(kMaxKeyLength, 'k');
    const std::string value_max(kMaxValueLength, 'v');
    // Each limit is tried at exactly its length and one character above. The two entries above are
    // skipped whole without upsetting what follows, so three of the five remain.
    const LanguageTable t = table_of("\"" + key_max + "\" = \"fits\";\n" +           //
                                     "\"" + key_max + "K\" = \"too long key\";\n" +  //
                                     "\"V\" = \"" + value_max + "\";\n" +            //
                                     "\"W\" = \"" + value_max + "w\";\n" +           //
                                     "\"AFTER\" = \"after\";\n");
    EXPECT_EQ(t.lookup(key_max), "fits");
    EXPECT_EQ(t.lookup(key_max + "K"), key_max + "K");
    EXPECT_EQ(t.lookup("V"), value_max);
    EXPECT_EQ(t.lookup("W"), "W");
    EXPECT_EQ(t.lookup("AFTER"), "after");
    EXPECT_EQ(t.size(), 3u);
}

TEST(ComposedText, PadsAndKeepsTheValuesWhenCut) {
    // The text is padded to the first width, the values are appended, and the whole is padded to
    // the second: Valori fills 10, " 17 200" makes 17, and three blanks complete 20. A width of 0
    // adds nothing.
    EXPECT_EQ(compose_with_values("K", "Valori", 10, 17, 200, 20), "Valori     17 200   ");
    EXPECT_EQ(compose_with_values("K", "Valori", 0, 17, 200, 16), "Valori 17 200   ");
    EXPECT_EQ(compose_with_values("K", "Done", 0, 1, 2, 0), "Done 1 2");
    const std::string cut = compose_with_values("K", std::string(200, 'a'), 10, 255, 255, 20);
    EXPECT_EQ(cut.size(), kMaxComposedText);
    // The text gives way, not the values: " 255 255" takes 8 characters of the limit and the text
    // keeps the rest.
    EXPECT_EQ(cut, std::string(kMaxComposedText - 8, 'a') + " 255 255");
    // A multi-byte character at the cut is left out whole.
    const std::string accented = std::string(119, 'a') + "\xC3\xA0" + "bbbbbbbbbb";
    EXPECT_EQ(compose_with_values("K", accented, 0, 17, 200, 0), std::string(119, 'a') + " 17 200");
}

}  // namespace
