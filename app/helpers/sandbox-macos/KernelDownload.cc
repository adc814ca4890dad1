#include "app/helpers/sandbox-macos/KernelDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {

namespace {

[[noreturn]] void throwErrno(const std::string& call) {
  throw std::system_error(errno, std::generic_category(), call);
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl does not read these itself; the first one set names the CA bundle.
const char* caBundleFromEnvironment() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

CurlUrl parseURL(const std::string& url) {
  initCurlOnce();
  // A NUL inside the text would cut it short for the parser.
  if (url.find('\0') != std::string::npos) return nullptr;
  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Temporary files of downloads in progress, so that an exit while one runs (end of input,
// shutdown) removes them too.
std::mutex temporariesLock;
std::set<std::string> temporaries;  // guarded by temporariesLock
bool exiting = false;               // guarded by temporariesLock

// The temporary file beside the target; removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".download-XXXXXX")).string();
    std::lock_guard guard(temporariesLock);
    if (exiting) throw std::runtime_error("kernel download: the helper is exiting");
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throwErrno("mkstemp(" + pattern + ")");
    path_ = pattern;
    try {
      temporaries.insert(path_);
    } catch (...) {
      ::close(fd_);
      ::unlink(path_.c_str());
      throw;
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    std::lock_guard guard(temporariesLock);
    if (!renamed_) ::unlink(path_.c_str());
    temporaries.erase(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  void closeChecked() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwErrno("close(" + path_ + ")");
  }
  void renameTo(const std::filesystem::path& target) {
    std::lock_guard guard(temporariesLock);
    if (exiting) throw std::runtime_error("kernel download: the helper is exiting");
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throwErrno("rename(" + path_ + ", " + target.string() + ")");
    }
    renamed_ = true;
    temporaries.erase(path_);
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
};

using Clock = std::chrono::steady_clock;

struct Sink {
  int fd;
  EVP_MD_CTX* digest;
  const KernelDownloadLimits& limits;
  int writeErrno = 0;
  std::uint64_t received = 0;
  bool tooLarge = false;
  // Why the progress callback ended the transfer, if it did.
  enum class Stop { none, stalled, tooSlow } stop = Stop::none;
  Clock::time_point started = Clock::now();
  Clock::time_point lastProgress = started;
  curl_off_t lastCount = 0;
};

// Both time rules in one place: libcurl's own low-speed rule would let a body that trickles a
// few bytes a second run for ever.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  const Clock::time_point now = Clock::now();
  if (downloaded != sink->lastCount) {
    sink->lastCount = downloaded;
    sink->lastProgress = now;
  }
  if (now - sink->started >= sink->limits.timeLimit) {
    sink->stop = Sink::Stop::tooSlow;
    return 1;
  }
  if (now - sink->lastProgress >= sink->limits.stallTimeout) {
    sink->stop = Sink::Stop::stalled;
    return 1;
  }
  return 0;
}

// Writes, hashes and counts one piece of the body; false when the download must stop.
bool consume(Sink& sink, const char* data, size_t total) {
  if (total > sink.limits.maxBytes - std::min(sink.limits.maxBytes, sink.received)) {
    sink.tooLarge = true;
    return false;
  }
  sink.received += total;
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink.fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.writeErrno = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(sink.digest, data, total);
  return true;
}

size_t writeChunk(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t total = size * count;
  // 0 makes curl stop with CURLE_WRITE_ERROR.
  return consume(*sink, data, total) ? total : 0;
}

std::string millisecondsText(std::chrono::milliseconds value) {
  if (value.count() % 1000 == 0) return std::to_string(value.count() / 1000) + " s";
  return std::to_string(value.count()) + " ms";
}

// A file URL is read here rather than by libcurl: only a regular file may become the kernel, and
// opening a FIFO or a device for reading can block or act on the device.
void copyLocalFile(const std::string& url, const std::string& path, Sink& sink) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throwErrno("stat(" + path + ")");
  if (!S_ISREG(info.st_mode)) {
    throw HelperError("kernel url " + url + " does not name a regular file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throwErrno("open(" + path + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throwErrno("fstat(" + path + ")");
  // Replaced between the two looks.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    throw HelperError("kernel url " + url + " does not name a regular file");
  }
  std::string buffer(256 * 1024, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read(" + path + ")");
    }
    if (n == 0) return;
    if (!consume(sink, buffer.data(), static_cast<size_t>(n))) {
      if (sink.tooLarge) {
        throw HelperError("kernel download: more than " + std::to_string(sink.limits.maxBytes) +
                          " bytes from " + url);
      }
      errno = sink.writeErrno;
      throwErrno("write(temporary kernel file)");
    }
  }
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string value(text);
  curl_free(text);
  return value;
}

// Checks the digest and puts the finished temporary file in place.
void finishKernel(const std::string& pinnedDigest, const std::filesystem::path& target,
                  EVP_MD_CTX* digest, TemporaryFile& temporary) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest, bytes, &length) != 1) {
    throw std::runtime_error("sha256: cannot finish the digest");
  }
  const std::string computed = hex(bytes, length);
  if (computed != pinnedDigest) {
    throw HelperError("kernel digest " + computed + " is not the pinned " + pinnedDigest);
  }

