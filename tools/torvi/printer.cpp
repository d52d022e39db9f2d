// torvi printer: the receipt printer's status, pictures, cuts, feeds, the cash drawer, and raw ESC/POS.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "devices.h"
#include "results.h"
#include "verbs.h"

extern char **environ;

namespace torvi_cli {

namespace {

const DeviceNeeds kPrinterNeeds{"receipt printer", 7, false, {"printer"}};

// Raw ESC/POS files beyond this are not a receipt; refuse rather than hold the printer for minutes.
constexpr std::size_t kMaxEscposBytes = 4U << 20;

struct PrinterOptions {
    int width = 576;
    bool escpos = false;  // open on the print channel alone
};

const char *status_text(int status) {
    switch (status) {
        case 0:
            return "ready";
        case 1:
            return "busy";
        case 2:
            return "paper end";
        case 3:
            return "recoverable error";
        case 5:
            return "no status channel";
        case 6:
            return "communication failure";
        case 7:
            return "status bit 6 set";
        case 8:
            return "unrecoverable error";
        default:
            return "unknown status";
    }
}

const char *drawer_text(int status) {
    switch (status) {
        case 0:
            return "closed";
        case 1:
            return "open";
        case 2:
            return "no status channel";
        case 3:
            return "status watch pending";
        case 4:
            return "query failed";
        case 5:
            return "status bit 6 set";
        default:
            return "unknown";
    }
}

// Opens the printer for one verb and closes it when the verb is done.
class OpenPrinter {
  public:
    OpenPrinter(Context &ctx, const PrinterOptions &options) : escpos_(options.escpos) {
        AL_Device device;
        if (!select_device(ctx, kPrinterNeeds, device)) {
            return;
        }
        const int type = options.width == 384 ? 0 : 1;
        open_ =
            check_open(ctx, escpos_ ? AL_Epson_Open(type, &device) : AL_Printer_Open(type, &device), device);
        if (open_) {
            ctx.out["printer"] = {{"bus", device.info.usb.bus},
                                  {"device", device.info.usb.device},
                                  {"serial", device.info.usb.serial},
                                  {"dot_width", AL_Printer_DotWidth()}};
        }
    }
    ~OpenPrinter() {
        if (open_) {
            (void)(escpos_ ? AL_Epson_Close() : AL_Printer_Close());
        }
    }
    OpenPrinter(const OpenPrinter &) = delete;
    OpenPrinter &operator=(const OpenPrinter &) = delete;
    explicit operator bool() const { return open_; }

