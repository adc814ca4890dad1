#include "BoxhavenEXT4/FileXattrsState.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace boxhaven::ext4 {

namespace {

constexpr std::uint32_t kXattrMagic = 0xEA020000;
constexpr std::size_t kEntryHeader = 16;
constexpr std::size_t kBlockHeader = 32;
constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kTerminator = 4;

struct Prefix {
  std::string_view text;
  std::uint8_t index;
};

// Longest first, so "system.posix_acl_access" wins over "system.".
constexpr std::array<Prefix, 7> kPrefixes = {{
    {"system.posix_acl_default", 3},
    {"system.posix_acl_access", 2},
    {"system.richacl", 8},
    {"security.", 6},
    {"trusted.", 4},
    {"system.", 7},
    {"user.", 1},
}};

std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t entryHash(const ExtendedAttribute& a) {
  std::uint32_t hash = 0;
  for (unsigned char c : a.name) hash = (hash << 5) ^ (hash >> 27) ^ c;
  if (!a.value.empty()) {
    std::string padded = a.value;
    padded.resize(round4(padded.size()), '\0');
    for (std::size_t i = 0; i < padded.size(); i += 4) {
      hash = (hash << 16) ^ (hash >> 16) ^
             get32(reinterpret_cast<const unsigned char*>(padded.data() + i));
    }
  }
  return hash;
}

// The kernel keeps POSIX ACLs on disk in a shorter form than the one getxattr/setxattr speak
// (version 1, owner/group/mask/other entries without the id); an ACL copied unconverted would
// be rejected when the file is opened.
std::string aclToDisk(const std::string& fullName, const std::string& value) {
  constexpr std::uint32_t kXattrVersion = 2;
  constexpr std::uint32_t kDiskVersion = 1;
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || get32(p) != kXattrVersion) {
    throw FileXattrsState::Error::invalidXAttr(fullName);
  }
  std::string out(4, '\0');
  put32(reinterpret_cast<std::uint8_t*>(out.data()), kDiskVersion);
  for (std::size_t off = 4; off < value.size(); off += 8) {
    std::uint16_t tag = get16(p + off);
    std::uint16_t perm = get16(p + off + 2);
    std::uint32_t id = get32(p + off + 4);
    std::uint8_t entry[8];
    put16(entry, tag);
    put16(entry + 2, perm);
    switch (tag) {
      case 0x01:  // user owner
      case 0x04:  // group owner
      case 0x10:  // mask
      case 0x20:  // other
        out.append(reinterpret_cast<char*>(entry), 4);
        break;
      case 0x02:  // named user
      case 0x08:  // named group
        put32(entry + 4, id);
        out.append(reinterpret_cast<char*>(entry), 8);
        break;
      default:
        throw FileXattrsState::Error::invalidXAttr(fullName);
    }
  }
  return out;
}

}  // namespace

FileXattrsState::Error FileXattrsState::Error::insufficientSpace(std::uint32_t inode) {
  return {Kind::insufficientSpace, "cannot fit xattr for inode " + std::to_string(inode)};
}
FileXattrsState::Error FileXattrsState::Error::invalidXAttr(const std::string&) {
  return {Kind::invalidXAttr, "invalid extended attribute"};
}
FileXattrsState::Error FileXattrsState::Error::nonAsciiXattrName() {
  return {Kind::nonAsciiXattrName, "extended attribute name contains non-ASCII bytes"};
}
FileXattrsState::Error FileXattrsState::Error::convertAsciiString(const std::string& name) {
  return {Kind::convertAsciiString,
          "cannot convert string " + name + " to a list of ASCII characters"};
}
FileXattrsState::Error FileXattrsState::Error::malformedXattrBuffer() {
  return {Kind::malformedXattrBuffer, "malformed extended attribute buffer"};
}
FileXattrsState::Error FileXattrsState::Error::missingXAttrHeader() {
  return {Kind::missingXAttrHeader, "missing header for extended attribute entry"};
}

