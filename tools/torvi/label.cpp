// torvi label: the label scale board's label printer: its status, format files, labels printed from
// a format and the label's texts, downloads of formats, background maps and fonts to the board, feed
// and reprint.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boardline.h"
#include "progress.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

using Json = nlohmann::ordered_json;
using Slot = std::pair<int, int>;  // element type, entry index (from 1)

struct LabelOptions {
    int baud = 9600;  // for a serial line
};

// Opens the board through the shared base class with the label printer's own open and close
// functions. Like the display's holder, it is tested for success after construction.
class OpenLabelPrinter : public OpenBoardUser {
  public:
    OpenLabelPrinter(Context &ctx, const LabelOptions &options)
        : OpenBoardUser(ctx, options.baud, AL_LabelPrinter_Open, AL_LabelPrinter_Close) {}
};

// Entries of each element type's group in LabelData (types 1 to 11); types 6 and 8 hold numbers.
constexpr std::array<int, 12> kEntries = {0, 9, 5, 4, 6, 6, 3, 41, 1, 4, 64, 11};
// The largest valid format file: 128 items.
constexpr std::size_t kMaxFormatBytes = 40 + 24 * 128;

// These two types go into integer members of LabelData, so their text must parse as a whole
// number.
bool holds_number(int type) {
    return type == 6 || type == 8;
}

// Writes a slot the way --field accepts it, for example "1.2".
std::string slot_name(const Slot &slot) {
    return std::to_string(slot.first) + "." + std::to_string(slot.second);
}

// The entry of LabelData an item of the format shows, or none (type 0, above 11, or an index outside
// its group). Type 8 has one entry, whatever the index.
bool content_slot(int type, int index, Slot &slot) {
    // Different indexes of type 8 thus become the same slot, so a format with items 8.0 and 8.3
    // asks for one number.
    if (type == 8) {
        slot = {8, 1};
        return true;
    }
    // The type is checked before it indexes kEntries. The upper bound on the index is also what
    // keeps the array writes in label_data inside their groups.
    if (type < 1 || type > 11 || index < 1 || index > kEntries[static_cast<std::size_t>(type)]) {
        return false;
    }
    slot = {type, index};
    return true;
}

// The whole text must be one decimal number that fits 32 bits. "-5" passes; "", "+5", " 5", "12x"
// and "3000000000" are refused.
bool parse_int32(const std::string &text, std::int32_t &value) {
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && !text.empty();
}

// What the tool keeps of a checked format file: enough to match it by number and to assign texts
// to its items.
struct FormatFile {
    std::string path;
    int format_no = 0;
    int number = 0;
    std::vector<std::pair<int, int>> items;  // type and index of each item
};

Json format_json(const FormatFile &f) {
    Json items = Json::array();
    for (const auto &[type, index] : f.items) {
        items.push_back({{"type", type}, {"index", index}});
    }
    return {{"file", f.path}, {"format", f.format_no}, {"number", f.number}, {"items", items}};
}

std::string format_text(const FormatFile &f) {
    std::string s = "format " + std::to_string(f.format_no) + " (number " + std::to_string(f.number) +
                    ") from " + f.path + ": " + std::to_string(f.items.size()) + " items:";
    for (const auto &[type, index] : f.items) {
        s += " " + std::to_string(type) + "." + std::to_string(index);
    }
    return s;
}

// Reads a format file as the library does: 0, -4 unreadable, -9 not a format file. A file longer
// than any format is refused without being read whole.
int read_format(const std::string &path, FormatFile &out) {
    // On any failure out is left untouched; it is filled only after the library has accepted the
    // bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return -4;
    }
    std::vector<std::uint8_t> bytes;
    std::istreambuf_iterator<char> it(in);
    // Stops at 3113 bytes, one more than the largest format (40 + 24 * 128 = 3112), which is
    // enough to tell that a file is too long.
    for (const std::istreambuf_iterator<char> end; it != end && bytes.size() <= kMaxFormatBytes; ++it) {
        bytes.push_back(static_cast<std::uint8_t>(*it));
    }
    if (in.bad()) {
        return -4;
    }
    // A file over the limit skips the library's parser and gets the same -9 as one the parser
    // refuses.
    LabelInfo *info =
        bytes.size() > kMaxFormatBytes ? nullptr : GetLabelInfo(bytes.data(), static_cast<int>(bytes.size()));
    if (info == nullptr) {
        return -9;
    }
    out.path = path;
    out.format_no = info->format_no;
    out.number = info->number;
    // Makes the function reusable on a filled record, whose old items would otherwise stay in
    // front.
    out.items.clear();
    for (int i = 0; i < info->item_count; ++i) {
        out.items.emplace_back(info->items[i][0], info->items[i][1]);
    }
    // The library hands over an allocated record; the needed values are copied out above before it
    // is released here.
    std::free(info);
    return 0;
}

