// Subcommand registry of the `boxhaven` maintenance tool. Each group of subcommands lives in a
// file of its own and registers itself with a static `CommandRegistration`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace boxhaven::cli {

/// Runs one command group with the words after its name; returns the exit status. Errors may be
/// thrown: main prints them on stderr and exits 1.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  std::string name;   // first word on the command line ("image", "ext4")
  std::string usage;  // lines printed by `boxhaven --help`
  CommandFn run;
};

/// All registered command groups, in registration order.
std::vector<Command>& commands();

struct CommandRegistration {
  explicit CommandRegistration(Command command) { commands().push_back(std::move(command)); }
};

}  // namespace boxhaven::cli
