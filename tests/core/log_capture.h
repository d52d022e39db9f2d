// Error lines the library logs, captured in white-box tests linked with -Wl,--wrap=log_e: every
// call of log_e from the library's units lands in the capture instead.
#pragma once

#include <string>
#include <vector>

namespace testing_log {

struct Line {
    std::string tag;
    std::string text;  // the formatted message, " in func:%s line:%d" included
};

void Clear();
std::vector<Line> Lines();
// The messages with the trailing " line:N" removed, so that tests name the function but not the line.
std::vector<std::string> Messages();

}  // namespace testing_log
