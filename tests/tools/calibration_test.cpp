// paper_sensor_calibration as built, against the simulated fiscal printer of the fiscal library
// stand-in and the display utility's stand-in, inside a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_sandbox.h"

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;
using tooltest::RunResult;
using tooltest::ToolSandbox;
using Calls = std::vector<std::vector<std::string>>;
using Texts = std::function<std::string(const std::string &)>;

// Runs the built calibration program in a sandbox and compares what it leaves behind: its output,
// the calls to the display utility, the calls to the simulated printer and the stored calibration
// file. A test first places language files, printer replies and the data folder in the fixture's
// box, then calls run, then reads the records. The expected display calls are built from a Style,
// which the model name decides, and a Texts function that maps a key to the shown text. The
// parameterized suites vary the language file, the first answer, the last answer or the data
// folder.
enum class Style { dialog, line, silent };

// A key ending in _S holds the text for the -MS call. CALIBRATION_VALUES and RESTART have no such
// twin, because the expected calls look them up under one name only.
const std::map<std::string, std::string> kItalian = {
    {"CALIBRATION_PAGE_TITLE", "Taratura sensore carta"},
    {"CALIBRATION_PAGE_TITLE_S", "Taratura"},
    {"CALIBRATION_REMOVE_PAPER", "Rimuovere la carta"},
    {"CALIBRATION_REMOVE_PAPER_S", "Rimuovere carta"},
    {"CALIBRATION_CLOSE_COVER", "Chiudere il coperchio"},
    {"CALIBRATION_CLOSE_COVER_S", "Chiudere"},
    {"CALIBRATION_WAIT", "Attendere prego"},
    {"CALIBRATION_WAIT_S", "Attendere"},
    {"CALIBRATION_INSERT_PAPER", "Inserire la carta"},
    {"CALIBRATION_INSERT_PAPER_S", "Inserire carta"},
    {"CALIBRATION_COMPLETE", "Taratura completata"},
    {"CALIBRATION_COMPLETE_S", "Completata"},
    {"CALIBRATION_VALUES", "Valori"},
    {"CALIBRATION_FAILED", "Taratura fallita"},
    {"CALIBRATION_FAILED_S", "Fallita"},
    {"FISCAL_FILE_NOT_FOUND", "Taratura non possibile"},
    {"FISCAL_FILE_NOT_FOUND_S", "Non possibile"},
    {"RESTART", "Riavvia"},
};

std::string language_file(const std::map<std::string, std::string> &texts) {
    std::string file;
    for (const auto &[key, value] : texts)
        file.append("\"").append(key).append("\" = \"").append(value).append("\";\n");
    return file;
}

// Throws through at() when a key is missing from the map, so a mistyped key fails the test instead
// of passing as a text.
std::string italian(const std::string &key) {
    return kItalian.at(key);
}
std::string as_key(const std::string &key) {
    return key;
}

// Six texts go with seven requests. The first is shown only once the first answer was accepted,
// since CalibrationNotPossible sees none of them; after the sixth comes the outcome.
constexpr const char *kSteps[] = {"CALIBRATION_REMOVE_PAPER", "CALIBRATION_CLOSE_COVER", "CALIBRATION_WAIT",
                                  "CALIBRATION_INSERT_PAPER", "CALIBRATION_CLOSE_COVER", "CALIBRATION_WAIT"};

// What the operator is shown for a message in each style.
Calls message_calls(Style style, const Texts &t, const std::string &key) {
    // The dialog style takes one call per message. The line style takes two, the full texts with
    // -M and then the _S texts with -MS; the silent style falls through to an empty list.
    if (style == Style::dialog) return {{"-CMD", "SHOW", "WAIT_ON", t("CALIBRATION_PAGE_TITLE"), t(key)}};
    if (style == Style::line)
        return {{"-M", t("CALIBRATION_PAGE_TITLE"), t(key)},
                {"-MS", t("CALIBRATION_PAGE_TITLE_S"), t(key + "_S")}};
    return {};
}

