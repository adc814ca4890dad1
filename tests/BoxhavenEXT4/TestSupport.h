// Shared helpers of the ext4 tests: temporary folders, commands, layer fixtures, and the real
// judges of an image (e2fsck, debugfs, a loop mount compared with GNU tar's extraction).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace boxhaven::testing {

namespace fs = std::filesystem;

/// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "ext4-test.XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string script(const std::string& name) {
  return std::string(CORVEX_SOURCE_DIR) + "/tests/BoxhavenEXT4/" + name;
}

/// Writes a layer from a JSON entry list (see make_layer.py); `options` are passed through.
inline fs::path makeLayer(const TempDir& dir, const std::string& name, const std::string& json,
                          const std::string& options = "") {
  fs::path spec = dir / (name + ".json");
  std::ofstream(spec) << json;
  fs::path out = dir / name;
  CommandResult r = runCommand("python3 " + script("make_layer.py") + " " + shellQuote(spec) + " " +
                               shellQuote(out) + " " + options);
  if (r.status != 0) throw std::runtime_error("make_layer.py: " + r.output);
  return out;
}

/// Asserts that `e2fsck -fn` exits 0 and prints nothing beyond its banner, the five pass lines
/// and the summary.
inline void expectFsckClean(const fs::path& image) {
  CommandResult r = runCommand("e2fsck -fn " + shellQuote(image));
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  int passes = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("e2fsck ", 0) == 0) continue;
    if (line.rfind("Pass ", 0) == 0) {
      ++passes;
      continue;
    }
    if (line.find(" files (") != std::string::npos && line.find(" blocks") != std::string::npos) {
      continue;
    }
    ADD_FAILURE() << "e2fsck said: " << line << "\n" << r.output;
  }
  EXPECT_EQ(passes, 5) << r.output;
}

inline std::string debugfs(const fs::path& image, const std::string& request) {
  return runCommand("debugfs -R " + shellQuote(request) + " " + shellQuote(image)).output;
}

inline bool canLoopMount() { return ::geteuid() == 0 && fs::exists("/dev/loop-control"); }

/// Mounts an image read-only on a loop device for the lifetime of the object.
class LoopMount {
 public:
  explicit LoopMount(const fs::path& image) : point_(dir_ / "mnt") {
    fs::create_directory(point_);
    CommandResult r =
        runCommand("mount -t ext4 -o loop,ro " + shellQuote(image) + " " + shellQuote(point_));
    mounted_ = r.status == 0;
    error_ = r.output;
  }
  ~LoopMount() {
    if (mounted_) runCommand("umount " + shellQuote(point_));
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& point() const { return point_; }

 private:
  TempDir dir_;
  fs::path point_;
  bool mounted_ = false;
  std::string error_;
};

/// Mounts `image` and compares it with GNU tar's extraction of `layers`; adds a failure per
/// difference.
inline void expectSameTreeAsTar(const fs::path& image, const std::vector<fs::path>& layers) {
  LoopMount mount(image);
  ASSERT_TRUE(mount.mounted()) << mount.error();
  std::string cmd = "python3 " + script("compare_tree.py") + " " + shellQuote(mount.point());
  for (const auto& l : layers) cmd += " " + shellQuote(l);
  CommandResult r = runCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace boxhaven::testing
