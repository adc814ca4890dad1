#include "BoxhavenEXT4/Formatter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>

#include "BoxhavenEXT4/FileXattrsState.h"
#include "BoxhavenEXT4/FormatterImpl.h"

namespace boxhaven::ext4 {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

void setTimes(Inode& ino, const FileTimestamps& ts) {
  auto [a, ae] = encodeTimestamp(ts.access);
  auto [m, me] = encodeTimestamp(ts.modification);
  auto [c, ce] = encodeTimestamp(ts.creation);
  auto [n, ne] = encodeTimestamp(ts.now);
  ino.atime = a;
  ino.atimeExtra = ae;
  ino.mtime = m;
  ino.mtimeExtra = me;
  ino.crtime = c;
  ino.crtimeExtra = ce;
  ino.ctime = n;
  ino.ctimeExtra = ne;
}

void setOwner(Inode& ino, std::uint32_t uid, std::uint32_t gid) {
  ino.uid = static_cast<std::uint16_t>(uid);
  ino.uidHigh = static_cast<std::uint16_t>(uid >> 16);
  ino.gid = static_cast<std::uint16_t>(gid);
  ino.gidHigh = static_cast<std::uint16_t>(gid >> 16);
}

}  // namespace

// --- errors -----------------------------------------------------------------------------------

using E = Formatter::Error;
E E::notDirectory(const std::string& p) { return {Kind::notDirectory, p + " is not a directory"}; }
E E::notFile(const std::string& p) { return {Kind::notFile, p + " is not a file"}; }
E E::notFound(const std::string& p) { return {Kind::notFound, p + " not found"}; }
E E::alreadyExists(const std::string& p) { return {Kind::alreadyExists, p + " already exists"}; }
E E::maximumLinksExceeded(const std::string& p) {
  return {Kind::maximumLinksExceeded, "maximum links exceeded for path: " + p};
}
E E::fileTooBig(std::uint64_t s) {
  return {Kind::fileTooBig, std::to_string(s) + " exceeds max file size (128 GiB)"};
}
E E::invalidLink(const std::string& p) {
  return {Kind::invalidLink, "'" + p + "' is an invalid link"};
}
E E::invalidName(const std::string& n) {
  return {Kind::invalidName, "'" + n + "' is an invalid name"};
}
E E::cannotCreateHardlinksToDirTarget(const std::string& p) {
  return {Kind::cannotCreateHardlinksToDirTarget,
          "cannot create hard links to directory target: " + p};
}
E E::cannotTruncateFile(const std::string& p) {
  return {Kind::cannotTruncateFile, "cannot truncate file: " + p};
}
E E::cannotCreateSparseFile(const std::string& p) {
  return {Kind::cannotCreateSparseFile, "cannot create sparse file at " + p};
}
E E::cannotResizeFS(std::uint64_t s) {
  return {Kind::cannotResizeFS, "cannot set filesystem size to " + std::to_string(s) + " bytes"};
}
E E::invalidBlockSize(std::uint32_t s) {
  return {Kind::invalidBlockSize,
          "invalid block size " + std::to_string(s) + ": must be 1024, 2048, or 4096"};
}
E E::journalTooSmall(std::uint64_t s) {
  return {Kind::journalTooSmall, "requested journal size " + std::to_string(s) +
                                     " bytes is too small; minimum is 1024 blocks "
                                     "(JBD2_MIN_JOURNAL_BLOCKS)"};
}
E E::unsupportedFiletype() { return {Kind::unsupportedFiletype, "file type not supported"}; }
E E::noSpaceForTrailingDEntry() {
  return {Kind::noSpaceForTrailingDEntry, "not enough space for trailing dentry"};
}
E E::insufficientSpaceForGroupDescriptorBlocks() {
  return {Kind::insufficientSpaceForGroupDescriptorBlocks,
          "not enough space for group descriptor blocks"};
}
E E::imageTooLarge(std::uint64_t limit) {
  return {Kind::imageTooLarge,
          "the image would grow past its limit of " + std::to_string(limit) + " bytes"};
}
E E::overlappingData() {
  return {Kind::overlappingData, "a file's data runs overlap or go backwards"};
}

UnpackError UnpackError::invalidName(const std::string& n) {
  return {Kind::invalidName, "'" + n + "' is an invalid name"};
}
UnpackError UnpackError::pathTraversal(const std::string& p) {
  return {Kind::pathTraversal, "'" + p + "' attempts to traverse above the image root"};
}
UnpackError UnpackError::circularLinks() { return {Kind::circularLinks, "circular links found"}; }

