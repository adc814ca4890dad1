#include "BoxhavenArchive/ArchiveReader.h"

#include "BoxhavenArchive/DecompressorThread.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace boxhaven::archive {

namespace {

// Large reads keep the decompressor fed without a syscall per tar block.
constexpr std::size_t kReadBlockSize = 1 << 20;

int openReadOnly(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open(" + file.string() + ")");
  }
  return fd;
}

std::optional<EntryTime> timeOf(bool isSet, time_t seconds, long nanoseconds) {
  if (!isSet) return std::nullopt;
  return EntryTime{static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nanoseconds)};
}

constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr const char* kAclDefault = "system.posix_acl_default";
constexpr std::uint32_t kAclXattrVersion = 2;
constexpr std::uint32_t kNoAclId = 0xFFFFFFFF;

bool mentionsZstd(const std::string& text) {
  return text.find("zstd") != std::string::npos || text.find("Zstd") != std::string::npos ||
         text.find("ZSTD") != std::string::npos;
}

}  // namespace

WriteEntry::WriteEntry() : entry_(archive_entry_new()) {
  if (!entry_) throw std::bad_alloc();
}

WriteEntry::~WriteEntry() {
  if (entry_) archive_entry_free(entry_);
}

WriteEntry::WriteEntry(WriteEntry&& other) noexcept : entry_(other.entry_) {
  other.entry_ = nullptr;
}

