/*
 * Starts a program with its standard output and error on two pipes and gathers both through one
 * poll loop. The constructor spawns it; the waiting methods and Finish call ReadSome repeatedly,
 * which appends what arrives to run_ and closes a pipe at its end. Output read while waiting
 * therefore stays in run_, and Finish returns it together with the exit status. Finish also reaps
 * the program, and the destructor calls it for one not yet reaped.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

extern char **environ;

namespace tooltest {

RunningTool::RunningTool(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &wrapper) {
    // The order is wrapper, emulator, program, arguments: the wrapper runs natively and starts the
    // emulator, which runs the program.
    std::vector<std::string> argv_text = wrapper;
    std::istringstream emulator(TORVI_TEST_EMULATOR);
    for (std::string word; emulator >> word;) {
        argv_text.push_back(word);
    }
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // On a failed pipe pid_ is still -1, so started() tells the caller.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would never report their end after the
    // program exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

RunningTool::~RunningTool() {
    // A limit of zero reads nothing more, so a program whose pipes are still open is killed and
    // then reaped.
    if (pid_ > 0) {
        (void)Finish(std::chrono::seconds(0));
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

bool RunningTool::ReadSome(std::chrono::steady_clock::time_point until) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        // poll skips a negative descriptor and reports no events for it, so a pipe closed earlier
        // needs no special case.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            (i == 0 ? run_.out : run_.err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // The end of the pipe or a real error retires it; an interrupted read leaves it open
            // for the next round.
            close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

bool RunningTool::WaitForErr(const std::string &text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (run_.err.find(text) == std::string::npos) {
        if (!ReadSome(until)) {
            return false;
        }
    }
    return true;
}

bool RunningTool::WaitForLines(std::size_t count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(run_.out.begin(), run_.out.end(), '\n')) < count) {
        if (!ReadSome(until)) {
            return false;
        }
    }
    return true;
}

void RunningTool::Signal(int sig) {
    if (pid_ > 0) {
        (void)kill(pid_, sig);
    }
}

ToolRun RunningTool::Finish(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ReadSome(until)) {
    }
    if (pid_ <= 0) {
        return run_;
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
        (void)kill(pid_, SIGKILL);  // past the limit: the run fails below
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the program as reaped, so neither Signal nor the destructor can reach another process
    // that was given the same id.
    pid_ = -1;
    run_.exited = WIFEXITED(status);
    run_.status = run_.exited ? WEXITSTATUS(status) : -1;
    return run_;
}

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &wrapper) {
    RunningTool tool(program, args, wrapper);
    return tool.Finish();
}

}  // namespace tooltest
