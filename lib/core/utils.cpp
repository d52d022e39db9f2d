// Whole-file functions, the clock formatter, the hexadecimal text reader and the shell runner.
#include "core/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "TorviPeripheral.h"

namespace torvi {

ByteBufferPtr new_byte_buffer(std::size_t n) {
    ByteBufferPtr buffer(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!buffer) {
        return nullptr;
    }
    buffer->data = static_cast<uint8_t *>(std::calloc(n == 0 ? 1 : n, 1));
    if (buffer->data == nullptr) {
        return nullptr;
    }
    buffer->size = static_cast<uint32_t>(n);
    return buffer;
}

namespace {

// Closes a descriptor on every path.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

  private:
    int fd_;
};

// Closes a pipe opened by popen, waiting for the command to end.
struct PipeCloser {
    void operator()(FILE *pipe) const noexcept { ::pclose(pipe); }
};

template <typename T>
ssize_t retry_eintr(T call) {
    ssize_t result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

void append_number(std::string &out, const char *format, int value) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, format, value);
    if (n > 0) {
        out.append(digits, static_cast<std::size_t>(n) < sizeof digits ? static_cast<std::size_t>(n)
                                                                       : sizeof digits - 1);
    }
}

// Expands the letter tokens of a datetime format; the longest token is tried first at each position.
std::string expand_datetime(std::string_view format, const std::tm &local, int milli) {
    struct Token {
        std::string_view text;
        const char *printf_form;
        int value;
    };
    const Token tokens[] = {
        {"yyyy", "%04d", local.tm_year + 1900},
        {"yy", "%02d", (local.tm_year + 1900) % 100},
        {"MM", "%02d", local.tm_mon + 1},
        {"M", "%d", local.tm_mon + 1},
        {"dd", "%02d", local.tm_mday},
        {"d", "%d", local.tm_mday},
        {"hh", "%02d", local.tm_hour},
        {"h", "%d", local.tm_hour},
        {"mm", "%02d", local.tm_min},
        {"m", "%d", local.tm_min},
        {"ss", "%02d", local.tm_sec},
        {"s", "%d", local.tm_sec},
        {"zzz", "%03d", milli},
        {"z", "%d", milli},
    };
    std::string out;
    out.reserve(format.size() * 3);
    std::size_t pos = 0;
    while (pos < format.size()) {
        bool matched = false;
        for (const Token &token : tokens) {
            if (format.substr(pos, token.text.size()) == token.text) {
                append_number(out, token.printf_form, token.value);
                pos += token.text.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out.push_back(format[pos]);
            ++pos;
        }
    }
    return out;
}

}  // namespace

char *datetime_at(const char *format, const timeval &now) {
    if (format == nullptr || format[0] == '\0') {
        return nullptr;
    }
    std::tm local{};
    const time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        return nullptr;
    }
    try {
        std::string text = expand_datetime(format, local, static_cast<int>(now.tv_usec % 1000));
        return ::strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace torvi

extern "C" {

TORVI_API byte_buffer *file_read(const char *path, int offset, int size) {
    if (path == nullptr || size <= 0) {
        return nullptr;
    }
    // Read-only: the function only reads, and files on read-only mounts or owned by others must work.
    torvi::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return nullptr;
    }
    if (offset != 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) {
        return nullptr;
    }
    // A size beyond what a regular file holds past the offset is cut to that, so that a caller
    // asking for "up to size bytes" does not make the library allocate the whole size.
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const off_t left = status.st_size > offset ? status.st_size - offset : 0;
        if (left == 0) {
            return nullptr;
        }
        if (left < size) {
            size = static_cast<int>(left);
        }
    }
    torvi::ByteBufferPtr buffer = torvi::new_byte_buffer(static_cast<std::size_t>(size));
    if (!buffer) {
        return nullptr;
    }
    ssize_t got =
        torvi::retry_eintr([&] { return ::read(fd.get(), buffer->data, static_cast<std::size_t>(size)); });
    if (got <= 0) {
        return nullptr;
    }
    buffer->size = static_cast<uint32_t>(got);
    return buffer.release();
}

TORVI_API int file_size(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    struct stat status {};
    if (::stat(path, &status) != 0 || status.st_size > INT_MAX) {
        return -1;
    }
    return static_cast<int>(status.st_size);
}

TORVI_API byte_buffer *file_readAll(const char *path) {
    int size = file_size(path);
    if (size <= 0) {
        return nullptr;
    }
    return file_read(path, 0, size);
}

TORVI_API int file_write(const char *path, const uint8_t *data, int length, int append) {
    if (path == nullptr || data == nullptr || length <= 0) {
        return -1;
    }
    // Never created, never truncated: bytes beyond the written ones keep their values.
    int flags = append != 0 ? (O_WRONLY | O_APPEND) : O_RDWR;
    torvi::FileDescriptor fd(::open(path, flags | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return -1;
    }
    ssize_t written =
        torvi::retry_eintr([&] { return ::write(fd.get(), data, static_cast<std::size_t>(length)); });
    return written < 0 ? -1 : static_cast<int>(written);
}

TORVI_API int file_unlink(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    return ::unlink(path) == 0 ? 0 : -1;
}

TORVI_API char *datetime(const char *format) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return torvi::datetime_at(format, now);
}

TORVI_API byte_buffer *fromHex(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    std::size_t n = std::strlen(text);
    torvi::ByteBufferPtr buffer = torvi::new_byte_buffer(n / 2);
    if (!buffer) {
        return nullptr;
    }
    buffer->size = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        // For an odd length the last pair ends in the terminating zero and is never accepted.
        const char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) {
            break;
        }
        buffer->data[i / 2] = static_cast<uint8_t>(value & 0xFF);
        ++buffer->size;
    }
    return buffer.release();
}

TORVI_API char *system_exec(const char *command) {
    if (command == nullptr) {
        return nullptr;
    }
    char output[1024];
    output[0] = '\0';
    {
        // "e": the pipe's read end is close-on-exec in this process.
        std::unique_ptr<FILE, torvi::PipeCloser> pipe(::popen(command, "re"));
        if (!pipe) {
            return nullptr;
        }
        std::size_t used = 0;
        while (used < sizeof output - 1 &&
               std::fgets(output + used, static_cast<int>(sizeof output - used), pipe.get()) != nullptr) {
            used = std::strlen(output);
        }
    }
    if (output[0] == '\0') {
        return nullptr;
    }
    return ::strdup(output);
}

}  // extern "C"

int torvi::write_all(int fd, const void *data, int length) {
    const auto *at = static_cast<const std::uint8_t *>(data);
    int left = length;
    while (left > 0) {
        const ssize_t written = ::write(fd, at, static_cast<std::size_t>(left));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -1;
        }
        if (written == 0) {
            return -1;
        }
        at += written;
        left -= static_cast<int>(written);
    }
    return length;
}
