// A filesystem to attach to a machine or to mount inside it.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace boxhaven {

/// A filesystem a container sees: a block device, a shared host directory (or single file), or a
/// filesystem the guest mounts without a device.
struct Mount {
  /// How the runtime provides the filesystem. `options` of a block device or share are options of
  /// the machine backend (key=value strings), not mount options.
  struct RuntimeOptions {
    enum class Kind { virtioblk, virtiofs, any, shared };
    Kind kind = Kind::any;
    std::vector<std::string> options;
    friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;
  };

  std::string type;
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  RuntimeOptions runtimeOptions;

  static Mount block(std::string format, std::string source, std::string destination,
                     std::vector<std::string> options = {},
                     std::vector<std::string> runtimeOptions = {});
  /// Type "virtiofs".
  static Mount share(std::string source, std::string destination,
                     std::vector<std::string> options = {},
                     std::vector<std::string> runtimeOptions = {});
  static Mount any(std::string type, std::string source, std::string destination,
                   std::vector<std::string> options = {},
                   std::vector<std::string> runtimeOptions = {});
  /// Type "none", source `name`, kind shared.
  static Mount sharedMount(std::string name, std::string destination,
                           std::vector<std::string> options = {});

  bool isBlock() const noexcept { return runtimeOptions.kind == RuntimeOptions::Kind::virtioblk; }
  bool isShare() const noexcept { return runtimeOptions.kind == RuntimeOptions::Kind::virtiofs; }
  /// Whether the mount options hold "ro".
  bool isReadOnly() const noexcept;

  /// The share tag of the source: the first 36 hex digits of the SHA-256 of the source path with
  /// symbolic links resolved (a missing tail is kept as written). Throws BoxhavenError
  /// `invalidArgument` "<path> could not be converted to Data" for a path holding a NUL byte.
  std::string tagHash() const;

  /// Copies the source file to `path` (errors of the copy are thrown) and returns this mount with
  /// the new source.
  Mount clone(const std::filesystem::path& path) const;

  friend bool operator==(const Mount&, const Mount&) = default;
};

/// The tag of a host path, as `Mount::tagHash`.
std::string tagHash(const std::string& path);

/// A mount as the guest sees it once attached: block devices become "/dev/vd<letter>", shares
/// their tag; other kinds keep their source.
struct AttachedFilesystem {
  std::string type;
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  friend bool operator==(const AttachedFilesystem&, const AttachedFilesystem&) = default;
};

/// How shared directories appear in the guest: all under one tag "virtiofs" (sub-folders named by
/// share tag), or one device per share.
enum class VirtiofsLayout { unified, perTag };

/// A disk image attached as a block device: the host file, whether it is read-only, and the
/// caching and synchronization modes asked for.
struct DiskImageAttachment {
  enum class CachingMode { automatic, cached, uncached };
  enum class SynchronizationMode { full, fsync, none };
  std::filesystem::path path;
  bool readOnly = false;
  CachingMode caching = CachingMode::cached;
  SynchronizationMode synchronization = SynchronizationMode::fsync;
  friend bool operator==(const DiskImageAttachment&, const DiskImageAttachment&) = default;
};

/// A network block device named by URL. Parsed and checked so that its errors match every
/// backend; the local machine backend cannot attach one.
struct NetworkBlockDeviceAttachment {
  enum class SynchronizationMode { full, none };
  std::string url;
  double timeoutSeconds = 5;
  bool readOnly = false;
  SynchronizationMode synchronization = SynchronizationMode::full;
  friend bool operator==(const NetworkBlockDeviceAttachment&,
                         const NetworkBlockDeviceAttachment&) = default;
};

using BlockAttachment = std::variant<DiskImageAttachment, NetworkBlockDeviceAttachment>;

/// Turns a block mount into its attachment, checking its backend options. Sources starting with
/// "nbd://", "nbds://", "nbd+unix://" or "nbds+unix://" are network block devices. Throws
/// BoxhavenError `invalidArgument` with the texts of the option errors ("unknown vmm option
/// encountered: <key>" and per-option texts) and "invalid NBD URL: <source>". Performs no system
/// call: a missing disk image is found when it is attached.
BlockAttachment blockAttachment(const Mount& mount);

}  // namespace boxhaven
