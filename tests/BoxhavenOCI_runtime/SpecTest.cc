#include "BoxhavenOCI/runtime/Spec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {
namespace {

using Json = nlohmann::ordered_json;

Json readGolden(const std::string& name) {
  std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/tests/BoxhavenOCI_runtime/golden/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Walks both documents together and reports every path where they differ: a key missing, a key
// extra, keys in another order, or a different value.
void expectSameKeys(const Json& want, const Json& got, const std::string& path = "$") {
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path << " is not an object: " << got.dump();
    std::vector<std::string> wantKeys, gotKeys;
    for (auto it = want.begin(); it != want.end(); ++it) wantKeys.push_back(it.key());
    for (auto it = got.begin(); it != got.end(); ++it) gotKeys.push_back(it.key());
    EXPECT_EQ(wantKeys, gotKeys) << "keys of " << path;
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (got.contains(it.key()))
        expectSameKeys(it.value(), got.at(it.key()), path + "." + it.key());
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path << " is not a list: " << got.dump();
    ASSERT_EQ(want.size(), got.size()) << "length of " << path;
    for (size_t i = 0; i < want.size(); ++i) {
      expectSameKeys(want[i], got[i], path + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(want, got) << path;
    EXPECT_EQ(want.type_name(), std::string(got.type_name())) << "type at " << path;
  }
}

// What a container's init process looks like once the runtime has filled it.
Spec initProcessSpec() {
  const std::vector<std::string> caps{"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_KILL"};
  Process process;
  process.cwd = "/";
  process.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "API_TOKEN=s3cret"};
  process.capabilities =
      LinuxCapabilities{caps, caps, std::vector<std::string>{}, caps, std::vector<std::string>{}};
  process.user.uid = 1000;
  process.user.gid = 1000;
  process.user.additionalGids = {27, 100};
  process.rlimits = {{"RLIMIT_NOFILE", 1048576, 1024}};
  process.args = {"/.bh-init", "--", "/bin/sh", "-c", "sleep infinity"};

  Spec spec;
  spec.process = process;
  spec.hostname = "sandbox-1";
  spec.mounts.push_back({"proc", "proc", "/proc", {"nosuid", "noexec", "nodev"}, {}, {}});
  spec.mounts.push_back({"bind",
                         "/run/virtiofs/share",
                         "/workspace",
                         {"rbind", "rw"},
                         std::vector<LinuxIDMapping>{{0, 100000, 65536}},
                         std::vector<LinuxIDMapping>{}});
  spec.root = Root{"/run/container/sandbox-1/rootfs", false};

  Linux linux;
  linux.sysctl = std::map<std::string, std::string>{{"net.ipv4.ip_unprivileged_port_start", "0"}};
  LinuxResources resources;
  resources.memory = LinuxMemory{};
  resources.memory->limit = 1073741824;
  resources.cpu = LinuxCPU{};
  resources.cpu->quota = 200000;
  resources.cpu->period = 100000;
  linux.resources = resources;
  linux.cgroupsPath = "/container/sandbox-1";
  for (auto type : {LinuxNamespaceType::cgroup, LinuxNamespaceType::ipc, LinuxNamespaceType::mount,
                    LinuxNamespaceType::pid, LinuxNamespaceType::uts}) {
    linux.namespaces.push_back({type, ""});
  }
  linux.maskedPaths = {"/proc/kcore", "/proc/keys", "/sys/firmware"};
  linux.readonlyPaths = {"/proc/sys", "/proc/sysrq-trigger"};
  spec.linux = linux;
  return spec;
}

TEST(RuntimeSpecJSON, InitProcessSpecMatchesGoldenKeyByKey) {
  const Spec spec = initProcessSpec();
  const std::string text = spec.toJSON();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "encoder must not pretty-print";
  expectSameKeys(readGolden("init-process-spec.json"), Json::parse(text));
}

TEST(RuntimeSpecJSON, EmptySpecWritesOnlyTheAlwaysKeys) {
  const std::string text = Spec{}.toJSON();
  expectSameKeys(readGolden("empty-spec.json"), Json::parse(text));
  EXPECT_EQ(text, R"({"ociVersion":"","hostname":"","domainname":"","mounts":[]})");
}

TEST(RuntimeSpecJSON, EmptyProcessStillWritesAlwaysKeys) {
  Spec spec;
  spec.process = Process{};
  const Json process = Json::parse(spec.toJSON()).at("process");
  const Json want = Json::parse(R"({"cwd":"","env":[],"selinuxLabel":"","noNewPrivileges":false,
      "commandLine":"","apparmorProfile":"","user":{"uid":0,"gid":0,"additionalGids":[],
      "username":""},"rlimits":[],"args":[],"terminal":false})");
  expectSameKeys(want, process, "$.process");
}

TEST(RuntimeSpecJSON, GoldenDecodesToTheSameRecords) {
  for (const char* name : {"init-process-spec.json", "empty-spec.json"}) {
    SCOPED_TRACE(name);
    const Spec decoded = Spec::fromJSON(readGolden(name).dump());
    const Spec want = std::string(name) == "empty-spec.json" ? Spec{} : initProcessSpec();
    EXPECT_EQ(decoded, want);
    EXPECT_EQ(Spec::fromJSON(decoded.toJSON()), decoded);
  }
}

TEST(RuntimeSpecJSON, RecordsNeverSetByTheRuntimeRoundTrip) {
  Spec spec;
  spec.hooks = Hooks{};
  spec.hooks->prestart.push_back({"/bin/true", {"true"}, {"A=1"}, 5});
  spec.annotations = std::map<std::string, std::string>{{"org.example", "x"}};
  Linux linux;
  linux.seccomp =
      LinuxSeccomp{"SCMP_ACT_ERRNO",
                   1,
                   {"SCMP_ARCH_X86_64"},
                   {},
                   "",
                   "",
                   {{{"getcwd"}, "SCMP_ACT_ALLOW", std::nullopt, {{0, 1, 0, "SCMP_CMP_EQ"}}}}};
  linux.personality = LinuxPersonality{"LINUX32", {}};
  LinuxResources resources;
  resources.devices.push_back({false, "a", std::nullopt, std::nullopt, std::string("rwm")});
  resources.pids = LinuxPids{64};
  resources.blockIO = LinuxBlockIO{};
  resources.blockIO->weight = 10;
  resources.blockIO->throttleReadBpsDevice.push_back({8, 0, 1048576});
  resources.hugepageLimits.push_back({"2MB", 0});
  resources.network = LinuxNetwork{7, {{"eth0", 1}}};
  resources.rdma = std::map<std::string, LinuxRdma>{{"mlx5_1", {3, std::nullopt}}};
  resources.unified = std::map<std::string, std::string>{{"memory.high", "max"}};
  linux.resources = resources;
  linux.devices.push_back({"/dev/fuse", "c", 10, 229, 0666, 0, 0});
  spec.linux = linux;

  const Json json = Json::parse(spec.toJSON());
  EXPECT_EQ(json.at("linux").at("resources").at("devices")[0].dump(),
            R"({"allow":false,"type":"a","access":"rwm"})");
  EXPECT_EQ(json.at("linux").at("resources").at("pids").dump(), R"({"limit":64})");
  EXPECT_EQ(Spec::fromJSON(spec.toJSON()), spec);
}

TEST(RuntimeSpecJSON, MalformedInputIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    const char* json;
    const char* needle;
  };
  const Case cases[] = {
      {"not json", "{", "invalid runtime spec"},
      {"spec not an object", "[]", "spec is not an object"},
      {"wrong scalar type", R"({"hostname":5})", "invalid runtime spec"},
      {"process not an object", R"({"process":"x"})", "process is not an object"},
      {"unknown namespace", R"({"linux":{"namespaces":[{"type":"time"}]}})",
       "unknown namespace type 'time'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Spec::fromJSON(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
      EXPECT_NE(e.message().find(c.needle), std::string::npos) << e.message();
    }
  }
}

