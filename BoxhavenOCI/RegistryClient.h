// A client of the OCI distribution ("/v2/") API on libcurl: resolving tags, fetching documents
// and blobs, and Bearer/Basic authentication that never hands credentials to an insecure or
// foreign endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BoxhavenOCI/ContentStore.h"
#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven::oci {

/// One progress report item.
struct ProgressEvent {
  enum class Kind { addItems, addTotalItems, addSize, addTotalSize };
  Kind kind;
  std::int64_t value;
};
/// Receives batches of progress events; may be called from several threads at once.
using ProgressHandler = std::function<void(const std::vector<ProgressEvent>&)>;

/// Trust roots for TLS. Without a CA file the system's default roots are used.
struct TLSConfiguration {
  std::optional<std::string> caFile;

  /// The CA file named by SSL_CERT_FILE, CURL_CA_BUNDLE or REQUESTS_CA_BUNDLE (first set wins).
  static TLSConfiguration fromEnvironment();
};

/// Supplies the full value of an "Authorization" header.
class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual std::string token() const = 0;
};

/// "Basic " + base64(username ":" password).
class BasicAuthentication : public Authentication {
 public:
  BasicAuthentication(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  std::string token() const override;
  const std::string& username() const { return username_; }

 private:
  std::string username_;
  std::string password_;
};

/// A received HTTP response: final status, headers (names lower-cased), and, unless it was
/// streamed elsewhere, its body.
struct HTTPResponse {
  long status = 0;
  std::string reason;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

struct RetryOptions {
  int maxRetries = 3;
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(1);
  std::function<bool(const HTTPResponse&)> shouldRetry = [](const HTTPResponse& r) {
    return r.status >= 500;
  };
};

/// What one pull may cost. The defaults suit real registries; tests shorten them.
struct TransferLimits {
  /// A transfer (or connection attempt) that moves no bytes for this long fails.
  std::chrono::seconds stallTimeout{60};
  /// Descriptors that declare more bytes than this are refused before anything is downloaded.
  std::int64_t maxDescriptorSize = std::int64_t{64} << 30;
  /// A download stops once the free space of the filesystem it writes to would fall below this.
  std::uint64_t freeSpaceReserve = std::uint64_t{1} << 30;
};

/// The registry client's own errors.
class RegistryClientError : public std::runtime_error {
 public:
  enum class Kind { invalidStatus, insecureCredentialExchange };

  static RegistryClientError invalidStatus(std::string url, long status, std::string phrase,
                                           std::optional<std::string> reason);
  static RegistryClientError insecureCredentialExchange(const std::string& message);

  Kind kind() const { return kind_; }
  long status() const { return status_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  RegistryClientError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
  std::string url_;
  long status_ = 0;
  std::optional<std::string> reason_;
};

/// A parsed "WWW-Authenticate" challenge.
struct AuthenticateChallenge {
  std::string type;
  std::optional<std::string> realm;
  std::optional<std::string> service;
  std::optional<std::string> scope;
  std::optional<std::string> error;
};

/// One challenge per scheme word from all header values; later ones replace earlier ones.
std::vector<AuthenticateChallenge> parseChallenges(const std::vector<std::string>& headerValues);

/// The last two labels of a DNS name, lower-cased; none for IP addresses, ports and single labels.
std::optional<std::string> registrableDomain(std::string_view host);

/// Refuses a token endpoint that is not https on both sides or not next to the registry. Throws
/// RegistryClientError insecureCredentialExchange.
void checkTokenEndpoint(const std::string& registryScheme, const std::string& registryHost,
                        std::optional<int> registryPort, const std::string& realm);

/// The HTTP proxy for a registry, from HTTP(S)_PROXY / NO_PROXY and their lower-case forms.
struct ProxySetting {
  std::string host;
  int port = 80;
};
std::optional<ProxySetting> proxyFromEnvironment(const std::string& scheme,
                                                 const std::string& host);

/// What the image import needs from a content source.
class ContentClient {
 public:
  virtual ~ContentClient() = default;
  /// A document's bytes (at most 4 MiB).
  virtual std::string fetchData(const std::string& name, const Descriptor& descriptor) = 0;
  /// Streams a blob into `file` (created or truncated) and returns its size and SHA-256. Stops
  /// with an error once the filesystem of `file` would keep less free space than the reserve.
  virtual WriteResult fetchBlob(const std::string& name, const Descriptor& descriptor,
                                const std::filesystem::path& file,
                                const ProgressHandler& progress) = 0;

