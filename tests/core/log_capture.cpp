#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace testing_log {
namespace {

std::mutex g_lock;
std::vector<Line> g_lines;

}  // namespace

void Clear() {
    std::lock_guard guard(g_lock);
    g_lines.clear();
}

std::vector<Line> Lines() {
    std::lock_guard guard(g_lock);
    return g_lines;
}

std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Line &line : Lines()) {
        std::string text = line.text;
        std::size_t at = text.rfind(" line:");
        out.push_back(at == std::string::npos ? text : text.substr(0, at));
    }
    return out;
}

}  // namespace testing_log

extern "C" int __wrap_log_e(const char *tag, const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard guard(testing_log::g_lock);
    testing_log::g_lines.push_back({tag == nullptr ? "" : tag, n < 0 ? "" : text});
    return n;
}