std::vector<std::string> button_dialog(const Texts &t, const std::string &text) {
    return {"-CMD", "SHOW", "OK_BTN", t("CALIBRATION_PAGE_TITLE"), text, t("RESTART")};
}

// Expected just before the button dialog that ends a run which showed waiting dialogs. A run
// refused at the first step showed none, so its expectation leaves this call out.
const std::vector<std::string> kWaitOff = {"-CMD", "SHOW", "WAIT_OFF"};

Calls step_calls(Style style, const Texts &t) {
    Calls calls;
    for (const char *key : kSteps) {
        for (auto &c : message_calls(style, t, key)) calls.push_back(c);
    }
    return calls;
}

// Pads on the right and leaves a longer text whole: with keys shown as texts, CALIBRATION_VALUES
// (18 characters) plus " 17 200" gives 25 and gets no blanks to reach 20.
std::string padded(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// The two numbers are the values as stored, after the cut to 8 bits, not as the printer sent them.
// The dialog style yields eight calls: six steps, the end of waiting and the result.
Calls success_calls(Style style, const Texts &t, int c1, int c2) {
    Calls calls = step_calls(style, t);
    const std::string values = " " + std::to_string(c1) + " " + std::to_string(c2);
    if (style == Style::dialog) {
        calls.push_back(kWaitOff);
        calls.push_back(button_dialog(t, t("CALIBRATION_COMPLETE") + values));
    } else if (style == Style::line) {
        // The main display pads the word to 10 before the values and the whole to 20; the
        // secondary one pads only the whole, to 16. For 44 and 255 the main line is Valori with
        // four blanks, " 44 255" and three blanks.
        calls.push_back(
            {"-M", t("CALIBRATION_COMPLETE"), padded(padded(t("CALIBRATION_VALUES"), 10) + values, 20)});
        calls.push_back({"-MS", t("CALIBRATION_COMPLETE_S"), padded(t("CALIBRATION_VALUES") + values, 16)});
    }
    return calls;
}

Calls failure_calls(Style style, const Texts &t) {
    Calls calls = step_calls(style, t);
    if (style == Style::dialog) {
        calls.push_back(kWaitOff);
        calls.push_back(button_dialog(t, t("CALIBRATION_FAILED")));
    } else {
        // Covers the silent style too: message_calls returns nothing for it, so a silent failure
        // expects no display call.
        for (auto &c : message_calls(style, t, "CALIBRATION_FAILED")) calls.push_back(c);
    }
    return calls;
}

// The ten bytes are three fields, each led by 0x20 plus its length: 1396, 11 and the step digit.
// Appending the step to 3 spells the ASCII code of that digit in hex, 37 for step 7, which holds
// for steps up to 9.
std::string send_of(int step) {
    return "send channel=10 mode=1 size=10 data=24 31 33 39 36 22 31 31 21 3" + std::to_string(step);
}

// The requests the simulated fiscal printer received, in order.
std::vector<std::string> sends(const std::vector<std::string> &qev_calls) {
    std::vector<std::string> out;
    for (const std::string &c : qev_calls) {
        if (c.rfind("send ", 0) == 0) out.push_back(c);
    }
    return out;
}

std::vector<std::string> sends_of_steps(int last) {
    std::vector<std::string> out;
    for (int k = 1; k <= last; ++k) out.push_back(send_of(k));
    return out;
}

std::string banner_and_language(const std::string &path) {
    return "APPLICATION PAPER_SENSOR_CALIBRATION\nlanguage file = " + path + "\n";
}

std::string start_lines(const std::string &model) {
    return "START PAPER_SENSOR_CALIBRATION\ncalibration: Start taratura for device " + model + "\n";
}

class Calibration : public testing::Test {
  protected:
    void SetUp() override {
        if (!tooltest::fiscal_standin_linked()) GTEST_SKIP() << "built against the board's fiscal library";
    }
    // Both files hold the same texts: vmb7311 reads the hollin_ file and lqz262 the messages_
    // file, so a test can use either model after this call.
    void add_italian() {
        box.add_language_file("hollin_italian.txt", language_file(kItalian));
        box.add_language_file("messages_italian.txt", language_file(kItalian));
    }
    RunResult run(const std::vector<std::string> &args) {
        RunResult r = box.run(PAPER_SENSOR_CALIBRATION, args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited) << r.err;
        return r;
    }
    ToolSandbox box;
};

TEST_F(Calibration, WithoutAModelOnlyInitialisesAndExits1) {
    add_italian();
    const RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "APPLICATION PAPER_SENSOR_CALIBRATION\n");
    EXPECT_THAT(box.qev_calls(), ElementsAreArray({"QevInit"}));
    EXPECT_TRUE(box.display_calls().empty());
    EXPECT_FALSE(box.calibration_file_exists());
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(1900)) << "the pause after initialising the library";
}