// --- paths ------------------------------------------------------------------------------------

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string c = path.substr(i, j - i);
      if (c == "..") throw Formatter::Error::invalidName(c);
      if (c != ".") {
        if (c.size() > 255 || c.find('\0') != std::string::npos) {
          throw Formatter::Error::invalidName(c);
        }
        out.push_back(std::move(c));
      }
    }
    i = j + 1;
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + components[i];
  return out.empty() ? "/" : out;
}

// --- opening ----------------------------------------------------------------------------------

Formatter::Formatter(const std::filesystem::path& path, std::uint32_t blockSize,
                     std::uint64_t minDiskSize, std::optional<JournalConfig> journal,
                     std::uint64_t maxDiskSize)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // Only 4096-byte blocks give a consistent layout with the superblock inside block 0 and the
  // descriptors from block 1; smaller sizes are refused rather than written broken.
  if (blockSize != 4096) throw Error::invalidBlockSize(blockSize);
  s.path = path;
  s.blockSize = blockSize;
  s.logBlockSize = static_cast<std::uint32_t>(std::countr_zero(blockSize)) - 10;
  s.minDiskSize = minDiskSize;
  s.journalConfig = journal;
  std::uint64_t blocks = (minDiskSize + blockSize - 1) / blockSize;
  if (blocks > 0xFFFFFFFFull) throw Error::cannotResizeFS(minDiskSize);

  // Owned from here on: a later failure of this constructor (the writer's thread among them)
  // closes it with the rest of the half-made state.
  s.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!s.fd) throw Error::notFound(path.string());
  // A file that is already empty is not truncated again: the host filesystem would take the
  // truncation for a rewrite-in-place and start flushing the whole image when it is closed.
  struct stat existing {};
  const bool empty = ::fstat(s.fd.get(), &existing) == 0 && existing.st_size == 0;
  if (!empty && ::ftruncate(s.fd.get(), 0) != 0) throw Error::cannotTruncateFile(path.string());
  if (::ftruncate(s.fd.get(), static_cast<off_t>(minDiskSize)) != 0) {
    throw Error::cannotCreateSparseFile(path.string());
  }
  s.size = minDiskSize;
  s.writer.setLimit(std::max(maxDiskSize, minDiskSize));
  s.writer.attach(s.fd.get(), path.string());

  s.inodes.resize(10);
  FileTimestamps now;
  Inode& root = s.inode(kRootInode);
  root.mode = kTypeDirectory | 0755;
  root.linksCount = 2;
  root.extraIsize = 32;
  root.flags = kHugeFileFlag;
  setTimes(root, now);

  std::uint64_t lastBlock = blocks == 0 ? 0 : blocks - 1;
  std::uint64_t groups = lastBlock / s.blocksPerGroup() + 1;
  s.reservedDescriptorBlocks =
      static_cast<std::uint32_t>((groups + s.descriptorsPerBlock() - 1) / s.descriptorsPerBlock());
  s.firstDataBlock = 32 * s.reservedDescriptorBlocks + 1;
  s.writer.seek(std::uint64_t{s.firstDataBlock} * blockSize);

  s.root = std::make_unique<Node>();
  s.root->inode = kRootInode;
  static const std::string kRootName = "/";
  s.root->name = &kRootName;
  create("/lost+found", std::nullopt, kTypeDirectory | 0700, now, nullptr, 0, 0);
}

Formatter::~Formatter() = default;

Formatter::Impl::~Impl() {
  writer.shutdown();  // no write may land after the descriptor is gone
  // Taken apart from the leaves up without recursion: one path may be 100,000 levels deep.
  if (!root) return;
  std::vector<std::unique_ptr<Node::Children>> pending;
  pending.push_back(std::move(root->children));
  while (!pending.empty()) {
    std::unique_ptr<Node::Children> children = std::move(pending.back());
    pending.pop_back();
    if (!children) continue;
    for (auto& [name, child] : *children) pending.push_back(std::move(child.children));
  }
}

// --- tree -------------------------------------------------------------------------------------

std::uint32_t Formatter::Impl::allocateInode() {
  if (inodes.size() >= 0xFFFFFFF0u) throw Error::cannotResizeFS(size);
  inodes.emplace_back();
  return static_cast<std::uint32_t>(inodes.size());
}

