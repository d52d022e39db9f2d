/*
 * Builds a temporary folder with the sandbox's files, turns the chosen settings into an ordered
 * list of mount steps and runs a program behind those mounts. The setters change members or files
 * in that folder and must come before run(), which reads them to plan the mounts. In run() a
 * forked child enters the namespace, applies the steps and forks the program; results come back
 * through the files stdout, stderr, report and harness. The parent polls the child against the
 * time limit and parses those files into a RunResult, after which the readers show what the
 * program left in the folder.
 */
#include "tool_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace tooltest {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so the log readers below return an empty
// list when nothing was logged.
std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed before it is tested, so that an error in the last flush is seen too.
// Setting the mode afterwards makes it independent of the umask.
void write_file(const std::string &p, const std::string &contents, mode_t mode = 0644) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p);
    fs::permissions(p, static_cast<fs::perms>(mode));
}

// Splits at runs of white space, without any quoting; an empty or blank string gives no words.
std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// execve does no PATH search of its own, so a bare name is resolved here. A name with a slash is
// taken as it is, and one found nowhere comes back unchanged for execve to fail on.
std::string find_in_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        std::string candidate = d.append("/").append(name);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// Set when the build runs its programs through an emulator (the 32-bit ARM build under qemu-arm).
std::vector<std::string> emulator() {
    // An empty setting gives an empty list, which run() takes to mean that programs start
    // directly.
    std::vector<std::string> words = split_words(TOOLS_EMULATOR);
    if (!words.empty()) words[0] = find_in_path(words[0]);
    return words;
}

// One step of the namespace set-up, run in the forked child with system calls only: every string
// is built before the fork.
struct MountStep {
    // The target is used by every kind, the source by the three bind kinds and the data, the mount
    // options, by overlay alone.
    enum Kind { make_dir, tmpfs, overlay, bind, bind_read_only, touch, remove, remove_dir, bind_tree } kind;
    std::string target;
    std::string source;
    std::string data;
};

// errno is saved first because the writes below may change it. The message goes to the harness
// file, and exit code 100 tells the parent that the set-up failed; _exit skips the exit handlers
// and stdio buffers copied from the test process.
[[noreturn]] void child_fail(int harness_fd, const char *what, const std::string &target) {
    const int err = errno;
    const char *reason = std::strerror(err);
    (void)!write(harness_fd, what, std::strlen(what));
    (void)!write(harness_fd, " ", 1);
    (void)!write(harness_fd, target.c_str(), target.size());
    (void)!write(harness_fd, ": ", 2);
    (void)!write(harness_fd, reason, std::strlen(reason));
    (void)!write(harness_fd, "\n", 1);
    _exit(100);
}