  // The mode is set before the rename, so the kernel never appears without it.
  if (::fchmod(temporary.fd(), 0755) != 0) throwErrno("fchmod(" + temporary.path() + ")");
  if (::fsync(temporary.fd()) != 0) throwErrno("fsync(" + temporary.path() + ")");
  temporary.closeChecked();
  temporary.renameTo(target);
  // Make the rename itself durable; a failure here no longer affects what readers see.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool isParseableURL(const std::string& url) { return parseURL(url) != nullptr; }

void removeKernelDownloadsInProgress() noexcept {
  std::lock_guard guard(temporariesLock);
  exiting = true;
  for (const std::string& path : temporaries) ::unlink(path.c_str());
  temporaries.clear();
}

void makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return;
    errno = ENOTDIR;
    throwErrno("mkdir(" + folder.string() + ")");
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    throwErrno("mkdir(" + folder.string() + ")");
}

void downloadKernel(const std::string& url, const std::string& pinnedDigest,
                    const std::filesystem::path& target, const KernelDownloadLimits& limits) {
  CurlUrl parsed = parseURL(url);
  if (!parsed) throw HelperError("bad kernel url " + url);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot initialise the digest");
  }

  std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "file") {
    const std::string path = urlPart(parsed.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (path.empty()) throw HelperError("bad kernel url " + url);
    // Checked before the temporary file exists, so a refused URL leaves nothing to clean up.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      throw HelperError("kernel url " + url + " does not name a regular file");
    }
    TemporaryFile temporary(target);
    Sink sink{temporary.fd(), digest.get(), limits};
    copyLocalFile(url, path, sink);
    finishKernel(pinnedDigest, target, digest.get(), temporary);
    return;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("kernel download: cannot create a transfer");

  TemporaryFile temporary(target);
  Sink sink{temporary.fd(), digest.get(), limits};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "corvex-sandbox-helper");
  // The stall and time rules live in the progress callback; the connect timeout is a backstop
  // for a connection attempt that never reports progress.
  const auto connectSeconds =
      std::max<long>(1, static_cast<long>((limits.stallTimeout.count() + 999) / 1000));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectSeconds);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
  // Refuses at once a body whose declared length is over the cap.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(limits.maxBytes, INT64_MAX)));
  if (const char* bundle = caBundleFromEnvironment())
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeChunk);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_WRITE_ERROR && sink.writeErrno != 0) {
    errno = sink.writeErrno;
    throwErrno("write(" + temporary.path() + ")");
  }
  if ((result == CURLE_WRITE_ERROR && sink.tooLarge) || result == CURLE_FILESIZE_EXCEEDED) {
    throw HelperError("kernel download: more than " + std::to_string(limits.maxBytes) +
                      " bytes from " + url);
  }
  if (sink.stop == Sink::Stop::stalled || result == CURLE_OPERATION_TIMEDOUT) {
    throw HelperError("kernel download: no data for " + millisecondsText(limits.stallTimeout) +
                      " from " + url);
  }
  if (sink.stop == Sink::Stop::tooSlow) {
    throw HelperError("kernel download: not finished within " + millisecondsText(limits.timeLimit) +
                      " from " + url);
  }
  if (result != CURLE_OK) {
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    throw std::runtime_error("kernel download: " + detail + " from " + url);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw HelperError("kernel download: HTTP " + std::to_string(status) + " from " + url);
  }
  finishKernel(pinnedDigest, target, digest.get(), temporary);
}

}  // namespace corvex
