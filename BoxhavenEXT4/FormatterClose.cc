// Laying out the metadata: directory blocks, journal, inode tables, bitmaps, group
// descriptors and the superblock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <system_error>

#include "BoxhavenEXT4/FormatterImpl.h"

namespace boxhaven::ext4 {

namespace {

void le16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void le32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void setBit(std::uint8_t* bitmap, std::uint64_t bit) {
  bitmap[bit / 8] = static_cast<std::uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
}
void clearBit(std::uint8_t* bitmap, std::uint64_t bit) {
  bitmap[bit / 8] = static_cast<std::uint8_t>(bitmap[bit / 8] & ~(1u << (bit % 8)));
}
bool testBit(const std::uint8_t* bitmap, std::uint64_t bit) {
  return (bitmap[bit / 8] >> (bit % 8)) & 1u;
}

std::uint8_t directoryFileType(std::uint16_t mode) {
  switch (mode & kTypeMask) {
    case 0x8000:
      return 1;
    case 0x4000:
      return 2;
    case 0x2000:
      return 3;
    case 0x6000:
      return 4;
    case 0x1000:
      return 5;
    case 0xC000:
      return 6;
    case 0xA000:
      return 7;
    default:
      return 0;
  }
}

std::array<std::uint8_t, 16> randomUuid() {
  std::array<std::uint8_t, 16> uuid{};
  std::random_device rd;
  for (std::size_t i = 0; i < uuid.size(); i += 4) {
    std::uint32_t r = rd();
    std::memcpy(uuid.data() + i, &r, 4);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

struct DirEntry {
  std::uint32_t inode;
  std::uint8_t type;
  const std::string* name;
};

}  // namespace

void Formatter::Impl::writeDirectories() {
  std::deque<std::pair<Node*, std::uint32_t>> queue{{root.get(), kRootInode}};  // with ".."
  std::vector<std::uint8_t> block(blockSize);
  const std::string dot = ".";
  const std::string dotdot = "..";
  while (!queue.empty()) {
    auto [dir, parentInode] = queue.front();
    queue.pop_front();
    std::vector<DirEntry> entries;
    entries.reserve(dir->childCount() + 2);
    entries.push_back({dir->inode, 2, &dot});
    entries.push_back({parentInode, 2, &dotdot});
    std::vector<Node*> children;
    children.reserve(dir->childCount());
    if (dir->children) {
      for (auto& [name, node] : *dir->children) {
        if (inode(node.target()).linksCount == 0) continue;
        children.push_back(&node);
      }
    }
    std::sort(children.begin(), children.end(),
              [](const Node* a, const Node* b) { return a->target() < b->target(); });
    for (Node* child : children) {
      entries.push_back(
          {child->target(), directoryFileType(inode(child->target()).mode), child->name});
      if (child->link == 0 && inode(child->inode).isDirectory()) {
        queue.emplace_back(child, dir->inode);
      }
    }

    writer.align(blockSize);
    const auto start = static_cast<std::uint32_t>(writer.position() / blockSize);
    std::uint32_t blocks = 0;
    std::size_t offset = 0;
    std::fill(block.begin(), block.end(), 0);
    // A block ends with a filler entry that covers its rest, so readers skip it as unused.
    auto closeBlock = [&]() {
      std::size_t rest = blockSize - offset;
      if (rest > 0) {
        if (rest < 12) throw Error::noSpaceForTrailingDEntry();
        le32(block.data() + offset, 0);
        le16(block.data() + offset + 4, static_cast<std::uint16_t>(rest));
      }
      writer.write(block.data(), block.size());
      ++blocks;
      offset = 0;
      std::fill(block.begin(), block.end(), 0);
    };
    for (const DirEntry& e : entries) {
      std::size_t nameLength = e.name->size();
      std::size_t recordLength = (8 + nameLength + 3) & ~std::size_t{3};
      if (offset + recordLength + 12 > blockSize) closeBlock();
      std::uint8_t* p = block.data() + offset;
      le32(p, e.inode);
      le16(p + 4, static_cast<std::uint16_t>(recordLength));
      p[6] = static_cast<std::uint8_t>(nameLength);
      p[7] = e.type;
      std::memcpy(p + 8, e.name->data(), nameLength);
      offset += recordLength;
    }
    closeBlock();
    Inode& d = inode(dir->inode);
    d.setSize(std::uint64_t{blocks} * blockSize);
    BlockRange range{start, start + blocks};
    setExtents(dir->inode, range);
  }
}

void Formatter::close() {
  Impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  const std::uint32_t bs = s.blockSize;
  const std::uint64_t bpg = s.blocksPerGroup();

  s.writeDirectories();
  const std::array<std::uint8_t, 16> uuid = randomUuid();
  const auto now = encodeTimestamp(Timestamp::now());

  // Journal: a clean jbd2 superblock followed by zero blocks, left as a hole.
  std::uint64_t journalBlocks = 0;
  if (s.journalConfig) {
    if (s.journalConfig->size) {
      journalBlocks = *s.journalConfig->size / bs;
      if (journalBlocks < 1024) throw Error::journalTooSmall(*s.journalConfig->size);
    } else {
      std::uint64_t total = (std::max(s.size, s.writer.position()) / bs) * bs;
      std::uint64_t cap = total > (std::uint64_t{128} << 30) ? (std::uint64_t{1} << 30)
                                                             : (std::uint64_t{128} << 20);
      journalBlocks = std::min(cap, std::max(total / 64, std::uint64_t{1024} * bs)) / bs;
    }
    if (journalBlocks > 0xFFFFFFFFull) throw Error::cannotResizeFS(journalBlocks * bs);
    const auto j = static_cast<std::uint32_t>(journalBlocks);
    // The journal is part of the size the caller asked for, never counted against the limit.
    const std::uint64_t journalBytes = std::uint64_t{j} * bs;
    const std::uint64_t limit = s.writer.limit();
    s.writer.setLimit(limit > UINT64_MAX - journalBytes ? UINT64_MAX : limit + journalBytes);
    s.writer.align(bs);
    const auto start = static_cast<std::uint32_t>(s.writer.position() / bs);
    std::vector<std::uint8_t> jsb(bs, 0);
    be32(jsb.data() + 0, 0xC03B3998);
    be32(jsb.data() + 4, 4);
    be32(jsb.data() + 8, 1);
    be32(jsb.data() + 12, bs);
    be32(jsb.data() + 16, j);
    be32(jsb.data() + 20, 1);
    be32(jsb.data() + 24, 1);
    be32(jsb.data() + 28, 0);
    std::memcpy(jsb.data() + 48, uuid.data(), 16);
    be32(jsb.data() + 64, 1);
    const std::uint32_t maxTransaction = j >= 0x20000 ? 32768 : j / 4;
    be32(jsb.data() + 72, maxTransaction);
    be32(jsb.data() + 76, maxTransaction);
    std::memcpy(jsb.data() + 256, uuid.data(), 16);
    s.writer.write(jsb.data(), jsb.size());
    s.writer.seek(std::uint64_t{start + j} * bs);
    Inode& ji = s.inode(kJournalInode);
    ji = Inode{};
    ji.mode = 0x8000 | 0600;
    ji.setSize(std::uint64_t{j} * bs);
    ji.atime = ji.ctime = ji.mtime = ji.crtime = now.first;
    ji.atimeExtra = ji.ctimeExtra = ji.mtimeExtra = ji.crtimeExtra = now.second;
    ji.linksCount = 1;
    ji.extraIsize = 32;
    ji.flags = kHugeFileFlag | kExtentsFlag;
    s.setExtents(kJournalInode, BlockRange{start, start + j});
  }

  // Groups and inodes per group: the smallest number of groups that holds both the blocks
  // written so far and every inode.
  s.writer.align(bs);
  const std::uint64_t cursorBlock = s.writer.position() / bs;
  const std::uint64_t inodeCount = s.inodes.size();
  std::uint64_t inodesPerGroup = 0;
  std::uint64_t tableBlocks = 0;
  std::uint64_t groups = 0;
  for (std::uint64_t factor : {2, 4, 6, 8}) {
    std::uint64_t perGroup = factor * bs;
    std::uint64_t table = perGroup * 256 / bs;
    std::uint64_t usable = bpg - table - 2;
    std::uint64_t needed = std::max(usable * ((inodeCount - 1) / perGroup) + 1, cursorBlock);
    std::uint64_t count = (needed + usable - 1) / usable;
    if (groups == 0 || count < groups) {
      groups = count;
      inodesPerGroup = perGroup;
      tableBlocks = table;
    }
  }

  // Inode tables for the groups that hold files, contiguous; the unused tail stays a hole.
  const std::uint64_t tableStart = cursorBlock;
  {
    std::array<std::uint8_t, kInodeSize> slot{};
    for (std::uint64_t n = 1; n <= inodeCount; ++n) {
      s.inodes[n - 1].toDisk(slot.data());
      std::uint8_t* area = slot.data() + kInodeSize - kInodeAttributeArea;
      auto kept = s.attributeAreas.find(static_cast<std::uint32_t>(n));
      if (kept != s.attributeAreas.end()) {
        std::memcpy(area, kept->second.data(), kInodeAttributeArea);
      } else {
        std::memset(area, 0, kInodeAttributeArea);
      }
      s.writer.write(slot.data(), slot.size());
    }
  }
  const std::uint64_t bitmapStart = tableStart + groups * tableBlocks;
  const std::uint64_t bitmapEnd = bitmapStart + 2 * groups;
  const std::uint64_t groupBytes = bpg * bs;

  std::uint64_t finalSize = std::max(s.minDiskSize + journalBlocks * bs, bitmapEnd * bs);
  finalSize = (finalSize + groupBytes - 1) / groupBytes * groupBytes;
  const std::uint64_t totalGroups = finalSize / groupBytes;
  if (totalGroups * bpg > 0xFFFFFFFFull || inodesPerGroup * totalGroups > 0xFFFFFFFFull) {
    throw Error::cannotResizeFS(finalSize);
  }
  // The descriptors of every group, also the empty ones past the data, must fit in the space
  // reserved at the start.
  const std::uint64_t descriptorBlocks =
      (totalGroups + s.descriptorsPerBlock() - 1) / s.descriptorsPerBlock();
  if (descriptorBlocks > s.firstDataBlock - 1) {
    throw Error::insufficientSpaceForGroupDescriptorBlocks();
  }

  // Bitmaps of the groups that hold files.
  std::vector<std::uint8_t> blockBitmaps(groups * bs, 0);
  std::vector<std::uint8_t> inodeBitmaps(groups * bs, 0);
  for (std::uint64_t b = 0; b < bitmapEnd; ++b) setBit(blockBitmaps.data(), b);
  for (std::uint64_t b = descriptorBlocks + 1; b < s.firstDataBlock; ++b) {
    clearBit(blockBitmaps.data(), b);
  }
  for (const BlockRange& r : s.deletedBlocks) {
    for (std::uint64_t b = r.start; b < r.end; ++b) clearBit(blockBitmaps.data(), b);
  }
  std::vector<std::uint32_t> usedDirs(groups, 0);
  std::uint64_t usedInodes = 0;
  for (std::uint64_t n = 1; n <= inodeCount; ++n) {
    const Inode& ino = s.inodes[n - 1];
    if (n > 10 && ino.linksCount == 0) continue;
    std::uint64_t group = (n - 1) / inodesPerGroup;
    std::uint64_t index = (n - 1) % inodesPerGroup;
    setBit(inodeBitmaps.data() + group * bs, index);
    ++usedInodes;
    if (ino.isDirectory() && ino.linksCount > 0) usedDirs[group]++;
  }
  for (std::uint64_t g = 0; g < groups; ++g) {
    for (std::uint64_t bit = inodesPerGroup; bit < 8ull * bs; ++bit) {
      setBit(inodeBitmaps.data() + g * bs, bit);
    }
  }

  std::vector<std::uint8_t> descriptors(totalGroups * s.groupDescriptorSize, 0);
  std::uint64_t freeBlocks = 0;
  s.writer.seek(bitmapStart * bs);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint8_t* bb = blockBitmaps.data() + g * bs;
    const std::uint8_t* ib = inodeBitmaps.data() + g * bs;
    s.writer.write(bb, bs);
    s.writer.write(ib, bs);
    std::uint32_t freeB = 0;
    for (std::uint64_t bit = 0; bit < bpg; ++bit) freeB += !testBit(bb, bit);
    std::uint32_t freeI = 0;
    for (std::uint64_t bit = 0; bit < inodesPerGroup; ++bit) freeI += !testBit(ib, bit);
    freeBlocks += freeB;
    std::uint8_t* d = descriptors.data() + g * s.groupDescriptorSize;
    le32(d + 0, static_cast<std::uint32_t>(bitmapStart + 2 * g));
    le32(d + 4, static_cast<std::uint32_t>(bitmapStart + 2 * g + 1));
    le32(d + 8, static_cast<std::uint32_t>(tableStart + g * tableBlocks));
    le16(d + 12, static_cast<std::uint16_t>(freeB));
    le16(d + 14, static_cast<std::uint16_t>(freeI));
    le16(d + 16, static_cast<std::uint16_t>(usedDirs[g]));
  }

  if (finalSize > s.size) {
    s.writer.drain();
    if (::ftruncate(s.fd.get(), static_cast<off_t>(finalSize)) != 0)
      throw Error::cannotResizeFS(finalSize);
    s.size = finalSize;
  }

  // Groups past the data: own inode table (a hole) at the group's start, then the bitmaps.
  if (totalGroups > groups) {
    std::vector<std::uint8_t> bb(bs, 0);
    std::vector<std::uint8_t> ib(bs, 0);
    for (std::uint64_t bit = 0; bit < tableBlocks + 2; ++bit) setBit(bb.data(), bit);
    for (std::uint64_t bit = inodesPerGroup; bit < 8ull * bs; ++bit) setBit(ib.data(), bit);
    for (std::uint64_t g = groups; g < totalGroups; ++g) {
      const std::uint64_t first = g * bpg;
      s.writer.seek((first + tableBlocks) * bs);
      s.writer.write(bb.data(), bs);
      s.writer.write(ib.data(), bs);
      freeBlocks += bpg - tableBlocks - 2;
      std::uint8_t* d = descriptors.data() + g * s.groupDescriptorSize;
      le32(d + 0, static_cast<std::uint32_t>(first + tableBlocks));
      le32(d + 4, static_cast<std::uint32_t>(first + tableBlocks + 1));
      le32(d + 8, static_cast<std::uint32_t>(first));
      le16(d + 12, static_cast<std::uint16_t>(bpg - tableBlocks - 2));
      le16(d + 14, static_cast<std::uint16_t>(inodesPerGroup));
      le16(d + 16, 0);
    }
  }
  s.writer.seek(bs);
  s.writer.write(descriptors.data(), descriptors.size());

  // Superblock.
  std::vector<std::uint8_t> block0(bs, 0);
  std::uint8_t* sb = block0.data() + 1024;
  const std::uint64_t inodesTotal = inodesPerGroup * totalGroups;
  const std::uint64_t blocksTotal = totalGroups * bpg;
  le32(sb + 0x0, static_cast<std::uint32_t>(inodesTotal));
  le32(sb + 0x4, static_cast<std::uint32_t>(blocksTotal));
  le32(sb + 0xC, static_cast<std::uint32_t>(freeBlocks));
  le32(sb + 0x10, static_cast<std::uint32_t>(inodesTotal - usedInodes));
  le32(sb + 0x14, 0);
  le32(sb + 0x18, s.logBlockSize);
  le32(sb + 0x1C, s.logBlockSize);
  le32(sb + 0x20, static_cast<std::uint32_t>(bpg));
  le32(sb + 0x24, static_cast<std::uint32_t>(bpg));
  le32(sb + 0x28, static_cast<std::uint32_t>(inodesPerGroup));
  le16(sb + 0x38, 0xEF53);
  le16(sb + 0x3A, 1);  // clean
  le16(sb + 0x3C, 1);  // continue on errors
  le32(sb + 0x48, 3);
  le32(sb + 0x4C, 1);  // dynamic revision
  le32(sb + 0x54, 11);
  le16(sb + 0x58, 256);
  const bool journal = journalBlocks > 0;
  le32(sb + 0x5C, journal ? 0x20C : 0x208);
  le32(sb + 0x60, 0x242);
  le32(sb + 0x64, 0x4A);
  std::memcpy(sb + 0x68, uuid.data(), 16);
  if (journal) {
    le32(sb + 0xE0, kJournalInode);
    sb[0xFD] = 1;
    const Inode& ji = s.inode(kJournalInode);
    std::memcpy(sb + 0x10C, ji.block, 60);
    le32(sb + 0x10C + 60, ji.sizeHigh);
    le32(sb + 0x10C + 64, ji.sizeLow);
    if (s.journalConfig->defaultMode) {
      std::uint32_t opts = 0;
      switch (*s.journalConfig->defaultMode) {
        case JournalMode::writeback:
          opts = 0x60;
          break;
        case JournalMode::ordered:
          opts = 0x40;
          break;
        case JournalMode::journal:
          opts = 0x20;
          break;
      }
      le32(sb + 0x100, opts);
    }
  }
  le16(sb + 0xFE, static_cast<std::uint16_t>(s.groupDescriptorSize));
  le32(sb + 0x150, static_cast<std::uint32_t>(blocksTotal >> 32));
  le32(sb + 0x158, static_cast<std::uint32_t>(freeBlocks >> 32));
  le16(sb + 0x15C, 32);
  le16(sb + 0x15E, 32);
  sb[0x174] = 31;
  le32(sb + 0x268, kLostAndFoundInode);
  s.writer.seek(0);
  s.writer.write(block0.data(), block0.size());
  s.writer.drain();
  s.writer.shutdown();

  if (::close(s.fd.release()) != 0) {
    throw std::system_error(errno, std::generic_category(), "close(" + s.path.string() + ")");
  }
}

}  // namespace boxhaven::ext4
