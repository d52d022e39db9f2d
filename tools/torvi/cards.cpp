// torvi card: MIFARE Classic cards on the RFID reader; torvi ibutton, torvi magcard: the iButton and
// magnetic card readers.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

using Json = nlohmann::ordered_json;

const DeviceNeeds kRfidNeeds{"RFID reader", 3, true, {"rfid"}};
const DeviceNeeds kIButtonNeeds{"iButton reader", 3, true, {"ibutton"}};
const DeviceNeeds kMagcardNeeds{"magnetic card reader", 3, true, {"magnetic", "magcard"}};

// The reader's authentication selectors for key A and key B of MIFARE Classic cards.
constexpr int kKeyA = 0x60;
constexpr int kKeyB = 0x61;

std::string hex(const std::uint8_t *data, std::size_t length, const char *between = " ") {
    std::string s;
    char byte[3];
    for (std::size_t i = 0; i < length; ++i) {
        (void)std::snprintf(byte, sizeof byte, "%02x", data[i]);
        s += (i > 0 ? between : "") + std::string(byte);
    }
    return s;
}

// Exactly `length` bytes of hexadecimal text (blanks and colons between them allowed).
bool parse_hex(const std::string &text, std::size_t length, std::vector<std::uint8_t> &out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            continue;
        }
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
        digits += c;
    }
    if (digits.size() != length * 2) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

struct CardOptions {
    std::string key;  // 12 hex digits; empty: the factory key
    bool key_b = false;
};

// A library result of the RFID family, with the reader's own status when it refused.
bool check_rfid(Context &ctx, int code) {
    if (code == AL_ERR_REFUSED) {
        const int status = AL_Rfid_Errno();
        ctx.out["reader_status"] = status;
        if (!ctx.json) {
            (void)std::fprintf(stderr, "torvi %s: the reader answered status 0x%02x\n", ctx.verb.c_str(),
                               status);
        }
    }
    return ctx.check(code);
}

class OpenReader {
  public:
    explicit OpenReader(Context &ctx) {
        AL_Device device;
        if (select_device(ctx, kRfidNeeds, device)) {
            open_ = check_open(ctx, AL_Rfid_Open(&device), device);
        }
    }
    ~OpenReader() {
        if (open_) {
            (void)AL_Rfid_Close();
        }
    }
    OpenReader(const OpenReader &) = delete;
    OpenReader &operator=(const OpenReader &) = delete;
    explicit operator bool() const { return open_; }

  private:
    bool open_ = false;
};

// Opens the reader and finds one card, selected and ready for authentication.
bool find_card(Context &ctx, rfid_card &card) {
    if (!check_rfid(ctx, AL_Rfid_Search(0, &card)) || !check_rfid(ctx, AL_Rfid_Select(card))) {
        return false;
    }
    ctx.out["card"] = {{"type", hex(card.type, 2, "")}, {"serial", hex(card.serial, 4, "")}};
    return true;
}

bool key_bytes(Context &ctx, const CardOptions &options, std::vector<std::uint8_t> &key) {
    if (options.key.empty()) {
        key.assign(6, 0xFF);
        return true;
    }
    if (!parse_hex(options.key, 6, key)) {
        ctx.fail(kExitUsage, "--key takes 6 bytes in hexadecimal (12 digits)");
        return false;
    }
    return true;
}

bool authenticate(Context &ctx, const CardOptions &options, unsigned int block) {
    std::vector<std::uint8_t> key;
    return key_bytes(ctx, options, key) &&
           check_rfid(ctx, AL_Rfid_Auth(block / 4, options.key_b ? kKeyB : kKeyA, key.data()));
}

void run_search(Context &ctx) {
    OpenReader reader(ctx);
    rfid_card card{};
    if (reader && check_rfid(ctx, AL_Rfid_Search(0, &card))) {
        ctx.out["card"] = {{"type", hex(card.type, 2, "")}, {"serial", hex(card.serial, 4, "")}};
        ctx.say("card type " + hex(card.type, 2, "") + ", serial " + hex(card.serial, 4, ""));
    }
}

