#include "Boxhaven/Images/ImageStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/ImportOperation.h"
#include "BoxhavenOCI/Reference.h"

namespace boxhaven {
namespace fs = std::filesystem;
using Code = BoxhavenError::Code;

namespace {

constexpr const char* kStateFile = "state.json";

std::system_error sysError(const std::string& call, const fs::path& arg) {
  return std::system_error(errno, std::generic_category(), call + "(" + arg.string() + ")");
}

BoxhavenError missingContent(const std::string& digest) {
  return BoxhavenError(Code::notFound, "content with digest " + digest);
}

// Writes a file beside its target, flushes it to disk and renames it over the target.
void writeAtomically(const fs::path& target, const std::string& data) {
  auto temp = target;
  temp += "." + oci::newUUID() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw sysError("open", temp);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = sysError("write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      throw err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = sysError("fsync", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    throw err;
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto err = sysError("rename", temp);
    ::unlink(temp.c_str());
    throw err;
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Serialises catalogue changes within this process (the mutex) and with other processes working
// on the same store, such as the maintenance tool next to the helper (flock on the root folder,
// which adds no file to the layout).
class CatalogLock {
 public:
  CatalogLock(std::mutex& mutex, const fs::path& root) : guard_(mutex) {
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw sysError("open", root);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      auto err = sysError("flock", root);
      ::close(fd_);
      throw err;
    }
  }
  ~CatalogLock() { ::close(fd_); }
  CatalogLock(const CatalogLock&) = delete;
  CatalogLock& operator=(const CatalogLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

// ---- Image ----

Image::Image(std::shared_ptr<oci::ContentStore> contentStore, Description description)
    : contentStore_(std::move(contentStore)), description_(std::move(description)) {}

oci::Index Image::index() const {
  auto index = contentStore_->getDecoded<oci::Index>(digest());
  if (!index) throw missingContent(digest());
  return *index;
}

oci::Descriptor Image::descriptorFor(const oci::Platform& platform) const {
  for (const auto& d : index().manifests) {
    if (d.platform && *d.platform == platform) return d;
  }
  throw BoxhavenError(Code::invalidArgument, "unsupported platform " + platform.description());
}

oci::Manifest Image::manifest(const oci::Platform& platform) const {
  for (const auto& d : index().manifests) {
    if (!d.platform || !(*d.platform == platform)) continue;
    auto manifest = contentStore_->getDecoded<oci::Manifest>(d.digest);
    if (!manifest) throw missingContent(d.digest);
    return *manifest;
  }
  throw BoxhavenError(Code::unsupported, "platform " + platform.description());
}

oci::Image Image::config(const oci::Platform& platform) const {
  auto m = manifest(platform);
  auto config = contentStore_->getDecoded<oci::Image>(m.config.digest);
  if (!config) throw missingContent(m.config.digest);
  return *config;
}

std::vector<std::string> Image::referencedDigests() const {
  std::vector<std::string> out{oci::validatedDigestEncoding(digest())};
  for (const auto& d : index().manifests) {
    if (!oci::ParsedDigest::isValid(d.digest)) continue;
    out.push_back(oci::validatedDigestEncoding(d.digest));
    std::optional<oci::Manifest> manifest;
    try {
      manifest = contentStore_->getDecoded<oci::Manifest>(d.digest);
    } catch (const oci::DecodingError&) {
      continue;
    }
    if (!manifest) continue;
    std::vector<const oci::Descriptor*> parts{&manifest->config};
    for (const auto& layer : manifest->layers) parts.push_back(&layer);
    for (const auto* p : parts) {
      if (oci::ParsedDigest::isValid(p->digest)) {
        out.push_back(oci::validatedDigestEncoding(p->digest));
      }
    }
  }
  return out;
}

std::shared_ptr<oci::Content> Image::getContent(const std::string& wanted) const {
  return getContents({wanted}).front();
}

std::vector<std::shared_ptr<oci::Content>> Image::getContents(
    const std::vector<std::string>& digests) const {
  const std::vector<std::string> referencedList = referencedDigests();
  const std::unordered_set<std::string> referenced(referencedList.begin(), referencedList.end());
  // A manifest may list one blob many times; it is looked up once.
  std::unordered_map<std::string, std::shared_ptr<oci::Content>> found;
  std::vector<std::shared_ptr<oci::Content>> out;
  out.reserve(digests.size());
  for (const std::string& wanted : digests) {
    auto encoded = oci::validatedDigestEncoding(wanted);
    auto it = found.find(encoded);
    if (it == found.end()) {
      if (!referenced.contains(encoded)) {
        throw BoxhavenError(Code::internalError,
                            "image " + reference() + " does not reference digest " + wanted);
      }
      auto content = contentStore_->get(encoded);
      if (!content) throw missingContent(wanted);
      it = found.emplace(encoded, std::move(content)).first;
    }
    out.push_back(it->second);
  }
  return out;
}

// ---- ReferenceManager ----

ImageStore::ReferenceManager::ReferenceManager(fs::path root) : path_(std::move(root)) {
  fs::create_directories(path_);
}

std::map<std::string, oci::Descriptor> ImageStore::ReferenceManager::load() {
  std::lock_guard lock(mutex_);
  std::map<std::string, oci::Descriptor> images;
  auto file = path_ / kStateFile;
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      if (errno == ENOENT || !fs::exists(file)) return images;
      throw sysError("open", file);
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) throw std::runtime_error("state is not a JSON object");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      try {
        images.emplace(it.key(), oci::decodeJSON<oci::Descriptor>(it.value().dump()));
      } catch (const oci::DecodingError&) {
        // An entry that does not decode is dropped; the others stay usable.
      }
    }
  } catch (const std::exception& e) {
    throw BoxhavenError(Code::internalError, std::string("failed to load image state ") + e.what());
  }
  return images;
}

void ImageStore::ReferenceManager::save(const std::map<std::string, oci::Descriptor>& images) {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [reference, descriptor] : images) {
    doc[reference] = nlohmann::ordered_json::parse(oci::encodeJSON(descriptor));
  }
  writeAtomically(path_ / kStateFile, doc.dump());
}

Image::Description ImageStore::ReferenceManager::get(const std::string& reference) {
  auto images = load();
  auto it = images.find(reference);
  if (it == images.end()) throw BoxhavenError(Code::notFound, "image " + reference + " not found");
  return {it->first, it->second};
}

// ---- ImageStore ----

ImageStore::ImageStore(fs::path root, std::shared_ptr<oci::ContentStore> contentStore)
    : path_((fs::create_directories(root), root)),
      contentStore_(contentStore ? std::move(contentStore)
                                 : std::make_shared<oci::LocalContentStore>(root / "content")),
      referenceManager_(path_) {}

Image ImageStore::get(const std::string& reference, bool pull, const PullOptions& options) {
  try {
    return Image(contentStore_, referenceManager_.get(reference));
  } catch (const BoxhavenError& e) {
    if (!e.isCode(Code::notFound) || !pull) throw;
  }
  return this->pull(reference, options);
}

Image ImageStore::pull(const std::string& reference, const PullOptions& options) {
  auto matcher = oci::createPlatformMatcher(options.platform);
  oci::RegistryClient client(reference, options.insecure, options.auth,
                             options.tls.value_or(oci::TLSConfiguration::fromEnvironment()),
                             options.limits);
  auto ref = oci::Reference::parse(reference);
  std::string tagOrDigest;
  if (ref.tag()) {
    tagOrDigest = *ref.tag();
  } else if (ref.digest()) {
    tagOrDigest = *ref.digest();
  } else {
    throw BoxhavenError(Code::invalidArgument,
                        "invalid tag/digest for image reference " + reference);
  }
  auto root = client.resolve(ref.path(), tagOrDigest);
  // A digest reference pins the content: the registry must hand back exactly that document.
  if (ref.digest() && root.digest != *ref.digest()) {
    throw BoxhavenError(Code::internalError, "digest mismatch");
  }
  auto session = contentStore_->newIngestSession();
  try {
    oci::ImportOperation operation(ref.path(), contentStore_, client, session.ingestDir,
                                   options.progress, options.maxConcurrentDownloads,
                                   options.limits);
    auto indexDescriptor = operation.importImage(root, matcher);
    CatalogLock lock(lock_, path_);
    contentStore_->completeIngestSession(session.id);
    auto images = referenceManager_.load();
    images[reference] = indexDescriptor;
    referenceManager_.save(images);
    return Image(contentStore_, {reference, indexDescriptor});
  } catch (...) {
    contentStore_->cancelIngestSession(session.id);
    throw;
  }
}

Image ImageStore::create(const Image::Description& description) {
  CatalogLock lock(lock_, path_);
  auto images = referenceManager_.load();
  images[description.reference] = description.descriptor;
  referenceManager_.save(images);
  return Image(contentStore_, description);
}

Image ImageStore::tag(const std::string& existing, const std::string& newReference) {
  auto image = get(existing, false);
  try {
    oci::Reference::parse(newReference);
  } catch (const std::exception& e) {
    throw BoxhavenError(Code::invalidArgument,
                        "invalid reference " + newReference + ", error: " + describeCurrentError());
  }
  CatalogLock lock(lock_, path_);
  auto images = referenceManager_.load();
  images[newReference] = image.descriptor();
  referenceManager_.save(images);
  return Image(contentStore_, {newReference, image.descriptor()});
}

oci::DeleteResult ImageStore::remove(const std::string& reference, bool performCleanup) {
  CatalogLock lock(lock_, path_);
  auto images = referenceManager_.load();
  images.erase(reference);
  referenceManager_.save(images);
  if (!performCleanup) return {};
  return collectGarbage();
}

std::vector<Image> ImageStore::list() {
  std::vector<Image> out;
  for (const auto& [reference, descriptor] : referenceManager_.load()) {
    out.emplace_back(contentStore_, Image::Description{reference, descriptor});
  }
  return out;
}

std::vector<std::string> ImageStore::referencedDigestsOfAll() {
  std::vector<std::string> keep;
  for (const auto& image : list()) {
    auto digests = image.referencedDigests();
    keep.insert(keep.end(), digests.begin(), digests.end());
  }
  return keep;
}

oci::DeleteResult ImageStore::collectGarbage() {
  return contentStore_->deleteKeeping(referencedDigestsOfAll());
}

oci::DeleteResult ImageStore::cleanUpOrphanedBlobs() {
  CatalogLock lock(lock_, path_);
  return collectGarbage();
}

std::uint64_t ImageStore::calculateOrphanedBlobsSize() {
  CatalogLock lock(lock_, path_);
  auto referenced = referencedDigestsOfAll();
  std::set<std::string> keep(referenced.begin(), referenced.end());
  auto* local = dynamic_cast<oci::LocalContentStore*>(contentStore_.get());
  fs::path blobs = local ? local->blobPath() : path_ / "content" / "blobs" / "sha256";
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(blobs)) {
    if (keep.contains(entry.path().filename().string())) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace boxhaven
