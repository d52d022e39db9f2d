/*
 * Shows the operator's texts by starting an external utility once per message and waiting for it
 * to end. The public show methods choose the argument list by the style that model_style derives
 * from the model name; the silent style starts nothing. In dialog style show_step sends WAIT_ON,
 * and the complete and failed screens send WAIT_OFF before their dialog. The show methods ignore
 * the result of run_display_utility, so a failed start leaves only a printed line.
 */
#include "operator_display.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace calibration {

namespace {

constexpr const char *kDisplayUtility = "/usr/bin/qev_utilities";

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Cuts `text` to at most `length` bytes without splitting a UTF-8 sequence.
void cut_text(std::string &text, size_t length) {
    // Past this check text[length] exists. The loop then steps back while the first byte to be
    // dropped is a continuation byte: "aé" has 3 bytes, and cut to 2 it becomes "a".
    if (text.size() <= length) return;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    text.resize(length);
}

}  // namespace

ModelStyle model_style(const std::string &model) {
    if (model == "vmb7311" || model == "VMB7311") return ModelStyle::dialog;
    if (model == "lqz262" || model == "LQZ262") return ModelStyle::line;
    return ModelStyle::silent;
}

bool run_display_utility(const std::vector<std::string> &args) {
    // Two slots more than args: the utility's path in front and the null pointer that ends the
    // list. The other pointers borrow from args, which must stay unchanged until the spawn.
    std::vector<char *> argv(args.size() + 2, nullptr);
    argv[0] = const_cast<char *>(kDisplayUtility);
    std::transform(args.begin(), args.end(), argv.begin() + 1,
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });

    // A child process started straight from the argument list: no shell ever sees the texts.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    pid_t pid;
    const int err = posix_spawn(&pid, kDisplayUtility, nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        std::printf("cannot start display utility %s (%s)\n", kDisplayUtility, std::strerror(err));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Where the spawn cannot pass the exec error back (some emulators), the child's status 127 says it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::printf("cannot start display utility %s (exit status 127)\n", kDisplayUtility);
        return false;
    }
    // Other exit statuses count as success too: the result tells whether the utility started, not
    // what it made of the arguments.
    return true;
}

std::string compose_with_values(const std::string &key, const std::string &text, size_t text_width,
                                unsigned c1, unsigned c2, size_t total_width) {
    // Two 32-bit values take at most 10 digits each, so with both spaces and the terminator 23
    // bytes are enough.
    char numbers[32];
    (void)std::snprintf(numbers, sizeof numbers, " %u %u", c1, c2);
    const std::string values = numbers;
    std::string head = padded(text, text_width);
    // The text gives way, not the values: " 512 498" is 8 bytes, so head may keep at most 119 of
    // the 127.
    if (head.size() + values.size() > kMaxComposedText) {
        std::printf("text of %s cut to %zu characters\n", key.c_str(), kMaxComposedText);
        cut_text(head, kMaxComposedText - values.size());
    }
    return padded(head + values, total_width);
}

// The titles are looked up once, here, so the table must be loaded before. The other texts are
// looked up at each call through the reference, so the table must also outlive this object.
OperatorDisplay::OperatorDisplay(ModelStyle style, const LanguageTable &texts)
    : style_(style),
      texts_(texts),
      title_(texts.lookup("CALIBRATION_PAGE_TITLE")),
      title_s_(texts.lookup("CALIBRATION_PAGE_TITLE_S")) {}

void OperatorDisplay::show_lines(const std::string &message_key) {
    run_display_utility({"-M", title_, texts_.lookup(message_key)});
    run_display_utility({"-MS", title_s_, texts_.lookup(message_key + "_S")});
}

void OperatorDisplay::show_button_dialog(const std::string &text) {
    run_display_utility({"-CMD", "SHOW", "OK_BTN", title_, text, texts_.lookup("RESTART")});
}

void OperatorDisplay::wait_off() {
    run_display_utility({"-CMD", "SHOW", "WAIT_OFF"});
}

void OperatorDisplay::show_step(const std::string &message_key) {
    if (style_ == ModelStyle::dialog) {
        run_display_utility({"-CMD", "SHOW", "WAIT_ON", title_, texts_.lookup(message_key)});
    } else if (style_ == ModelStyle::line) {
        show_lines(message_key);
    }
}

// Sends no WAIT_OFF, unlike show_complete and show_failed.
void OperatorDisplay::show_not_possible() {
    if (style_ == ModelStyle::dialog) {
        show_button_dialog(texts_.lookup("FISCAL_FILE_NOT_FOUND"));
    } else if (style_ == ModelStyle::line) {
        show_lines("FISCAL_FILE_NOT_FOUND");
    }
}

void OperatorDisplay::show_complete(unsigned c1, unsigned c2) {
    if (style_ == ModelStyle::dialog) {
        wait_off();
        show_button_dialog(
            compose_with_values("CALIBRATION_COMPLETE", texts_.lookup("CALIBRATION_COMPLETE"), 0, c1, c2, 0));
    } else if (style_ == ModelStyle::line) {
        const std::string values = texts_.lookup("CALIBRATION_VALUES");
        // With the text "Values" and 512 and 498, this line is padded to 10, then 18, then 20
        // bytes; the "-MS" one below is 14 bytes padded to 16.
        run_display_utility({"-M", texts_.lookup("CALIBRATION_COMPLETE"),
                             compose_with_values("CALIBRATION_VALUES", values, 10, c1, c2, 20)});
        run_display_utility({"-MS", texts_.lookup("CALIBRATION_COMPLETE_S"),
                             compose_with_values("CALIBRATION_VALUES", values, 0, c1, c2, 16)});
    }
}

void OperatorDisplay::show_failed() {
    if (style_ == ModelStyle::dialog) {
        wait_off();
        show_button_dialog(texts_.lookup("CALIBRATION_FAILED"));
    } else if (style_ == ModelStyle::line) {
        show_lines("CALIBRATION_FAILED");
    }
}

}  // namespace calibration
