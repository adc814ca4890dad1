#include "Boxhaven/Machines/Mount.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Digest.h"

namespace boxhaven {

namespace {
using Code = BoxhavenError::Code;

Mount make(std::string type, std::string source, std::string destination,
           std::vector<std::string> options, Mount::RuntimeOptions::Kind kind,
           std::vector<std::string> runtimeOptions) {
  Mount mount;
  mount.type = std::move(type);
  mount.source = std::move(source);
  mount.destination = std::move(destination);
  mount.options = std::move(options);
  mount.runtimeOptions = {kind, std::move(runtimeOptions)};
  return mount;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool isNetworkBlockDevice(const std::string& source) {
  for (std::string_view scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://"}) {
    if (startsWith(source, scheme)) return true;
  }
  return false;
}

// A URL reference is made of unreserved, reserved and percent-encoded characters only.
bool isURL(const std::string& text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Backend options are key=value; anything that does not split into exactly two parts is ignored.
template <typename Body>
void forEachOption(const std::vector<std::string>& options, Body body) {
  for (const auto& option : options) {
    const auto equals = option.find('=');
    if (equals == std::string::npos || option.find('=', equals + 1) != std::string::npos) continue;
    body(option.substr(0, equals), option.substr(equals + 1));
  }
}

std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

NetworkBlockDeviceAttachment networkAttachment(const Mount& mount) {
  if (!isURL(mount.source)) {
    throw BoxhavenError(Code::invalidArgument, "invalid NBD URL: " + mount.source);
  }
  NetworkBlockDeviceAttachment attachment;
  attachment.url = mount.source;
  attachment.readOnly = mount.isReadOnly();
  forEachOption(
      mount.runtimeOptions.options, [&](const std::string& key, const std::string& value) {
        if (key == "vzSynchronizationMode") {
          if (value == "full") {
            attachment.synchronization = NetworkBlockDeviceAttachment::SynchronizationMode::full;
          } else if (value == "none") {
            attachment.synchronization = NetworkBlockDeviceAttachment::SynchronizationMode::none;
          } else {
            throw BoxhavenError(Code::invalidArgument,
                                "unknown vzSynchronizationMode value for NBD device: " + value);
          }
        } else if (key == "vzTimeout") {
          auto seconds = parseSeconds(value);
          if (!seconds) {
            throw BoxhavenError(Code::invalidArgument,
                                "invalid vzTimeout value for NBD device: " + value);
          }
          attachment.timeoutSeconds = *seconds;
        } else {
          throw BoxhavenError(Code::invalidArgument, "unknown vmm option encountered: " + key);
        }
      });
  return attachment;
}

DiskImageAttachment diskAttachment(const Mount& mount) {
  DiskImageAttachment attachment;
  attachment.path = mount.source;
  attachment.readOnly = mount.isReadOnly();
  using Sync = DiskImageAttachment::SynchronizationMode;
  using Caching = DiskImageAttachment::CachingMode;
  forEachOption(
      mount.runtimeOptions.options, [&](const std::string& key, const std::string& value) {
        if (key == "vzDiskImageSynchronizationMode") {
          if (value == "full")
            attachment.synchronization = Sync::full;
          else if (value == "fsync")
            attachment.synchronization = Sync::fsync;
          else if (value == "none")
            attachment.synchronization = Sync::none;
          else
            throw BoxhavenError(
                Code::invalidArgument,
                "unknown vzDiskImageSynchronizationMode value for virtio block device: " + value);
        } else if (key == "vzDiskImageCachingMode") {
          if (value == "automatic")
            attachment.caching = Caching::automatic;
          else if (value == "cached")
            attachment.caching = Caching::cached;
          else if (value == "uncached")
            attachment.caching = Caching::uncached;
          else
            throw BoxhavenError(
                Code::invalidArgument,
                "unknown vzDiskImageCachingMode value for virtio block device: " + value);
        } else {
          throw BoxhavenError(Code::invalidArgument, "unknown vmm option encountered: " + key);
        }
      });
  return attachment;
}
}  // namespace

Mount Mount::block(std::string format, std::string source, std::string destination,
                   std::vector<std::string> options, std::vector<std::string> runtimeOptions) {
  return make(std::move(format), std::move(source), std::move(destination), std::move(options),
              RuntimeOptions::Kind::virtioblk, std::move(runtimeOptions));
}

Mount Mount::share(std::string source, std::string destination, std::vector<std::string> options,
                   std::vector<std::string> runtimeOptions) {
  return make("virtiofs", std::move(source), std::move(destination), std::move(options),
              RuntimeOptions::Kind::virtiofs, std::move(runtimeOptions));
}

Mount Mount::any(std::string type, std::string source, std::string destination,
                 std::vector<std::string> options, std::vector<std::string> runtimeOptions) {
  return make(std::move(type), std::move(source), std::move(destination), std::move(options),
              RuntimeOptions::Kind::any, std::move(runtimeOptions));
}

Mount Mount::sharedMount(std::string name, std::string destination,
                         std::vector<std::string> options) {
  return make("none", std::move(name), std::move(destination), std::move(options),
              RuntimeOptions::Kind::shared, {});
}

bool Mount::isReadOnly() const noexcept {
  return std::find(options.begin(), options.end(), "ro") != options.end();
}

std::string tagHash(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw BoxhavenError(Code::invalidArgument, path + " could not be converted to Data");
  }
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = std::filesystem::absolute(path).lexically_normal();
  std::string text = resolved.string();
  // A folder's tag must not depend on whether it was written with a trailing slash.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return oci::SHA256Hasher::hash(text).encoded().substr(0, 36);
}

std::string Mount::tagHash() const { return boxhaven::tagHash(source); }

Mount Mount::clone(const std::filesystem::path& path) const {
  std::filesystem::copy_file(source, path);
  Mount copy = *this;
  copy.source = path.string();
  return copy;
}

BlockAttachment blockAttachment(const Mount& mount) {
  if (isNetworkBlockDevice(mount.source)) return networkAttachment(mount);
  return diskAttachment(mount);
}

}  // namespace boxhaven
