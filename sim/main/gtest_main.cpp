// main() of the tests that run on the simulated terminal. The namespaces must be entered while the
// process has one thread only; GoogleTest starts none, so this happens first and then the tests run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/sandbox.h"

int main(int argc, char **argv) {
    std::string why = sim::EnterSandbox();
    if (!why.empty()) {
        // Failing loudly rather than skipping: a test run that silently tested nothing would pass.
        (void)std::fprintf(stderr, "cannot enter the simulated terminal's private namespaces: %s\n",
                           why.c_str());
        return 2;
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
