#include "BoxhavenOCI/RegistryClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Reference.h"
#include "BoxhavenOCI/RegistryHelpers.h"

namespace boxhaven::oci {
namespace {

using detail::lower;
using detail::trim;

using detail::errorReason;
using detail::parseDecimal;
using detail::parseISO8601;
using detail::standardPhrase;

using json = nlohmann::json;

constexpr std::size_t kErrorBodyLimit = 1024 * 1024;
constexpr std::size_t kBlobWriteBuffer = 512 * 1024;
constexpr long kMaxRedirects = 10;
constexpr const char* kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, */*";

BoxhavenError invalid(std::string message) {
  return BoxhavenError(BoxhavenError::Code::invalidArgument, std::move(message));
}
BoxhavenError internal(std::string message) {
  return BoxhavenError(BoxhavenError::Code::internalError, std::move(message));
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transport failure: libcurl gave no response.
struct TransportError {
  CURLcode code;
  std::string message;
};

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

}  // namespace

// ---- body sinks ----

class RegistryClient::BodySink {
 public:
  virtual ~BodySink() = default;
  /// Called once before the first body byte of a successful response.
  virtual void begin(const HTTPResponse& response) = 0;
  virtual void write(const char* data, std::size_t size) = 0;
  /// Called before every attempt so that a retried transfer starts clean.
  virtual void reset() = 0;
};

namespace {

class MemorySink : public RegistryClient::BodySink {
 public:
  explicit MemorySink(std::size_t limit) : limit_(limit) {}
  void begin(const HTTPResponse& response) override {
    if (auto length = response.header("content-length")) {
      auto n = parseDecimal(trim(*length));
      if (n && *n > static_cast<std::int64_t>(limit_)) {
        throw invalid("response from " + response.url + " declares " + std::to_string(*n) +
                      " bytes, more than the " + std::to_string(limit_) + " byte limit");
      }
    }
  }
  void write(const char* data, std::size_t size) override {
    if (body.size() + size > limit_) {
      throw invalid("response body exceeds the " + std::to_string(limit_) + " byte limit");
    }
    body.append(data, size);
  }
  void reset() override { body.clear(); }
  std::string body;

 private:
  std::size_t limit_;
};

class FileSink : public RegistryClient::BodySink {
 public:
  FileSink(std::filesystem::path path, std::string digest, std::int64_t expectedSize,
           std::uint64_t freeSpaceReserve, const ProgressHandler& progress)
      : path_(std::move(path)),
        digest_(std::move(digest)),
        expected_(expectedSize),
        reserve_(freeSpaceReserve),
        progress_(progress) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "open(" + path_.string() + ")");
    }
    buffer_.reserve(kBlobWriteBuffer);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void begin(const HTTPResponse& response) override {
    if (auto length = response.header("content-length")) {
      auto n = parseDecimal(trim(*length));
      if (n && *n > expected_) tooLarge();
    }
  }
  void write(const char* data, std::size_t size) override {
    // The descriptor's size comes from a verified document; more bytes than that can never hash
    // to its digest, so stop before a hostile registry fills the disk.
    if (written_ + static_cast<std::int64_t>(size) > expected_) tooLarge();
    const auto chunk = static_cast<std::int64_t>(size);
    hasher_.update(data, size);
    written_ += static_cast<std::int64_t>(size);
    while (size > 0) {
      auto take = std::min(size, kBlobWriteBuffer - buffer_.size());
      buffer_.append(data, take);
      data += take;
      size -= take;
      if (buffer_.size() == kBlobWriteBuffer) flush();
    }
    if (progress_) progress_({{ProgressEvent::Kind::addSize, chunk}});
  }
  void reset() override {
    buffer_.clear();
    hasher_.reset();
    written_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
      throw std::system_error(errno, std::generic_category(), "ftruncate(" + path_.string() + ")");
    }
  }
  WriteResult finish() {
    flush();
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw std::system_error(errno, std::generic_category(), "close(" + path_.string() + ")");
    }
    fd_ = -1;
    return {written_, hasher_.finalize()};
  }

 private:
  [[noreturn]] void tooLarge() {
    throw internal("digest mismatch: blob " + digest_ + " is larger than its declared size " +
                   std::to_string(expected_));
  }
  // Other pulls and builds share the filesystem, so its free space is asked afresh before each
  // buffer goes out rather than once up front.
  void checkFreeSpace(std::size_t pending) {
    struct statvfs info {};
    if (::fstatvfs(fd_, &info) != 0) {
      throw std::system_error(errno, std::generic_category(), "fstatvfs(" + path_.string() + ")");
    }
    const auto available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (available < pending || available - pending < reserve_) {
      throw internal("not enough free space to download blob " + digest_ + ": " +
                     std::to_string(available) + " bytes free, " + std::to_string(reserve_) +
                     " must stay free");
    }
  }
  void flush() {
    if (buffer_.empty()) return;
    checkFreeSpace(buffer_.size());
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw internal("could not write " + std::to_string(buffer_.size()) + " bytes to file " +
                       path_.string());
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  std::filesystem::path path_;
  std::string digest_;
  std::int64_t expected_;
  std::uint64_t reserve_;
  const ProgressHandler& progress_;
  int fd_ = -1;
  std::string buffer_;
  SHA256Hasher hasher_;
  std::int64_t written_ = 0;
};

}  // namespace

// ---- connection pools ----

struct RegistryClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    if (share == nullptr) throw internal("curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

// Easy handles not in use. A handle keeps its connections between transfers, so a registry's
// connection is reused by later requests, yet only ever by the one thread holding the handle
// (libcurl's shared connection cache is not safe between threads).
class RegistryClient::HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  CURL* take() {
    {
      std::lock_guard guard(lock_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw internal("curl_easy_init failed");
    return handle;
  }

  void give(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard guard(lock_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex lock_;
  std::vector<CURL*> idle_;  // guarded by lock_
};

struct RegistryClient::Request {
  std::string url;  // absolute
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> authorization;
};

// ---- construction ----

RegistryClient::RegistryClient(const std::string& reference, bool insecure,
                               std::shared_ptr<const Authentication> auth, TLSConfiguration tls,
                               TransferLimits limits)
    : authentication_(std::move(auth)),
      clientID_("boxhaven-registry-client"),
      retryOptions_(RetryOptions{}),
      bufferSize_(kDefaultBufferSize),
      tls_(std::move(tls)),
      limits_(limits) {
  initCurlOnce();
  auto ref = Reference::parse(reference);
  if (!ref.domain()) throw invalid("invalid domain for image reference " + reference);
  auto domain = Reference::resolveDomain(*ref.domain());
  scheme_ = insecure ? "http" : "https";
  auto text = scheme_ + "://" + domain;
  CURLU* u = curl_url();
  bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (!ok) {
    curl_url_cleanup(u);
    throw invalid("cannot convert " + text + " to URL");
  }
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part[0] != '\0') host_ = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) port_ = std::atoi(part);
  curl_free(part);
  curl_url_cleanup(u);
  if (host_.empty()) throw invalid("invalid host " + domain);
  proxy_ = proxyFromEnvironment(scheme_, host_);
  registryShare_ = std::make_unique<Shared>();
  tokenShare_ = std::make_unique<Shared>();
  registryHandles_ = std::make_unique<HandlePool>();
  tokenHandles_ = std::make_unique<HandlePool>();
}

RegistryClient::RegistryClient(std::string host, std::string scheme, std::optional<int> port,
                               std::shared_ptr<const Authentication> auth, std::string clientID,
                               std::optional<RetryOptions> retryOptions, std::size_t bufferSize,
                               TLSConfiguration tls, TransferLimits limits)
    : host_(std::move(host)),
      scheme_(std::move(scheme)),
      port_(port),
      authentication_(std::move(auth)),
      clientID_(std::move(clientID)),
      retryOptions_(std::move(retryOptions)),
      bufferSize_(bufferSize),
      tls_(std::move(tls)),
      limits_(limits) {
  initCurlOnce();
  proxy_ = proxyFromEnvironment(scheme_, host_);
  registryShare_ = std::make_unique<Shared>();
  tokenShare_ = std::make_unique<Shared>();
  registryHandles_ = std::make_unique<HandlePool>();
  tokenHandles_ = std::make_unique<HandlePool>();
}

RegistryClient::~RegistryClient() = default;

std::string RegistryClient::baseURL() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// ---- one HTTP exchange ----

namespace {

struct Transfer {
  using Clock = std::chrono::steady_clock;

  HTTPResponse response;
  RegistryClient::BodySink* sink = nullptr;
  bool sinkStarted = false;
  bool bodyTruncated = false;
  std::exception_ptr sinkError;
  bool inHeaders = true;
  // The stall rule: no byte either way for stallLimit ends the transfer.
  Clock::duration stallLimit{};
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool stalled = false;
};

// libcurl's own low-speed rule averages over several seconds, so a stall would be noticed well
// after the limit; this one counts from the last byte.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Transfer::Clock::now();
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastProgress = now;
    return 0;
  }
  if (now - t->lastProgress < t->stallLimit) return 0;
  t->stalled = true;
  return 1;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx).
    t->response.headers.clear();
    t->response.body.clear();
    t->bodyTruncated = false;
    t->inHeaders = true;
    auto firstSpace = line.find(' ');
    if (firstSpace != std::string_view::npos) {
      auto rest = line.substr(firstSpace + 1);
      t->response.status = std::atol(std::string(rest.substr(0, 3)).c_str());
      t->response.reason = rest.size() > 4 ? trim(rest.substr(4)) : "";
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
  } else if (trim(line).empty()) {
    t->inHeaders = false;
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.status == 200 && t->sink != nullptr) {
    try {
      if (!t->sinkStarted) {
        t->sinkStarted = true;
        t->sink->begin(t->response);
      }
      t->sink->write(data, n);
    } catch (...) {
      t->sinkError = std::current_exception();
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > kErrorBodyLimit) {
    t->bodyTruncated = true;
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

}  // namespace

HTTPResponse RegistryClient::send(const Request& request, bool tokenClient, BodySink* sink) {
  HandlePool& pool = tokenClient ? *tokenHandles_ : *registryHandles_;
  auto giveBack = [&pool](CURL* handle) { pool.give(handle); };
  std::unique_ptr<CURL, decltype(giveBack)> handle(pool.take(), giveBack);
  CURL* h = handle.get();
  Transfer transfer;
  transfer.sink = sink;
  transfer.response.url = request.url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  if (request.authorization) {
    headers = curl_slist_append(headers, ("Authorization: " + *request.authorization).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, (tokenClient ? tokenShare_ : registryShare_)->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "boxhaven-registry-client");
  // Registry requests follow redirects (blob storage lives elsewhere); token requests never do.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, tokenClient ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The proxy is chosen by our own environment rules; "" keeps libcurl from reading it too.
  std::string proxy = proxy_ ? "http://" + proxy_->host + ":" + std::to_string(proxy_->port) : "";
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (tls_.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A peer that stops sending (mid-body, before the headers, or while connecting) must not hold a
  // pull forever.
  const long stallSeconds = std::max<long>(1, static_cast<long>(limits_.stallTimeout.count()));
  transfer.stallLimit = std::chrono::seconds(stallSeconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stallSeconds);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);
  if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && transfer.stalled)) {
    throw TransportError{CURLE_OPERATION_TIMEDOUT,
                         "transfer stalled: no data for " + std::to_string(stallSeconds) + " s"};
  }
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') message += ": " + std::string(errbuf);
    throw TransportError{rc, message};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) transfer.response.status = status;
  if (transfer.response.reason.empty()) transfer.response.reason = standardPhrase(status);
  if (transfer.bodyTruncated) transfer.response.body.clear();
  if (sink != nullptr && status == 200 && !transfer.sinkStarted) sink->begin(transfer.response);
  return std::move(transfer.response);
}

namespace {

RegistryClientError statusError(const HTTPResponse& response) {
  return RegistryClientError::invalidStatus(response.url.empty() ? "unknown" : response.url,
                                            response.status, response.reason,
                                            errorReason(response, response.body.empty()));
}

}  // namespace

struct RegistryClient::Token {
  std::string token;
  std::optional<std::uint64_t> expiresIn;
  std::optional<std::string> issuedAt;
  std::optional<std::string> scope;

  bool validFor(const std::optional<std::string>& requested) const {
    if (!issuedAt) return false;
    auto issued = parseISO8601(*issuedAt);
    if (!issued) return false;
    auto elapsed = std::chrono::system_clock::now() - *issued;
    if (elapsed >= std::chrono::seconds(expiresIn.value_or(0))) return false;
    return requested && scope && *requested == *scope;
  }
};

RegistryClient::Token RegistryClient::fetchToken(const AuthenticateChallenge& challenge) {
  const std::string& realm = *challenge.realm;
  // Owned from creation: a refused endpoint throws between here and the request.
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, realm.c_str(), 0) != CURLUE_OK) {
    throw invalid("cannot create URL from " + realm);
  }
  checkTokenEndpoint(scheme_, host_, port_, realm);
  std::string realmHost;
  {
    char* part = nullptr;
    const CURLUcode got = curl_url_get(u.get(), CURLUPART_HOST, &part, 0);
    CurlText text(part);
    if (got == CURLUE_OK) realmHost = text.get();
  }
  auto addQuery = [&](const std::string& item) {
    curl_url_set(u.get(), CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  };
  addQuery("client_id=" + clientID_);
  addQuery("service=" + *challenge.service);
  if (challenge.scope) addQuery("scope=" + *challenge.scope);
  Request request;
  {
    char* part = nullptr;
    const CURLUcode got = curl_url_get(u.get(), CURLUPART_URL, &part, 0);
    CurlText text(part);
    if (got != CURLUE_OK) throw invalid("invalid url " + realm);
    request.url = text.get();
  }
  u.reset();
  if (authentication_) request.authorization = authentication_->token();

  MemorySink body(bufferSize_);
  HTTPResponse response;
  try {
    response = send(request, true, &body);
  } catch (const TransportError& e) {
    throw internal("token request to " + realmHost + " failed: " + e.message);
  }
  if (response.status >= 300 && response.status < 400) {
    throw RegistryClientError::insecureCredentialExchange("authorization server " + realmHost +
                                                          " redirected the token request");
  }
  if (!response.headerValues("www-authenticate").empty()) {
    throw RegistryClientError::insecureCredentialExchange(
        "authorization server " + realmHost + " issued its own authentication challenge");
  }
  if (response.status != 200) throw statusError(response);

  json doc;
  try {
    doc = json::parse(body.body);
  } catch (const json::exception& e) {
    throw DecodingError("", std::string("the given data was not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw DecodingError("", "expected an object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError(key, "expected a string");
    return it->get<std::string>();
  };
  auto token = text("token");
  if (!token) token = text("access_token");
  if (!token) throw internal("failed to fetch Bearer token");
  Token held;
  held.token = *token;
  if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) throw DecodingError("expires_in", "expected an unsigned number");
    held.expiresIn = it->get<std::uint64_t>();
  }
  held.issuedAt = text("issued_at");
  held.scope = challenge.scope;
  return held;
}

HTTPResponse RegistryClient::execute(Request request, BodySink* sink) {
  int attempts = 0;
  bool basicTried = false;
  std::optional<Token> token;
  const int tokenLimit = retryOptions_ ? retryOptions_->maxRetries : 3;
  for (;;) {
    HTTPResponse response;
    try {
      if (sink != nullptr) sink->reset();
      response = send(request, false, sink);
    } catch (const TransportError& e) {
      if (e.code == CURLE_COULDNT_RESOLVE_HOST || e.code == CURLE_COULDNT_RESOLVE_PROXY) {
        if (proxy_ && !proxy_->host.empty()) {
          throw internal("failed to resolve either repository hostname " + host_ +
                         " or proxy hostname " + proxy_->host);
        }
        throw internal("failed to resolve either repository hostname " + host_);
      }
      // A stall already cost the whole stall time; trying again would multiply it.
      if (retryOptions_ && attempts < retryOptions_->maxRetries &&
          e.code != CURLE_OPERATION_TIMEDOUT) {
        std::this_thread::sleep_for(retryOptions_->retryInterval);
        ++attempts;
        continue;
      }
      throw internal(request.method + " " + request.url + ": " + e.message);
    }

    if (scheme_ != "https" && !response.headerValues("www-authenticate").empty()) {
      throw RegistryClientError::insecureCredentialExchange(
          "registry " + host_ + " issued an authentication challenge over an insecure connection");
    }
    if (response.status != 401 && response.status != 403) {
      if (retryOptions_ && attempts < retryOptions_->maxRetries && retryOptions_->shouldRetry &&
          retryOptions_->shouldRetry(response)) {
        std::this_thread::sleep_for(retryOptions_->retryInterval);
        ++attempts;
        continue;
      }
      return response;
    }

    auto challenges = parseChallenges(response.headerValues("www-authenticate"));
    auto find = [&](const char* type) -> const AuthenticateChallenge* {
      for (const auto& c : challenges) {
        if (c.type == type) return &c;
      }
      return nullptr;
    };
    if (const auto* bearer = find("Bearer")) {
      if (scheme_ != "https") {
        throw RegistryClientError::insecureCredentialExchange(
            "registry " + host_ + " requested authentication over an insecure connection");
      }
      if (!bearer->realm) throw invalid("cannot parse realm from WWW-Authenticate header");
      if (!bearer->service) throw invalid("cannot parse service from WWW-Authenticate header");
      if (token && token->validFor(bearer->scope)) return response;
      // A token service that keeps handing out tokens the registry refuses would otherwise be
      // asked forever; token re-sends share the retry budget.
      if (attempts >= tokenLimit) return response;
      Token fetched;
      try {
        fetched = fetchToken(*bearer);
      } catch (const RegistryClientError& e) {
        if (e.kind() == RegistryClientError::Kind::invalidStatus &&
            (e.status() == 401 || e.status() == 403)) {
          throw RegistryClientError::invalidStatus(request.url, response.status, response.reason,
                                                   "access denied or wrong credentials");
        }
        throw;
      }
      request.authorization = "Bearer " + fetched.token;
      token = std::move(fetched);
      ++attempts;
      continue;
    }
    if (find("Basic") != nullptr && !basicTried &&
        dynamic_cast<const BasicAuthentication*>(authentication_.get()) != nullptr) {
      request.authorization = authentication_->token();
      basicTried = true;
      continue;
    }
    throw RegistryClientError::invalidStatus(request.url, response.status, response.reason,
                                             "access denied or wrong credentials");
  }
}

// ---- operations ----

Descriptor RegistryClient::resolve(const std::string& name, const std::string& tag) {
  Request request;
  request.method = "HEAD";
  request.url = baseURL() + "/v2/" + name + "/manifests/" + tag;
  request.headers.push_back(std::string("Accept: ") + kManifestAccept);
  auto response = execute(request, nullptr);
  if (response.status != 200) throw statusError(response);
  auto digest = response.header("docker-content-digest");
  if (!digest) throw invalid("missing required header Docker-Content-Digest");
  ParsedDigest::parse(*digest);
  auto type = response.header("content-type");
  if (!type) throw invalid("missing required header Content-Type");
  auto length = response.header("content-length");
  if (!length) throw invalid("missing required header Content-Length");
  auto size = parseDecimal(*length);
  if (!size) throw invalid("invalid Content-Length " + *length);
  Descriptor d;
  d.mediaType = *type;
  d.digest = *digest;
  d.size = *size;
  return d;
}

namespace {
std::string contentPath(const std::string& name, const Descriptor& descriptor) {
  // The digest is part of a URL path: only a well-formed one may get there.
  ParsedDigest::parse(descriptor.digest);
  const auto& t = descriptor.mediaType;
  bool manifest = t == MediaTypes::dockerManifest || t == MediaTypes::dockerManifestList ||
                  t == MediaTypes::imageManifest || t == MediaTypes::index;
  return "/v2/" + name + (manifest ? "/manifests/" : "/blobs/") + descriptor.digest;
}
}  // namespace

std::string RegistryClient::fetchData(const std::string& name, const Descriptor& descriptor) {
  if (descriptor.mediaType.empty()) {
    throw invalid("missing media type for descriptor " + descriptor.digest);
  }
  Request request;
  request.url = baseURL() + contentPath(name, descriptor);
  request.headers.push_back("Accept: " + descriptor.mediaType);
  MemorySink body(bufferSize_);
  auto response = execute(request, &body);
  if (response.status != 200) throw statusError(response);
  return std::move(body.body);
}

WriteResult RegistryClient::fetchBlob(const std::string& name, const Descriptor& descriptor,
                                      const std::filesystem::path& file,
                                      const ProgressHandler& progress) {
  Request request;
  request.url = baseURL() + contentPath(name, descriptor);
  if (!descriptor.mediaType.empty()) request.headers.push_back("Accept: " + descriptor.mediaType);
  FileSink sink(file, descriptor.digest, descriptor.size, limits_.freeSpaceReserve, progress);
  auto response = execute(request, &sink);
  if (response.status != 200) throw statusError(response);
  return sink.finish();
}

void RegistryClient::ping() {
  Request request;
  request.url = baseURL() + "/v2/";
  auto response = execute(request, nullptr);
  if (response.status != 200) throw statusError(response);
}

std::vector<std::string> RegistryClient::catalog(const std::optional<std::string>& prefix) {
  std::vector<std::string> out;
  std::optional<std::string> last;
  for (;;) {
    Request request;
    request.url = baseURL() + "/v2/_catalog?n=100";
    if (last) {
      std::unique_ptr<char, decltype(&curl_free)> escaped(
          curl_easy_escape(nullptr, last->c_str(), static_cast<int>(last->size())), curl_free);
      request.url += "&last=" + std::string(escaped.get());
    }
    MemorySink body(bufferSize_);
    auto response = execute(request, &body);
    if (response.status != 200) throw statusError(response);
    std::vector<std::string> page;
    try {
      auto doc = json::parse(body.body);
      for (const auto& name : doc.at("repositories")) {
        page.push_back(name.get<std::string>());
      }
    } catch (const json::exception& e) {
      throw DecodingError("repositories", e.what());
    }
    for (const auto& name : page) {
      if (!prefix || name.rfind(*prefix, 0) == 0) out.push_back(name);
    }
    auto link = response.header("link");
    // Another page exists only while the registry says so and it moves forward.
    if (!link || link->find("rel=\"next\"") == std::string::npos || page.empty() ||
        (last && page.back() <= *last)) {
      return out;
    }
    last = page.back();
  }
}

Index RegistryClient::referrers(const std::string& name, const std::string& digest,
                                const std::optional<std::string>& artifactType) {
  ParsedDigest::parse(digest);
  Request request;
  request.url = baseURL() + "/v2/" + name + "/referrers/" + digest;
  if (artifactType) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, artifactType->c_str(), static_cast<int>(artifactType->size())),
        curl_free);
    request.url += "?artifactType=" + std::string(escaped.get());
  }
  request.headers.push_back("Accept: " + std::string(MediaTypes::index));
  MemorySink body(bufferSize_);
  auto response = execute(request, &body);
  if (response.status != 200) throw statusError(response);
  return decodeJSON<Index>(body.body);
}

}  // namespace boxhaven::oci
