// A loop device over a host file, attached for as long as its owner holds it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

/// A loop device bound to a file with auto-clear: the kernel frees it once this object is gone
/// and nothing mounts it any more. The descriptor must stay open until a mount of the device has
/// succeeded (closing it first frees the device under the mount).
class LoopDevice {
 public:
  /// Binds a free loop device to `file`, read-only when asked (the device refuses writes). Throws
  /// std::system_error naming the failed call.
  static LoopDevice attach(const std::filesystem::path& file, bool readOnly);

  LoopDevice(LoopDevice&&) noexcept = default;
  LoopDevice& operator=(LoopDevice&&) noexcept = default;

  /// "/dev/loop<n>".
  const std::string& path() const noexcept { return path_; }
  dev_t device() const noexcept { return device_; }
  bool readOnly() const noexcept { return readOnly_; }
  int index() const noexcept { return index_; }

 private:
  LoopDevice(UniqueFd fd, std::string path, dev_t device, bool readOnly, int index)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        device_(device),
        readOnly_(readOnly),
        index_(index) {}
  UniqueFd fd_;
  std::string path_;
  dev_t device_ = 0;
  bool readOnly_ = false;
  int index_ = -1;
};

}  // namespace boxhaven