void run_read(Context &ctx, const CardOptions &options, unsigned int block) {
    OpenReader reader(ctx);
    rfid_card card{};
    std::uint8_t data[16] = {};
    if (reader && find_card(ctx, card) && authenticate(ctx, options, block) &&
        check_rfid(ctx, AL_Rfid_ReadBlock(block, data))) {
        ctx.out["block"] = block;
        ctx.out["data"] = hex(data, 16, "");
        ctx.say("block " + std::to_string(block) + ": " + hex(data, 16));
    }
}

void run_write(Context &ctx, const CardOptions &options, unsigned int block, const std::string &text) {
    std::vector<std::uint8_t> data;
    if (!parse_hex(text, 16, data)) {
        ctx.fail(kExitUsage, "a block is 16 bytes: give 32 hexadecimal digits");
        return;
    }
    OpenReader reader(ctx);
    rfid_card card{};
    if (reader && find_card(ctx, card) && authenticate(ctx, options, block) &&
        check_rfid(ctx, AL_Rfid_WriteBlock(block, data.data()))) {
        ctx.out["block"] = block;
        ctx.out["written"] = hex(data.data(), 16, "");
        ctx.say("block " + std::to_string(block) + " written");
    }
}

void run_value(Context &ctx, const CardOptions &options, const std::string &operation, unsigned int block,
               int value, int transfer_to) {
    const int op = operation == "increment" ? 0 : operation == "decrement" ? 1 : 2;
    const unsigned int target = transfer_to >= 0 ? static_cast<unsigned>(transfer_to) : block;
    OpenReader reader(ctx);
    rfid_card card{};
    if (reader && find_card(ctx, card) && authenticate(ctx, options, block) &&
        check_rfid(ctx, AL_Rfid_Value(op, block, value, target))) {
        ctx.out["operation"] = operation;
        ctx.out["block"] = block;
        ctx.out["transfer_block"] = target;
        ctx.say(operation + " of block " + std::to_string(block) + " transferred to block " +
                std::to_string(target));
    }
}

// Every sector the key opens; a sector it does not open is listed as such and the dump goes on.
void run_dump(Context &ctx, const CardOptions &options) {
    OpenReader reader(ctx);
    rfid_card card{};
    if (!reader || !find_card(ctx, card)) {
        return;
    }
    std::vector<std::uint8_t> key;
    if (!key_bytes(ctx, options, key)) {
        return;
    }
    ctx.say("card type " + hex(card.type, 2, "") + ", serial " + hex(card.serial, 4, ""));
    Json sectors = Json::array();
    int opened = 0;
    for (unsigned int sector = 0; sector < 16; ++sector) {
        Json s = {{"sector", sector}};
        // A failed authentication leaves the card idle: find it again before the next sector.
        if (AL_Rfid_Auth(sector, options.key_b ? kKeyB : kKeyA, key.data()) != 0) {
            s["error"] = "authentication failed";
            ctx.say("sector " + std::to_string(sector) + ": authentication failed");
            sectors.push_back(s);
            if (AL_Rfid_Search(0, &card) != 0 || AL_Rfid_Select(card) != 0) {
                break;
            }
            continue;
        }
        ++opened;
        Json blocks = Json::array();
        for (unsigned int b = sector * 4; b < sector * 4 + 4; ++b) {
            std::uint8_t data[16] = {};
            if (AL_Rfid_ReadBlock(b, data) == 0) {
                blocks.push_back(hex(data, 16, ""));
                ctx.say("block " + std::to_string(b) + ": " + hex(data, 16));
            } else {
                blocks.push_back(nullptr);
                ctx.say("block " + std::to_string(b) + ": not readable");
            }
        }
        s["blocks"] = blocks;
        sectors.push_back(s);
    }
    ctx.out["sectors"] = sectors;
    if (opened == 0) {
        ctx.fail(result_info(AL_ERR_REFUSED).exit_status, "the key opens no sector of the card");
    }
}

template <int (*Open)(AL_Device *), int (*Close)()>
class OpenHid {
  public:
    OpenHid(Context &ctx, const DeviceNeeds &needs) {
        AL_Device device;
        if (select_device(ctx, needs, device)) {
            open_ = check_open(ctx, Open(&device), device);
        }
    }
    ~OpenHid() {
        if (open_) {
            (void)Close();
        }
    }
    OpenHid(const OpenHid &) = delete;
    OpenHid &operator=(const OpenHid &) = delete;
    explicit operator bool() const { return open_; }

