// The helper's command line: options, help and usage texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

/// Written to stdout, as one write, for -h/--help.
extern const std::string_view kHelpText;
/// Written to stderr, as one write, for a bad command line.
extern const std::string_view kUsageText;

/// The three required values, unchecked (an empty string counts as set).
struct Options {
  std::string root;
  std::string kernel;
  std::string initfs;
};

/// What the command line asks for.
struct CommandLine {
  enum class Action { run, help, usage };
  Action action = Action::usage;
  Options options;  // meaningful for Action::run
};

/// Scans the arguments after the program name, left to right: "--root", "--kernel" and
/// "--initfs" take the next argument as their value whatever it is (as the last argument they
/// unset the option); the last value wins; "-h"/"--help" asks for help at once; anything else asks
/// for usage at once. Usage too when an option is unset at the end.
CommandLine scanArguments(const std::vector<std::string>& arguments);

}  // namespace corvex
