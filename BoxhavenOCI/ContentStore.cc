#include "BoxhavenOCI/ContentStore.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBuffer = 64 * 1024;
constexpr std::size_t kCopyBuffer = 1024 * 1024;

BoxhavenError internal(std::string message) {
  return BoxhavenError(BoxhavenError::Code::internalError, std::move(message));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::system_error sysError(const std::string& call, const fs::path& arg) {
  return std::system_error(errno, std::generic_category(), call + "(" + arg.string() + ")");
}

// Reads up to `size` bytes, looping over short reads; returns bytes read (0 at end of file).
std::size_t readFully(int fd, char* buf, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t n = ::read(fd, buf + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<std::size_t>(-1);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

bool writeFully(int fd, const char* buf, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void seekTo(int fd, std::uint64_t offset, const fs::path& path) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw sysError("lseek", path);
}

}  // namespace

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw internal("failed to generate random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// ---- LocalContent ----

LocalContent::LocalContent(fs::path path) : path_(std::move(path)) {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    throw BoxhavenError(BoxhavenError::Code::notFound, "cannot open " + path_.string(),
                        std::make_exception_ptr(sysError("open", path_)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw internal("failed to stat " + path_.string());
  if (!S_ISREG(st.st_mode))
    throw internal("refusing to read non-regular file at " + path_.string());
  fd_ = fd.release();
}

LocalContent::~LocalContent() {
  if (fd_ >= 0) ::close(fd_);
}

SHA256Digest LocalContent::digest() {
  std::lock_guard lock(mutex_);
  seekTo(fd_, 0, path_);
  SHA256Hasher hasher;
  std::string buf(kHashBuffer, '\0');
  for (;;) {
    auto n = readFully(fd_, buf.data(), buf.size());
    if (n == static_cast<std::size_t>(-1)) throw sysError("read", path_);
    if (n == 0) break;
    hasher.update(buf.data(), n);
  }
  seekTo(fd_, 0, path_);
  return hasher.finalize();
}

std::uint64_t LocalContent::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw internal("could not determine file size for " + path_.string());
  return static_cast<std::uint64_t>(st.st_size);
}

std::string LocalContent::data() {
  std::lock_guard lock(mutex_);
  seekTo(fd_, 0, path_);
  std::string buf(maxDecodedSize + 1, '\0');
  auto n = readFully(fd_, buf.data(), buf.size());
  if (n == static_cast<std::size_t>(-1)) throw sysError("read", path_);
  seekTo(fd_, 0, path_);
  if (n > maxDecodedSize) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "content at " + path_.string() + " exceeds " +
                            std::to_string(maxDecodedSize) +
                            " byte limit for documents read from the content store");
  }
  buf.resize(n);
  return buf;
}

std::optional<std::string> LocalContent::data(std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  seekTo(fd_, offset, path_);
  std::string out;
  if (length == 0) {
    std::string buf(kHashBuffer, '\0');
    for (;;) {
      auto n = readFully(fd_, buf.data(), buf.size());
      if (n == static_cast<std::size_t>(-1)) return std::nullopt;
      if (n == 0) break;
      out.append(buf.data(), n);
    }
  } else {
    // Never allocate more than the file can hold, whatever length is asked for.
    auto fileSize = size();
    auto available = offset < fileSize ? fileSize - offset : 0;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, available)));
    auto n = readFully(fd_, out.data(), out.size());
    if (n == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(n);
  }
  return out;
}

// ---- LocalContentStore ----

LocalContentStore::LocalContentStore(fs::path base)
    : basePath_(std::move(base)),
      ingestPath_(basePath_ / "ingest"),
      blobPath_(basePath_ / "blobs" / "sha256") {
  fs::create_directories(ingestPath_);
  fs::create_directories(blobPath_);
}

std::shared_ptr<Content> LocalContentStore::get(std::string_view digest) {
  auto path = ParsedDigest::parsePathComponent(digest).path(blobPath_);
  try {
    return std::make_shared<LocalContent>(path);
  } catch (const BoxhavenError& e) {
    if (e.isCode(BoxhavenError::Code::notFound)) return nullptr;
    throw;
  }
}

DeleteResult LocalContentStore::deletePaths(const std::vector<fs::path>& paths) {
  DeleteResult result;
  std::lock_guard lock(lock_);
  for (const auto& path : paths) {
    std::unique_ptr<LocalContent> content;
    try {
      content = std::make_unique<LocalContent>(path);
    } catch (...) {
      continue;
    }
    auto size = content->size();
    content.reset();
    if (::unlink(path.c_str()) != 0) throw sysError("unlink", path);
    result.freedBytes += size;
    result.deleted.push_back(path.filename().string());
  }
  return result;
}

DeleteResult LocalContentStore::deleteDigests(const std::vector<std::string>& digests) {
  std::vector<fs::path> paths;
  for (const auto& d : digests)
    paths.push_back(ParsedDigest::parsePathComponent(d).path(blobPath_));
  return deletePaths(paths);
}

