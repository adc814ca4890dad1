// The end-to-end sandbox tests' set-up: the built helper with a pulled sandbox image and init image,
// running in a network namespace of the test's own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/helpers/sandbox-macos/Base64.h"
#include "tests/e2e/HelperProcess.h"
#include "tests/e2e_pull/PullSupport.h"

namespace corvex::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInitfsRepository = "test/initfs:latest";
// Every busybox applet, so sandboxes have sleep, seq, hostname, nc and the rest.
constexpr const char* kSandboxRepository = "test/sandbox:busybox";

inline bool privileged() { return ::geteuid() == 0 && fs::exists("/dev/loop-control"); }

inline std::string b64(std::string_view bytes) { return base64Encode(bytes); }
inline std::string unb64(const std::string& text) { return base64Decode(text).value_or("<bad base64>"); }

inline void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ::ioctl(fd, SIOCGIFFLAGS, &request);
  request.ifr_flags |= IFF_UP;
  ::ioctl(fd, SIOCSIFFLAGS, &request);
  ::close(fd);
}

// What one exec produced.
struct ExecResult {
  std::string out;
  std::string err;
  json reply;
};

// A helper with a pulled image and init image, running in a network namespace of the test's own.
class SandboxHelper {
 public:
  struct Options {
    bool withKernel = true;
    // Sent as the host's name server to the helper's DNS relay, through a resolv.conf bound over
    // /etc/resolv.conf in a mount namespace of the test's own.
    std::optional<std::string> hostResolver;
  };

  SandboxHelper() : SandboxHelper(Options()) {}
  explicit SandboxHelper(Options options) {
    registry_ = std::make_unique<PullRegistry>();
    registry_->push("busybox", kSandboxRepository);
    image_ = registry_->host() + "/" + kSandboxRepository;
    initfs_ = registry_->host() + "/" + kInitfsRepository;
    pushInitfs();
    fs::create_directories(dir_.path() / "kernel");
    if (options.withKernel) {
      std::ofstream(kernelFile()) << "a kernel file the local machine backend only checks";
    }

    // The images enter the store over the host's loopback.
    {
      auto puller = start();
      for (const auto& reference : {image_, initfs_}) {
        const json reply = puller->call(pullRequest(1, reference), std::chrono::minutes(5));
        if (reply.value("ok", false) != true) throw std::runtime_error("pull failed: " + reply.dump());
      }
      puller->call({{"id", 2}, {"op", "shutdown"}});
      puller->waitExit();
    }
    registry_.reset();
    if (::unshare(CLONE_NEWNET) != 0) throw std::system_error(errno, std::generic_category(), "unshare(net)");
    bringLoopbackUp();
    if (options.hostResolver) {
      if (::unshare(CLONE_NEWNS) != 0) throw std::system_error(errno, std::generic_category(), "unshare(mnt)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "mount(/, private)");
      }
      const fs::path conf = dir_.path() / "resolv.conf";
      std::ofstream(conf) << "nameserver " << *options.hostResolver << "\n";
      if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "mount(/etc/resolv.conf)");
      }
    }
    helper_ = start();
  }

  HelperProcess& helper() { return *helper_; }
  const std::string& image() const { return image_; }
  fs::path root() const { return dir_.path() / "root"; }
  // The console of a sandbox's machine, for failure messages.
  std::string bootLog(const std::string& sandbox) const {
    std::ifstream in(root() / "images" / "containers" / sandbox / "bootlog.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir() const { return dir_.path(); }
  fs::path kernelFile() const { return dir_.path() / "kernel" / "vmlinux"; }

  json call(const json& request, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return helper_->call(request, timeout);
  }

  json create(int id, const std::string& sandbox, json extra = json::object()) {
    json request = {{"id", id}, {"op", "create"}, {"sandbox", sandbox}, {"image", image_}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    return call(request, std::chrono::seconds(120));
  }

  // Sends an exec and collects its events until its reply.
  ExecResult exec(int id, const std::string& sandbox, const json& argv, json extra = json::object()) {
    json request = {{"id", id}, {"op", "exec"}, {"sandbox", sandbox}, {"argv", argv}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    helper_->send(request);
    return collect(id);
  }

  ExecResult collect(int id) {
    ExecResult result;
    for (;;) {
      json line;
      // Lines of other requests read earlier come first, in the order they arrived.
      auto held = std::find_if(held_.begin(), held_.end(), [&](const json& l) { return l.value("id", -1) == id; });
      if (held != held_.end()) {
        line = *held;
        held_.erase(held);
      } else {
        line = helper_->readJson(std::chrono::seconds(120));
      }
      if (line.is_null()) {
        ADD_FAILURE() << "no reply for exec " << id;
        return result;
      }
      if (line.value("id", -1) != id) {
        held_.push_back(line);
        continue;
      }
      if (line.contains("event")) {
        (line["event"] == "stdout" ? result.out : result.err) += unb64(line["data_b64"]);
        continue;
      }
      result.reply = line;
      return result;
    }
  }

 private:
  std::unique_ptr<HelperProcess> start() {
    HelperProcess::Options options;
    options.arguments = {"--root", root().string(), "--kernel", kernelFile().string(),
                         "--initfs", initfs_};
    if (registry_) options.environment = {"SSL_CERT_FILE=" + registry_->caFile()};
    return std::make_unique<HelperProcess>(options);
  }

  void pushInitfs() {
    const fs::path layout = dir_.path() / "initfs-layout";
    const auto built = runCommand({std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven", "initfs", "build",
                                   "--oci-layout", layout.string(), "--tag", "latest"});
    if (built.status != 0) throw std::runtime_error("boxhaven initfs build failed");
    const auto pushed = runCommand({"/usr/bin/skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                    "oci:" + layout.string() + ":latest", "docker://" + initfs_});
    if (pushed.status != 0) throw std::runtime_error("pushing the init image failed");
  }

  TempDir dir_;
  std::unique_ptr<PullRegistry> registry_;
  std::string image_;
  std::string initfs_;
  std::unique_ptr<HelperProcess> helper_;
  std::deque<json> held_;  // lines for other requests, put aside by collect()
};

}  // namespace corvex::e2e
