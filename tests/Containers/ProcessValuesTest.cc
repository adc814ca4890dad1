// Value types of container processes: signals, limits, capabilities, process configuration.
#include <gtest/gtest.h>

#include <set>

#include "Boxhaven/Containers/LinuxProcessConfiguration.h"
#include "Boxhaven/Containers/Signal.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

TEST(Signal, LinuxTableHasEveryNameOnce) {
  const auto& table = Signal::linux();
  EXPECT_EQ(table.size(), 65u);
  EXPECT_EQ(table.at("RTMIN"), 34);
  EXPECT_EQ(table.at("RTMIN+29"), 63);
  EXPECT_EQ(table.at("RTMAX"), 64);
  EXPECT_EQ(table.at("CLD"), table.at("CHLD"));
  EXPECT_EQ(table.at("IOT"), table.at("ABRT"));
}

TEST(Signal, ParsesNamesAndNumbers) {
  struct Case {
    const char* text;
    std::int32_t expected;
  } cases[] = {{"sigterm", 15}, {"SIGTERM", 15}, {"term", 15}, {"9", 9},       {"SIG9", 9},
               {"RTMIN+3", 37}, {"sigrtmin+3", 37}, {"winch", 28}, {"Kill", 9}, {"rtmax", 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(Signal(c.text, Signal::linux()).rawValue(), c.expected) << c.text;
  }
}

TEST(Signal, RefusesUnknownNames) {
  for (const char* text : {"", "SIG", "NOPE", "RTMIN+30", "9x", " 9"}) {
    try {
      Signal s(text, Signal::linux());
      ADD_FAILURE() << "parsed '" << text << "' as " << s.rawValue();
    } catch (const SignalError& e) {
      EXPECT_EQ(e.name(), text);
      EXPECT_EQ(e.kind(), SignalError::Kind::invalidSignal);
    }
  }
}

TEST(Signal, PlatformNameAndPredefined) {
  EXPECT_EQ(Signal::term.rawValue(), 15);
  EXPECT_EQ(Signal::kill.rawValue(), 9);
  EXPECT_EQ(Signal::winch.rawValue(), 28);
  EXPECT_EQ(Signal(15).platformName(), "TERM");
  EXPECT_EQ(Signal(37).platformName(), "RTMIN+3");
  EXPECT_EQ(Signal(200).platformName(), std::nullopt);
}

TEST(LinuxRLimit, NamesRoundTripAndUnknownNameFails) {
  std::set<std::string_view> seen;
  for (auto kind : LinuxRLimit::allKinds()) {
    auto name = LinuxRLimit::kindName(kind);
    EXPECT_TRUE(name.starts_with("RLIMIT_")) << name;
    EXPECT_EQ(LinuxRLimit::kindFromName(name), kind) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(LinuxRLimit::kindName(LinuxRLimit::Kind::openFiles), "RLIMIT_NOFILE");
  EXPECT_EQ(LinuxRLimit::kindName(LinuxRLimit::Kind::addressSpace), "RLIMIT_AS");
  try {
    LinuxRLimit::kindFromName("RLIMIT_FOO");
    ADD_FAILURE() << "accepted RLIMIT_FOO";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e, BoxhavenError(BoxhavenError::Code::invalidArgument, "invalid rlimit kind: 'RLIMIT_FOO'"));
  }
  LinuxRLimit both(LinuxRLimit::Kind::openFiles, 1024);
  EXPECT_EQ(both.hard, 1024u);
  EXPECT_EQ(both.soft, 1024u);
}

TEST(LinuxCapabilities, NamesMatchKernelNumbering) {
  EXPECT_EQ(capabilityName(Capability::chown), "CAP_CHOWN");
  EXPECT_EQ(capabilityName(Capability::mknod), "CAP_MKNOD");
  EXPECT_EQ(static_cast<int>(Capability::mknod), 27);
  EXPECT_EQ(static_cast<int>(Capability::sysAdmin), 21);
  EXPECT_EQ(static_cast<int>(Capability::checkpointRestore), 40);
  EXPECT_EQ(capabilityName(Capability::checkpointRestore), "CAP_CHECKPOINT_RESTORE");
  for (std::size_t i = 0; i < kCapabilityCount; ++i) {
    auto c = static_cast<Capability>(i);
    EXPECT_EQ(capabilityFromName(capabilityName(c)), c) << i;
  }
  EXPECT_EQ(capabilityFromName("CAP_NOPE"), std::nullopt);
}

TEST(LinuxCapabilities, DefaultAndAllSets) {
  auto oci = LinuxCapabilities::defaultOCICapabilities().toOCI();
  std::vector<std::string> expected{"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FSETID",
                                    "CAP_FOWNER", "CAP_MKNOD",        "CAP_NET_RAW",
                                    "CAP_SETGID", "CAP_SETUID",       "CAP_SETFCAP",
                                    "CAP_SETPCAP", "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
                                    "CAP_KILL",   "CAP_AUDIT_WRITE"};
  EXPECT_EQ(oci.bounding, expected);
  EXPECT_EQ(oci.effective, expected);
  EXPECT_EQ(oci.permitted, expected);
  EXPECT_EQ(oci.inheritable, std::vector<std::string>{});
  EXPECT_EQ(oci.ambient, std::vector<std::string>{});
  auto all = LinuxCapabilities::all();
  for (const auto* set : {&all.bounding, &all.effective, &all.inheritable, &all.permitted, &all.ambient}) {
    EXPECT_EQ(set->size(), kCapabilityCount);
  }
}

TEST(LinuxProcessConfiguration, DefaultsAndSpecConversion) {
  LinuxProcessConfiguration config;
  EXPECT_TRUE(config.arguments.empty());
  EXPECT_EQ(config.environmentVariables,
            std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  EXPECT_EQ(config.workingDirectory, "/");
  EXPECT_EQ(config.user, oci::User{});
  EXPECT_EQ(config.capabilities, LinuxCapabilities::defaultOCICapabilities());
  EXPECT_FALSE(config.terminal);
  EXPECT_FALSE(config.stdin || config.stdout || config.stderr);

  config.arguments = {"sh", "-c", "true"};
  config.rlimits.emplace_back(LinuxRLimit::Kind::openFiles, 2048, 1024);
  config.noNewPrivileges = true;
  auto p = config.toOCI();
  EXPECT_EQ(p.args, config.arguments);
  EXPECT_EQ(p.env, config.environmentVariables);
  EXPECT_EQ(p.cwd, "/");
  ASSERT_EQ(p.rlimits.size(), 1u);
  EXPECT_EQ(p.rlimits[0], (oci::POSIXRlimit{"RLIMIT_NOFILE", 2048, 1024}));
  EXPECT_TRUE(p.noNewPrivileges);
  EXPECT_FALSE(p.terminal);
  ASSERT_TRUE(p.capabilities);
  EXPECT_EQ(*p.capabilities, LinuxCapabilities::defaultOCICapabilities().toOCI());
}

TEST(LinuxProcessConfiguration, FromImageConfig) {
  struct Case {
    const char* name;
    oci::ImageConfig image;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    std::string user;
  };
  oci::ImageConfig full;
  full.user = "nobody";
  full.env = std::vector<std::string>{"A=1"};
  full.entrypoint = std::vector<std::string>{"/init"};
  full.cmd = std::vector<std::string>{"-v", "x"};
  full.workingDir = "/srv";
  oci::ImageConfig cmdOnly;
  cmdOnly.cmd = std::vector<std::string>{"sh"};
  cmdOnly.workingDir = "";
  const Case cases[] = {
      {"empty", {}, {}, {}, "/", ""},
      {"entrypoint and cmd", full, {"/init", "-v", "x"}, {"A=1"}, "/srv", "nobody"},
      {"cmd only, empty working directory", cmdOnly, {"sh"}, {}, "/", ""},
  };
  for (const auto& c : cases) {
    auto config = LinuxProcessConfiguration::fromImageConfig(c.image);
    EXPECT_EQ(config.arguments, c.args) << c.name;
    EXPECT_EQ(config.environmentVariables, c.env) << c.name;
    EXPECT_EQ(config.workingDirectory, c.cwd) << c.name;
    EXPECT_EQ(config.user.username, c.user) << c.name;
    EXPECT_EQ(config.user.uid, 0u) << c.name;
    EXPECT_EQ(config.capabilities, LinuxCapabilities::defaultOCICapabilities()) << c.name;
  }
}

class NullTerminal : public ReaderStream, public Writer {
 public:
  std::optional<std::vector<std::uint8_t>> next(std::stop_token) override { return std::nullopt; }
  void write(std::span<const std::uint8_t>) override {}
  void close() override {}
};

TEST(LinuxProcessConfiguration, TerminalIOUsesOneEndForBothStreams) {
  LinuxProcessConfiguration config;
  auto terminal = std::make_shared<NullTerminal>();
  config.setTerminalIO(terminal);
  EXPECT_TRUE(config.terminal);
  EXPECT_EQ(config.environmentVariables.back(), "TERM=xterm");
  EXPECT_EQ(config.stdin.get(), static_cast<ReaderStream*>(terminal.get()));
  EXPECT_EQ(config.stdout.get(), static_cast<Writer*>(terminal.get()));
  EXPECT_EQ(config.stderr, nullptr);
}

}  // namespace
}  // namespace boxhaven
