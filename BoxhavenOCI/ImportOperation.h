// Copies a whole image (root document and everything below it that a platform filter lets
// through) from a content source into one ingest session folder, verifying every blob.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "BoxhavenOCI/ContentStore.h"
#include "BoxhavenOCI/RegistryClient.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven::oci {

class ImportOperation {
 public:
  static constexpr std::int64_t kStreamThreshold = 1024 * 1024;

  /// `name` is the repository path as the registry knows it. `limits` bounds what a descriptor
  /// may declare (its maxDescriptorSize); the client applies the rest.
  ImportOperation(std::string name, std::shared_ptr<ContentStore> contentStore,
                  ContentClient& client, std::filesystem::path ingestDir,
                  ProgressHandler progress = nullptr, int maxConcurrentDownloads = 3,
                  TransferLimits limits = {});

  /// Downloads level by level from `root`; returns the descriptor to record as the image's root
  /// (an index; one is synthesised for a single-manifest image). Throws internalError on digest
  /// mismatches and missing documents, unsupported when a single manifest's platform is rejected,
  /// invalidArgument for a descriptor larger than the limit or negative, and passes registry,
  /// file and thread-creation errors through.
  Descriptor importImage(const Descriptor& root, const PlatformMatcher& matcher);

 private:
  void download(const Descriptor& descriptor);
  std::string readDocument(const Descriptor& descriptor);
  Descriptor synthesizeIndex(const Descriptor& root, const PlatformMatcher& matcher);
  void report(std::vector<ProgressEvent> events) const;

  std::string name_;
  std::shared_ptr<ContentStore> contentStore_;
  ContentClient& client_;
  std::filesystem::path ingestDir_;
  ProgressHandler progress_;
  int maxConcurrentDownloads_;
  TransferLimits limits_;
};

}  // namespace boxhaven::oci
