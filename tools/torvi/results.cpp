/*
 * Two constant tables turn a library result code into a name, message and exit status, and an exit
 * status back into a name; lookups scan them in order and fall back to "unknown" rather than fail.
 */
#include "results.h"

#include <array>
#include <utility>

namespace torvi_cli {

namespace {

constexpr std::array<ResultInfo, 9> kResults{{
    {0, "ok", "done", kExitOk},
    {-1, "refused", "the device refused the request or gave an invalid reply", kExitRefused},
    {-2, "io", "no reply from the device (writing, waiting or reading failed)", kExitNoReply},
    {-3, "not-open", "the device is not open (unplugged?)", 5},
    {-4, "file", "the file cannot be read", kExitFile},
    {-5, "no-device", "no such device could be opened", kExitNoDevice},
    {-6, "argument", "bad argument", 8},
    {-8, "build", "the request cannot be built (out of memory?)", 9},
    {-9, "malformed", "the reply or the file is malformed", kExitMalformed},
}};

// Exit statuses that no library code gives.
constexpr std::array<std::pair<int, const char *>, 5> kToolStatuses{{
    {kExitFailure, "failure"},
    {kExitUsage, "usage"},
    {11, "unknown"},
    {kExitNoListing, "no-listing"},
    {kExitInterrupted, "interrupted"},
}};

}  // namespace

ResultInfo result_info(int code) {
    for (const ResultInfo &r : kResults) {
        if (r.code == code) {
            return r;
        }
    }
    // Keeps the caller's code, so describe(-7), which has no row, gives "unknown result code (code
    // -7)", with exit status 11.
    return {code, "unknown", "unknown result code", 11};
}

std::string describe(int code) {
    return std::string(result_info(code).message) + " (code " + std::to_string(code) + ")";
}

const char *exit_name(int exit_status) {
    for (const ResultInfo &r : kResults) {
        if (r.exit_status == exit_status) {
            return r.name;
        }
    }
    // No status stands in both tables, so the order of the scans does not change the name: 4 gives
    // "io" above, 130 gives "interrupted" here.
    for (const auto &[status, name] : kToolStatuses) {
        if (status == exit_status) {
            return name;
        }
    }
    return "unknown";
}

}  // namespace torvi_cli
