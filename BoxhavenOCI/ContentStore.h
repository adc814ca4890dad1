// The content-addressed blob store: one file per blob under blobs/sha256, filled only through
// ingest sessions that are committed atomically under the store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven::oci {

/// A fresh random UUID in canonical upper-case text form.
std::string newUUID();

/// One stored blob.
class Content {
 public:
  virtual ~Content() = default;
  virtual const std::filesystem::path& path() const = 0;
  /// SHA-256 of the bytes.
  virtual SHA256Digest digest() = 0;
  virtual std::uint64_t size() = 0;
  /// All bytes; throws invalidArgument above the document limit (4 MiB).
  virtual std::string data() = 0;
  /// Up to `length` bytes from `offset` (0 = to the end); nullopt when nothing could be read.
  virtual std::optional<std::string> data(std::uint64_t offset, std::uint64_t length) = 0;

  /// data() decoded as a JSON document of type T; throws DecodingError.
  template <class T>
  T decode() {
    return decodeJSON<T>(data());
  }
};

/// Names of deleted blobs and the bytes they held.
struct DeleteResult {
  std::vector<std::string> deleted;
  std::uint64_t freedBytes = 0;
};

struct IngestSession {
  std::string id;
  std::filesystem::path ingestDir;
};

/// A content store. All operations are safe to call from several threads.
class ContentStore {
 public:
  virtual ~ContentStore() = default;
  /// The blob with that digest ("sha256:<hex>" or bare hex), or null when absent. Throws
  /// invalidArgument on a malformed digest.
  virtual std::shared_ptr<Content> get(std::string_view digest) = 0;
  virtual DeleteResult deleteDigests(const std::vector<std::string>& digests) = 0;
  /// Deletes every blob not named in `keeping` (with or without "sha256:").
  virtual DeleteResult deleteKeeping(const std::vector<std::string>& keeping) = 0;
  /// Opens a session, runs body with its folder, commits; returns the committed names.
  virtual std::vector<std::string> ingest(
      const std::function<void(const std::filesystem::path&)>& body) = 0;
  virtual IngestSession newIngestSession() = 0;
  /// Moves the session's blobs into the store; throws internalError for an unknown id.
  virtual std::vector<std::string> completeIngestSession(const std::string& id) = 0;
  /// Discards the session's folder; unknown ids are ignored.
  virtual void cancelIngestSession(const std::string& id) = 0;
  virtual std::uint64_t totalAllocatedSize() = 0;

  /// get() decoded as T, or nullopt when the blob is absent.
  template <class T>
  std::optional<T> getDecoded(std::string_view digest) {
    auto content = get(digest);
    if (!content) return std::nullopt;
    return content->template decode<T>();
  }
};

/// A blob file opened once, read-only, never through a final symlink.
class LocalContent : public Content {
 public:
  static constexpr std::uint64_t maxDecodedSize = 4 * 1024 * 1024;

  /// Throws BoxhavenError notFound when the file cannot be opened, internalError when it is not
  /// a regular file or cannot be examined.
  explicit LocalContent(std::filesystem::path path);
  ~LocalContent() override;
  LocalContent(const LocalContent&) = delete;
  LocalContent& operator=(const LocalContent&) = delete;

  const std::filesystem::path& path() const override { return path_; }
  SHA256Digest digest() override;
  std::uint64_t size() override;
  std::string data() override;
  std::optional<std::string> data(std::uint64_t offset, std::uint64_t length) override;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::mutex mutex_;  // guards the file offset of fd_
};

/// The store on a local folder: base/ingest/<session>/ and base/blobs/sha256/<hex>.
class LocalContentStore : public ContentStore {
 public:
  /// Creates the folders; throws the file-system error on failure.
  explicit LocalContentStore(std::filesystem::path base);

  std::shared_ptr<Content> get(std::string_view digest) override;
  DeleteResult deleteDigests(const std::vector<std::string>& digests) override;
  DeleteResult deleteKeeping(const std::vector<std::string>& keeping) override;
  std::vector<std::string> ingest(
      const std::function<void(const std::filesystem::path&)>& body) override;
  IngestSession newIngestSession() override;
  std::vector<std::string> completeIngestSession(const std::string& id) override;
  void cancelIngestSession(const std::string& id) override;
  std::uint64_t totalAllocatedSize() override;

  const std::filesystem::path& basePath() const { return basePath_; }
  const std::filesystem::path& blobPath() const { return blobPath_; }
  const std::filesystem::path& ingestPath() const { return ingestPath_; }

 private:
  DeleteResult deletePaths(const std::vector<std::filesystem::path>& paths);

  std::filesystem::path basePath_;
  std::filesystem::path ingestPath_;
  std::filesystem::path blobPath_;
  std::mutex lock_;           // held while blobs move into or out of blobPath_
  std::mutex sessionsMutex_;  // guards activeIngestSessions_
  std::set<std::string> activeIngestSessions_;
};

struct WriteResult {
  std::int64_t size = 0;
  SHA256Digest digest;
};

/// Writes files named by their SHA-256 into a folder.
class ContentWriter {
 public:
  /// Throws internalError when `base` is not an existing folder.
  explicit ContentWriter(std::filesystem::path base);

  /// Writes the bytes to base/<hex>, replacing a file of that name.
  WriteResult write(std::string_view data);
  /// Encodes the record as sorted-key JSON and writes it.
  template <class T>
  WriteResult create(const T& value) {
    return write(encodeJSON(value, true));
  }
  /// Copies a file to base/<hex> through a temporary name; an existing target is kept.
  WriteResult createFromFile(const std::filesystem::path& file);

  /// Streams `source` into a new file `destination` (created exclusively), hashing on the way.
  static WriteResult copy(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

 private:
  std::filesystem::path base_;
};

}  // namespace boxhaven::oci
