// End-to-end harness: runs the built corvex-sandbox-helper and talks to it line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvex::e2e {

using namespace std::chrono_literals;

/// Path of the helper binary under test.
std::string helperPath();

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The outcome of a helper run to its end.
struct HelperRun {
  int status = -1;  // exit status, or 128 + signal when it was killed
  std::string out;  // all of stdout
  std::string err;  // all of stderr
};

/// Runs the helper with `arguments`, feeds it `input` and closes its stdin, and collects what it
/// writes until it exits. Kills it and fails the current test when it has not exited by `deadline`.
HelperRun runHelper(const std::vector<std::string>& arguments, std::string_view input = {},
                    std::chrono::milliseconds deadline = 20s);

/// One running helper process with pipes on its three standard streams.
class HelperProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // after the program name
    std::vector<std::string> environment;  // NAME=VALUE entries added to (or replacing) ours
    std::string stdinPath;  // when set, stdin is this file (opened read-only) instead of a pipe
  };

  explicit HelperProcess(Options options);
  /// Starts the helper with --root root, --kernel kernel and --initfs initfs.
  HelperProcess(const std::filesystem::path& root, const std::filesystem::path& kernel,
                const std::string& initfs = "localhost/initfs:test");
  ~HelperProcess();  // kills the helper if it still runs
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes raw bytes to the helper's stdin.
  void write(std::string_view bytes);
  /// Writes `line` and a line feed.
  void writeLine(std::string_view line);
  /// Writes the compact form of `request` as one line.
  void send(const nlohmann::json& request);
  /// Closes the helper's stdin (end of input).
  void closeStdin();
  /// Closes our end of the helper's stdout, so its writes fail.
  void closeStdout();

  /// The next stdout line without its line feed, or nothing when none arrives in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  /// The next stdout line parsed; fails the current test (and returns null) on a timeout or a
  /// line that is not JSON.
  nlohmann::json readJson(std::chrono::milliseconds timeout = 10s);
  /// Sends `request` and returns the reply that carries its "id" and "ok"; lines for other ids
  /// that arrive meanwhile are kept for later readLine()/readJson() calls.
  nlohmann::json call(const nlohmann::json& request, std::chrono::milliseconds timeout = 30s);
  /// Whether stdout stays silent for `quiet` (no line, and no end of output).
  bool noLineWithin(std::chrono::milliseconds quiet);

  /// Waits for the exit and returns the status (128 + signal when killed), or nothing in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);
  /// Everything the helper wrote to stderr so far (all of it once it has exited).
  std::string stderrText();
  /// Bytes left on stdout after the last full line, once the helper has exited.
  std::string remainingOutput();

 private:
  void start(const Options& options);
  bool fillBuffer(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::optional<int> status_;
  std::string stdoutBuffer_;
  bool stdoutEnded_ = false;
  std::deque<std::string> heldLines_;  // lines put aside by call()
  std::thread stderrReader_;
  std::mutex stderrLock_;
  std::string stderrText_;  // guarded by stderrLock_
};

/// A helper on fresh folders: root = dir/"root", kernel = dir/"kernel"/"vmlinux" (neither exists
/// at the start).
struct HelperSession {
  HelperSession();
  TempDir dir;
  std::filesystem::path root;
  std::filesystem::path kernel;
  HelperProcess helper;
};

/// A loopback TCP port that was free a moment ago (nothing listens on it when this returns).
int freeLoopbackPort();

}  // namespace corvex::e2e