  private:
    bool open_ = false;
};

void run_ibutton(Context &ctx) {
    OpenHid<AL_IButton_Open, AL_IButton_Close> reader(ctx, kIButtonNeeds);
    std::uint8_t id[8] = {};
    if (reader && ctx.check(AL_IButton_Read(id))) {
        ctx.out["id"] = hex(id, 8, "");
        ctx.say("iButton " + hex(id, 8, ""));
    }
}

void run_magcard(Context &ctx) {
    OpenHid<AL_Magcard_Open, AL_Magcard_Close> reader(ctx, kMagcardNeeds);
    std::uint8_t data[37] = {};
    if (!reader) {
        return;
    }
    const int rc = AL_Magcard_Read(data);
    if (rc == AL_ERR_REFUSED) {
        ctx.fail(result_info(rc).exit_status, "no card data (no card swiped, or the reader refused)");
        return;
    }
    if (!ctx.check(rc)) {
        return;
    }
    std::string text;
    for (std::uint8_t c : data) {
        if (c == 0) {
            break;
        }
        text += std::isprint(c) != 0 ? static_cast<char>(c) : '.';
    }
    ctx.out["text"] = text;
    ctx.out["data"] = hex(data, sizeof data, "");
    ctx.say("card: " + text);
}

}  // namespace

void add_card_verbs(CLI::App &app, Context &ctx) {
    static CardOptions options;
    static unsigned int block = 0;
    static std::string data;
    static std::string operation;
    static int value = 0;
    static int transfer_to = -1;

    CLI::App *card = app.add_subcommand("card", "MIFARE Classic cards on the RFID reader");
    card->require_subcommand(1);
    card->add_option("-k,--key", options.key, "Sector key, 12 hexadecimal digits (default: the factory key)");
    card->add_flag("-b,--key-b", options.key_b, "Authenticate with key B instead of key A");

    add_verb(*card, "search", "Find a card in the field: its type and serial number", ctx,
             [&ctx] { run_search(ctx); });
    CLI::App *read =
        add_verb(*card, "read", "Read a block (0 to 63)", ctx, [&ctx] { run_read(ctx, options, block); });
    read->add_option("BLOCK", block, "Block number")->required()->check(CLI::Range(0, 63));
    CLI::App *write = add_verb(*card, "write", "Write 16 bytes to a block", ctx,
                               [&ctx] { run_write(ctx, options, block, data); });
    write->add_option("BLOCK", block, "Block number")->required()->check(CLI::Range(0, 63));
    write->add_option("HEX", data, "16 bytes as 32 hexadecimal digits")->required();
    CLI::App *value_verb =
        add_verb(*card, "value", "Increment, decrement or restore a value block, then transfer the result",
                 ctx, [&ctx] { run_value(ctx, options, operation, block, value, transfer_to); });
    value_verb->add_option("OPERATION", operation, "increment, decrement or restore")
        ->required()
        ->check(CLI::IsMember({"increment", "decrement", "restore"}));
    value_verb->add_option("BLOCK", block, "Value block")->required()->check(CLI::Range(0, 63));
    value_verb->add_option("VALUE", value, "Amount (not used by restore)")->check(CLI::NonNegativeNumber);
    value_verb->add_option("--to", transfer_to, "Block the result goes to (default: the same block)")
        ->check(CLI::Range(0, 63));
    add_verb(*card, "dump", "Read every sector the key opens", ctx, [&ctx] { run_dump(ctx, options); });

    CLI::App *ibutton = app.add_subcommand("ibutton", "The iButton reader");
    ibutton->require_subcommand(1);
    add_verb(*ibutton, "read", "The identifier of the key touched to the reader", ctx,
             [&ctx] { run_ibutton(ctx); });
    CLI::App *magcard = app.add_subcommand("magcard", "The magnetic card reader");
    magcard->require_subcommand(1);
    add_verb(*magcard, "read", "The data of the card swiped", ctx, [&ctx] { run_magcard(ctx); });
}

}  // namespace torvi_cli
