// Internal state of the ext4 formatter, shared by its source files. Not part of the module's
// interface.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include "BoxhavenExtras/UniqueFd.h"
#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenEXT4/ImageWriter.h"

namespace boxhaven::ext4 {

static_assert(std::endian::native == std::endian::little,
              "on-disk structures are written from their in-memory layout");

constexpr std::size_t kInodeSize = 256;
constexpr std::size_t kInodeAttributeArea = 96;

/// An inode as the formatter keeps it until close(): the fields of the 256-byte on-disk inode
/// that it sets, packed (132 bytes; every other field is zero on disk). The 96-byte attribute
/// areas are kept apart, for the few inodes that have attributes: a layer of millions of small
/// files then costs little memory per file.
struct Inode {
  std::uint32_t sizeLow = 0;
  std::uint32_t sizeHigh = 0;
  std::uint32_t atime = 0;
  std::uint32_t ctime = 0;
  std::uint32_t mtime = 0;
  std::uint32_t dtime = 0;
  std::uint32_t crtime = 0;
  std::uint32_t atimeExtra = 0;
  std::uint32_t ctimeExtra = 0;
  std::uint32_t mtimeExtra = 0;
  std::uint32_t crtimeExtra = 0;
  std::uint32_t blocksLow = 0;
  std::uint32_t flags = 0;
  std::uint32_t xattrBlockLow = 0;
  std::uint16_t mode = 0;
  std::uint16_t uid = 0;
  std::uint16_t uidHigh = 0;
  std::uint16_t gid = 0;
  std::uint16_t gidHigh = 0;
  std::uint16_t linksCount = 0;
  std::uint16_t blocksHigh = 0;
  std::uint16_t extraIsize = 0;
  std::uint8_t block[60] = {};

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
  /// The first 160 bytes of the on-disk inode (all but the attribute area).
  void toDisk(std::uint8_t* out) const;
};
static_assert(sizeof(Inode) == 132);

/// A vector that grows by fixed chunks: no element ever moves, and growing never needs twice
/// the memory for a moment.
template <typename T>
class ChunkedVector {
 public:
  static constexpr std::size_t kChunk = 4096;
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  T& emplace_back() {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<T[]>(kChunk));
    T& slot = (*this)[size_++];
    slot = T{};
    return slot;
  }
  void resize(std::size_t n) {
    while (size_ < n) emplace_back();
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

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

// One name in the tree. Nodes live in their parent's map, which also holds their name; only
// directories with entries have a map, so that a file costs one map node (96 bytes with its
// allocation). Who the parent is, the walk that reached a node knows.
struct Formatter::Node {
  using Children = std::map<std::string, Node, std::less<>>;

  std::uint32_t inode = 0;             // 0 for a hard link
  std::uint32_t link = 0;              // a hard link's target inode
  const std::string* name = nullptr;   // the key in the parent's map
  std::unique_ptr<Children> children;  // made with the first entry

  std::uint32_t target() const { return link ? link : inode; }
  std::size_t childCount() const { return children ? children->size() : 0; }
  Node* child(const std::string& childName) const {
    if (!children) return nullptr;
    auto it = children->find(childName);
    return it == children->end() ? nullptr : &it->second;
  }
  /// A new entry `childName`, which must not exist yet.
  Node* addChild(const std::string& childName) {
    if (!children) children = std::make_unique<Children>();
    auto [it, inserted] = children->try_emplace(childName);
    it->second.name = &it->first;
    return &it->second;
  }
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
  ChunkedVector<Inode> inodes;  // inode n at index n - 1
  // The blocks of inodes whose extent tree is not in the inode itself (the others' blocks are
  // read from their extents and attribute block when they are released).
  std::unordered_multimap<std::uint32_t, BlockRange> ownedByTree;
  std::unordered_map<std::uint32_t, std::array<std::uint8_t, kInodeAttributeArea>> attributeAreas;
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
  /// The node at `components`, or none; `parent` (when given) receives its parent's node.
  Node* lookup(const std::vector<std::string>& components, Node** parent = nullptr) const;
  /// Walks to the parent of the last component once, making missing directories on the way.
  Node* ensureParent(const std::vector<std::string>& components, const std::string& path);
  void create(const std::string& path, const std::optional<std::string>& link, std::uint16_t mode,
              const FileTimestamps& ts, InputStream* buf, std::optional<std::uint32_t> uid,
              std::optional<std::uint32_t> gid, const Xattrs* xattrs, bool recursion,
              std::span<std::byte> scratch);
  /// Makes a new entry `name` in `parent`, which must not have one by that name.
  Node* addNode(Node* parent, const std::string& name, std::uint16_t mode, const FileTimestamps& ts,
                const std::optional<std::string>& link, InputStream* buf,
                std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                const Xattrs* xattrs, std::span<std::byte> scratch, const std::string& path);
  void fillNewInode(std::uint32_t n, std::uint16_t type, const std::optional<std::string>& link,
                    InputStream* buf, const Xattrs* xattrs, std::span<std::byte> scratch);
  void writeFileData(std::uint32_t n, InputStream& buf, std::span<std::byte> scratch);
  void writeXattrs(std::uint32_t n, const Xattrs& xattrs);
  void removeSubtree(Node* node, Node* parent, bool keepNode);
  void removeNode(Node* node, Node* parent);
  void releaseInode(std::uint32_t n);
  void writeDirectories();
};

/// Splits an absolute path into validated components ("." skipped).
std::vector<std::string> splitPath(const std::string& path);
std::string joinPath(const std::vector<std::string>& components, std::size_t count);

}  // namespace boxhaven::ext4