// A format file's own check, said of the file: unreadable, or not a label format.
bool check_format_file(Context &ctx, const std::string &path, FormatFile &f) {
    const int rc = read_format(path, f);
    if (rc == AL_ERR_FILE) {
        ctx.out["file"] = path;
        ctx.fail(kExitFile, "cannot read " + path + ": " + std::strerror(errno), rc);
        return false;
    }
    if (rc != 0) {
        ctx.out["file"] = path;
        ctx.fail(kExitMalformed,
                 path +
                     " is not a label format file (a 40-byte head giving its items, then 24 bytes for "
                     "each item, 128 items at most)",
                 rc);
        return false;
    }
    return true;
}

// Loads the files into the library's format table, which lives as long as this run. The library
// says -1 for an unreadable and for an invalid file alike; the file is read here first, so that
// the person hears which it was.
bool load_formats(Context &ctx, const std::vector<std::string> &paths, std::vector<FormatFile> &loaded) {
    // Stops at the first bad file. The files before it stay in loaded and in the library's table.
    for (const std::string &path : paths) {
        FormatFile f;
        if (!check_format_file(ctx, path, f)) {
            return false;
        }
        // The file has passed its own check, and a successful load returns the format's number, so
        // a different value here is reported as a full table.
        if (AL_LabelPrinter_LoadFormat(path.c_str()) != f.format_no) {
            ctx.fail(kExitFailure, path + ": the format table takes no more formats (32 at most)");
            return false;
        }
        loaded.push_back(f);
    }
    return true;
}

void run_load(Context &ctx, const std::vector<std::string> &paths) {
    std::vector<FormatFile> loaded;
    // The result is kept rather than returned on, so that formats loaded before a failure are
    // still shown as text.
    const bool ok = load_formats(ctx, paths, loaded);
    Json formats = Json::array();
    for (const FormatFile &f : loaded) {
        formats.push_back(format_json(f));
        ctx.say(format_text(f));
    }
    // The JSON document lists the formats only when all files loaded; otherwise it carries the
    // error without a partial list.
    if (ok) {
        ctx.out["formats"] = formats;
    }
}

// The label's content: "--field TYPE.INDEX=TEXT" (TYPE=TEXT for type 8), then the positional texts
// for the format's items in order that no --field names.
bool label_content(Context &ctx, const FormatFile &format, const std::vector<std::string> &fields,
                   const std::vector<std::string> &texts, std::map<Slot, std::string> &content) {
    for (const std::string &field : fields) {
        const std::size_t equals = field.find('=');
        // Only the first equals sign separates, so "1.2=a=b" puts "a=b" into slot 1.2. Without
        // one, name is the whole field and the test below refuses it.
        const std::string name = field.substr(0, equals);
        const std::size_t dot = name.find('.');
        std::int32_t type = 0;
        // The default serves the short form: "8=250" has no dot and becomes type 8, index 1.
        std::int32_t index = 1;
        Slot slot;
        // Refuses a missing equals sign, a type or index that is not a number, a missing index for
        // types other than 8, and a slot outside LabelData.
        if (equals == std::string::npos || !parse_int32(name.substr(0, dot), type) ||
            (dot != std::string::npos && !parse_int32(name.substr(dot + 1), index)) ||
            (dot == std::string::npos && type != 8) || !content_slot(type, index, slot)) {
            ctx.fail(kExitUsage, "--field " + field +
                                     ": give TYPE.INDEX=TEXT with a type of 1 to 11 and an index within "
                                     "its group (8=NUMBER for type 8)");
            return false;
        }
        // A slot given twice keeps the last text. The slot need not be among the format's items.
        content[slot] = field.substr(equals + 1);
    }
    // The slots left for positional texts, in item order. A slot shown by several items appears
    // once: items 1.1, 1.1, 2.3 and 8.0 with --field 2.3=x leave 1.1 and 8.1.
    std::vector<Slot> open;
    for (const auto &[type, index] : format.items) {
        Slot slot;
        if (content_slot(type, index, slot) && content.count(slot) == 0 &&
            std::find(open.begin(), open.end(), slot) == open.end()) {
            open.push_back(slot);
        }
    }
    // Surplus texts are refused, but fewer are accepted; slots left over get no content.
    if (texts.size() > open.size()) {
        ctx.fail(kExitUsage, "format " + std::to_string(format.format_no) + " has " +
                                 std::to_string(open.size()) + " fields to fill; " +
                                 std::to_string(texts.size()) + " texts given");
        return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        content[open[i]] = texts[i];
    }
    // Checked after both sources are merged, so positional texts for number slots are covered too.
    // label_data relies on this when it ignores the parse result.
    for (const auto &[slot, text] : content) {
        std::int32_t value = 0;
        if (holds_number(slot.first) && !parse_int32(text, value)) {
            ctx.fail(kExitUsage, "field " + slot_name(slot) + " takes a whole number, not \"" + text + "\"");
            return false;
        }
    }
    return true;
}

