// Writes an ext4 filesystem image: entries are added one by one, file contents stream straight
// into the image file, and all metadata is laid out once by close().
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "BoxhavenArchive/ArchiveReader.h"
#include "BoxhavenArchive/ProgressEvent.h"
#include "BoxhavenEXT4/EXT4.h"

namespace boxhaven::ext4 {

/// Failures of replaying an archive into a formatter.
class UnpackError : public std::exception {
 public:
  enum class Kind { invalidName, pathTraversal, circularLinks };
  static UnpackError invalidName(const std::string& name);
  static UnpackError pathTraversal(const std::string& path);
  static UnpackError circularLinks();
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  UnpackError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

/// The ext4 image writer. Used by one thread at a time; after close() it must not be used again.
/// Layout: 4096-byte blocks, 256-byte inodes, extents, linear directories, flex_bg, no checksums,
/// no superblock backups, optional internal journal in inode 8, "/lost+found" as inode 11.
class Formatter {
 public:
  class Error : public std::exception {
   public:
    enum class Kind {
      notDirectory,
      notFile,
      notFound,
      alreadyExists,
      maximumLinksExceeded,
      fileTooBig,
      invalidLink,
      invalidName,
      cannotCreateHardlinksToDirTarget,
      cannotTruncateFile,
      cannotCreateSparseFile,
      cannotResizeFS,
      invalidBlockSize,
      journalTooSmall,
      unsupportedFiletype,
      noSpaceForTrailingDEntry,
      insufficientSpaceForGroupDescriptorBlocks,
      imageTooLarge,
      overlappingData,
    };
    static Error notDirectory(const std::string& path);
    static Error notFile(const std::string& path);
    static Error notFound(const std::string& path);
    static Error alreadyExists(const std::string& path);
    static Error maximumLinksExceeded(const std::string& path);
    static Error fileTooBig(std::uint64_t size);
    static Error invalidLink(const std::string& path);
    static Error invalidName(const std::string& name);
    static Error cannotCreateHardlinksToDirTarget(const std::string& path);
    static Error cannotTruncateFile(const std::string& path);
    static Error cannotCreateSparseFile(const std::string& path);
    static Error cannotResizeFS(std::uint64_t size);
    static Error invalidBlockSize(std::uint32_t size);
    static Error journalTooSmall(std::uint64_t size);
    static Error unsupportedFiletype();
    static Error noSpaceForTrailingDEntry();
    static Error insufficientSpaceForGroupDescriptorBlocks();
    static Error imageTooLarge(std::uint64_t limit);
    static Error overlappingData();
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  static constexpr std::uint64_t kMaxFileSize = std::uint64_t{128} << 30;
  /// The default ceiling of an image's length.
  static constexpr std::uint64_t kDefaultMaxDiskSize = std::uint64_t{64} << 30;

  /// Opens (creating or truncating) the image at `path` as a sparse file of `minDiskSize` bytes.
  /// Only 4096-byte blocks are written; other sizes throw invalidBlockSize. Contents that would
  /// take the image past `maxDiskSize` bytes (or past `minDiskSize` and the journal, when that
  /// is more) throw imageTooLarge; the image is then of no use and is best removed unclosed.
  /// The descriptor and the writer's thread are released on every failure.
  Formatter(const std::filesystem::path& path, std::uint32_t blockSize = 4096,
            std::uint64_t minDiskSize = std::uint64_t{256} << 20,
            std::optional<JournalConfig> journal = std::nullopt,
            std::uint64_t maxDiskSize = kDefaultMaxDiskSize);
  ~Formatter();
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  /// Adds one entry at absolute `path`. `mode` carries the file-type bits; `link` is a symbolic
  /// link's target; `buf` a regular file's contents (none: empty file); `uid`/`gid` default to the
  /// parent directory's owner. `recursion` marks the creation of a missing parent. `fileBuffer`
  /// is the buffer `buf` is read into (one of a block when smaller). A stream's holes, and every
  /// block of a file that holds only zeros, take no space in the image; the file's size is the
  /// stream's size() when it tells one.
  void create(const std::string& path, const std::optional<std::string>& link, std::uint16_t mode,
              const FileTimestamps& ts = FileTimestamps(), InputStream* buf = nullptr,
              std::optional<std::uint32_t> uid = std::nullopt,
              std::optional<std::uint32_t> gid = std::nullopt, const Xattrs* xattrs = nullptr,
              bool recursion = false, std::span<std::byte> fileBuffer = {});

  /// Adds a hard link at `link` to the existing non-directory at `target`; a link that already
  /// names the target (itself included) is left as it is.
  void link(const std::string& link, const std::string& target);

  /// Whether an entry (of any type) is at absolute `path`; symbolic links are not followed.
  bool exists(const std::string& path) const;

  /// Removes `path` and everything below it (absent: nothing happens). With `directoryWhiteout`,
  /// `path` must be a directory and only its contents go.
  void unlink(const std::string& path, bool directoryWhiteout = false);

  /// Writes all metadata; the image is complete afterwards.
  void close();

  /// Replays one archive file into the image.
  void unpack(const std::filesystem::path& source, archive::Format format,
              archive::Filter compression, const archive::ProgressHandler& progress = {},
              std::stop_token stop = {});
  /// Replays every entry of an open reader in order, as a sequential extraction would:
  /// whiteouts, hard links made when they are read (a link to an entry that comes later waits
  /// for it; what still waits at the end fails, circularLinks when links wait on each other),
  /// devices/FIFOs/sockets skipped.
  void unpack(archive::ArchiveReader& reader, const archive::ProgressHandler& progress = {},
              std::stop_token stop = {});

  struct ScanResult {
    std::int64_t size = 0;
    std::int64_t items = 0;
  };
  /// Counts the entries with a path and sums the sizes of regular files, without unpacking.
  static ScanResult scanArchiveHeaders(archive::Format format, archive::Filter filter,
                                       const std::filesystem::path& file,
                                       std::stop_token stop = {});

 private:
  struct Node;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxhaven::ext4
