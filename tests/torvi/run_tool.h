// Runs a program built by this tree (under the cross build's emulator when there is one) as a child of
// the test, in the test's simulated terminal, and collects its output and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
    bool exited = false;  // false: killed by a signal or at the time limit
    int status = -1;
    std::string out;
    std::string err;
};

// A running program with pipes on its standard output and error.
class RunningTool {
  public:
    // `wrapper` runs first and is given the rest as its command (setpriv with its options, for one).
    RunningTool(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &wrapper = {});
    ~RunningTool();
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    bool started() const { return pid_ > 0; }
    // Reads until the standard error holds `text` (true) or the program ended or the limit passed.
    bool WaitForErr(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60));
    // Reads until the standard output holds `count` lines.
    bool WaitForLines(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
    // Reads both pipes to their end and reaps the program (killed at the limit).
    ToolRun Finish(std::chrono::seconds limit = std::chrono::seconds(120));
    void Signal(int sig);

  private:
    // One poll round over the open pipes; false when both reached their end or `until` passed.
    bool ReadSome(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ToolRun run_;
};

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &wrapper = {});

}  // namespace tooltest