DeleteResult LocalContentStore::deleteKeeping(const std::vector<std::string>& keeping) {
  std::set<std::string> keep;
  for (const auto& k : keeping) {
    keep.insert(ParsedDigest::isValid(k) ? validatedDigestEncoding(k) : k);
  }
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(blobPath_)) {
    if (!keep.contains(entry.path().filename().string())) doomed.push_back(entry.path());
  }
  return deletePaths(doomed);
}

std::vector<std::string> LocalContentStore::ingest(
    const std::function<void(const fs::path&)>& body) {
  auto session = newIngestSession();
  try {
    body(session.ingestDir);
  } catch (...) {
    cancelIngestSession(session.id);
    throw;
  }
  return completeIngestSession(session.id);
}

IngestSession LocalContentStore::newIngestSession() {
  auto id = newUUID();
  auto dir = ingestPath_ / id;
  fs::create_directories(dir);
  std::lock_guard lock(sessionsMutex_);
  activeIngestSessions_.insert(id);
  return {id, dir};
}

std::vector<std::string> LocalContentStore::completeIngestSession(const std::string& id) {
  {
    std::lock_guard lock(sessionsMutex_);
    if (activeIngestSessions_.erase(id) == 0) throw internal("invalid session id " + id);
  }
  auto dir = ingestPath_ / id;
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());

  std::vector<fs::path> moved;
  std::lock_guard lock(lock_);
  try {
    for (const auto& name : names) {
      auto source = dir / name;
      struct stat st {};
      if (::lstat(source.c_str(), &st) != 0) throw sysError("lstat", source);
      if (S_ISLNK(st.st_mode)) {
        throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                            "refusing to ingest symlink at " + source.string());
      }
      // Only regular files named by a digest are blobs; anything else planted in the session
      // folder must not land in the blob folder.
      if (!S_ISREG(st.st_mode) || !ParsedDigest::isValid(name) || name.find(':') != name.npos) {
        throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                            "refusing to ingest non-blob file at " + source.string());
      }
      auto target = blobPath_ / name;
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0) continue;
      if (::rename(source.c_str(), target.c_str()) != 0) throw sysError("rename", source);
      moved.push_back(target);
    }
  } catch (...) {
    for (const auto& path : moved) ::unlink(path.c_str());
    throw;
  }
  return names;
}

void LocalContentStore::cancelIngestSession(const std::string& id) {
  bool known;
  {
    std::lock_guard lock(sessionsMutex_);
    known = activeIngestSessions_.erase(id) > 0;
  }
  if (!known) return;
  std::error_code ec;
  fs::remove_all(ingestPath_ / id, ec);
}

std::uint64_t LocalContentStore::totalAllocatedSize() {
  std::error_code ec;
  fs::recursive_directory_iterator it(basePath_, ec), end;
  if (ec) throw internal("failed to enumerate content store at " + basePath_.string());
  std::uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// ---- ContentWriter ----

ContentWriter::ContentWriter(fs::path base) : base_(std::move(base)) {
  std::error_code ec;
  if (!fs::is_directory(base_, ec)) {
    throw internal("cannot create ContentWriter for path " + base_.string() + ", not a directory");
  }
}

WriteResult ContentWriter::write(std::string_view data) {
  auto digest = SHA256Hasher::hash(data);
  auto target = base_ / digest.encoded();
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw sysError("open", target);
  if (!writeFully(fd.get(), data.data(), data.size())) throw sysError("write", target);
  return {static_cast<std::int64_t>(data.size()), digest};
}

WriteResult ContentWriter::createFromFile(const fs::path& file) {
  auto temp = base_ / newUUID();
  auto result = copy(file, temp);
  auto target = base_ / result.digest.encoded();
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    auto err = sysError("link", target);
    ::unlink(temp.c_str());
    throw err;
  }
  ::unlink(temp.c_str());
  return result;
}

WriteResult ContentWriter::copy(const fs::path& source, const fs::path& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw internal("failed to open " + source.string() + " for reading");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw internal("failed to stat " + source.string());
  if (!S_ISREG(st.st_mode)) {
    throw internal("refusing to copy non-regular file at " + source.string());
  }
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    throw internal("failed to create temporary file at " + destination.string());
  }
  SHA256Hasher hasher;
  std::string buf(kCopyBuffer, '\0');
  std::int64_t total = 0;
  for (;;) {
    auto n = readFully(in.get(), buf.data(), buf.size());
    if (n == static_cast<std::size_t>(-1)) {
      ::unlink(destination.c_str());
      throw internal("failed to read from " + source.string());
    }
    if (n == 0) break;
    if (!writeFully(out.get(), buf.data(), n)) {
      ::unlink(destination.c_str());
      throw internal("failed to write to " + destination.string());
    }
    hasher.update(buf.data(), n);
    total += static_cast<std::int64_t>(n);
  }
  return {total, hasher.finalize()};
}

}  // namespace boxhaven::oci
