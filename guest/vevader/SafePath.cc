#include "guest/vevader/SafePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "guest/vevader/Errors.h"

namespace boxhaven::vevader {

namespace {

constexpr std::string_view kContainerPrefix = "/run/container/";

std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string containerRoot(const std::string& id) {
  return std::string(kContainerPrefix) + id + "/rootfs";
}

void checkIdentifier(const std::string& id, const char* what) {
  bool ok = !id.empty() && id.size() <= 64 && id != "." && id != "..";
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) fail(BoxhavenError::Code::invalidArgument, std::string("invalid ") + what + " '" + id + "'");
}

RootedPath splitRootedPath(const std::string& path) {
  std::string_view p(path);
  if (p.substr(0, kContainerPrefix.size()) == kContainerPrefix) {
    std::string_view rest = p.substr(kContainerPrefix.size());
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      std::string_view after = rest.substr(slash);
      constexpr std::string_view kRootfs = "/rootfs";
      // The root itself (a mount point being made) is a machine path; what lies below it is not.
      if (after.substr(0, kRootfs.size()) == kRootfs && after.size() > kRootfs.size() &&
          after[kRootfs.size()] == '/' && !trimSlashes(after.substr(kRootfs.size())).empty()) {
        return RootedPath{std::string(p.substr(0, kContainerPrefix.size() + slash + kRootfs.size())),
                          std::string(trimSlashes(after.substr(kRootfs.size())))};
      }
    }
  }
  return RootedPath{"/", std::string(trimSlashes(p))};
}

UniqueFd openDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwSystemError("open", path);
  return fd;
}

UniqueFd openInRoot(int rootFd, std::string_view relative, int flags, mode_t mode) {
  const std::string_view trimmed = trimSlashes(relative);
  const std::string rel(trimmed.empty() ? std::string_view(".") : trimmed);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof(how));
  if (fd < 0) throwSystemError("openat2", rel);
  return UniqueFd(static_cast<int>(fd));
}

UniqueFd makeDirectoriesInRoot(int rootFd, std::string_view relative, mode_t mode) {
  std::string_view rel = trimSlashes(relative);
  UniqueFd current = openInRoot(rootFd, "", O_PATH | O_DIRECTORY);
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string component(rel.substr(start, end - start));
    const std::string prefix(rel.substr(0, end));
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      current = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
      continue;
    }
    if (::mkdirat(current.get(), component.c_str(), mode) != 0 && errno != EEXIST) {
      throwSystemError("mkdir", prefix);
    }
    // Re-resolve from the root: the component may be a link, which must stay inside.
    current = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
  }
  return current;
}

void writeFileInRoot(int rootFd, std::string_view relative, std::string_view data, mode_t mode,
                     bool create, bool append, bool createParents) {
  std::string_view rel = trimSlashes(relative);
  if (rel.empty()) fail(BoxhavenError::Code::invalidArgument, "write: the path names no file");
  if (createParents) {
    const auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) makeDirectoriesInRoot(rootFd, rel.substr(0, slash), 0755);
  }
  int flags = O_WRONLY;
  if (create) flags |= O_CREAT;
  flags |= append ? O_APPEND : O_TRUNC;
  UniqueFd fd = openInRoot(rootFd, rel, flags, mode);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("write", std::string(rel));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace boxhaven::vevader
