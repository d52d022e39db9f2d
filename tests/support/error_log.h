// The library's error lines, taken in place of its own log_e so that tests can check the messages.
// A test program that links error_log.cpp defines log_e; the library's calls reach that definition
// through ordinary dynamic symbol resolution, so the library itself has no hook for it.
#pragma once

#include <string>
#include <vector>

namespace torvi_test {

// The lines logged since the last call, as "tag: message", oldest first.
std::vector<std::string> take_errors();

}  // namespace torvi_test