  template <class T>
  T fetch(const std::string& name, const Descriptor& descriptor) {
    return decodeJSON<T>(fetchData(name, descriptor));
  }
};

/// Talks to one registry. Safe to use from several threads at once. Every request fails with a
/// "transfer stalled" error once it moves no bytes for the limits' stall timeout; a stalled
/// transfer is not retried.
class RegistryClient : public ContentClient {
 public:
  static constexpr std::size_t kDefaultBufferSize = 4 * 1024 * 1024;

  /// From a reference text (never normalised); "http" when insecure, else "https".
  RegistryClient(const std::string& reference, bool insecure,
                 std::shared_ptr<const Authentication> auth, TLSConfiguration tls,
                 TransferLimits limits = {});
  /// From explicit parts.
  RegistryClient(std::string host, std::string scheme, std::optional<int> port,
                 std::shared_ptr<const Authentication> auth, std::string clientID,
                 std::optional<RetryOptions> retryOptions, std::size_t bufferSize,
                 TLSConfiguration tls, TransferLimits limits = {});
  ~RegistryClient() override;
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  /// HEAD on the manifest; the descriptor is built from the response headers.
  Descriptor resolve(const std::string& name, const std::string& tag);
  std::string fetchData(const std::string& name, const Descriptor& descriptor) override;
  WriteResult fetchBlob(const std::string& name, const Descriptor& descriptor,
                        const std::filesystem::path& file,
                        const ProgressHandler& progress) override;
  /// GET /v2/; throws on a non-success answer.
  void ping();
  /// Repository names from /v2/_catalog (all pages), those starting with `prefix` when given.
  std::vector<std::string> catalog(const std::optional<std::string>& prefix = std::nullopt);
  /// The referrers index of a manifest, optionally filtered by artifact type.
  Index referrers(const std::string& name, const std::string& digest,
                  const std::optional<std::string>& artifactType = std::nullopt);

  const std::string& host() const { return host_; }
  const std::string& scheme() const { return scheme_; }
  std::optional<int> port() const { return port_; }
  const std::optional<ProxySetting>& proxy() const { return proxy_; }
  const TransferLimits& limits() const { return limits_; }

 private:
  struct Shared;
  class HandlePool;
  struct Request;

 public:
  /// Receives the body of a successful response (internal).
  class BodySink;

 private:
  HTTPResponse execute(Request request, BodySink* sink);
  HTTPResponse send(const Request& request, bool tokenClient, BodySink* sink);
  struct Token;
  Token fetchToken(const AuthenticateChallenge& challenge);
  std::string baseURL() const;

  std::string host_;
  std::string scheme_;
  std::optional<int> port_;
  std::shared_ptr<const Authentication> authentication_;
  std::string clientID_;
  std::optional<RetryOptions> retryOptions_;
  std::size_t bufferSize_;
  TLSConfiguration tls_;
  std::optional<ProxySetting> proxy_;
  TransferLimits limits_;
  // DNS and TLS sessions are shared between transfers; connections never are: each handle in a
  // pool keeps its own connection cache and serves one transfer at a time.
  std::unique_ptr<Shared> registryShare_;
  std::unique_ptr<Shared> tokenShare_;
  std::unique_ptr<HandlePool> registryHandles_;
  std::unique_ptr<HandlePool> tokenHandles_;
};

}  // namespace boxhaven::oci
