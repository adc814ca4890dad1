// Sandboxes leave nothing behind: many create/exec/destroy cycles through the helper binary, with
// every kind of resource a sandbox takes counted after a warm-up cycle and again at the end.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "Boxhaven/Machines/Mount.h"
#include "BoxhavenOCI/Digest.h"
#include "tests/e2e_sandbox/SandboxHelper.h"

namespace corvex::e2e {
namespace {

// 200 cycles take 1 to 2.5 minutes here (0.25 to 0.7 s each, by the machine's load: machine start,
// exec, stop). The environment variable CORVEX_LEAK_CYCLES sets another number.
constexpr int kDefaultCycles = 200;

int cycles() {
  const char* text = std::getenv("CORVEX_LEAK_CYCLES");
  if (text == nullptr) return kDefaultCycles;
  const int n = std::atoi(text);
  return n > 0 ? n : kDefaultCycles;
}

std::size_t entries(const fs::path& dir) {
  std::error_code error;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

std::size_t lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t linesContaining(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Every process below `pid` (the machines' processes are the helper's children).
std::size_t descendants(pid_t pid) {
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses; the fields after its last ')' do not.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  std::size_t n = 0;
  for (const auto& [child, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == pid) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The cgroup folders the machine backend makes for this helper's machines: on every hierarchy,
// "boxhaven/<tag of the machine run root>" and everything below it.
std::size_t cgroupFolders(const std::string& parentName) {
  std::size_t n = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    if (!it->is_directory(error) || it->is_symlink(error)) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().string();
    if (const auto at = path.find(parentName); at != std::string::npos) {
      // The folder itself and every machine's folder below it.
      ++n;
    }
  }
  return n;
}

std::size_t socketFiles(const fs::path& dir, std::size_t* all) {
  std::size_t sockets = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    ++*all;
    sockets += it->is_socket(error);
  }
  return sockets;
}

using Counts = std::map<std::string, std::size_t>;

Counts count(SandboxHelper& env, const fs::path& runRoot, const std::string& cgroupParent) {
  const pid_t pid = env.helper().pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  Counts counts;
  counts["helper fds"] = entries(proc + "/fd");
  counts["helper threads"] = entries(proc + "/task");
  counts["helper descendants"] = descendants(pid);
  counts["loop devices"] = linesContaining(runCommand({"/usr/sbin/losetup", "-a"}).out, env.root().string());
  counts["mounts (test)"] = lines("/proc/self/mountinfo");
  counts["mounts (helper)"] = lines(proc + "/mountinfo");
  counts["cgroup folders"] = cgroupFolders(cgroupParent);
  counts["links"] = linesContaining(runCommand({"/usr/sbin/ip", "-o", "link"}).out, ": ");
  std::size_t all = 0;
  counts["run root sockets"] = socketFiles(runRoot, &all);
  counts["run root entries"] = all;
  counts["session folders"] = entries(env.root() / "sessions");
  return counts;
}

std::string threadNames(pid_t pid) {
  std::string names;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  return names;
}

std::string describe(const Counts& counts) {
  std::string text;
  for (const auto& [name, n] : counts) text += "  " + name + ": " + std::to_string(n) + "\n";
  return text;
}

class SandboxLeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privileged()) GTEST_SKIP() << "needs root, loop devices and namespaces for machines";
    env_ = std::make_unique<SandboxHelper>();
  }
  std::unique_ptr<SandboxHelper> env_;
};

// One sandbox's whole life: create, an exec with input and both output streams, destroy.
void cycle(SandboxHelper& env, int n) {
  const int id = n * 10;
  const json created = env.create(id, "leak");
  ASSERT_EQ(created.value("ok", false), true) << "cycle " << n << ": " << created.dump();
  const auto r = env.exec(id + 1, "leak", {"sh", "-c", "cat; echo err >&2; exit 4"},
                          {{"stdin_b64", b64("cycle " + std::to_string(n))}});
  ASSERT_EQ(r.reply.value("exit_code", -1), 4) << "cycle " << n << ": " << r.reply.dump();
  ASSERT_EQ(r.out, "cycle " + std::to_string(n));
  ASSERT_EQ(r.err, "err\n");
  ASSERT_EQ(env.call({{"id", id + 2}, {"op", "destroy"}, {"sandbox", "leak"}}), json({{"id", id + 2}, {"ok", true}}))
      << "cycle " << n;
}

TEST_F(SandboxLeakTest, ManyCyclesLeakNothing) {
  auto& env = *env_;
  // Where the helper's machine backend keeps its sockets and names its cgroups.
  std::error_code ignored;
  const std::string rootKey =
      boxhaven::oci::SHA256Hasher::hash(fs::weakly_canonical(env.root(), ignored).string()).encoded().substr(0, 12);
  const fs::path runRoot = fs::path("/run/corvex") / rootKey;
  const std::string cgroupParent = "/boxhaven/" + boxhaven::tagHash(runRoot.string()).substr(0, 12);

  // The first cycle opens what the helper keeps for its whole life (the manager, its network, the
  // init filesystem's device).
  ASSERT_NO_FATAL_FAILURE(cycle(env, 1));
  const Counts before = count(env, runRoot, cgroupParent);
  ASSERT_GT(before.at("run root entries"), 0u) << "the machine run root is not " << runRoot;
  ASSERT_GT(before.at("cgroup folders"), 0u) << "no cgroup folder named " << cgroupParent;

  const int n = cycles();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 2; i <= n + 1; ++i) ASSERT_NO_FATAL_FAILURE(cycle(env, i));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // A thread or process that ends on its own just after a reply is no leak: give them a moment.
  const auto settled = [&](const Counts& now) {
    return std::ranges::all_of(before, [&](const auto& entry) { return now.at(entry.first) <= entry.second; });
  };
  Counts after = count(env, runRoot, cgroupParent);
  for (int wait = 0; wait < 50 && !settled(after); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = count(env, runRoot, cgroupParent);
  }
  std::cout << n << " cycles in " << took.count() << " s\nbefore:\n" << describe(before) << "after:\n" << describe(after);
  for (const auto& [name, was] : before) {
    EXPECT_LE(after.at(name), was) << name << " after " << n << " cycles; the helper's threads now: "
                                   << threadNames(env.helper().pid());
  }
}

}  // namespace
}  // namespace corvex::e2e