// The record points into `content`, which outlives the print.
LabelData label_data(const std::map<Slot, std::string> &content) {
    // Value initialization leaves unfilled texts null and unfilled numbers 0.
    LabelData data{};
    // Indexed by element type, each entry points to the start of that type's array. The nulls are
    // type 0, which does not exist, and the number types 6 and 8, which are handled before this
    // table is used.
    const char **texts[12] = {nullptr, data.text1, data.text2, data.text3, data.text4,  data.text5,
                              nullptr, data.text7, nullptr,    data.text9, data.text10, data.text11};
    for (const auto &[slot, text] : content) {
        const auto [type, index] = slot;
        std::int32_t value = 0;
        if (type == 6) {
            (void)parse_int32(text, value);
            // Slots count from 1 and the arrays from 0.
            data.number6[index - 1] = value;
        } else if (type == 8) {
            (void)parse_int32(text, value);
            data.number8 = value;
        } else {
            // Slot 7.41, the last of its group, lands in text7[40]. The pointer stays valid only
            // while this map entry lives unchanged.
            texts[type][index - 1] = text.c_str();
        }
    }
    return data;
}

// Loads the formats, picks the requested one and settles the content before touching the board, so
// mistakes in the files or arguments are reported without opening it.
void run_print(Context &ctx, const LabelOptions &options, const std::vector<std::string> &paths, int format,
               const std::vector<std::string> &fields, const std::vector<std::string> &texts) {
    std::vector<FormatFile> loaded;
    if (!load_formats(ctx, paths, loaded)) {
        return;
    }
    // A later file of the same format number replaces an earlier one, as in the table.
    const auto found = std::find_if(loaded.rbegin(), loaded.rend(),
                                    [format](const FormatFile &f) { return f.format_no == format; });
    if (found == loaded.rend()) {
        ctx.fail(kExitUsage,
                 "format " + std::to_string(format) + " is not among the files given with --load");
        return;
    }
    // Declared before the print and not changed after it is filled, because the record passed to
    // the library holds pointers into its strings.
    std::map<Slot, std::string> content;
    if (!label_content(ctx, *found, fields, texts, content)) {
        return;
    }
    OpenLabelPrinter printer(ctx, options);
    if (!printer || !ctx.check(AL_LabelPrinter_Print(format, label_data(content)))) {
        return;
    }
    // The report is built from the merged content, in order of type and index, so it shows what
    // was sent whichever way each text was given.
    Json shown = Json::array();
    std::string said;
    for (const auto &[slot, text] : content) {
        shown.push_back({{"type", slot.first}, {"index", slot.second}, {"text", text}});
        said += " " + slot_name(slot) + "=" + text;
    }
    ctx.out["format"] = format;
    ctx.out["fields"] = shown;
    ctx.say("label printed from format " + std::to_string(format) + (said.empty() ? "" : ":" + said));
}

