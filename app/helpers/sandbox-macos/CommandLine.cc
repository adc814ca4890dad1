#include "app/helpers/sandbox-macos/CommandLine.h"

namespace corvex {

const std::string_view kHelpText =
    "corvex-sandbox-helper \u2014 the macOS chat sandbox helper of Corvex\n"
    "\n"
    "corvexd starts this helper. It runs each chat sandbox as a Linux VM\n"
    "with Vurad's Boxhaven framework. It reads JSON requests from\n"
    "stdin, one per line, and writes JSON replies to stdout. When stdin\n"
    "closes, it stops every sandbox and exits.\n"
    "\n"
    "USAGE:\n"
    "    corvex-sandbox-helper --root <dir> --kernel <path> --initfs <image>\n"
    "\n"
    "OPTIONS:\n"
    "    --root <dir>       the folder of the image store and the root filesystems\n"
    "    --kernel <path>    the Linux kernel image\n"
    "    --initfs <image>   the reference of the init filesystem image\n"
    "    -h, --help         print this help\n";

const std::string_view kUsageText =
    "usage: corvex-sandbox-helper --root <dir> --kernel <path> --initfs <image>\n";

CommandLine scanArguments(const std::vector<std::string>& arguments) {
  std::optional<std::string> root, kernel, initfs;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::optional<std::string>* option = nullptr;
    if (argument == "--root") {
      option = &root;
    } else if (argument == "--kernel") {
      option = &kernel;
    } else if (argument == "--initfs") {
      option = &initfs;
    } else if (argument == "-h" || argument == "--help") {
      return {CommandLine::Action::help, {}};
    } else {
      return {CommandLine::Action::usage, {}};
    }
    if (i + 1 < arguments.size()) {
      *option = arguments[++i];
    } else {
      option->reset();
    }
  }
  if (!root || !kernel || !initfs) return {CommandLine::Action::usage, {}};
  return {CommandLine::Action::run, {*root, *kernel, *initfs}};
}

}  // namespace corvex
