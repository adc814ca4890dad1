// "pull" and "image_cached": the root-filesystem cache under root/"rootfs".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <system_error>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenOCI/Types.h"
#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/KernelDownload.h"
#include "app/helpers/sandbox-macos/SafeName.h"

namespace corvex {

namespace {

namespace fs = std::filesystem;

// The minimum size of every root filesystem; the file is sparse, so unused space costs nothing
// on the host while the sandbox gets room to write.
constexpr std::uint64_t kRootfsCapacity = 0x400000000;  // 16 GiB

constexpr const char* kFinishedName = "rootfs.ext4";
constexpr const char* kPartialName = "rootfs.partial.ext4";

// Sandboxes run the image's Linux build for this host's processor.
boxhaven::oci::Platform nativeLinuxPlatform() {
  return boxhaven::oci::Platform(boxhaven::oci::Platform::current().architecture(), "linux");
}

bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Flushes a file (or folder) to disk, so a rename that publishes it never outlives its contents
// across a power loss.
void syncToDisk(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "open(" + path.string() + ")");
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    throw std::system_error(error, std::generic_category(), "fsync(" + path.string() + ")");
  }
}

// Runs a clean-up step when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

JSON::Object Helper::opPull(Request& request) {
  const std::string image = requireString(request.body, "image");
  request.ticket.release();
  pull(image);
  return {};
}

JSON::Object Helper::opImageCached(Request& request) {
  const std::string image = requireString(request.body, "image");
  struct stat info {};
  // Only the finished file counts; the image store is not consulted.
  const bool cached = ::stat(cachedRootfsPath(image).c_str(), &info) == 0;
  return {{"cached", JSON(cached)}};
}

std::shared_ptr<boxhaven::ImageStore> Helper::openImageStore() {
  {
    std::lock_guard guard(lock_);
    if (imageStore_) return imageStore_;
  }
  // One opener at a time, so two first pulls never make two stores over one folder. A failure
  // leaves the field empty and the next request tries again.
  std::lock_guard opening(storeOpening_);
  {
    std::lock_guard guard(lock_);
    if (imageStore_) return imageStore_;
  }
  auto store = std::make_shared<boxhaven::ImageStore>(root_ / "images");
  std::lock_guard guard(lock_);
  imageStore_ = store;
  return store;
}

void Helper::pull(const std::string& reference) {
  std::promise<void> promise;
  std::shared_future<void> outcome;
  bool runsHere = false;
  {
    std::lock_guard guard(lock_);
    auto running = pulls_.find(reference);
    if (running != pulls_.end()) {
      outcome = running->second;
    } else {
      // Entered before any wait, so an overlapping pull of this reference always finds it.
      outcome = promise.get_future().share();
      pulls_.emplace(reference, outcome);
      runsHere = true;
    }
  }
  if (runsHere) {
    std::exception_ptr failure;
    try {
      fetchAndUnpack(reference);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // Out of the table before the outcome is known, so a later pull starts afresh rather than
      // inheriting this one's failure.
      std::lock_guard guard(lock_);
      pulls_.erase(reference);
    }
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value();
    }
  }
  outcome.get();  // every waiter gets the same success or the same error
}

void Helper::fetchAndUnpack(const std::string& reference) {
  const std::shared_ptr<boxhaven::ImageStore> store = openImageStore();
  boxhaven::PullOptions options;
  options.limits = settings_.transfers;
  const boxhaven::Image image = store->get(reference, /*pull=*/true, options);

  const std::string name = safeName(reference);
  const fs::path folder = root_ / "rootfs" / name;
  const fs::path target = folder / kFinishedName;

  // Two reference texts can share a cache folder; only one build may use its partial file.
  {
    std::unique_lock guard(lock_);
    folderFreed_.wait(guard, [&] { return !buildingFolders_.contains(name); });
    buildingFolders_.insert(name);
  }
  ScopeExit releaseFolder([&] {
    std::lock_guard guard(lock_);
    buildingFolders_.erase(name);
    folderFreed_.notify_all();
  });

  if (pathExists(target)) return;
  makeFolders(folder);
  const fs::path partial = folder / kPartialName;
  // Left by a build that failed or by a helper that was killed while building.
  ::unlink(partial.c_str());

  try {
    const boxhaven::EXT4Unpacker unpacker(kRootfsCapacity, std::nullopt);
    unpacker.unpack(image, nativeLinuxPlatform(), partial);
    syncToDisk(partial, 0);
  } catch (...) {
    // An unfinished file is of no use to anyone; don't leave 16 GiB of it behind.
    ::unlink(partial.c_str());
    throw;
  }

  if (pathExists(target)) {
    ::unlink(partial.c_str());
    return;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const std::system_error error(errno, std::generic_category(),
                                  "rename(" + partial.string() + ", " + target.string() + ")");
    ::unlink(partial.c_str());
    throw error;
  }
  try {
    syncToDisk(folder, O_DIRECTORY);
  } catch (...) {
    // The file is complete and in place; only the folder entry's durability is in doubt.
  }
}

}  // namespace corvex
