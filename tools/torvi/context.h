// State shared by the verbs of one torvi run: the global options, the JSON document being built and
// the exit status.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace torvi_cli {

struct Context {
    std::string device;  // --device selector, empty for the family's default device
    bool json = false;   // --json: one JSON document on standard output
    std::string verb;    // "printer cut", for messages
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    int exit_status = 0;

    // A line for a person (text mode only).
    void say(const std::string &line) const;
    // Records a library result: 0 passes, anything else is reported and sets the exit status.
    // Returns true when the result was 0.
    bool check(int code);
    // Reports a failure found by the tool itself (message on standard error, or in the JSON
    // document under the exit status's name); `code` is the library's result behind it, if any.
    void fail(int exit_status, const std::string &message);
    void fail(int exit_status, const std::string &message, int code);
    // Prints the JSON document (in JSON mode) and gives the exit status.
    int finish();
};

}  // namespace torvi_cli
