// The private namespaces in which the unmodified library sees the simulated terminal.
#pragma once

#include <string>

namespace sim {

struct SandboxState {
    bool entered = false;
    bool user_namespace = false;  // entered as a normal user through a new user namespace
    bool can_mknod = false;       // character device nodes can be made (root without a user namespace)
};

// Enters private mount and network namespaces (as a normal user inside a new user namespace that
// maps the user to root) and makes every mount private. Must run before the process starts any
// thread. Returns an empty string on success, otherwise why it failed. Entering twice is a no-op.
std::string EnterSandbox();

const SandboxState &Sandbox();

}  // namespace sim
