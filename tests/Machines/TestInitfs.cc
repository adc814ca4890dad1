#include "TestInitfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "BoxhavenEXT4/Formatter.h"

namespace boxhaven::testing {

namespace {
namespace fs = std::filesystem;

class StringStream final : public ext4::InputStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - offset_);
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> sharedLibraries(const fs::path& program) {
  std::vector<std::string> libraries;
  FILE* pipe = ::popen(("ldd " + program.string()).c_str(), "r");
  if (!pipe) return libraries;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text = line;
    const auto arrow = text.find("=> ");
    std::string path;
    if (arrow != std::string::npos) {
      path = text.substr(arrow + 3);
    } else {
      const auto start = text.find('/');
      if (start == std::string::npos) continue;
      path = text.substr(start);
    }
    path = path.substr(0, path.find(' '));
    if (!path.empty() && path[0] == '/') libraries.push_back(path);
  }
  ::pclose(pipe);
  return libraries;
}

void addParents(ext4::Formatter& formatter, const std::string& path, std::set<std::string>& made) {
  fs::path parent = fs::path(path).parent_path();
  std::vector<std::string> missing;
  while (parent != "/" && !made.count(parent.string())) {
    missing.push_back(parent.string());
    parent = parent.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    formatter.create(*it, std::nullopt, S_IFDIR | 0755);
    made.insert(*it);
  }
}

std::atomic<int> folderCounter{0};
}  // namespace

TempFolder::TempFolder() {
  path_ = "/tmp/bxm-" + std::to_string(::getpid()) + "-" + std::to_string(folderCounter++);
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void buildImage(const fs::path& path,
                const std::vector<std::pair<std::string, std::string>>& files) {
  ext4::Formatter formatter(path, 4096, std::uint64_t{64} << 20);
  std::set<std::string> made;
  for (const auto& [name, contents] : files) {
    addParents(formatter, name, made);
    StringStream stream(contents);
    formatter.create(name, std::nullopt, S_IFREG | 0644, ext4::FileTimestamps(), &stream);
  }
  formatter.close();
}

const fs::path& testInitfs(const fs::path& agentPath) {
  static const fs::path image = [&agentPath] {
    static TempFolder folder;
    const fs::path path = folder.path() / "initfs.ext4";
    ext4::Formatter formatter(path, 4096, std::uint64_t{256} << 20);
    std::set<std::string> made;
    for (const char* dir : {"/proc", "/sys", "/dev", "/run", "/tmp", "/sbin", "/etc", "/mnt"}) {
      formatter.create(dir, std::nullopt, S_IFDIR | 0755);
      made.insert(dir);
    }
    auto addFile = [&](const std::string& name, const fs::path& source, std::uint16_t mode) {
      addParents(formatter, name, made);
      StringStream stream(slurp(fs::canonical(source)));
      formatter.create(name, std::nullopt, S_IFREG | mode, ext4::FileTimestamps(), &stream);
      made.insert(name);
    };
    addFile("/sbin/vevader", agentPath, 0755);
    for (const auto& library : sharedLibraries(agentPath)) {
      if (!made.count(library)) addFile(library, library, 0755);
    }
    formatter.close();
    return path;
  }();
  return image;
}

}  // namespace boxhaven::testing
