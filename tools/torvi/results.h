// What torvi tells a person about a library result code: a message and the program's exit status.
// The table is the one the man page documents.
#pragma once

#include <string>

namespace torvi_cli {

// Exit statuses besides the library's codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;        // the tool itself failed (no converter, cannot write a file)
inline constexpr int kExitUsage = 2;          // bad command line
inline constexpr int kExitRefused = 3;        // the library's -1
inline constexpr int kExitNoReply = 4;        // the library's -2, and a wait that timed out
inline constexpr int kExitFile = 6;           // the library's -4
inline constexpr int kExitNoDevice = 7;       // no device matched --device (also the library's -5)
inline constexpr int kExitMalformed = 10;     // the library's -9, and a file that is not what it must be
inline constexpr int kExitNoListing = 12;     // the kernel's USB listing cannot be read
inline constexpr int kExitInterrupted = 130;  // stopped by a second interrupt during a transfer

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
// The one --json error name of an exit status ("no-device" for 7, "usage" for 2, ...).
const char *exit_name(int exit_status);

}  // namespace torvi_cli