void Inode::toDisk(std::uint8_t* out) const {
  std::memset(out, 0, kInodeSize - kInodeAttributeArea);
  auto at = [out](std::size_t offset, const auto& value) {
    std::memcpy(out + offset, &value, sizeof(value));
  };
  at(0x00, mode);
  at(0x02, uid);
  at(0x04, sizeLow);
  at(0x08, atime);
  at(0x0C, ctime);
  at(0x10, mtime);
  at(0x14, dtime);
  at(0x18, gid);
  at(0x1A, linksCount);
  at(0x1C, blocksLow);
  at(0x20, flags);
  std::memcpy(out + 0x28, block, sizeof(block));
  at(0x68, xattrBlockLow);
  at(0x6C, sizeHigh);
  at(0x74, blocksHigh);
  at(0x78, uidHigh);
  at(0x7A, gidHigh);
  at(0x80, extraIsize);
  at(0x84, ctimeExtra);
  at(0x88, mtimeExtra);
  at(0x8C, atimeExtra);
  at(0x90, crtime);
  at(0x94, crtimeExtra);
}

Formatter::Node* Formatter::Impl::lookup(const std::vector<std::string>& components,
                                         Node** parent) const {
  Node* node = root.get();
  for (const auto& c : components) {
    if (parent) *parent = node;
    node = node->child(c);
    if (!node) return nullptr;
  }
  return node;
}

bool Formatter::exists(const std::string& path) const {
  return impl_->lookup(splitPath(path)) != nullptr;
}

Formatter::Node* Formatter::Impl::ensureParent(const std::vector<std::string>& components,
                                               const std::string& path) {
  Node* node = root.get();
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    Node* child = node->child(components[i]);
    if (!child) {
      // Missing parents are made like mkdir -p: 0755, timestamps now, owner inherited. Made
      // in place, so that a deep path costs one walk and not one per level.
      node = addNode(node, components[i], kTypeDirectory | 0755, FileTimestamps(), std::nullopt,
                     nullptr, std::nullopt, std::nullopt, nullptr, {}, path);
      continue;
    }
    if (child->link != 0 || !inode(child->inode).isDirectory()) throw Error::notDirectory(path);
    node = child;
  }
  return node;
}

void Formatter::create(const std::string& path, const std::optional<std::string>& link,
                       std::uint16_t mode, const FileTimestamps& ts, InputStream* buf,
                       std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                       const Xattrs* xattrs, bool recursion, std::span<std::byte> fileBuffer) {
  impl_->checkOpen();
  std::vector<std::byte> ownBuffer;
  if (fileBuffer.size() < impl_->blockSize && buf) {
    ownBuffer.resize(impl_->blockSize);
    fileBuffer = ownBuffer;
  }
  impl_->create(path, link, mode, ts, buf, uid, gid, xattrs, recursion, fileBuffer);
}

void Formatter::Impl::create(const std::string& path, const std::optional<std::string>& link,
                             std::uint16_t mode, const FileTimestamps& ts, InputStream* buf,
                             std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                             const Xattrs* xattrs, bool recursion, std::span<std::byte> scratch) {
  std::vector<std::string> components = splitPath(path);
  const std::uint16_t type = mode & kTypeMask;
  const bool newIsDirectory = type == kTypeDirectory;

  if (components.empty()) {
    // The root always exists; a directory entry for it only updates its metadata.
    if (!newIsDirectory) throw Error::unsupportedFiletype();
    if (recursion) return;
    Inode& r = inode(kRootInode);
    r.mode = mode;
    setOwner(r, uid.value_or(r.owner()), gid.value_or(r.group()));
    setTimes(r, ts);
    return;
  }

  Node* existingParent = nullptr;
  if (Node* existing = lookup(components, &existingParent)) {
    const Inode& ex = inode(existing->target());
    const bool existingIsDirectory = existing->link == 0 && ex.isDirectory();
    if (!newIsDirectory) {
      if (existingIsDirectory) {
        if (type != kTypeSymlink) throw Error::notFile(path);
      }
      removeSubtree(existing, existingParent, false);
      if (lookup(components)) throw Error::alreadyExists(path);
    } else if (existingIsDirectory) {
      if (recursion) return;
      Inode& d = inode(existing->inode);
      d.mode = mode;
      setOwner(d, uid.value_or(d.owner()), gid.value_or(d.group()));
      setTimes(d, ts);
      return;
    } else if (ex.type() == kTypeSymlink) {
      // A directory replaces a symbolic link; keeping the link's inode under a directory mode
      // would leave a corrupt inode.
      removeSubtree(existing, existingParent, false);
      if (lookup(components)) throw Error::alreadyExists(path);
    } else {
      throw Error::notDirectory(path);
    }
  }

  Node* parent = ensureParent(components, path);
  addNode(parent, components.back(), mode, ts, link, buf, uid, gid, xattrs, scratch, path);
}