ExtendedAttribute ExtendedAttribute::fromFullName(const std::string& fullName, std::string value) {
  if (fullName.empty() || fullName.size() > 255)
    throw FileXattrsState::Error::invalidXAttr(fullName);
  for (unsigned char c : fullName) {
    if (c >= 0x80) throw FileXattrsState::Error::nonAsciiXattrName();
    if (c == 0) throw FileXattrsState::Error::invalidXAttr(fullName);
  }
  ExtendedAttribute a;
  a.name = fullName;
  for (const auto& prefix : kPrefixes) {
    if (fullName.compare(0, prefix.text.size(), prefix.text) == 0) {
      a.index = prefix.index;
      a.name = fullName.substr(prefix.text.size());
      break;
    }
  }
  // Only the two ACL names are complete without a suffix.
  bool isAcl = a.index == 2 || a.index == 3;
  if (a.name.empty() && !isAcl) throw FileXattrsState::Error::invalidXAttr(fullName);
  if (isAcl && !a.name.empty()) {
    // "system.posix_acl_accessX" is not an ACL; keep it under the generic system prefix.
    a.index = 7;
    a.name = fullName.substr(std::string_view("system.").size());
    isAcl = false;
  }
  a.value = isAcl ? aclToDisk(fullName, value) : std::move(value);
  return a;
}

std::size_t ExtendedAttribute::entrySize() const {
  return kEntryHeader + round4(name.size()) + round4(value.size());
}

FileXattrsState::FileXattrsState(std::uint32_t inode, std::uint32_t blockSize)
    : inode_(inode), blockCapacity_(blockSize) {}

void FileXattrsState::add(ExtendedAttribute attribute) {
  std::size_t need = attribute.entrySize();
  if (usedSizeInline_ + need <= kInodeCapacity - kMagicSize - kTerminator) {
    usedSizeInline_ += need;
    inlineAttributes_.push_back(std::move(attribute));
    return;
  }
  if (usedSizeBlock_ + need <= blockCapacity_ - kBlockHeader - kTerminator) {
    usedSizeBlock_ += need;
    blockAttributes_.push_back(std::move(attribute));
    return;
  }
  throw Error::insufficientSpace(inode_);
}

void FileXattrsState::writeInline(std::span<std::uint8_t, kInodeCapacity> area) const {
  std::fill(area.begin(), area.end(), 0);
  if (inlineAttributes_.empty()) return;
  put32(area.data(), kXattrMagic);
  std::uint8_t* first = area.data() + kMagicSize;
  std::size_t entryOff = 0;
  std::size_t valueEnd = kInodeCapacity - kMagicSize;  // relative to the first entry
  for (const auto& a : inlineAttributes_) {
    std::uint8_t* e = first + entryOff;
    std::size_t valueOff = 0;
    if (!a.value.empty()) {
      valueEnd -= round4(a.value.size());
      valueOff = valueEnd;
      std::memcpy(first + valueOff, a.value.data(), a.value.size());
    }
    e[0] = static_cast<std::uint8_t>(a.name.size());
    e[1] = a.index;
    put16(e + 2, static_cast<std::uint16_t>(valueOff));
    put32(e + 4, 0);
    put32(e + 8, static_cast<std::uint32_t>(a.value.size()));
    put32(e + 12, 0);  // in-inode entries carry no hash
    std::memcpy(e + kEntryHeader, a.name.data(), a.name.size());
    entryOff += kEntryHeader + round4(a.name.size());
  }
}

std::vector<std::uint8_t> FileXattrsState::blockBytes() const {
  std::vector<std::uint8_t> block(blockCapacity_, 0);
  put32(block.data(), kXattrMagic);
  put32(block.data() + 4, 1);  // reference count
  put32(block.data() + 8, 1);  // blocks
  std::vector<const ExtendedAttribute*> sorted;
  for (const auto& a : blockAttributes_) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(), [](const auto* x, const auto* y) {
    if (x->index != y->index) return x->index < y->index;
    if (x->name.size() != y->name.size()) return x->name.size() < y->name.size();
    return x->name < y->name;
  });
  std::size_t entryOff = kBlockHeader;
  std::size_t valueEnd = blockCapacity_;
  for (const auto* a : sorted) {
    std::uint8_t* e = block.data() + entryOff;
    std::size_t valueOff = 0;
    if (!a->value.empty()) {
      valueEnd -= round4(a->value.size());
      valueOff = valueEnd;
      std::memcpy(block.data() + valueOff, a->value.data(), a->value.size());
    }
    e[0] = static_cast<std::uint8_t>(a->name.size());
    e[1] = a->index;
    put16(e + 2, static_cast<std::uint16_t>(valueOff));
    put32(e + 4, 0);
    put32(e + 8, static_cast<std::uint32_t>(a->value.size()));
    put32(e + 12, entryHash(*a));
    std::memcpy(e + kEntryHeader, a->name.data(), a->name.size());
    entryOff += kEntryHeader + round4(a->name.size());
  }
  return block;
}

}  // namespace boxhaven::ext4
