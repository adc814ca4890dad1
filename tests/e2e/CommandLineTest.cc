// The helper's command line: texts, byte for byte, and exit statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/HelperProcess.h"

namespace corvex::e2e {
namespace {

const std::string kUsage =
    "usage: corvex-sandbox-helper --root <dir> --kernel <path> --initfs <image>\n";

const std::string kHelp =
    "corvex-sandbox-helper \xE2\x80\x94 the macOS chat sandbox helper of Corvex\n"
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

TEST(CommandLineTest, UsageTextIsExactly75Bytes) { EXPECT_EQ(kUsage.size(), 75u); }

TEST(CommandLineTest, HelpUsageAndExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 2, "", kUsage},
      {"initfs missing", {"--root", "/r", "--kernel", "/k"}, 2, "", kUsage},
      {"root repeated last without value",
       {"--root", "/r", "--kernel", "/k", "--initfs", "i", "--root"},
       2,
       "",
       kUsage},
      {"unknown argument before -h", {"--bogus", "-h"}, 2, "", kUsage},
      {"-h before unknown argument", {"-h", "--bogus"}, 0, kHelp, ""},
      {"--help", {"--help"}, 0, kHelp, ""},
      {"help after valid options",
       {"--root", "/r", "--kernel", "/k", "--initfs", "i", "-h"},
       0,
       kHelp,
       ""},
      {"equals form is unknown", {"--root=/r", "--kernel", "/k", "--initfs", "i"}, 2, "", kUsage},
      {"option name is case-sensitive",
       {"--ROOT", "/r", "--kernel", "/k", "--initfs", "i"},
       2,
       "",
       kUsage},
      {"value consumed whatever it looks like: -h as root",
       {"--root", "-h", "--kernel", "/k"},
       2,
       "",
       kUsage},
      {"single dash help only as -h", {"-help"}, 2, "", kUsage},
      {"kernel as the last argument unsets it",
       {"--kernel", "/k", "--root", "/r", "--initfs", "i", "--kernel"},
       2,
       "",
       kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperRun run = runHelper(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLineTest, ValidOptionsStartTheHelperAndNothingIsPrintedOrCreated) {
  TempDir dir;
  const auto root = dir.path() / "root";
  // "--root" followed directly by "--kernel": the text "--kernel" is the root value; then the
  // later --root wins. Empty values count as set.
  const HelperRun run = runHelper({"--root", "--kernel", "--kernel", (dir.path() / "k").string(),
                                   "--initfs", "", "--root", root.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created at start-up";
}

TEST(CommandLineTest, LastRootWinsAndRelativePathsResolveAgainstTheWorkingDirectory) {
  TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  std::filesystem::create_directories(second / "rootfs" / "img");
  std::ofstream(second / "rootfs" / "img" / "rootfs.ext4") << "x";
  HelperProcess helper(HelperProcess::Options{
      {"--root", first.string(), "--root", second.string(), "--kernel", "k", "--initfs", "i"},
      {},
      {}});
  const auto reply = helper.call({{"id", 1}, {"op", "image_cached"}, {"image", "img"}});
  EXPECT_EQ(reply["cached"], true) << reply.dump();
}

}  // namespace
}  // namespace corvex::e2e
