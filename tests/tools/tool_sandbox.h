// Runs a service program in a private mount namespace in which the fixed paths it uses are
// provided by tmpfs, overlay and bind mounts, so that nothing on the machine is touched:
//   /usr/var/www/lang/        the language files given to the sandbox (or nothing)
//   /usr/bin/qev_utilities    the display utility's stand-in, which records its argument lists
//   /etc/corvane/data/        a writable or read-only folder of the sandbox (or nothing)
//   /dev/printer_0            a capture file, a directory, /dev/full, a read-only file (or nothing)
// The program runs in a grandchild of the test process: a forked child enters the namespace (a new
// user namespace first when not root), mounts, starts the program and reports its status, so the
// test process itself never changes namespace.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
    bool exited = false;  // false: killed by a signal or by the time limit
    int status = -1;      // the exit status when exited
    bool timed_out = false;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
    std::vector<bool> probes;  // for each probe path: whether it existed after the run
};

class ToolSandbox {
  public:
    enum class DataDir { missing, writable, read_only };
    enum class PrinterNode { none, missing, capture_file, read_only_file, directory, full_device };

    ToolSandbox();
    ~ToolSandbox();
    ToolSandbox(const ToolSandbox &) = delete;
    ToolSandbox &operator=(const ToolSandbox &) = delete;

    // Provides "/usr/var/www/lang/" (an empty folder until files are added).
    void provide_language_dir();
    // Adds a file (or, with as_directory, a folder under that name) to the language folder.
    void add_language_file(const std::string &name, const std::string &contents);
    void add_language_directory(const std::string &name);

    void set_data_dir(DataDir mode);
    // Puts a calibration file with this content into the data folder before the run.
    void seed_calibration_file(const std::string &contents);
    void set_display_utility(bool present) { display_utility_ = present; }
    void set_printer_node(PrinterNode node) { printer_node_ = node; }
    void seed_printer_file(const std::string &contents);
    // The fiscal library stand-in's reply script (see the stand-in's source for its lines).
    void set_replies(const std::string &script);
    // Paths whose presence inside the namespace is checked after the program ended.
    void add_probe(const std::string &path) { probes_.push_back(path); }

    RunResult run(const std::string &program, const std::vector<std::string> &args,
                  std::chrono::seconds limit = std::chrono::seconds(120));

    // What the run left behind, read from the sandbox's own folder.
    bool calibration_file_exists() const;
    std::string calibration_file() const;
    std::string printer_file() const;
    std::vector<std::string> qev_calls() const;
    std::vector<std::vector<std::string>> display_calls() const;

  private:
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    bool language_dir_ = false;
    DataDir data_dir_ = DataDir::writable;
    bool display_utility_ = true;
    PrinterNode printer_node_ = PrinterNode::none;
    std::vector<std::string> probes_;
};

// Whether the programs were linked against the fiscal library stand-in (tests that script the
// simulated fiscal printer need it).
bool fiscal_standin_linked();

}  // namespace tooltest
