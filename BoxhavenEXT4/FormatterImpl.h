// Internal state of the ext4 formatter, shared by its source files. Not part of the module's
// interface.
#pragma once

#include <bit>
#include <span>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenEXT4/ImageWriter.h"

namespace boxhaven::ext4 {

static_assert(std::endian::native == std::endian::little,
              "on-disk structures are written from their in-memory layout");

/// The on-disk inode (256 bytes with 32 bytes of extra fields and 96 bytes of attributes).
struct Inode {
  std::uint16_t mode = 0;
  std::uint16_t uid = 0;
  std::uint32_t sizeLow = 0;
  std::uint32_t atime = 0;
  std::uint32_t ctime = 0;
  std::uint32_t mtime = 0;
  std::uint32_t dtime = 0;
  std::uint16_t gid = 0;
  std::uint16_t linksCount = 0;
  std::uint32_t blocksLow = 0;
  std::uint32_t flags = 0;
  std::uint32_t version = 0;
  std::uint8_t block[60] = {};
  std::uint32_t generation = 0;
  std::uint32_t xattrBlockLow = 0;
  std::uint32_t sizeHigh = 0;
  std::uint32_t obsoleteFragmentAddr = 0;
  std::uint16_t blocksHigh = 0;
  std::uint16_t xattrBlockHigh = 0;
  std::uint16_t uidHigh = 0;
  std::uint16_t gidHigh = 0;
  std::uint16_t checksumLow = 0;
  std::uint16_t reserved = 0;
  std::uint16_t extraIsize = 0;
  std::uint16_t checksumHigh = 0;
  std::uint32_t ctimeExtra = 0;
  std::uint32_t mtimeExtra = 0;
  std::uint32_t atimeExtra = 0;
  std::uint32_t crtime = 0;
  std::uint32_t crtimeExtra = 0;
  std::uint32_t versionHigh = 0;
  std::uint32_t projid = 0;
  std::uint8_t inlineXattrs[96] = {};

  std::uint32_t owner() const { return std::uint32_t{uidHigh} << 16 | uid; }
  std::uint32_t group() const { return std::uint32_t{gidHigh} << 16 | gid; }
  std::uint16_t type() const { return mode & 0xF000; }
  bool isDirectory() const { return type() == 0x4000; }
  std::uint64_t size() const { return std::uint64_t{sizeHigh} << 32 | sizeLow; }
  void setSize(std::uint64_t s) {
    sizeLow = static_cast<std::uint32_t>(s);
    sizeHigh = static_cast<std::uint32_t>(s >> 32);
  }
  std::uint64_t blocks() const { return std::uint64_t{blocksHigh} << 32 | blocksLow; }
  void addBlocks(std::uint64_t n) {
    std::uint64_t b = blocks() + n;
    blocksLow = static_cast<std::uint32_t>(b);
    blocksHigh = static_cast<std::uint16_t>(b >> 32);
  }
};
static_assert(sizeof(Inode) == 256);

constexpr std::uint16_t kTypeMask = 0xF000;
constexpr std::uint16_t kTypeDirectory = 0x4000;
constexpr std::uint16_t kTypeRegular = 0x8000;
constexpr std::uint16_t kTypeSymlink = 0xA000;
constexpr std::uint32_t kHugeFileFlag = 0x40000;
constexpr std::uint32_t kExtentsFlag = 0x80000;
constexpr std::uint32_t kRootInode = 2;
constexpr std::uint32_t kJournalInode = 8;
constexpr std::uint32_t kLostAndFoundInode = 11;
constexpr std::uint32_t kMaxLinks = 64999;
constexpr std::uint32_t kMaxExtentLength = 32768;

/// Blocks [start, end).
struct BlockRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

/// `length` blocks of a file from logical block `logical`, stored from block `physical`.
struct Extent {
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
  std::uint32_t length = 0;
};

/// Owns one file descriptor from the moment it is opened; closes it unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Formatter::Node {
  std::uint32_t inode = 0;  // 0 for a hard link
  std::uint32_t link = 0;   // a hard link's target inode
  std::string name;
  Node* parent = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> childrenByName;

  std::uint32_t target() const { return link ? link : inode; }
};

struct Formatter::Impl {
  ~Impl();
  std::filesystem::path path;
  UniqueFd fd;  // declared before the writer: its thread stops before the descriptor closes
  std::uint32_t logBlockSize = 2;
  std::uint32_t blockSize = 4096;
  std::uint64_t size = 0;  // current length of the image file
  std::uint64_t minDiskSize = 0;
  std::uint32_t groupDescriptorSize = 32;
  std::optional<JournalConfig> journalConfig;
  std::unique_ptr<Node> root;
  std::vector<BlockRange> deletedBlocks;
  std::vector<Inode> inodes;                   // inode n at index n - 1
  std::vector<std::vector<BlockRange>> owned;  // blocks each inode holds, same indexing
  std::uint32_t reservedDescriptorBlocks = 1;  // D
  std::uint32_t firstDataBlock = 33;
  ImageWriter writer;
  bool closed = false;

  std::uint32_t blocksPerGroup() const { return 8 * blockSize; }
  std::uint32_t descriptorsPerBlock() const { return blockSize / groupDescriptorSize; }
  Inode& inode(std::uint32_t n) { return inodes[n - 1]; }
  std::uint32_t currentBlock() const {
    return static_cast<std::uint32_t>((writer.position() + blockSize - 1) / blockSize);
  }

  void checkOpen() const {
    if (closed) throw std::logic_error("the ext4 formatter is already closed");
  }
  std::uint32_t allocateInode();
  /// Builds the extent tree of the contiguous `range` for inode `n`.
  void setExtents(std::uint32_t n, BlockRange range);
  /// Builds the extent tree of `extents` (in logical order, each at most 32768 blocks) for
  /// inode `n`, writing index and leaf blocks at the cursor when the inode cannot hold them.
  void setExtents(std::uint32_t n, std::vector<Extent> extents);
  Node* lookup(const std::vector<std::string>& components) const;
  /// Walks to the parent of the last component once, making missing directories on the way.
  Node* ensureParent(const std::vector<std::string>& components, const std::string& path);
  void create(const std::string& path, const std::optional<std::string>& link, std::uint16_t mode,
              const FileTimestamps& ts, InputStream* buf, std::optional<std::uint32_t> uid,
              std::optional<std::uint32_t> gid, const Xattrs* xattrs, bool recursion,
              std::span<std::byte> scratch);
  /// Makes a new entry `name` in `parent`, which must not have one by that name.
  Node* addNode(Node* parent, const std::string& name, std::uint16_t mode,
                const FileTimestamps& ts, const std::optional<std::string>& link,
                InputStream* buf, std::optional<std::uint32_t> uid,
                std::optional<std::uint32_t> gid, const Xattrs* xattrs,
                std::span<std::byte> scratch, const std::string& path);
  void fillNewInode(std::uint32_t n, std::uint16_t type, const std::optional<std::string>& link,
                    InputStream* buf, const Xattrs* xattrs, std::span<std::byte> scratch);
  void writeFileData(std::uint32_t n, InputStream& buf, std::span<std::byte> scratch);
  void writeXattrs(std::uint32_t n, const Xattrs& xattrs);
  void removeSubtree(Node* node, bool keepNode);
  void removeNode(Node* node);
  void releaseInode(std::uint32_t n);
  void writeDirectories();
};

/// Splits an absolute path into validated components ("." skipped).
std::vector<std::string> splitPath(const std::string& path);
std::string joinPath(const std::vector<std::string>& components, std::size_t count);

}  // namespace boxhaven::ext4
