// Placement and encoding of one inode's extended attributes: in the inode's spare 96 bytes
// first, then in one attribute block.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace boxhaven::ext4 {

/// One attribute with its name split into the on-disk prefix index and the rest.
struct ExtendedAttribute {
  std::string name;  // prefix removed
  std::uint8_t index = 0;
  std::string value;

  /// Splits `fullName` into index and name; validates it (throws FileXattrsState::Error).
  /// POSIX ACL values are converted to the on-disk ACL encoding.
  static ExtendedAttribute fromFullName(const std::string& fullName, std::string value);
  /// Bytes the entry takes: its header and name, plus its value, each rounded up to 4.
  std::size_t entrySize() const;
};

class FileXattrsState {
 public:
  class Error : public std::exception {
   public:
    enum class Kind {
      insufficientSpace,
      invalidXAttr,
      nonAsciiXattrName,
      convertAsciiString,
      malformedXattrBuffer,
      missingXAttrHeader,
    };
    static Error insufficientSpace(std::uint32_t inode);
    static Error invalidXAttr(const std::string& name);
    static Error nonAsciiXattrName();
    static Error convertAsciiString(const std::string& name);
    static Error malformedXattrBuffer();
    static Error missingXAttrHeader();
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  static constexpr std::uint32_t kInodeCapacity = 96;

  FileXattrsState(std::uint32_t inode, std::uint32_t blockSize);

  /// Places one attribute: in the inode while it fits, else in the block, else throws
  /// insufficientSpace.
  void add(ExtendedAttribute attribute);

  bool empty() const { return inlineAttributes_.empty() && blockAttributes_.empty(); }
  bool needsBlock() const { return !blockAttributes_.empty(); }
  /// The inode's 96-byte attribute area (all zero when nothing is stored there).
  void writeInline(std::span<std::uint8_t, kInodeCapacity> area) const;
  /// The attribute block; call only when needsBlock().
  std::vector<std::uint8_t> blockBytes() const;

 private:
  std::uint32_t inode_;
  std::uint32_t blockCapacity_;
  std::vector<ExtendedAttribute> inlineAttributes_;
  std::vector<ExtendedAttribute> blockAttributes_;
  std::size_t usedSizeInline_ = 0;
  std::size_t usedSizeBlock_ = 0;
};

}  // namespace boxhaven::ext4
