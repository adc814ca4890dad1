// The agent proper: machine set-up when it boots a virtual machine, then the SandboxContext service
// on vsock port 1024 until the machine stops.
#pragma once

namespace boxhaven::vevader {

/// Runs the agent; returns only when it cannot serve (the exit status).
int runAgent();

}  // namespace boxhaven::vevader