WriteEntry& WriteEntry::operator=(WriteEntry&& other) noexcept {
  if (this != &other) {
    if (entry_) archive_entry_free(entry_);
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

std::optional<std::string> WriteEntry::path() const {
  // The raw name keeps bytes that are not valid in the current locale.
  const char* p = archive_entry_pathname(entry_);
  if (!p) p = archive_entry_pathname_utf8(entry_);
  if (!p) return std::nullopt;
  return std::string(p);
}

WriteEntry::FileType WriteEntry::fileType() const {
  switch (archive_entry_filetype(entry_)) {
    case AE_IFDIR:
      return FileType::directory;
    case AE_IFREG:
      return FileType::regular;
    case AE_IFLNK:
      return FileType::symbolicLink;
    default:
      return FileType::other;
  }
}

std::uint16_t WriteEntry::permissions() const {
  auto perm = static_cast<std::uint16_t>(archive_entry_perm(entry_) & 07777);
  // libarchive folds the group entry of a text access ACL into the mode; where the ACL has a
  // mask, the mode's group bits are the mask's, as on the filesystem the ACL came from.
  if (archive_entry_acl_reset(entry_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0) {
    int type = 0, permset = 0, tag = 0, qualifier = 0;
    const char* name = nullptr;
    while (archive_entry_acl_next(entry_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &permset, &tag,
                                  &qualifier, &name) == ARCHIVE_OK) {
      if (tag == ARCHIVE_ENTRY_ACL_MASK) {
        perm = static_cast<std::uint16_t>((perm & ~070) | (permset & 7) << 3);
      }
    }
  }
  return perm;
}

std::uint32_t WriteEntry::owner() const {
  return static_cast<std::uint32_t>(archive_entry_uid(entry_));
}

std::uint32_t WriteEntry::group() const {
  return static_cast<std::uint32_t>(archive_entry_gid(entry_));
}

std::optional<std::int64_t> WriteEntry::size() const {
  if (!archive_entry_size_is_set(entry_)) return std::nullopt;
  return static_cast<std::int64_t>(archive_entry_size(entry_));
}

std::optional<std::string> WriteEntry::symlinkTarget() const {
  const char* p = archive_entry_symlink(entry_);
  if (!p) p = archive_entry_symlink_utf8(entry_);
  if (!p) return std::nullopt;
  return std::string(p);
}

std::optional<std::string> WriteEntry::hardlink() const {
  const char* p = archive_entry_hardlink(entry_);
  if (!p) p = archive_entry_hardlink_utf8(entry_);
  if (!p) return std::nullopt;
  return std::string(p);
}

std::optional<EntryTime> WriteEntry::modificationDate() const {
  return timeOf(archive_entry_mtime_is_set(entry_), archive_entry_mtime(entry_),
                archive_entry_mtime_nsec(entry_));
}

std::optional<EntryTime> WriteEntry::contentAccessDate() const {
  return timeOf(archive_entry_atime_is_set(entry_), archive_entry_atime(entry_),
                archive_entry_atime_nsec(entry_));
}

std::optional<EntryTime> WriteEntry::creationDate() const {
  return timeOf(archive_entry_ctime_is_set(entry_), archive_entry_ctime(entry_),
                archive_entry_ctime_nsec(entry_));
}

std::map<std::string, std::string> WriteEntry::xattrs() const {
  std::map<std::string, std::string> result;
  if (archive_entry_xattr_reset(entry_) != 0) {
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    while (archive_entry_xattr_next(entry_, &name, &value, &size) == ARCHIVE_OK) {
      if (!name) continue;
      result[name] = std::string(static_cast<const char*>(value), size);
    }
  }
  // ACLs that came as text (SCHILY.acl.access / .default, or a format's own ACL records) are
  // given in the binary form a filesystem takes; an ACL that also came as an attribute keeps
  // that one.
  for (auto [type, name] : {std::pair{ARCHIVE_ENTRY_ACL_TYPE_ACCESS, kAclAccess},
                            std::pair{ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, kAclDefault}}) {
    if (result.contains(name)) continue;
    if (std::optional<std::string> acl = posixAcl(type)) result[name] = std::move(*acl);
  }
  return result;
}

std::optional<std::string> WriteEntry::posixAcl(int type) const {
  if (archive_entry_acl_reset(entry_, type) <= 0) return std::nullopt;
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  int entryType = 0, permset = 0, tag = 0, qualifier = 0;
  const char* name = nullptr;
  while (archive_entry_acl_next(entry_, type, &entryType, &permset, &tag, &qualifier, &name) ==
         ARCHIVE_OK) {
    const auto perm = static_cast<std::uint16_t>(permset & 7);
    const auto id = static_cast<std::uint32_t>(qualifier);
    switch (tag) {
      case ARCHIVE_ENTRY_ACL_USER_OBJ:
        entries.push_back({0x01, perm, kNoAclId});
        break;
      case ARCHIVE_ENTRY_ACL_USER:
        entries.push_back({0x02, perm, id});
        break;
      case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
        entries.push_back({0x04, perm, kNoAclId});
        break;
      case ARCHIVE_ENTRY_ACL_GROUP:
        entries.push_back({0x08, perm, id});
        break;
      case ARCHIVE_ENTRY_ACL_MASK:
        entries.push_back({0x10, perm, kNoAclId});
        break;
      case ARCHIVE_ENTRY_ACL_OTHER:
        entries.push_back({0x20, perm, kNoAclId});
        break;
      default:
        throw ArchiveError::failedToExtractArchive("cannot convert the ACL of " +
                                                   path().value_or("an entry"));
    }
  }
  if (entries.empty()) return std::nullopt;
  // The order a filesystem checks ACL entries in: by tag, named entries by id.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(kAclXattrVersion, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

std::int64_t ArchiveEntryReader::read(std::span<std::byte> buffer) {
  if (!reader_) return -1;
  return reader_->readData(buffer);
}

ArchiveReader::ArchiveReader(Format format, Filter filter, const std::filesystem::path& file) {
  open(format, filter, openReadOnly(file));
}

ArchiveReader::ArchiveReader(Format format, Filter filter, int fileHandle) {
  open(format, filter, fileHandle);
}

ArchiveReader::ArchiveReader(const std::filesystem::path& file) {
  openDetecting(openReadOnly(file));
}

ArchiveReader::~ArchiveReader() { close(); }

void ArchiveReader::open(Format format, Filter filter, int fd) {
  fileHandle_ = fd;
  try {
    underlying_ = archive_read_new();
    if (!underlying_) throw ArchiveError::unableToCreateArchive();
    int rc = archive_read_support_format_by_code(underlying_, static_cast<int>(format));
    if (rc != ARCHIVE_OK) throw ArchiveError::unableToSetFormat(rc, format, errorText());
    zstd_ = filter == Filter::zstd;
#ifdef BOXHAVEN_HAVE_ISAL
    const bool threaded = filter == Filter::zstd || filter == Filter::gzip;
#else
    const bool threaded = filter == Filter::zstd;
#endif
    if (threaded) {
      decompressor_ = std::make_unique<DecompressorThread>(
          fileHandle_, filter == Filter::zstd ? DecompressorThread::Codec::zstd
                                              : DecompressorThread::Codec::gzip);
      rc = archive_read_open(underlying_, this, nullptr, &ArchiveReader::readFromDecompressor,
                             nullptr);
    } else {
      if (filter != Filter::none) {
        rc = archive_read_append_filter(underlying_, static_cast<int>(filter));
        if (rc != ARCHIVE_OK) throw ArchiveError::unableToAddFilter(rc, filter, errorText());
      }
      rc = archive_read_open_fd(underlying_, fileHandle_, kReadBlockSize);
    }
    if (rc != ARCHIVE_OK) {
      if (zstd_ && mentionsZstd(errorText())) throw ArchiveError::failedToDetectFormat(errorText());
      throw ArchiveError::unableToOpenArchive(rc, errorText());
    }
  } catch (...) {
    close();
    throw;
  }
}

long ArchiveReader::readFromDecompressor(struct archive* a, void* self, const void** buffer) {
  auto* reader = static_cast<ArchiveReader*>(self);
  std::span<const std::byte> chunk;
  if (!reader->decompressor_->next(chunk)) {
    archive_set_error(a, EIO, "%s", reader->decompressor_->error().c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = chunk.data();
  return static_cast<long>(chunk.size());
}

void ArchiveReader::openDetecting(int fd) {
  fileHandle_ = fd;
  try {
    underlying_ = archive_read_new();
    if (!underlying_) throw ArchiveError::unableToCreateArchive();
    if (archive_read_support_filter_all(underlying_) < ARCHIVE_WARN) {
      throw ArchiveError::failedToDetectFilter(errorText());
    }
    if (archive_read_support_format_all(underlying_) < ARCHIVE_WARN) {
      throw ArchiveError::failedToDetectFormat(errorText());
    }
    int rc = archive_read_open_fd(underlying_, fileHandle_, kReadBlockSize);
    if (rc != ARCHIVE_OK) throw ArchiveError::unableToOpenArchive(rc, errorText());
  } catch (...) {
    close();
    throw;
  }
}

std::string ArchiveReader::errorText() const {
  if (!underlying_) return "archive reader is closed";
  const char* text = archive_error_string(underlying_);
  return text ? text : "";
}

void ArchiveReader::failRead(const char* what) {
  failed_ = true;
  std::string text = errorText();
  if (zstd_ && mentionsZstd(text)) throw ArchiveError::failedToDetectFormat(text);
  if (text.empty()) text = what;
  throw ArchiveError::failedToExtractArchive(text);
}

ArchiveError ArchiveReader::dataError() const {
  std::string text = errorText();
  if (zstd_ && mentionsZstd(text)) return ArchiveError::failedToDetectFormat(text);
  if (text.empty()) text = "cannot read the entry's data";
  return ArchiveError::failedToExtractArchive(text);
}

bool ArchiveReader::next(WriteEntry& entry) {
  if (!underlying_ || failed_) {
    throw ArchiveError::failedToExtractArchive("archive reader is not usable");
  }
  int rc = archive_read_next_header2(underlying_, entry.raw());
  if (rc == ARCHIVE_EOF) return false;
  // A warning still delivers a complete header; anything worse (including a retry request,
  // which would repeat the same failing read) ends the archive with an error.
  if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return true;
  failRead("cannot read the next header");
}

std::int64_t ArchiveReader::readData(std::span<std::byte> buffer) {
  if (!underlying_ || failed_) return -1;
  la_ssize_t n = archive_read_data(underlying_, buffer.data(), buffer.size());
  if (n < 0) {
    failed_ = true;
    return -1;
  }
  return static_cast<std::int64_t>(n);
}

int ArchiveReader::readDataBlock(std::span<const std::byte>& block, std::int64_t& offset) {
  if (!underlying_ || failed_) return -1;
  const void* data = nullptr;
  std::size_t size = 0;
  la_int64_t at = 0;
  const int rc = archive_read_data_block(underlying_, &data, &size, &at);
  if (rc == ARCHIVE_EOF) return 0;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    failed_ = true;
    return -1;
  }
  block = std::span<const std::byte>(static_cast<const std::byte*>(data), size);
  offset = at;
  return 1;
}

void ArchiveReader::close() noexcept {
  if (underlying_) {
    archive_read_free(underlying_);
    underlying_ = nullptr;
  }
  decompressor_.reset();
  if (fileHandle_ >= 0) {
    ::close(fileHandle_);
    fileHandle_ = -1;
  }
}

}  // namespace boxhaven::archive
