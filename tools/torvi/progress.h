// Progress of a transfer on standard error while it runs: a bar redrawn in place on a terminal, a
// line "progress N%" per change otherwise, nothing in JSON mode.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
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

namespace torvi_cli {

// SIGINT and SIGTERM while a transfer to a board runs (firmware, formats, maps, fonts): a transfer
// cut short leaves the board half-written, so the first signal only says that the transfer goes on
// to its end and in what state the board would be left; a second one ends the program at once
// (status 130) with what to do next. A signal the program was started with ignored (a background
// job of a shell) stays ignored. Outside the guard the signals keep their usual effect.
class TransferGuard {
  public:
    // `verb` as messages name it ("update scale"); `left_in` is the state a stop during the transfer
    // leaves the board in ("in update mode with part of its firmware written"); `next` what to do
    // then; `progress` the library's reading of the transfer (safe to call from a signal handler: an
    // atomic load), which tells a stop during the transfer from one after it.
    TransferGuard(const std::string &verb, const std::string &left_in, const std::string &next,
                  int (*progress)());
    ~TransferGuard();
    TransferGuard(const TransferGuard &) = delete;
    TransferGuard &operator=(const TransferGuard &) = delete;
};

}  // namespace torvi_cli
