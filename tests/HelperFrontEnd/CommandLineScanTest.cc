#include "app/helpers/sandbox-macos/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvex {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineScanTest, Scan) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    Options options;
  };
  const std::vector<Case> cases = {
      {{"--root", "/r", "--kernel", "/k", "--initfs", "i"}, Action::run, {"/r", "/k", "i"}},
      {{"--root", "/a", "--root", "/b", "--kernel", "/k", "--initfs", "i"},
       Action::run,
       {"/b", "/k", "i"}},
      {{"--root", "--kernel", "--kernel", "/k", "--initfs", ""},
       Action::run,
       {"--kernel", "/k", ""}},
      {{"--root", "/r", "--kernel", "/k", "--initfs", "i", "--root"}, Action::usage, {}},
      {{"--root", "/r", "--kernel", "/k"}, Action::usage, {}},
      {{}, Action::usage, {}},
      {{"-x", "-h"}, Action::usage, {}},
      {{"-h", "-x"}, Action::help, {}},
      {{"--root=/r", "--kernel", "/k", "--initfs", "i"}, Action::usage, {}},
  };
  for (const Case& c : cases) {
    const CommandLine scanned = scanArguments(c.arguments);
    EXPECT_EQ(scanned.action, c.action);
    if (c.action == Action::run) {
      EXPECT_EQ(scanned.options.root, c.options.root);
      EXPECT_EQ(scanned.options.kernel, c.options.kernel);
      EXPECT_EQ(scanned.options.initfs, c.options.initfs);
    }
  }
}

TEST(CommandLineScanTest, Texts) {
  EXPECT_EQ(kUsageText.size(), 75u);
  EXPECT_TRUE(kHelpText.starts_with("corvex-sandbox-helper \xE2\x80\x94 the macOS"));
  EXPECT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 15);
}

}  // namespace
}  // namespace corvex