TEST(RuntimeSpecJSON, NumbersOfTheWrongTypeOrOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    const char* json;
    const char* needle;
  };
  const Case cases[] = {
      {"negative uid", R"({"process":{"user":{"uid":-1}}})", "uid is out of range"},
      {"uid beyond 32 bits (would wrap to root)", R"({"process":{"user":{"uid":4294967296}}})",
       "uid is out of range"},
      {"boolean uid", R"({"process":{"user":{"uid":true}}})", "uid is not an integer"},
      {"fractional gid", R"({"process":{"user":{"gid":1.9}}})", "gid is not an integer"},
      {"text gid", R"({"process":{"user":{"gid":"0"}}})", "gid is not an integer"},
      {"negative additional gid", R"({"process":{"user":{"additionalGids":[5,-1]}}})",
       "additionalGids is out of range"},
      {"negative umask", R"({"process":{"user":{"umask":-18}}})", "umask is out of range"},
      {"number for a flag", R"({"process":{"terminal":1}})", "terminal is not a boolean"},
      {"oomScoreAdj beyond int", R"({"process":{"oomScoreAdj":2147483648}})",
       "oomScoreAdj is out of range"},
      {"negative rlimit", R"({"process":{"rlimits":[{"type":"RLIMIT_NOFILE","hard":-1,"soft":1}]}})",
       "hard is out of range"},
      {"weight beyond 16 bits", R"({"linux":{"resources":{"blockIO":{"weight":70000}}}})",
       "weight is out of range"},
      {"fractional memory limit", R"({"linux":{"resources":{"memory":{"limit":1.5}}}})",
       "limit is not an integer"},
      {"id mapping size", R"({"linux":{"uidMappings":[{"containerID":0,"hostID":0,"size":-5}]}})",
       "size is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Spec::fromJSON(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
      EXPECT_NE(e.message().find(c.needle), std::string::npos) << e.message();
    }
  }
  // The edges of each range still decode.
  const Spec edges = Spec::fromJSON(
      R"({"process":{"user":{"uid":4294967295,"gid":0,"additionalGids":[0,4294967295]},)"
      R"("oomScoreAdj":-1000},"linux":{"resources":{"memory":{"limit":-1}}}})");
  EXPECT_EQ(edges.process->user.uid, 4294967295u);
  EXPECT_EQ(edges.process->user.additionalGids.back(), 4294967295u);
  EXPECT_EQ(edges.process->oomScoreAdj, -1000);
  EXPECT_EQ(edges.linux->resources->memory->limit, -1);
}

TEST(RuntimeSpecJSON, TextThatIsNotUTF8IsRefusedNotAltered) {
  Spec spec;
  spec.hostname = std::string("bad\xff", 4);
  try {
    (void)spec.toJSON();
    ADD_FAILURE() << "encoded";
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
  }
}

TEST(ProcessDescription, EnvironmentValuesAreRedacted) {
  Process process;
  process.args = {"/bin/env"};
  process.env = {"API_TOKEN=s3cret", "EMPTY=", "NOVALUE", "EQ=a=b"};
  const std::string text = process.description();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("a=b"), std::string::npos) << text;
  const Json env = Json::parse(text).at("env");
  EXPECT_EQ(env, Json::parse(R"(["API_TOKEN=<redacted>","EMPTY=<redacted>","NOVALUE=<redacted>",
                                 "EQ=<redacted>"])"));
  EXPECT_EQ(Json::parse(text).at("args"), Json::parse(R"(["/bin/env"])"));
}

TEST(RuntimeSpecVersion, CurrentIs102Dev) {
  EXPECT_EQ(RuntimeSpecVersion::current.description(), "1.0.2-dev");
}

}  // namespace
}  // namespace boxhaven::oci
