// Values shared by the ext4 image writer and its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace boxhaven::ext4 {

/// How the kernel should journal by default when it mounts the image.
enum class JournalMode { writeback, ordered, journal };

/// Journal request: size in bytes (the default scales with the image) and default mode.
struct JournalConfig {
  std::optional<std::uint64_t> size;
  std::optional<JournalMode> defaultMode;
};

/// A point in time: whole seconds since 1970 (may be negative) and nanoseconds.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  /// The current time of the real-time clock.
  static Timestamp now();
};

/// The times of one file; access, modification and creation default to `now`, the moment the
/// value was made.
struct FileTimestamps {
  FileTimestamps();
  explicit FileTimestamps(Timestamp now);
  Timestamp access;
  Timestamp modification;
  Timestamp creation;
  Timestamp now;
};

/// Extended attributes by full name ("user.x", "security.capability"), values byte for byte.
using Xattrs = std::map<std::string, std::string>;

/// Source of a file's contents.
class InputStream {
 public:
  /// One run of a file's data and the offset in the file where it starts.
  struct Chunk {
    std::span<const std::byte> data;
    std::uint64_t offset = 0;
  };

  virtual ~InputStream() = default;
  /// Fills up to buffer.size() bytes; returns how many, 0 at the end. Throws on a read error.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
  /// The next run of data; false at the end. Runs come at growing offsets, and what lies
  /// between them (or after the last one, up to size()) is a hole that reads as zeros. The
  /// default reads into `scratch` and places the runs one after another.
  virtual bool next(Chunk& chunk, std::span<std::byte> scratch);
  /// The file's length, holes included, when the source knows it in advance; none means the
  /// end of the last run.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }

 private:
  std::uint64_t offset_ = 0;  // where the default next() places its next run
};

/// Encodes a time as the ext4 pair (low 32 bits of the seconds, extra word of epoch bits and
/// nanoseconds).
std::pair<std::uint32_t, std::uint32_t> encodeTimestamp(const Timestamp& t);

}  // namespace boxhaven::ext4
