// Streaming reader of archive files (tar and the other formats libarchive knows), entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "BoxhavenArchive/ArchiveError.h"

struct archive;
struct archive_entry;

namespace boxhaven::archive {

/// Archive formats, valued by libarchive's format codes.
enum class Format : int {
  ustar = 0x30001,
  gnutar = 0x30004,
  pax = 0x30002,
  paxRestricted = 0x30003,
  cpio = 0x10001,
  cpioNewc = 0x10006,
  zip = 0x50000,
  shar = 0x20001,
  sharDump = 0x20002,
  iso9660 = 0x40000,
  sevenZip = 0xE0000,
  arBSD = 0x70002,
  arGNU = 0x70001,
  mtree = 0x80000,
  xar = 0xA0000,
};

/// Compression filters, valued by libarchive's filter codes.
enum class Filter : int {
  none = 0,
  gzip = 1,
  bzip2 = 2,
  compress = 3,
  lzma = 5,
  xz = 6,
  uu = 7,
  rpm = 8,
  lzip = 9,
  lrzip = 10,
  lzop = 11,
  grzip = 12,
  lz4 = 13,
  zstd = 14,
};

/// A point in time as an archive stores it.
struct EntryTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

/// One archive entry's header. Owns its libarchive entry; move-only.
class WriteEntry {
 public:
  enum class FileType { directory, regular, symbolicLink, other };

  WriteEntry();
  ~WriteEntry();
  WriteEntry(WriteEntry&& other) noexcept;
  WriteEntry& operator=(WriteEntry&& other) noexcept;
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;

  std::optional<std::string> path() const;
  /// Hard-link entries report `other` here; check hardlink() first.
  FileType fileType() const;
  /// Permission bits; with a text access ACL that has a mask, the group bits are the mask's.
  std::uint16_t permissions() const;
  std::uint32_t owner() const;
  std::uint32_t group() const;
  std::optional<std::int64_t> size() const;
  std::optional<std::string> symlinkTarget() const;
  std::optional<std::string> hardlink() const;
  std::optional<EntryTime> modificationDate() const;
  std::optional<EntryTime> contentAccessDate() const;
  std::optional<EntryTime> creationDate() const;
  /// Extended attributes by full name ("security.capability"), values byte for byte. POSIX
  /// ACLs the archive gives as text come as "system.posix_acl_access" and
  /// "system.posix_acl_default" in the attribute form; an ACL with entries that are not POSIX
  /// throws ArchiveError::failedToExtractArchive.
  std::map<std::string, std::string> xattrs() const;

  archive_entry* raw() const noexcept { return entry_; }

 private:
  std::optional<std::string> posixAcl(int type) const;

  archive_entry* entry_;
};

class ArchiveReader;
class DecompressorThread;

/// Reads the data of the reader's current entry. Must not outlive its reader.
class ArchiveEntryReader {
 public:
  explicit ArchiveEntryReader(ArchiveReader* reader) : reader_(reader) {}
  /// Bytes read into `buffer`; 0 at the end of the entry's data; -1 on a read error (the reader's
  /// errorText() says which) or when there is no reader.
  std::int64_t read(std::span<std::byte> buffer);

 private:
  ArchiveReader* reader_;
};

/// Reads one archive file. Not copyable; one thread at a time.
class ArchiveReader {
 public:
  /// Opens `file` with the given format and filter. Throws ArchiveError, or std::system_error
  /// when the file cannot be opened.
  ArchiveReader(Format format, Filter filter, const std::filesystem::path& file);
  /// Same over an open descriptor, which the reader takes over and closes.
  ArchiveReader(Format format, Filter filter, int fileHandle);
  /// Opens `file` with every format and filter enabled for detection.
  explicit ArchiveReader(const std::filesystem::path& file);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  /// Reads the next header into `entry`; false at the end of the archive. A failing header read
  /// throws ArchiveError::failedToExtractArchive (and the reader is not usable afterwards).
  bool next(WriteEntry& entry);

  /// The current entry's data.
  ArchiveEntryReader entryReader() { return ArchiveEntryReader(this); }
  std::int64_t readData(std::span<std::byte> buffer);
  /// The current entry's next run of data as libarchive holds it (valid until the next call),
  /// with its offset in the file: runs of a sparse entry leave its holes out. 1 with a run, 0
  /// at the end of the entry's data, -1 on a read error (as readData).
  int readDataBlock(std::span<const std::byte>& block, std::int64_t& offset);

  /// libarchive's text for the last failure.
  std::string errorText() const;
  /// The error to report after readData returned -1.
  ArchiveError dataError() const;
  /// Frees the libarchive handle and closes the file; idempotent.
  void close() noexcept;

  /// Decompresses a zstd file into a fresh temporary directory; returns the copy's path. Throws
  /// ArchiveError::failedToDetectFormat on any failure (the temporary directory is removed).
  static std::filesystem::path decompressZstd(const std::filesystem::path& file);
  /// Removes a copy made by decompressZstd, with its directory.
  static void cleanUpDecompressedZstd(const std::filesystem::path& decompressed) noexcept;

 private:
  void open(Format format, Filter filter, int fd);
  static long readFromDecompressor(struct archive* a, void* self, const void** buffer);
  void openDetecting(int fd);
  [[noreturn]] void failRead(const char* what);

  struct archive* underlying_ = nullptr;
  int fileHandle_ = -1;
  // gzip and zstd layers are decompressed on a thread of their own and read as plain tar.
  std::unique_ptr<DecompressorThread> decompressor_;
  // zstd corruption is reported as a format failure, wherever in the stream it shows.
  bool zstd_ = false;
  bool failed_ = false;
};

}  // namespace boxhaven::archive