// Reads one status record and shows its fields under their own names, both as a JSON object and as
// one line of text.
void run_status(Context &ctx, const LabelOptions &options) {
    OpenLabelPrinter printer(ctx, options);
    LabelPrinterStatus s{};
    if (!printer || !ctx.check(AL_LabelPrinter_GetStatus(&s))) {
        return;
    }
    // The order of this list is the order of the output, because the JSON type keeps insertion
    // order.
    const std::vector<std::pair<const char *, int>> fields = {
        {"bit0", s.bit0},   {"bit1", s.bit1},   {"bit2", s.bit2},   {"bit3", s.bit3},
        {"bit4", s.bit4},   {"bit5", s.bit5},   {"bit6", s.bit6},   {"bit7", s.bit7},
        {"clear", s.clear}, {"byte2", s.byte2}, {"byte1", s.byte1}, {"byte9", s.byte9}};
    // The record's fields as the board reports them; their meaning is the board's.
    Json status = Json::object();
    std::string text = "status:";
    for (const auto &[name, value] : fields) {
        status[name] = value;
        text += std::string(" ") + name + "=" + std::to_string(value);
    }
    ctx.out["status"] = status;
    ctx.say(text);
}

// Shared by the verbs that need no arguments; a failed open or action has already been reported by
// the time it returns.
void run_call(Context &ctx, const LabelOptions &options, int (*action)(), const char *done) {
    OpenLabelPrinter printer(ctx, options);
    if (printer && ctx.check(action())) {
        ctx.say(done);
    }
}

// What a download sends: a format, a background map (or its data) under a number, a font under the
// board's command for it.
struct Download {
    // Picks the library call in run_download and also appears in its messages. number counts only
    // for the two map kinds and command only for the font.
    std::string kind;  // "format", "bakmap", "bakmap data", "font"
    int number = 0;
    int command = 0;
    std::string file;
};

void run_download(Context &ctx, const LabelOptions &options, const Download &d) {
    // The file is checked before the board is opened and before "progress 0%".
    FormatFile format;
    // A format can be parsed before sending. For the other kinds only read access is tested, and
    // their content is left to the library.
    if (d.kind == "format" && !check_format_file(ctx, d.file, format)) {
        return;
    }
    if (d.kind != "format" && access(d.file.c_str(), R_OK) != 0) {
        ctx.fail(kExitFile, "cannot read " + d.file + ": " + std::strerror(errno), AL_ERR_FILE);
        return;
    }
    OpenLabelPrinter printer(ctx, options);
    if (!printer) {
        return;
    }
    // Declared outside the block because the result is judged only after the guard and the
    // progress report have ended.
    int rc = 0;
    {
        // Cuts the kind at its first blank to get the verb as typed: "bakmap data" gives "label
        // download bakmap", while "format" has no blank and stays whole.
        TransferGuard guard("label download " + d.kind.substr(0, d.kind.find(' ')),
                            "with part of the " + d.kind + " written",
                            "run the download again to send it whole", AL_LabelPrinter_GetDownloadProgress);
        // Created after the guard and so destroyed before it; both last through the blocking
        // download call below.
        ProgressReport progress(ctx.json, AL_LabelPrinter_GetDownloadProgress);
        if (d.kind == "format") {
            rc = AL_LabelPrinter_DownloadFormat(d.file.c_str());
        } else if (d.kind == "bakmap") {
            rc = AL_LabelPrinter_DownloadBakMap(d.file.c_str(), d.number);
        } else if (d.kind == "bakmap data") {
            rc = AL_LabelPrinter_DownloadBakMapData(d.file.c_str(), d.number);
        } else {
            rc = AL_LabelPrinter_DownloadFont(d.command, d.file.c_str());
        }
    }
    // Recorded before the result is checked, so a failed download also shows how far it got. The
    // printer is still open at this point.
    ctx.out["progress_percent"] = AL_LabelPrinter_GetDownloadProgress();
    if (!ctx.check(rc)) {
        return;
    }
    ctx.out["downloaded"] = d.kind;
    ctx.out["file"] = d.file;
    ctx.say(d.kind + " downloaded from " + d.file);
}

}  // namespace

