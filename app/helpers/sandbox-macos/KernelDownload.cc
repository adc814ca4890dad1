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

// The temporary file beside the target; removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".download-XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throwErrno("mkstemp(" + pattern + ")");
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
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
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throwErrno("rename(" + path_ + ", " + target.string() + ")");
    }
    renamed_ = true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
};

struct Sink {
  int fd;
  EVP_MD_CTX* digest;
  int writeErrno = 0;
};

size_t writeChunk(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(sink->digest, data, total);
  return total;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool isParseableURL(const std::string& url) { return parseURL(url) != nullptr; }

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
                    const std::filesystem::path& target) {
  CurlUrl parsed = parseURL(url);
  if (!parsed) throw HelperError("bad kernel url " + url);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot initialise the digest");
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("kernel download: cannot create a transfer");

  TemporaryFile temporary(target);
  Sink sink{temporary.fd(), digest.get()};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "corvex-sandbox-helper");
  // Give up on a connection that stalls for a minute, however long the whole download takes.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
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
  if (result != CURLE_OK) {
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    throw std::runtime_error("kernel download: " + detail + " from " + url);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // File URLs report no status (0); only HTTP answers are checked.
  if (status != 0 && (status < 200 || status > 299)) {
    throw HelperError("kernel download: HTTP " + std::to_string(status) + " from " + url);
  }

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.get(), bytes, &length) != 1) {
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

}  // namespace corvex
