// Stand-in for the display utility /usr/bin/qev_utilities where the board's utility is absent. It
// shows nothing; it records each argument list it was started with in the file named by
// QEV_UTILITIES_LOG, one record per start, written with one append so records never interleave:
//   argc=<number of arguments after the program name>
//   <length> <argument bytes>        one line for each argument
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    const char *path = std::getenv("QEV_UTILITIES_LOG");
    if (path == nullptr || *path == '\0') return 0;
    std::string rec = "argc=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) {
        rec += std::to_string(std::strlen(argv[i])) + " " + argv[i] + "\n";
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ssize_t n = write(fd, rec.data(), rec.size());
    close(fd);
    return n == static_cast<ssize_t>(rec.size()) ? 0 : 1;
}