Formatter::Node* Formatter::Impl::addNode(Node* parent, const std::string& name, std::uint16_t mode,
                                          const FileTimestamps& ts,
                                          const std::optional<std::string>& link, InputStream* buf,
                                          std::optional<std::uint32_t> uid,
                                          std::optional<std::uint32_t> gid, const Xattrs* xattrs,
                                          std::span<std::byte> scratch, const std::string& path) {
  const std::uint16_t type = mode & kTypeMask;
  const bool newIsDirectory = type == kTypeDirectory;
  Inode& parentInode = inode(parent->inode);
  if (parentInode.linksCount > kMaxLinks) throw Error::maximumLinksExceeded(path);
  const std::uint32_t parentOwner = parentInode.owner();
  const std::uint32_t parentGroup = parentInode.group();

  if (type != kTypeDirectory && type != kTypeRegular && type != kTypeSymlink) {
    throw Error::unsupportedFiletype();
  }
  if (type == kTypeSymlink) {
    // The kernel cannot create or follow an empty target, and a target must fit in one block
    // with its terminating zero.
    if (!link || link->empty() || link->size() >= blockSize ||
        link->find('\0') != std::string::npos) {
      throw Error::invalidLink(path);
    }
  }

  std::uint32_t n = allocateInode();
  {
    Inode& ino = inode(n);
    ino.mode = mode;
    setOwner(ino, uid.value_or(parentOwner), gid.value_or(parentGroup));
    setTimes(ino, ts);
    ino.extraIsize = 32;
    ino.flags = kHugeFileFlag;
    ino.linksCount = newIsDirectory ? 2 : 1;
  }
  if (newIsDirectory) inode(parent->inode).linksCount++;

  // A failure past this point takes the half-made inode back, so that closing the formatter
  // still yields a consistent (if incomplete) filesystem.
  try {
    fillNewInode(n, type, link, buf, xattrs, scratch);
  } catch (...) {
    if (newIsDirectory) inode(parent->inode).linksCount--;
    releaseInode(n);
    throw;
  }

  Node* added = parent->addChild(name);
  added->inode = n;
  return added;
}

void Formatter::Impl::fillNewInode(std::uint32_t n, std::uint16_t type,
                                   const std::optional<std::string>& link, InputStream* buf,
                                   const Xattrs* xattrs, std::span<std::byte> scratch) {
  if (xattrs && !xattrs->empty()) writeXattrs(n, *xattrs);

  if (type == kTypeRegular) {
    if (buf) writeFileData(n, *buf, scratch);
  } else if (type == kTypeSymlink) {
    Inode& ino = inode(n);
    ino.setSize(link->size());
    if (link->size() < sizeof(ino.block)) {
      std::memcpy(ino.block, link->data(), link->size());
    } else {
      writer.align(blockSize);
      auto start = static_cast<std::uint32_t>(writer.position() / blockSize);
      writer.write(link->data(), link->size());
      writer.align(blockSize);
      BlockRange range{start, start + 1};
      setExtents(n, range);
    }
  }
}

void Formatter::Impl::writeXattrs(std::uint32_t n, const Xattrs& xattrs) {
  FileXattrsState state(n, blockSize);
  // Every attribute list starts with an empty "system.data" entry (the name inline data would
  // use; these images keep inline data off).
  state.add(ExtendedAttribute::fromFullName("system.data", {}));
  for (const auto& [name, value] : xattrs) {
    // A layer's own "system.data" would be a second entry of that name; the one above stays.
    if (name == "system.data") continue;
    state.add(ExtendedAttribute::fromFullName(name, value));
  }
  Inode& ino = inode(n);
  std::array<std::uint8_t, kInodeAttributeArea> area{};
  state.writeInline(area);
  attributeAreas[n] = area;
  if (state.needsBlock()) {
    writer.align(blockSize);
    auto block = static_cast<std::uint32_t>(writer.position() / blockSize);
    std::vector<std::uint8_t> bytes = state.blockBytes();
    writer.write(bytes.data(), bytes.size());
    ino.xattrBlockLow = block;
    ino.addBlocks(1);
  }
}

