// ensure_kernel over HTTPS: the CA bundle comes from the environment, and certificates are checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/e2e/HelperProcess.h"

extern char** environ;

namespace corvex::e2e {
namespace {

using nlohmann::json;

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

int run(const std::vector<std::string>& command, const std::filesystem::path& cwd) {
  std::string line = "cd '" + cwd.string() + "' &&";
  for (const auto& part : command) line += " '" + part + "'";
  return std::system((line + " >/dev/null 2>&1").c_str());
}

// A self-signed certificate for 127.0.0.1 and `openssl s_server -WWW` serving files from `folder`.
class TlsFileServer {
 public:
  explicit TlsFileServer(const std::filesystem::path& folder) : folder_(folder) {
    if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
             "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"},
            folder) != 0) {
      return;
    }
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freeLoopbackPort();
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::vector<std::string> args = {"openssl", "s_server", "-quiet",   "-WWW", "-accept",
                                       accept,    "-cert",    "cert.pem", "-key", "key.pem"};
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      if (pid < 0) continue;
      for (int wait = 0; wait < 100 && !accepting(port_); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (accepting(port_)) {
        pid_ = pid;
      } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~TlsFileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::filesystem::path certificate() const { return folder_ / "cert.pem"; }

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(KernelTlsTest, CaBundleFromTheEnvironment) {
  TempDir dir;
  const auto served = dir.path() / "served";
  std::filesystem::create_directories(served);
  std::ofstream(served / "vmlinux") << "a small kernel";
  // sha256 of "a small kernel"
  const std::string digest = "b3feb98efdbc159c9b4413098dc236f787657cbe26c70ee2e33f2f2271748a59";
  TlsFileServer server(served);
  if (!server.running()) GTEST_SKIP() << "openssl s_server could not be started";

  struct Case {
    std::string name;
    std::vector<std::string> environment;
    bool trusted;
  };
  const std::string cert = server.certificate().string();
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + cert}, true},
      {"CURL_CA_BUNDLE when SSL_CERT_FILE is empty",
       {"SSL_CERT_FILE=", "CURL_CA_BUNDLE=" + cert},
       true},
      {"REQUESTS_CA_BUNDLE last",
       {"SSL_CERT_FILE=", "CURL_CA_BUNDLE=", "REQUESTS_CA_BUNDLE=" + cert},
       true},
      {"a bundle without the certificate",
       {"SSL_CERT_FILE=/dev/null", "CURL_CA_BUNDLE=" + cert},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir.path() / c.name;
    const auto kernel = root / "kernel" / "vmlinux";
    HelperProcess helper(HelperProcess::Options{
        {"--root", root.string(), "--kernel", kernel.string(), "--initfs", "i"},
        c.environment,
        {}});
    const json reply = helper.call(
        {{"id", 1}, {"op", "ensure_kernel"}, {"url", server.url("/vmlinux")}, {"sha256", digest}});
    EXPECT_EQ(reply["ok"], c.trusted) << reply.dump();
    EXPECT_EQ(std::filesystem::exists(kernel), c.trusted);
    if (!c.trusted) {
      EXPECT_NE(reply.value("error", "").find("certificate"), std::string::npos) << reply.dump();
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kernel.parent_path()),
                              std::filesystem::directory_iterator()),
                0);
    }
  }
}

}  // namespace
}  // namespace corvex::e2e
