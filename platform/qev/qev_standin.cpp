// Stand-in for the fiscal library libqev where the board's library is absent: a simulated fiscal
// printer answers the requests sent on the fiscal command channel.
//
// Its replies can be scripted, for tests, through a file named by QEV_STANDIN_REPLIES, one line
// for each receive call in turn (blank lines and lines starting with '#' are skipped):
//   answer          the simulated printer's own answer to the pending request
//   fail            the receive fails (returns -1, reports 0 bytes, scribbles over the buffer)
//   fields A|B|C    a reply made of these fields (empty text between bars is an empty field)
//   hex 24 31 ...   a reply of these raw data bytes
//   oversize        the receive reports 300 data bytes (and stores 255)
// When the script has no line left, the simulated printer answers itself.
//
// Every call is recorded, one line each, in the file named by QEV_STANDIN_LOG:
//   QevInit
//   send channel=10 mode=1 size=10 data=24 31 33 39 36 22 31 31 21 31
//   receive channel=10 flags=0 timeout=-1 rc=0 size=12
#include "qev.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#define QEV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kReplyRoom = 255;

// The simulated printer's state; callers of the fiscal channel are single-threaded.
struct FiscalPrinter {
    bool loaded = false;
    std::vector<std::string> script;
    size_t next_line = 0;
    std::optional<std::vector<unsigned char>> pending_request;
};

FiscalPrinter &printer() {
    static FiscalPrinter p;
    return p;
}

void record(const std::string &line) {
    const char *path = std::getenv("QEV_STANDIN_LOG");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE *f = std::fopen(path, "ae")) {
        (void)std::fprintf(f, "%s\n", line.c_str());
        (void)std::fclose(f);
    }
}

void load_script(FiscalPrinter &p) {
    if (p.loaded) return;
    p.loaded = true;
    const char *path = std::getenv("QEV_STANDIN_REPLIES");
    if (path == nullptr || *path == '\0') return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        p.script.push_back(line);
    }
}

std::string hex_bytes(const unsigned char *data, int size) {
    std::string out;
    char byte[4];
    for (int i = 0; i < size; ++i) {
        (void)std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : " ", data[i]);
        out += byte;
    }
    return out;
}

void put_field(std::vector<unsigned char> &msg, const std::string &text) {
    msg.push_back(static_cast<unsigned char>(0x20 + text.size()));
    msg.insert(msg.end(), text.begin(), text.end());
}

// Splits a request into its fields: each is a length byte 0x20 + n and n characters.
std::vector<std::string> request_fields(const std::vector<unsigned char> &msg) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < msg.size() && msg[pos] >= 0x20) {
        size_t n = msg[pos] - 0x20;
        if (pos + 1 + n > msg.size()) break;
        fields.emplace_back(reinterpret_cast<const char *>(msg.data()) + pos + 1, n);
        pos += 1 + n;
    }
    return fields;
}

// The simulated printer's answer: the request's fields, an empty error field and, for the last
// calibration step, the two calibration values.
std::vector<unsigned char> own_answer(const std::vector<unsigned char> &request) {
    std::vector<std::string> fields = request_fields(request);
    fields.resize(3);
    fields.emplace_back();
    if (fields[0] == "1396" && fields[1] == "11" && fields[2] == "7") {
        fields.emplace_back("17");
        fields.emplace_back("200");
    }
    std::vector<unsigned char> msg;
    for (const std::string &f : fields) put_field(msg, f);
    return msg;
}

std::vector<unsigned char> scripted_fields(const std::string &text) {
    std::vector<unsigned char> msg;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        put_field(msg, text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return msg;
}

std::vector<unsigned char> scripted_hex(const std::string &text) {
    std::vector<unsigned char> msg;
    const char *p = text.c_str();
    char *end = nullptr;
    for (;;) {
        unsigned long v = std::strtoul(p, &end, 16);
        if (end == p) break;
        msg.push_back(static_cast<unsigned char>(v));
        p = end;
    }
    return msg;
}

}  // namespace

extern "C" {

QEV_EXPORT int QevInit(void) {
    load_script(printer());
    record("QevInit");
    return 0;
}

QEV_EXPORT int FP_SendCommand(int channel, int mode, const unsigned char *data, int size) {
    FiscalPrinter &p = printer();
    load_script(p);
    if (data == nullptr || size < 0) size = 0;
    record("send channel=" + std::to_string(channel) + " mode=" + std::to_string(mode) +
           " size=" + std::to_string(size) + " data=" + hex_bytes(data, size));
    p.pending_request.emplace(data, data + size);
    return 0;
}

QEV_EXPORT int FP_ReceiveCommand(int channel, unsigned char *buffer, int *size, int flags, int timeout) {
    FiscalPrinter &p = printer();
    load_script(p);
    std::string step = p.next_line < p.script.size() ? p.script[p.next_line++] : "answer";
    int rc = 0;
    int reported = 0;
    std::vector<unsigned char> reply;
    if (step == "fail" || (step == "answer" && !p.pending_request)) {
        rc = -1;
        std::memset(buffer, 0x7e, kReplyRoom);
    } else if (step == "answer") {
        reply = own_answer(*p.pending_request);
    } else if (step.rfind("fields ", 0) == 0) {
        reply = scripted_fields(step.substr(7));
    } else if (step.rfind("hex ", 0) == 0) {
        reply = scripted_hex(step.substr(4));
    } else if (step == "oversize") {
        reply.assign(kReplyRoom, 0x20);
        reported = 300;
    } else {
        (void)std::fprintf(stderr, "qev stand-in: unknown reply script line \"%s\"\n", step.c_str());
        rc = -1;
    }
    if (rc == 0) {
        if (reply.size() > kReplyRoom) reply.resize(kReplyRoom);
        std::memcpy(buffer, reply.data(), reply.size());
        if (reported == 0) reported = static_cast<int>(reply.size());
    }
    *size = reported;
    p.pending_request.reset();
    record("receive channel=" + std::to_string(channel) + " flags=" + std::to_string(flags) + " timeout=" +
           std::to_string(timeout) + " rc=" + std::to_string(rc) + " size=" + std::to_string(reported));
    return rc;
}

QEV_EXPORT void qevlib_do_trace(int level, const char *format, ...) {
    (void)std::fprintf(stderr, "qev trace %d: ", level);
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // extern "C"