void add_label_verbs(CLI::App &app, Context &ctx) {
    // The parser fills these after this function has returned and the callbacks then read them, so
    // they need static lifetime. load and print share loads, which works because exactly one verb
    // is required per run.
    static LabelOptions options;
    static std::vector<std::string> loads;
    static int format = 0;
    static std::vector<std::string> fields;
    static std::vector<std::string> texts;
    // Each verb has its own record with the kind preset; the remaining members are filled from its
    // options.
    static Download format_download{"format"};
    static Download bakmap_download{"bakmap"};
    static bool bakmap_data = false;
    static Download font_download{"font"};

    CLI::App *label = app.add_subcommand(
        "label", "The label scale board's label printer (--device /dev/PATH for a serial line, or on USB)");
    label->require_subcommand(1);
    // Lets options of an outer command be given after the verb. Subcommands inherit the setting
    // when they are created, so it has to come before they are added.
    label->fallthrough();
    add_baud_option(*label, options.baud);

    add_verb(*label, "status", "The label printer's status record as the board reports it", ctx,
             [&ctx] { run_status(ctx, options); });

    CLI::App *load = add_verb(*label, "load", "Check format files and show their format numbers and items",
                              ctx, [&ctx] { run_load(ctx, loads); });
    load->add_option("FORMAT", loads, "Format file")->required();

    CLI::App *print = add_verb(*label, "print", "Print a label from a format and the label's texts", ctx,
                               [&ctx] { run_print(ctx, options, loads, format, fields, texts); });
    // A vector option would otherwise swallow the words after it, the format number and the texts
    // included. With one value per use, several files need the option repeated.
    print->add_option("-l,--load", loads, "Format file to load first (the table lasts for this run)")
        ->required()
        ->allow_extra_args(false);
    print->add_option("FORMAT_NUMBER", format, "Number of the format to print (0 to 31)")
        ->required()
        ->check(CLI::Range(0, 31));
    // Optional: the texts may all come from --field, or a format may be printed with slots left
    // empty.
    print->add_option("TEXT", texts, "Texts of the format's items in their order");
    // Limited to one value per use for the same reason as --load, so that positional texts can
    // follow it.
    print
        ->add_option("-f,--field", fields,
                     "One field by its element type and index: TYPE.INDEX=TEXT (types 6 and 8 take whole "
                     "numbers; 8=NUMBER)")
        ->allow_extra_args(false);

    add_verb(*label, "feed", "Feed one label", ctx,
             [&ctx] { run_call(ctx, options, AL_LabelPrinter_Feed, "fed"); });
    add_verb(*label, "reprint", "Print the last label again", ctx,
             [&ctx] { run_call(ctx, options, AL_LabelPrinter_Reprint, "reprinted"); });

    CLI::App *download =
        label->add_subcommand("download", "Send a format, background map or font to the board");
    download->require_subcommand(1);
    CLI::App *format_verb = add_verb(*download, "format", "Send a format file to the board", ctx,
                                     [&ctx] { run_download(ctx, options, format_download); });
    format_verb->add_option("FILE", format_download.file, "Format file")->required();
    CLI::App *bakmap =
        add_verb(*download, "bakmap", "Send a background map to the board under a number", ctx, [&ctx] {
            // The kind depends on the --data flag, which is known only after parsing, so it is set
            // on a copy when the verb runs.
            Download d = bakmap_download;
            d.kind = bakmap_data ? "bakmap data" : "bakmap";
            run_download(ctx, options, d);
        });
    bakmap->add_option("NUMBER", bakmap_download.number, "Number of the map")
        ->required()
        ->check(CLI::Range(0, 255));
    bakmap->add_option("FILE", bakmap_download.file, "Background map file")->required();
    bakmap->add_flag("--data", bakmap_data, "Send the map's data rather than the map");
    CLI::App *font =
        add_verb(*download, "font", "Send a font file to the board under the board's command for it", ctx,
                 [&ctx] { run_download(ctx, options, font_download); });
    // The bound is part of the option, so a value outside 16 bits is refused at parsing and never
    // reaches run_download.
    font->add_option("-c,--command", font_download.command, "The board's command for the font (0 to 0xffff)")
        ->required()
        ->check(CLI::Range(0, 0xFFFF));
    font->add_option("FILE", font_download.file, "Font file")->required();
}

}  // namespace torvi_cli
