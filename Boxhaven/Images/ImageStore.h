// The local image catalogue: reference texts mapped to the root index of each image in
// state.json, all content in one content store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BoxhavenOCI/ContentStore.h"
#include "BoxhavenOCI/RegistryClient.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven {

/// A handle on one stored image. Every call reads the documents it needs from the content store.
class Image {
 public:
  struct Description {
    std::string reference;
    oci::Descriptor descriptor;  // of the root index
  };

  Image(std::shared_ptr<oci::ContentStore> contentStore, Description description);

  const std::string& reference() const { return description_.reference; }
  const oci::Descriptor& descriptor() const { return description_.descriptor; }
  const std::string& digest() const { return description_.descriptor.digest; }
  const std::string& mediaType() const { return description_.descriptor.mediaType; }

  /// The root index; notFound "content with digest <digest>" when its blob is missing.
  oci::Index index() const;
  /// The manifest of the first index entry whose platform equals `platform`; unsupported
  /// "platform <p>" when none matches, notFound when the blob is missing.
  oci::Manifest manifest(const oci::Platform& platform) const;
  /// The manifest descriptor for `platform`; invalidArgument "unsupported platform <p>".
  oci::Descriptor descriptorFor(const oci::Platform& platform) const;
  /// The image configuration for `platform`.
  oci::Image config(const oci::Platform& platform) const;
  /// Bare hex digests this image keeps alive (root, manifests, configs, layers).
  std::vector<std::string> referencedDigests() const;
  /// A blob of this image; internalError when the image does not reference it.
  std::shared_ptr<oci::Content> getContent(const std::string& digest) const;
  /// Blobs of this image, in the order asked, with the image's documents read once for all
  /// of them; errors as getContent, for the first digest that fails.
  std::vector<std::shared_ptr<oci::Content>> getContents(
      const std::vector<std::string>& digests) const;

 private:
  std::shared_ptr<oci::ContentStore> contentStore_;
  Description description_;
};

/// Options of an explicit pull.
struct PullOptions {
  std::optional<oci::Platform> platform;  // none: every platform of the index
  bool insecure = false;                  // plain HTTP
  std::shared_ptr<const oci::Authentication> auth;
  oci::ProgressHandler progress;
  int maxConcurrentDownloads = 3;
  /// Trust roots; none means the environment's (SSL_CERT_FILE, ...).
  std::optional<oci::TLSConfiguration> tls;
  /// Stall time, descriptor ceiling and free-space reserve of the downloads.
  oci::TransferLimits limits;
};

class ImageStore {
 public:
  /// Reads and writes state.json under a root folder; every call reads the file afresh.
  class ReferenceManager {
   public:
    explicit ReferenceManager(std::filesystem::path root);
    /// The catalogue; a missing file is empty. Entries that are not descriptors are skipped.
    /// Throws internalError "failed to load image state ..." when the file is unreadable.
    std::map<std::string, oci::Descriptor> load();
    /// Replaces state.json atomically.
    void save(const std::map<std::string, oci::Descriptor>& images);
    /// notFound "image <reference> not found".
    Image::Description get(const std::string& reference);

   private:
    std::filesystem::path path_;
    std::mutex mutex_;  // serialises file access of this process
  };

  /// Creates the root folder; uses `contentStore` or a LocalContentStore on root/content.
  explicit ImageStore(std::filesystem::path root,
                      std::shared_ptr<oci::ContentStore> contentStore = nullptr);

  /// Looks the exact text up; when absent and `pull` is set, pulls it with `options` (by default
  /// every platform over https without credentials) and names it.
  Image get(const std::string& reference, bool pull, const PullOptions& options = {});
  /// Pulls whether or not the reference is present, then names it.
  Image pull(const std::string& reference, const PullOptions& options = {});
  Image create(const Image::Description& description);
  /// Names the image of `existing` also as `newReference` (which must parse).
  Image tag(const std::string& existing, const std::string& newReference);
  /// Removes the name (an absent one is fine); with cleanup, collects garbage as well.
  oci::DeleteResult remove(const std::string& reference, bool performCleanup);
  std::vector<Image> list();
  /// Deletes blobs no image references.
  oci::DeleteResult cleanUpOrphanedBlobs();
  std::uint64_t calculateOrphanedBlobsSize();

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<oci::ContentStore>& contentStore() const { return contentStore_; }

 private:
  std::vector<std::string> referencedDigestsOfAll();
  oci::DeleteResult collectGarbage();

  std::filesystem::path path_;
  std::shared_ptr<oci::ContentStore> contentStore_;
  ReferenceManager referenceManager_;
  std::mutex lock_;  // serialises catalogue changes with their commits and garbage collection
};

}  // namespace boxhaven
