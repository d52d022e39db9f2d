// What torvi tells a person about a library result code: a message and the program's exit status.
// The table is the one the man page documents.
#pragma once

#include <string>

namespace torvi_cli {

// Exit statuses besides the library's codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the tool itself failed (no converter, cannot write a file)
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitNoDevice = 7;  // no device matched --device (also the library's -5)

struct ResultInfo {
    int code;             // the library's result code
    const char *name;     // short name in --json output
    const char *message;  // one line for a person
    int exit_status;
};

// The entry of a result code; codes the library does not document get "unknown" and exit status 11.
ResultInfo result_info(int code);
// "message (code N)".
std::string describe(int code);

}  // namespace torvi_cli
