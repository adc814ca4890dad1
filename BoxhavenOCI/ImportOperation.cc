#include "BoxhavenOCI/ImportOperation.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {
namespace fs = std::filesystem;

namespace {

BoxhavenError internal(std::string message) {
  return BoxhavenError(BoxhavenError::Code::internalError, std::move(message));
}

// Moves `temp` to `target` unless a file of that name exists already; `temp` is gone afterwards.
void publish(const fs::path& temp, const fs::path& target) {
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    std::system_error err(errno, std::generic_category(), "link(" + target.string() + ")");
    ::unlink(temp.c_str());
    throw err;
  }
  ::unlink(temp.c_str());
}

// Runs tasks 0..count-1 with at most `width` at once; the first failure stops new tasks from
// starting and is rethrown once the running ones have finished. A worker thread that cannot be
// created is such a failure too: the workers already started finish their task and are joined,
// so the error reaches the caller instead of ending the process.
void runLimited(std::size_t count, int width, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::mutex errorMutex;
  std::exception_ptr firstError;  // guarded by errorMutex
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;
      auto i = next.fetch_add(1);
      if (i >= count) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed.store(true);
      }
    }
  };
  auto threads = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, width)));
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    {
      std::lock_guard lock(errorMutex);
      if (!firstError) firstError = std::current_exception();
    }
    failed.store(true);
  }
  if (!failed.load()) worker();
  for (auto& t : pool) t.join();
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace

ImportOperation::ImportOperation(std::string name, std::shared_ptr<ContentStore> contentStore,
                                 ContentClient& client, fs::path ingestDir,
                                 ProgressHandler progress, int maxConcurrentDownloads,
                                 TransferLimits limits)
    : name_(std::move(name)),
      contentStore_(std::move(contentStore)),
      client_(client),
      ingestDir_(std::move(ingestDir)),
      progress_(std::move(progress)),
      maxConcurrentDownloads_(maxConcurrentDownloads),
      limits_(limits) {}

void ImportOperation::report(std::vector<ProgressEvent> events) const {
  if (progress_) progress_(events);
}

void ImportOperation::download(const Descriptor& descriptor) {
  auto encoded = ParsedDigest::parse(descriptor.digest).encoded;
  // The size comes from a document the registry wrote; a body that large would only fill the
  // disk before its digest could fail.
  if (descriptor.size < 0 || descriptor.size > limits_.maxDescriptorSize) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "descriptor " + descriptor.digest + " declares " +
                            std::to_string(descriptor.size) + " bytes, outside 0 to the " +
                            std::to_string(limits_.maxDescriptorSize) + " byte limit");
  }
  auto target = ingestDir_ / encoded;

  if (auto existing = contentStore_->get(descriptor.digest)) {
    auto temp = ingestDir_ / newUUID();
    auto copied = ContentWriter::copy(existing->path(), temp);
    // A damaged store blob must not be carried into a new image.
    if (copied.digest.digestString() != descriptor.digest) {
      ::unlink(temp.c_str());
      throw internal("digest mismatch");
    }
    publish(temp, target);
    report({{ProgressEvent::Kind::addSize, descriptor.size}, {ProgressEvent::Kind::addItems, 1}});
    return;
  }

  if (descriptor.size > kStreamThreshold) {
    auto temp = ingestDir_ / newUUID();
    WriteResult result;
    try {
      result = client_.fetchBlob(name_, descriptor, temp, progress_);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    if (result.digest.digestString() != descriptor.digest) {
      ::unlink(temp.c_str());
      throw internal("digest mismatch");
    }
    publish(temp, target);
    report({{ProgressEvent::Kind::addItems, 1}});
    return;
  }

  auto data = client_.fetchData(name_, descriptor);
  auto digest = SHA256Hasher::hash(data);
  if (digest.digestString() != descriptor.digest) throw internal("digest mismatch");
  ContentWriter(ingestDir_).write(data);
  report({{ProgressEvent::Kind::addSize, descriptor.size}, {ProgressEvent::Kind::addItems, 1}});
}