TEST_F(Calibration, DialogStyleRunsTheSevenStepsAndStoresTheValues) {
    add_italian();
    const RunResult r = run({"vmb7311"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_and_language("/usr/var/www/lang/hollin_italian.txt") + start_lines("vmb7311") +
                         "valori di taratura    17     200\n");
    EXPECT_THAT(box.display_calls(), ElementsAreArray(success_calls(Style::dialog, italian, 17, 200)));
    // Each value is stored as one raw byte, the first value first: 17 is 0x11 and 200 is 0xC8.
    EXPECT_EQ(box.calibration_file(), "\x11\xC8");

    std::vector<std::string> expected_qev = {"QevInit"};
    std::string expected_trace;
    for (int k = 1; k <= 7; ++k) {
        // The sizes fit the field format: 1396, 11, the step digit and an empty error field take 5
        // + 3 + 2 + 1 = 11 bytes, and the values 17 and 200 add 3 + 4 to make 18.
        const int size = k == 7 ? 18 : 11;  // the simulated printer's answer carries the values at step 7
        expected_qev.push_back(send_of(k));
        expected_qev.push_back("receive channel=10 flags=0 timeout=-1 rc=0 size=" + std::to_string(size));
        expected_trace +=
            "qev trace 2: calibration: Send string to fiscal: size = 10\n"
            "qev trace 2: calibration: Send string to fiscal succes\n"
            "qev trace 2: calibration: Received answer from fiscal size = " +
            std::to_string(size) + "\n";
    }
    EXPECT_THAT(box.qev_calls(), ElementsAreArray(expected_qev));
    EXPECT_EQ(r.err, expected_trace);
}

TEST_F(Calibration, LineStyleShowsMainAndSecondaryLines) {
    add_italian();
    // One reply per line, used in order; "answer" asks for the simulated printer's normal answer.
    // In step 7 the fields after the empty error field are the values, and their low 8 bits count:
    // 300 - 256 = 44, and 65535 gives 255.
    box.set_replies("answer\nanswer\nanswer\nanswer\nanswer\nanswer\nfields 1396|11|7||300|65535\n");
    const RunResult r = run({"lqz262"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_and_language("/usr/var/www/lang/messages_italian.txt") + start_lines("lqz262") +
                         "valori di taratura    44     255\n");
    EXPECT_THAT(box.display_calls(), ElementsAreArray(success_calls(Style::line, italian, 44, 255)));
    EXPECT_EQ(box.calibration_file(), "\x2C\xFF");
}

TEST_F(Calibration, LineStyleFailure) {
    add_italian();
    box.set_replies("answer\nanswer\nanswer\nanswer\nanswer\nanswer\nfields 1396|11|7|3|5|6\n");
    const RunResult r = run({"lqz262"});
    // The exit status is 0 for a failed calibration too; the failure shows on the display and by
    // the missing file and values line.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_and_language("/usr/var/www/lang/messages_italian.txt") + start_lines("lqz262"));
    EXPECT_THAT(box.display_calls(), ElementsAreArray(failure_calls(Style::line, italian)));
    EXPECT_FALSE(box.calibration_file_exists());
}

struct LanguageCase {
    const char *name;
    const char *model;
    Style style;
    bool language_dir;
    bool file_is_directory;  // hollin_italian.txt is a folder: it opens but cannot be read
    const char *lines;       // what follows the banner
};

void PrintTo(const LanguageCase &c, std::ostream *os) {
    *os << c.name;
}

class CalibrationLanguage : public Calibration, public testing::WithParamInterface<LanguageCase> {};

// Upper-case model names choose the style but no language file: the bare folder is opened and
// cannot be read as a file. Every text then shows as its key, and the dialogue runs all the same.
TEST_P(CalibrationLanguage, TextsFallBackToTheirKeys) {
    const LanguageCase &c = GetParam();
    if (c.language_dir) box.provide_language_dir();
    if (c.file_is_directory) box.add_language_directory("hollin_italian.txt");
    const RunResult r = run({c.model});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("APPLICATION PAPER_SENSOR_CALIBRATION\n") + c.lines + start_lines(c.model) +
                         "valori di taratura    17     200\n");
    EXPECT_THAT(box.display_calls(), ElementsAreArray(success_calls(c.style, as_key, 17, 200)));
    EXPECT_THAT(sends(box.qev_calls()), ElementsAreArray(sends_of_steps(7)));
    EXPECT_EQ(box.calibration_file(), "\x11\xC8");
}

// "cannot open" appears where opening fails, and "cannot load" where it opens but reading fails,
// as with a folder. The same path /usr/var/www/lang/ gives both: load when the folder was
// provided, open when it was not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationLanguage,
    testing::Values(LanguageCase{"UpperCaseDialog", "VMB7311", Style::dialog, true, false,
                                 "language file = /usr/var/www/lang/\n"
                                 "cannot load language file = /usr/var/www/lang/\n"},
                    LanguageCase{"UpperCaseLine", "LQZ262", Style::line, true, false,
                                 "language file = /usr/var/www/lang/\n"
                                 "cannot load language file = /usr/var/www/lang/\n"},
                    LanguageCase{"MissingFile", "vmb7311", Style::dialog, true, false,
                                 "language file = /usr/var/www/lang/hollin_italian.txt\n"
                                 "cannot open language file = /usr/var/www/lang/hollin_italian.txt\n"},
                    LanguageCase{"UnreadableFile", "vmb7311", Style::dialog, true, true,
                                 "language file = /usr/var/www/lang/hollin_italian.txt\n"
                                 "cannot load language file = /usr/var/www/lang/hollin_italian.txt\n"},
                    LanguageCase{"OtherModelSilent", "T300", Style::silent, false, false,
                                 "language file = /usr/var/www/lang/\n"
                                 "cannot open language file = /usr/var/www/lang/\n"}),
    [](const testing::TestParamInfo<LanguageCase> &i) { return i.param.name; });

