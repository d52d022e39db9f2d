/*
 * Gathers the outcome of one command and reports it as text or as a single JSON document. In text
 * mode, lines and errors are printed at once. In JSON mode, plain lines are dropped, while results
 * and errors collect in out until finish, called last, prints them and returns the exit status. A
 * later failure replaces the earlier error and status; a success resets neither.
 */
#include "context.h"

#include <cstdio>

#include "results.h"

namespace torvi_cli {

void Context::say(const std::string &line) const {
    if (!json) {
        std::printf("%s\n", line.c_str());
    }
}

bool Context::check(int code) {
    if (code == 0) {
        return true;
    }
    const ResultInfo info = result_info(code);
    if (json) {
        out["error"] = {{"code", code}, {"name", exit_name(info.exit_status)}, {"message", info.message}};
    } else {
        (void)std::fprintf(stderr, "torvi %s: %s\n", verb.c_str(), describe(code).c_str());
    }
    exit_status = info.exit_status;
    return false;
}

void Context::fail(int status, const std::string &message) {
    if (json) {
        out["error"] = {{"code", nullptr}, {"name", exit_name(status)}, {"message", message}};
    } else {
        (void)std::fprintf(stderr, "torvi %s: %s\n", verb.c_str(), message.c_str());
    }
    exit_status = status;
}

void Context::fail(int status, const std::string &message, int code) {
    if (json) {
        out["error"] = {{"code", code}, {"name", exit_name(status)}, {"message", message}};
    } else {
        (void)std::fprintf(stderr, "torvi %s: %s\n", verb.c_str(), message.c_str());
    }
    exit_status = status;
}

int Context::finish() {
    if (json) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["ok"] = exit_status == 0;
        doc["command"] = verb;
        // Keys from out follow ok and command; one with either name would replace that value.
        doc.update(out);
        std::printf("%s\n", doc.dump(2).c_str());
    }
    (void)std::fflush(stdout);
    return exit_status;
}

}  // namespace torvi_cli
