#include "tests/e2e/HelperProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace corvex::e2e {

namespace {
[[noreturn]] void throwErrno(const std::string& call) {
  throw std::system_error(errno, std::generic_category(), call);
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}
}  // namespace

std::string helperPath() { return CORVEX_HELPER_PATH; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvex-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throwErrno("mkdtemp(" + pattern + ")");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

HelperRun runHelper(const std::vector<std::string>& arguments, std::string_view input,
                    std::chrono::milliseconds deadline) {
  HelperProcess helper(HelperProcess::Options{arguments, {}, {}});
  helper.write(input);
  helper.closeStdin();
  HelperRun run;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (auto line = helper.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             until - std::chrono::steady_clock::now()))) {
    run.out += *line + "\n";
  }
  const auto status = helper.waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  if (!status) ADD_FAILURE() << "the helper did not exit in time";
  run.out += helper.remainingOutput();
  run.status = status.value_or(-1);
  run.err = helper.stderrText();
  return run;
}

HelperProcess::HelperProcess(Options options) { start(options); }

HelperProcess::HelperProcess(const std::filesystem::path& root, const std::filesystem::path& kernel,
                             const std::string& initfs) {
  start(
      Options{{"--root", root.string(), "--kernel", kernel.string(), "--initfs", initfs}, {}, {}});
}

void HelperProcess::start(const Options& options) {
  int in[2], out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throwErrno("pipe2");
  int childStdin = -1;
  if (options.stdinPath.empty()) {
    if (::pipe2(in, O_CLOEXEC) != 0) throwErrno("pipe2");
    childStdin = in[0];
    stdinFd_ = in[1];
  } else {
    childStdin = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (childStdin < 0) throwErrno("open(" + options.stdinPath + ")");
  }

  // Our environment with the given entries added or replaced.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& text : options.environment)
    variables[text.substr(0, text.find('='))] = text;
  std::vector<std::string> envStrings;
  for (auto& [name, text] : variables) envStrings.push_back(text);
  std::vector<char*> envp;
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{helperPath()};
  argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argStrings) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childStdin, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(childStdin);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    errno = rc;
    throwErrno("posix_spawn(" + helperPath() + ")");
  }
  stdoutFd_ = out[0];
  const int errFd = err[0];
  stderrReader_ = std::thread([this, errFd] {
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(errFd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard guard(stderrLock_);
      stderrText_.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(errFd);
  });
}

HelperProcess::~HelperProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrReader_.joinable()) stderrReader_.join();
}

void HelperProcess::write(std::string_view bytes) {
  if (stdinFd_ < 0) throw std::logic_error("the helper's stdin is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("write(helper stdin)");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HelperProcess::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

void HelperProcess::send(const nlohmann::json& request) { writeLine(request.dump()); }

void HelperProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void HelperProcess::closeStdout() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  stdoutEnded_ = true;
}

bool HelperProcess::fillBuffer(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEnded_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{stdoutFd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
  if (n <= 0) {
    stdoutEnded_ = true;
    return false;
  }
  stdoutBuffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds timeout) {
  if (!heldLines_.empty()) {
    std::string line = std::move(heldLines_.front());
    heldLines_.pop_front();
    return line;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t feed = stdoutBuffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, feed);
      stdoutBuffer_.erase(0, feed + 1);
      return line;
    }
    if (!fillBuffer(deadline)) return std::nullopt;
  }
}

nlohmann::json HelperProcess::readJson(std::chrono::milliseconds timeout) {
  const auto line = readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no line from the helper in time; stderr: " << stderrText();
    return nullptr;
  }
  try {
    return nlohmann::json::parse(*line);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << *line << " (" << e.what() << ")";
    return nullptr;
  }
}

nlohmann::json HelperProcess::call(const nlohmann::json& request,
                                   std::chrono::milliseconds timeout) {
  send(request);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::deque<std::string> others;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = left.count() > 0 ? readLine(left) : std::nullopt;
    if (!line) {
      for (auto& other : others) heldLines_.push_back(std::move(other));
      ADD_FAILURE() << "no reply to " << request.dump() << " in time; stderr: " << stderrText();
      return nullptr;
    }
    nlohmann::json value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_discarded() && value.is_object() && value.contains("ok") &&
        value.contains("id") && value["id"] == request["id"]) {
      for (auto& other : others) heldLines_.push_back(std::move(other));
      return value;
    }
    others.push_back(std::move(*line));
  }
}

bool HelperProcess::noLineWithin(std::chrono::milliseconds quiet) {
  if (!heldLines_.empty() || stdoutBuffer_.find('\n') != std::string::npos) return false;
  const auto deadline = std::chrono::steady_clock::now() + quiet;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdoutBuffer_.find('\n') != std::string::npos) return false;
    if (!fillBuffer(deadline) && stdoutEnded_) return false;
  }
  return stdoutBuffer_.find('\n') == std::string::npos;
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decodeStatus(raw);
      // Collect what is left on stdout; the helper's end is closed now.
      while (fillBuffer(std::chrono::steady_clock::now() + 1s)) {
      }
      if (stderrReader_.joinable()) stderrReader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

HelperSession::HelperSession()
    : root(dir.path() / "root"), kernel(dir.path() / "kernel" / "vmlinux"), helper(root, kernel) {}

std::string HelperProcess::stderrText() {
  std::lock_guard guard(stderrLock_);
  return stderrText_;
}

std::string HelperProcess::remainingOutput() { return std::exchange(stdoutBuffer_, {}); }

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace corvex::e2e
