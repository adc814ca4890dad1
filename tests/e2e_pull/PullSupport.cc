#include "tests/e2e_pull/PullSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvex::e2e {

namespace fs = std::filesystem;

namespace {

std::string imageCache() { return std::string(CORVEX_BINARY_DIR) + "/registry-fixture-cache"; }

}  // namespace

PullRegistry::PullRegistry(bool https) {
  workDir_ = testing::makeTempDir("corvex-pull-registry-");
  const std::vector<std::string> argv{
      "/usr/bin/python3",
      std::string(CORVEX_SOURCE_DIR) + "/tests/fixtures/registry/registry_fixture.py",
      "--mode",
      https ? "https" : "http",
      "--workdir",
      workDir_ + "/work",
      "--cache",
      imageCache()};
  process_ = std::make_unique<testing::FixtureProcess>(argv, workDir_ + "/fixture.log",
                                                       std::chrono::seconds(600));
  const auto ready = nlohmann::json::parse(process_->readyLine());
  host_ = ready.at("host");
  caFile_ = ready.at("ca");
  logsDir_ = ready.at("logs");
  for (const auto& [tag, info] : ready.at("images").items()) images_[tag] = info.at("digest");
}

PullRegistry::~PullRegistry() {
  process_.reset();
  std::error_code ignored;
  fs::remove_all(workDir_, ignored);
}

void PullRegistry::push(const std::string& kind, const std::string& name) const {
  const CommandResult result = runCommand(
      {"/usr/bin/python3", std::string(CORVEX_SOURCE_DIR) + "/tests/e2e_pull/push_image.py", kind,
       std::string(CORVEX_BINARY_DIR) + "/pull-test-images", host_, name});
  if (result.status != 0) throw std::runtime_error("pushing the " + kind + " image failed");
}

int PullRegistry::countRequests(std::string_view needle) const {
  // The registry logs a request once it has answered it, which can be a moment after the
  // client saw the answer.
  auto count = [&] {
    std::ifstream log(fs::path(logsDir_) / "registry.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  };
  int last = count();
  for (int stable = 0; stable < 3;) {
    std::this_thread::sleep_for(100ms);
    const int now = count();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

fs::path PullRegistry::blobFile(const std::string& digest) const {
  const std::string hex = digest.substr(digest.find(':') + 1);
  return fs::path(logsDir_) / "storage/docker/registry/v2/blobs/sha256" / hex.substr(0, 2) / hex /
         "data";
}

std::unique_ptr<HelperProcess> startHelper(const fs::path& dir, const PullRegistry& registry) {
  HelperProcess::Options options;
  options.arguments = {"--root",   (dir / "root").string(), "--kernel", (dir / "vmlinux").string(),
                       "--initfs", "localhost/initfs:test"};
  options.environment = {"SSL_CERT_FILE=" + registry.caFile()};
  return std::make_unique<HelperProcess>(options);
}

std::string cacheName(std::string_view reference) {
  std::string name;
  for (char c : reference) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name += kept ? c : '_';
  }
  return name;
}

fs::path cacheFile(const fs::path& root, std::string_view reference, const char* file) {
  return root / "rootfs" / cacheName(reference) / file;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  CommandResult result;
  if (spawned != 0) {
    ::close(out[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawnp(" + argv[0] + ")");
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ImageEntry statInImage(const fs::path& image, const std::string& path) {
  const CommandResult result = runCommand({"debugfs", "-R", "stat " + path, image.string()});
  ImageEntry entry;
  const auto typeAt = result.out.find("Type: ");
  if (typeAt == std::string::npos) return entry;
  entry.exists = true;
  const auto typeEnd = result.out.find_first_of(" \n", typeAt + 6);
  entry.type = result.out.substr(typeAt + 6, typeEnd - typeAt - 6);
  if (const auto sizeAt = result.out.find("Size: "); sizeAt != std::string::npos) {
    entry.size = std::stoull(result.out.substr(sizeAt + 6));
  }
  const std::string linkLabel = "Fast link dest: \"";
  if (const auto linkAt = result.out.find(linkLabel); linkAt != std::string::npos) {
    const auto from = linkAt + linkLabel.size();
    entry.linkTarget = result.out.substr(from, result.out.find('"', from) - from);
  }
  return entry;
}

std::string readFromImage(const fs::path& image, const std::string& path) {
  return runCommand({"debugfs", "-R", "cat " + path, image.string()}).out;
}

std::vector<std::string> listInImage(const fs::path& image, const std::string& path) {
  // "ls -p" prints /inode/mode/uid/gid/name/size/ per entry.
  const CommandResult result = runCommand({"debugfs", "-R", "ls -p " + path, image.string()});
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '/');) fields.push_back(field);
    if (fields.size() < 6 || fields[1] == "0") continue;
    if (fields[5] == "." || fields[5] == ".." || fields[5].empty()) continue;
    names.push_back(fields[5]);
  }
  return names;
}

std::string readHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForPath(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace corvex::e2e