struct NotPossibleCase {
    const char *name;
    const char *model;
    Style style;
    const char *reply;
};

void PrintTo(const NotPossibleCase &c, std::ostream *os) {
    *os << c.name;
}

class CalibrationNotPossible : public Calibration, public testing::WithParamInterface<NotPossibleCase> {};

// Any non-empty error field in the first answer, "0" included, ends the calibration at once.
TEST_P(CalibrationNotPossible, EndsAfterTheFirstStep) {
    const NotPossibleCase &c = GetParam();
    add_italian();
    box.seed_calibration_file("ab");
    box.set_replies(std::string(c.reply) + "\n");
    const RunResult r = run({c.model});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::EndsWith(start_lines(c.model) + "TARATURA NON POSSIBILE\n"));
    Calls expected;
    if (c.style == Style::dialog)
        expected.push_back(button_dialog(italian, italian("FISCAL_FILE_NOT_FOUND")));
    if (c.style == Style::line) expected = message_calls(Style::line, italian, "FISCAL_FILE_NOT_FOUND");
    EXPECT_THAT(box.display_calls(), ElementsAreArray(expected));
    EXPECT_THAT(sends(box.qev_calls()), ElementsAreArray(sends_of_steps(1)));
    EXPECT_EQ(box.calibration_file(), "ab");
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(6900)) << "the 2 s start-up pause and the 5 s on screen";
}

