// boxhaven: a maintenance tool for operators and for debugging the helper's cache.
#include <cstdio>
#include <exception>
#include <iostream>

#include "BoxhavenError/BoxhavenError.h"
#include "tools/boxhaven/Command.h"

namespace boxhaven::cli {
std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}
}  // namespace boxhaven::cli

namespace {
void printUsage(std::ostream& out) {
  out << "usage: boxhaven <command> [args...]\n\ncommands:\n";
  for (const auto& command : boxhaven::cli::commands()) out << command.usage;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    printUsage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  for (const auto& command : boxhaven::cli::commands()) {
    if (command.name != args[0]) continue;
    try {
      return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (...) {
      std::cerr << "boxhaven: " << boxhaven::describeCurrentError() << "\n";
      return 1;
    }
  }
  std::cerr << "boxhaven: unknown command " << args[0] << "\n";
  printUsage(std::cerr);
  return 2;
}