// The kernel takes an id map in one write, so a short write counts as failure instead of being
// continued.
bool write_proc(const char *file, const std::string &text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Applies one step in the forked child. A failure ends the child through child_fail, so later
// steps can rely on the earlier ones.
void run_step(const MountStep &s, int harness_fd) {
    switch (s.kind) {
        case MountStep::make_dir:
            // A folder that is already there will do; the removals below accept a missing target
            // in the same way.
            if (mkdir(s.target.c_str(), 0755) != 0 && errno != EEXIST)
                child_fail(harness_fd, "mkdir", s.target);
            break;
        case MountStep::tmpfs:
            if (mount("tmpfs", s.target.c_str(), "tmpfs", 0, "mode=0755") != 0)
                child_fail(harness_fd, "tmpfs", s.target);
            break;
        case MountStep::overlay:
            if (mount("overlay", s.target.c_str(), "overlay", 0, s.data.c_str()) != 0)
                child_fail(harness_fd, "overlay", s.target);
            break;
        case MountStep::bind:
        case MountStep::bind_read_only:
            if (mount(s.source.c_str(), s.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                child_fail(harness_fd, "bind", s.target);
            // The kernel ignores the read-only flag when a bind mount is made, so it takes a
            // second, remounting call to apply it.
            if (s.kind == MountStep::bind_read_only &&
                mount(nullptr, s.target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                child_fail(harness_fd, "read-only remount", s.target);
            break;
        case MountStep::bind_tree:
            // MS_REC carries along the mounts inside the source. Without it the device nodes bound
            // in the private dev folder would show up in /dev as the empty files under them.
            if (mount(s.source.c_str(), s.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                child_fail(harness_fd, "bind", s.target);
            break;
        case MountStep::touch: {
            // A file can be bound only over an existing file, so an empty one is made as the mount
            // point.
            const int fd = open(s.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) child_fail(harness_fd, "create", s.target);
            close(fd);
            break;
        }
        case MountStep::remove:
            if (unlink(s.target.c_str()) != 0 && errno != ENOENT) child_fail(harness_fd, "unlink", s.target);
            break;
        case MountStep::remove_dir:
            if (rmdir(s.target.c_str()) != 0 && errno != ENOENT) child_fail(harness_fd, "rmdir", s.target);
            break;
    }
}

// glibc's fork() crashes in the child under qemu-arm's user-mode emulation, while the plain system
// call works; the children here make system calls only, so glibc's fork handlers are not missed.
pid_t fork_child() {
#if defined(__arm__)
    // With no flags but SIGCHLD and a null stack, clone acts as fork: the child goes on with a
    // copy of the caller's stack and can be waited for.
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    return fork();
#endif
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is what execve needs to find the end.
std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (std::string &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool fiscal_standin_linked() {
    return TOOLS_QEV_IS_STANDIN != 0;
}

ToolSandbox::ToolSandbox() {
    // mkdtemp replaces the six X in place, so the buffer has to be writable and holds the real
    // name afterwards.
    std::string templ = (fs::temp_directory_path() / "torvi-tools-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create the sandbox folder");
    dir_ = templ;
    // "ns" is the mount point of the namespace's tmpfs; "lang" and "data" are bound into the
    // namespace when the settings ask for them.
    for (const char *sub : {"ns", "lang", "data"}) fs::create_directory(path(sub));
    write_file(path("printer_0"), "");
}

ToolSandbox::~ToolSandbox() {
    // The error_code form does not throw on a failed removal, which would end the process from a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// The folder itself exists from the constructor on; the flag makes run() bind it into /usr.
void ToolSandbox::provide_language_dir() {
    language_dir_ = true;
}

void ToolSandbox::add_language_file(const std::string &name, const std::string &contents) {
    language_dir_ = true;
    write_file(path("lang/" + name), contents);
}

void ToolSandbox::add_language_directory(const std::string &name) {
    language_dir_ = true;
    fs::create_directory(path("lang/" + name));
}

void ToolSandbox::set_data_dir(DataDir mode) {
    data_dir_ = mode;
}

// With DataDir::missing the file is still written here, but run() binds no data folder, so the
// program does not find it.
void ToolSandbox::seed_calibration_file(const std::string &contents) {
    write_file(path("data/taratura_sensore"), contents);
}

void ToolSandbox::seed_printer_file(const std::string &contents) {
    write_file(path("printer_0"), contents);
}

void ToolSandbox::set_replies(const std::string &script) {
    write_file(path("replies"), script);
}

bool ToolSandbox::calibration_file_exists() const {
    return fs::exists(path("data/taratura_sensore"));
}

std::string ToolSandbox::calibration_file() const {
    return read_file(path("data/taratura_sensore"));
}

std::string ToolSandbox::printer_file() const {
    return read_file(path("printer_0"));
}

std::vector<std::string> ToolSandbox::qev_calls() const {
    std::istringstream in(read_file(path("qev.log")));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Parses records such as "argc=1\n3 a b\n". The count line ends at 7, the length 3 is read up to
// the space at 8, the argument is "a b" and pos moves to 13, the end of the log. As lengths are
// given, arguments may hold spaces and newlines.
std::vector<std::vector<std::string>> ToolSandbox::display_calls() const {
    const std::string log = read_file(path("display.log"));
    std::vector<std::vector<std::string>> calls;
    size_t pos = 0;
    auto line_end = [&](size_t from) {
        size_t nl = log.find('\n', from);
        if (nl == std::string::npos) throw std::runtime_error("display log cut short");
        return nl;
    };
    while (pos < log.size()) {
        size_t nl = line_end(pos);
        if (log.compare(pos, 5, "argc=") != 0) throw std::runtime_error("display log: bad record");
        const size_t argc = std::stoul(log.substr(pos + 5, nl - pos - 5));
        pos = nl + 1;
        std::vector<std::string> args;
        for (size_t i = 0; i < argc; ++i) {
            const size_t space = log.find(' ', pos);
            if (space == std::string::npos) throw std::runtime_error("display log: bad argument");
            const size_t len = std::stoul(log.substr(pos, space - pos));
            args.push_back(log.substr(space + 1, len));
            // Steps over the space, the argument's bytes and the newline behind them.
            pos = space + 1 + len + 1;
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

RunResult ToolSandbox::run(const std::string &program, const std::vector<std::string> &args,
                           std::chrono::seconds limit) {
    // Root can make a mount namespace directly; other users need a user namespace around it and an
    // extra overlay option.
    const bool as_root = geteuid() == 0;
    const std::string ns = path("ns");
    const std::vector<std::string> emu = emulator();

    // The display utility: the stand-in itself, or a script that runs it through the emulator.
    std::string utility = TOOLS_QEV_UTILITIES_STANDIN;
    // The mount can put just one file at the utility's path, so the emulator's words are wrapped
    // in a script. Single quotes keep each word whole and "$@" hands on the arguments unchanged.
    if (!emu.empty()) {
        std::string script = "#!/bin/sh\nexec";
        for (const std::string &w : emu) script += " '" + w + "'";
        script += " '" + utility + "' \"$@\"\n";
        write_file(path("qev_utilities.sh"), script, 0755);
        utility = path("qev_utilities.sh");
    }

    // Each of /usr and /etc gets an overlay whose upper layer lives on the namespace's tmpfs.
    // What the programs need is created in the upper layer before the overlay is mounted (inside a
    // user namespace the merged folders of the machine are not writable), then bound over.
    std::vector<MountStep> steps;
    // Has to come first, since the upper and work folders and the private dev folder are made
    // inside it.
    steps.push_back({MountStep::tmpfs, ns, "", ""});
    // Kept apart and appended at the end: an overlay mounted later on /usr or /etc would hide a
    // bind made beneath it.
    std::vector<MountStep> binds;
    auto overlay = [&](const std::string &target, const std::string &name,
                       const std::vector<std::pair<std::string, MountStep::Kind>> &entries) {
        const std::string upper = ns + "/" + name + ".upper";
        const std::string work = ns + "/" + name + ".work";
        steps.push_back({MountStep::make_dir, upper, "", ""});
        steps.push_back({MountStep::make_dir, work, "", ""});
        // mkdir makes one level at a time, so entries list parents first, as in "var", "var/www",
        // "var/www/lang".
        for (const auto &[entry, kind] : entries) steps.push_back({kind, upper + "/" + entry, "", ""});
        std::string data = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
        // Inside a user namespace overlayfs may not use its trusted.* attributes; this option
        // makes it keep its marks in user.* ones.
        if (!as_root) data += ",userxattr";
        steps.push_back({MountStep::overlay, target, "", data});
    };
    const auto dir = MountStep::make_dir;
    const auto file = MountStep::touch;

    std::vector<std::pair<std::string, MountStep::Kind>> usr = {{"bin", dir}};
    if (display_utility_) {
        usr.emplace_back("bin/qev_utilities", file);
        binds.push_back({MountStep::bind_read_only, "/usr/bin/qev_utilities", utility, ""});
    }
    if (language_dir_) {
        for (const char *d : {"var", "var/www", "var/www/lang"}) usr.emplace_back(d, dir);
        binds.push_back({MountStep::bind, "/usr/var/www/lang", path("lang"), ""});
    }
    overlay("/usr", "usr", usr);
    // Done after the overlay is mounted, so that the removal is recorded in the upper layer and
    // the machine's own file stays.
    if (!display_utility_) steps.push_back({MountStep::remove, "/usr/bin/qev_utilities", "", ""});

    std::vector<std::pair<std::string, MountStep::Kind>> etc;
    if (data_dir_ != DataDir::missing) {
        etc = {{"corvane", dir}, {"corvane/data", dir}};
        binds.push_back({data_dir_ == DataDir::read_only ? MountStep::bind_read_only : MountStep::bind,
                         "/etc/corvane/data", path("data"), ""});
    }
    overlay("/etc", "etc", etc);
    // rmdir takes an empty folder only: if the machine's folder has contents, the set-up fails
    // with a message and run() throws.
    if (data_dir_ == DataDir::missing) steps.push_back({MountStep::remove_dir, "/etc/corvane/data", "", ""});

    // /dev becomes a folder of the namespace's tmpfs holding the machine's basic nodes and the
    // printer node (devtmpfs cannot be an overlay's lower layer inside a user namespace).
    if (printer_node_ != PrinterNode::none) {
        const std::string dev = ns + "/dev";
        const std::string node = dev + "/printer_0";
        steps.push_back({dir, dev, "", ""});
        for (const char *basic : {"null", "zero", "full", "random", "urandom"}) {
            steps.push_back({file, dev + "/" + basic, "", ""});
            steps.push_back({MountStep::bind, dev + "/" + basic, std::string("/dev/") + basic, ""});
        }
        switch (printer_node_) {
            case PrinterNode::capture_file:
            case PrinterNode::read_only_file:
                steps.push_back({file, node, "", ""});
                steps.push_back(
                    {printer_node_ == PrinterNode::capture_file ? MountStep::bind : MountStep::bind_read_only,
                     node, path("printer_0"), ""});
                break;
            case PrinterNode::full_device:
                steps.push_back({file, node, "", ""});
                steps.push_back({MountStep::bind, node, "/dev/full", ""});
                break;
            case PrinterNode::directory:
                steps.push_back({dir, node, "", ""});
                break;
            default:
                break;
        }
        // Mounted after the nodes are gathered, because their sources are the machine's /dev
        // entries, which this mount hides.
        steps.push_back({MountStep::bind_tree, "/dev", dev, ""});
    }
    steps.insert(steps.end(), binds.begin(), binds.end());

    std::vector<std::string> argv = emu;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        // Drops QEV_ variables of the calling environment, so that the program sees just the three
        // set below.
        if (var.rfind("QEV_", 0) != 0) env.push_back(var);
    }
    env.push_back("QEV_STANDIN_REPLIES=" + path("replies"));
    env.push_back("QEV_STANDIN_LOG=" + path("qev.log"));
    env.push_back("QEV_UTILITIES_LOG=" + path("display.log"));
    // Taken once both lists are complete; a later push_back could move the strings and leave these
    // pointers dangling.
    std::vector<char *> argv_c = c_strings(argv);
    std::vector<char *> env_c = c_strings(env);

    // Maps id 0 inside to the caller's id outside, for one id: a user 1000 gives "0 1000 1". The
    // program then sees itself as root.
    const std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
    const std::string gid_map = "0 " + std::to_string(getegid()) + " 1\n";
    std::vector<std::string> probes = probes_;

    // Output goes to files and not to pipes, so a program that writes much cannot block on a full
    // pipe while the parent just polls for its end.
    const int out_fd = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int report_fd = open(path("report").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int harness_fd = open(path("harness").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || report_fd < 0 || harness_fd < 0 || null_fd < 0)
        throw std::runtime_error("cannot open the sandbox's output files");

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork_child();
    if (child == 0) {
        // Done by the child and by the parent below, so the group exists whichever runs first. The
        // program inherits it and can be killed with the child.
        setpgid(0, 0);
        if (as_root) {
            if (unshare(CLONE_NEWNS) != 0) child_fail(harness_fd, "unshare", "mount namespace");
        } else {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                child_fail(harness_fd, "unshare", "user namespace");
            // An unprivileged process may write gid_map only after setgroups has been denied, so
            // that file comes first.
            if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map) ||
                !write_proc("/proc/self/gid_map", gid_map))
                child_fail(harness_fd, "map", "user namespace ids");
        }
        // Mounts may be shared with the machine's namespace by default; making them private keeps
        // the steps below from spreading there.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            child_fail(harness_fd, "make private", "/");
        for (const MountStep &s : steps) run_step(s, harness_fd);

        // A second fork leaves this child inside the namespace to wait for the program and look up
        // the probe paths afterwards.
        const pid_t tool = fork_child();
        if (tool == 0) {
            dup2(null_fd, 0);
            // The copies made by dup2 do not carry the close-on-exec flag, so 1 and 2 stay open in
            // the program while the original descriptors close.
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            execve(argv_c[0], argv_c.data(), env_c.data());
            child_fail(harness_fd, "exec", argv[0]);
        }
        if (tool < 0) child_fail(harness_fd, "fork", argv[0]);
        int status = 0;
        while (waitpid(tool, &status, 0) < 0) {
            if (errno != EINTR) child_fail(harness_fd, "wait", argv[0]);
        }
        char line[32];
        // The raw wait status goes on the first line, to be decoded by the parent; a line of 0 or
        // 1 follows for each probe.
        const int n = snprintf(line, sizeof line, "%d\n", status);
        (void)!write(report_fd, line, static_cast<size_t>(n));
        struct stat st;
        for (const std::string &p : probes)
            (void)!write(report_fd, lstat(p.c_str(), &st) == 0 ? "1\n" : "0\n", 2);
        // Zero means the sandbox worked, whatever the program's own status was.
        _exit(0);
    }
    for (int fd : {out_fd, err_fd, report_fd, harness_fd, null_fd}) close(fd);
    if (child < 0) throw std::runtime_error("cannot fork");
    setpgid(child, child);

    RunResult result;
    int child_status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &child_status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("cannot wait for the sandbox");
        if (std::chrono::steady_clock::now() - start > limit) {
            // The negative id reaches the whole group, and so the program as well as the child
            // that waits for it.
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            waitpid(child, &child_status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.elapsed = std::chrono::steady_clock::now() - start;
    result.out = read_file(path("stdout"));
    result.err = read_file(path("stderr"));
    // A killed child may not have written its report, so exited stays false, status -1 and the
    // probes empty.
    if (result.timed_out) return result;
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
        throw std::runtime_error("sandbox set-up failed: " + read_file(path("harness")));

    // An exit status of 255 arrives as the wait status 65280, which is 255 times 256, and is
    // decoded back to 255 here. The probes follow in the order they were added.
    std::istringstream report(read_file(path("report")));
    int status = 0;
    report >> status;
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    for (size_t i = 0; i < probes.size(); ++i) {
        int present = 0;
        report >> present;
        result.probes.push_back(present != 0);
    }
    return result;
}

}  // namespace tooltest
