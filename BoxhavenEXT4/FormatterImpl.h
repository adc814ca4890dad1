// Internal state of the ext4 formatter, shared by its source files. Not part of the module's
// interface.
#pragma once

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

struct Formatter::Node {
  std::uint32_t inode = 0;  // 0 for a hard link
  std::uint32_t link = 0;   // a hard link's target inode
  std::string name;
  Node* parent = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> childrenByName;

  std::uint32_t target() const { return link ? link : inode; }
};

struct Formatter::Impl {
  std::filesystem::path path;
  int fd = -1;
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
  /// Builds the extent tree of `range` for inode `n`, writing leaf blocks when needed.
  void setExtents(std::uint32_t n, BlockRange range, std::uint64_t sizeForErrors);
  Node* lookup(const std::vector<std::string>& components) const;
  Node* ensureParent(const std::vector<std::string>& components, const std::string& path);
  void create(const std::string& path, const std::optional<std::string>& link, std::uint16_t mode,
              const FileTimestamps& ts, InputStream* buf, std::optional<std::uint32_t> uid,
              std::optional<std::uint32_t> gid, const Xattrs* xattrs, bool recursion,
              std::size_t chunkSize);
  void fillNewInode(std::uint32_t n, std::uint16_t type, const std::optional<std::string>& link,
                    InputStream* buf, const Xattrs* xattrs, std::size_t chunkSize);
  void writeFileData(std::uint32_t n, InputStream& buf, std::size_t chunkSize);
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