std::string ImportOperation::readDocument(const Descriptor& descriptor) {
  if (!ParsedDigest::isValid(descriptor.digest)) {
    throw internal("cannot fetch content with digest " + descriptor.digest);
  }
  if (auto content = contentStore_->get(descriptor.digest)) return content->data();
  auto path = ingestDir_ / validatedDigestEncoding(descriptor.digest);
  try {
    LocalContent content(path);
    return content.data();
  } catch (const BoxhavenError& e) {
    if (e.isCode(BoxhavenError::Code::notFound)) {
      throw internal("cannot fetch content with digest " + descriptor.digest);
    }
    throw;
  }
}

Descriptor ImportOperation::importImage(const Descriptor& root, const PlatformMatcher& matcher) {
  std::vector<Descriptor> level{root};
  std::set<std::string> seen{root.digest};
  report({{ProgressEvent::Kind::addTotalSize, root.size}, {ProgressEvent::Kind::addTotalItems, 1}});
  while (!level.empty()) {
    runLimited(level.size(), maxConcurrentDownloads_, [&](std::size_t i) { download(level[i]); });

    std::vector<Descriptor> contributed;
    for (const auto& d : level) {
      if (isIndexMediaType(d.mediaType)) {
        auto index = decodeJSON<Index>(readDocument(d));
        contributed.insert(contributed.end(), index.manifests.begin(), index.manifests.end());
      } else if (isManifestMediaType(d.mediaType)) {
        auto manifest = decodeJSON<Manifest>(readDocument(d));
        contributed.push_back(manifest.config);
        contributed.insert(contributed.end(), manifest.layers.begin(), manifest.layers.end());
      }
    }
    std::vector<Descriptor> next;
    std::int64_t total = 0;
    for (auto& d : filterPlatforms(matcher, contributed)) {
      if (!seen.insert(d.digest).second) continue;
      total += d.size;
      next.push_back(std::move(d));
    }
    if (!next.empty()) {
      report({{ProgressEvent::Kind::addTotalSize, total},
              {ProgressEvent::Kind::addTotalItems, static_cast<std::int64_t>(next.size())}});
    }
    level = std::move(next);
  }
  if (isIndexMediaType(root.mediaType)) return root;
  return synthesizeIndex(root, matcher);
}

Descriptor ImportOperation::synthesizeIndex(const Descriptor& root,
                                            const PlatformMatcher& matcher) {
  if (!isManifestMediaType(root.mediaType)) {
    throw internal("failed to create index for descriptor " + root.digest + ", media type " +
                   root.mediaType);
  }
  auto manifest = decodeJSON<Manifest>(readDocument(root));
  std::vector<Platform> platforms;
  const auto& configType = manifest.config.mediaType;
  if (configType == MediaTypes::imageConfig || configType == MediaTypes::dockerImageConfig) {
    auto config = decodeJSON<oci::Image>(readDocument(manifest.config));
    platforms.emplace_back(config.architecture, config.os, config.osVersion, config.osFeatures,
                           config.variant);
  }
  if (platforms.size() != 1) {
    std::string list;
    for (const auto& p : platforms) list += (list.empty() ? "" : ", ") + p.description();
    throw internal("descriptor " + root.mediaType + " with digest " + root.digest +
                   " does not list any supported platform or supports more than one platform, "
                   "supported platforms: " +
                   list);
  }
  for (const auto& p : platforms) {
    if (!matcher(p)) {
      throw BoxhavenError(BoxhavenError::Code::unsupported,
                          "image " + name_ + " does not support required platforms");
    }
  }
  Descriptor entry = root;
  entry.platform = platforms.front();
  Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(MediaTypes::index);
  index.manifests = {entry};
  index.annotations = Annotations{{std::string(AnnotationKeys::boxhavenIndexIndirect), "true"}};
  auto written = ContentWriter(ingestDir_).create(index);
  Descriptor out;
  out.mediaType = std::string(MediaTypes::index);
  out.digest = written.digest.digestString();
  out.size = written.size;
  return out;
}

}  // namespace boxhaven::oci