  private:
    bool escpos_;
    bool open_ = false;
};

bool run_program(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A temporary folder removed with what is in it.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/torvi-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            (void)unlink((path_ + "/picture.bmp").c_str());
            (void)rmdir(path_.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Any picture ImageMagick reads, scaled down to the paper when wider, padded with white when narrower,
// as the 1-bit BMP the printer prints.
void run_print(Context &ctx, const PrinterOptions &options, const std::string &file, bool cut) {
    if (access(file.c_str(), R_OK) != 0) {
        ctx.check(AL_ERR_FILE);
        return;
    }
    TempDir dir;
    if (dir.path().empty()) {
        ctx.fail(kExitFailure, "cannot make a temporary folder");
        return;
    }
    const std::string bmp = dir.path() + "/picture.bmp";
    const std::string width = std::to_string(options.width);
    if (!run_program({"convert", file + "[0]", "-background", "white", "-alpha", "remove", "-resize",
                      width + "x>", "-gravity", "northwest", "-extent", width + "x", "-monochrome",
                      "BMP3:" + bmp})) {
        ctx.fail(kExitFailure, "ImageMagick's convert cannot turn " + file + " into a 1-bit picture");
        return;
    }
    OpenPrinter printer(ctx, options);
    if (!printer) {
        return;
    }
    const int rc = AL_Printer_PrintBmpFile(bmp.c_str());
    if (rc == 2) {
        ctx.fail(3, "the printer reports paper end; nothing was printed");
        return;
    }
    if (!ctx.check(rc)) {
        return;
    }
    ctx.out["printed"] = file;
    ctx.say("printed " + file + " at " + width + " dots");
    if (cut && ctx.check(AL_Printer_Cut())) {
        ctx.out["cut"] = true;
        ctx.say("cut");
    }
}

void run_status(Context &ctx, const PrinterOptions &options) {
    OpenPrinter printer(ctx, options);
    if (!printer) {
        return;
    }
    const int status = AL_Printer_Status();
    const int drawer = AL_Drawer_Status();
    ctx.out["status"] = {{"value", status}, {"text", status_text(status)}};
    ctx.out["drawer"] = {{"value", drawer}, {"text", drawer_text(drawer)}};
    ctx.say(std::string("status: ") + status_text(status) + " (" + std::to_string(status) + ")");
    ctx.say(std::string("drawer: ") + drawer_text(drawer) + " (" + std::to_string(drawer) + ")");
    if (status == 6) {
        ctx.fail(result_info(AL_ERR_IO).exit_status, "the printer does not answer status queries");
    }
}

void run_simple(Context &ctx, const PrinterOptions &options, int (*action)(), const std::string &done) {
    OpenPrinter printer(ctx, options);
    if (printer && ctx.check(action())) {
        ctx.say(done);
    }
}

void run_drawer(Context &ctx, const PrinterOptions &options, bool status_only) {
    OpenPrinter printer(ctx, options);
    if (!printer) {
        return;
    }
    if (!status_only) {
        if (!ctx.check(AL_Printer_OpenDrawer())) {
            return;
        }
        ctx.out["opened"] = true;
        ctx.say("drawer opened");
        return;
    }
    const int drawer = AL_Drawer_Status();
    ctx.out["drawer"] = {{"value", drawer}, {"text", drawer_text(drawer)}};
    ctx.say(std::string("drawer: ") + drawer_text(drawer) + " (" + std::to_string(drawer) + ")");
}

void run_feed(Context &ctx, const PrinterOptions &options, int rows) {
    OpenPrinter printer(ctx, options);
    if (printer && ctx.check(AL_Printer_Feed(rows))) {
        ctx.out["fed_rows"] = rows;
        ctx.say("fed " + std::to_string(rows) + " dot rows");
    }
}

void run_escpos(Context &ctx, PrinterOptions options, const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ctx.check(AL_ERR_FILE);
        return;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        ctx.check(AL_ERR_FILE);
        return;
    }
    if (bytes.empty() || bytes.size() > kMaxEscposBytes) {
        ctx.fail(result_info(AL_ERR_ARGUMENT).exit_status, file + " holds " + std::to_string(bytes.size()) +
                                                               " bytes; 1 to " +
                                                               std::to_string(kMaxEscposBytes) + " are sent");
        return;
    }
    options.escpos = true;
    OpenPrinter printer(ctx, options);
    if (printer && ctx.check(AL_Epson_CmdData(bytes.data(), static_cast<int>(bytes.size())))) {
        ctx.out["sent_bytes"] = bytes.size();
        ctx.say("sent " + std::to_string(bytes.size()) + " bytes");
    }
}

}  // namespace

void add_printer_verbs(CLI::App &app, Context &ctx) {
    static PrinterOptions options;
    static std::string file;
    static bool cut = false;
    static bool half = false;
    static bool status_only = false;
    static int rows = 0;

    CLI::App *printer =
        app.add_subcommand("printer", "Receipt printer: status, pictures, cuts, feeds, drawer");
    printer->require_subcommand(1);
    printer->add_option("-w,--width", options.width, "Paper width in dots")
        ->check(CLI::IsMember({384, 576}))
        ->capture_default_str();

    add_verb(*printer, "status", "Show the printer's status and the cash drawer's", ctx,
             [&ctx] { run_status(ctx, options); });
    CLI::App *print = add_verb(*printer, "print", "Print a picture (PNG, BMP, ...) at the paper's width", ctx,
                               [&ctx] { run_print(ctx, options, file, cut); });
    print->add_option("FILE", file, "Picture to print")->required();
    print->add_flag("--cut", cut, "Cut the paper after the picture");
    CLI::App *cut_verb = add_verb(*printer, "cut", "Cut the paper", ctx, [&ctx] {
        run_simple(ctx, options, half ? AL_Printer_HalfCut : AL_Printer_Cut, half ? "half cut" : "cut");
    });
    cut_verb->add_flag("--half", half, "Partial cut");
    CLI::App *drawer = add_verb(*printer, "drawer", "Open the cash drawer", ctx,
                                [&ctx] { run_drawer(ctx, options, status_only); });
    drawer->add_flag("--status", status_only, "Only show whether the drawer is open");
    CLI::App *feed = add_verb(*printer, "feed", "Feed the paper by N dot rows", ctx,
                              [&ctx] { run_feed(ctx, options, rows); });
    feed->add_option("N", rows, "Dot rows (1 or more)")->required()->check(at_least_one());
    CLI::App *escpos = add_verb(*printer, "escpos", "Send a file of ESC/POS commands as it is", ctx,
                                [&ctx] { run_escpos(ctx, options, file); });
    escpos->add_option("FILE", file, "File of ESC/POS bytes")->required();
}

}  // namespace torvi_cli