// At step 1 the text 0 counts as an error, while at step 7 it means none. In the last row the byte
// 03 stands where a length byte of at least 0x20 belongs, so field 4 is malformed and is treated
// as an error as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationNotPossible,
    testing::Values(NotPossibleCase{"ZeroDialog", "vmb7311", Style::dialog, "fields 1396|11|1|0"},
                    NotPossibleCase{"CodeLine", "lqz262", Style::line, "fields 1396|11|1|17"},
                    NotPossibleCase{"MalformedSilent", "other", Style::silent,
                                    "hex 24 31 33 39 36 22 31 31 21 31 03"}),
    [](const testing::TestParamInfo<NotPossibleCase> &i) { return i.param.name; });

struct LastStepCase {
    const char *name;
    const char *reply;  // the answer to step 7
    bool success;
    int c1;
    int c2;
};

void PrintTo(const LastStepCase &c, std::ostream *os) {
    *os << c.name;
}

class CalibrationLastStep : public Calibration, public testing::WithParamInterface<LastStepCase> {};

TEST_P(CalibrationLastStep, DecidesTheOutcome) {
    const LastStepCase &c = GetParam();
    add_italian();
    box.set_replies("answer\nanswer\nanswer\nanswer\nanswer\nanswer\n" + std::string(c.reply) + "\n");
    const RunResult r = run({"vmb7311"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(sends(box.qev_calls()), ElementsAreArray(sends_of_steps(7)));
    std::string expected_out =
        banner_and_language("/usr/var/www/lang/hollin_italian.txt") + start_lines("vmb7311");
    if (c.success) {
        // The gaps are fixed at four and five blanks whatever the digits, so 5 and 6 print with
        // the same gaps as 17 and 200.
        expected_out +=
            "valori di taratura    " + std::to_string(c.c1) + "     " + std::to_string(c.c2) + "\n";
        EXPECT_THAT(box.display_calls(), ElementsAreArray(success_calls(Style::dialog, italian, c.c1, c.c2)));
        ASSERT_TRUE(box.calibration_file_exists());
        // Built from a list of characters because a value may be 0: a C string would end at that
        // byte and lose it.
        EXPECT_EQ(box.calibration_file(), std::string({static_cast<char>(c.c1), static_cast<char>(c.c2)}));
    } else {
        EXPECT_THAT(box.display_calls(), ElementsAreArray(failure_calls(Style::dialog, italian)));
        EXPECT_FALSE(box.calibration_file_exists());
    }
    if (std::string(c.reply) == "oversize")
        expected_out += "calibration: answer from fiscal of 300 bytes ignored\n";
    EXPECT_EQ(r.out, expected_out);
}

// An error field is clear when absent, empty or, as in these rows, 0 or 00; 65536 fails although
// it is 0 in 16 bits. Values are read more leniently: x1 reads as 65535 and is stored as 255, and
// 123456 reads as 0. In ValueRunsPastTheAnswer the byte 23 announces three characters and two
// follow, and such a malformed value fails the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationLastStep,
    testing::Values(
        LastStepCase{"NoErrorFieldValuesCountZero", "fields 1396|11|7", true, 0, 0},
        LastStepCase{"EmptyErrorValuesKeepLow8Bits", "fields 1396|11|7||300|65535", true, 44, 255},
        LastStepCase{"ZeroError", "fields 1396|11|7|0|5|6", true, 5, 6},
        LastStepCase{"ValuesNotNumbers", "fields 1396|11|7|00|x1|123456", true, 255, 0},
        LastStepCase{"ErrorCode", "fields 1396|11|7|12345|5|6", false, 0, 0},
        LastStepCase{"ErrorNotANumber", "fields 1396|11|7|0x|5|6", false, 0, 0},
        LastStepCase{"ErrorCodeZeroIn16Bits", "fields 1396|11|7|65536|5|6", false, 0, 0},
        LastStepCase{"ErrorTooLongToRead", "fields 1396|11|7|000000|5|6", false, 0, 0},
        LastStepCase{"ValueRunsPastTheAnswer", "hex 24 31 33 39 36 22 31 31 21 37 20 23 31 32", false, 0, 0},
        LastStepCase{"ReceiveFails", "fail", false, 0, 0},
        LastStepCase{"AnswerTooLarge", "oversize", false, 0, 0}),
    [](const testing::TestParamInfo<LastStepCase> &i) { return i.param.name; });

// A failed receive before the last step keeps the previous answer and repeats nothing.
TEST_F(Calibration, EarlierFailedReceivesRepeatNoStep) {
    add_italian();
    // Steps 1, 3 and 4 fail; the list then ends, and the steps beyond it get the normal answer,
    // values included at step 7. Step 1 has no earlier answer to keep, and the run goes on
    // regardless.
    box.set_replies("fail\nanswer\nfail\nfail\n");
    const RunResult r = run({"vmb7311"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(sends(box.qev_calls()), ElementsAreArray(sends_of_steps(7)));
    EXPECT_THAT(r.err, HasSubstr("calibration: Received answer from fiscal size = 0\n"));
    EXPECT_THAT(box.display_calls(), ElementsAreArray(success_calls(Style::dialog, italian, 17, 200)));
    EXPECT_EQ(box.calibration_file(), "\x11\xC8");
}

struct FileCase {
    const char *name;
    ToolSandbox::DataDir dir;
    const char *old_contents;  // nullptr: no file before the run
    const char *expected;      // nullptr: no file after the run
    const char *message;       // nullptr: no message
};

void PrintTo(const FileCase &c, std::ostream *os) {
    *os << c.name;
}

class CalibrationFile : public Calibration, public testing::WithParamInterface<FileCase> {};

TEST_P(CalibrationFile, HoldsExactlyTheTwoValuesOrStaysAsItWas) {
    const FileCase &c = GetParam();
    box.set_data_dir(c.dir);
    if (c.old_contents != nullptr) box.seed_calibration_file(c.old_contents);
    const RunResult r = run({"other"});
    EXPECT_EQ(r.status, 0);
    std::string tail = "valori di taratura    17     200\n";
    // A failed write is reported after the values line and does not change the exit status, which
    // stays 0.
    if (c.message != nullptr)
        tail += std::string("cannot write calibration file = /etc/corvane/data/taratura_sensore (") +
                c.message + ")\n";
    EXPECT_THAT(r.out, testing::EndsWith(tail));
    EXPECT_EQ(box.calibration_file_exists(), c.expected != nullptr);
    if (c.expected != nullptr) {
        EXPECT_EQ(box.calibration_file(), c.expected);
    }
}

// LongerFileCut starts from ten bytes and must end with two, so the old contents have to be
// truncated and not just overwritten at the front.
INSTANTIATE_TEST_SUITE_P(Cases, CalibrationFile,
                         testing::Values(FileCase{"Created", ToolSandbox::DataDir::writable, nullptr,
                                                  "\x11\xC8", nullptr},
                                         FileCase{"LongerFileCut", ToolSandbox::DataDir::writable,
                                                  "0123456789", "\x11\xC8", nullptr},
                                         FileCase{"FolderMissing", ToolSandbox::DataDir::missing, nullptr,
                                                  nullptr, "No such file or directory"},
                                         FileCase{"ReadOnlyKeepsOldValues", ToolSandbox::DataDir::read_only,
                                                  "ab", "ab", "Read-only file system"}),
                         [](const testing::TestParamInfo<FileCase> &i) { return i.param.name; });

// Language texts reach the display utility as single arguments, never through a shell; entries
// and composed texts beyond their limits are reported and kept within bounds.
TEST_F(Calibration, TextsAreArgumentsAndLimitsHold) {
    std::map<std::string, std::string> texts = kItalian;
    // Run by a shell, this text would create the two probed files. It contains no ';' or double
    // quote, which would end the entry early in the reader.
    texts["CALIBRATION_REMOVE_PAPER"] =
        "Togli $(touch /etc/corvane/data/x) `touch /etc/corvane/data/y` 'a' | b & c > d";
    // The values need 7 of the 127 characters, leaving 120. Byte 120 would be the first half of
    // the two-byte letter, so the letter is dropped whole and the text keeps 119 bytes, 126 with
    // the values.
    texts["CALIBRATION_COMPLETE"] = std::string(119, 'c') + "\xC3\xA0" + "fine";
    // Taken out of the map before the file is written, so the only entry for this key is the
    // 3000-character one added below. That entry is skipped, and the expected text becomes the key
    // itself.
    texts.erase("CALIBRATION_WAIT");
    std::string file = language_file(texts);
    file += "\"" + std::string(600, 'K') + "\" = \"chiave troppo lunga\";\n";
    file += "\"CALIBRATION_WAIT\" = \"" + std::string(3000, 'w') + "\";\n";
    box.add_language_file("hollin_italian.txt", file);
    box.add_probe("/etc/corvane/data/x");
    box.add_probe("/etc/corvane/data/y");
    const RunResult r = run({"vmb7311"});
    EXPECT_THAT(r.probes, ElementsAreArray({false, false})) << "a text was run as a command";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        banner_and_language("/usr/var/www/lang/hollin_italian.txt") +
            "language file = /usr/var/www/lang/hollin_italian.txt: entry skipped, key longer than 511 "
            "characters\n"
            "language file = /usr/var/www/lang/hollin_italian.txt: entry \"CALIBRATION_WAIT\" skipped, value "
            "longer than 2051 characters\n" +
            start_lines("vmb7311") + "text of CALIBRATION_COMPLETE cut to 127 characters\n" +
            "valori di taratura    17     200\n");
    const Texts t = [&](const std::string &key) { return texts.count(key) != 0 ? texts.at(key) : key; };
    Calls expected = success_calls(Style::dialog, t, 17, 200);
    expected.back()[4] = std::string(119, 'c') + " 17 200";
    EXPECT_THAT(box.display_calls(), ElementsAreArray(expected));
    EXPECT_EQ(box.calibration_file(), "\x11\xC8");
}

TEST_F(Calibration, GoesOnWithoutTheDisplayUtility) {
    add_italian();
    box.set_display_utility(false);
    const RunResult r = run({"vmb7311"});
    EXPECT_EQ(r.status, 0);
    // Each of the eight displays is reported (with the reason where the system passes it back).
    const std::string head =
        banner_and_language("/usr/var/www/lang/hollin_italian.txt") + start_lines("vmb7311");
    const std::string tail = "valori di taratura    17     200\n";
    // Both checks must hold before the middle is cut out, because the length is computed by
    // unsigned subtraction and would wrap on a shorter output.
    ASSERT_THAT(r.out, StartsWith(head));
    ASSERT_THAT(r.out, testing::EndsWith(tail));
    std::istringstream reports(r.out.substr(head.size(), r.out.size() - head.size() - tail.size()));
    int count = 0;
    for (std::string line; std::getline(reports, line); ++count)
        EXPECT_THAT(line, StartsWith("cannot start display utility /usr/bin/qev_utilities ("));
    // Six step texts, WAIT_OFF and the final button dialog each try the utility once; a failed
    // start is not retried and does not stop the later ones.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(box.calibration_file(), "\x11\xC8");
}

}  // namespace