namespace {

bool allZero(const std::byte* p, std::size_t n) {
  return p[0] == std::byte{0} && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

void Formatter::Impl::writeFileData(std::uint32_t n, InputStream& buf,
                                    std::span<std::byte> scratch) {
  const std::optional<std::uint64_t> declared = buf.size();
  if (declared && *declared > Formatter::kMaxFileSize) throw Error::fileTooBig(*declared);
  writer.align(blockSize);
  const std::uint64_t startOffset = writer.position();
  std::vector<Extent> extents;
  // The block that a run ends inside of, kept until the next run shows whether more of it
  // follows.
  std::vector<std::byte> partial;
  std::uint64_t partialBlock = 0;
  bool havePartial = false;
  std::uint64_t end = 0;  // the end of the data so far, as an offset in the file

  // Blocks of zeros are left as holes, like the holes the source names itself: the image
  // stays sparse however much of a layer is zeros.
  auto emit = [&](std::uint64_t logical, const std::byte* p) {
    if (allZero(p, blockSize)) return;
    const auto physical = static_cast<std::uint32_t>(writer.position() / blockSize);
    Extent* last = extents.empty() ? nullptr : &extents.back();
    if (last && last->logical + last->length == logical && last->length < kMaxExtentLength) {
      ++last->length;  // the file's blocks are written one after another, so this one follows
    } else {
      extents.push_back({static_cast<std::uint32_t>(logical), physical, 1});
    }
    writer.write(p, blockSize);
  };

  try {
    InputStream::Chunk chunk;
    while (buf.next(chunk, scratch)) {
      if (chunk.data.empty()) continue;
      if (chunk.offset < end) throw Error::overlappingData();
      const std::uint64_t chunkEnd = chunk.offset + chunk.data.size();
      if (chunkEnd < chunk.offset || chunkEnd > Formatter::kMaxFileSize) {
        throw Error::fileTooBig(chunkEnd);
      }
      std::uint64_t pos = chunk.offset;
      const std::byte* p = chunk.data.data();
      std::size_t left = chunk.data.size();
      while (left > 0) {
        const std::uint64_t block = pos / blockSize;
        const std::size_t within = pos % blockSize;
        if (havePartial && partialBlock != block) {
          emit(partialBlock, partial.data());
          havePartial = false;
        }
        if (!havePartial && within == 0 && left >= blockSize) {
          const std::size_t whole = left / blockSize;
          for (std::size_t i = 0; i < whole; ++i) emit(block + i, p + i * blockSize);
          pos += whole * blockSize;
          p += whole * blockSize;
          left -= whole * blockSize;
          continue;
        }
        if (!havePartial) {
          partial.assign(blockSize, std::byte{0});
          partialBlock = block;
          havePartial = true;
        }
        const std::size_t take = std::min<std::size_t>(left, blockSize - within);
        std::memcpy(partial.data() + within, p, take);
        pos += take;
        p += take;
        left -= take;
      }
      end = chunkEnd;
    }
    if (havePartial) emit(partialBlock, partial.data());
  } catch (...) {
    // The blocks written so far belong to nobody.
    auto first = static_cast<std::uint32_t>(startOffset / blockSize);
    if (currentBlock() > first) deletedBlocks.push_back({first, currentBlock()});
    throw;
  }
  // The length is the source's when it tells one: a file that ends in a hole is longer than
  // its last run.
  inode(n).setSize(std::max(end, declared.value_or(0)));
  if (extents.empty()) return;
  setExtents(n, std::move(extents));
}

void Formatter::Impl::setExtents(std::uint32_t n, BlockRange range) {
  std::vector<Extent> extents;
  for (std::uint32_t logical = 0; logical < range.end - range.start; logical += kMaxExtentLength) {
    extents.push_back({logical, range.start + logical,
                       std::min(kMaxExtentLength, range.end - range.start - logical)});
  }
  setExtents(n, std::move(extents));
}

void Formatter::Impl::setExtents(std::uint32_t n, std::vector<Extent> extents) {
  if (extents.empty()) return;
  auto header = [](std::uint8_t* out, std::size_t entries, std::size_t max, std::uint16_t depth) {
    put16(out, 0xF30A);
    put16(out + 2, static_cast<std::uint16_t>(entries));
    put16(out + 4, static_cast<std::uint16_t>(max));
    put16(out + 6, depth);
    put32(out + 8, 0);
  };
  auto leafRecord = [](std::uint8_t* out, const Extent& e) {
    put32(out, e.logical);
    put16(out + 4, static_cast<std::uint16_t>(e.length));
    put16(out + 6, 0);
    put32(out + 8, e.physical);
  };
  // An index record names the first logical block below it and the tree block that holds it.
  struct IndexRecord {
    std::uint32_t logical;
    std::uint32_t block;
  };
  auto indexRecord = [](std::uint8_t* out, const IndexRecord& r) {
    put32(out, r.logical);
    put32(out + 4, r.block);
    put16(out + 8, 0);
    put16(out + 10, 0);
  };

  Inode& ino = inode(n);
  std::uint64_t dataBlocks = 0;
  for (const Extent& e : extents) dataBlocks += e.length;
  std::uint8_t* root = ino.block;
  std::memset(root, 0, sizeof(ino.block));
  constexpr std::size_t kRootEntries = 4;
  std::uint32_t treeBlocks = 0;
  if (extents.size() <= kRootEntries) {
    header(root, extents.size(), kRootEntries, 0);
    for (std::size_t k = 0; k < extents.size(); ++k) leafRecord(root + 12 + 12 * k, extents[k]);
  } else {
    // Levels are written bottom up, leaves first, until the top level fits in the inode.
    const std::size_t perBlock = blockSize / 12 - 1;
    std::vector<std::uint8_t> block(blockSize);
    writer.align(blockSize);
    const auto firstTreeBlock = static_cast<std::uint32_t>(writer.position() / blockSize);
    std::vector<IndexRecord> level;
    for (std::size_t first = 0; first < extents.size(); first += perBlock) {
      const std::size_t here = std::min(perBlock, extents.size() - first);
      std::fill(block.begin(), block.end(), 0);
      header(block.data(), here, perBlock, 0);
      for (std::size_t k = 0; k < here; ++k) {
        leafRecord(block.data() + 12 + 12 * k, extents[first + k]);
      }
      level.push_back(
          {extents[first].logical, static_cast<std::uint32_t>(writer.position() / blockSize)});
      writer.write(block.data(), block.size());
      ++treeBlocks;
    }
    std::uint16_t depth = 1;
    while (level.size() > kRootEntries) {
      std::vector<IndexRecord> upper;
      for (std::size_t first = 0; first < level.size(); first += perBlock) {
        const std::size_t here = std::min(perBlock, level.size() - first);
        std::fill(block.begin(), block.end(), 0);
        header(block.data(), here, perBlock, depth);
        for (std::size_t k = 0; k < here; ++k) {
          indexRecord(block.data() + 12 + 12 * k, level[first + k]);
        }
        upper.push_back(
            {level[first].logical, static_cast<std::uint32_t>(writer.position() / blockSize)});
        writer.write(block.data(), block.size());
        ++treeBlocks;
      }
      level = std::move(upper);
      ++depth;
    }
    header(root, level.size(), kRootEntries, depth);
    for (std::size_t k = 0; k < level.size(); ++k) indexRecord(root + 12 + 12 * k, level[k]);
    // Kept aside: the inode names only the top of the tree.
    BlockRange run{extents.front().physical, extents.front().physical};
    for (const Extent& e : extents) {
      if (e.physical != run.end) {
        if (run.end > run.start) ownedByTree.emplace(n, run);
        run = {e.physical, e.physical};
      }
      run.end = e.physical + e.length;
    }
    ownedByTree.emplace(n, run);
    ownedByTree.emplace(n, BlockRange{firstTreeBlock, firstTreeBlock + treeBlocks});
  }
  ino.addBlocks(dataBlocks + treeBlocks);
  ino.flags |= kExtentsFlag;
}

// --- hard links and removal -------------------------------------------------------------------

void Formatter::link(const std::string& link, const std::string& target) {
  Impl& s = *impl_;
  s.checkOpen();
  std::vector<std::string> targetComponents = splitPath(target);
  Node* targetNode = s.lookup(targetComponents);
  if (!targetNode) throw Error::notFound(target);
  const std::uint32_t n = targetNode->target();
  if (targetNode->link == 0 && s.inode(n).isDirectory()) {
    throw Error::cannotCreateHardlinksToDirTarget(target);
  }
  std::vector<std::string> components = splitPath(link);
  if (components.empty()) throw Error::alreadyExists(link);
  Node* existingParent = nullptr;
  if (Node* existing = s.lookup(components, &existingParent)) {
    if (existing->target() == n && !(existing->link == 0 && s.inode(n).isDirectory())) return;
    if (existing->link == 0 && s.inode(existing->inode).isDirectory()) {
      throw Error::alreadyExists(link);
    }
    s.removeSubtree(existing, existingParent, false);
  }
  Node* parent = s.ensureParent(components, link);
  if (s.inode(n).linksCount > kMaxLinks) throw Error::maximumLinksExceeded(target);
  parent->addChild(components.back())->link = n;
  s.inode(n).linksCount++;
}

void Formatter::unlink(const std::string& path, bool directoryWhiteout) {
  Impl& s = *impl_;
  s.checkOpen();
  std::vector<std::string> components = splitPath(path);
  Node* node = nullptr;
  Node* parent = nullptr;
  {
    // An absent path, or one through a non-directory, names nothing to remove.
    Node* cur = s.root.get();
    for (const auto& c : components) {
      if (cur->link != 0 || !s.inode(cur->inode).isDirectory()) return;
      parent = cur;
      cur = cur->child(c);
      if (!cur) return;
    }
    node = cur;
  }
  const bool isDirectory = node->link == 0 && s.inode(node->inode).isDirectory();
  if (directoryWhiteout && !isDirectory) throw Error::notDirectory(path);
  // The root itself is never removed, only emptied.
  s.removeSubtree(node, parent, directoryWhiteout || node == s.root.get());
}

void Formatter::Impl::removeSubtree(Node* node, Node* parent, bool keepNode) {
  // Each node with its parent, breadth first, so that the reverse order removes children
  // before their directories.
  std::vector<std::pair<Node*, Node*>> order;
  auto addChildren = [&](Node* dir) {
    if (!dir->children) return;
    for (auto& [name, child] : *dir->children) order.emplace_back(&child, dir);
  };
  addChildren(node);
  for (std::size_t i = 0; i < order.size(); ++i) addChildren(order[i].first);
  for (auto it = order.rbegin(); it != order.rend(); ++it) removeNode(it->first, it->second);
  if (!keepNode) removeNode(node, parent);
}

void Formatter::Impl::removeNode(Node* node, Node* parent) {
  // "/lost+found" stays: the checker and the kernel expect it at inode 11.
  if (node->inode == kLostAndFoundInode && parent == root.get()) return;
  const std::uint32_t n = node->target();
  const bool isDirectory = node->link == 0 && inode(n).isDirectory();
  Inode& parentInode = inode(parent->inode);
  if (isDirectory && parentInode.linksCount > 2) parentInode.linksCount--;
  parent->children->erase(parent->children->find(*node->name));  // `node` is gone from here
  if (isDirectory) {
    releaseInode(n);
    return;
  }
  // A file's inode lives as long as any name refers to it, whichever name came first.
  Inode& ino = inode(n);
  if (ino.linksCount > 0) ino.linksCount--;
  if (ino.linksCount == 0) releaseInode(n);
}

void Formatter::Impl::releaseInode(std::uint32_t n) {
  if (n <= kLostAndFoundInode) return;
  const Inode& ino = inode(n);
  if (ino.xattrBlockLow != 0) deletedBlocks.push_back({ino.xattrBlockLow, ino.xattrBlockLow + 1});
  std::uint16_t entries = 0, depth = 0;
  std::memcpy(&entries, ino.block + 2, 2);
  std::memcpy(&depth, ino.block + 6, 2);
  if ((ino.flags & kExtentsFlag) && depth == 0) {
    for (std::uint16_t k = 0; k < entries && k < 4; ++k) {
      std::uint16_t length = 0;
      std::uint32_t physical = 0;
      std::memcpy(&length, ino.block + 12 + 12 * k + 4, 2);
      std::memcpy(&physical, ino.block + 12 + 12 * k + 8, 4);
      deletedBlocks.push_back({physical, physical + length});
    }
  }
  auto [first, last] = ownedByTree.equal_range(n);
  for (auto it = first; it != last; ++it) deletedBlocks.push_back(it->second);
  ownedByTree.erase(first, last);
  attributeAreas.erase(n);
  inode(n) = Inode{};
  inode(n).dtime = encodeTimestamp(Timestamp::now()).first;
}

}  // namespace boxhaven::ext4
