// What paper_sensor_calibration shows the operator, through the display utility.
#pragma once

#include <string>
#include <vector>

#include "language_table.h"

namespace calibration {

enum class ModelStyle { dialog, line, silent };

// The style of operator output for a printer model name (exact comparison).
ModelStyle model_style(const std::string &model);

// Longest composed text handed to the display utility.
constexpr size_t kMaxComposedText = 127;

// Starts the display utility with `args` (no shell: every text is one argument as it is) and
// waits for it to finish. Returns false when it could not be started.
bool run_display_utility(const std::vector<std::string> &args);

class OperatorDisplay {
  public:
    OperatorDisplay(ModelStyle style, const LanguageTable &texts);

    void show_step(const std::string &message_key);
    void show_not_possible();
    void show_complete(unsigned c1, unsigned c2);
    void show_failed();

  private:
    void show_lines(const std::string &message_key);
    void show_button_dialog(const std::string &text);
    void wait_off();

    ModelStyle style_;
    const LanguageTable &texts_;
    std::string title_;
    std::string title_s_;
};

// `text` padded to `text_width` columns, then " c1 c2", the whole padded to `total_width`; the
// text is cut first (at a character boundary) when the whole would be longer than
// kMaxComposedText, so that the values always show. `key` names the text in the message then.
std::string compose_with_values(const std::string &key, const std::string &text, size_t text_width,
                                unsigned c1, unsigned c2, size_t total_width);

}  // namespace calibration
