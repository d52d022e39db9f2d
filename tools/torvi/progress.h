// Progress of a transfer on standard error while it runs: a bar redrawn in place on a terminal, a
// line "progress N%" per change otherwise, nothing in JSON mode.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace torvi_cli {

class ProgressReport {
  public:
    // `read` is the library's progress reading of the transfer (a percentage, may be read from any
    // thread); it is followed from construction until destruction, and read once more at the end.
    ProgressReport(bool json, int (*read)());
    ~ProgressReport();
    ProgressReport(const ProgressReport &) = delete;
    ProgressReport &operator=(const ProgressReport &) = delete;

  private:
    void Follow();
    void Show(int percent);

    int (*const read_)();
    const bool json_;
    const bool bar_;
    int last_ = -1;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace torvi_cli
