// torvi display: text, pictures, backlight and contrast of the customer display.
#include <string>
#include <vector>

#include "devices.h"
#include "results.h"
#include "verbs.h"

namespace torvi_cli {

namespace {

// HID-only devices qualify, with "display" marking the product. first_will_do stays false, so
// several unnamed candidates are refused.
const DeviceNeeds kDisplayNeeds{"customer display", 3, true, {"display"}};

// Holds the library's display open for one scope. The constructor selects, opens and reports any
// failure through the context, so callers only test the object and return.
class OpenDisplay {
  public:
    OpenDisplay(Context &ctx, int type) {
        AL_Device device;
        if (select_device(ctx, kDisplayNeeds, device)) {
            // The descriptor is passed on so that check_open can probe the device's nodes if the
            // open failed.
            open_ = check_open(ctx, AL_CDx_Open(static_cast<unsigned>(type), &device), device);
        }
    }
    ~OpenDisplay() {
        // Close is paired with a successful open only.
        if (open_) {
            (void)AL_CDx_Close();
        }
    }
    // A copy would close the same display a second time.
    OpenDisplay(const OpenDisplay &) = delete;
    OpenDisplay &operator=(const OpenDisplay &) = delete;
    explicit operator bool() const { return open_; }

  private:
    bool open_ = false;
};

void run_text(Context &ctx, int type, const std::vector<std::string> &words, bool clear) {
    std::string text;
    for (const std::string &w : words) {
        // The blank goes in only once there is text, so "Hello" and "world" give "Hello world"
        // with no leading blank.
        text += (text.empty() ? "" : " ") + w;
    }
    OpenDisplay display(ctx, type);
    // A failed clear has already been reported, and the text is then not sent.
    if (!display || (clear && !ctx.check(AL_CDx_Clear()))) {
        return;
    }
    // The length is passed explicitly and counts bytes, not characters.
    if (ctx.check(
            AL_CDx_WriteMsg(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size())))) {
        ctx.out["text"] = text;
        ctx.say("shown: " + text);
    }
}

void run_bmp(Context &ctx, int type, const std::string &file) {
    OpenDisplay display(ctx, type);
    if (display && ctx.check(AL_CDx_WriteBmpFile(file.c_str()))) {
        ctx.out["shown"] = file;
        // The size is asked for while the display is still open; it closes when this function
        // returns.
        ctx.out["width"] = AL_CDx_GetWidth();
        ctx.out["height"] = AL_CDx_GetHeight();
        ctx.say("shown " + file);
    }
}

// Runs a library call that takes no arguments and returns a result code; done is said only if both
// the open and the call succeed.
void run_call(Context &ctx, int type, int (*action)(), const std::string &done) {
    OpenDisplay display(ctx, type);
    if (display && ctx.check(action())) {
        ctx.say(done);
    }
}

void run_backlight(Context &ctx, int type, const std::string &state) {
    OpenDisplay display(ctx, type);
    // The option accepts only "on" and "off", so whatever is not "on" here means off.
    if (display && ctx.check(AL_CDx_SetBacklight(state == "on" ? 1 : 0))) {
        ctx.out["backlight"] = state;
        ctx.say("backlight " + state);
    }
}

void run_contrast(Context &ctx, int type, int contrast) {
    OpenDisplay display(ctx, type);
    if (display && ctx.check(AL_CDx_SetContrast(contrast))) {
        ctx.out["contrast"] = contrast;
        ctx.say("contrast " + std::to_string(contrast));
    }
}

}  // namespace

void add_display_verbs(CLI::App &app, Context &ctx) {
    // The options write into these variables and the callbacks read them when the command line is
    // parsed, after this function has returned; that is why they are static. ctx is captured by
    // reference and must outlive the app's parsing.
    static int type = 0;
    static std::vector<std::string> words;
    static bool clear = false;
    static std::string file;
    static std::string state;
    static int contrast = 0;

    CLI::App *display =
        app.add_subcommand("display", "Customer display: text, pictures, backlight, contrast");
    display->require_subcommand(1);
    display->add_option("-t,--type", type, "Display type, 0 to 6")
        ->check(CLI::Range(0, 6))
        ->capture_default_str();

    CLI::App *text = add_verb(*display, "text", "Show text (the words joined by blanks; at most 240 bytes)",
                              ctx, [&ctx] { run_text(ctx, type, words, clear); });
    // A vector option takes all the remaining words, so text needs no quoting on the command line.
    text->add_option("TEXT", words, "Text to show")->required();
    text->add_flag("--clear", clear, "Clear the display first");
    CLI::App *bmp = add_verb(*display, "bmp", "Show a 1-bit BMP picture, cut or padded to the screen", ctx,
                             [&ctx] { run_bmp(ctx, type, file); });
    bmp->add_option("FILE", file, "1-bit BMP file")->required();
    add_verb(*display, "clear", "Clear the display", ctx,
             [&ctx] { run_call(ctx, type, AL_CDx_Clear, "cleared"); });
    CLI::App *backlight = add_verb(*display, "backlight", "Switch the backlight on or off", ctx,
                                   [&ctx] { run_backlight(ctx, type, state); });
    // This check is what lets run_backlight treat the state as a plain yes or no.
    backlight->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App *contrast_verb = add_verb(*display, "contrast", "Set the contrast", ctx,
                                       [&ctx] { run_contrast(ctx, type, contrast); });
    contrast_verb->add_option("N", contrast, "Contrast, 0 to 255")->required()->check(CLI::Range(0, 255));
}

}  // namespace torvi_cli
