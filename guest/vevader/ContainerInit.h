// The agent binary's second form: a container's init. Bind-mounted read-only at "/.bh-init" and
// run as "/.bh-init" "--" args..., it starts the program, forwards the signals it receives to it,
// reaps every orphan of the container, and exits with the program's status (128 + signal when the
// program was killed).
#pragma once

namespace boxhaven::vevader {

/// The name the init form is run under.
inline constexpr const char* kContainerInitName = ".bh-init";

/// Runs the init form with the words of its command line; returns the exit status.
int runContainerInit(int argc, char** argv);

}  // namespace boxhaven::vevader
